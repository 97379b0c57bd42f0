// Drives full exchanges through the real main window (Connect, the report, edits, Save, the
// acknowledgement, the unit's restart) against korvan-sim with a random mix of line faults,
// a unit that answers late or never acknowledges, a device that vanishes mid-exchange and a
// port held by someone else, and counts what must balance: saves acknowledged against saves
// stored as sent, payload copies handed to the window against copies freed.
//   korvan_soak --sim PATH [--exchanges N] [--seed S] [--verbose]
// Exit status 0 when every count balances and no exchange got stuck.
#include <sys/file.h>
#include <time.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "event_wait.h"
#include "link/device_messages.h"
#include "link/serial_channel.h"
#include "platform/code_page.h"
#include "shell/korvan_dlg.h"
#include "sim_process.h"

namespace {

// Every payload copy the reader hands to the window is entered here; the linker routes the
// free calls of our own code through __wrap_free, which strikes entered copies off. Nothing
// in here allocates, since it runs inside free.
class PayloadLedger {
public:
    void Allocated(void* p) {
        const std::lock_guard lock(m_mutex);
        ++m_allocated;
        if (m_liveCount < kCapacity) {
            m_live[m_liveCount++] = p;
        } else {
            m_overflow = true;
        }
    }
    void MaybeFreed(void* p) {
        const std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_liveCount; ++i) {
            if (m_live[i] == p) {
                m_live[i] = m_live[--m_liveCount];
                ++m_freed;
                return;
            }
        }
    }
    struct Counts {
        unsigned long long allocated;
        unsigned long long freed;
        std::size_t live;
        bool overflow;
    };
    Counts Read() {
        const std::lock_guard lock(m_mutex);
        return {m_allocated, m_freed, m_liveCount, m_overflow};
    }

private:
    static constexpr std::size_t kCapacity = 4096;
    std::mutex m_mutex;
    void* m_live[kCapacity] = {};
    std::size_t m_liveCount = 0;
    unsigned long long m_allocated = 0;
    unsigned long long m_freed = 0;
    bool m_overflow = false;
};

constinit PayloadLedger g_ledger;

}  // namespace

extern "C" void __real_free(void* p);
extern "C" void __wrap_free(void* p) {
    if (p != nullptr) {
        g_ledger.MaybeFreed(p);
    }
    __real_free(p);
}

namespace {

using Clock = std::chrono::steady_clock;

const QString OPEN_FAILED = QStringLiteral("串口打开失败！");
const QString TIMED_OUT = QStringLiteral("获取参数超时！");
const QString SAVED = QStringLiteral("数据已保存，正在重启设备...");

// The real window, with the one seam the ledger needs: the reader's hand-over.
class SoakDlg : public CKorvanDlg {
public:
    using CKorvanDlg::CKorvanDlg;
    void PostSerialEvent(int code, char* text) override {
        if (text != nullptr) {
            g_ledger.Allocated(text);
        }
        CKorvanDlg::PostSerialEvent(code, text);
    }
};

void NoPorts(std::vector<SSerInfo>& ports) {
    ports.clear();
}

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// How the unit misbehaves for the life of one simulator process.
struct LineFaults {
    bool gbk = false;
    int noise = 0;
    double badCrc = 0;
    bool split = false;
    bool oversize = false;
    bool notJson = false;
    bool noAck = false;
    int answerAfter = 1;
    int restartMs = 150;
    int traceMs = 0;
};

enum class Vanish { None, Handshaking, Editing, Saving };

struct Stats {
    int exchanges = 0;
    int simStarts = 0;
    int simFailures = 0;
    int reports = 0;
    int reportsChecked = 0;
    int reportsMatchingState = 0;
    int reportsBeforeLastSave = 0;
    int savesSent = 0;
    int savesAcked = 0;
    int savesStoredAsSent = 0;
    int ackedNotStoredAsSent = 0;
    int storedWithoutAck = 0;
    int secondReports = 0;
    int busyRefused = 0;
    int busyNotRefused = 0;
    int timeouts = 0;
    int unexpectedTimeouts = 0;
    int vanished = 0;
    int windowsReopened = 0;
    int truncationsLogged = 0;
    int stuck = 0;
    std::vector<double> idleCpuPercent;
};

class Soak {
public:
    Soak(std::string simPath, std::uint64_t seed, bool verbose)
        : m_simPath(std::move(simPath)), m_random(seed), m_verbose(verbose) {
        m_link = m_dir.filePath(QStringLiteral("ttyKORVAN")).toStdString();
        m_state = m_dir.filePath(QStringLiteral("unit.json")).toStdString();
    }

