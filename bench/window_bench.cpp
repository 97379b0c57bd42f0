// The window against korvan-sim: how long Connect takes to fill the grid and Save to give
// Connect back, beyond what the exchange itself must wait (the 500 ms first tick); the CPU an
// idle connected window uses; and, with --launch, the time from exec to the window drawn and
// the peak resident memory of the program.
//   korvan_window_bench --sim PATH [--exchanges N] [--idle-seconds S] [--caret-always-blinks]
//   korvan_window_bench --launch KORVAN_PATH [--runs N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "event_wait.h"
#include "platform/code_page.h"
#include "shell/korvan_app.h"
#include "shell/korvan_dlg.h"
#include "shell/window_settings.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the fraction: a duration of 1,500,000 ns comes out as 1.5, where a cast to whole
// milliseconds would give 1.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile on a sorted copy, so the caller's samples keep their order. The index is
// p * (n - 1) rounded to nearest: for 20 samples, 0.9 gives 17.6, cut to index 17, and 0.5 gives
// index 10, the upper of the two middle values. p = 0 is the minimum and p = 1 the maximum; no
// samples give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

// Looks at the window every millisecond between exchanges.
constexpr int kPollMs = 1;

// The real window, timing the moments the user sees: the last row of the grid refreshed, and
// Connect enabled again.
class TimedDlg : public CKorvanDlg {
public:
    using CKorvanDlg::CKorvanDlg;

    // Stamps every SETTING_COUNT-th refresh. The count runs on from one exchange to the next
    // without a reset, so it marks the last row only while each report refreshes the grid exactly
    // once per setting.
    void RefreshGrid() override {
        CKorvanDlg::RefreshGrid();
        if (++m_refreshes % SETTING_COUNT == 0) {
            gridFilled = Clock::now();
        }
    }
    // Keeps only the first tick after firstTick was zeroed. The stamp comes before the base class
    // handles the tick, so the work done in that tick counts towards the time from tick to grid.
    void timerEvent(QTimerEvent* e) override {
        if (firstTick == Clock::time_point{}) {
            firstTick = Clock::now();
        }
        CKorvanDlg::timerEvent(e);
    }
    // Sees the button's events only once RunExchanges has installed the window as its filter.
    // EnabledChange arrives on disabling as well, hence the isEnabled test. The base class decides
    // whether the event goes on.
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == connectButton && e->type() == QEvent::EnabledChange &&
            connectButton->isEnabled()) {
            connectEnabled = Clock::now();
        }
        return CKorvanDlg::eventFilter(watched, e);
    }

    // The controls the bench presses, found by their object names.
    QPushButton* connectButton = findChild<QPushButton*>(QStringLiteral("connectButton"));
    // These initialisers run after the base constructor, so they can find controls built there. A
    // name that is not found leaves a null pointer, which RunExchanges checks for before it
    // touches any of them.
    QPushButton* saveButton = findChild<QPushButton*>(QStringLiteral("saveButton"));
    QComboBox* baudCombo = findChild<QComboBox*>(QStringLiteral("baudCombo"));
    QCheckBox* verifyCheck = findChild<QCheckBox*>(QStringLiteral("verifyCheck"));

    // A zero time point means "not yet". RunExchanges zeroes a stamp before the click that leads
    // to it and then waits for it to change.
    Clock::time_point firstTick{};
    Clock::time_point gridFilled{};
    Clock::time_point connectEnabled{};

private:
    int m_refreshes = 0;
};

// Passed to the window where LaunchChild passes SystemSerialPorts: the list is empty whatever the
// PC has, and the simulator's device is given by path instead.
void NoPorts(std::vector<SSerInfo>& ports) {
    ports.clear();
}

// Ten bits on the line for each byte: start, eight data bits and stop. 430 bytes at 115200 take
// 430 * 10 * 1000 / 115200 = 37.3 ms. baud must not be zero.
double WireMs(std::size_t bytes, int baud) {
    return static_cast<double>(bytes) * 10.0 * 1000.0 / baud;
}

