// korvan-cli listen under load: N simulated units on loopback, each registering and then
// sending a heartbeat every second, against the real program. Measures the accept rate, the
// listener's CPU and its own memory per unit (resident memory over the idle listener's), and
// checks that every heartbeat was counted for the unit that sent it. --baseline runs the same
// load against a plain epoll server that reads and discards, for scale.
//
//   korvan_listen_bench [--units N] [--seconds S] [--baseline]
//
// Loopback only, bounded: it stops by itself (an alarm ends it after 10 minutes whatever
// happens). It raises its limit on open files to the hard limit, which korvan-cli inherits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. SpawnListener passes it on, so the listener gets
// the same environment as the benchmark.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The load to apply. main lowers units when the limit on open files cannot carry that many.
struct Options {
    int units = 10000;
    int seconds = 30;
    bool baseline = false;
};

// Derives the serial number from the unit's index, so each unit has its own: 42 gives "BN000042".
// The same string goes into the start-up packet and the heartbeats, and is the key for looking up
// the counts afterwards.
std::string Serial(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "BN%06d", i);
    return text;
}

// Returns the user and system CPU time the process has used so far, in clock ticks, or -1 when its
// stat file cannot be read. Only the difference between two calls is of use here.
long ProcTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are split only after the last closing one.
    const auto close = content.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::vector<std::string> fields;
    std::string field;
    // Skips the parenthesis and the space after it. The first field collected is then field 3, so
    // field n is at index n - 3: 14 is at 11 and 15 at 12.
    for (std::size_t i = close + 2; i < content.size(); ++i) {
        if (content[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += content[i];
        }
    }
    // After the name: state is field 3 of stat(5); utime and stime are 14 and 15.
    return fields.size() > 13 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

// Finds the line that starts with key, which must include the colon, and returns its number. For
// "VmRSS:", atol skips the padding before the number and stops at the unit after it. Gives -1 when
// there is no such line, for example once the process has ended.
long ProcKib(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(key) + 1);
        }
    }
    return -1;
}

// The plain server: accepts and reads, discarding everything, until SIGTERM.
[[noreturn]] void BaselineServer(int listenFd) {
    const int epoll = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listenFd, &event);
    std::vector<epoll_event> ready(256);
    char buffer[4096];
    for (;;) {
        // A timeout gives 0 and an interrupted wait gives -1; in both cases the loop below does
        // nothing and the wait starts again.
        const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 1000);
        for (int k = 0; k < n; ++k) {
            const int fd = ready[k].data.fd;
            if (fd == listenFd) {
                int client = 0;
                // One readiness event may stand for many waiting connections, so accept until none
                // is left. This relies on the listening socket being non-blocking; otherwise the
                // last call would hang and no client would be read.
                while ((client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = client;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e);
                }
                continue;
            }
            // One read per event is enough: epoll is level-triggered here, so whatever exceeds the
            // buffer is reported again by the next wait.
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                ::close(fd);
            }
        }
    }
}

// The spawned listener and the benchmark's ends of its three standard streams. A pid of -1 means
// that it did not start.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

