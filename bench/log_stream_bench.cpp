// A unit that streams numbered trace lines at a steady rate for a long time, against the
// window (its log pane and log file) or against korvan-cli monitor: resident memory over time,
// CPU per line, lines lost (the numbers), and whether the log file holds every line.
//   korvan_log_stream_bench [--rate N] [--seconds S] [--sample-seconds S] [--folder DIR]
//                           [--hidden 1] [--log-file 0]
//   korvan_log_stream_bench --monitor KORVAN_CLI_PATH [same options]
//   korvan_log_stream_bench --compare ROUNDS [--rate N] [--seconds S] ...
// --compare runs the window and, as its floor, a bare QPlainTextEdit of the pane's size fed the
// same lines from the same kind of unit (decoded, stamped, appended, bounded to the same
// number of lines), one after the other ROUNDS times, and prints CPU per line for each with
// the median and the spread.
// The window runs on whatever Qt platform is set (QT_QPA_PLATFORM=offscreen without a display).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "platform/code_page.h"
#include "shell/korvan_dlg.h"
#include "shell/log_pane.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Every parameter, so that the window takes the report and the exchange settles in Editing.
const char kReport[] =
    R"({"cmd":1,"sn":"BENCH-0001","ap":"cmnet","user":"u","pass":"p","addr0":"a.example",)"
    R"("port0":6100,"addr1":"b.example","port1":6101,"addr2":"","port2":0,"addr3":"",)"
    R"("port3":0,"boot":"REG","heartbeat":"HB","hbperiod":60,"rsopt":1,"br232":9600,)"
    R"("br485":9600,"outon":"ON","outoff":"OFF","inon":"IN1","inoff":"IN0"})";

struct Options {
    int rate = 500;
    int seconds = 600;
    int sampleSeconds = 10;
    std::string folder;
    std::string monitor;  // korvan-cli's path: measure it instead of the window
    bool hidden = false;  // the window not shown: what the drawing costs, by difference
    bool logFile = true;
    int compareRounds = 0;  // window against the bare pane, this many times each
};

// What one run measured.
struct Round {
    double usPerLine = 0;
    long rssKb = 0;
    long long lines = 0;
    bool ok = false;
};

double CpuSecondsOfProcess() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long RssKb(pid_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// user + system CPU of another process, in seconds.
double CpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The unit: the far end of a pseudo-terminal, answering the handshake with a report and
// sending trace lines "#N ..." at the rate from the first handshake on, on a schedule of its
// own, so that a slow reader cannot slow the stream.
class Streamer {
public:
    explicit Streamer(int rate) : m_rate(rate) {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
            return;
        }
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        // Kept open, so that the master never sees a hang-up between the opens of a reader.
        m_slave = slave;
        m_path = name;
        m_thread = std::thread([this] { Run(); });
    }
    ~Streamer() {
        Stop();
        if (m_master >= 0) {
            ::close(m_master);
        }
        if (m_slave >= 0) {
            ::close(m_slave);
        }
    }
    // Sends no more lines; the pseudo-terminal stays open.
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    [[nodiscard]] const std::string& Path() const { return m_path; }
    [[nodiscard]] long long Sent() const { return m_sent.load(); }
    [[nodiscard]] double CpuSeconds() const { return m_cpu.load(); }
    [[nodiscard]] bool Streaming() const { return m_streaming.load(); }
    [[nodiscard]] long long Stalls() const { return m_stalls.load(); }

private:
    // The whole block, also when a stop comes meanwhile: the lines are counted as sent.
    void Write(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (done < bytes.size() && Clock::now() < deadline) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
            } else {
                // The reader is behind and the pseudo-terminal is full.
                ++m_stalls;
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
    }

    void Run() {
        std::string heard;
        Clock::time_point start{};
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / m_rate);
        while (!m_stop.load()) {
            pollfd p{m_master, POLLIN, 0};
            int waitMs = 50;
            if (m_streaming.load()) {
                // Rounded up: a wait of 0 would spin until the line is due.
                const auto due = start + period * (m_sent.load() + 1);
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
                waitMs = int(std::max<long long>(0, left.count()));
            }
            if (::poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN) != 0) {
                char buffer[256];
                const ssize_t n = ::read(m_master, buffer, sizeof buffer);
                if (n > 0) {
                    heard.append(buffer, std::size_t(n));
                    if (heard.find(HANDSHAKE_TEXT) != std::string::npos) {
                        heard.clear();
                        Write(EncodeFrame(kReport));
                        if (!m_streaming.load()) {
                            start = Clock::now();
                            m_streaming.store(true);
                        }
                    } else if (heard.size() > 64) {
                        heard.erase(0, heard.size() - 16);
                    }
                }
            }
            if (m_streaming.load()) {
                // Every line that is due, numbered from 1.
                const long long due = (Clock::now() - start) / period;
                std::vector<std::uint8_t> batch;
                long long next = m_sent.load() + 1;
                for (; next <= due; ++next) {
                    const std::string payload = R"({"cmd":255,"trace":"#)" + std::to_string(next) +
                                                R"( CSQ:21,99 REG:1 server:a.example:6100 up"})";
                    const auto frame = EncodeFrame(payload);
                    batch.insert(batch.end(), frame.begin(), frame.end());
                }
                if (!batch.empty()) {
                    Write(batch);
                    m_sent.store(next - 1);
                }
            }
            m_cpu.store(ThreadCpuSeconds());
        }
    }

    int m_rate;
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_streaming{false};
    std::atomic<long long> m_sent{0};
    std::atomic<long long> m_stalls{0};
    std::atomic<double> m_cpu{0};
};