// Time on a CPU, in nanoseconds, of each thread of this process, by thread id and name.
std::vector<std::pair<std::string, long>> ThreadCpuNs() {
    std::vector<std::pair<std::string, long>> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const std::string dir = "/proc/self/task/" + tid.toStdString();
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream schedstat(dir + "/schedstat");
        // The first field of schedstat is the time spent running. A thread that ended after the
        // directory was listed fails to open or read and is left out.
        long ns = 0;
        if (schedstat >> ns) {
            // The id in front keeps threads of the same name apart when two snapshots are
            // compared.
            threads.emplace_back(tid.toStdString() + ":" + name, ns);
        }
    }
    return threads;
}

int RunExchanges(const std::string& simPath, int exchanges, double idleSeconds,
                 bool caretAlwaysBlinks) {
    SimProcess sim;
    // The simulator must be up first, because the window is built with the path of its device.
    if (!sim.Start(simPath, {"--restart-ms", "0", "--encoding", "UTF-8", "--instant"})) {
        std::fprintf(stderr, "korvan-sim did not start\n");
        return 1;
    }
    (void)SetActiveCodePage("UTF-8");
    TimedDlg window(QString::fromStdString(sim.Device()), NoPorts);
    if (window.connectButton == nullptr || window.saveButton == nullptr ||
        window.baudCombo == nullptr || window.verifyCheck == nullptr) {
        std::fprintf(stderr, "the window lacks a control the bench presses\n");
        return 1;
    }
    if (caretAlwaysBlinks) {
        // As before the carets paused: the idle figure then includes the blinking caret.
        window.findChild<CaretBlinkPause*>(QStringLiteral("caretBlinkPause"))
            ->SetIdleMs(std::numeric_limits<int>::max());
    }
    window.show();
    // Without this filter connectEnabled would stay zero and the wait after Save would run into
    // its 5 s limit.
    window.connectButton->installEventFilter(&window);
    window.baudCombo->setCurrentText(QStringLiteral("115200"));
    // Save -> Connect enabled is the exchange without the verify, which waits for a restart.
    window.verifyCheck->setChecked(false);
    // Used for the wire times printed below, so it must stay the same as the rate chosen in the
    // combo box above.
    constexpr int kBaud = 115200;

    std::vector<double> connectMs;
    std::vector<double> tickMs;
    std::vector<double> tickToGridMs;
    std::vector<double> saveMs;
    // One run is Connect, wait for the grid, Save, wait for Connect to be enabled again, which
    // leaves the window ready for the next run. The first wait that fails ends the whole benchmark
    // with 1, before any figure is printed.
    for (int i = 0; i < exchanges; ++i) {
        window.gridFilled = {};
        window.firstTick = {};
        const Clock::time_point connect = Clock::now();
        window.connectButton->click();
        // The moment itself is stamped inside the window's handlers, so the polling interval adds
        // nothing to the measured time.
        if (!WaitUntil([&] { return window.gridFilled != Clock::time_point{}; }, 5000, kPollMs)) {
            std::fprintf(stderr, "no report\n");
            return 1;
        }
        // With a handshake delay of 500 ms, a grid filled 512.3 ms after the click counts as 12.3.
        // A tick that comes early or late shifts this figure, but not tickToGridMs, which starts
        // at the tick itself.
        connectMs.push_back(Ms(window.gridFilled - connect) - TIMER_HANDSHAKE_MS);
        tickMs.push_back(Ms(window.firstTick - connect));
        tickToGridMs.push_back(Ms(window.gridFilled - window.firstTick));

        // Cleared just before Save, so that an earlier enabling of the button cannot end the wait
        // below.
        window.connectEnabled = {};
        const Clock::time_point save = Clock::now();
        window.saveButton->click();
        if (!WaitUntil([&] { return window.connectEnabled != Clock::time_point{}; }, 5000,
                       kPollMs)) {
            std::fprintf(stderr, "no acknowledgement\n");
            return 1;
        }
        saveMs.push_back(Ms(window.connectEnabled - save));
    }
    // What a real line at 115200 would add: the handshake and a report of about 400 bytes;
    // the save request (about 250 bytes), a trace and the acknowledgement. A pseudo-terminal
    // carries them at once, so nothing of it is in the figures above.
    std::printf(
        "exchange (%d runs, pseudo-terminal, 115200 set): Connect -> grid filled beyond the 500 ms "
        "first tick: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
        exchanges, Percentile(connectMs, 0.5), Percentile(connectMs, 0.9),
        Percentile(connectMs, 1.0));
    std::printf(
        "  of which: first tick after %.1f to %.1f ms (median %.1f); first tick (handshake "
        "written) -> grid filled: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
        Percentile(tickMs, 0), Percentile(tickMs, 1.0), Percentile(tickMs, 0.5),
        Percentile(tickToGridMs, 0.5), Percentile(tickToGridMs, 0.9),
        Percentile(tickToGridMs, 1.0));
    std::printf(
        "exchange: Save -> Connect enabled: median %.2f ms, p90 %.2f ms, max %.2f ms "
        "(a real 115200 line adds about %.0f ms and %.0f ms of wire time)\n",
        Percentile(saveMs, 0.5), Percentile(saveMs, 0.9), Percentile(saveMs, 1.0),
        WireMs(10 + 420, kBaud), WireMs(255 + 120 + 14, kBaud));

    if (idleSeconds > 0) {
        // The last run ended with Save and Connect enabled again, so the idle measurement needs a
        // new connection. Save being enabled is taken as the sign that the report is in.
        window.connectButton->click();
        if (!WaitUntil([&] { return window.saveButton->isEnabled(); }, 5000, kPollMs)) {
            std::fprintf(stderr, "no report for the idle run\n");
            return 1;
        }
        // The thread snapshots lie outside the two getrusage calls, so the cost of reading /proc
        // stays out of the process total, though part of it shows in the figure of the thread that
        // reads.
        const auto threadsBefore = ThreadCpuNs();
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const Clock::time_point t0 = Clock::now();
        Idle(static_cast<int>(idleSeconds * 1000));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        for (const auto& [name, ns] : ThreadCpuNs()) {
            const auto old = std::find_if(threadsBefore.begin(), threadsBefore.end(),
                                          [&](const auto& t) { return t.first == name; });
            // A thread started during the idle time has no earlier entry and counts from zero; one
            // that ended in the meantime is not printed.
            const long used = ns - (old != threadsBefore.end() ? old->second : 0);
            std::printf("  thread %-16s %.4f %% of a core\n", name.c_str(),
                        double(used) / 1e9 / idleSeconds * 100.0);
        }
        // User and system time together, in seconds.
        const auto cpu = [](const rusage& r) {
            return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
        };
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf(
            "idle connected window (unit silent) over %.0f s: CPU %.4f %% of a core, %ld "
            "voluntary context switches/s\n",
            wall, (cpu(after) - cpu(before)) / wall * 100.0,
            static_cast<long>(double(after.ru_nvcsw - before.ru_nvcsw) / wall));
    }
    return 0;
}