    bool Ready() const { return m_dir.isValid(); }

    void RunExchange(int number) {
        ++m_stats.exchanges;
        m_number = number;
        if (m_exchangesLeftOnSim <= 0 || !m_sim.Running()) {
            m_faults = DrawFaults();
            m_exchangesLeftOnSim = Uniform(1, 5);
            StartSim();
        }
        --m_exchangesLeftOnSim;
        EnsureWindow();
        m_unplugged = false;

        const bool busy = Chance(0.06);
        const double v = Uniform01();
        const Vanish vanish = v < 0.005   ? Vanish::Handshaking
                              : v < 0.025 ? Vanish::Editing
                              : v < 0.045 ? Vanish::Saving
                                          : Vanish::None;
        if (busy) {
            BusyPort();
        }
        if (!Connect(vanish)) {
            return;
        }
        const std::vector<std::u16string> sent = EditValues();
        if (vanish == Vanish::Editing) {
            Unplug(true);
        }
        Save(sent, vanish == Vanish::Saving);
    }

    bool Finish() {
        m_window.reset();
        Idle(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StopSim();
        const PayloadLedger::Counts payloads = g_ledger.Read();

        std::vector<double> cpu = m_stats.idleCpuPercent;
        std::sort(cpu.begin(), cpu.end());
        const double cpuMax = cpu.empty() ? 0 : cpu.back();
        const double cpuMedian = cpu.empty() ? 0 : cpu[cpu.size() / 2];
        const Stats& s = m_stats;
        std::printf("soak: %d exchanges against %d simulator runs (%d ended badly)\n", s.exchanges,
                    s.simStarts, s.simFailures);
        std::printf(
            "  reports %d; checked against the unit's stored state %d, matching %d (of which "
            "%d sent before the unit took the last save)\n",
            s.reports, s.reportsChecked, s.reportsMatchingState, s.reportsBeforeLastSave);
        std::printf(
            "  saves sent %d, acknowledged %d, stored as sent %d (acknowledged but not stored as "
            "sent %d; stored without acknowledgement %d)\n",
            s.savesSent, s.savesAcked, s.savesStoredAsSent, s.ackedNotStoredAsSent,
            s.storedWithoutAck);
        std::printf("  second reports after a missing acknowledgement %d; windows reopened %d\n",
                    s.secondReports, s.windowsReopened);
        std::printf("  busy port refused %d (not refused %d); time-outs %d (unexpected %d)\n",
                    s.busyRefused, s.busyNotRefused, s.timeouts, s.unexpectedTimeouts);
        std::printf(
            "  device vanished %d; CPU while idle after an unplug: median %.3f %%, max "
            "%.3f %% of a core over %zu samples of 1 s\n",
            s.vanished, cpuMedian, cpuMax, cpu.size());
        std::printf("  truncated texts logged %d\n", s.truncationsLogged);
        std::printf("  payload copies handed to the window %llu, freed %llu, still held %zu%s\n",
                    payloads.allocated, payloads.freed, payloads.live,
                    payloads.overflow ? " (ledger overflowed)" : "");
        std::printf("  stuck exchanges %d; crashes 0 (the driver is still running)\n", s.stuck);

        const bool ok = s.stuck == 0 && s.ackedNotStoredAsSent == 0 && s.busyNotRefused == 0 &&
                        s.unexpectedTimeouts == 0 && s.reportsChecked == s.reportsMatchingState &&
                        payloads.allocated == payloads.freed && payloads.live == 0 &&
                        !payloads.overflow && s.simFailures == 0 && s.savesAcked > 0;
        std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
        return ok;
    }

private:
    int Uniform(int low, int high) { return std::uniform_int_distribution(low, high)(m_random); }
    double Uniform01() { return std::uniform_real_distribution(0.0, 1.0)(m_random); }
    bool Chance(double p) { return Uniform01() < p; }

    void Note(const std::string& text) {
        if (m_verbose) {
            std::fprintf(stderr, "soak %d: %s\n", m_number, text.c_str());
        }
    }

    void Fail(const std::string& text) {
        ++m_stats.stuck;
        std::fprintf(stderr, "soak %d: STUCK: %s\n", m_number, text.c_str());
        if (m_window) {
            std::fprintf(stderr, "  log:\n%s\n",
                         m_window->m_logEdit->toPlainText().toStdString().c_str());
        }
        ReopenWindow();
    }

    LineFaults DrawFaults() {
        LineFaults f;
        f.gbk = Chance(0.3);
        f.noise = Chance(0.2) ? Uniform(1, 48) : 0;
        f.badCrc = Chance(0.2) ? 0.1 + 0.4 * Uniform01() : 0;
        f.split = Chance(0.2);
        f.oversize = Chance(0.15);
        f.notJson = Chance(0.15);
        f.noAck = Chance(0.02);
        f.answerAfter = Chance(0.15) ? Uniform(2, 4) : 1;
        f.restartMs = Uniform(50, 900);
        f.traceMs = Chance(0.3) ? Uniform(50, 400) : 0;
        return f;
    }

    void StartSim() {
        StopSim();
        const LineFaults& f = m_faults;
        std::vector<std::string> args = {"--link",       m_link,
                                         "--state",      m_state,
                                         "--encoding",   f.gbk ? "GBK" : "UTF-8",
                                         "--restart-ms", std::to_string(f.restartMs),
                                         "--seed",       std::to_string(m_random())};
        if (f.noise > 0) {
            args.insert(args.end(), {"--noise", std::to_string(f.noise)});
        }
        if (f.badCrc > 0) {
            args.insert(args.end(), {"--bad-crc", std::to_string(f.badCrc)});
        }
        if (f.answerAfter > 1) {
            args.insert(args.end(), {"--answer-after", std::to_string(f.answerAfter)});
        }
        if (f.traceMs > 0) {
            args.insert(args.end(), {"--trace-ms", std::to_string(f.traceMs)});
        }
        for (const auto& [on, name] : {std::pair{f.split, "--split"},
                                       {f.oversize, "--oversize"},
                                       {f.notJson, "--not-json"},
                                       {f.noAck, "--no-ack"}}) {
            if (on) {
                args.emplace_back(name);
            }
        }
        std::string line;
        for (const auto& a : args) {
            line += " " + a;
        }
        Note("korvan-sim" + line);
        ++m_stats.simStarts;
        if (!m_sim.Start(m_simPath, args, m_verbose)) {
            std::fprintf(stderr, "soak: korvan-sim did not start:%s\n", line.c_str());
            std::exit(2);
        }
        // The window's conversions speak what the unit speaks.
        (void)SetActiveCodePage(f.gbk ? "GBK" : "UTF-8");
    }

    void StopSim(int signal = SIGTERM) {
        if (!m_sim.Running()) {
            return;
        }
        const int status = m_sim.Stop(signal);
        const bool expected = (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                              (WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!expected) {
            ++m_stats.simFailures;
            std::fprintf(stderr, "soak %d: korvan-sim ended with status %d\n", m_number, status);
        }
    }

    // The adapter is pulled: the simulator dies with its pseudo-terminal, and comes back on
    // a new one under the same name.
    void Unplug(bool measureIdle) {
        ++m_stats.vanished;
        m_unplugged = true;
        Note("unplug");
        StopSim(SIGKILL);
        if (measureIdle) {
            const double cpu0 = ProcessCpuSeconds();
            const Clock::time_point t0 = Clock::now();
            Idle(1000);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            m_stats.idleCpuPercent.push_back((ProcessCpuSeconds() - cpu0) / wall * 100.0);
        }
        StartSim();
    }

    void EnsureWindow() {
        if (m_window) {
            return;
        }
        m_window = std::make_unique<SoakDlg>(QString::fromStdString(m_link), NoPorts);
        m_window->show();
        m_window->m_baudCombo->setCurrentText(QStringLiteral("115200"));
        m_logLinesSeen = 0;
    }

    // What a technician does when the window can no longer be brought back: closes it and
    // starts again.
    void ReopenWindow() {
        ++m_stats.windowsReopened;
        Note("window closed and opened again");
        m_window.reset();
        EnsureWindow();
    }

    [[nodiscard]] bool ConnectEnabled() const { return m_window->m_connectButton->isEnabled(); }
    [[nodiscard]] bool SaveEnabled() const { return m_window->m_saveButton->isEnabled(); }

    // Log lines added since the last call.
    QStringList NewLogLines() {
        QStringList lines = m_window->m_logEdit->toPlainText().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
        const QStringList fresh = lines.mid(m_logLinesSeen);
        m_logLinesSeen = static_cast<int>(lines.size());
        return fresh;
    }

    static bool AnyEndsWith(const QStringList& lines, const QString& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& l) { return l.endsWith(text); });
    }

