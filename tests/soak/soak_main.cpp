// Drives full exchanges through the real main window, by its named controls (Connect, the
// report, edits, Save, the acknowledgement, the verify after the unit's restart) against
// korvan-sim with a random mix of line faults, a unit that answers late or never
// acknowledges, a device that vanishes mid-exchange and a port held by someone else. After a
// lost port or a save the unit did not confirm it presses Connect again in the same window.
// Counts what must balance: saves acknowledged against saves stored as sent, saves stored
// without an acknowledgement against the lines that told the user, payload copies handed to
// the window against copies freed; and exchanges that got stuck or needed a new window.
// The line is paced at the rate the window opens it with, drawn from --rates for each
// simulator run, and some units answer late (up to 2 s), so answers to earlier handshakes
// are still on the wire while the window saves and verifies.
//   korvan_soak --sim PATH [--exchanges N] [--seed S] [--rates R,R,...] [--verbose]
// Exit status 0 when every count balances, no exchange got stuck and no window was reopened.
#include <sys/file.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "event_wait.h"
#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "link/serial_channel.h"
#include "platform/code_page.h"
#include "shell/korvan_dlg.h"
#include "shell/log_pane.h"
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
const QString SAVED = QStringLiteral("数据已保存，正在重启设备...");
const QString NOT_CONFIRMED = QStringLiteral("设备未确认保存！");
const QString PORT_LOST = QStringLiteral("串口已断开！");
const QString VERIFIED = QStringLiteral("校验通过");
const QString VERIFY_MISMATCH = QStringLiteral("校验不一致");
const QString NO_ANSWER_AFTER_SAVE = QStringLiteral("设备重启后没有应答");
const QString EDITS_KEPT = QStringLiteral("保留了您尚未保存的修改");

// How long the window may take to end a save: the acknowledgement's bound (the write's
// deadline and five seconds), then a restart and a report when it verifies.
// On a slow line the answers still owed go first (each up to a largest frame long).
constexpr int kSaveEndsWithinMs = 150000;
// A lost port is seen at once (the reader wakes on the hang-up); this is generous.
constexpr int kPortLostSeenWithinMs = 3000;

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

template <typename Control>
Control* Find(const QWidget& window, const char* name) {
    auto* control = window.findChild<Control*>(QString::fromLatin1(name));
    if (control == nullptr) {
        std::fprintf(stderr, "soak: the window has no control named %s\n", name);
        std::exit(2);
    }
    return control;
}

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
    int rate = 115200;  // the window's baud rate, at which the line is paced
    int answerDelayMs = 0;
    int answerSpreadMs = 0;
    int switchOnAfterMs = 0;  // switched on this long after the window's first handshake
};

// What must be nought at every rate.
struct RateStats {
    int exchanges = 0;
    int savesAcked = 0;
    int verified = 0;
    int falseNotAcknowledged = 0;  // "not confirmed" from a unit that acknowledged whole
    int falseMismatches = 0;       // a mismatch while the unit holds what was sent
    int stuck = 0;
    int reopened = 0;
};

enum class Vanish { None, Handshaking, Editing, Saving };

struct Stats {
    int exchanges = 0;
    int simStarts = 0;
    int simFailures = 0;
    int simSwitchedOnLate = 0;
    int reports = 0;
    int reportsChecked = 0;
    int reportsMatchingState = 0;
    int reportsBeforeLastSave = 0;
    int editsKeptLines = 0;
    int editsKeptAfterLoss = 0;
    int editsNotKeptAfterLoss = 0;
    int savesSent = 0;
    int savesAcked = 0;
    int savesStoredAsSent = 0;
    int ackedNotStoredAsSent = 0;
    int storedWithoutAck = 0;
    int storedWithoutAckToldNotConfirmed = 0;
    int storedWithoutAckToldPortLost = 0;
    int notConfirmed = 0;
    int savesRefused = 0;
    int verified = 0;
    int verifiedButDifferent = 0;
    int verifyMismatches = 0;
    int verifyMismatchesReal = 0;
    int noAnswerAfterSave = 0;
    int reconnects = 0;
    int busyRefused = 0;
    int busyNotRefused = 0;
    int timeouts = 0;
    int unexpectedTimeouts = 0;
    int vanished = 0;
    int portLostSeen = 0;
    int portLostMissed = 0;
    int unexpectedPortLost = 0;
    int lostWithSimRestart = 0;
    int windowsReopened = 0;
    int truncationsLogged = 0;
    int stuck = 0;
    std::vector<double> idleCpuPercent;
    std::map<int, RateStats> byRate;
};

