/*
 * Checks what ends the main window and what it asks first, mostly against a simulated unit.
 * ConnectedWindow supplies a window whose unit has reported. Where a question may come up, a
 * CloseAnswerer is set up before close(), because the message box holds that call until it is
 * answered. The answerer's timer presses the button and fills an Asked record, which the test
 * reads once close() has returned. The cases run from stray keys through closing with and without
 * edits to closing during a verify or a save.
 */
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include "gui_test_support.h"
#include "sim_unit.h"

// Leaving the window is deliberate: keys never end it, and closing it asks before anything
// is lost.
namespace {

// Counted from 1, as GetItemText and SetValueText take it. Calls of Qt's own table count from 0
// and need ROW_AP - 1, here 1.
constexpr int ROW_AP = 2;

// What the question box said, and how often one was shown.
struct Asked {
    int times = 0;
    QString text;
    // Gathers over every box shown, so a second question would add its buttons to those of the
    // first.
    QStringList buttons;
};

// Answers every close question with the button of the given object name (none: Esc).
class CloseAnswerer : public QObject {
public:
    // Polls every 10 ms from the event loop, which keeps running while the modal box blocks the
    // test inside close().
    CloseAnswerer(Asked& asked, QString button) : m_asked(asked), m_button(std::move(button)) {
        m_timer.callOnTimeout(this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box can still be the active one at the next tick; remembering it keeps one
            // question from being counted or answered twice.
            if (box == nullptr || box == m_last) {
                return;
            }
            // The record is taken before the answer, since the answer ends the box.
            m_last = box;
            ++m_asked.times;
            m_asked.text = box->text();
            for (QAbstractButton* button : box->buttons()) {
                m_asked.buttons.append(button->text());
            }
            if (m_button.isEmpty()) {
                QTest::keyClick(box, Qt::Key_Escape);
            } else if (auto* chosen = box->findChild<QAbstractButton*>(m_button)) {
                chosen->click();
            }
        });
        m_timer.start(10);
    }

private:
    // Held by reference, so the Asked must outlive the answerer; the tests declare it first.
    Asked& m_asked;
    QString m_button;
    QTimer m_timer;
    // Becomes null when the box is destroyed, so a later box at the same address still counts as
    // new.
    QPointer<QMessageBox> m_last;
};

// A window connected to a simulated unit that has reported.
std::unique_ptr<CKorvanDlg> ConnectedWindow(const SimUnit& unit) {
    auto dialog = ShowDialog(unit.devicePath());
    if (!dialog) {
        return nullptr;
    }
    dialog->activateWindow();
    // Key tests go through QApplication::focusWidget(), which is null as long as no window of the
    // program is active.
    if (!QTest::qWaitForWindowActive(dialog.get())) {
        return nullptr;
    }
    ConnectButton(*dialog).click();
    QElapsedTimer waited;
    waited.start();
    // Save becoming enabled is the sign that the report has arrived. qWait keeps events flowing
    // meanwhile; after 10 s without it the caller gets null and its QVERIFY fails.
    while (!SaveButton(*dialog).isEnabled() && waited.elapsed() < 10000) {
        QTest::qWait(10);
    }
    return SaveButton(*dialog).isEnabled() ? std::move(dialog) : nullptr;
}

}  // namespace

