// End to end: a unit written with korvan-cli write reaches korvan-cli listen over loopback,
// named by its serial number, with its IMSI and its heartbeat period, and obeys outon.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "listening_port.h"
#include "unit_folder_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build passes both program paths in as macros.
constexpr char kCli[] = KORVAN_CLI_PATH;
constexpr char kSim[] = KORVAN_SIM_PATH;
// Given to the simulator as an option and written into the registrations that the socket tests
// send themselves.
constexpr char kImsi[] = "460019876543210";
constexpr char kSerial[] = "KV2026000123";  // the simulator's own

// Lets a unique_ptr free a whole cJSON tree, so tests can return early from a failed assertion
// without leaking it.
struct JsonDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A missing member and one that is not a string both read as the empty string, so callers can
// compare without a null check.
std::string Text(const cJSON* object, const char* key) {
    const char* value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, key));
    return value != nullptr ? value : "";
}

// Every JSON line of the output so far.
std::vector<Json> Events(const std::string& output) {
    std::vector<Json> events;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines that do not parse are skipped. That includes a last line of which only part has
        // arrived: each call parses the whole output again, so the line is picked up once it is
        // complete.
        if (Json event{cJSON_Parse(line.c_str())}) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// The unit's packets as a technician writes them in the window's escaped-text editor.
std::string ParameterFile(const std::string& extra) {
    // In a raw string the doubled backslashes reach the file as they stand, and the JSON parser
    // turns \\s into \s. The object is left open for the extra members, so a non-empty argument
    // must begin with a comma, as in ,"port0":5000.
    return R"({"format":"korvan-parameters","version":1,)"
           R"("boot":"REG\\s,\\m,\\i\\r\\n","heartbeat":"HB\\s","hbperiod":1,)"
           R"("outon":"ON\\s\\r\\n","outoff":"OFF\\s\\r\\n","inon":"IN1\\s","inoff":"IN0\\s")" +
           extra + "}";
}

// A client socket on loopback, connected; -1 when it could not be.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is closed on failure, so callers own one only when the result is not
    // negative.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer has closed the connection (end of stream or reset); false while it is
// open and silent.
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of zero makes this a look, not a wait, so it can be asked of many sockets in a
    // loop.
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    // Zero is end of stream and a negative result an error such as a reset. Pending data counts as
    // open, and one byte of it is consumed.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Every occurrence the events of one kind stand for: a counted event by its count.
std::uint64_t Occurrences(const std::string& output, const std::string& kind,
                          std::size_t* lines = nullptr) {
    // An event without a count stands for one occurrence: two plain lines and one with count 498
    // make 500. The optional line counter is added to, not reset, so the caller must start it at
    // zero.
    std::uint64_t n = 0;
    for (const Json& e : Events(output)) {
        if (Text(e.get(), "event") == kind) {
            const cJSON* count = cJSON_GetObjectItemCaseSensitive(e.get(), "count");
            n += cJSON_IsNumber(count) ? static_cast<std::uint64_t>(count->valuedouble) : 1;
            if (lines != nullptr) {
                ++*lines;
            }
        }
    }
    return n;
}

class ListenEndToEnd : public UnitFolderTest {
protected:
    ListenEndToEnd() : UnitFolderTest("korvan-listen") {}
    // With SIGPIPE ignored, typing into a child that has already ended fails with an error instead
    // of ending the whole test program.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        UnitFolderTest::SetUp();
    }
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
};

