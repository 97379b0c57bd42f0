#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleHints>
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

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

// Whether the caret is drawn at the end of the pane, where the last line is empty: any dark
// pixel in its rectangle is the caret.
bool CaretDrawnAtEnd(QPlainTextEdit& pane) {
    const QImage image = pane.viewport()->grab().toImage();
    const QRect caret = pane.cursorRect().adjusted(0, 0, 1, 0);
    for (int y = caret.top(); y <= caret.bottom(); ++y) {
        for (int x = caret.left(); x <= caret.right(); ++x) {
            if (image.rect().contains(x, y) && qGray(image.pixel(x, y)) < 128) {
                return true;
            }
        }
    }
    return false;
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

    void caretStopsBlinkingWhenIdleAndBlinksAgainOnInput() {
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        CaretBlinkPause& pause = ChildOf<CaretBlinkPause>(*m_dialog, "caretBlinkPause");
        const int desktopFlashTime = QGuiApplication::styleHints()->cursorFlashTime();
        QVERIFY(desktopFlashTime > 0);
        m_dialog->AppendLog(QStringLiteral("正在获取参数..."));
        QVERIFY(pane.hasFocus());
        PaintCounter counter(pane.viewport());
        pause.SetIdleMs(400);

        // Blinking while things happen.
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 2, 3000);

        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        const QString shown = pane.toPlainText();
        const int position = pane.textCursor().position();
        // Two blink periods without a single repaint of the pane.
        QCoreApplication::processEvents();
        counter.paints = 0;
        QTest::qWait(desktopFlashTime * 2);
        QCOMPARE(counter.paints, 0);
        // The caret stays drawn where it was, the pane and the focus are as they were.
        QVERIFY(CaretDrawnAtEnd(pane));
        QCOMPARE(pane.toPlainText(), shown);
        QCOMPARE(pane.textCursor().position(), position);
        QCOMPARE(QApplication::focusWidget(), &pane);

        // A key (here one that types nothing) and the caret blinks again.
        QTest::keyClick(&pane, Qt::Key_Shift);
        QVERIFY(!pause.IsPaused());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashTime);
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 2, 3000);
        QCOMPARE(pane.toPlainText(), shown);

        // A new log line wakes it too.
        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        m_dialog->AppendLog(QStringLiteral("TRACE:csq=21"));
        QVERIFY(!pause.IsPaused());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashTime);

        // Closing the window while paused leaves the desktop's flash time behind.
        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        m_dialog.reset();
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashTime);
    }

private:
    std::unique_ptr<CKorvanDlg> m_dialog;
};

QTEST_MAIN(LogPaneTest)
#include "log_pane_test.moc"