    // Someone else holds the port: the window must say the open failed and let Connect again.
    void BusyPort() {
        const int fd = ::open(m_link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        Note("busy port");
        (void)NewLogLines();
        m_window->m_connectButton->click();
        if (!WaitUntil([&] { return ConnectEnabled(); }, 5000)) {
            ::close(fd);
            Fail("Connect not enabled again after the open of a busy port");
            return;
        }
        if (AnyEndsWith(NewLogLines(), OPEN_FAILED)) {
            ++m_stats.busyRefused;
        } else {
            ++m_stats.busyNotRefused;
            std::fprintf(stderr, "soak %d: a busy port was not refused\n", m_number);
        }
        ::close(fd);
    }

    // Connect until the report is in the grid; false when the exchange ended without one.
    bool Connect(Vanish vanish) {
        if (!ConnectEnabled()) {
            Fail("Connect disabled at the start of an exchange");
            return false;
        }
        (void)NewLogLines();
        m_window->m_connectButton->click();
        if (vanish == Vanish::Handshaking) {
            Idle(Uniform(0, 600));
            if (!SaveEnabled()) {
                Unplug(false);
                // The port the window holds is gone for good: it must give up by itself.
                if (!WaitUntil([&] { return ConnectEnabled(); }, 20000)) {
                    Fail("no time-out after the device vanished during the handshake");
                    return false;
                }
                ++m_stats.timeouts;
                return false;
            }
        }
        if (!WaitUntil([&] { return SaveEnabled() || ConnectEnabled(); }, 20000)) {
            Fail("neither a report nor Connect within 20 s of Connect");
            return false;
        }
        if (!SaveEnabled()) {
            ++m_stats.timeouts;
            ++m_stats.unexpectedTimeouts;
            std::fprintf(stderr, "soak %d: no report from a unit that was there\n", m_number);
            return false;
        }
        ++m_stats.reports;
        CheckGridAgainstState();
        return true;
    }

    std::optional<QJsonObject> ReadState() const {
        QFile file(QString::fromStdString(m_state));
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (!doc.isObject()) {
            return std::nullopt;
        }
        return doc.object();
    }

    // The state file holds what the unit stored; a report must show exactly that, or the
    // state before the last save when the unit sent it before it took that save (it answered
    // an earlier handshake, and the report was still on its way or still queued in the unit
    // across a reconnection).
    void CheckGridAgainstState() {
        const std::optional<QJsonObject> state = ReadState();
        if (!state) {
            return;  // factory values: nothing stored yet
        }
        ++m_stats.reportsChecked;
        if (GridShows(*state, false)) {
            ++m_stats.reportsMatchingState;
        } else if (m_stateBeforeSave ? GridShows(*m_stateBeforeSave, false)
                                     : GridShowsFactoryValues()) {
            ++m_stats.reportsMatchingState;
            ++m_stats.reportsBeforeLastSave;
        } else {
            (void)GridShows(*state, true);
        }
    }

    // The simulator's values before anything was stored: its serial number says enough.
    bool GridShowsFactoryValues() const { return m_window->GetValueText(1) == u"KV2026000123"; }

    bool GridShows(const QJsonObject& state, bool tell = true) {
        const SettingCatalogue& items = m_window->m_settingItems;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const CSettingItem& item = *items[i];
            const QJsonValue stored = state.value(QString::fromLatin1(item.key));
            const std::u16string cell = m_window->GetValueText(static_cast<int>(i) + 1);
            std::u16string expected;
            if (item.type == ST_TEXT) {
                expected = stored.toString().toStdU16String();
            } else if (item.type == ST_OPTION_INDEX) {
                const int index = stored.toInt();
                expected =
                    item.options[index >= 0 && static_cast<std::size_t>(index) < item.options.size()
                                     ? static_cast<std::size_t>(index)
                                     : 0];
            } else {
                expected = QString::number(stored.toInt()).toStdU16String();
            }
            if (cell != expected) {
                if (tell) {
                    std::fprintf(
                        stderr, "soak %d: report shows %s=\"%s\", the unit stored \"%s\"\n",
                        m_number, item.key, QString::fromStdU16String(cell).toStdString().c_str(),
                        QString::fromStdU16String(expected).toStdString().c_str());
                }
                return false;
            }
        }
        return true;
    }