// Follows one unit through its whole life: configured by the write command, registered, timed by
// its heartbeats, switched on and off from the listener's input, and found in the record file at
// the end.
TEST_F(ListenEndToEnd, AWrittenUnitRegistersBeatsAtItsPeriodAndObeysOutOn) {
    Write(m_folder / "expect.json", ParameterFile(""));
    CliProcess listen;
    // Port 0 lets the system choose a free port, so tests can run side by side; the chosen one is
    // then read from the error output.
    ASSERT_TRUE(listen.Start(
        kCli, {"listen", "127.0.0.1:0", "--expect", (m_folder / "expect.json").string(), "--json",
               "--record", (m_folder / "units.csv").string()}));
    const std::string marker = "listening on 127.0.0.1:";
    ASSERT_TRUE(listen.WaitUntil(
        [&] {
            // The space after the port must have arrived as well. Output comes in pieces, and
            // without this check 40122 could be read as 401.
            const auto at = listen.Error().find(marker);
            return at != std::string::npos &&
                   listen.Error().find(' ', at + marker.size()) != std::string::npos;
        },
        10s))
        << listen.Error();
    const std::size_t at = listen.Error().find(marker) + marker.size();
    const int port = std::stoi(listen.Error().substr(at));
    ASSERT_GT(port, 0);

    // The simulated unit, its network side on, its traces in its log.
    CliProcess sim;
    ASSERT_TRUE(sim.Start(kSim, {"--network", "--verbose", "--restart-ms", "300", "--imsi", kImsi,
                                 "--input-toggle-ms", "1500"}));
    ASSERT_TRUE(sim.WaitForError("serving ", 10s)) << sim.Error();
    // The 8 is the length of "serving "; the device name runs from there to the next space.
    const auto serving = sim.Error().find("serving ") + 8;
    const std::string device =
        sim.Error().substr(serving, sim.Error().find(' ', serving) - serving);

    // The unit's file differs from the expected one only in the server address and port, so the
    // listener should find nothing wrong with its packets.
    Write(m_folder / "unit.json",
          ParameterFile(R"(,"addr0":"127.0.0.1","port0":)" + std::to_string(port)));
    CliProcess write;
    ASSERT_TRUE(write.Start(kCli, {"write", device, (m_folder / "unit.json").string()}));
    ASSERT_EQ(write.Wait(60s), 0) << write.Error();
    ASSERT_TRUE(sim.WaitForError("server 1 connected", 15s)) << sim.Error();

    // Named by its serial number with its IMSI, then three intervals of heartbeat.
    const auto find = [&](const char* event, const std::function<bool(const cJSON*)>& also) {
        // Searches the whole output from the start each time, so an event that came before the
        // question still counts.
        for (const Json& e : Events(listen.Output())) {
            if (Text(e.get(), "event") == event && also(e.get())) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(listen.WaitUntil(
        [&] {
            return find("registered", [](const cJSON* e) {
                return Text(e, "serial_number") == kSerial && Text(e, "imsi") == kImsi;
            });
        },
        15s))
        << listen.Output();
    // Set by the predicate below when it finds a match, so it holds a value only after the wait
    // succeeds.
    double mean = 0;
    ASSERT_TRUE(listen.WaitUntil(
        [&] {
            return find("heartbeat", [&](const cJSON* e) {
                const cJSON* period = cJSON_GetObjectItemCaseSensitive(e, "period");
                const cJSON* samples = cJSON_GetObjectItemCaseSensitive(period, "samples");
                const cJSON* m = cJSON_GetObjectItemCaseSensitive(period, "mean");
                // The cJSON lookups accept the null of a missing member, so an event without a
                // period is turned down here and does not crash. At least three samples are asked
                // for before the mean is judged.
                if (Text(e, "serial_number") != kSerial || !cJSON_IsNumber(samples) ||
                    samples->valuedouble < 3 || !cJSON_IsNumber(m)) {
                    return false;
                }
                mean = m->valuedouble;
                return true;
            });
        },
        20s))
        << listen.Output();
    EXPECT_NEAR(mean, 1.0, 0.1) << "the set period is 1 s";
    EXPECT_TRUE(listen.WaitUntil(
        [&] { return find("input", [](const cJSON* e) { return Text(e, "text") == "input on"; }); },
        10s));
    // Asked only now, after several beats have been seen, so that a false alarm had time to
    // appear.
    EXPECT_FALSE(find("heartbeat_off", [](const cJSON*) { return true; }));
    EXPECT_FALSE(find("wrong_start_up", [](const cJSON*) { return true; }));

    listen.Type(std::string("on ") + kSerial);
    // The command is checked at both ends: the simulator logs the switched output, and the
    // listener reports what it sent.
    EXPECT_TRUE(sim.WaitForError("output on (from server 1)", 10s)) << sim.Error();
    EXPECT_TRUE(listen.WaitUntil(
        [&] {
            return find("sent", [](const cJSON* e) { return Text(e, "text") == "sent outon"; });
        },
        10s));
    listen.Type("off " + std::string(kSerial));
    EXPECT_TRUE(sim.WaitForError("output off (from server 1)", 10s)) << sim.Error();

    listen.Type("quit");
    EXPECT_EQ(listen.Wait(10s), 0) << listen.Error();
    // Read only after the listener has ended, when its rows are surely written out.
    std::ifstream record(m_folder / "units.csv");
    std::stringstream rows;
    rows << record.rdbuf();
    // The commas on both sides make these whole neighbouring fields, not parts of longer ones.
    EXPECT_NE(rows.str().find(std::string(",") + kSerial + "," + kImsi + ","), std::string::npos)
        << rows.str();
    EXPECT_NE(rows.str().find(",good,"), std::string::npos) << rows.str();
}

TEST_F(ListenEndToEnd, TheSimulatorReachesNoAddressBeyondLoopbackUnlessAllowed) {
    // The state file hands the simulator its settings directly, without a write command. The
    // address is from a block reserved for documentation, so no real host is meant by it.
    Write(m_folder / "state.json",
          R"({"addr0":"192.0.2.1","port0":5000,"boot":"X","heartbeat":"Y","hbperiod":1})");
    CliProcess sim;
    ASSERT_TRUE(
        sim.Start(kSim, {"--network", "--verbose", "--state", (m_folder / "state.json").string()}));
    EXPECT_TRUE(
        sim.WaitForError("server 1 not contacted: 192.0.2.1 is not a loopback address", 10s))
        << sim.Error();
}

TEST_F(ListenEndToEnd, TheSimulatorRetriesAServerThatIsNotThereYet) {
    // A free port: the system's choice for a listener that then ends.
    CliProcess probe;
    ASSERT_TRUE(probe.Start(kCli, {"listen", "127.0.0.1:0"}));
    ASSERT_TRUE(probe.WaitUntil(
        [&] {
            const auto at = probe.Error().find("127.0.0.1:");
            return at != std::string::npos && probe.Error().find(' ', at) != std::string::npos;
        },
        10s));
    const std::string port =
        std::to_string(std::stoi(probe.Error().substr(probe.Error().find("127.0.0.1:") + 10)));
    probe.Type("quit");
    // The probe must be gone before the simulator starts, or the first attempt would reach it and
    // not be refused.
    ASSERT_EQ(probe.Wait(10s), 0);

    Write(m_folder / "state.json", R"({"addr0":"127.0.0.1","port0":)" + port +
                                       R"(,"boot":"REG\\s,\\m,\\i\\r\\n","heartbeat":"HB\\s",)"
                                       R"("hbperiod":1})");
    CliProcess sim;
    ASSERT_TRUE(
        sim.Start(kSim, {"--network", "--verbose", "--state", (m_folder / "state.json").string()}));
    // The refusal has to be seen before the listener starts; otherwise a first attempt that
    // succeeds would pass without any retry.
    ASSERT_TRUE(sim.WaitForError("server 1 unreachable: Connection refused", 10s)) << sim.Error();
    // The pause grows (0.5 s, 1 s, 2 s ...); the unit comes once the server is there.
    Write(m_folder / "expect.json", ParameterFile(""));
    CliProcess listen;
    ASSERT_TRUE(listen.Start(
        kCli, {"listen", "127.0.0.1:" + port, "--expect", (m_folder / "expect.json").string()}));
    // Three pauses of 0.5, 1 and 2 s add up to 3.5 s, so the limit leaves room for several
    // attempts.
    EXPECT_TRUE(sim.WaitForError("server 1 connected", 15s)) << sim.Error();
    EXPECT_TRUE(listen.WaitUntil(
        [&] {
            return listen.Output().find(std::string(kSerial) + "  registered from 127.0.0.1") !=
                   std::string::npos;
        },
        10s))
        << listen.Output();
    listen.Type("quit");
    EXPECT_EQ(listen.Wait(10s), 0);
    // The listener's end must also be noticed on the unit's side, as an orderly close.
    EXPECT_TRUE(sim.WaitForError("server 1 disconnected: the server closed the connection", 10s))
        << sim.Error();
}

// The two failures have different exit codes, which scripts can tell apart: 1 when the port is
// taken, 3 when the file of expected settings is not accepted.
TEST_F(ListenEndToEnd, APortThatCannotBeBoundAndABadExpectFileAreSaid) {
    CliProcess first;
    ASSERT_TRUE(first.Start(kCli, {"listen", "127.0.0.1:0"}));
    ASSERT_TRUE(first.WaitUntil(
        [&] { return first.Error().find("listening on 127.0.0.1:") != std::string::npos; }, 10s));
    const auto at = first.Error().find("127.0.0.1:") + 10;
    const std::string port = std::to_string(std::stoi(first.Error().substr(at)));
    CliProcess second;
    // The first listener still holds the port at this point, so the second cannot bind it.
    ASSERT_TRUE(second.Start(kCli, {"listen", "127.0.0.1:" + port}));
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_NE(second.Error().find("cannot listen on 127.0.0.1 port " + port), std::string::npos)
        << second.Error();
    first.Type("quit");
    EXPECT_EQ(first.Wait(10s), 0);

    // A valid file but for one additional key, so that key alone is the cause of the refusal.
    Write(m_folder / "bad.json", ParameterFile(R"(,"heartbeat2":"x")"));
    CliProcess bad;
    ASSERT_TRUE(bad.Start(kCli, {"listen", "0", "--expect", (m_folder / "bad.json").string()}));
    EXPECT_EQ(bad.Wait(10s), 3) << bad.Error();
}

TEST_F(ListenEndToEnd, OutOfDescriptorsNoUnitIsLeftInTheBacklog) {
    if (KORVAN_UNDEFINED_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's own type check needs a descriptor the test takes away";
    }
    Write(m_folder / "expect.json", ParameterFile(""));
    // 64 files, 40 of them taken by what the shell leaves open: the listener runs out of
    // descriptors well before its bound.
    CliProcess listen;
    // After the script, bash takes the next arguments as $0 and $1: the program and the file. The
    // loop opens descriptors 10 to 49, which is 40, and needs eval because a redirection cannot
    // take its number from a variable. The final exec replaces the shell, so the listener inherits
    // the open descriptors and the limit, and signals or the exit code concern it directly.
    ASSERT_TRUE(listen.Start(
        "/bin/bash",
        {"-c",
         "for i in $(seq 10 49); do eval \"exec $i</dev/null\"; done; ulimit -n 64; exec \"$0\" "
         "listen 127.0.0.1:0 --json --expect \"$1\"",
         kCli, (m_folder / "expect.json").string()}));
    const int port = ListeningPort(listen);
    ASSERT_GT(port, 0) << listen.Error();
    EXPECT_NE(listen.Error().find("at most 46 units at once (--max-units 1024 held)"),
              std::string::npos)
        << listen.Error();

    // More than the 64 descriptors the process may have, so it cannot hold them all at once.
    constexpr int kUnits = 100;
    std::map<int, std::string> units;  // descriptor -> serial number
    // The first unit alone: the loop is then running, its threads started, before the rest
    // exhaust the descriptors (the sanitizers' type check opens a pipe the first time it meets
    // a type, which a process out of descriptors cannot).
    const auto registered = [&](const std::string& serial) {
        for (const Json& e : Events(listen.Output())) {
            if (Text(e.get(), "event") == "registered" &&
                Text(e.get(), "serial_number") == serial) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < kUnits; ++i) {
        if (i == 1) {
            ASSERT_TRUE(listen.WaitUntil([&] { return registered("KV1000"); }, 10s))
                << listen.Output();
        }
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        const std::string serial = "KV" + std::to_string(1000 + i);
        const std::string boot = "REG" + serial + "," + kImsi + ",89860012345678901234\r\n";
        // Connecting and sending succeed as soon as the kernel has queued the connection, before
        // the program accepts it. Success here therefore says nothing about being served, which is
        // why each unit's fate is checked below.
        ASSERT_EQ(::send(fd, boot.data(), boot.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(boot.size()));
        units.emplace(fd, serial);
    }
    // Each is served (registered) or closed; none may hang, connected as far as it knows.
    std::set<int> served;
    std::set<int> closed;
    // The result is not used: the expectations that follow report how many were served and closed,
    // which says more than a timeout. Both sets keep their members from one round to the next.
    listen.WaitUntil(
        [&] {
            std::set<std::string> registered;
            for (const Json& e : Events(listen.Output())) {
                if (Text(e.get(), "event") == "registered") {
                    registered.insert(Text(e.get(), "serial_number"));
                }
            }
            for (const auto& [fd, serial] : units) {
                // Registration is looked at first, so a served unit's socket is not probed.
                // Sockets already known to be closed are not probed again either.
                if (registered.count(serial) > 0) {
                    served.insert(fd);
                } else if (closed.count(fd) == 0 && ClosedByPeer(fd)) {
                    closed.insert(fd);
                }
            }
            return served.size() + closed.size() == units.size();
        },
        30s);
    EXPECT_EQ(served.size() + closed.size(), units.size())
        << served.size() << " served, " << closed.size() << " closed";
    // Both must occur: with none served the listener did nothing useful, and with none closed the
    // shortage was never reached.
    EXPECT_GT(served.size(), 0U);
    EXPECT_GT(closed.size(), 0U);
    for (const auto& [fd, serial] : units) {
        ::close(fd);
    }
    listen.Type("quit");
    EXPECT_EQ(listen.Wait(10s), 0) << listen.Error();
    EXPECT_EQ(listen.Error().find("accepting a connection failed"), std::string::npos)
        << listen.Error();
}

// Two units fill the listener and hold their places while 500 more connect. Each refusal must be
// accounted for, but in few lines.
TEST_F(ListenEndToEnd, AFloodOfRefusalsIsSaidAsAFewCountedLines) {
    Write(m_folder / "expect.json", ParameterFile(""));
    CliProcess listen;
    ASSERT_TRUE(listen.Start(kCli, {"listen", "127.0.0.1:0", "--json", "--max-units", "2",
                                    "--expect", (m_folder / "expect.json").string()}));
    const int port = ListeningPort(listen);
    ASSERT_GT(port, 0) << listen.Error();
    std::vector<int> units;
    for (int i = 0; i < 2; ++i) {
        units.push_back(Connect(port));
        const std::string boot =
            "REGKV" + std::to_string(i) + "," + kImsi + ",89860012345678901234\r\n";
        ASSERT_EQ(::send(units.back(), boot.data(), boot.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(boot.size()));
    }
    // Both places must be taken before the flood starts, or one of its connections could be let in
    // and the total would fall short of 500.
    ASSERT_TRUE(
        listen.WaitUntil([&] { return Occurrences(listen.Output(), "registered") == 2; }, 10s))
        << listen.Output();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kFlood = 500;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = Connect(port);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The last of them are said as one count within a second or so.
    EXPECT_TRUE(
        listen.WaitUntil([&] { return Occurrences(listen.Output(), "refused") == kFlood; }, 10s))
        << Occurrences(listen.Output(), "refused");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::size_t lines = 0;
    (void)Occurrences(listen.Output(), "refused", &lines);
    // Allows about one line a second. The seconds are cut to whole ones, so a flood over in 0.4 s
    // may give 2 lines and one of 3.7 s may give 5.
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2);
    for (const int fd : units) {
        ::close(fd);
    }
    listen.Type("quit");
    EXPECT_EQ(listen.Wait(10s), 0) << listen.Error();
}

TEST_F(ListenEndToEnd, AnEndlessTypedLineIsCutAndTheNextCommandStillWorks) {
    CliProcess listen;
    ASSERT_TRUE(listen.Start(kCli, {"listen", "127.0.0.1:0", "--json"}));
    ASSERT_GT(ListeningPort(listen), 0) << listen.Error();
    // A line of over a million bytes is more than a pipe normally holds, so typing it completes
    // only as the listener reads it.
    listen.Type("on " + std::string(1 << 20, 'x'));
    listen.Type("list");
    // This answer to the second command shows that the rest of the long line was dropped and not
    // taken for further commands. The output shown on failure is itself cut short.
    ASSERT_TRUE(listen.WaitUntil(
        [&] { return listen.Output().find("no unit is connected") != std::string::npos; }, 10s))
        << listen.Output().substr(0, 2000);
    std::size_t errors = 0;
    for (const Json& e : Events(listen.Output())) {
        if (Text(e.get(), "event") == "command_error") {
            // One error is expected for the whole line, and its text must stay below 400 bytes, so
            // the input is not echoed in full.
            ++errors;
            EXPECT_LT(Text(e.get(), "text").size(), 400U);
        }
    }
    EXPECT_EQ(errors, 1U) << "one line, one answer, however long";
    listen.Type("quit");
    EXPECT_EQ(listen.Wait(10s), 0) << listen.Error();
}

// The live table: korvan-cli listen with both outputs on a terminal. Two hundred peers that
// arrive within a few ticks are two hundred notes; the table under them is written once a tick,
// not once a note.
TEST_F(ListenEndToEnd, OnATerminalTheTableIsWrittenAtMostOnceATick) {
    int master = -1;
    int slave = -1;
    // The size is 50 rows by 160 columns; a terminal opened without one would report zero for
    // both.
    winsize size{50, 160, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes through a pipe and not the terminal, so typed commands are not echoed among the
    // output that is counted.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    // The child gives up the ends that belong to the test. Holding the write end of its own input,
    // it would never see end of file there.
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::vector<std::string> args = {kCli, "listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kCli, &actions, nullptr, argv.data(), environ);
    // Once the parent has closed its copy of the slave, only the child keeps the terminal open,
    // and reading the master fails when it ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    ::close(in[0]);
    ASSERT_EQ(spawned, 0);

    std::string screen;
    bool terminalOpen = true;
    // Reads the terminal until the condition holds or the time is up. It also serves for the wait
    // at the end, because a program whose terminal nobody reads can block on a full buffer and
    // never exit.
    const auto readUntil = [&](const std::function<bool()>& done, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Once the program has closed its side, only done() is left to look at.
            if (!terminalOpen) {
                ::poll(nullptr, 0, 10);
                continue;
            }
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                // On Linux a master whose slave side is closed gives an error rather than end of
                // file, so both count as the end.
                if (n <= 0) {
                    terminalOpen = false;
                } else {
                    screen.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        return done();
    };
    const std::string marker = "listening on 127.0.0.1:";
    ASSERT_TRUE(readUntil(
        [&] {
            const auto at = screen.find(marker);
            return at != std::string::npos &&
                   screen.find(' ', at + marker.size()) != std::string::npos;
        },
        10s))
        << screen;
    const int port = std::stoi(screen.substr(screen.find(marker) + marker.size()));
    // This text stands for one drawing of the table and is counted below, so the first drawing
    // must be over before counting starts.
    ASSERT_TRUE(readUntil([&] { return screen.find("type on SERIAL") != std::string::npos; }, 10s))
        << screen;
    // Everything from here on belongs to the arrivals; the start-up text is left out of the
    // searches and counts.
    const std::size_t from = screen.size();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kPeers = 200;
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(Connect(port));
        ASSERT_GE(peers.back(), 0);
    }
    EXPECT_TRUE(readUntil(
        [&] {
            return screen.find(std::to_string(kPeers) + " connected (", from) != std::string::npos;
        },
        20s))
        << screen.substr(from, 3000);
    // A tick is taken as 50 ms. Arrivals over 430 ms give 8 ticks, and so at most 8 + 3 = 11
    // tables, far fewer than the 200 that one for each note would make.
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count() /
                       50;
    std::size_t tables = 0;
    for (std::size_t at = screen.find("type on SERIAL", from); at != std::string::npos;
         at = screen.find("type on SERIAL", at + 1)) {
        ++tables;
    }
    EXPECT_LE(tables, static_cast<std::size_t>(ticks) + 3) << "over " << ticks << " ticks";
    // Fewer tables must not mean fewer notes: each arrival is expected to bring at least one line
    // of its own.
    EXPECT_GE(std::count(screen.begin() + static_cast<std::ptrdiff_t>(from), screen.end(), '\n'),
              kPeers)
        << "every arrival is still a note";

    for (const int fd : peers) {
        ::close(fd);
    }
    ASSERT_EQ(::write(in[1], "quit\n", 5), 5);
    ::close(in[1]);
    int status = -1;
    bool ended = false;
    EXPECT_TRUE(readUntil(
        [&] {
            // Once the child is collected it must not be waited for again, since a second waitpid
            // would fail; the flag on the left prevents that.
            ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
            return ended;
        },
        10s));
    // A child that did not end in time is killed and collected, and its status then fails the last
    // check.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
