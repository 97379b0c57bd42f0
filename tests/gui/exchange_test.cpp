/*
 * Drives the whole window through exchanges with a unit at the other end of a terminal: either
 * SimUnit, which answers by itself, or PtyPeer, whose bytes the test sends and inspects by hand.
 * Connect sends handshakes until a report (cmd 1) fills the grid; Save sends one frame, which the
 * unit acknowledges with cmd 2; with verify on, handshakes go out again and the next report is
 * compared with what was sent. The tests follow this through log lines, buttons, session state and
 * received bytes, waiting with time limits because events arrive asynchronously. The window under
 * test usually lives in a member that is cleared after every test, and the code page is set once
 * beforehand.
 */
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "link/frame_codec.h"
#include "link/open_failure_reason.h"
#include "link/serial_channel.h"
#include "platform/code_page.h"
#include "settings/grid_ctrl.h"
#include "sim_unit.h"

namespace {

const QString OPENING = QStringLiteral("正在打开串口...");
const QString FETCHING = QStringLiteral("正在获取参数...");
const QString TIMED_OUT = QStringLiteral("获取参数超时！");
const QString OPEN_FAILED = QStringLiteral("串口打开失败！");
const QString SAVED = QStringLiteral("数据已保存，正在重启设备...");
const QString AWAITING_VERIFY = QStringLiteral("等待设备重启后校验参数...");
const QString VERIFIED = QStringLiteral("校验通过：设备已保存全部参数。");
const QString NOTHING_CHANGED = QStringLiteral("参数没有修改，仍将全部参数写入设备。");
const QString NOT_CONFIRMED =
    QStringLiteral("设备未确认保存！参数可能没有写入设备：请重新连接设备，查看设备中的参数。");
// Just the beginning of the logged line, which goes on with the port's name and the remedy; it is
// therefore looked for as a prefix.
const QString PORT_LOST = QStringLiteral("串口已断开！");
const QString ACKNOWLEDGED_NOT_VERIFIED =
    QStringLiteral("设备已确认保存，但串口断开，无法读回参数校验：请重新连接设备查看参数。");
// A prefix too: the labels of the kept cells follow it, joined by the Chinese enumeration comma.
const QString KEPT_EDITS = QStringLiteral("收到设备参数，保留了您尚未保存的修改：");

// A ceiling for waits on a SimUnit, not an expected duration: the waiting macros return as soon as
// their condition holds.
constexpr int REPORT_TIMEOUT_MS = 10000;
// The acknowledgement bound at 115200 is a little over 6 s (the save frame's write deadline
// and five seconds); the line comes with the next 500 ms tick after it. The core's tests hold
// the bound itself on their own clock; here a loaded machine only gets room to reach it.
constexpr int NOT_CONFIRMED_TIMEOUT_MS = 15000;

// The log's messages, one per line of the result, so that a failed comparison shows them.
// The unit's trace lines come when it pleases (it reports a save, for one) and are left out.
QString LogText(const CKorvanDlg& dialog) {
    QStringList lines = LogMessages(dialog);
    lines.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("TRACE:")); });
    return lines.join(QLatin1Char('\n'));
}
QString Lines(const QStringList& lines) {
    return lines.join(QLatin1Char('\n'));
}

// Counting instead of searching, so that a message logged twice fails the test. The prefix form
// serves lines with a variable ending.
qsizetype CountStartingWith(const QStringList& lines, const QString& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QString& line) { return line.startsWith(start); });
}

// A missing file or one that is not valid JSON, for instance because it is just being written,
// gives an empty object. Callers that poll then see no match and simply read again.
QJsonObject ReadState(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// False when the file cannot be opened or nothing was written. The file object closes as the
// function returns, so the content is on disk before a unit is started on it.
bool WriteState(const QString& path, const QJsonObject& state) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(state).toJson()) > 0;
}

// Uses the program's own encoder, so these tests cover the exchange and not the frame layout
// itself.
QByteArray Framed(const QByteArray& json) {
    const auto frame = EncodeFrame(std::string_view(json.constData(), std::size_t(json.size())));
    return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
}

// The payloads of the good frames among the bytes the window wrote.
QList<QByteArray> FramesIn(const QByteArray& bytes) {
    // A new decoder per call: a frame that has arrived in part yields no payload, and the caller
    // polls again with the bytes from the same starting point until it is complete.
    QList<QByteArray> payloads;
    FrameDecoder decoder;
    FeedFrameDecoder(decoder, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                     std::size_t(bytes.size()),
                     [&](const char* payload) { payloads.append(QByteArray(payload)); });
    return payloads;
}

// The grid counts rows from 1 and the list from 0, so the value of row n is at index n - 1: index
// 5 is row 6, the first server port.
QStringList ValueColumnOf(const CKorvanDlg& dialog) {
    QStringList values;
    for (int row = 1; row <= SETTING_COUNT; ++row) {
        values.append(QString::fromStdU16String(dialog.GetValueText(row)));
    }
    return values;
}

// Takes a row number as the grid counts it, from 1; the expected log lines use the labels of the
// catalogue, so renaming a setting does not break them.
QString LabelOf(const CKorvanDlg& dialog, int row) {
    return QString::fromStdU16String(dialog.SettingItems().at(std::size_t(row - 1))->label);
}

// Edits a value cell the way the user does: the cell's in-place editor, the new text typed
// over the old one, Enter.
void TypeIntoCell(CKorvanDlg& dialog, int row, const QString& text) {
    // The item lookup counts from 0 while row and COL_VALUE count from 1, hence the two
    // subtractions; GetItemText below takes the numbers as they are.
    CGridCtrl& grid = Grid(dialog);
    QTableWidgetItem* item = grid.item(row - 1, COL_VALUE - 1);
    QVERIFY(item != nullptr);
    grid.setFocus();
    grid.setCurrentItem(item);
    grid.editItem(item);
    // The in-place editor is found by its focus. If the grid itself still has the focus, no editor
    // opened, and typing would go to the wrong widget.
    QWidget* editor = QApplication::focusWidget();
    QVERIFY(editor != nullptr && editor != &grid);
    QLineEdit* line = qobject_cast<QLineEdit*>(editor);
    // A cell with a choice is edited through a combo box, whose line edit takes the typing. A
    // combo box that is not editable has none, and the next check reports that by class name.
    if (line == nullptr) {
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            line = combo->lineEdit();
        }
    }
    QVERIFY2(line != nullptr, editor->metaObject()->className());
    line->selectAll();
    // The two encodings agree for pure ASCII alone: an accented letter is one byte in Latin-1 and
    // two in UTF-8, and a Chinese character has no Latin-1 form. Only ASCII text can therefore
    // take the simulated key presses.
    if (text.toLatin1() == text.toUtf8()) {
        QTest::keyClicks(line, text);
    } else {
        // What an input method hands over for the characters it composed.
        QInputMethodEvent composed;
        composed.setCommitString(text);
        QApplication::sendEvent(line, &composed);
    }
    // Enter commits the editor. The grid is then polled until it shows the text, so callers can
    // read the cell right after this helper.
    QTest::keyClick(line, Qt::Key_Return);
    QTRY_COMPARE(grid.GetItemText(row, COL_VALUE), text);
}

// Turns verify after save off the way the user does, for the exchange without it.
void UntickVerify(CKorvanDlg& dialog) {
    // Clicks only when the box is ticked, since a click toggles. The session is asked as well,
    // because a box that changed without telling the session would leave verification on.
    QCheckBox& verify = VerifyCheck(dialog);
    if (verify.isChecked()) {
        verify.click();
    }
    QVERIFY(!verify.isChecked());
    QVERIFY(!dialog.Session().VerifyAfterSave());
}

