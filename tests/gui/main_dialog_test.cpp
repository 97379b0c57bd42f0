/*
 * Drives the main window CKorvanDlg through its widgets, its public methods and its serial event
 * queue, and checks what a user would see in the port list, grid, log, buttons and focus. A window
 * is built directly with a chosen port enumeration, or shown through ShowDialog when focus, keys
 * or an open port matter. Tests that need a unit press Connect, wait until the PtyPeer has
 * received the handshake, and then feed JSON packets in through PostSerialEvent. Packet payloads
 * are heap copies whose ownership passes to the window with the call. Modal dialogs and menus are
 * handled by timers armed before the action that opens them.
 */
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <functional>
#include <thread>

#include "gui_test_support.h"
#include "platform/code_page.h"
#include "settings/grid_ctrl.h"
#include "shell/about_dlg.h"

namespace {

// The texts come in index order, so a comparison with an expected list checks the order as well as
// the content.
QStringList ComboItems(const QComboBox& combo) {
    QStringList items;
    for (int i = 0; i < combo.count(); ++i) {
        items.append(combo.itemText(i));
    }
    return items;
}

// Runs check on the modal dialog that opens next, once it is up; check closes it.
void OnNextModal(std::function<void(QWidget*)> check) {
    // Has no parent and frees itself after the first hit. It has to be armed before the action
    // that opens the dialog, because that action may not return until the dialog is closed.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, check] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before check runs: check sends keys and clicks, which may process events,
            // and another tick would run it a second time on the same dialog.
            poll->stop();
            // Deferred, because a direct delete would destroy the timer and this lambda while the
            // lambda is still running.
            poll->deleteLater();
            check(modal);
        }
    });
    // The ticks are delivered by whichever event loop is running, including the one a modal dialog
    // runs for itself.
    poll->start(10);
}

// Texts are copied out while the dialog is up, since its widgets may be gone by the time the test
// compares them. The fields keep their defaults until a modal appears, so a test can wait on
// opened.
struct AboutSeen {
    bool opened = false;
    QString title;
    QStringList labels;
    QString button;
};