    std::u16string RandomPlainText(int maxChars) {
        static const std::u16string kAlphabet =
            u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .:,;-_/+=*#@!?\"'()"
            u"[]{}<>\\中国移动联通电信服务器地址心跳包设备参数";
        std::u16string text;
        const int n = Uniform(0, maxChars);
        for (int i = 0; i < n; ++i) {
            text += kAlphabet[static_cast<std::size_t>(Uniform(0, int(kAlphabet.size()) - 1))];
        }
        return text;
    }

    // Text in the escape notation, as the editor would accept it.
    std::u16string RandomEscapedText() {
        static const std::u16string kPlain = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789=,:;心跳";
        static const std::u16string kSequences[] = {u"\\\\", u"\\r\\n", u"\\s",
                                                    u"\\m",  u"\\i",    u"\\07"};
        std::u16string text;
        const int n = Uniform(0, 6);
        for (int i = 0; i < n; ++i) {
            if (Chance(0.3)) {
                text += kSequences[static_cast<std::size_t>(Uniform(0, 5))];
            } else {
                text += kPlain[static_cast<std::size_t>(Uniform(0, int(kPlain.size()) - 1))];
            }
        }
        return text;
    }

    // New values in every row, as the user would type or pick them; returns what each row
    // holds, texts as the line will carry them (cut to fit the conversion buffer).
    std::vector<std::u16string> EditValues() {
        const SettingCatalogue& items = m_window->m_settingItems;
        const std::size_t longRow = Chance(0.1) ? static_cast<std::size_t>(Uniform(0, 21)) : 99;
        std::vector<std::u16string> sent(items.size());
        m_expectTruncation = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const CSettingItem& item = *items[i];
            std::u16string text;
            switch (item.type) {
                case ST_NUMBER:
                    text = QString::number(Uniform(0, 65535)).toStdU16String();
                    break;
                case ST_OPTION_INDEX:
                case ST_OPTION_VALUE:
                    text = item.options[static_cast<std::size_t>(
                        Uniform(0, static_cast<int>(item.options.size()) - 1))];
                    break;
                default:
                    text = item.cellClass == CellClass::CGridCellCustom ? RandomEscapedText()
                                                                        : RandomPlainText(10);
                    if (i == longRow) {
                        text = std::u16string(static_cast<std::size_t>(Uniform(64, 80)), u'L');
                    }
                    break;
            }
            m_window->SetValueText(static_cast<int>(i) + 1, text);
            if (item.type == ST_TEXT) {
                const AnsiText onLine = WideToAnsi(text, TEXT_BUFFER_BYTES);
                m_expectTruncation = m_expectTruncation || onLine.truncated;
                text = AnsiToWide(onLine.bytes, 4 * TEXT_BUFFER_BYTES).text;
            }
            sent[i] = text;
        }
        return sent;
    }