// The numbers "#N" found in text, one per line, checked to run 1, 2, 3, ...
struct Sequence {
    long long last = 0;
    long long gaps = 0;
    long long outOfOrder = 0;
    void See(long long n) {
        if (n == last + 1) {
            last = n;
        } else if (n > last + 1) {
            gaps += n - last - 1;
            last = n;
        } else {
            ++outOfOrder;
        }
    }
};

Sequence CheckLines(const std::string& text) {
    Sequence sequence;
    for (std::size_t at = text.find("TRACE:#"); at != std::string::npos;
         at = text.find("TRACE:#", at + 7)) {
        sequence.See(std::atoll(text.c_str() + at + 7));
    }
    return sequence;
}

std::string ReadFiles(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".log") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// The window counts the numbered lines its exchange logs.
class CountingDlg : public CKorvanDlg {
public:
    using CKorvanDlg::CKorvanDlg;
    Sequence shown;
    void SessionLog(const SessionLine& line) override {
        CKorvanDlg::SessionLog(line);
        if (!line.args.empty() && line.args[0].rfind(u"TRACE:#", 0) == 0) {
            long long n = 0;
            for (std::size_t i = 7;
                 i < line.args[0].size() && line.args[0][i] >= u'0' && line.args[0][i] <= u'9';
                 ++i) {
                n = n * 10 + (line.args[0][i] - u'0');
            }
            shown.See(n);
        }
    }
};

void PrintHeader() {
    std::printf("%8s %10s %10s %9s %12s\n", "time_s", "lines", "rss_kb", "cpu_s", "us_per_line");
}

void PrintSample(double t, long long lines, long rss, double cpu) {
    std::printf("%8.0f %10lld %10ld %9.2f %12.1f\n", t, lines, rss, cpu,
                lines > 0 ? cpu / double(lines) * 1e6 : 0.0);
    std::fflush(stdout);
}

