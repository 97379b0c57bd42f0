/*
 * Runs the command-line program as a child process against simulator processes and judges it by
 * its exit status, its two captured output streams and its log file. Most tests reach the unit
 * through a link path in the fixture's folder, so a later simulator can appear under the same name
 * as one that stopped. The usual order is to wait for a piece of output, disturb the run with a
 * signal, a closed pipe or a full disk, wait for the exit, and then compare the complete output.
 * Simulators live in the fixture's list, which outlasts the CliProcess objects local to each test.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>

#include "../soak/sim_process.h"
#include "../support/file_size_limit.h"
#include "cli_process.h"
#include "unit_folder_test.h"

// korvan-cli monitor against simulated units: what it prints, what it writes, how it rides
// out a unit that goes away, and how it ends.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCli[] = KORVAN_CLI_PATH;
constexpr char kSim[] = KORVAN_SIM_PATH;
// Limit for every wait on the program in these tests, including the hand-written polling loop on
// the full pipe.
constexpr auto kBound = 20s;

// Checks shape, not calendar: an hour of 29 would match. Two spaces must follow the milliseconds,
// and since "." matches neither a carriage return nor a newline, a line carrying a stray "\r"
// fails a full match. The regex is compiled once and shared.
const std::regex& StampedLine() {
    static const std::regex line(R"(\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d:[0-5]\d\.\d{3}  .*)");
    return line;
}

// A closing newline adds no empty last element, but an unterminated tail is returned like any
// other line. Tests that care whether the last line was finished therefore check for the newline
// separately.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa"
// occurs twice in "aaaa". The needle must not be empty, or the search would never advance.
std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class MonitorTest : public UnitFolderTest {
protected:
    MonitorTest() : UnitFolderTest("korvan-monitor") {}

    // The shared options go after the caller's. A failed start is recorded without ending the
    // test, because ASSERT cannot be used in a function that returns a value. The reference stays
    // good while other units are added, as the list holds pointers, but not after m_sims is
    // cleared.
    SimProcess& StartUnit(std::vector<std::string> options) {
        options.insert(options.end(), {"--encoding", "UTF-8", "--restart-ms", "200"});
        auto sim = std::make_unique<SimProcess>();
        EXPECT_TRUE(sim->Start(kSim, options)) << "korvan-sim did not start";
        return Keep(std::move(sim));
    }
};

}  // namespace

TEST_F(MonitorTest, PrintsEveryFrameStampedAndRidesOutALostPort) {
    const std::string link = Path("unit");
    StartUnit({"--trace-ms", "20", "--link", link});
    CliProcess cli;
    ASSERT_TRUE(
        cli.Start(kCli, {"monitor", link, "--log", Path("capture.log")}, {{"LC_ALL", "C.UTF-8"}}));
    ASSERT_TRUE(cli.WaitForOutput(link + ": open at 115200 baud", kBound)) << cli.Error();
    ASSERT_TRUE(cli.WaitForOutput("  report: serial number ", kBound)) << cli.Output();
    ASSERT_TRUE(cli.WaitForOutput("uptime:1s", kBound)) << cli.Output();

    // The adapter goes: the unit's pseudo-terminal closes.
    m_sims.front()->Stop(SIGTERM);
    ASSERT_TRUE(cli.WaitForOutput("waiting for it to come back", kBound)) << cli.Output();
    // Later waits begin at this offset. Traces were already printed before the loss, so a search
    // from the start would find old text and prove nothing about the recovery.
    const std::size_t lostAt = cli.Output().size();
    // It comes back, and the monitor picks it up without asking again.
    StartUnit({"--trace-ms", "20", "--link", link});
    ASSERT_TRUE(cli.WaitForOutput(link + ": the port is back", kBound, lostAt)) << cli.Output();
    const std::size_t backAt = cli.Output().find(": the port is back", lostAt);
    ASSERT_TRUE(cli.WaitForOutput("TRACE:", kBound, backAt)) << cli.Output();

    cli.Signal(SIGHUP);
    EXPECT_EQ(cli.Wait(kBound), 0) << cli.Error();
    const std::string out = cli.Output();
    const std::vector<std::string> lines = Lines(out);
    // Keeps the loop below from passing on an almost empty output.
    ASSERT_GT(lines.size(), 20U);
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, StampedLine())) << line;
    }
    // One request and one report over the whole run, although the port was opened twice.
    EXPECT_EQ(Count(out, "asked for the report"), 1U);
    EXPECT_EQ(Count(out, "report: serial number"), 1U);
    EXPECT_NE(lines.back().find("monitor ended after"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("port lost 1 times"), std::string::npos) << lines.back();
    // The two leading spaces are the gap after the time stamp, so only lines whose message begins
    // with TRACE: count. With 57 such lines the closing line must contain "57 trace".
    const std::string traces = std::to_string(Count(out, "  TRACE:")) + " trace";
    EXPECT_NE(lines.back().find(traces), std::string::npos) << lines.back() << " / " << traces;
    // The log file holds the same lines, written as they came.
    EXPECT_EQ(ReadFile(Path("capture.log")), out);
}

TEST_F(MonitorTest, EndsWithASummaryOnEachSignalAndCountsBadFrames) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SimProcess& unit = StartUnit({"--trace-ms", "10", "--bad-crc", "0.3", "--seed", "7"});
        CliProcess cli;
        ASSERT_TRUE(cli.Start(kCli, {"monitor", unit.Device(), "--json", "--no-handshake"}));
        // Both kinds must have been seen before the signal, so that neither total compared below
        // is trivially zero.
        ASSERT_TRUE(cli.WaitForOutput("\"kind\":\"bad\"", kBound)) << cli.Output();
        ASSERT_TRUE(cli.WaitForOutput("\"kind\":\"trace\"", kBound)) << cli.Output();
        cli.Signal(signal);
        EXPECT_EQ(cli.Wait(kBound), 0) << "signal " << signal << ": " << cli.Error();

        std::size_t traces = 0;
        double badTold = 0;
        // Starts empty and is filled only by a summary line, so a run that ended without one fails
        // the assertion after the loop.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> summary(nullptr, cJSON_Delete);
        for (const std::string& line : Lines(cli.Output())) {
            std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_Parse(line.c_str()),
                                                                   cJSON_Delete);
            ASSERT_TRUE(object) << line;
            const std::string kind =
                cJSON_GetStringValue(cJSON_GetObjectItem(object.get(), "kind"));
            const char* time = cJSON_GetStringValue(cJSON_GetObjectItem(object.get(), "time"));
            ASSERT_NE(time, nullptr) << line;
            // The JSON time has the same form as the stamp on a plain line; the added "  x"
            // supplies the gap and message the shared pattern expects.
            EXPECT_TRUE(std::regex_match(std::string(time) + "  x", StampedLine())) << line;
            EXPECT_NE(kind, "report") << "--no-handshake asked for a report: " << line;
            if (kind == "trace") {
                ++traces;
            } else if (kind == "bad") {
                // One bad event can stand for several bad frames: its text starts with a number,
                // which std::stod reads while ignoring the words after it. Events starting with 2
                // and 3 add up to 5.
                badTold +=
                    std::stod(cJSON_GetStringValue(cJSON_GetObjectItem(object.get(), "text")));
            } else if (kind == "summary") {
                // Moving the tree out keeps it alive past this iteration, which would otherwise
                // free it.
                summary = std::move(object);
            }
        }
        ASSERT_TRUE(summary) << cli.Output();
        // Exact comparison of doubles is fine here, as both sides are small whole numbers.
        EXPECT_EQ(cJSON_GetObjectItem(summary.get(), "traces")->valuedouble, double(traces));
        EXPECT_EQ(cJSON_GetObjectItem(summary.get(), "bad")->valuedouble, badTold);
        EXPECT_GT(badTold, 0);
        // Drops this round's unit before the next signal gets a new one; the reference named unit
        // dangles from here on.
        m_sims.clear();
    }
}

TEST_F(MonitorTest, APortThatCannotBeOpenedAtTheStartEndsIt) {
    CliProcess cli;
    // The folder was newly made for this test, so nothing can exist under this name.
    ASSERT_TRUE(cli.Start(kCli, {"monitor", Path("no-such-port")}));
    EXPECT_EQ(cli.Wait(kBound), 4);
    EXPECT_NE(cli.Error().find(Path("no-such-port")), std::string::npos) << cli.Error();
    EXPECT_TRUE(cli.Output().empty()) << cli.Output();
}

TEST_F(MonitorTest, AUnitsControlBytesAreShownEscapedOnScreenAndInTheLog) {
    const std::string link = Path("unit");
    // The escapes in this raw string are JSON's, so the file itself holds plain ASCII and the
    // control characters appear only once the JSON is parsed. The temporary stream closes at the
    // end of the statement, which puts the file on disk before the unit starts.
    std::ofstream(Path("state.json"), std::ios::binary)
        << R"({"sn": "\u001b]0;pwned\u0007\u001b[2J\r\nFAKE 2026-01-01 00:00:00.000  X\u2028"})";
    StartUnit({"--link", link, "--state", Path("state.json")});
    for (const bool json : {false, true}) {
        CliProcess cli;
        std::vector<std::string> args = {"monitor", link, "--log", Path("capture.log")};
        if (json) {
            args.push_back("--json");
        }
        ASSERT_TRUE(cli.Start(kCli, args, {{"LC_ALL", "C.UTF-8"}}));
        ASSERT_TRUE(cli.WaitForOutput("FAKE 2026", kBound)) << cli.Output() << cli.Error();
        cli.Signal(SIGTERM);
        EXPECT_EQ(cli.Wait(kBound), 0) << cli.Error();
        // JSON writes each backslash of the notation twice.
        const auto notation = [json](const std::string& shown, bool inJson) {
            // Only standard output under --json doubles the backslashes; the log stays plain text
            // in both rounds. So \1B is expected as \\1B there and unchanged in the log.
            std::string text;
            for (const char c : shown) {
                text += c == '\\' && json && inJson ? std::string("\\\\") : std::string(1, c);
            }
            return text;
        };
        for (const bool stdoutText : {true, false}) {
            const std::string text = stdoutText ? cli.Output() : ReadFile(Path("capture.log"));
            EXPECT_NE(text.find(notation("\\1B]0;pwned\\07\\1B[2J\\r\\nFAKE", stdoutText)),
                      std::string::npos)
                << text;
            // U+2028, a line separator, is three bytes in UTF-8, and each is shown as its own
            // escape.
            EXPECT_NE(text.find(notation("\\E2\\80\\A8", stdoutText)), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos);
            EXPECT_EQ(text.find('\r'), std::string::npos);
            for (const std::string& line : Lines(text)) {
                // Had the unit's line break come through raw, the forged text would stand at the
                // start of a line of its own.
                EXPECT_FALSE(line.starts_with("FAKE")) << line;
            }
        }
    }
}

TEST_F(MonitorTest, ALogFileThatCannotBeWrittenEndsTheRunNamingIt) {
    const std::string link = Path("unit");
    StartUnit({"--trace-ms", "20", "--link", link});
    struct Case {
        std::string log;
        std::string reason;
    };
    std::vector<Case> cases = {{Path("no-folder/capture.log"), ""}};
    // The first case fails because its folder is missing. This Linux device can be opened but
    // refuses each write with ENOSPC, which covers a failure after opening; where it does not
    // exist the case is left out.
    if (fs::exists("/dev/full")) {
        cases.push_back({"/dev/full", std::strerror(ENOSPC)});
    }
    for (const Case& c : cases) {
        CliProcess cli;
        ASSERT_TRUE(cli.Start(kCli, {"monitor", link, "--log", c.log}, {{"LC_ALL", "C.UTF-8"}}));
        EXPECT_EQ(cli.Wait(kBound), 3) << c.log << ": " << cli.Error();
        EXPECT_NE(cli.Error().find("korvan-cli: " + c.log + ": the log file cannot be written"),
                  std::string::npos)
            << cli.Error();
        EXPECT_NE(cli.Error().find(c.reason), std::string::npos) << cli.Error();
    }
}

TEST_F(MonitorTest, ASignalWhileTheReaderStallsLeavesOnlyWholeLinesAndTheSummary) {
    const std::string link = Path("unit");
    StartUnit({"--trace-ms", "1", "--instant", "--link", link});
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        CliProcess cli;
        ASSERT_TRUE(cli.Start(kCli, {"monitor", link, "--json"}, {{"LC_ALL", "C.UTF-8"}}));
        // A small pipe, so that the program is soon blocked in a write halfway through a line.
        ASSERT_GT(::fcntl(cli.OutputFd(), F_SETPIPE_SZ, 4096), 0);
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        int waiting = 0;
        // Full: the rest has no room for another line of about 120 bytes.
        constexpr int kFull = 4096 - 120;
        // FIONREAD tells how many bytes wait without taking them, so polling does not relieve the
        // stall. The loop ends at 4096 - 120 = 3976 bytes or at the deadline, and the assertion
        // after it tells the two apart.
        while (waiting < kFull && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(::ioctl(cli.OutputFd(), FIONREAD, &waiting), 0);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(waiting, kFull) << "the pipe never filled: " << cli.Error();
        cli.Signal(signal);
        EXPECT_EQ(cli.Wait(kBound), 0) << cli.Error();
        const std::vector<std::string> lines = Lines(cli.Output());
        // At about 120 bytes a line, a full pipe alone holds some 34 lines, so this floor is a
        // loose one.
        ASSERT_GT(lines.size(), 10U);
        for (const std::string& line : lines) {
            std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_Parse(line.c_str()),
                                                                   cJSON_Delete);
            ASSERT_TRUE(object != nullptr && cJSON_IsObject(object.get())) << line;
        }
        EXPECT_NE(lines.back().find("\"kind\":\"summary\""), std::string::npos) << lines.back();
        EXPECT_TRUE(cli.Output().ends_with("}\n"));
    }
}

// `monitor ... | head`: once the reader has gone, monitor ends with a status of its own, its
// log file whole.
TEST_F(MonitorTest, AnOutputWhoseReaderWentEndsItWithTheLogWritten) {
    const std::string link = Path("unit");
    StartUnit({"--trace-ms", "20", "--link", link});
    CliProcess cli;
    ASSERT_TRUE(cli.Start(kCli, {"monitor", link, "--log", Path("capture.log")}));
    ASSERT_TRUE(cli.WaitForOutput("TRACE:", kBound)) << cli.Output() << cli.Error();
    // With no reader left, the next write to the pipe fails; a trace every 20 ms means one follows
    // soon.
    cli.CloseOutput();
    EXPECT_EQ(cli.Wait(kBound), 11) << cli.Error();
    EXPECT_NE(cli.Error().find("standard output can no longer be written"), std::string::npos)
        << cli.Error();
    const std::string log = ReadFile(Path("capture.log"));
    EXPECT_NE(log.find("TRACE:"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\n")) << log;
}

// A log file whose disk fills: monitor ends as it says, and the file holds whole lines only.
TEST_F(MonitorTest, ALogFileOnAFullDiskKeepsWholeLinesOnly) {
    const std::string link = Path("unit");
    StartUnit({"--trace-ms", "20", "--link", link});
    CliProcess cli;
    {
        // The limit must be in force when the program starts, because a child process inherits it.
        // The block then ends, so the test's own process does not stay limited.
        FileSizeLimit full(1000);
        ASSERT_TRUE(full.Set());
        ASSERT_TRUE(cli.Start(kCli, {"monitor", link, "--log", Path("capture.log")}));
    }
    EXPECT_EQ(cli.Wait(kBound), 3) << cli.Error();
    const std::string log = ReadFile(Path("capture.log"));
    // An empty log would be found in any output, which would make the last check meaningless.
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.ends_with("\n")) << log;
    for (const std::string& line : Lines(log)) {
        EXPECT_TRUE(std::regex_match(line, StampedLine())) << line;
    }
    // Every line kept was also shown: the file lost only the line it could not take.
    EXPECT_NE(cli.Output().find(log), std::string::npos) << cli.Output();
}
