#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include "escape/custom_edit_dialog.h"
#include "gui_test_support.h"
#include "sim_unit.h"

// Typing while the log fills: every key lands where the user is typing, whatever the log does.
namespace {

constexpr int ROW_AP = 2;
constexpr int ROW_HEARTBEAT = 14;

int LogLines(const CKorvanDlg& dialog) {
    return LogEdit(dialog).document()->blockCount();
}

// Types keys one by one into whichever control has the focus, each only after a new log line
// has come: a line that took the keys away would send the rest elsewhere.
bool TypeBetweenLines(const CKorvanDlg& dialog, const QList<QPair<Qt::Key, QChar>>& keys) {
    for (const auto& [key, character] : keys) {
        const int before = LogLines(dialog);
        QElapsedTimer waited;
        waited.start();
        while (LogLines(dialog) == before) {
            if (waited.elapsed() > 5000) {
                qWarning("no log line came");
                return false;
            }
            QTest::qWait(5);
        }
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) {
            qWarning("nothing has the focus");
            return false;
        }
        if (character.isNull()) {
            QTest::keyClick(target, key);
        } else {
            QTest::keyClick(target, character.toLatin1());
        }
    }
    return true;
}

QList<QPair<Qt::Key, QChar>> Characters(const QString& text) {
    QList<QPair<Qt::Key, QChar>> keys;
    for (const QChar c : text) {
        keys.append({Qt::Key_unknown, c});
    }
    return keys;
}

// A line every 100 ms, as a unit's trace.
class LineSource {
public:
    explicit LineSource(CKorvanDlg& dialog) {
        m_timer.callOnTimeout(
            [&dialog, this] { dialog.AppendLog(QStringLiteral("TRACE:csq=%1").arg(++m_count)); });
        m_timer.start(100);
    }
    [[nodiscard]] int count() const { return m_count; }

private:
    QTimer m_timer;
    int m_count = 0;
};

}  // namespace

class TypingUnderLogTest : public QObject {
    Q_OBJECT

private slots:
    void typingIntoACellWhileTheUnitTracesLosesNothing() {
        SimUnit unit({"--trace-ms", "100"});
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.devicePath());
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        ConnectButton(*dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*dialog).isEnabled(), 10000);

        CGridCtrl& grid = Grid(*dialog);
        QTableWidgetItem* item = grid.item(ROW_AP - 1, COL_VALUE - 1);
        QVERIFY(item != nullptr);
        grid.setFocus();
        grid.setCurrentItem(item);
        grid.editItem(item);
        const QPointer<QLineEdit> editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor != nullptr);
        editor->selectAll();

        const int tracesBefore = LogMessages(*dialog).filter(QStringLiteral("TRACE:")).size();
        const QString typed = QStringLiteral("typed-under-traces");
        QVERIFY(TypeBetweenLines(*dialog, Characters(typed)));
        QVERIFY2(editor != nullptr, "the cell's editor closed while the user typed");
        QVERIFY(QApplication::focusWidget() == editor.data());
        QCOMPARE(editor->text(), typed);
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(grid.GetItemText(ROW_AP, COL_VALUE), typed);
        // The unit's traces did arrive between the keys.
        QVERIFY(LogMessages(*dialog).filter(QStringLiteral("TRACE:")).size() >=
                tracesBefore + typed.size());
    }

    void typingIntoTheEscapedTextEditorLosesNothing() {
        auto dialog = ShowDialog();
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        dialog->SetValueText(ROW_HEARTBEAT, u"old");
        LineSource lines(*dialog);

        const QString typed = QStringLiteral("beat\\r\\n\\41-under-lines");
        bool typedAll = false;
        QString editorText;
        WhenShown(
            [] { return qobject_cast<CCustomEditDialog*>(QApplication::activeModalWidget()); },
            [&](QWidget* modal) {
                auto* editor = static_cast<CCustomEditDialog*>(modal);
                editor->Edit()->setFocus();
                editor->Edit()->selectAll();
                typedAll = TypeBetweenLines(*dialog, Characters(typed));
                editorText = editor->Edit()->text();
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            });
        CGridCtrl& grid = Grid(*dialog);
        grid.setFocus();
        const QRect cell = grid.visualRect(grid.CellIndex(ROW_HEARTBEAT, COL_VALUE));
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell.center());

        QVERIFY(typedAll);
        QCOMPARE(editorText, typed);
        QCOMPARE(grid.GetItemText(ROW_HEARTBEAT, COL_VALUE), typed);
        QVERIFY(lines.count() >= typed.size());
    }

    void keysInThePortListLoseNothing() {
        std::vector<std::u16string> ports;
        for (int i = 0; i < 12; ++i) {
            ports.push_back(u"/dev/ttyS" + QString::number(i).toStdU16String());
        }
        CKorvanDlg dialog({}, FakePorts(ports));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QComboBox& portList = PortCombo(dialog);
        QCOMPARE(portList.count(), 12);
        portList.setCurrentIndex(0);
        portList.setFocus();
        LineSource lines(dialog);

        QList<QPair<Qt::Key, QChar>> downs(8, {Qt::Key_Down, QChar()});
        QVERIFY(TypeBetweenLines(dialog, downs));
        QCOMPARE(QApplication::focusWidget(), &portList);
        QCOMPARE(portList.currentIndex(), 8);
        QVERIFY(TypeBetweenLines(dialog, {{Qt::Key_Up, QChar()}, {Qt::Key_Up, QChar()}}));
        QCOMPARE(portList.currentIndex(), 6);
    }
};

QTEST_MAIN(TypingUnderLogTest)
#include "typing_under_log_test.moc"