Child SpawnListener(const std::string& expectFile, int units) {
    int in[2];
    int out[2];
    int err[2];
    Child child;
    // Close-on-exec keeps the original pipe ends out of the listener. The copies that dup2 makes
    // on descriptors 0 to 2 do not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Port 0 lets the system choose a free port, which main then reads from the listener's
    // standard error. The unit limit is set 100 above the load, so that it does not turn units
    // away.
    std::vector<std::string> args = {
        KORVAN_CLI_PATH, "listen", "127.0.0.1:0", "--expect",
        expectFile,      "--json", "--max-units", std::to_string(units + 100)};
    std::vector<char*> argv;
    for (std::string& a : args) {
        // The pointers refer to the strings in args, which must stay unchanged until the spawn is
        // done.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed above, the listener holds the write end of its output, so its
    // exit shows up as end of file in ReadEvents.
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

// What the listener's JSON lines say, counted by a reader thread.
struct Tally {
    // Guards all the members below: the reader thread updates them while main polls the counts.
    std::mutex mutex;
    std::map<std::string, long> heartbeats;     // by serial number
    std::map<std::string, std::string> peerOf;  // serial number -> peer at registration
    long registered = 0;
    long misattributed = 0;  // a heartbeat whose peer is not the one its serial registered from
    std::map<std::string, long> flags;  // by event
    long other = 0;
};

// Cuts a string member out of a JSON line by plain search, which is cheaper than parsing. With key
// "event", the line {"event":"heartbeat"} gives heartbeat. It needs the compact form without
// spaces around the colon, does not undo escapes, and returns an empty string when the member is
// absent.
std::string Member(const std::string& line, const char* key) {
    const std::string needle = std::string("\"") + key + "\":\"";
    const auto at = line.find(needle);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + needle.size();
    return line.substr(start, line.find('"', start) - start);
}

// Runs on its own thread until the pipe ends or fails, adding each complete line to the tally.
void ReadEvents(int fd, Tally& tally) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        std::size_t end = 0;
        // Taken once per block read and not per line. It is released before the next read, which
        // may block, so main can look at the counts meanwhile.
        std::lock_guard lock(tally.mutex);
        while ((end = pending.find('\n', start)) != std::string::npos) {
            const std::string line = pending.substr(start, end - start);
            start = end + 1;
            const std::string event = Member(line, "event");
            const std::string serial = Member(line, "serial_number");
            const std::string peer = Member(line, "peer");
            if (line.find("\"flag\":true") != std::string::npos) {
                ++tally.flags[event];
            }
            if (event == "registered") {
                ++tally.registered;
                tally.peerOf[serial] = peer;
            } else if (event == "heartbeat") {
                ++tally.heartbeats[serial];
                const auto known = tally.peerOf.find(serial);
                // A heartbeat must come from the address and port its serial number registered
                // from. One that arrives before any registration counts as misattributed too.
                if (known == tally.peerOf.end() || known->second != peer) {
                    ++tally.misattributed;
                }
            } else if (event != "connected") {
                ++tally.other;
            }
        }
        // Drops the lines already counted and keeps an unfinished last one, which the next read
        // completes.
        pending.erase(0, start);
    }
}

