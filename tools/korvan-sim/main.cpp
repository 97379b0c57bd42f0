/*
 * Reads the options and saved parameters, opens a pseudo-terminal or a serial device and serves it
 * from one loop until a terminating signal. Each pass hands the unit the input and the time that
 * are due, lets the network side act, and sleeps in poll until the earliest deadline or event.
 * What the client writes waits in Inbound for its time on the line before the unit gets it;
 * WireOutput holds the other direction. Signals arrive as a byte on a pipe, so the loop ends by
 * returning and destructors, such as the link's, still run.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "event_log.h"
#include "line.h"
#include "network_side.h"
#include "options.h"
#include "platform/code_page.h"
#include "unit.h"
#include "unit_state.h"
#include "wire_output.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How often a pseudo-terminal without a client is looked at again: its master reports
// POLLHUP without pause until someone opens the other end.
constexpr auto kHangupRecheck = std::chrono::milliseconds(20);

int g_signalPipeWrite = -1;

// Calls only write, which a signal handler may use. errno is put back because the signal may land
// between a failing call and the code that reads its errno. A full pipe drops the byte, but those
// already in it wake the loop just the same.
void OnTerminatingSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipeWrite, &byte, 1);
    errno = savedErrno;
}

// On false, errno still holds the cause, which main prints. With SIGPIPE ignored, a write to a
// closed pipe fails with EPIPE instead of ending the process.
bool InstallSignalHandlers(UniqueFd& signalRead, UniqueFd& signalWrite) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    signalRead = UniqueFd(fds[0]);
    signalWrite = UniqueFd(fds[1]);
    // Set before the handlers go in, since a signal may arrive right after sigaction.
    g_signalPipeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = OnTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// A symlink to the pseudo-terminal, replaced atomically and removed again only while it
// still points at this run's terminal.
class LinkGuard {
public:
    LinkGuard(std::string linkPath, std::string target)
        : m_linkPath(std::move(linkPath)), m_target(std::move(target)) {}
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;
    ~LinkGuard() {
        if (m_made && PointsAtTarget()) {
            ::unlink(m_linkPath.c_str());
        }
    }

    [[nodiscard]] bool Make(std::string& errorText) {
        struct stat existing {};
        // lstat looks at the link itself, so a dangling link left by an earlier run counts as a
        // symlink and is replaced, while a regular file, which rename would overwrite, is refused.
        if (::lstat(m_linkPath.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
            errorText = m_linkPath + " exists and is not a symlink";
            return false;
        }
        // symlink cannot replace an existing name, but rename can in one step, so a client finds
        // the old link or the new one. For /tmp/unit and process 4321 the link is first made as
        // /tmp/unit.tmp.4321.
        const std::string temporary = m_linkPath + ".tmp." + std::to_string(::getpid());
        ::unlink(temporary.c_str());
        if (::symlink(m_target.c_str(), temporary.c_str()) != 0) {
            errorText = temporary + ": " + std::strerror(errno);
            return false;
        }
        if (::rename(temporary.c_str(), m_linkPath.c_str()) != 0) {
            // Formatted before the unlink, which may change errno.
            errorText = m_linkPath + ": " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
        m_made = true;
        return true;
    }

private:
    [[nodiscard]] bool PointsAtTarget() const {
        // readlink cuts a long target short without saying so. The spare room makes a longer one
        // show: for /dev/pts/5 (10 characters, buffer 12) a link to /dev/pts/57 returns 11
        // characters and does not compare equal.
        std::vector<char> buffer(m_target.size() + 2);
        const ssize_t n = ::readlink(m_linkPath.c_str(), buffer.data(), buffer.size());
        return n >= 0 && std::string(buffer.data(), static_cast<std::size_t>(n)) == m_target;
    }

    std::string m_linkPath;
    std::string m_target;
    bool m_made = false;
};

// The timeout for poll: -1 sleeps until a descriptor is ready, 0 only looks, and 0.3 ms to go
// gives 1. The cap of a minute keeps the value within an int; waking early only costs a pass that
// works out the timeout again.
int TimeoutMs(SimClock::time_point now, std::optional<SimClock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    if (*deadline <= now) {
        return 0;
    }
    // Rounded up, so a wake-up never comes before the deadline and spins.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    return static_cast<int>(std::min<long long>(wait.count(), 60'000));
}

std::optional<SimClock::time_point> Earliest(std::optional<SimClock::time_point> a,
                                             std::optional<SimClock::time_point> b) {
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return std::min(*a, *b);
}

struct LineTiming {
    int rate;
    bool garbled;                       // the unit runs at another rate than the line
    std::chrono::nanoseconds byteTime;  // 0: not paced
};

// A line rate in the options overrides the line's own, and a unit rate of 0 never counts as a
// mismatch. With the unit at 9600 and a line at 115200, garbled is true.
LineTiming TimingOf(const SimOptions& options, const Line& line) {
    const int rate = options.lineRate != 0 ? options.lineRate : line.Rate();
    return {rate, options.unitRate != 0 && rate != options.unitRate,
            options.instant ? std::chrono::nanoseconds(0) : ByteTime(rate)};
}

// What the client wrote, as the unit hears it: each byte once its 10 bit times on the line
// have passed, and garbage when the two ends run at different rates.
class Inbound {
public:
    void Receive(const std::uint8_t* bytes, std::size_t count, SimClock::time_point now,
                 std::chrono::nanoseconds byteTime, bool garbled, std::mt19937_64& random) {
        // Starts at 1 because XOR with 0 would leave the byte as it was.
        std::uniform_int_distribution<int> flip(1, 255);
        for (std::size_t i = 0; i < count; ++i) {
            // A byte starts when the one before it has ended, or now on an idle line. At 1 ms a
            // byte, three bytes read at 0 ms are heard at 1, 2 and 3 ms, and one read at 1.5 ms is
            // heard at 4 ms.
            m_clock = std::max(m_clock, now) + byteTime;
            const auto byte =
                garbled ? static_cast<std::uint8_t>(bytes[i] ^ flip(random)) : bytes[i];
            m_bytes.push_back({byte, m_clock});
        }
    }
    // Hands the unit every byte heard by now.
    void Deliver(Unit& unit, SimClock::time_point now) {
        std::vector<std::uint8_t> heard;
        while (!m_bytes.empty() && m_bytes.front().at <= now) {
            heard.push_back(m_bytes.front().byte);
            m_bytes.pop_front();
        }
        if (!heard.empty()) {
            unit.OnInput(heard.data(), heard.size(), now);
        }
    }
    [[nodiscard]] std::optional<SimClock::time_point> NextDue() const {
        return m_bytes.empty() ? std::nullopt : std::optional(m_bytes.front().at);
    }
    void Clear() { m_bytes.clear(); }

private:
    struct Heard {
        std::uint8_t byte;
        SimClock::time_point at;
    };
    std::deque<Heard> m_bytes;
    SimClock::time_point m_clock{};
};

int Fail(const std::string& text) {
    std::fprintf(stderr, "korvan-sim: %s\n", text.c_str());
    return kExitFailure;
}

// Serves the line until a terminating signal; returns the exit code.
int Serve(const SimOptions& options, Line& line, int signalFd, UnitParameters& parameters) {
    std::mt19937_64 random(options.seed);
    WireOutput output(options, random);
    Unit unit(options, parameters, output, random, SimClock::now());
    Inbound inbound;
    bool connected = false;
    std::vector<std::uint8_t> buffer(4096);
    // Declared after unit and connected, which its trace callback refers to, so it is destroyed
    // before them.
    std::optional<NetworkSide> network;
    if (options.network) {
        // Its trace lines reach the line only while someone listens there.
        network.emplace(options, parameters, [&unit, &connected](std::string_view text) {
            if (connected) {
                unit.Trace(text);
            }
        });
    }
    std::vector<pollfd> fds;
    int lastRate = -1;

    // The client may set its rate at any time; both directions follow it.
    LineTiming timing{};
    const auto followRate = [&] {
        timing = TimingOf(options, line);
        output.SetByteTime(timing.byteTime);
        output.SetGarbled(timing.garbled);
    };

    for (;;) {
        SimClock::time_point now = SimClock::now();
        if (!connected && line.ClientPresent()) {
            connected = true;
            unit.SetConnected(true, now);
        }
        followRate();
        if (timing.rate != lastRate && connected) {
            lastRate = timing.rate;
            LogEvent("line at " + std::to_string(timing.rate) + " baud" +
                     (options.instant ? " (not paced)" : "") +
                     (timing.garbled ? ", the unit at " + std::to_string(options.unitRate) +
                                           ": garbage both ways"
                                     : ""));
        }
        // Input due by now reaches the unit before its timers run; the network side follows, so it
        // sees a restart that began on this pass.
        inbound.Deliver(unit, now);
        unit.OnTime(now);
        if (network) {
            network->OnTime(now, unit.Restarting());
        }

        std::optional<SimClock::time_point> deadline =
            Earliest(unit.NextDeadline(), inbound.NextDue());
        // Places 0 and 1 are fixed: the signal pipe, and the line, which stays -1 and is skipped
        // by poll without a client. The network side's entries start at 2, where OnPoll is given
        // them. Rebuilding the list also zeroes the old results.
        fds.assign({{signalFd, POLLIN, 0}, {-1, 0, 0}});
        nfds_t count = 1;
        if (connected) {
            fds[1].fd = line.Fd();
            const auto due = output.NextDue();
            fds[1].events = POLLIN;
            // A line that can take bytes would end each poll at once, so POLLOUT is asked for only
            // when a byte is due; until then the wait is part of the deadline.
            if (due && *due <= now) {
                fds[1].events |= POLLOUT;
            }
            deadline = Earliest(deadline, due);
            count = 2;
        } else {
            deadline = Earliest(deadline, now + kHangupRecheck);
        }
        if (network) {
            network->AppendPollFds(fds);
            deadline = Earliest(deadline, network->NextDeadline());
        }
        // An interrupted poll goes on with no results set; the byte a handler wrote is found on
        // the next pass.
        if (::poll(fds.data(), fds.size(), TimeoutMs(now, deadline)) < 0 && errno != EINTR) {
            return Fail(std::string("poll: ") + std::strerror(errno));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            LogEvent("terminating signal: exiting");
            return 0;
        }
        // Comes before the client check below, so the servers are attended to with nobody on the
        // line.
        if (network) {
            network->OnPoll(fds.data() + 2, fds.size() - 2, SimClock::now());
        }
        if (count < 2) {
            continue;
        }
        // Taken again because poll may have slept, and inbound bytes are timed from here.
        now = SimClock::now();
        bool hungUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // A client sets its rate before it writes, perhaps while this loop slept: the
            // bytes it wrote are timed at the rate read after they arrived.
            followRate();
            for (;;) {
                // Reads until the non-blocking line is empty; that gives EAGAIN, which leaves the
                // loop without counting as a hang-up.
                const ssize_t n = ::read(line.Fd(), buffer.data(), buffer.size());
                if (n > 0) {
                    inbound.Receive(buffer.data(), static_cast<std::size_t>(n), now,
                                    timing.byteTime, timing.garbled, random);
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // A pseudo-terminal whose client closed reads EIO; a device reads 0 or EIO
                // when it is unplugged.
                hungUp = hungUp || n == 0 || errno == EIO;
                break;
            }
        }
        if (!hungUp && output.Pending()) {
            if (output.WriteDue(line.Fd(), now) == WireOutput::WriteStatus::Failed) {
                hungUp = errno == EIO;
                if (!hungUp) {
                    return Fail(line.Path() + ": write: " + std::strerror(errno));
                }
            }
        }
        if (hungUp) {
            if (!line.IsPseudoTerminal()) {
                return Fail(line.Path() + ": the device has gone");
            }
            connected = false;
            // Makes the next client's rate be logged even if it equals the last one's. What is
            // queued in either direction is dropped before the unit hears that the client has
            // gone.
            lastRate = -1;
            output.Clear();
            inbound.Clear();
            line.DiscardUndelivered();
            unit.SetConnected(false, now);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParsedOptions parsed = ParseOptions(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "korvan-sim: %s\n", parsed.error.c_str());
        return kExitUsage;
    }
    const SimOptions& options = parsed.options;
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (!options.devicePath.empty() && !IsSupportedBaud(options.baud)) {
        std::fprintf(stderr, "korvan-sim: --baud %d is not a rate a serial device supports\n",
                     options.baud);
        return kExitUsage;
    }
    EnableEventLog(options.verbose);

    InitActiveCodePage();
    if (!options.encoding.empty() && !SetActiveCodePage(options.encoding)) {
        std::fprintf(stderr, "korvan-sim: --encoding: unknown character set \"%s\"\n",
                     options.encoding.c_str());
        return kExitUsage;
    }
    // A unit whose texts cannot be converted would report blanks and store them.
    if (const CodePageAvailability codePage = ActiveCodePageAvailability(); !codePage.usable) {
        std::fprintf(stderr,
                     "korvan-sim: texts in %s cannot be converted on this system (its "
                     "character-set converters are missing%s%s)\n",
                     codePage.name.c_str(), codePage.converterFolder.empty() ? "" : " from ",
                     codePage.converterFolder.c_str());
        return kExitFailure;
    }

    UnitParameters parameters;
    if (!options.statePath.empty()) {
        std::string content;
        std::string errorText;
        const FileRead read = ReadWholeFile(options.statePath, content, errorText);
        if (read == FileRead::Failed) {
            std::fprintf(stderr, "korvan-sim: --state %s: %s\n", options.statePath.c_str(),
                         errorText.c_str());
            return kExitUsage;
        }
        if (read == FileRead::Read) {
            if (errorText = parameters.LoadStateJson(content); !errorText.empty()) {
                std::fprintf(stderr, "korvan-sim: --state %s: %s\n", options.statePath.c_str(),
                             errorText.c_str());
                return kExitUsage;
            }
            LogEvent("parameters read from " + options.statePath);
        }
    }

    // Set up before the line and the link exist: a signal during start-up waits in the pipe for
    // Serve's first poll, and the link is still removed on the way out.
    UniqueFd signalRead;
    UniqueFd signalWrite;
    if (!InstallSignalHandlers(signalRead, signalWrite)) {
        return Fail(std::string("signal handling: ") + std::strerror(errno));
    }

    std::string errorText;
    const std::unique_ptr<Line> line =
        options.devicePath.empty() ? Line::OpenPseudoTerminal(errorText)
                                   : Line::OpenDevice(options.devicePath, options.baud, errorText);
    if (!line) {
        return Fail(errorText);
    }
    // Declared after line, so the link goes before the terminal it points at is closed.
    std::optional<LinkGuard> link;
    if (!options.linkPath.empty()) {
        link.emplace(options.linkPath, line->Path());
        if (!link->Make(errorText)) {
            return Fail("--link: " + errorText);
        }
    }
    // Printed once the link is in place, so a program waiting for this text can open either path.
    // Without the flush it would stay in the buffer while the loop runs if stdout is a pipe.
    std::printf("%s\n", line->Path().c_str());
    std::fflush(stdout);
    LogEvent("serving " + line->Path() + " in " + ActiveCodePageName() + ", seed " +
             std::to_string(options.seed));

    return Serve(options, *line, signalRead.Get(), parameters);
}