// The monotonic clock is common to all processes, so a time taken here by the parent can be
// subtracted from one taken in the child. The result needs a 64-bit long.
long MonotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// CPU time of this process so far: under load the wall-clock steps mostly measure waiting.
long ProcessCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// VmHWM is the highest resident size so far, in KiB. The name with its colon is six characters;
// strtol then skips the blanks and stops before the unit, so "VmHWM:   51200 kB" gives 51200.
// Without such a line the result is -1.
long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The child of --launch: the program's own start-up, stopped at the first paint of the window.
// Prints the times from the spawn to each step, in ms, and the peak RSS at the paint.
struct LaunchSteps {
    // Taken by the parent just before it starts the child, and handed over on the command line.
    long spawnNs = 0;
    long mainNs = 0;         // main entered: the libraries are loaded and relocated
    long applicationNs = 0;  // the application object built
    long dialogNs = 0;       // the main window built (port list, catalogue, grid)
    // CPU time used by the process at each step.
    long mainCpuNs = 0;
    long applicationCpuNs = 0;
    long dialogCpuNs = 0;
};

// Installed on the application, so it sees the events of every object and picks out the first
// paint of the main window. It keeps a reference to the steps, which must outlive it and be filled
// in before the dialog runs.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(const LaunchSteps& steps) : m_steps(steps) {}
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (!m_done && e->type() == QEvent::Paint && qobject_cast<CKorvanDlg*>(watched)) {
            m_done = true;
            const auto ms = [this](long ns) { return double(ns - m_steps.spawnNs) / 1e6; };
            const auto cpu = [](long ns) { return double(ns) / 1e6; };
            // RunLaunch reads these nine fields back by position, so the order and number here
            // must match its sscanf. Wall times count from the spawn; CPU times are totals since
            // the process began.
            std::printf("%.3f %ld %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", ms(MonotonicNs()),
                        PeakRssKb(), ms(m_steps.mainNs), ms(m_steps.applicationNs),
                        ms(m_steps.dialogNs), cpu(m_steps.mainCpuNs), cpu(m_steps.applicationCpuNs),
                        cpu(m_steps.dialogCpuNs), cpu(ProcessCpuNs()));
            // Output to a pipe is buffered in full; flushing sends the line now, even if the child
            // is later stopped by a signal.
            std::fflush(stdout);
            // The zero timer closes the window from the event loop, after this paint has been
            // handled, so that exec in LaunchChild can return.
            QTimer::singleShot(0, [w = static_cast<QWidget*>(watched)] { w->close(); });
        }
        return false;
    }