int ConnectUnit(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and ends in the usage message.
        if (arg == "--units" && i + 1 < argc) {
            options.units = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--baseline") {
            options.baseline = true;
        } else {
            std::fprintf(stderr, "usage: %s [--units N] [--seconds S] [--baseline]\n", argv[0]);
            return 2;
        }
    }
    ::alarm(600);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Must come before either server is started, since a child process inherits the limit in force
    // at that moment.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Each side holds one descriptor per unit, plus a few of its own.
    const long most = static_cast<long>(files.rlim_cur) - 64;
    if (options.units > most) {
        std::printf("open-file limit %ld: %d units cannot be had, running %ld\n",
                    static_cast<long>(files.rlim_cur), options.units, most);
        options.units = static_cast<int>(most);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);

    pid_t server = -1;
    Child listener;
    Tally tally;
    std::thread reader;
    unsigned short port = 0;
    if (options.baseline) {
        // Non-blocking, as the accept loop of BaselineServer requires.
        const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd, 4096);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        // The bind left the port at 0, so the one the system chose is read back from the socket.
        port = ntohs(address.sin_port);
        // The socket is already listening at this point, so the parent can connect before the
        // child reaches its loop.
        server = ::fork();
        if (server == 0) {
            BaselineServer(listenFd);
        }
        ::close(listenFd);
    } else {
        const std::string expect =
            "/tmp/korvan-listen-bench-" + std::to_string(::getpid()) + ".json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the listener is started. The process id in the name keeps parallel
        // runs apart. The patterns describe the packets sent below, and the period of 1 matches
        // one heartbeat a second.
        std::ofstream(expect) << R"({"format":"korvan-parameters","version":1,)"
                                 R"("boot":"REG\\s\\r\\n","heartbeat":"HB\\s","hbperiod":1})";
        listener = SpawnListener(expect, options.units);
        if (listener.pid < 0) {
            std::fprintf(stderr, "cannot start %s\n", KORVAN_CLI_PATH);
            return 1;
        }
        std::string error;
        const auto deadline = Clock::now() + 10s;
        while (error.find("127.0.0.1:") == std::string::npos ||
               error.find(' ', error.find("127.0.0.1:")) == std::string::npos) {
            pollfd p{listener.err, POLLIN, 0};
            // The short poll timeout brings control back here so that the deadline is checked even
            // when the listener stays silent.
            if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0) {
                std::fprintf(stderr, "the listener did not say its port: %s\n", error.c_str());
                return 1;
            }
            char buffer[512];
            const ssize_t n =
                (p.revents & POLLIN) ? ::read(listener.err, buffer, sizeof buffer) : 0;
            if (n > 0) {
                error.append(buffer, static_cast<std::size_t>(n));
            }
        }
        port = static_cast<unsigned short>(std::stoi(error.substr(error.find("127.0.0.1:") + 10)));
        // Started before any unit connects, since a full output pipe would block the listener in
        // its writes and distort the measurement.
        reader = std::thread(ReadEvents, listener.out, std::ref(tally));
        std::remove(expect.c_str());
    }
    const pid_t measured = options.baseline ? server : listener.pid;
    std::this_thread::sleep_for(300ms);
    // Taken after a short pause and before the first connection: the base from which memory per
    // unit is reckoned.
    const long idleRss = ProcKib(measured, "VmRSS:");

    // Connect every unit and send its start-up packet.
    std::vector<int> fds;
    std::vector<std::string> serials;
    const auto connectStart = Clock::now();
    for (int i = 0; i < options.units; ++i) {
        const int fd = ConnectUnit(port);
        if (fd < 0) {
            std::printf("connection %d failed: %s; stopping there\n", i, std::strerror(errno));
            break;
        }
        fds.push_back(fd);
        serials.push_back(Serial(i));
        const std::string boot = "REG" + serials.back() + "\r\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, boot.data(), boot.size(), MSG_NOSIGNAL);
    }
    // From here on, the number of units really connected counts, which is lower than requested if
    // a connection failed.
    const int units = static_cast<int>(fds.size());
    double acceptSeconds = 0;
    if (!options.baseline) {
        const auto deadline = Clock::now() + 120s;
        for (;;) {
            {
                std::lock_guard lock(tally.mutex);
                if (tally.registered >= units) {
                    break;
                }
            }
            if (Clock::now() > deadline) {
                std::printf("not every unit registered within 120 s\n");
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // For the listener this lasts until it has reported the registrations, to within the 5 ms
    // polling step; for the baseline it covers only the connects and sends.
    acceptSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();

    // Heartbeats: each unit once a second, spread evenly over the second.
    std::vector<long> sent(fds.size(), 0);
    const auto beatStart = Clock::now() + 100ms;
    // CPU time is counted from 3 s into the heartbeats, so the burst of connections and
    // registrations does not weigh on the steady figure.
    const auto warm = beatStart + 3s;
    long ticksAtWarm = -1;
    long rssPeak = 0;
    double latest = 0;
    long lateOver100ms = 0;
    auto warmAt = warm;
    const long total = static_cast<long>(units) * options.seconds;
    for (long k = 0; k < total; ++k) {
        const int i = static_cast<int>(k % units);
        // Beat k belongs to unit k % units in second k / units. With 10000 units, beat 25000 is
        // unit 5000 in second 2, half a second in, so it is due 2.5 s after beatStart. The LL
        // makes the product 64 bits wide; as an int it would overflow from unit 2148 on.
        const auto due = beatStart + std::chrono::seconds(k / units) +
                         std::chrono::microseconds(1'000'000LL * i / units);
        // Beats due within a millisecond are sent at once. With 10000 units they are 100
        // microseconds apart, too close to sleep for each, so they go out in small groups.
        if (due > Clock::now() + 1ms) {
            std::this_thread::sleep_until(due);
        }
        // How late this machine let the simulated units be: their own jitter, which the
        // listener then measures as a period that wanders.
        const double late = std::chrono::duration<double>(Clock::now() - due).count();
        latest = std::max(latest, late);
        lateOver100ms += late > 0.1 ? 1 : 0;
        // Holds once, at the first beat after the warm-up. The real time is kept in warmAt because
        // this beat may itself be late.
        if (ticksAtWarm < 0 && Clock::now() >= warm) {
            ticksAtWarm = ProcTicks(measured);
            warmAt = Clock::now();
        }
        const std::string beat = "HB" + serials[static_cast<std::size_t>(i)];
        // Only a beat sent in full is counted, so a failed send is not later taken for one the
        // listener missed.
        if (::send(fds[static_cast<std::size_t>(i)], beat.data(), beat.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(beat.size())) {
            ++sent[static_cast<std::size_t>(i)];
        }
        // Samples memory once per round, about once a second, to keep the cost of reading /proc
        // out of the sending schedule.
        if (i == 0) {
            rssPeak = std::max(rssPeak, ProcKib(measured, "VmRSS:"));
        }
    }
    // Read before the wait below, so that ticks and window cover the same stretch of time.
    const long ticksAtEnd = ProcTicks(measured);
    const double window = std::chrono::duration<double>(Clock::now() - warmAt).count();
    long sentTotal = 0;
    for (const long x : sent) {
        sentTotal += x;
    }
    // The last beats reach the listener's output (a bounded wait).
    const auto drainEnd = Clock::now() + 20s;
    // Ends as soon as the counted beats reach the number sent. The baseline reports no events, so
    // it has nothing to wait for.
    while (!options.baseline && Clock::now() < drainEnd) {
        long counted = 0;
        {
            std::lock_guard lock(tally.mutex);
            for (const auto& [serial, n] : tally.heartbeats) {
                counted += n;
            }
        }
        if (counted >= sentTotal) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Ticks divided by hz are CPU seconds: 150 ticks at 100 per second over a 10 s window make 15
    // % of one core.
    const double cpu =
        100.0 * static_cast<double>(ticksAtEnd - ticksAtWarm) / static_cast<double>(hz) / window;
    const long rss = std::max(rssPeak, ProcKib(measured, "VmRSS:"));

    long missed = 0;
    long beats = 0;
    long misattributed = 0;
    std::string flags;
    if (!options.baseline) {
        std::lock_guard lock(tally.mutex);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A serial number that was not heard from is inserted here with a count of 0, so all
            // its beats show as missed.
            const long counted = tally.heartbeats[serials[i]];
            beats += counted;
            // Shortfall and excess are clamped per unit so that they cannot cancel out: 28 counted
            // of 30 sent is 2 missed, even if another unit has 2 too many.
            missed += std::max(0L, sent[i] - counted);
            misattributed += std::max(0L, counted - sent[i]);
        }
        misattributed += tally.misattributed;
        for (const auto& [event, count] : tally.flags) {
            flags += (flags.empty() ? "" : ", ") + std::to_string(count) + " " + event;
        }
    }
    // The units hang up only after the tally was evaluated, so events caused by the disconnects do
    // not enter the flags reported.
    for (const int fd : fds) {
        ::close(fd);
    }
    if (options.baseline) {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    } else {
        // Asks the listener to end through its standard input. The reader thread is still draining
        // its output meanwhile, so its last lines do not block it.
        [[maybe_unused]] const ssize_t n = ::write(listener.in, "quit\n", 5);
        int status = 0;
        ::waitpid(listener.pid, &status, 0);
        ::close(listener.out);
        reader.join();
    }
    std::printf("%s: %d units, %d s of heartbeats at 1/s each\n",
                options.baseline ? "baseline epoll server (reads and discards)"
                                 : "korvan-cli listen --json",
                units, options.seconds);
    std::printf("  connect%s: %.2f s, %.0f units/s\n",
                options.baseline ? "" : " and register (accept rate)", acceptSeconds,
                units / acceptSeconds);
    std::printf("  CPU of the server over %.1f s of steady load: %.1f %% of one core\n", window,
                cpu);
    std::printf("  the simulated units' own lateness: at most %.3f s, %ld beats over 100 ms late\n",
                latest, lateOver100ms);
    std::printf("  resident memory: %ld KiB idle, %ld KiB loaded: %.2f KiB per unit\n", idleRss,
                rss, static_cast<double>(rss - idleRss) / units);
    if (!options.baseline) {
        std::printf("  heartbeats sent %ld, counted %ld, missed %ld, misattributed %ld\n",
                    sentTotal, beats, missed, misattributed);
        // Units that connected first wait for the others before their first beat: those
        // are rightly flagged as missing a heartbeat once.
        std::printf("  flags: %s\n", flags.empty() ? "none" : flags.c_str());
    }
    // The exit status reflects only the heartbeat counts, not speed or memory. In a baseline run
    // both counts stay 0, so it ends with 0.
    return missed == 0 && misattributed == 0 ? 0 : 1;
}
