#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>

#include "gui_test_support.h"
#include "settings/grid_ctrl.h"

namespace {

// The rectangle of the last line that holds text, in the pane's viewport.
QRect LastLineRect(QPlainTextEdit& pane) {
    QTextCursor cursor(pane.document());
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::PreviousBlock);
    return pane.cursorRect(cursor);
}

}  // namespace

class LogPaneTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_dialog = ShowDialog();
        QVERIFY(m_dialog);
        m_dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));
    }
    void cleanup() { m_dialog.reset(); }

    void lineIsStampTwoSpacesTextAndBreak_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("progress") << QStringLiteral("正在打开串口...");
        QTest::newRow("empty") << QString();
        QTest::newRow("trace") << QStringLiteral("TRACE:rssi=-71 dBm");
        QTest::newRow("spaces kept") << QStringLiteral("  padded  ");
    }
    void lineIsStampTwoSpacesTextAndBreak() {
        QFETCH(QString, text);
        const QTime before = QTime::currentTime();
        m_dialog->AppendLog(text);
        const QTime after = QTime::currentTime();

        const QString all = LogEdit(*m_dialog).toPlainText();
        QCOMPARE(all.size(), 10 + text.size() + 1);
        QVERIFY2(LogStamp().match(all).hasMatch(), qPrintable(all));
        QCOMPARE(all.mid(10), text + QLatin1Char('\n'));

        const QTime stamped = QTime::fromString(all.left(8), QStringLiteral("HH:mm:ss"));
        QVERIFY(stamped.isValid());
        if (before <= after) {  // not across midnight
            QVERIFY(stamped >= QTime(before.hour(), before.minute(), before.second()));
            QVERIFY(stamped <= after);
        }
    }

    void twoLinesInOneSecondShareTheStampInCallOrder() {
        // Retried in the rare case that the calls straddle a second.
        for (int attempt = 0; attempt < 20; ++attempt) {
            LogEdit(*m_dialog).clear();
            const QTime before = QTime::currentTime();
            m_dialog->AppendLog(QStringLiteral("正在打开串口..."));
            m_dialog->AppendLog(QStringLiteral("正在获取参数..."));
            const QTime after = QTime::currentTime();
            if (before.second() != after.second()) {
                continue;
            }
            const QStringList lines = LogEdit(*m_dialog).toPlainText().split(QLatin1Char('\n'));
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines[0].left(10), lines[1].left(10));
            QCOMPARE(lines[0].mid(10), QStringLiteral("正在打开串口..."));
            QCOMPARE(lines[1].mid(10), QStringLiteral("正在获取参数..."));
            QCOMPARE(lines[2], QString());
            return;
        }
        QFAIL("every attempt straddled a second");
    }

    void lineGoesToTheEndWhateverTheUserTypedOrSelected() {
        m_dialog->AppendLog(QStringLiteral("first"));
        m_dialog->AppendLog(QStringLiteral("second"));

        // The user types into the middle of the first line, then selects part of it.
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        QTextCursor cursor(pane.document());
        cursor.setPosition(12);
        pane.setTextCursor(cursor);
        pane.setFocus();
        QTest::keyClicks(&pane, QStringLiteral("typed"));
        cursor = pane.textCursor();
        cursor.setPosition(2);
        cursor.setPosition(6, QTextCursor::KeepAnchor);
        pane.setTextCursor(cursor);

        const QString before = pane.toPlainText();
        QVERIFY(before.contains(QStringLiteral("fitypedrst")));

        m_dialog->AppendLog(QStringLiteral("third"));

        const QString after = pane.toPlainText();
        QVERIFY2(after.startsWith(before), qPrintable(after));
        QCOMPARE(after.mid(before.size() + 10), QStringLiteral("third\n"));
        QVERIFY(!pane.textCursor().hasSelection());
        QVERIFY(!pane.isReadOnly());
    }

    void focusMovesToThePaneAndTheNewestLineIsInView() {
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        for (int i = 0; i < 120; ++i) {
            Grid(*m_dialog).setFocus();
            // The user scrolled back to the top.
            pane.verticalScrollBar()->setValue(0);

            const QString text = QStringLiteral("line %1").arg(i);
            m_dialog->AppendLog(text);

            QCOMPARE(QApplication::focusWidget(), &pane);
            QVERIFY(pane.hasFocus());
            const QRect last = LastLineRect(pane);
            QVERIFY2(pane.viewport()->rect().contains(last),
                     qPrintable(QStringLiteral("line %1 out of view").arg(i)));
        }
        QVERIFY(pane.verticalScrollBar()->maximum() > 0);
        QCOMPARE(pane.document()->blockCount(), 121);  // 120 lines and the empty last one
    }

    void longLinesAreKeptWholeAndNothingIsTrimmed() {
        const QString longText(5000, QLatin1Char('x'));
        for (int i = 0; i < 300; ++i) {
            m_dialog->AppendLog(longText);
        }
        const QStringList lines = LogMessages(*m_dialog);
        QCOMPARE(lines.size(), 300);
        for (const QString& line : lines) {
            QCOMPARE(line, longText);
        }
    }

private:
    std::unique_ptr<CKorvanDlg> m_dialog;
};

QTEST_MAIN(LogPaneTest)
#include "log_pane_test.moc"