private:
    const LaunchSteps& m_steps;
    bool m_done = false;
};

int LaunchChild(int argc, char** argv, long spawnNs) {
    LaunchSteps steps;
    steps.spawnNs = spawnNs;
    // Taken before any other work, so that everything earlier counts as loading.
    // InitActiveCodePage below falls into the application step.
    steps.mainNs = MonotonicNs();
    steps.mainCpuNs = ProcessCpuNs();
    InitActiveCodePage();
    CKorvanApp app(argc, argv);
    steps.applicationNs = MonotonicNs();
    steps.applicationCpuNs = ProcessCpuNs();
    FirstPaint watcher(steps);
    app.installEventFilter(&watcher);
    // What InitInstance does, with a time between building and showing.
    WindowSettings settings;
    CKorvanDlg dialog({}, SystemSerialPorts, &settings);
    steps.dialogNs = MonotonicNs();
    steps.dialogCpuNs = ProcessCpuNs();
    return dialog.exec();
}

// Runs a program to completion or for at most the given time; its peak RSS in KiB.
long RunForRss(const std::vector<std::string>& args, int seconds, std::string* output) {
    int out[2];
    if (::pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        // Holds pointers into args, which stays alive up to the exec. execv needs the closing null
        // and does not search PATH, so args[0] must be a path.
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    rusage usage{};
    std::string text;
    for (;;) {
        // Waits at most 20 ms, so that the child's exit and the deadline are checked even when it
        // prints nothing. Reading as it goes also keeps the child from blocking on a full pipe.
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, std::size_t(n));
            }
        }
        // With WNOHANG this returns 0 while the child runs. Once it has ended, the call reaps it
        // and fills in the usage of that child alone.
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGTERM);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
    }
    ::close(out[0]);
    if (output != nullptr) {
        *output = text;
    }
    return usage.ru_maxrss;
}