Round RunWindow(const Options& options, QSize* paneSize = nullptr) {
    Round result;
    Streamer unit(options.rate);
    if (unit.Path().empty()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return result;
    }
    CountingDlg dialog(QString::fromStdString(unit.Path()),
                       [](std::vector<SSerInfo>& ports) { ports.clear(); });
    dialog.SetLogFolder(QString::fromStdString(options.folder));
    dialog.SetLogToFile(options.logFile);
    if (!options.hidden) {
        dialog.show();
    }
    dialog.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    if (!WaitUntil([&] { return unit.Streaming(); }, 10000)) {
        std::fprintf(stderr, "the window never asked\n");
        return result;
    }
    std::printf("window: %d lines/s for %d s, pane bound %d lines, log folder %s\n", options.rate,
                options.seconds, dialog.Log().MaxLines(), options.folder.c_str());
    PrintHeader();
    const Clock::time_point start = Clock::now();
    const double cpuStart = CpuSecondsOfProcess() - unit.CpuSeconds();
    for (int t = options.sampleSeconds; t <= options.seconds; t += options.sampleSeconds) {
        Idle(int(std::chrono::duration_cast<std::chrono::milliseconds>(
                     start + std::chrono::seconds(t) - Clock::now())
                     .count()));
        PrintSample(t, dialog.shown.last, RssKb(0),
                    CpuSecondsOfProcess() - unit.CpuSeconds() - cpuStart);
    }
    const double cpu = CpuSecondsOfProcess() - unit.CpuSeconds() - cpuStart;
    result.lines = dialog.shown.last;
    result.usPerLine = result.lines > 0 ? cpu / double(result.lines) * 1e6 : 0.0;
    result.rssKb = RssKb(0);
    unit.Stop();
    const long long sent = unit.Sent();
    // The lines already on the line reach the window.
    WaitUntil([&] { return dialog.shown.last >= sent; }, 10000);
    // The file holds every line the pane shows; the last ones may still wait for their frame.
    dialog.Log().Flush();
    const Sequence file = CheckLines(ReadFiles(options.folder));
    std::printf(
        "sent %lld, shown %lld (gaps %lld, out of order %lld), log file %lld "
        "(gaps %lld, out of order %lld), writer stalls %lld, pane lines %d, dropped %lld\n",
        sent, dialog.shown.last, dialog.shown.gaps, dialog.shown.outOfOrder, file.last, file.gaps,
        file.outOfOrder, unit.Stalls(), int(dialog.Log().Edit()->document()->blockCount()),
        dialog.Log().DroppedLines());
    if (paneSize != nullptr) {
        *paneSize = dialog.Log().Edit()->size();
    }
    dialog.done(0);
    const bool fileComplete = !options.logFile || (file.gaps == 0 && file.last == sent);
    result.ok = dialog.shown.gaps == 0 && fileComplete;
    return result;
}

// The floor: a bare QPlainTextEdit of the pane's size, bounded to as many lines, fed the same
// trace lines from the same kind of unit, read as they come and decoded, with the same stamp.
Round RunFloor(const Options& options, QSize paneSize) {
    Round result;
    Streamer unit(options.rate);
    const int fd = ::open(unit.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", unit.Path().c_str());
        return result;
    }
    QPlainTextEdit edit;
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.document()->setUndoRedoEnabled(false);
    edit.setMaximumBlockCount(LogPane::DEFAULT_MAX_LINES);
    edit.resize(paneSize);
    if (!options.hidden) {
        edit.show();
    }
    FrameDecoder decoder;
    Sequence shown;
    const auto onPayload = [&](const char* payload) {
        static constexpr char kTrace[] = R"("trace":")";
        const char* text = std::strstr(payload, kTrace);
        if (text == nullptr) {
            return;  // the report
        }
        text += sizeof kTrace - 1;
        const char* end = std::strchr(text, '"');
        if (end == nullptr) {
            return;
        }
        shown.See(std::atoll(text + 1));
        char stamp[16];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%H:%M:%S  ", &local);
        edit.appendPlainText(QString::fromLatin1(stamp) + QStringLiteral("TRACE:") +
                             QString::fromUtf8(text, int(end - text)));
    };
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        std::uint8_t bytes[4096];
        for (ssize_t n; (n = ::read(fd, bytes, sizeof bytes)) > 0;) {
            FeedFrameDecoder(decoder, bytes, std::size_t(n), onPayload);
        }
    });
    (void)!::write(fd, HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
    if (!WaitUntil([&] { return unit.Streaming(); }, 10000)) {
        std::fprintf(stderr, "the unit never streamed\n");
        ::close(fd);
        return result;
    }
    const Clock::time_point start = Clock::now();
    const double cpuStart = CpuSecondsOfProcess() - unit.CpuSeconds();
    Idle(int(std::chrono::duration_cast<std::chrono::milliseconds>(
                 start + std::chrono::seconds(options.seconds) - Clock::now())
                 .count()));
    const double cpu = CpuSecondsOfProcess() - unit.CpuSeconds() - cpuStart;
    result.lines = shown.last;
    result.usPerLine = result.lines > 0 ? cpu / double(result.lines) * 1e6 : 0.0;
    result.rssKb = RssKb(0);
    result.ok = shown.gaps == 0 && shown.outOfOrder == 0;
    unit.Stop();
    notifier.setEnabled(false);
    ::close(fd);
    return result;
}