// Records what the about box shows and closes it with Esc or with OK.
void ExpectAbout(AboutSeen& seen, bool closeWithEscape) {
    // seen is held by reference, so the caller's object must live until the dialog has been
    // handled; closeWithEscape is copied because the parameter is gone by then.
    OnNextModal([&seen, closeWithEscape](QWidget* modal) {
        // Another kind of modal dialog leaves opened false, yet it is still recorded and closed
        // below, so the test fails on its checks and does not hang.
        seen.opened = qobject_cast<CAboutDlg*>(modal) != nullptr;
        seen.title = modal->windowTitle();
        for (QLabel* label : modal->findChildren<QLabel*>()) {
            // A label without text, such as one that shows only a picture, is left out so that the
            // caller can count the lines of text.
            if (!label->text().isEmpty()) {
                seen.labels.append(label->text());
            }
        }
        const auto buttons = modal->findChildren<QPushButton*>();
        // With no button or several, button stays empty and the dialog is simply closed; the modal
        // loop ends and the comparison of the button text reports the mismatch.
        if (buttons.size() == 1) {
            seen.button = buttons.front()->text();
            if (closeWithEscape) {
                QTest::keyClick(modal, Qt::Key_Escape);
            } else {
                buttons.front()->click();
            }
        } else {
            modal->close();
        }
    });
}

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and the
// slot of the same name without that ending then runs once per row, reading the columns with
// QFETCH.
class MainDialogTest : public QObject {
    Q_OBJECT

private slots:
    // The rows spell out one rule: a device named on the command line comes first, listed or not,
    // and the enumerated ports follow in their own order without a duplicate.
    void portListComesFromTheEnumerationAndTheCommandLine_data() {
        QTest::addColumn<QStringList>("enumerated");
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QStringList>("expected");

        // An empty command line argument means that no device was named, so the list is the
        // enumeration alone.
        const QString none;
        QTest::newRow("no ports") << QStringList{} << none << QStringList{};
        QTest::newRow("enumeration order") << QStringList{"ttyS0", "ttyUSB1", "ttyACM0"} << none
                                           << QStringList{"ttyS0", "ttyUSB1", "ttyACM0"};
        // A port without a name cannot be opened: it is left out rather than offered.
        QTest::newRow("nameless port left out")
            << QStringList{"", "ttyS1"} << none << QStringList{"ttyS1"};
        // The named device is not among the enumerated ones and is still offered: two ports found
        // and one named give three entries.
        QTest::newRow("device first") << QStringList{"ttyS0", "ttyS1"} << "/dev/pts/7"
                                      << QStringList{"/dev/pts/7", "ttyS0", "ttyS1"};
        QTest::newRow("device alone") << QStringList{} << "/dev/pts/7" << QStringList{"/dev/pts/7"};
        // ttyUSB0 is second in the enumeration. It moves to index 0, ttyS0 slips to index 1, and
        // the count stays at two.
        QTest::newRow("listed device moves up, not doubled")
            << QStringList{"ttyS0", "ttyUSB0"} << "ttyUSB0" << QStringList{"ttyUSB0", "ttyS0"};
        // The two spellings count as one port, and the entry keeps the enumerated one:
        // /dev/ttyUSB0 is given, ttyUSB0 is shown.
        QTest::newRow("path of a listed bare name")
            << QStringList{"ttyS0", "ttyUSB0"} << "/dev/ttyUSB0" << QStringList{"ttyUSB0", "ttyS0"};
        // The same match the other way round: the bare name is given and the enumerated path is
        // what the list shows.
        QTest::newRow("bare name of a listed path")
            << QStringList{"/dev/ttyS0", "/dev/ttyUSB0"} << "ttyUSB0"
            << QStringList{"/dev/ttyUSB0", "/dev/ttyS0"};
    }
    void portListComesFromTheEnumerationAndTheCommandLine() {
        QFETCH(QStringList, enumerated);
        QFETCH(QString, commandLine);
        QFETCH(QStringList, expected);

        // Port names travel as UTF-16 standard strings outside the widgets, so the table's
        // QStrings are converted before they become the fake enumeration.
        std::vector<std::u16string> names;
        for (const QString& name : enumerated) {
            names.push_back(name.toStdU16String());
        }
        CKorvanDlg dialog(commandLine, FakePorts(names));

        QCOMPARE(ComboItems(PortCombo(dialog)), expected);
        // The first entry is preselected, which is the command line device when there is one; an
        // empty combo box reports index -1.
        QCOMPARE(PortCombo(dialog).currentIndex(), expected.isEmpty() ? -1 : 0);
        QVERIFY(!PortCombo(dialog).isEditable());
    }

