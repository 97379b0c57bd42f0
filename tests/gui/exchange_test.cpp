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
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "link/frame_codec.h"
#include "link/serial_channel.h"
#include "platform/code_page.h"
#include "settings/grid_ctrl.h"
#include "shell/device_access.h"

namespace {

const QString OPENING = QStringLiteral("正在打开串口...");
const QString FETCHING = QStringLiteral("正在获取参数...");
const QString TIMED_OUT = QStringLiteral("获取参数超时！");
const QString OPEN_FAILED = QStringLiteral("串口打开失败！");
const QString SAVED = QStringLiteral("数据已保存，正在重启设备...");

constexpr int REPORT_TIMEOUT_MS = 10000;

// The simulated unit on a pseudo-terminal of its own.
class SimUnit {
public:
    explicit SimUnit(const QStringList& arguments) {
        m_process.setProgram(QStringLiteral(KORVAN_SIM_PATH));
        m_process.setArguments(QStringList{"--encoding", "UTF-8"} + arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A test that dies takes its unit with it.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start();
        if (!m_process.waitForStarted(5000)) {
            return;
        }
        const QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && !deadline.hasExpired() &&
               m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(100);
        }
        m_devicePath = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    ~SimUnit() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    [[nodiscard]] bool ok() const { return m_devicePath.startsWith(QLatin1Char('/')); }
    [[nodiscard]] const QString& devicePath() const { return m_devicePath; }

private:
    QProcess m_process;
    QString m_devicePath;
};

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

QJsonObject ReadState(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool WriteState(const QString& path, const QJsonObject& state) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(state).toJson()) > 0;
}

QByteArray Framed(const QByteArray& json) {
    const auto frame = EncodeFrame(std::string_view(json.constData(), std::size_t(json.size())));
    return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
}

QStringList ValueColumnOf(const CKorvanDlg& dialog) {
    QStringList values;
    for (int row = 1; row <= SETTING_COUNT; ++row) {
        values.append(QString::fromStdU16String(dialog.GetValueText(row)));
    }
    return values;
}

// Edits a value cell the way the user does: the cell's in-place editor, the new text typed
// over the old one, Enter.
void TypeIntoCell(CKorvanDlg& dialog, int row, const QString& text) {
    CGridCtrl& grid = *dialog.m_grid;
    QTableWidgetItem* item = grid.item(row - 1, COL_VALUE - 1);
    QVERIFY(item != nullptr);
    grid.setFocus();
    grid.setCurrentItem(item);
    grid.editItem(item);
    QWidget* editor = QApplication::focusWidget();
    QVERIFY(editor != nullptr && editor != &grid);
    QLineEdit* line = qobject_cast<QLineEdit*>(editor);
    if (line == nullptr) {
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            line = combo->lineEdit();
        }
    }
    QVERIFY2(line != nullptr, editor->metaObject()->className());
    line->selectAll();
    if (text.toLatin1() == text.toUtf8()) {
        QTest::keyClicks(line, text);
    } else {
        // What an input method hands over for the characters it composed.
        QInputMethodEvent composed;
        composed.setCommitString(text);
        QApplication::sendEvent(line, &composed);
    }
    QTest::keyClick(line, Qt::Key_Return);
    QTRY_COMPARE(grid.GetItemText(row, COL_VALUE), text);
}

}  // namespace

#define EDIT_CELL(dialog, row, text)      \
    do {                                  \
        TypeIntoCell(dialog, row, text);  \
        if (QTest::currentTestFailed()) { \
            return;                       \
        }                                 \
    } while (false)

class ExchangeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(SetActiveCodePage("UTF-8")); }

    void cleanup() {
        m_dialog.reset();
        StopSerialReader();
    }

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
        QCOMPARE(dialog.m_portCombo->currentText(), unit.devicePath());

        dialog.m_connectButton->click();
        QVERIFY(!dialog.m_connectButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        QVERIFY(!dialog.m_connectButton->isEnabled());
        QVERIFY(!dialog.IsHandshakeTimerRunning());
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING}));

        const QStringList reported = ValueColumnOf(dialog);
        QCOMPARE(reported[0], QStringLiteral("KV-0001"));
        QCOMPARE(reported[1], QStringLiteral("cmnet"));
        QCOMPARE(reported[4], QStringLiteral("例子.example.cn"));
        QCOMPARE(reported[5], QStringLiteral("5000"));
        QCOMPARE(reported[13], QStringLiteral("\\s-alive"));
        QCOMPARE(reported[14], QStringLiteral("60"));
        QCOMPARE(reported[15], QStringLiteral("透传RS485"));
        QCOMPARE(reported[16], QStringLiteral("9600"));
        QCOMPARE(reported[17], QStringLiteral("19200"));

        // A text, a port and a choice, edited in place.
        EDIT_CELL(dialog, 2, QStringLiteral("iot.新网"));
        EDIT_CELL(dialog, 6, QStringLiteral("6001"));
        EDIT_CELL(dialog, 16, QStringLiteral("透传两者"));
        const QStringList edited = ValueColumnOf(dialog);

        dialog.m_saveButton->click();
        QVERIFY(!dialog.m_saveButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_connectButton->isEnabled(), REPORT_TIMEOUT_MS);
        QVERIFY(!dialog.m_saveButton->isEnabled());
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, SAVED}));

        // The unit stored every value the grid held, the edited three among them.
        QJsonObject stored;
        QTRY_VERIFY_WITH_TIMEOUT(
            (stored = ReadState(statePath), stored["ap"].toString() == edited[1]), 5000);
        QCOMPARE(stored["ap"].toString(), QStringLiteral("iot.新网"));
        QCOMPARE(stored["port0"].toInt(), 6001);
        QCOMPARE(stored["rsopt"].toInt(), 3);
        for (std::size_t i = 0; i < dialog.m_settingItems.size(); ++i) {
            const CSettingItem& item = *dialog.m_settingItems[i];
            const QJsonValue value = stored[QLatin1String(item.key)];
            const QString& shown = edited[qsizetype(i)];
            switch (item.type) {
                case ST_TEXT:
                    QCOMPARE(value.toString(), shown);
                    break;
                case ST_OPTION_INDEX:
                    QCOMPARE(item.options.at(std::size_t(value.toInt())), shown.toStdU16String());
                    break;
                default:
                    QCOMPARE(QString::number(value.toInt()), shown);
                    break;
            }
        }

        // After its restart the unit reports what it stored.
        for (int row = 1; row <= SETTING_COUNT; ++row) {
            dialog.SetValueText(row, u"");
        }
        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        QCOMPARE(ValueColumnOf(dialog), edited);
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, SAVED, OPENING, FETCHING}));
    }

    void silentUnitGetsThirtyHandshakesThenTheTimeOut() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).contains(TIMED_OUT), 25000);

        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, TIMED_OUT}));
        QCOMPARE(dialog.m_handshakeCount, HANDSHAKE_ATTEMPTS);
        QCOMPARE(unit.received(), QByteArray(HANDSHAKE_TEXT).repeated(HANDSHAKE_ATTEMPTS));
        QVERIFY(unit.hungUp());  // the reader has stopped and closed the port
        QVERIFY(!dialog.IsHandshakeTimerRunning());
        QVERIFY(dialog.m_connectButton->isEnabled());
        QVERIFY(!dialog.m_saveButton->isEnabled());

        // Connect starts afresh.
        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().size() > 30 * qsizetype(HANDSHAKE_LENGTH), 5000);
        QCOMPARE(LogText(dialog), Lines({OPENING, FETCHING, TIMED_OUT, OPENING, FETCHING}));
    }

    void traceAndIgnoredTextsWhileHandshakingThenAReportEndsTheHandshake() {
        PtyPeer unit;
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.slavePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().size() >= 2 * qsizetype(HANDSHAKE_LENGTH), 5000);

        // Texts the exchange drops, then a trace that marks their end.
        QVERIFY(unit.send(Framed("not json")));
        QVERIFY(unit.send(Framed(R"({"cmd":3,"sn":"x"})")));
        QVERIFY(unit.send(Framed(R"([1,2])")));
        QVERIFY(unit.send(Framed(R"({"sn":"y"})")));
        QVERIFY(unit.send(Framed(R"({"cmd":255,"trace":"信号 -71 dBm"})")));
        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).size() == 3, 5000);
        QCOMPARE(LogMessages(dialog).join(QLatin1Char('\n')),
                 Lines({OPENING, FETCHING, QStringLiteral("TRACE:信号 -71 dBm")}));
        QVERIFY(dialog.IsHandshakeTimerRunning());
        QVERIFY(!dialog.m_connectButton->isEnabled());
        QVERIFY(!dialog.m_saveButton->isEnabled());
        QVERIFY(dialog.GetValueText(1).empty());

        // The unit answers the third handshake, with the member names in capitals.
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().size() >= 3 * qsizetype(HANDSHAKE_LENGTH), 5000);
        QVERIFY(unit.send(Framed(R"({"CMD":1,"SN":"P-3","rsopt":1,"br232":300})")));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), 5000);
        QVERIFY(!dialog.IsHandshakeTimerRunning());
        QVERIFY(!dialog.m_connectButton->isEnabled());
        QCOMPARE(dialog.GetValueText(1), std::u16string(u"P-3"));
        QCOMPARE(dialog.GetValueText(6), std::u16string(u"0"));
        QCOMPARE(dialog.GetValueText(16), std::u16string(u"透传RS232"));
        QCOMPARE(dialog.GetValueText(17), std::u16string(u"300"));
        QCOMPARE(LogMessages(dialog).size(), 3);  // a report logs nothing
        const int ticks = dialog.m_handshakeCount;
        QCOMPARE(unit.received(), QByteArray(HANDSHAKE_TEXT).repeated(ticks));

        // A save acknowledgement outside Saving still ends the connection.
        QVERIFY(unit.send(Framed(R"({"cmd":2})")));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_connectButton->isEnabled(), 5000);
        QCOMPARE(LogMessages(dialog).last(), SAVED);
        QVERIFY(dialog.m_saveButton->isEnabled());
        QVERIFY(unit.hungUp());
        QCOMPARE(unit.received(), QByteArray(HANDSHAKE_TEXT).repeated(ticks));
    }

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
                holder = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY);
                QVERIFY(holder >= 0);
                QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
                break;
            default:
                break;
        }
        m_dialog = ShowDialog(port);
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_connectButton->isEnabled(), 5000);
        if (holder >= 0) {
            ::close(holder);
        }

        QStringList lines = LogMessages(dialog);
        lines.removeAll(FETCHING);  // present only when a tick came before the failure
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], OPENING);
        QCOMPARE(lines[1], OPEN_FAILED);
        QVERIFY2(lines[2].contains(reason), qPrintable(lines[2]));
        QVERIFY(!dialog.IsHandshakeTimerRunning());
        QVERIFY(!dialog.m_saveButton->isEnabled());
        if (kind == 2) {
            QVERIFY(held.received().isEmpty());
        }
    }

    void openFailureReasonsNameTheRemedy_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QStringList>("fragments");

        QTest::newRow("absent") << int(SerialOpenError::NoSuchDevice) << "/dev/ttyUSB9"
                                << QStringList{"找不到串口 /dev/ttyUSB9", "是否已连接"};
        QTest::newRow("nothing to open") << int(SerialOpenError::NoSuchDevice) << ""
                                         << QStringList{"没有可用的串口", "重新启动"};
        QTest::newRow("busy") << int(SerialOpenError::Busy) << "/dev/ttyS0"
                              << QStringList{"/dev/ttyS0", "其他程序占用", "关闭"};
        QTest::newRow("not serial") << int(SerialOpenError::NotSerialDevice) << "/tmp/x"
                                    << QStringList{"/tmp/x", "不是串口设备"};
        QTest::newRow("other") << int(SerialOpenError::Other) << "/dev/ttyS0"
                               << QStringList{"无法打开串口 /dev/ttyS0"};
        QTest::newRow("denied, owner unknown")
            << int(SerialOpenError::PermissionDenied) << "/dev/korvan-test-absent"
            << QStringList{"没有权限", "dialout", "sudo usermod -aG dialout $USER", "重新登录"};

        // A device node's group, as a serial adapter's is: dialout where it exists.
        const group* owner = ::getgrnam("dialout");
        if (owner == nullptr && ::getegid() != 0) {
            owner = ::getgrgid(::getegid());
        }
        if (owner != nullptr && owner->gr_gid != 0) {
            const QString name = QString::fromLocal8Bit(owner->gr_name);
            m_deviceNode = std::make_unique<QTemporaryDir>();
            const QString node = m_deviceNode->filePath(QStringLiteral("ttyTEST0"));
            QFile file(node);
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
        const QString reason = OpenFailureReason(SerialOpenError(error), port);
        for (const QString& fragment : fragments) {
            QVERIFY2(reason.contains(fragment), qPrintable(reason + " lacks " + fragment));
        }
    }

    void traceWhileEditingChangesNothingElse() {
        SimUnit unit({"--trace-ms", "150"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        EDIT_CELL(dialog, 3, QStringLiteral("user-edited"));
        const QStringList values = ValueColumnOf(dialog);
        const qsizetype before = LogMessages(dialog).size();

        QTRY_VERIFY_WITH_TIMEOUT(LogMessages(dialog).size() >= before + 2, 5000);
        const QStringList lines = LogMessages(dialog);
        for (qsizetype i = before; i < lines.size(); ++i) {
            QVERIFY2(lines[i].startsWith(QStringLiteral("TRACE:")), qPrintable(lines[i]));
            QVERIFY(lines[i].size() > 6);
        }
        QCOMPARE(ValueColumnOf(dialog), values);
        QVERIFY(dialog.m_saveButton->isEnabled());
        QVERIFY(!dialog.m_connectButton->isEnabled());
    }

    void laterReportsOverwriteEditsAndReopenSave() {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        SimUnit unit({"--no-ack", "--state", statePath, "--restart-ms", "0"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        const QStringList first = ValueColumnOf(dialog);

        // Editing: a report brings back the unit's values.
        EDIT_CELL(dialog, 3, QStringLiteral("unsaved-user"));
        WriteSerial(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
        QTRY_COMPARE_WITH_TIMEOUT(ValueColumnOf(dialog), first, 5000);

        // Saving without an acknowledgement: both buttons stay off until a report.
        EDIT_CELL(dialog, 1, QStringLiteral("SN-SAVED"));
        dialog.m_saveButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(ReadState(statePath)["sn"].toString(), QStringLiteral("SN-SAVED"),
                                  5000);
        QVERIFY(!dialog.m_saveButton->isEnabled());
        QVERIFY(!dialog.m_connectButton->isEnabled());

        EDIT_CELL(dialog, 1, QStringLiteral("not saved"));
        WriteSerial(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), 5000);
        QCOMPARE(dialog.GetValueText(1), std::u16string(u"SN-SAVED"));
        QVERIFY(!dialog.m_connectButton->isEnabled());
        QVERIFY(!LogMessages(dialog).contains(SAVED));
    }

    void saveCutsTooLongTextsAndSaysSo() {
        QTemporaryDir dir;
        const QString statePath = dir.filePath(QStringLiteral("unit.json"));
        SimUnit unit({"--state", statePath, "--restart-ms", "200"});
        QVERIFY(unit.ok());
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        CKorvanDlg& dialog = *m_dialog;

        dialog.m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        // 70 bytes, and 40 characters of 3 bytes each in UTF-8.
        QVERIFY(dialog.SetValueText(1, std::u16string(70, u'A')));
        QVERIFY(dialog.SetValueText(14, std::u16string(40, u'序')));
        QVERIFY(dialog.SetValueText(2, std::u16string(63, u'b')));  // fits exactly

        dialog.m_saveButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.m_connectButton->isEnabled(), REPORT_TIMEOUT_MS);
        QCOMPARE(LogText(dialog),
                 Lines({OPENING, FETCHING, QStringLiteral("序列号的内容超过63字节，已截断"),
                        QStringLiteral("心跳包的内容超过63字节，已截断"), SAVED}));

        QJsonObject stored;
        QTRY_VERIFY_WITH_TIMEOUT((stored = ReadState(statePath), !stored.isEmpty()), 5000);
        QCOMPARE(stored["sn"].toString(), QString(63, QLatin1Char('A')));
        QCOMPARE(stored["heartbeat"].toString(), QString(21, QChar(u'序')));
        QCOMPARE(stored["ap"].toString(), QString(63, QLatin1Char('b')));
    }

    void closingMidExchangeReleasesThePort_data() {
        QTest::addColumn<bool>("afterReport");
        QTest::newRow("handshaking") << false;
        QTest::newRow("editing, traces arriving") << true;
    }
    void closingMidExchangeReleasesThePort() {
        QFETCH(bool, afterReport);
        SimUnit unit({"--trace-ms", "20", "--answer-after", afterReport ? "1" : "3"});
        QVERIFY(unit.ok());

        auto first = ShowDialog(unit.devicePath());
        QVERIFY(first);
        first->m_connectButton->click();
        if (afterReport) {
            QTRY_VERIFY_WITH_TIMEOUT(first->m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(LogMessages(*first).last().startsWith("TRACE:"), 5000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(LogMessages(*first).contains(FETCHING), 5000);
        }
        first->close();
        QVERIFY(first->m_settingItems.empty());
        QVERIFY(!first->IsHandshakeTimerRunning());
        QCOMPARE(GetSerialEventTarget(), nullptr);
        const qsizetype linesAtClose = LogMessages(*first).size();
        QCoreApplication::processEvents();
        QCOMPARE(LogMessages(*first).size(), linesAtClose);
        first.reset();

        // The port is free again: a new window gets the unit's report over it.
        m_dialog = ShowDialog(unit.devicePath());
        QVERIFY(m_dialog);
        m_dialog->m_connectButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_dialog->m_saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        QVERIFY(!LogMessages(*m_dialog).contains(OPEN_FAILED));
    }

private:
    std::unique_ptr<CKorvanDlg> m_dialog;
    std::unique_ptr<QTemporaryDir> m_deviceNode;
};

QTEST_MAIN(ExchangeTest)
#include "exchange_test.moc"