    bool StateEquals(const std::vector<std::u16string>& sent) const {
        const std::optional<QJsonObject> state = ReadState();
        if (!state) {
            return false;
        }
        const SettingCatalogue& items = m_window->m_settingItems;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const CSettingItem& item = *items[i];
            const QJsonValue stored = state->value(QString::fromLatin1(item.key));
            bool same = false;
            if (item.type == ST_TEXT) {
                same = stored.isString() && stored.toString().toStdU16String() == sent[i];
            } else if (item.type == ST_OPTION_INDEX) {
                const auto at = std::find(item.options.begin(), item.options.end(), sent[i]);
                same = stored.isDouble() && stored.toInt() == at - item.options.begin();
            } else {
                same = stored.isDouble() && stored.toInt() == ParseDecimal(sent[i]);
            }
            if (!same) {
                return false;
            }
        }
        return true;
    }

    void Save(const std::vector<std::u16string>& sent, bool vanishWhileSaving) {
        m_stateBeforeSave = ReadState();
        for (int attempt = 0; attempt < 2; ++attempt) {
            (void)NewLogLines();
            m_window->m_saveButton->click();
            ++m_stats.savesSent;
            if (vanishWhileSaving && attempt == 0) {
                Unplug(true);
            }
            const bool acked = WaitUntil([&] { return ConnectEnabled(); }, 1500);
            const QStringList lines = NewLogLines();
            if (m_expectTruncation && AnyEndsWith(lines, QStringLiteral("已截断"))) {
                ++m_stats.truncationsLogged;
            }
            const bool stored = StateEquals(sent);
            if (acked) {
                ++m_stats.savesAcked;
                if (stored) {
                    ++m_stats.savesStoredAsSent;
                } else {
                    ++m_stats.ackedNotStoredAsSent;
                    std::fprintf(stderr, "soak %d: acknowledged, but the unit holds other values\n",
                                 m_number);
                }
                if (!AnyEndsWith(lines, SAVED)) {
                    Fail("Connect enabled after Save without the acknowledgement's log line");
                }
                return;
            }
            if (stored) {
                ++m_stats.savesStoredAsSent;
                ++m_stats.storedWithoutAck;
            }
            // No acknowledgement: the only way back is another report. Ask for it the way
            // Connect does, through the open port, until the unit is back from its restart.
            Note("no acknowledgement; asking for another report");
            const bool report = WaitUntil(
                [&] {
                    if (SaveEnabled()) {
                        return true;
                    }
                    WriteSerial(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
                    Idle(200);
                    return SaveEnabled();
                },
                m_sim.Running() && !m_unplugged ? 4000 : 1000);
            if (!report) {
                // The device is gone or never answers: nothing in the window leads back.
                ReopenWindow();
                return;
            }
            ++m_stats.secondReports;
            ++m_stats.reports;
            CheckGridAgainstState();
            // The report refilled the grid with what the unit holds; send the edits again.
            for (std::size_t i = 0; i < sent.size(); ++i) {
                m_window->SetValueText(static_cast<int>(i) + 1, sent[i]);
            }
        }
        ReopenWindow();
    }

    std::string m_simPath;
    std::mt19937_64 m_random;
    bool m_verbose;
    QTemporaryDir m_dir;
    std::string m_link;
    std::string m_state;
    SimProcess m_sim;
    LineFaults m_faults;
    int m_exchangesLeftOnSim = 0;
    std::unique_ptr<SoakDlg> m_window;
    int m_logLinesSeen = 0;
    bool m_expectTruncation = false;
    bool m_unplugged = false;
    std::optional<QJsonObject> m_stateBeforeSave;  // in this exchange: the window's port is dead
    int m_number = 0;
    Stats m_stats;
};

}  // namespace