    // A port with a stable name (a /dev/serial/by-id link) shows it beside the kernel name;
    // the same adapter given on the command line by that name is the listed port, not a second
    // entry, and Connect opens it.
    void portListShowsTheStableNameBesideTheKernelName() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        QTemporaryDir byId;
        const QString link = byId.filePath(QStringLiteral(
            "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0"));
        QVERIFY(QFile::link(unit.slavePath(), link));
        // Captures by reference: unit and link are declared before the dialog, so they are
        // destroyed after it and outlive any enumeration it asks for.
        const PortEnumerator ports = [&](std::vector<SSerInfo>& found) {
            found.clear();
            SSerInfo other;
            // Listed ahead of the real port, so that finding the real one at index 0 shows it was
            // matched by its stable name and moved up.
            other.portName = u"/dev/korvan-test-absent";
            found.push_back(other);
            SSerInfo port;
            port.portName = unit.slavePath().toStdU16String();
            port.stableName = link.toStdU16String();
            found.push_back(port);
        };
        CKorvanDlg dialog(link, ports);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // An entry with a stable name reads as the kernel name, two spaces, then the stable name
        // in brackets. The port without one shows its name alone.
        QCOMPARE(ComboItems(PortCombo(dialog)),
                 (QStringList{unit.slavePath() + QStringLiteral("  (") + link + QStringLiteral(")"),
                              QStringLiteral("/dev/korvan-test-absent")}));
        QCOMPARE(PortCombo(dialog).currentIndex(), 0);
        ConnectButton(dialog).click();
        // The handshake reaching the peer shows that Connect opened the device itself and did not
        // take the combined display text for a path. startsWith allows for further handshakes sent
        // meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        dialog.close();
    }

    void enumerationErrorIsLoggedAndTheWindowStillOpens_data() {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QStringList>("expectedPorts");
        QTest::newRow("no device") << QString() << QStringList{};
        QTest::newRow("device named") << QStringLiteral("/dev/pts/3") << QStringList{"/dev/pts/3"};
    }
    void enumerationErrorIsLoggedAndTheWindowStillOpens() {
        QFETCH(QString, commandLine);
        QFETCH(QStringList, expectedPorts);

        // Adds a port and then throws, so the rows tell a discarded partial result from a kept
        // one: ttyS0 is in neither expected list, while a device named on the command line is.
        const auto failing = [](std::vector<SSerInfo>& ports) {
            SSerInfo found;
            found.portName = u"ttyS0";
            ports.push_back(found);  // found before the failure, and not shown
            throw PortEnumerationError(u"Could not get OS version. (err=57)");
        };
        CKorvanDlg dialog(commandLine, failing);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        // The exception's text is the whole log: one message, word for word, with nothing added by
        // the window.
        QCOMPARE(LogMessages(dialog), QStringList{"Could not get OS version. (err=57)"});
        QCOMPARE(dialog.focusWidget(), &Grid(dialog));  // not left on the log
        QCOMPARE(ComboItems(PortCombo(dialog)), expectedPorts);
        QCOMPARE(dialog.SettingItems().size(), std::size_t(SETTING_COUNT));
        // One row per setting plus the header row, so the failed enumeration did not cut the rest
        // of the start-up short.
        QCOMPARE(Grid(dialog).GetRowCount(), SETTING_COUNT + 1);
        QVERIFY(ConnectButton(dialog).isEnabled());
        QVERIFY(!SaveButton(dialog).isEnabled());
    }

    void startUpState() {
        auto dialog = ShowDialog();
        QVERIFY(dialog);
        // QApplication::focusWidget() is null while no window of the program is active, so the
        // focus check further down depends on this and on the wait that follows.
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));

        QCOMPARE(dialog->windowTitle(), QStringLiteral("Korvan"));
        QVERIFY(!dialog->windowIcon().isNull());
        QCOMPARE(ComboItems(BaudCombo(*dialog)), (QStringList{"115200", "57600", "38400", "19200",
                                                              "9600", "4800", "2400", "1200"}));
        QCOMPARE(BaudCombo(*dialog).currentText(), QStringLiteral("115200"));
        QVERIFY(!BaudCombo(*dialog).isEditable());
        QCOMPARE(ConnectButton(*dialog).text(), QStringLiteral("连接设备"));
        QCOMPARE(SaveButton(*dialog).text(), QStringLiteral("保存参数"));
        // Verify after save is on unless the user turns it off, and the box steers the session.
        QCheckBox& verify = VerifyCheck(*dialog);
        QCOMPARE(verify.text(), QStringLiteral("保存后校验"));
        QVERIFY(verify.isChecked());
        QVERIFY(verify.isEnabled());
        QVERIFY(dialog->Session().VerifyAfterSave());
        // Two clicks, off and on again: each must reach the session at once, and the second shows
        // that the box does not only switch the check off.
        verify.click();
        QVERIFY(!dialog->Session().VerifyAfterSave());
        verify.click();
        QVERIFY(dialog->Session().VerifyAfterSave());
        QVERIFY(ConnectButton(*dialog).isEnabled());
        QVERIFY(!SaveButton(*dialog).isEnabled());
        QVERIFY(!LogEdit(*dialog).isReadOnly());
        QVERIFY(LogEdit(*dialog).toPlainText().isEmpty());
        QCOMPARE(QApplication::focusWidget(), &Grid(*dialog));

        QStringList labels;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            labels.append(label->text());
        }
        QVERIFY(labels.contains(QStringLiteral("串口")));
        QVERIFY(labels.contains(QStringLiteral("波特率")));
    }

    // A system without the converters of the line's character set: the window opens, says so
    // in its log with what is missing, and offers no Connect, so nothing blank is read or sent.
    void withoutConvertersTheLogSaysSoAndConnectIsOff() {
        // QVERIFY and QCOMPARE return from the test when they fail. The destructor runs on that
        // path too, so the simulated state cannot leak into the tests that follow.
        struct Restore {
            ~Restore() { SimulateMissingConverters(false); }
        } restore;
        // Set before the window is made, because the missing converters are expected in its log
        // and its buttons as soon as it is shown.
        SimulateMissingConverters(true);
        auto dialog = ShowDialog();
        QVERIFY(dialog);
        QVERIFY(!ConnectButton(*dialog).isEnabled());
        QVERIFY(!SaveButton(*dialog).isEnabled());
        const QStringList log = LogMessages(*dialog);
        QCOMPARE(log.size(), 1);
        QVERIFY2(log.front().contains(QString::fromStdString(ActiveCodePageName())),
                 qPrintable(log.front()));
        const QString folder = QString::fromStdString(ActiveCodePageAvailability().converterFolder);
        // The folder may be unknown, in which case its name is empty and there is nothing to look
        // for in the message.
        QVERIFY2(folder.isEmpty() || log.front().contains(folder), qPrintable(log.front()));
        // Enter on the focused grid or a press of the disabled button opens no port.
        ConnectButton(*dialog).click();
        QCOMPARE(LogMessages(*dialog), log);
    }

    void tabOrderFollowsTheControls() {
        auto dialog = ShowDialog(QStringLiteral("/dev/pts/9"));
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        // Save is disabled at start-up and Tab passes over disabled widgets, so without this the
        // walk would go from Connect straight to the check box.
        SaveButton(*dialog).setEnabled(true);

        // The row of controls left to right, then the grid.
        PortCombo(*dialog).setFocus();
        const QList<QWidget*> forward = {&BaudCombo(*dialog), &ConnectButton(*dialog),
                                         &SaveButton(*dialog), &VerifyCheck(*dialog),
                                         &Grid(*dialog)};
        for (QWidget* expected : forward) {
            // The key goes to whichever widget has the focus now, so each step starts from where
            // the last one ended and a wrong stop fails at once.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), expected);
        }
        // The walk ended on the grid; going back from Connect to the baud rate checks the reverse
        // direction from the middle of the row.
        ConnectButton(*dialog).setFocus();
        QTest::keyClick(&ConnectButton(*dialog), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), &BaudCombo(*dialog));
    }

    void catalogueAndGridAfterStartUp() {
        CKorvanDlg dialog({}, FakePorts({}));
        CGridCtrl& grid = Grid(dialog);

        // Literal numbers, so that a change to the catalogue has to be made here as well: 22
        // settings, and 23 grid rows with the header.
        QCOMPARE(dialog.SettingItems().size(), std::size_t(22));
        QCOMPARE(grid.GetRowCount(), 23);
        QCOMPARE(grid.GetColumnCount(), 4);
        QCOMPARE(grid.GetItemText(0, COL_LABEL), QStringLiteral("参数"));
        QCOMPARE(grid.GetItemText(0, COL_VALUE), QStringLiteral("内容"));
        QCOMPARE(grid.GetItemText(0, COL_EXPLANATION), QStringLiteral("说明"));
        // The view's own column numbers are one lower than the grid's COL_ numbers, hence the
        // shift when asking for a width.
        QCOMPARE(grid.columnWidth(COL_LABEL - 1), 100);
        QCOMPARE(grid.columnWidth(COL_VALUE - 1), 200);
        QCOMPARE(grid.columnWidth(COL_EXPLANATION - 1), 350);

        // Row by row, as the unit's parameters are laid out.
        const char* const keys[22] = {"sn",    "ap",        "user",     "pass",  "addr0", "port0",
                                      "addr1", "port1",     "addr2",    "port2", "addr3", "port3",
                                      "boot",  "heartbeat", "hbperiod", "rsopt", "br232", "br485",
                                      "outon", "outoff",    "inon",     "inoff"};
        // By key: port0 to port3 and hbperiod are numeric, rsopt, br232 and br485 are combo boxes,
        // boot, heartbeat and the four from outon to inoff are custom cells, and the rest are
        // plain text.
        const auto kindOf = [](int row) {
            if (row == 6 || row == 8 || row == 10 || row == 12 || row == 15) {
                return CellClass::CGridCellNumeric;
            }
            if (row >= 16 && row <= 18) {
                return CellClass::CGridCellCombo;
            }
            if (row == 13 || row == 14 || row >= 19) {
                return CellClass::CGridCellCustom;
            }
            return CellClass::CGridCell;
        };
        // The colours mark blocks of rows: 1 and 13 to 15 are blue, 2 to 4 and 16 to 18 green, and
        // what is left, 5 to 12 and 19 to 22, orange.
        const auto colourOf = [](int row) {
            if (row == 1 || (row >= 13 && row <= 15)) {
                return ROW_BLUE;
            }
            if ((row >= 2 && row <= 4) || (row >= 16 && row <= 18)) {
                return ROW_GREEN;
            }
            return ROW_ORANGE;
        };

        for (int row = 1; row <= 22; ++row) {
            const CSettingItem& item = *dialog.SettingItems()[std::size_t(row - 1)];
            const QByteArray where = QByteArray("row ") + QByteArray::number(row);
            // Wrapped in a QByteArray so that the characters are compared; two plain char pointers
            // would be compared by address.
            QVERIFY2(QByteArray(item.key) == keys[row - 1], where);
            QCOMPARE(grid.GetItemText(row, COL_LABEL), QString::fromStdU16String(item.label));
            QCOMPARE(grid.GetItemText(row, COL_EXPLANATION),
                     QString::fromStdU16String(item.explanation));
            QVERIFY2(grid.GetItemText(row, COL_VALUE).isEmpty(), where);
            QVERIFY2(dialog.GetValueText(row).empty(), where);

            // Only the value column may be edited. The flag is one bit of the state, so it is
            // masked out and other bits do not disturb the check.
            QVERIFY2(grid.GetItemState(row, COL_LABEL) & CGridCtrl::GVIS_READONLY, where);
            QVERIFY2(grid.GetItemState(row, COL_EXPLANATION) & CGridCtrl::GVIS_READONLY, where);
            QVERIFY2(!(grid.GetItemState(row, COL_VALUE) & CGridCtrl::GVIS_READONLY), where);

            QVERIFY2(grid.GetCellType(row, COL_VALUE) == kindOf(row), where);
            for (int column : {COL_LABEL, COL_VALUE, COL_EXPLANATION}) {
                QVERIFY2(grid.GetItemBkColour(row, column) == colourOf(row), where);
            }

            QStringList options;
            for (const auto& option : item.options) {
                options.append(QString::fromStdU16String(option));
            }
            // Compared on every row, not just the combo rows, so the catalogue and the cells must
            // agree where there is nothing to choose from as well.
            QCOMPARE(grid.GetComboOptions(row, COL_VALUE), options);
        }
        QCOMPARE(grid.GetComboOptions(16, COL_VALUE),
                 (QStringList{"不透传", "透传RS232", "透传RS485", "透传两者"}));
        QCOMPARE(grid.GetComboOptions(17, COL_VALUE).size(), 8);
    }

    void valueColumnByRow() {
        CKorvanDlg dialog({}, FakePorts({}));

        // Row 0 is the header, so its value text is the column title. Rows 23 and -1 lie just
        // outside the grid: reading gives an empty string and writing returns false.
        QCOMPARE(dialog.GetValueText(0), std::u16string(u"内容"));
        QVERIFY(dialog.GetValueText(23).empty());
        QVERIFY(dialog.GetValueText(-1).empty());
        QVERIFY(!dialog.SetValueText(23, u"x"));
        QVERIFY(!dialog.SetValueText(-1, u"x"));

        // The first and last setting rows, to catch an index that is off by one at either end; the
        // text outside ASCII must come back unchanged.
        QVERIFY(dialog.SetValueText(1, u"KV-序列-01"));
        // The doubled backslashes make this four visible characters, a backslash and r, then a
        // backslash and n, not a line break. They must be kept exactly so.
        QVERIFY(dialog.SetValueText(22, u"\\r\\n"));
        QCOMPARE(dialog.GetValueText(1), std::u16string(u"KV-序列-01"));
        // Written through the dialog and read through the grid, which shows that both work on the
        // same cell.
        QCOMPARE(Grid(dialog).GetItemText(22, COL_VALUE), QStringLiteral("\\r\\n"));
        QCOMPARE(Grid(dialog).GetItemText(1, COL_LABEL), QStringLiteral("序列号"));
        dialog.RefreshGrid();
    }

    // Two ways to open the box times two ways to close it, four rows in all.
    void aboutBoxFromTheContextMenuAndF1_data() {
        QTest::addColumn<bool>("fromContextMenu");
        QTest::addColumn<bool>("closeWithEscape");
        QTest::newRow("context menu, OK") << true << false;
        QTest::newRow("context menu, Esc") << true << true;
        QTest::newRow("F1, OK") << false << false;
        QTest::newRow("F1, Esc") << false << true;
    }
    void aboutBoxFromTheContextMenuAndF1() {
        QFETCH(bool, fromContextMenu);
        QFETCH(bool, closeWithEscape);

        auto dialog = ShowDialog();
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));

        AboutSeen seen;
        QStringList menuEntries;
        if (fromContextMenu) {
            // The menu opens on a right click where no control has a menu of its own.
            QWidget* label = dialog->findChildren<QLabel*>().front();
            // Armed before the event is sent, since opening the menu may not return until the menu
            // is closed. Being a child of the dialog, the timer goes with it.
            auto* poll = new QTimer(dialog.get());
            // poll is captured by copy, because the local pointer is out of scope once this block
            // ends, while seen and menuEntries last for the whole test.
            connect(poll, &QTimer::timeout, [&, poll] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (menu == nullptr) {
                    return;
                }
                // Stopped before the keys are sent, so that no later tick finds the menu still
                // open and starts again.
                poll->stop();
                for (QAction* action : menu->actions()) {
                    menuEntries.append(action->text());
                }
                // Has to come before Return, which opens the about box and may stay inside its
                // event loop until the box is closed.
                ExpectAbout(seen, closeWithEscape);
                // Down highlights the first entry and Return triggers it.
                QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
            });
            poll->start(10);
            // The event carries the same point twice, relative to the label and on the screen, as
            // a real right click would.
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2),
                                    label->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(label, &event);
        } else {
            ExpectAbout(seen, closeWithEscape);
            QTest::keyClick(&Grid(*dialog), Qt::Key_F1);
        }

        // The box may be opened from the event loop after the key or menu call has returned, so
        // this waits for it.
        QTRY_VERIFY(seen.opened);
        if (fromContextMenu) {
            QCOMPARE(menuEntries, QStringList{"关于 Korvan(&A)..."});
        }
        QCOMPARE(seen.title, QStringLiteral("关于 Korvan"));
        QVERIFY2(seen.labels.contains(QStringLiteral("Korvan，1.0 版")),
                 qPrintable(seen.labels.join('|')));
        QCOMPARE(seen.labels.size(), 3);  // name and version, purpose, licence
        QCOMPARE(seen.button, QStringLiteral("确定"));
        // Either way of closing must end the about box and leave the main window open with its
        // catalogue intact.
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->SettingItems().size() == 22);
    }

    void closingEndsTheWindowAndFreesTheCatalogue() {
        auto dialog = ShowDialog();
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));

        // Enter and Esc leave it open (window_close_test has the cases); the close box ends it.
        QTest::keyClick(&Grid(*dialog), Qt::Key_Escape);
        QTest::keyClick(&Grid(*dialog), Qt::Key_Return);
        QVERIFY(dialog->isVisible());
        dialog->close();
        QTRY_VERIFY(!dialog->isVisible());
        // The close box counts as a rejection. The object itself is still held here, so its
        // result, catalogue and log can be read after the window has closed.
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(dialog->SettingItems().empty());
        QVERIFY(LogEdit(*dialog).toPlainText().isEmpty());  // no button was pressed
    }

    void enterOnAButtonPressesItInsteadOfClosing() {
        // The path names no device, so the attempt to open it fails and the test needs no peer.
        auto dialog = ShowDialog(QStringLiteral("/dev/korvan-test-absent"));
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));

        ConnectButton(*dialog).setFocus();
        QTest::keyClick(&ConnectButton(*dialog), Qt::Key_Return);
        QVERIFY(dialog->isVisible());
        // Looks for the line among the messages without demanding that it be the only one, because
        // the failed open may log more.
        QVERIFY(LogMessages(*dialog).contains(QStringLiteral("正在打开串口...")));
        QTRY_VERIFY(ConnectButton(*dialog).isEnabled());  // the open failed

        // The log pane is a text editor: Enter adds a line there.
        LogEdit(*dialog).setFocus();
        QTest::keyClick(&LogEdit(*dialog), Qt::Key_Return);
        QVERIFY(dialog->isVisible());
    }

    // OnSerialEvent handles an event within the call, while PostSerialEvent queues it for the
    // window's own thread. Payloads are made with strdup because the window takes them over and
    // frees them, also when it drops the event.
    void serialEventsReachTheOpenWindowOnlyAndFreeTheirPayloads() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.slavePath());
        QVERIFY(dialog);

        // No exchange runs: a report is not the answer to anything and is dropped.
        QCOMPARE(dialog->OnSerialEvent(SERIAL_EVENT_PACKET, ::strdup(R"({"cmd":1,"sn":"SN-0"})")),
                 0);
        QVERIFY(dialog->GetValueText(1).empty());
        QVERIFY(!SaveButton(*dialog).isEnabled());
        QVERIFY(LogMessages(*dialog).isEmpty());

        ConnectButton(*dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        const QStringList connecting{"正在打开串口...", "正在获取参数..."};
        QCOMPARE(LogMessages(*dialog), connecting);

        // Posted from another thread, as the window's reader does.
        std::thread reader([target = static_cast<SerialEventTarget*>(dialog.get())] {
            // The three cases in one queue: cmd 255 adds a TRACE line to the log, cmd 1 answers
            // the handshake and fills in the grid, and code 99 is ignored.
            target->PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(R"({"cmd":255,"trace":"one"})"));
            target->PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(R"({"cmd":1,"sn":"SN-1"})"));
            target->PostSerialEvent(99, ::strdup("an unknown code"));
        });
        // Joined before anything is checked, so all three events are queued and no thread still
        // refers to the window.
        reader.join();
        QTRY_VERIFY(SaveButton(*dialog).isEnabled());
        QCOMPARE(LogMessages(*dialog), connecting + QStringList{"TRACE:one"});
        QCOMPARE(dialog->GetValueText(1), std::u16string(u"SN-1"));
        // The answer has arrived, so the timer that ran for the exchange must have stopped.
        QVERIFY(!dialog->IsSessionTimerRunning());

        // Events still queued when the window closes are dropped, payloads freed.
        dialog->PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(R"({"cmd":255,"trace":"two"})"));
        dialog->close();
        // Gives a leftover event the chance to be delivered; the unchanged log then shows that it
        // was not.
        QCoreApplication::processEvents();
        QCOMPARE(LogMessages(*dialog), connecting + QStringList{"TRACE:one"});

        // And so are those posted to a window that is then destroyed.
        auto second = std::make_unique<CKorvanDlg>(QString(), FakePorts({}));
        second->PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(R"({"cmd":255,"trace":"x"})"));
        // An event may come without a payload, so dropping the queue has to cope with null as
        // well.
        second->PostSerialEvent(SERIAL_EVENT_OPEN_FAILED, nullptr);
        second.reset();
        // Runs the loop once after the window is gone; an event still addressed to it would
        // surface here.
        QCoreApplication::processEvents();
    }

    // Trace lines are shown at most once per frame to keep the log from redrawing for each one.
    // The test steps through the queue by hand to see which lines are shown at once and which
    // wait.
    void traceLinesWaitForTheirFrameAndAnAnswerTakesThemAtOnce() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.slavePath());
        QVERIFY(dialog);
        ConnectButton(*dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        const QStringList connecting{"正在打开串口...", "正在获取参数..."};
        QCOMPARE(LogMessages(*dialog), connecting);

        // Posted from another thread, as the window's reader does; then only the posted
        // events are handled, never a timer, so that nothing a frame brings is seen.
        const auto post = [target = static_cast<SerialEventTarget*>(dialog.get())](
                              std::initializer_list<const char*> payloads) {
            // Capturing by reference holds because the thread is joined before the lambda returns.
            // After that the payloads are in the queue in the order given.
            std::thread reader([&] {
                for (const char* payload : payloads) {
                    target->PostSerialEvent(SERIAL_EVENT_PACKET, ::strdup(payload));
                }
            });
            reader.join();
        };
        const auto trace = [](const char* text) {
            return QStringLiteral(R"({"cmd":255,"trace":"%1"})").arg(QLatin1String(text));
        };
        // Kept in named variables because post receives bare pointers into them; the arrays must
        // still exist when the thread makes its copies.
        const QByteArray a = trace("a").toUtf8(), b = trace("b").toUtf8(), c = trace("c").toUtf8(),
                         d = trace("d").toUtf8(), e = trace("e").toUtf8(), f = trace("f").toUtf8();

        // The first line after a quiet spell goes at once, and starts a frame.
        post({a.constData()});
        // Delivers only what is queued for the dialog and fires no timers, so a frame cannot end
        // unnoticed between two checks.
        QCoreApplication::sendPostedEvents(dialog.get());
        QCOMPARE(LogMessages(*dialog), connecting + QStringList{"TRACE:a"});
        // Lines within that frame wait for it.
        post({b.constData(), c.constData()});
        QCoreApplication::sendPostedEvents(dialog.get());
        QCOMPARE(LogMessages(*dialog), connecting + QStringList{"TRACE:a"});
        // An answer amid them does not wait: it takes the waiting lines first, in order.
        post({R"({"cmd":1,"sn":"SN-1"})", d.constData()});
        QCoreApplication::sendPostedEvents(dialog.get());
        QVERIFY(SaveButton(*dialog).isEnabled());
        QCOMPARE(dialog->GetValueText(1), std::u16string(u"SN-1"));
        const QStringList fourLines{"TRACE:a", "TRACE:b", "TRACE:c", "TRACE:d"};
        QCOMPARE(LogMessages(*dialog), connecting + fourLines);
        // A waiting line goes before a line of the window's own.
        post({e.constData()});
        QCoreApplication::sendPostedEvents(dialog.get());
        // Two connecting lines and four traces make six; e has been handled but is not shown yet.
        QCOMPARE(LogMessages(*dialog).size(), connecting.size() + 4);
        dialog->AppendLog(QStringLiteral("own"));
        QCOMPARE(LogMessages(*dialog).mid(connecting.size() + 4), QStringList({"TRACE:e", "own"}));
        // And the frame brings a waiting line by itself.
        post({f.constData()});
        // Index 8 follows the two connecting lines, the four traces, e and "own". The waiting
        // macro runs the event loop, so here the frame timer may fire at last.
        QTRY_COMPARE(LogMessages(*dialog).mid(connecting.size() + 6), QStringList{"TRACE:f"});
    }

    void closingStopsTheReaderAndClosesThePort() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.slavePath());
        QVERIFY(dialog);
        // Nothing has opened the port yet, so the peer sees its other end as closed; showing the
        // window must not open it.
        QVERIFY(unit.hungUp());

        ConnectButton(*dialog).click();
        // The first handshake shows that the reader has the port open.
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        QVERIFY(!unit.hungUp());

        // Read before closing, because the session that holds the count does not survive the
        // close.
        const int handshakes = dialog->Session().HandshakeCount();
        dialog->close();
        // Checked without waiting: close() itself must have ended the reader and released the port
        // by the time it returns.
        QVERIFY(unit.hungUp());
        // The session went first, then the catalogue it referred to.
        QVERIFY(dialog->SettingItems().empty());

        // No handshake timer outlives the window: the unit got what was sent before the close.
        const qsizetype sent = unit.received().size();
        // Everything sent so far was handshakes, so the bytes divided by the length of one give
        // their number: two handshakes leave twice HANDSHAKE_LENGTH with the unit.
        QCOMPARE(int(sent / qsizetype(HANDSHAKE_LENGTH)), handshakes);
        QVERIFY(!dialog->IsSessionTimerRunning());
        // Whatever still reaches the closed window finds no session and does nothing.
        const QStringList logged = LogMessages(*dialog);
        QCOMPARE(dialog->OnSerialEvent(SERIAL_EVENT_PACKET, ::strdup(R"({"cmd":1})")), 0);
        // Called directly, past the buttons, to show that the handlers themselves neither reopen
        // the port nor add to the log once the session is gone.
        dialog->OnConnect();
        dialog->OnSave();
        QVERIFY(unit.hungUp());
        QCOMPARE(LogMessages(*dialog), logged);
    }
};

// Creates the QApplication that the widgets need. The moc file is included below because a class
// with Q_OBJECT is defined in this source file.
QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