// Each test builds its own window, and its unit where it needs one. The unit is declared before
// the window, so the window is destroyed first, while the device still exists.
class WindowCloseTest : public QObject {
    Q_OBJECT

private slots:
    void enterAndEscapeNeverEndTheProgram_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("key");
        QTest::newRow("Esc on the grid") << QStringLiteral("grid") << int(Qt::Key_Escape);
        QTest::newRow("Enter on the grid") << QStringLiteral("grid") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter on the grid") << QStringLiteral("grid") << int(Qt::Key_Enter);
        QTest::newRow("Esc on the log") << QStringLiteral("logEdit") << int(Qt::Key_Escape);
        QTest::newRow("Esc on the port list") << QStringLiteral("portCombo") << int(Qt::Key_Escape);
        QTest::newRow("Enter on the verify box")
            << QStringLiteral("verifyCheck") << int(Qt::Key_Return);
        QTest::newRow("Esc on the verify box")
            << QStringLiteral("verifyCheck") << int(Qt::Key_Escape);
    }
    void enterAndEscapeNeverEndTheProgram() {
        QFETCH(QString, control);
        QFETCH(int, key);
        auto dialog = ShowDialog();
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        auto* target = dialog->findChild<QWidget*>(control);
        QVERIFY(target != nullptr);
        target->setFocus();

        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(target, Qt::Key(key));
        }
        // Lets events queued by the keys run, so that a close put off to the event loop would show
        // too.
        QCoreApplication::processEvents();
        QVERIFY(dialog->isVisible());
        // Closing empties the catalogue, as closingWithoutEditsAsksNothing checks, so a full one
        // means the window was not torn down.
        QCOMPARE(dialog->SettingItems().size(), std::size_t(22));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void enterThatEndsACellEditAndOneMoreKeepTheEdit() {
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ConnectedWindow(unit);
        QVERIFY(dialog);
        CGridCtrl& grid = Grid(*dialog);
        QTableWidgetItem* item = grid.item(ROW_AP - 1, COL_VALUE - 1);
        grid.setFocus();
        grid.setCurrentItem(item);
        grid.editItem(item);
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor != nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("edited"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(grid.GetItemText(ROW_AP, COL_VALUE), QStringLiteral("edited"));
        // The habit: one more Enter, then Esc.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // The focus is looked up anew for each key, because the cell's editor goes away once its
        // edit is taken.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        QVERIFY(dialog->isVisible());
        QCOMPARE(grid.GetItemText(ROW_AP, COL_VALUE), QStringLiteral("edited"));
        QVERIFY(dialog->HasUnsavedEdits());
    }

    void closingWithoutEditsAsksNothing() {
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ConnectedWindow(unit);
        QVERIFY(dialog);
        Asked asked;
        // No question is expected. Should one appear, it is answered with stay, so close() returns
        // false and the test fails instead of hanging.
        CloseAnswerer answerer(asked, QStringLiteral("stayButton"));
        QVERIFY(!dialog->HasUnsavedEdits());
        QVERIFY(dialog->close());
        QVERIFY(!dialog->isVisible());
        QCOMPARE(asked.times, 0);
        QVERIFY(dialog->SettingItems().empty());
    }

    void closingWithEditsAsksOnce_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("stay") << QStringLiteral("stayButton") << false;
        QTest::newRow("Esc stays") << QString() << false;
        QTest::newRow("discard") << QStringLiteral("discardButton") << true;
    }
    void closingWithEditsAsksOnce() {
        QFETCH(QString, answer);
        QFETCH(bool, closes);
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ConnectedWindow(unit);
        QVERIFY(dialog);
        QVERIFY(dialog->SetValueText(ROW_AP, u"edited"));
        QVERIFY(dialog->HasUnsavedEdits());

        Asked asked;
        CloseAnswerer answerer(asked, answer);
        // close() returns false when the window refuses to go, so staying and Esc both give false
        // here.
        QCOMPARE(dialog->close(), closes);
        QCOMPARE(asked.times, 1);
        QVERIFY2(asked.text.contains(QStringLiteral("还没有保存")), qPrintable(asked.text));
        QCOMPARE(asked.buttons.size(), 2);
        QCOMPARE(dialog->isVisible(), !closes);
        if (closes) {
            // The exchange ended and its session went before the catalogue.
            QVERIFY(!dialog->HasSession());
            QVERIFY(dialog->SettingItems().empty());
        } else {
            // Nothing else changed: the edit, the port and the buttons are as they were.
            QCOMPARE(dialog->GetValueText(ROW_AP), std::u16string(u"edited"));
            QCOMPARE(dialog->Session().State(), SessionState::Editing);
            QVERIFY(SaveButton(*dialog).isEnabled());
        }
    }

    void closingWhileVerifyingOffersToWait_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("wait") << QStringLiteral("waitButton");
        QTest::newRow("close now") << QStringLiteral("closeNowButton");
    }
    void closingWhileVerifyingOffersToWait() {
        QFETCH(QString, answer);
        // The slow restart, 1500 ms, keeps the verify pending long enough for the close to fall
        // into it.
        SimUnit unit({"--restart-ms", "1500"});
        QVERIFY(unit.ok());
        auto dialog = ConnectedWindow(unit);
        QVERIFY(dialog);
        // The Verifying state awaited below depends on this box being ticked.
        QVERIFY(VerifyCheck(*dialog).isChecked());
        QVERIFY(dialog->SetValueText(ROW_AP, u"edited"));
        SaveButton(*dialog).click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->Session().State(), SessionState::Verifying, 10000);

        Asked asked;
        CloseAnswerer answerer(asked, answer);
        const bool waits = answer == QStringLiteral("waitButton");
        // Waiting also makes close() return false: the window stays for now and goes by itself
        // later.
        QCOMPARE(dialog->close(), !waits);
        QCOMPARE(asked.times, 1);
        QVERIFY2(asked.text.contains(QStringLiteral("校验")), qPrintable(asked.text));
        if (waits) {
            // Still there while the unit restarts, then gone once the verify has passed.
            QVERIFY(dialog->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 15000);
            // The closed window is only hidden; the test still owns it, so its log can be read.
            QVERIFY(
                LogMessages(*dialog).contains(QStringLiteral("校验通过：设备已保存全部参数。")));
            // The close that follows the verify must not ask again.
            QCOMPARE(asked.times, 1);
        } else {
            QVERIFY(!dialog->isVisible());
            QVERIFY(!dialog->HasSession());
        }
    }

    void closingWhileSavingSaysSo() {
        // With no acknowledgement from the unit, the save cannot complete and the session stays in
        // Saving while the window is closed.
        SimUnit unit({"--no-ack"});
        QVERIFY(unit.ok());
        auto dialog = ConnectedWindow(unit);
        QVERIFY(dialog);
        QVERIFY(dialog->SetValueText(ROW_AP, u"edited"));
        SaveButton(*dialog).click();
        // Checked without waiting: the click itself has to bring the session into Saving.
        QCOMPARE(dialog->Session().State(), SessionState::Saving);

        Asked asked;
        CloseAnswerer answerer(asked, QStringLiteral("closeNowButton"));
        QVERIFY(dialog->close());
        QCOMPARE(asked.times, 1);
        QVERIFY2(asked.text.contains(QStringLiteral("正在写入设备")), qPrintable(asked.text));
        QVERIFY(!dialog->isVisible());
    }
};

QTEST_MAIN(WindowCloseTest)
#include "window_close_test.moc"