int RunLaunch(const std::string& self, const std::string& korvan, int runs) {
    std::vector<double> shownMs;
    std::vector<double> rssAtShownMb;
    std::vector<double> mainMs;
    std::vector<double> applicationMs;
    std::vector<double> dialogMs;
    // CPU time of each step, and in all up to the paint.
    std::vector<double> mainCpu;
    std::vector<double> applicationCpu;
    std::vector<double> dialogCpu;
    std::vector<double> paintCpu;
    std::vector<double> totalCpu;
    for (int i = 0; i < runs; ++i) {
        std::string out;
        (void)RunForRss({self, "--launch-child", std::to_string(MonotonicNs())}, 20, &out);
        double ms = 0;
        long rss = 0;
        double toMain = 0;
        double toApplication = 0;
        double toDialog = 0;
        double cpu[4] = {};
        // A child that failed or was stopped before its first paint yields fewer than nine fields
        // and adds no sample, so the printed run count can be lower than the number asked for.
        if (std::sscanf(out.c_str(), "%lf %ld %lf %lf %lf %lf %lf %lf %lf", &ms, &rss, &toMain,
                        &toApplication, &toDialog, &cpu[0], &cpu[1], &cpu[2], &cpu[3]) == 9) {
            mainCpu.push_back(cpu[0]);
            // Running totals become steps: totals of 20, 45, 70 and 90 ms are stored as 20, 25, 25
            // and 20. Each step gets its own median later, so the medians need not add up to that
            // of the total.
            applicationCpu.push_back(cpu[1] - cpu[0]);
            dialogCpu.push_back(cpu[2] - cpu[1]);
            paintCpu.push_back(cpu[3] - cpu[2]);
            totalCpu.push_back(cpu[3]);
            shownMs.push_back(ms);
            rssAtShownMb.push_back(double(rss) / 1024.0);
            mainMs.push_back(toMain);
            applicationMs.push_back(toApplication - toMain);
            dialogMs.push_back(toDialog - toApplication);
        }
    }
    std::printf(
        "launch -> window drawn (%zu runs): median %.1f ms, max %.1f ms; peak RSS when "
        "drawn %.1f MiB\n",
        shownMs.size(), Percentile(shownMs, 0.5), Percentile(shownMs, 1.0),
        Percentile(rssAtShownMb, 0.5));
    std::printf(
        "  medians: spawn -> main %.1f ms, application object %.1f ms, main window built "
        "%.1f ms\n",
        Percentile(mainMs, 0.5), Percentile(applicationMs, 0.5), Percentile(dialogMs, 0.5));
    std::printf(
        "  CPU time, medians: %.1f ms in all to the paint: before main %.1f ms, application "
        "object %.1f ms, main window built %.1f ms, shown and painted %.1f ms\n",
        Percentile(totalCpu, 0.5), Percentile(mainCpu, 0.5), Percentile(applicationCpu, 0.5),
        Percentile(dialogCpu, 0.5), Percentile(paintCpu, 0.5));
    // The program has no first-paint exit of its own here, so it is stopped after 3 s; its output
    // is read and dropped.
    if (!korvan.empty()) {
        const long rss = RunForRss({korvan}, 3, nullptr);
        std::printf("korvan itself, run for 3 s: peak RSS %.1f MiB\n", double(rss) / 1024.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the options are parsed, since RunLaunch starts this same program with exactly
    // these two arguments.
    if (argc == 3 && std::strcmp(argv[1], "--launch-child") == 0) {
        return LaunchChild(argc, argv, std::strtol(argv[2], nullptr, 10));
    }
    std::string simPath;
    std::string korvan;
    bool launch = false;
    int exchanges = 20;
    int runs = 10;
    double idleSeconds = 60;
    bool caretAlwaysBlinks = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option at the very end gets an empty value, which atoi and atof turn into 0: no runs,
        // or no idle measurement.
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--sim") {
            simPath = value;
            ++i;
        } else if (arg == "--launch") {
            launch = true;
            korvan = value;
            ++i;
        } else if (arg == "--exchanges") {
            exchanges = std::atoi(value);
            ++i;
        } else if (arg == "--runs") {
            runs = std::atoi(value);
            ++i;
        } else if (arg == "--caret-always-blinks") {
            caretAlwaysBlinks = true;
        } else if (arg == "--idle-seconds") {
            idleSeconds = std::atof(value);
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s --sim PATH [--exchanges N] [--idle-seconds S] "
                         "[--caret-always-blinks]\n"
                         "       %s --launch KORVAN_PATH [--runs N]\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    // Takes precedence when --sim is given too. No application object is made here, as each child
    // builds its own.
    if (launch) {
        return RunLaunch(argv[0], korvan, runs);
    }
    InitActiveCodePage();
    QApplication app(argc, argv);
    return RunExchanges(simPath, exchanges, idleSeconds, caretAlwaysBlinks);
}