class Soak {
public:
    Soak(std::string simPath, std::uint64_t seed, std::vector<int> rates, bool verbose)
        : m_simPath(std::move(simPath)),
          m_random(seed),
          m_rates(std::move(rates)),
          m_verbose(verbose) {
        m_link = m_dir.filePath(QStringLiteral("ttyKORVAN")).toStdString();
        m_state = m_dir.filePath(QStringLiteral("unit.json")).toStdString();
    }

    bool Ready() const { return m_dir.isValid(); }

    void RunExchange(int number) {
        ++m_stats.exchanges;
        m_number = number;
        EnsureWindow();
        if (m_exchangesLeftOnSim <= 0 || !m_sim.Running()) {
            m_faults = DrawFaults();
            m_exchangesLeftOnSim = Uniform(1, 5);
            const bool windowHoldsPort = !ConnectEnabled();
            StartSim();
            if (windowHoldsPort) {
                // A window left with the port open (after a verified save) loses it with the
                // old simulator, as when one unit is unplugged to plug in the next.
                ++m_stats.lostWithSimRestart;
                if (!ExpectPortLost("the simulator was replaced")) {
                    return;
                }
            }
        }
        --m_exchangesLeftOnSim;
        ++Rate().exchanges;
        m_unplugged = false;
        m_verify = Chance(0.5);
        m_verifyCheck->setChecked(m_verify);

        const bool busy = ConnectEnabled() && Chance(0.06);
        const double v = Uniform01();
        const Vanish vanish = v < 0.01   ? Vanish::Handshaking
                              : v < 0.03 ? Vanish::Editing
                              : v < 0.05 ? Vanish::Saving
                                         : Vanish::None;
        if (busy) {
            BusyPort();
        }
        // After a verified save the window is still connected, with the restarted unit's
        // report in the grid: the technician goes on from there.
        if (!SaveEnabled() && !Connect(vanish)) {
            return;
        }
        std::vector<std::u16string> typed;
        const std::vector<std::u16string> sent = EditValues(typed);
        if (vanish == Vanish::Editing) {
            Unplug(true);
            if (!ExpectPortLost("the device vanished while editing")) {
                return;
            }
            CheckEditsKept(typed, "after the port was lost");
            if (!Connect(Vanish::None)) {
                return;
            }
            ++m_stats.reconnects;
            CheckEditsKept(typed, "after connecting again");
        }
        Save(sent, typed, vanish == Vanish::Saving);
    }