// "median (min to max)" of the figures.
std::string Spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.1f (%.1f to %.1f)", median, values.front(), values.back());
    return text;
}

// The window and the bare pane, taking turns, each round with a log folder of its own.
int RunCompare(const Options& options) {
    std::vector<double> window;
    std::vector<double> floor;
    std::vector<double> ratio;
    bool ok = true;
    std::printf("%5s %14s %14s %14s %14s %7s\n", "round", "window_us/line", "window_rss_kb",
                "bare_us/line", "bare_rss_kb", "ratio");
    for (int round = 1; round <= options.compareRounds; ++round) {
        Options own = options;
        own.folder = options.folder + "/round-" + std::to_string(round);
        std::filesystem::create_directories(own.folder);
        QSize paneSize(600, 200);
        const Round w = RunWindow(own, &paneSize);
        const Round f = RunFloor(own, paneSize);
        ok = ok && w.ok && f.ok;
        window.push_back(w.usPerLine);
        floor.push_back(f.usPerLine);
        ratio.push_back(f.usPerLine > 0 ? w.usPerLine / f.usPerLine : 0);
        std::printf("%5d %14.1f %14ld %14.1f %14ld %7.2f  (pane %dx%d, lines %lld / %lld)\n", round,
                    w.usPerLine, w.rssKb, f.usPerLine, f.rssKb, ratio.back(), paneSize.width(),
                    paneSize.height(), w.lines, f.lines);
        std::fflush(stdout);
    }
    std::printf(
        "CPU per line, median (min to max) of %d rounds: window %s us, bare pane %s us, "
        "window / bare %s\n",
        options.compareRounds, Spread(window).c_str(), Spread(floor).c_str(),
        Spread(ratio).c_str());
    return ok ? 0 : 1;
}

int RunMonitor(const Options& options) {
    Streamer unit(options.rate);
    const std::string log = options.folder + "/monitor.log";
    std::vector<std::string> args{options.monitor, "monitor", unit.Path(), "--log", log};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.folder + "/monitor.out";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const Clock::time_point asked = Clock::now();
    while (!unit.Streaming() && Clock::now() - asked < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("korvan-cli monitor: %d lines/s for %d s, output to a file, --log %s\n",
                options.rate, options.seconds, log.c_str());
    PrintHeader();
    const Clock::time_point start = Clock::now();
    const double cpuStart = CpuSecondsOf(pid);
    for (int t = options.sampleSeconds; t <= options.seconds; t += options.sampleSeconds) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        PrintSample(t, unit.Sent(), RssKb(pid), CpuSecondsOf(pid) - cpuStart);
    }
    unit.Stop();
    const long long sent = unit.Sent();
    // Time for the last lines to pass, then the end and its summary.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(log, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const Sequence file = CheckLines(text.str());
    const std::string all = text.str();
    const std::size_t summary = all.rfind("monitor ended");
    std::printf("sent %lld, log file %lld (gaps %lld, out of order %lld), exit %d\n%s", sent,
                file.last, file.gaps, file.outOfOrder, WEXITSTATUS(status),
                summary != std::string::npos ? all.substr(summary).c_str() : "no summary\n");
    return file.gaps == 0 && file.last == sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    InitActiveCodePage();
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--rate") {
            options.rate = std::max(1, std::atoi(value));
        } else if (name == "--seconds") {
            options.seconds = std::max(1, std::atoi(value));
        } else if (name == "--sample-seconds") {
            options.sampleSeconds = std::max(1, std::atoi(value));
        } else if (name == "--folder") {
            options.folder = value;
        } else if (name == "--monitor") {
            options.monitor = value;
        } else if (name == "--hidden") {
            options.hidden = std::string(value) == "1";
        } else if (name == "--log-file") {
            options.logFile = std::string(value) != "0";
        } else if (name == "--compare") {
            options.compareRounds = std::max(1, std::atoi(value));
        }
    }
    if (options.folder.empty()) {
        options.folder =
            QDir::tempPath().toStdString() + "/korvan-log-stream-" + std::to_string(::getpid());
    }
    std::filesystem::create_directories(options.folder);
    if (!options.monitor.empty()) {
        return RunMonitor(options);
    }
    QApplication app(argc, argv);
    if (options.compareRounds > 0) {
        return RunCompare(options);
    }
    return RunWindow(options).ok ? 0 : 1;
}