// Waits until every event the window's reader posted so far has been handled: a marker trace
// queued now comes after them.
bool DrainSerialEvents(CKorvanDlg& dialog) {
    // Counted over the whole process, so a marker left in the log by an earlier call cannot end
    // the wait early.
    static int markers = 0;
    const QString marker = QStringLiteral("drain marker %1").arg(++markers);
    // The event is handled after this statement, when the temporary byte array is gone; the text
    // is therefore handed over as a heap copy.
    dialog.PostSerialEvent(
        SERIAL_EVENT_PACKET,
        ::strdup(QStringLiteral(R"({"cmd":255,"trace":"%1"})").arg(marker).toUtf8().constData()));
    // False after five seconds without the marker. Handling in posting order is what makes its
    // appearance mean that the earlier events are done.
    return QTest::qWaitFor(
        [&] { return LogMessages(dialog).contains(QStringLiteral("TRACE:") + marker); }, 5000);
}

}  // namespace

// A failed check inside the helper returns from the helper, not from the test. The macro looks at
// the failure flag and leaves the test, which would otherwise go on with a cell that was not
// edited. The loop around it makes the macro one statement, so it can stand in an if without
// braces.
#define EDIT_CELL(dialog, row, text)      \
    do {                                  \
        TypeIntoCell(dialog, row, text);  \
        if (QTest::currentTestFailed()) { \
            return;                       \
        }                                 \
    } while (false)

// Leaves the test on failure, as the cell macro does: with verify still on, the exchange would run
// on after the acknowledgement and the later checks would mislead.
#define UNTICK_VERIFY(dialog)             \
    do {                                  \
        UntickVerify(dialog);             \
        if (QTest::currentTestFailed()) { \
            return;                       \
        }                                 \
    } while (false)

class ExchangeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(SetActiveCodePage("UTF-8")); }

    // QtTest calls this after each test function and data row, also when a check failed and
    // returned early. The units are locals of the tests, so they are gone by the time the window
    // is destroyed here.
    void cleanup() { m_dialog.reset(); }

    // Walks one exchange without verification from end to end: seeded values arrive in the grid,
    // three of them are edited, the save is acknowledged, the unit's state file is compared with
    // the grid, and a second window reads the same values back from the unit.
    void reportEditSaveAcknowledgeAndReadBack() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        QJsonObject seeded;
        seeded["sn"] = "KV-0001";
        seeded["ap"] = "cmnet";
        seeded["addr0"] = "例子.example.cn";
        seeded["port0"] = 5000;
        seeded["heartbeat"] = "\\s-alive";
        seeded["hbperiod"] = 60;
        seeded["rsopt"] = 2;
        seeded["br232"] = 9600;
        seeded["br485"] = 19200;
        QVERIFY(WriteState(statePath, seeded));

        SimUnit unit({"--state", statePath, "--restart-ms", "200"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;
        QCOMPARE(PortCombo(dialog).currentText(), unit.devicePath());
        UNTICK_VERIFY(dialog);

        ConnectButton(dialog).click();
        // Checked directly after the click, without waiting: a second Connect must be impossible
        // from the moment the first one is pressed.
        QVERIFY(!ConnectButton(dialog).isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        QVERIFY(!ConnectButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        // Two lines and no more, which also shows that the arrival of a report logs nothing.
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING}));

        const QStringList reported = ValueColumnOf(dialog);
        QCOMPARE(reported[0], QStringLiteral("KV-0001"));
        QCOMPARE(reported[1], QStringLiteral("cmnet"));
        QCOMPARE(reported[4], QStringLiteral("例子.example.cn"));
        QCOMPARE(reported[5], QStringLiteral("5000"));
        QCOMPARE(reported[13], QStringLiteral("\\s-alive"));
        QCOMPARE(reported[14], QStringLiteral("60"));
        // A choice travels as a number and is shown as text: rsopt was seeded with 2, the index of
        // this option in the setting's list counted from 0.
        QCOMPARE(reported[15], QStringLiteral("透传RS485"));
        QCOMPARE(reported[16], QStringLiteral("9600"));
        QCOMPARE(reported[17], QStringLiteral("19200"));

        // A text, a port and a choice, edited in place.
        EDIT_CELL(dialog, 2, QStringLiteral("iot.新网"));
        EDIT_CELL(dialog, 6, QStringLiteral("6001"));
        EDIT_CELL(dialog, 16, QStringLiteral("透传两者"));
        // Taken after the edits, this list is the reference for the rest of the test: the grid
        // after saving, the stored state and the second window's grid must equal it.
        const QStringList edited = ValueColumnOf(dialog);

        SaveButton(dialog).click();
        QVERIFY(!SaveButton(dialog).isEnabled());
        // With verification off, the acknowledgement ends the exchange, so Connect coming back on
        // marks the end here.
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        QCOMPARE(dialog.Session().State(), SessionState::Idle);
        const QString changes =
            QStringLiteral("将修改的参数：%1、%2、%3")
                .arg(LabelOf(dialog, 2), LabelOf(dialog, 6), LabelOf(dialog, 16));
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, changes, SAVED}));
        QCOMPARE(ValueColumnOf(dialog), edited);

        // The unit stored every value the grid held, the edited three among them.
        QJsonObject stored;
        // Reads the file anew at each poll, because it may still hold the seeded values when the
        // window already shows the acknowledgement. The extra parentheses keep the comma operator
        // from being taken as a separator of macro arguments.
        QTRY_VERIFY_WITH_TIMEOUT(
            (stored = ReadState(statePath), stored["ap"].toString() == edited[1]), 5000);
        QCOMPARE(stored["ap"].toString(), QStringLiteral("iot.新网"));
        QCOMPARE(stored["port0"].toInt(), 6001);
        QCOMPARE(stored["rsopt"].toInt(), 3);
        // Compares the settings with the file by their JSON keys, unedited ones included, so a
        // save that dropped or swapped a value would show. Item i belongs to row i + 1, which is
        // entry i of the list.
        for (std::size_t i = 0; i < dialog.SettingItems().size(); ++i) {
            const CSettingItem& item = *dialog.SettingItems()[i];
            const QJsonValue value = stored[QLatin1String(item.key)];
            const QString& shown = edited[qsizetype(i)];
            switch (item.type) {
                case ST_TEXT:
                    QCOMPARE(value.toString(), shown);
                    break;
                // The stored number is an index into the options; 3 for rsopt must lead to the
                // text typed into row 16. A number outside the list makes at() throw, which ends
                // in a test failure.
                case ST_OPTION_INDEX:
                    QCOMPARE(item.options.at(std::size_t(value.toInt())), shown.toStdU16String());
                    break;
                default:
                    QCOMPARE(QString::number(value.toInt()), shown);
                    break;
            }
        }

        // After its restart the unit reports what it stored, to a window that knew nothing.
        m_dialog.reset();
        // The first window is destroyed before this one is made, so the port is free and nothing
        // shown here can come from the earlier grid.
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        ConnectButton(*m_dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*m_dialog).isEnabled(), REPORT_TIMEOUT_MS);
        QCOMPARE(ValueColumnOf(*m_dialog), edited);
        QCOMPARE(LogText(*m_dialog), Lines({OPENING, FETCHING}));
    }

    // The same exchange with verification left at its default: after the acknowledgement the
    // window waits for the unit's restart, asks again and compares. A second round without edits
    // then shows that the values read back have become the new reference.
    void saveWithVerifyReadsTheRestartedUnitBack() {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        SimUnit unit({"--state", statePath, "--restart-ms", "300"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;
        QVERIFY(VerifyCheck(dialog).isChecked());

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        // Mixed ASCII and Chinese, so this value takes the input method path into the editor and
        // must survive the way to the unit and back.
        EDIT_CELL(dialog, 1, QStringLiteral("KV-校验-7"));
        EDIT_CELL(dialog, 17, QStringLiteral("38400"));
        const QStringList edited = ValueColumnOf(dialog);

        SaveButton(dialog).click();
        QVERIFY(!SaveButton(dialog).isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains(VERIFIED), REPORT_TIMEOUT_MS);
        const QString changes =
            QStringLiteral("将修改的参数：%1、%2").arg(LabelOf(dialog, 1), LabelOf(dialog, 17));
        QCOMPARE(LogText(dialog),
                 Lines({OPENING, FETCHING, changes, SAVED, AWAITING_VERIFY, VERIFIED}));
        // The exchange has ended as after an acknowledgement, with what the unit holds in the
        // grid: the port closed, Connect for the next unit, nothing to save.
        QCOMPARE(dialog.ExchangesEnded(), 1);
        QVERIFY(dialog.LastExchangeOutcome() == SessionOutcome::Verified);
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(ConnectButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        QCOMPARE(dialog.Session().State(), SessionState::Idle);
        QCOMPARE(ValueColumnOf(dialog), edited);
        QCOMPARE(ReadState(statePath)["sn"].toString(), QStringLiteral("KV-校验-7"));

        // Connect reads the unit again; its values are the reference: saving again changes
        // nothing, and says so.
        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        QCOMPARE(ValueColumnOf(dialog), edited);
        SaveButton(dialog).click();
        // Waits for the counter and not for the success line, because that line is already in the
        // log from the first round and would be found at once.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.ExchangesEnded(), 2, REPORT_TIMEOUT_MS);
        QCOMPARE(LogText(dialog),
                 Lines({OPENING, FETCHING, changes, SAVED, AWAITING_VERIFY, VERIFIED, OPENING,
                        FETCHING, NOTHING_CHANGED, SAVED, AWAITING_VERIFY, VERIFIED}));
        QVERIFY(ConnectButton(dialog).isEnabled());
    }

    // A line paced at its rate and a unit that answers late: answers to earlier handshakes
    // arrive while saving and verifying. The window takes the acknowledgement after them,
    // verifies against the restarted unit's report and ends ready for the next unit.
    void saveWithVerifyOverPacedLines_data() {
        // With a handshake every 500 ms, an answer that is 1.5 to 2 s late leaves three or more
        // handshakes unanswered when the first report arrives, and their answers come in later
        // stages. The 2400 row is slow through the line alone: at ten bits a byte it carries 240
        // bytes a second, so a save of 480 bytes would take two seconds.
        QTest::addColumn<QString>("baud");
        QTest::addColumn<QStringList>("unitOptions");
        QTest::newRow("115200, 1.5-2 s late")
            << QStringLiteral("115200")
            << QStringList{"--answer-delay", "1500", "--answer-spread", "500"};
        QTest::newRow("9600, late")
            << QStringLiteral("9600")
            << QStringList{"--answer-delay", "800", "--answer-spread", "400"};
        QTest::newRow("2400") << QStringLiteral("2400") << QStringList{};
    }
    void saveWithVerifyOverPacedLines() {
        QFETCH(QString, baud);
        QFETCH(QStringList, unitOptions);
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        SimUnit unit(QStringList{"--state", statePath, "--restart-ms", "300"} + unitOptions);
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;
        // Chosen before Connect, because the rate is needed when the port is opened.
        BaudCombo(dialog).setCurrentText(baud);

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), 20000);
        // Sets the value directly, without an editor: this test is about timing, and the typing
        // has its own tests.
        QVERIFY(dialog.SetValueText(6, u"6123"));
        SaveButton(dialog).click();
        // Generous on purpose: handshakes, the save frame and a whole report go over the slow line
        // within this time, after the unit's late answers.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.ExchangesEnded(), 1, 60000);
        QVERIFY2(dialog.LastExchangeOutcome() == SessionOutcome::Verified,
                 qPrintable(LogText(dialog)));
        // Exactly one of each: a late answer to an old handshake must neither be taken for a
        // second acknowledgement nor be verified on its own.
        QCOMPARE(CountStartingWith(LogMessages(dialog), SAVED), 1);
        QCOMPARE(CountStartingWith(LogMessages(dialog), VERIFIED), 1);
        QVERIFY(ConnectButton(dialog).isEnabled());
        QVERIFY(!SaveButton(dialog).isEnabled());
        QCOMPARE(dialog.GetValueText(6), std::u16string(u"6123"));
        QCOMPARE(ReadState(statePath)["port0"].toInt(), 6123);
    }

    // The first column holds what the unit alters in the values it was sent, the second the log
    // lines expected from the comparison, the third the grid afterwards. An empty object stands
    // for a unit that kept everything.
    void verifyNamesEachValueTheUnitDidNotKeep_data() {
        QTest::addColumn<QJsonObject>("unitChanges");
        QTest::addColumn<QStringList>("verdict");
        QTest::addColumn<QStringList>("shown");  // rows 2, 6 and 16 afterwards
        QTest::newRow("all kept") << QJsonObject{} << QStringList{VERIFIED}
                                  << QStringList{"iot", "5000", "透传RS232"};
        // Two lines are expected, in row order: the access point is row 2 and the port row 6. Each
        // gives the label, the unit's value and then the value that was sent.
        QTest::newRow("two differ")
            << QJsonObject{{"ap", "cmnet"}, {"port0", 5001}}
            << QStringList{"校验不一致：接入点 设备中为“cmnet”，发送的是“iot”。",
                           "校验不一致：服务器端口1 设备中为“5001”，发送的是“5000”。"}
            << QStringList{"cmnet", "5001", "透传RS232"};
        // The message names a choice by its option text, as the grid does: the unit's 0 and the
        // sent 1 appear as their two labels and not as numbers.
        QTest::newRow("a choice differs")
            << QJsonObject{{"rsopt", 0}}
            << QStringList{"校验不一致：透传串口选项 设备中为“不透传”，发送的是“透传RS232”。"}
            << QStringList{"iot", "5000", "不透传"};
    }
    void verifyNamesEachValueTheUnitDidNotKeep() {
        QFETCH(QJsonObject, unitChanges);
        QFETCH(QStringList, verdict);
        QFETCH(QStringList, shown);

        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        // Reports four of the settings by hand. The access point differs from the one typed below,
        // while port and option stay as reported and come back in the save frame.
        QVERIFY(unit.send(Framed(R"({"cmd":1,"sn":"S-1","ap":"cmnet","port0":5000,"rsopt":1})")));
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), 5000);
        EDIT_CELL(dialog, 2, QStringLiteral("iot"));

        // Marks the end of the handshakes received so far, so that the frame is looked for in what
        // follows the click.
        const qsizetype before = unit.received().size();
        SaveButton(dialog).click();
        QList<QByteArray> frames;
        QTRY_VERIFY_WITH_TIMEOUT((frames = FramesIn(unit.received().mid(before)), !frames.empty()),
                                 5000);
        QCOMPARE(frames.size(), 1);
        const QJsonObject sent = QJsonDocument::fromJson(frames.front()).object();
        QCOMPARE(sent["ap"].toString(), QStringLiteral("iot"));
        QCOMPARE(sent["port0"].toInt(), 5000);

        // Acknowledged: the port stays open and the window asks the restarted unit again.
        QVERIFY(unit.send(Framed(R"({"cmd":2})")));
        // Seeing this line means the acknowledgement was handled; the buttons and the timer can
        // then be checked without a race.
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains(AWAITING_VERIFY), 5000);
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!ConnectButton(dialog).isEnabled());
        QVERIFY(dialog.IsSessionTimerRunning());
        // Another mark: the handshake waited for next must be a new one, sent to the restarted
        // unit, not one left from the first connection.
        const qsizetype acknowledged = unit.received().size();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().mid(acknowledged).startsWith(HANDSHAKE_TEXT),
                                 5000);

        // Starts from the very frame the window sent, turns it into a report by setting cmd to 1
        // and lays the row's changes over it. Settings not named in the row are thus certain to
        // agree, and the verdict can depend on the changed ones alone.
        QJsonObject report = sent;
        report["cmd"] = 1;
        for (auto it = unitChanges.begin(); it != unitChanges.end(); ++it) {
            report[it.key()] = it.value();
        }
        const qsizetype linesBefore = LogMessages(dialog).size();
        QVERIFY(unit.send(Framed(QJsonDocument(report).toJson(QJsonDocument::Compact))));
        QTRY_COMPARE_WITH_TIMEOUT(dialog.ExchangesEnded(), 1, 5000);
        // Compares everything logged since the report, so an additional or missing verdict line
        // fails as well as a wrong one.
        QCOMPARE(Lines(LogMessages(dialog).mid(linesBefore)), Lines(verdict));
        // A sole success line goes with Verified; any list of differences goes with
        // VerifyMismatch.
        QVERIFY(dialog.LastExchangeOutcome() == (verdict == QStringList{VERIFIED}
                                                     ? SessionOutcome::Verified
                                                     : SessionOutcome::VerifyMismatch));
        // Ended as after an acknowledgement: the port closed, Connect for the next unit.
        QVERIFY(ConnectButton(dialog).isEnabled());
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        QCOMPARE(dialog.Session().State(), SessionState::Idle);
        // The grid shows what the unit holds, not what was sent.
        QCOMPARE((QStringList{QString::fromStdU16String(dialog.GetValueText(2)),
                              QString::fromStdU16String(dialog.GetValueText(6)),
                              QString::fromStdU16String(dialog.GetValueText(16))}),
                 shown);
    }

    // Nothing ever answers here. At one handshake every 500 ms, thirty take about 15 s, and the
    // wait allows 25.
    void silentUnitGetsThirtyHandshakesThenTheTimeOut() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains(TIMED_OUT), 25000);

        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, TIMED_OUT}));
        QCOMPARE(dialog.Session().HandshakeCount(), HANDSHAKE_ATTEMPTS);
        // Compares the complete byte stream: thirty handshakes back to back, none missing at the
        // end and nothing else written to the port in between.
        QCOMPARE(unit.received(), QByteArray(HANDSHAKE_TEXT).repeated(HANDSHAKE_ATTEMPTS));
        QVERIFY(unit.hungUp());  // the reader has stopped and closed the port
        QVERIFY(!dialog.IsSessionTimerRunning());
        QVERIFY(ConnectButton(dialog).isEnabled());
        QVERIFY(!SaveButton(dialog).isEnabled());

        // Connect starts afresh.
        ConnectButton(dialog).click();
        // More bytes than thirty handshakes hold means that at least part of a new one has arrived
        // after the second Connect.
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().size() > 30 * qsizetype(HANDSHAKE_LENGTH), 5000);
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, TIMED_OUT, OPENING, FETCHING}));
    }

    void traceAndIgnoredTextsWhileHandshakingThenAReportEndsTheHandshake() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        // Two handshakes' worth of bytes shows that the window keeps asking while it has no
        // answer, before the stray texts are sent.
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().size() >= 2 * qsizetype(HANDSHAKE_LENGTH), 5000);

        // Texts the exchange drops, then a trace that marks their end.
        QVERIFY(unit.send(Framed("not json")));
        // An unknown command, then an array instead of an object, then an object without a
        // command: three ways for valid JSON to be no message of this exchange.
        QVERIFY(unit.send(Framed(R"({"cmd":3,"sn":"x"})")));
        QVERIFY(unit.send(Framed(R"([1,2])")));
        QVERIFY(unit.send(Framed(R"({"sn":"y"})")));
        QVERIFY(unit.send(Framed(R"({"cmd":255,"trace":"信号 -71 dBm"})")));
        // Frames are handled in the order sent, so once the trace is logged the four texts before
        // it have been dealt with. A third line, and no fourth, shows they left nothing in the
        // log.
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).size() == 3, 5000);
        QCOMPARE(LogMessages(dialog).join(QLatin1Char('\n')),
                 Lines({OPENING, FETCHING, QStringLiteral("TRACE:信号 -71 dBm")}));
        QVERIFY(dialog.IsSessionTimerRunning());
        QVERIFY(!ConnectButton(dialog).isEnabled());
        QVERIFY(!SaveButton(dialog).isEnabled());
        // The ignored texts carried serial numbers "x" and "y"; an empty first row shows that
        // neither reached the grid.
        QVERIFY(dialog.GetValueText(1).empty());

        // The unit answers the third handshake, with the member names in capitals.
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().size() >= 3 * qsizetype(HANDSHAKE_LENGTH), 5000);
        QVERIFY(unit.send(Framed(R"({"CMD":1,"SN":"P-3","rsopt":1,"br232":300})")));
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), 5000);
        QVERIFY(!dialog.IsSessionTimerRunning());
        QVERIFY(!ConnectButton(dialog).isEnabled());
        QCOMPARE(dialog.GetValueText(1), std::u16string(u"P-3"));
        // The report has no port0, and a number the unit leaves out is shown as 0.
        QCOMPARE(dialog.GetValueText(6), std::u16string(u"0"));
        QCOMPARE(dialog.GetValueText(16), std::u16string(u"透传RS232"));
        // Taken as reported: 300 is shown although the test gives the unit no other reason to use
        // it.
        QCOMPARE(dialog.GetValueText(17), std::u16string(u"300"));
        QCOMPARE(LogMessages(dialog).size(), 3);  // a report logs nothing
        // Kept to compare twice: the bytes on the line must equal this many handshakes now, and
        // still after the acknowledgement, so the report has really stopped the asking.
        const int ticks = dialog.Session().HandshakeCount();
        QCOMPARE(unit.received(), QByteArray(HANDSHAKE_TEXT).repeated(ticks));

        // A save acknowledgement outside Saving still ends the connection; with the port
        // closed there is nothing to save to.
        QVERIFY(unit.send(Framed(R"({"cmd":2})")));
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(dialog).isEnabled(), 5000);
        QCOMPARE(LogMessages(dialog).last(), SAVED);
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(unit.hungUp());
        QCOMPARE(unit.received(), QByteArray(HANDSHAKE_TEXT).repeated(ticks));
        // The values stay in the grid after the port has closed, so the user can still read them.
        QCOMPARE(dialog.GetValueText(1), std::u16string(u"P-3"));
    }

    // The number chooses how the port is prepared in the test: 0 a path that does not exist, 1 an
    // ordinary file, 2 a terminal locked by someone else, 3 no port name at all.
    void openFailureIsLoggedWithItsReason_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("absent") << 0 << QStringLiteral("找不到串口 /dev/korvan-test-absent");
        QTest::newRow("not a serial device") << 1 << QStringLiteral("不是串口设备");
        QTest::newRow("busy") << 2 << QStringLiteral("正被其他程序占用");
        QTest::newRow("no port listed") << 3 << QStringLiteral("没有可用的串口");
    }
    void openFailureIsLoggedWithItsReason() {
        QFETCH(int, kind);
        QFETCH(QString, reason);

        QTemporaryDir dir;
        PtyPeer held;
        int holder = -1;
        QString port;
        switch (kind) {
            case 0:
                port = QStringLiteral("/dev/korvan-test-absent");
                break;
            // The file can be opened like a port but has none of a terminal's properties. It is
            // created empty and closed again at the end of the block, before the window tries it.
            case 1: {
                port = dir.filePath(QStringLiteral("plain"));
                QFile plain(port);
                QVERIFY(plain.open(QIODevice::WriteOnly));
                break;
            }
            case 2:
                // Another program has the port.
                QVERIFY(held.ok());
                port = held.slavePath();
                // O_NOCTTY keeps the terminal from becoming this process's controlling terminal,
                // whose hang-up could end the test.
                holder = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY);
                QVERIFY(holder >= 0);
                // A lock from flock belongs to the open file description, not to the process. That
                // is why this one also stands in the way of the window, which opens the same port
                // within the same process.
                QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
                break;
            default:
                break;
        }
        m_dialog = ShowDialog(port);
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        // The opening fails on its own time, after the click; Connect coming back on marks that
        // the failure has been handled. The lock is held until then.
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(dialog).isEnabled(), 5000);
        if (holder >= 0) {
            ::close(holder);
        }

        QStringList lines = LogMessages(dialog);
        lines.removeAll(FETCHING);  // present only when a tick came before the failure
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], OPENING);
        QCOMPARE(lines[1], OPEN_FAILED);
        // The reason is a longer sentence with advice, so it is searched for the part that
        // identifies the case. When it fails, the whole line is shown.
        QVERIFY2(lines[2].contains(reason), qPrintable(lines[2]));
        QVERIFY(!dialog.IsSessionTimerRunning());
        QVERIFY(!SaveButton(dialog).isEnabled());
        // A port that another program holds must not receive a single byte from this window.
        if (kind == 2) {
            QVERIFY(held.received().isEmpty());
        }
    }

    // Calls the function that words the reason directly, without a window or a port. Each row
    // lists fragments that must all appear, so the wording between them may change while the cause
    // and the remedy stay.
    void openFailureReasonsNameTheRemedy_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QStringList>("fragments");

        QTest::newRow("absent") << int(SerialOpenError::NoSuchDevice) << "/dev/ttyUSB9"
                                << QStringList{"找不到串口 /dev/ttyUSB9", "是否已连接"};
        // The same error code as in the row above but with an empty port name: the text must then
        // say that no port is available instead of naming one.
        QTest::newRow("nothing to open") << int(SerialOpenError::NoSuchDevice) << ""
                                         << QStringList{"没有可用的串口", "出现在列表中"};
        QTest::newRow("busy") << int(SerialOpenError::Busy) << "/dev/ttyS0"
                              << QStringList{"/dev/ttyS0", "其他程序占用", "关闭"};
        QTest::newRow("not serial") << int(SerialOpenError::NotSerialDevice) << "/tmp/x"
                                    << QStringList{"/tmp/x", "不是串口设备"};
        QTest::newRow("other") << int(SerialOpenError::Other) << "/dev/ttyS0"
                               << QStringList{"无法打开串口 /dev/ttyS0"};
        // The path does not exist, so no owning group can be read from it, and the advice falls
        // back to dialout.
        QTest::newRow("denied, owner unknown")
            << int(SerialOpenError::PermissionDenied) << "/dev/korvan-test-absent"
            << QStringList{"没有权限", "dialout", "sudo usermod -aG dialout $USER", "重新登录"};

        // A device node's group, as a serial adapter's is: dialout where it exists.
        const group* owner = ::getgrnam("dialout");
        // Without a dialout group on the machine, the group of this process serves as the owner.
        // Group 0 is left out here and below, so root's group never appears in the expected
        // advice.
        if (owner == nullptr && ::getegid() != 0) {
            owner = ::getgrgid(::getegid());
        }
        if (owner != nullptr && owner->gr_gid != 0) {
            // Copied right away: the entry lies in static storage that a later group lookup may
            // overwrite.
            const QString name = QString::fromLocal8Bit(owner->gr_name);
            // A member and not a local, because the rows are built here but used later: the file
            // has to exist when the test function asks for its group.
            m_deviceNode = std::make_unique<QTemporaryDir>();
            const QString node = m_deviceNode->filePath(QStringLiteral("ttyTEST0"));
            QFile file(node);
            // A user id of -1 leaves the owner as it is and changes the group alone. Where the
            // system forbids this, for example when the user is not in the group, the row is
            // simply not added and the test does not fail for it.
            if (file.open(QIODevice::WriteOnly) &&
                ::chown(QFile::encodeName(node).constData(), uid_t(-1), owner->gr_gid) == 0) {
                QTest::newRow("denied, owner's group named")
                    << int(SerialOpenError::PermissionDenied) << node
                    << QStringList{node, QStringLiteral("不在该设备所属的 %1 组中").arg(name),
                                   QStringLiteral("sudo usermod -aG %1 $USER").arg(name),
                                   "重新登录"};
            }
        }
    }
    void openFailureReasonsNameTheRemedy() {
        QFETCH(int, error);
        QFETCH(QString, port);
        QFETCH(QStringList, fragments);
        // The reason comes back as data and is turned into the text of a log line first; the
        // fragments are compared with what the user would read.
        const QString reason = QString::fromStdU16String(
            FormatSessionLine(OpenFailureReason(SerialOpenError(error), port.toStdU16String())));
        for (const QString& fragment : fragments) {
            QVERIFY2(reason.contains(fragment), qPrintable(reason + " lacks " + fragment));
        }
    }

    // The unit sends trace lines on its own while the user edits. They may add to the log, but the
    // grid, the unsaved edit and both buttons have to stay as they are.
    void traceWhileEditingChangesNothingElse() {
        SimUnit unit({"--trace-ms", "150"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        EDIT_CELL(dialog, 3, QStringLiteral("user-edited"));
        const QStringList values = ValueColumnOf(dialog);
        const qsizetype before = LogMessages(dialog).size();

        // Waits for two further lines, so that at least one trace has surely arrived after the
        // values were noted.
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).size() >= before + 2, 5000);
        const QStringList lines = LogMessages(dialog);
        for (qsizetype i = before; i < lines.size(); ++i) {
            QVERIFY2(lines[i].startsWith(QStringLiteral("TRACE:")), qPrintable(lines[i]));
            // The prefix has six characters, so a longer line means that the trace carried some
            // text.
            QVERIFY(lines[i].size() > 6);
        }
        QCOMPARE(ValueColumnOf(dialog), values);
        QVERIFY(SaveButton(dialog).isEnabled());
        QVERIFY(!ConnectButton(dialog).isEnabled());
    }

    // Follows one connection through four reports: the first fills the grid, two arrive over
    // unsaved edits, and the last comes while a save is under way. The serial number changes from
    // S-1 to S-4 to tell which report the grid is showing.
    void lateReportKeepsTheUsersChangesAndSaysSo() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        QVERIFY(unit.send(Framed(R"({"cmd":1,"sn":"S-1","ap":"A-1","user":"U-1","port0":1})")));
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), 5000);
        const qsizetype linesAtReport = LogMessages(dialog).size();

        // Editing: the unit sends again. The user's two cells stay, the others follow the unit.
        EDIT_CELL(dialog, 2, QStringLiteral("edited-ap"));
        EDIT_CELL(dialog, 6, QStringLiteral("7"));
        QVERIFY(unit.send(Framed(R"({"cmd":1,"sn":"S-2","ap":"A-2","user":"U-2","port0":2})")));
        // Row 1 was not edited and so follows the unit; its new value is the sign that the whole
        // report has been handled.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.GetValueText(1) == u"S-2", 5000);
        QCOMPARE(LogMessages(dialog).mid(linesAtReport),
                 QStringList{KEPT_EDITS + LabelOf(dialog, 2) + QStringLiteral("、") +
                             LabelOf(dialog, 6)});
        QCOMPARE(dialog.GetValueText(2), std::u16string(u"edited-ap"));
        QCOMPARE(dialog.GetValueText(3), std::u16string(u"U-2"));
        QCOMPARE(dialog.GetValueText(6), std::u16string(u"7"));
        QVERIFY(SaveButton(dialog).isEnabled());
        QVERIFY(!ConnectButton(dialog).isEnabled());

        // Each report says it again; a cell where the unit now holds the user's value is no
        // longer his change.
        const qsizetype linesAfterKeep = LogMessages(dialog).size();
        // The unit now holds "edited-ap" itself, so row 2 no longer differs from it. The port is 2
        // in the unit and 7 in the grid and remains the one change, which is why the next log line
        // names row 6 alone.
        QVERIFY(
            unit.send(Framed(R"({"cmd":1,"sn":"S-3","ap":"edited-ap","user":"U-3","port0":2})")));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.GetValueText(1) == u"S-3", 5000);
        QCOMPARE(LogMessages(dialog).mid(linesAfterKeep),
                 QStringList{KEPT_EDITS + LabelOf(dialog, 6)});
        QCOMPARE(dialog.GetValueText(2), std::u16string(u"edited-ap"));
        QCOMPARE(dialog.GetValueText(6), std::u16string(u"7"));

        // Saving, no acknowledgement yet: both buttons off, the save request holds the edits.
        UNTICK_VERIFY(dialog);
        const qsizetype before = unit.received().size();
        SaveButton(dialog).click();
        // Logged within the click, so it can be read without waiting. The access point is not
        // listed, since the unit already reported that text.
        QCOMPARE(LogMessages(dialog).last(), QStringLiteral("将修改的参数：") + LabelOf(dialog, 6));
        QList<QByteArray> frames;
        QTRY_VERIFY_WITH_TIMEOUT((frames = FramesIn(unit.received().mid(before)), !frames.empty()),
                                 5000);
        // Unchanged settings are sent too: the frame holds the serial number of the latest report
        // and the access point next to the changed port.
        const QJsonObject sent = QJsonDocument::fromJson(frames.front()).object();
        QCOMPARE(sent["ap"].toString(), QStringLiteral("edited-ap"));
        QCOMPARE(sent["sn"].toString(), QStringLiteral("S-3"));
        QCOMPARE(sent["port0"].toInt(), 7);
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!ConnectButton(dialog).isEnabled());
        QCOMPARE(dialog.Session().State(), SessionState::Saving);

        // A report while saving answers an earlier handshake: it changes nothing, and the
        // acknowledgement after it is taken.
        const qsizetype linesWhileSaving = LogMessages(dialog).size();
        QVERIFY(unit.send(Framed(R"({"cmd":1,"sn":"S-4","ap":"A-4","user":"U-4","port0":2})")));
        // The report is expected to leave no mark, so there is nothing of its own to wait for.
        // This trace follows it on the line, and its log entry shows that the report has been
        // passed.
        QVERIFY(unit.send(Framed(R"({"cmd":255,"trace":"after the report"})")));
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains("TRACE:after the report"), 5000);
        QCOMPARE(LogMessages(dialog).mid(linesWhileSaving), QStringList{"TRACE:after the report"});
        QCOMPARE(dialog.GetValueText(1), std::u16string(u"S-3"));
        QCOMPARE(dialog.GetValueText(2), std::u16string(u"edited-ap"));
        QCOMPARE(dialog.GetValueText(6), std::u16string(u"7"));
        QVERIFY(!SaveButton(dialog).isEnabled());
        QCOMPARE(dialog.Session().State(), SessionState::Saving);
        QVERIFY(unit.send(Framed(R"({"cmd":2})")));
        // Verification was switched off above, so the acknowledgement ends the exchange with the
        // plain Saved outcome.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.LastExchangeOutcome() == SessionOutcome::Saved, 5000);
        QCOMPARE(LogMessages(dialog).last(), SAVED);
        QVERIFY(ConnectButton(dialog).isEnabled());
    }

    // Texts over the unit's 63 bytes are cut on saving, with a log line for each. The grid then
    // holds the cut texts, so the verification compares like with like and passes.
    void saveCutsTooLongTextsSaysSoAndVerifiesTheCutValues() {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        SimUnit unit({"--state", statePath, "--restart-ms", "300"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        // 70 bytes, and 40 characters of 3 bytes each in UTF-8.
        QVERIFY(dialog.SetValueText(1, std::u16string(70, u'A')));
        // 40 characters at 3 bytes make 120 bytes; the 63 allowed ones hold 63 / 3 = 21 of them,
        // which is the length expected in the grid and in the unit further down.
        QVERIFY(dialog.SetValueText(14, std::u16string(40, u'序')));
        QVERIFY(dialog.SetValueText(2, std::u16string(63, u'b')));  // fits exactly

        SaveButton(dialog).click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.ExchangesEnded(), 1, REPORT_TIMEOUT_MS);
        // The three changed rows are listed in row order, ahead of the lines about cutting. The
        // access point with its exact 63 bytes is listed as changed but gets no such line.
        const QString changes =
            QStringLiteral("将修改的参数：%1、%2、%3")
                .arg(LabelOf(dialog, 1), LabelOf(dialog, 2), LabelOf(dialog, 14));
        // The unit holds the cut texts, which is what was sent: the verify passes.
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, changes,
                                         QStringLiteral("序列号的内容超过63字节，已截断"),
                                         QStringLiteral("心跳包的内容超过63字节，已截断"), SAVED,
                                         AWAITING_VERIFY, VERIFIED}));
        QCOMPARE(dialog.GetValueText(1), std::u16string(63, u'A'));
        QCOMPARE(dialog.GetValueText(14), std::u16string(21, u'序'));
        QCOMPARE(dialog.GetValueText(2), std::u16string(63, u'b'));

        // The unit's own record is checked besides the grid: both cut texts and the uncut one must
        // have arrived as the window shows them.
        const QJsonObject stored = ReadState(statePath);
        QCOMPARE(stored["sn"].toString(), QString(63, QLatin1Char('A')));
        QCOMPARE(stored["heartbeat"].toString(), QString(21, QChar(u'序')));
        QCOMPARE(stored["ap"].toString(), QString(63, QLatin1Char('b')));
    }

    void saveTooLargeForTheUnitIsRefused() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        QVERIFY(unit.send(Framed(R"({"cmd":1,"sn":"S-1"})")));
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), 5000);
        // Asking stops with the report, so these bytes are final until something is saved; later
        // they show that nothing went out, and where the frame begins.
        const QByteArray handshakes = unit.received();

        // Every text at its longest: each fits, all together exceed one frame.
        QStringList labels;
        // Fills the text settings with 63 bytes each, which none of them exceeds alone, so nothing
        // is cut and the size of the whole frame becomes the sole obstacle. Their labels are
        // collected in the same order as the log is expected to list them.
        for (int row = 1; row <= SETTING_COUNT; ++row) {
            if (dialog.SettingItems()[std::size_t(row - 1)]->type == ST_TEXT) {
                QVERIFY(dialog.SetValueText(row, std::u16string(63, u'x')));
                labels.append(LabelOf(dialog, row));
            }
        }
        const qsizetype linesBefore = LogMessages(dialog).size();
        SaveButton(dialog).click();

        const QStringList lines = LogMessages(dialog).mid(linesBefore);
        // The refusal comes within the click: the list of changes and then the reason, with no
        // saved line.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("将修改的参数：") + labels.join(QStringLiteral("、")));
        // The byte count depends on the labels' keys and the notation of the JSON, so it is
        // captured and only required to be above the limit it is reported against.
        static const QRegularExpression refused(
            QStringLiteral("^保存数据共 (\\d+) 字节，超过设备上限 1024 "
                           "字节，没有写入设备：请缩短较长的参数后再保存。$"));
        const auto match = refused.match(lines[1]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[1]));
        QVERIFY2(match.captured(1).toInt() > 1024, qPrintable(lines[1]));
        QVERIFY(SaveButton(dialog).isEnabled());
        QVERIFY(!ConnectButton(dialog).isEnabled());
        // A refused save returns to editing with Save still on and the connection kept, so the
        // user can shorten a text and try again.
        QCOMPARE(dialog.Session().State(), SessionState::Editing);
        QCOMPARE(unit.received(), handshakes);  // nothing went out

        // Shortened, the same save goes out as one frame.
        for (int row = 1; row <= SETTING_COUNT; ++row) {
            if (dialog.SettingItems()[std::size_t(row - 1)]->type == ST_TEXT) {
                QVERIFY(dialog.SetValueText(row, u"short"));
            }
        }
        SaveButton(dialog).click();
        QList<QByteArray> frames;
        // Starts reading behind the handshakes, so the single frame found must be the shortened
        // save.
        QTRY_VERIFY_WITH_TIMEOUT(
            (frames = FramesIn(unit.received().mid(handshakes.size())), !frames.empty()), 5000);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(frames.front()).object()["boot"].toString(),
                 QStringLiteral("short"));
        QCOMPARE(dialog.Session().State(), SessionState::Saving);
    }

    // The unit stores the values but withholds its acknowledgement. The window cannot know which
    // of the two happened, so it has to end with the warning and not claim either success or loss.
    void saveWithoutAcknowledgementEndsWithNotConfirmed() {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        SimUnit unit({"--no-ack", "--state", statePath, "--restart-ms", "300"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        EDIT_CELL(dialog, 1, QStringLiteral("SN-UNCONFIRMED"));
        const QStringList edited = ValueColumnOf(dialog);

        SaveButton(dialog).click();
        // The unit stores the request but says nothing: both buttons stay off meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(ReadState(statePath)["sn"].toString(),
                                  QStringLiteral("SN-UNCONFIRMED"), 5000);
        // The file shows that the request has arrived, while the window is still waiting; neither
        // a second save nor a new connection may start in that time.
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!ConnectButton(dialog).isEnabled());

        // The window's own time limit ends the wait: a little over six seconds plus up to one tick
        // of 500 ms, well inside the 15 s allowed here.
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(dialog).isEnabled(), NOT_CONFIRMED_TIMEOUT_MS);
        const QString changes = QStringLiteral("将修改的参数：%1").arg(LabelOf(dialog, 1));
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, changes, NOT_CONFIRMED}));
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        QCOMPARE(dialog.Session().State(), SessionState::Idle);
        // The grid keeps the user's values although the save is unconfirmed, so nothing has to be
        // typed again.
        QCOMPARE(ValueColumnOf(dialog), edited);

        // Connecting again shows what the unit holds: here, what was sent.
        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        QCOMPARE(ValueColumnOf(dialog), edited);
        QCOMPARE(LogText(dialog),
                 Lines({OPENING, FETCHING, changes, NOT_CONFIRMED, OPENING, FETCHING}));
    }

    // The state goes through the table as a number, which needs no registration of the enumeration
    // with Qt's type system; the test converts it back.
    void portLostInEachStateLeavesAWayBack_data() {
        QTest::addColumn<int>("stateNumber");
        QTest::newRow("handshaking") << int(SessionState::Handshaking);
        QTest::newRow("editing") << int(SessionState::Editing);
        QTest::newRow("saving") << int(SessionState::Saving);
        QTest::newRow("verifying") << int(SessionState::Verifying);
    }
    void portLostInEachStateLeavesAWayBack() {
        QFETCH(int, stateNumber);
        const auto state = SessionState(stateNumber);
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().startsWith(HANDSHAKE_TEXT), 5000);
        // The stages build on each other: Editing needs the report, Saving also the save frame,
        // Verifying also the acknowledgement. A row passes through the steps up to its own state
        // and stops there.
        if (state != SessionState::Handshaking) {
            QVERIFY(unit.send(Framed(R"({"cmd":1,"sn":"S-1","ap":"cmnet"})")));
            QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), 5000);
            EDIT_CELL(dialog, 2, QStringLiteral("edited"));
        }
        if (state == SessionState::Saving || state == SessionState::Verifying) {
            const qsizetype before = unit.received().size();
            SaveButton(dialog).click();
            // Waits for a complete frame, so that the port is lost while the acknowledgement is
            // pending and not in the middle of writing.
            QTRY_VERIFY_WITH_TIMEOUT(!FramesIn(unit.received().mid(before)).empty(), 5000);
        }
        if (state == SessionState::Verifying) {
            QVERIFY(unit.send(Framed(R"({"cmd":2})")));
            QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains(AWAITING_VERIFY), 5000);
        }
        // Confirms the starting point: without it, a row could pull the plug in another state than
        // the one it is named after.
        QCOMPARE(dialog.Session().State(), state);
        const QStringList values = ValueColumnOf(dialog);

        unit.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(dialog).isEnabled(), 5000);
        // The reader may have posted more than one event about the lost port. Letting those be
        // handled first makes the count below meaningful: a second message would be in the log by
        // now.
        QVERIFY(DrainSerialEvents(dialog));
        const QStringList lines = LogMessages(dialog);
        QCOMPARE(CountStartingWith(lines, PORT_LOST), 1);
        // The count above has just shown that there is exactly one such line, so the iterator can
        // be dereferenced.
        const QString lost = *std::find_if(
            lines.begin(), lines.end(), [](const QString& l) { return l.startsWith(PORT_LOST); });
        QVERIFY2(lost.contains(unit.slavePath()), qPrintable(lost));
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        QCOMPARE(dialog.Session().State(), SessionState::Idle);
        // Losing the port must not touch the grid: the reported values and the user's edit are as
        // they were before.
        QCOMPARE(ValueColumnOf(dialog), values);
        // The loss ends the exchange for good; neither the handshake time-out nor the missing
        // acknowledgement may be reported on top of it.
        QVERIFY(!lines.contains(TIMED_OUT));
        QVERIFY(!lines.contains(NOT_CONFIRMED));
        // After the acknowledgement the unit has the values: the window says it acknowledged
        // and could not be read back, and the edit stays marked as not confirmed.
        QCOMPARE(lines.indexOf(ACKNOWLEDGED_NOT_VERIFIED) == lines.indexOf(lost) + 1,
                 state == SessionState::Verifying);
        // The outcome follows the same split: after an acknowledgement the loss means that the
        // check could not be made, in the other three states it is plainly a lost port.
        QVERIFY(dialog.LastExchangeOutcome() == (state == SessionState::Verifying
                                                     ? SessionOutcome::AcknowledgedNotVerified
                                                     : SessionOutcome::PortLost));
    }

    void unitPoweredOffWhileEditingThenConnectedAgain() {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        // The window opens a fixed name, as an adapter's is, whichever terminal the unit has.
        const QString port = dir.filePath(QStringLiteral("ttyKORVAN"));
        QJsonObject seeded;
        seeded["sn"] = "KV-LOST";
        seeded["ap"] = "cmnet";
        QVERIFY(WriteState(statePath, seeded));

        // Held by pointer because the unit is replaced halfway, while the window and the path it
        // connects to stay the same.
        auto unit = std::make_unique<SimUnit>(
            QStringList{"--state", statePath, "--restart-ms", "300", "--link", port});
        QVERIFY(unit->ok());
        m_dialog = ShowDialog(port);
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        EDIT_CELL(dialog, 3, QStringLiteral("not-yet-saved"));
        const QStringList values = ValueColumnOf(dialog);

        // The unit disappears without a word, as when its power is cut; the window has to notice
        // from the port alone.
        QVERIFY(unit->kill());
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(dialog).isEnabled(), 5000);
        QVERIFY(DrainSerialEvents(dialog));
        QCOMPARE(CountStartingWith(LogMessages(dialog), PORT_LOST), 1);
        QCOMPARE(LogText(dialog),
                 Lines({OPENING, FETCHING,
                        QStringLiteral("串口已断开！串口 %1 已被拔出或设备已断电：请重新插好后按“"
                                       "连接设备”。")
                            .arg(port)}));
        QVERIFY(!SaveButton(dialog).isEnabled());
        QVERIFY(!dialog.IsSessionTimerRunning());
        QCOMPARE(ValueColumnOf(dialog), values);

        // Powered on again: the same window connects, and the user's edit is not lost.
        unit = std::make_unique<SimUnit>(
            QStringList{"--state", statePath, "--restart-ms", "300", "--link", port});
        QVERIFY(unit->ok());
        ConnectButton(dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(dialog).isEnabled(), REPORT_TIMEOUT_MS);
        // The unit reports no user name, since the edit was never saved. The grid still has it: an
        // unsaved change outlives the lost connection and is kept over the new report.
        QCOMPARE(ValueColumnOf(dialog), values);
        QCOMPARE(LogMessages(dialog).last(), KEPT_EDITS + LabelOf(dialog, 3));
        QVERIFY(!ConnectButton(dialog).isEnabled());

        // And the edit can be saved and verified over the new connection.
        SaveButton(dialog).click();
        // Searching for the success line is enough here, because the first connection ended before
        // any save.
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains(VERIFIED), REPORT_TIMEOUT_MS);
        QCOMPARE(ReadState(statePath)["user"].toString(), QStringLiteral("not-yet-saved"));
        // Still one from the power cut: the unit's restart during the verification must not be
        // logged as a lost port.
        QCOMPARE(CountStartingWith(LogMessages(dialog), PORT_LOST), 1);
    }

    // Guards against state shared between windows: two of them are connected at the same time, get
    // different serial numbers and must not see each other's report or closing.
    void twoWindowsEachTalkToTheirOwnPort() {
        PtyPeer unitA;
        PtyPeer unitB;
        QVERIFY(unitA.ok() && unitB.ok());
        // Two local windows, as the member holds one; they close when the test returns, also after
        // a failed check.
        auto windowA = ShowDialog(unitA.slavePath());
        auto windowB = ShowDialog(unitB.slavePath());
        QVERIFY(windowA && windowB);

        ConnectButton(*windowA).click();
        ConnectButton(*windowB).click();
        QTRY_VERIFY_WITH_TIMEOUT(unitA.received().startsWith(HANDSHAKE_TEXT), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(unitB.received().startsWith(HANDSHAKE_TEXT), 5000);
        QVERIFY(unitA.send(Framed(R"({"cmd":1,"sn":"UNIT-A"})")));
        QVERIFY(unitB.send(Framed(R"({"cmd":1,"sn":"UNIT-B"})")));
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*windowA).isEnabled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*windowB).isEnabled(), 5000);
        QCOMPARE(windowA->GetValueText(1), std::u16string(u"UNIT-A"));
        QCOMPARE(windowB->GetValueText(1), std::u16string(u"UNIT-B"));

        // Closing one window closes its port only; the other goes on.
        windowA->close();
        // Tested without waiting: closing the window returns after the port has been released.
        QVERIFY(unitA.hungUp());
        QVERIFY(!unitB.hungUp());
        QVERIFY(unitB.send(Framed(R"({"cmd":255,"trace":"still here"})")));
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(*windowB).contains(QStringLiteral("TRACE:still here")),
                                 5000);
        QCOMPARE(windowB->Session().State(), SessionState::Editing);
    }

    // Closes the window at two awkward moments: while it is still asking, and while traces keep
    // arriving from its reader.
    void closingMidExchangeReleasesThePort_data() {
        QTest::addColumn<bool>("afterReport");
        QTest::newRow("handshaking") << false;
        QTest::newRow("editing, traces arriving") << true;
    }
    void closingMidExchangeReleasesThePort() {
        QFETCH(bool, afterReport);
        // A trace every 20 ms makes it likely that an event is on its way at the moment of
        // closing. Answering the third handshake and not the first keeps the window in its asking
        // stage long enough to be closed there.
        SimUnit unit({"--trace-ms", "20", "--answer-after", afterReport ? "1" : "3"});
        QVERIFY(unit.ok());

        auto first = ShowDialog(unit.devicePath());
        QVERIFY(first);
        ConnectButton(*first).click();
        if (afterReport) {
            QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*first).isEnabled(), REPORT_TIMEOUT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(LogMessages(*first).last().startsWith("TRACE:"), 5000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(LogMessages(*first).contains(FETCHING), 5000);
        }
        first->close();
        // After closing, the settings, the timer and the session must be gone already, although
        // the window object itself still exists.
        QVERIFY(first->SettingItems().empty());
        QVERIFY(!first->IsSessionTimerRunning());
        // The exchange ended, then the session went, before the catalogue it referred to.
        QVERIFY(!first->HasSession());
        // Events that were queued before the close are delivered by the next line. They meet a
        // window without a session and must not add to its log.
        const qsizetype linesAtClose = LogMessages(*first).size();
        QCoreApplication::processEvents();
        QCOMPARE(LogMessages(*first).size(), linesAtClose);
        first.reset();

        // The port is free again: a new window gets the unit's report over it.
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        ConnectButton(*m_dialog).click();
        QTRY_VERIFY_WITH_TIMEOUT(SaveButton(*m_dialog).isEnabled(), REPORT_TIMEOUT_MS);
        // A port still held by the first window would show up as a failed opening here.
        QVERIFY(!LogMessages(*m_dialog).contains(OPEN_FAILED));
    }

private:
    // A member so that the cleanup slot can destroy the window even after a check has returned
    // from the middle of a test.
    std::unique_ptr<CKorvanDlg> m_dialog;
    // Keeps the made-up device node on disk from the building of the rows until the test object is
    // destroyed.
    std::unique_ptr<QTemporaryDir> m_deviceNode;
};

// This main creates a full QApplication, which the widgets need, and runs the slots in the order
// of their declaration.
QTEST_MAIN(ExchangeTest)
#include "exchange_test.moc"