    bool Finish() {
        const std::uint64_t recovered = m_window ? m_window->Channel().FramesRecovered() : 0;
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
        std::printf(
            "soak: %d exchanges against %d simulator runs (%d ended badly, %d switched on late)\n",
            s.exchanges, s.simStarts, s.simFailures, s.simSwitchedOnLate);
        std::printf(
            "  reports %d; checked against the unit's stored state %d, matching %d (of which "
            "%d sent before the unit took the last save)\n",
            s.reports, s.reportsChecked, s.reportsMatchingState, s.reportsBeforeLastSave);
        std::printf(
            "  saves sent %d, acknowledged %d, stored as sent %d (acknowledged but not stored as "
            "sent %d; stored without acknowledgement %d: told \"not confirmed\" %d, told the "
            "port was lost %d)\n",
            s.savesSent, s.savesAcked, s.savesStoredAsSent, s.ackedNotStoredAsSent,
            s.storedWithoutAck, s.storedWithoutAckToldNotConfirmed, s.storedWithoutAckToldPortLost);
        std::printf("  \"not confirmed\" %d; saves refused before writing %d\n", s.notConfirmed,
                    s.savesRefused);
        std::printf(
            "  verified %d (of them the unit holding other values %d); mismatches %d (the unit "
            "really holding other values %d); no answer after the restart %d\n",
            s.verified, s.verifiedButDifferent, s.verifyMismatches, s.verifyMismatchesReal,
            s.noAnswerAfterSave);
        std::printf("  Connect pressed again in the same window %d; windows reopened %d\n",
                    s.reconnects, s.windowsReopened);
        std::printf(
            "  edits kept: lines saying so %d; edits kept across a lost port %d (lost %d)\n",
            s.editsKeptLines, s.editsKeptAfterLoss, s.editsNotKeptAfterLoss);
        std::printf("  busy port refused %d (not refused %d); time-outs %d (unexpected %d)\n",
                    s.busyRefused, s.busyNotRefused, s.timeouts, s.unexpectedTimeouts);
        std::printf(
            "  device vanished %d; port lost told %d (missed %d, without a cause %d, with a "
            "simulator replaced %d)\n",
            s.vanished, s.portLostSeen, s.portLostMissed, s.unexpectedPortLost,
            s.lostWithSimRestart);
        std::printf(
            "  CPU of the whole process for 1 s after an unplug: median %.3f %%, max %.3f %% of "
            "a core over %zu samples\n",
            cpuMedian, cpuMax, cpu.size());
        std::printf("  frames recovered from behind a false start in noise %llu\n",
                    static_cast<unsigned long long>(recovered));
        std::printf("  truncated texts logged %d\n", s.truncationsLogged);
        std::printf("  payload copies handed to the window %llu, freed %llu, still held %zu%s\n",
                    payloads.allocated, payloads.freed, payloads.live,
                    payloads.overflow ? " (ledger overflowed)" : "");
        std::printf("  stuck exchanges %d; crashes 0 (the driver is still running)\n", s.stuck);
        int falseCounts = 0;
        for (const auto& [rate, r] : s.byRate) {
            std::printf(
                "  at %6d baud: %d exchanges, %d acknowledged, %d verified; false "
                "not-acknowledged %d, false mismatches %d, stuck %d, reopened %d\n",
                rate, r.exchanges, r.savesAcked, r.verified, r.falseNotAcknowledged,
                r.falseMismatches, r.stuck, r.reopened);
            falseCounts += r.falseNotAcknowledged + r.falseMismatches;
        }

        const bool ok = s.stuck == 0 && s.windowsReopened == 0 && falseCounts == 0 &&
                        s.ackedNotStoredAsSent == 0 && s.verifiedButDifferent == 0 &&
                        s.busyNotRefused == 0 && s.unexpectedTimeouts == 0 &&
                        s.portLostMissed == 0 && s.editsNotKeptAfterLoss == 0 &&
                        s.reportsChecked == s.reportsMatchingState &&
                        s.storedWithoutAck ==
                            s.storedWithoutAckToldNotConfirmed + s.storedWithoutAckToldPortLost &&
                        payloads.allocated == payloads.freed && payloads.live == 0 &&
                        !payloads.overflow && s.simFailures == 0 && s.savesAcked > 0;
        std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
        return ok;
    }

private:
    int Uniform(int low, int high) { return std::uniform_int_distribution(low, high)(m_random); }
    double Uniform01() { return std::uniform_real_distribution(0.0, 1.0)(m_random); }
    bool Chance(double p) { return Uniform01() < p; }
    RateStats& Rate() { return m_stats.byRate[m_faults.rate]; }

    void Note(const std::string& text) {
        if (m_verbose) {
            std::fprintf(stderr, "soak %d: %s\n", m_number, text.c_str());
        }
    }