int main(int argc, char** argv) {
    InitActiveCodePage();
    QApplication app(argc, argv);

    std::string simPath;
    int exchanges = 1000;
    std::uint64_t seed = std::random_device{}();
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--sim" && hasValue) {
            simPath = argv[++i];
        } else if (arg == "--exchanges" && hasValue) {
            exchanges = std::atoi(argv[++i]);
        } else if (arg == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: %s --sim PATH [--exchanges N] [--seed S] [--verbose]\n",
                         argv[0]);
            return 2;
        }
    }
    if (simPath.empty()) {
        std::fprintf(stderr, "%s: --sim PATH is needed\n", argv[0]);
        return 2;
    }
    std::printf("soak: %d exchanges, seed %llu (repeat with --seed %llu)\n", exchanges,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);

    Soak soak(simPath, seed, verbose);
    if (!soak.Ready()) {
        std::fprintf(stderr, "%s: no temporary folder\n", argv[0]);
        return 2;
    }
    const Clock::time_point start = Clock::now();
    for (int n = 1; n <= exchanges; ++n) {
        soak.RunExchange(n);
        if (n % 100 == 0) {
            std::printf("soak: %d exchanges done, %.0f s\n", n,
                        std::chrono::duration<double>(Clock::now() - start).count());
            std::fflush(stdout);
        }
    }
    const bool ok = soak.Finish();
    std::printf("soak: %.0f s in all\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    return ok ? 0 : 1;
}