    // The window offered no way on: counted, and the window replaced so the run can go on.
    void Fail(const std::string& text) {
        ++m_stats.stuck;
        ++Rate().stuck;
        std::fprintf(stderr, "soak %d: STUCK: %s\n", m_number, text.c_str());
        if (m_window) {
            std::fprintf(stderr, "  log:\n%s\n", m_logEdit->toPlainText().toStdString().c_str());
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
        f.rate = m_rates[static_cast<std::size_t>(Uniform(0, int(m_rates.size()) - 1))];
        // A unit cannot say more than its line carries: traces (about 100 bytes each) take at
        // most a quarter of it, and a 1 KB decoy before every report only on a fast line.
        const int minTraceMs = 4 * 100 * 10'000 / f.rate;
        f.traceMs =
            Chance(0.3) ? Uniform(std::max(50, minTraceMs), std::max(400, 2 * minTraceMs)) : 0;
        f.oversize = f.oversize && f.rate >= 9600;
        if (Chance(0.4)) {
            f.answerDelayMs = Uniform(0, 1500);
            f.answerSpreadMs = Uniform(0, 2000 - f.answerDelayMs);
        }
        // Switched on after Connect, within the window's 15 s of asking.
        f.switchOnAfterMs = Chance(0.25) ? Uniform(500, 12000) : 0;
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
        if (f.switchOnAfterMs > 0) {
            args.insert(args.end(), {"--switch-on-after", std::to_string(f.switchOnAfterMs)});
            ++m_stats.simSwitchedOnLate;
        }
        if (f.answerDelayMs > 0 || f.answerSpreadMs > 0) {
            args.insert(args.end(), {"--answer-delay", std::to_string(f.answerDelayMs),
                                     "--answer-spread", std::to_string(f.answerSpreadMs)});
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
        // The window's conversions speak what the unit speaks, at the rate the line is paced.
        (void)SetActiveCodePage(f.gbk ? "GBK" : "UTF-8");
        if (m_window) {
            Find<QComboBox>(*m_window, "baudCombo")->setCurrentText(QString::number(f.rate));
        }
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
    // a new one under the same name. With measureIdle, once the window has seen the loss, the
    // whole process's CPU over the next second.
    void Unplug(bool measureIdle) {
        ++m_stats.vanished;
        m_unplugged = true;
        Note("unplug");
        StopSim(SIGKILL);
        if (measureIdle && WaitUntil([&] { return ConnectEnabled(); }, kPortLostSeenWithinMs)) {
            const double cpu0 = ProcessCpuSeconds();
            const Clock::time_point t0 = Clock::now();
            Idle(1000);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            m_stats.idleCpuPercent.push_back((ProcessCpuSeconds() - cpu0) / wall * 100.0);
        }
        StartSim();
    }

    // The window must say the port was lost, enable Connect and disable Save, at once.
    bool ExpectPortLost(const std::string& why) {
        const bool back = WaitUntil([&] { return ConnectEnabled(); }, kPortLostSeenWithinMs);
        const QStringList lines = NewLogLines();
        if (!back || SaveEnabled()) {
            Fail("Connect not enabled (or Save still enabled) after " + why);
            return false;
        }
        if (AnyContains(lines, PORT_LOST)) {
            ++m_stats.portLostSeen;
        } else {
            ++m_stats.portLostMissed;
            std::fprintf(stderr, "soak %d: no port-lost line after %s\n", m_number, why.c_str());
        }
        return true;
    }

    void EnsureWindow() {
        if (m_window) {
            return;
        }
        m_window = std::make_unique<SoakDlg>(QString::fromStdString(m_link), NoPorts);
        m_window->show();
        m_connectButton = Find<QPushButton>(*m_window, "connectButton");
        m_saveButton = Find<QPushButton>(*m_window, "saveButton");
        m_verifyCheck = Find<QCheckBox>(*m_window, "verifyCheck");
        m_logEdit = Find<QPlainTextEdit>(*m_window, "logEdit");
        Find<QComboBox>(*m_window, "baudCombo")->setCurrentText(QString::number(m_faults.rate));
        const auto* port = Find<QComboBox>(*m_window, "portCombo");
        if (port->currentText() != QString::fromStdString(m_link)) {
            std::fprintf(stderr, "soak: the window did not select %s\n", m_link.c_str());
            std::exit(2);
        }
        m_logLinesSeen = 0;
    }

    // Only after a stuck exchange: the one way on that a window without exits leaves.
    void ReopenWindow() {
        ++m_stats.windowsReopened;
        ++Rate().reopened;
        Note("window closed and opened again");
        m_window.reset();
        EnsureWindow();
    }

    [[nodiscard]] bool ConnectEnabled() const { return m_connectButton->isEnabled(); }
    [[nodiscard]] bool SaveEnabled() const { return m_saveButton->isEnabled(); }

    // Log lines added since the last call.
    QStringList NewLogLines() {
        m_window->Log().Flush();  // the lines waiting for the pane's next frame too
        QStringList lines = m_logEdit->toPlainText().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
        const QStringList fresh = lines.mid(m_logLinesSeen);
        m_logLinesSeen = static_cast<int>(lines.size());
        for (const QString& line : fresh) {
            if (line.contains(EDITS_KEPT)) {
                ++m_stats.editsKeptLines;
            }
        }
        return fresh;
    }

    static bool AnyEndsWith(const QStringList& lines, const QString& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& l) { return l.endsWith(text); });
    }
    static bool AnyContains(const QStringList& lines, const QString& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& l) { return l.contains(text); });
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
        m_connectButton->click();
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
    // A device that vanishes during the handshake is plugged back and Connect pressed again.
    bool Connect(Vanish vanish) {
        if (!ConnectEnabled()) {
            Fail("Connect disabled at the start of an exchange");
            return false;
        }
        (void)NewLogLines();
        m_connectButton->click();
        if (vanish == Vanish::Handshaking) {
            Idle(Uniform(0, 600));
            if (!SaveEnabled()) {
                Unplug(false);
                if (!ExpectPortLost("the device vanished during the handshake")) {
                    return false;
                }
                ++m_stats.reconnects;
                return Connect(Vanish::None);
            }
        }
        if (!WaitUntil([&] { return SaveEnabled() || ConnectEnabled(); }, 30000)) {
            Fail("neither a report nor Connect within 30 s of Connect");
            return false;
        }
        if (!SaveEnabled()) {
            ++m_stats.timeouts;
            const QStringList lines = NewLogLines();
            if (AnyContains(lines, PORT_LOST)) {
                ++m_stats.unexpectedPortLost;
                std::fprintf(stderr, "soak %d: the port was lost with nothing pulled\n", m_number);
            } else {
                ++m_stats.unexpectedTimeouts;
                std::fprintf(stderr, "soak %d: no report from a unit that was there\n", m_number);
            }
            return false;
        }
        ++m_stats.reports;
        CheckReportAgainstState();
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

    // The cell text a stored member gives.
    static std::u16string Expected(const CSettingItem& item, const QJsonValue& stored) {
        if (item.type == ST_TEXT) {
            return stored.toString().toStdU16String();
        }
        if (item.type == ST_OPTION_INDEX) {
            const int index = stored.toInt();
            return item.options[index >= 0 && static_cast<std::size_t>(index) < item.options.size()
                                    ? static_cast<std::size_t>(index)
                                    : 0];
        }
        return QString::number(stored.toInt()).toStdU16String();
    }

    // The state file holds what the unit stored; the report the session took in must show
    // exactly that, or the state before the last save when the unit sent it before it took
    // that save (it answered an earlier handshake, and the report was still on its way or
    // queued in the unit across a reconnection). The grid may differ where the user's edits
    // were kept.
    void CheckReportAgainstState() {
        const std::optional<QJsonObject> state = ReadState();
        if (!state) {
            return;  // factory values: nothing stored yet
        }
        ++m_stats.reportsChecked;
        if (ReportShows(*state, false)) {
            ++m_stats.reportsMatchingState;
        } else if (m_stateBeforeSave ? ReportShows(*m_stateBeforeSave, false)
                                     : ReportShowsFactoryValues()) {
            ++m_stats.reportsMatchingState;
            ++m_stats.reportsBeforeLastSave;
        } else {
            (void)ReportShows(*state, true);
        }
    }

    // The simulator's values before anything was stored: its serial number says enough.
    bool ReportShowsFactoryValues() const {
        const auto& reported = m_window->Session().ReportedValues();
        return !reported.empty() && reported[0] == u"KV2026000123";
    }

    bool ReportShows(const QJsonObject& state, bool tell) const {
        const SettingCatalogue& items = m_window->SettingItems();
        const std::vector<std::u16string>& reported = m_window->Session().ReportedValues();
        if (reported.size() != items.size()) {
            return false;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            const CSettingItem& item = *items[i];
            const std::u16string expected =
                Expected(item, state.value(QString::fromLatin1(item.key)));
            if (reported[i] != expected) {
                if (tell) {
                    std::fprintf(stderr,
                                 "soak %d: report shows %s=\"%s\", the unit stored \"%s\"\n",
                                 m_number, item.key,
                                 QString::fromStdU16String(reported[i]).toStdString().c_str(),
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

    // New values in every row, as the user would type or pick them (typed gets them); returns
    // what each row holds as the line will carry it (cut to fit the conversion buffer).
    std::vector<std::u16string> EditValues(std::vector<std::u16string>& typed) {
        const SettingCatalogue& items = m_window->SettingItems();
        const std::size_t longRow = Chance(0.1) ? static_cast<std::size_t>(Uniform(0, 21)) : 99;
        std::vector<std::u16string> sent(items.size());
        typed.assign(items.size(), {});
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
            typed[i] = text;
            if (item.type == ST_TEXT) {
                const AnsiText onLine = WideToAnsi(text, TEXT_BUFFER_BYTES);
                m_expectTruncation = m_expectTruncation || onLine.truncated;
                text = AnsiToWide(onLine.bytes, 4 * TEXT_BUFFER_BYTES).text;
            }
            sent[i] = text;
        }
        return sent;
    }

    // The grid still shows what the user typed, row by row.
    void CheckEditsKept(const std::vector<std::u16string>& typed, const char* when) {
        for (std::size_t i = 0; i < typed.size(); ++i) {
            if (m_window->GetValueText(static_cast<int>(i) + 1) != typed[i]) {
                ++m_stats.editsNotKeptAfterLoss;
                std::fprintf(stderr, "soak %d: the edit of row %zu was lost %s\n", m_number, i + 1,
                             when);
                return;
            }
        }
        ++m_stats.editsKeptAfterLoss;
    }

    bool StateEquals(const std::vector<std::u16string>& sent) const {
        const std::optional<QJsonObject> state = ReadState();
        if (!state) {
            return false;
        }
        const SettingCatalogue& items = m_window->SettingItems();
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

    // Save, and whatever the window says, go on in the same window: after a lost port or a
    // save the unit did not confirm, Connect again and see what the unit holds; the session
    // keeps the edits the unit does not hold, so a second Save sends them again.
    void Save(const std::vector<std::u16string>& sent, const std::vector<std::u16string>& typed,
              bool vanishWhileSaving) {
        m_stateBeforeSave = ReadState();
        for (int attempt = 0; attempt < 2; ++attempt) {
            (void)NewLogLines();
            m_saveButton->click();
            ++m_stats.savesSent;
            if (vanishWhileSaving && attempt == 0) {
                Unplug(true);
            }
            if (!WaitUntil([&] { return ConnectEnabled() || SaveEnabled(); }, kSaveEndsWithinMs)) {
                Fail("neither Connect nor Save enabled after Save");
                return;
            }
            const QStringList lines = NewLogLines();
            if (m_expectTruncation && AnyContains(lines, QStringLiteral("已截断"))) {
                ++m_stats.truncationsLogged;
            }
            const bool stored = StateEquals(sent);
            const bool acked = AnyEndsWith(lines, SAVED);
            const bool lost = AnyContains(lines, PORT_LOST);
            const bool notConfirmed = AnyContains(lines, NOT_CONFIRMED);
            if (notConfirmed) {
                ++m_stats.notConfirmed;
                // Only a unit that never acknowledges or a line that corrupts frames may
                // leave the window without the acknowledgement.
                if (!m_faults.noAck && m_faults.badCrc == 0 && !m_unplugged) {
                    ++Rate().falseNotAcknowledged;
                    std::fprintf(stderr, "soak %d: not confirmed, but the unit acknowledged\n",
                                 m_number);
                }
            }
            if (acked) {
                ++m_stats.savesAcked;
                ++Rate().savesAcked;
                if (stored) {
                    ++m_stats.savesStoredAsSent;
                } else {
                    ++m_stats.ackedNotStoredAsSent;
                    std::fprintf(stderr, "soak %d: acknowledged, but the unit holds other values\n",
                                 m_number);
                }
                CountVerify(lines, stored);
                return;
            }
            if (!SaveEnabled() && !lost && !notConfirmed) {
                Fail("Save ended with neither an acknowledgement nor a reason");
                return;
            }
            if (SaveEnabled() && !ConnectEnabled()) {
                // Refused before writing (too large): nothing went to the unit.
                ++m_stats.savesRefused;
                return;
            }
            if (stored) {
                ++m_stats.savesStoredAsSent;
                ++m_stats.storedWithoutAck;
                if (notConfirmed) {
                    ++m_stats.storedWithoutAckToldNotConfirmed;
                } else if (lost) {
                    ++m_stats.storedWithoutAckToldPortLost;
                }
            }
            if (lost && !m_unplugged) {
                ++m_stats.unexpectedPortLost;
                std::fprintf(stderr, "soak %d: the port was lost while saving, nothing pulled\n",
                             m_number);
            }
            if (lost) {
                ++m_stats.portLostSeen;
            }
            Note("connecting again after the save");
            ++m_stats.reconnects;
            m_unplugged = false;
            if (!Connect(Vanish::None)) {
                return;
            }
            if (stored) {
                return;  // the unit holds the edits, and the report shows them
            }
            CheckEditsKept(typed, "after a save the unit did not take");
        }
    }

    void CountVerify(const QStringList& lines, bool stored) {
        if (AnyContains(lines, VERIFIED)) {
            ++m_stats.verified;
            ++Rate().verified;
            if (!stored) {
                ++m_stats.verifiedButDifferent;
                std::fprintf(stderr, "soak %d: verified, but the unit holds other values\n",
                             m_number);
            }
        }
        if (AnyContains(lines, VERIFY_MISMATCH)) {
            ++m_stats.verifyMismatches;
            if (!stored) {
                ++m_stats.verifyMismatchesReal;
            } else {
                ++Rate().falseMismatches;
                std::fprintf(stderr, "soak %d: a mismatch, but the unit holds what was sent\n",
                             m_number);
            }
        }
        if (AnyContains(lines, NO_ANSWER_AFTER_SAVE)) {
            ++m_stats.noAnswerAfterSave;
        }
    }

    std::string m_simPath;
    std::mt19937_64 m_random;
    std::vector<int> m_rates;
    bool m_verbose;
    QTemporaryDir m_dir;
    std::string m_link;
    std::string m_state;
    SimProcess m_sim;
    LineFaults m_faults;
    int m_exchangesLeftOnSim = 0;
    std::unique_ptr<SoakDlg> m_window;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QCheckBox* m_verifyCheck = nullptr;
    QPlainTextEdit* m_logEdit = nullptr;
    bool m_verify = false;
    int m_logLinesSeen = 0;
    bool m_expectTruncation = false;
    bool m_unplugged = false;  // in this exchange: the window's port is dead
    std::optional<QJsonObject> m_stateBeforeSave;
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
    std::vector<int> rates = {115200, 9600, 2400};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--sim" && hasValue) {
            simPath = argv[++i];
        } else if (arg == "--exchanges" && hasValue) {
            exchanges = std::atoi(argv[++i]);
        } else if (arg == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--rates" && hasValue) {
            rates.clear();
            for (const QString& rate : QString::fromLocal8Bit(argv[++i]).split(',')) {
                if (rate.toInt() > 0) {
                    rates.push_back(rate.toInt());
                }
            }
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s --sim PATH [--exchanges N] [--seed S] [--rates R,R,...] "
                         "[--verbose]\n",
                         argv[0]);
            return 2;
        }
    }
    if (rates.empty()) {
        std::fprintf(stderr, "%s: --rates names no rate\n", argv[0]);
        return 2;
    }
    if (simPath.empty()) {
        std::fprintf(stderr, "%s: --sim PATH is needed\n", argv[0]);
        return 2;
    }
    std::printf("soak: %d exchanges, seed %llu (repeat with --seed %llu)\n", exchanges,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);

    Soak soak(simPath, seed, rates, verbose);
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
