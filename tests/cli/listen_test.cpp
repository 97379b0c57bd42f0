// End to end: a unit written with korvan-cli write reaches korvan-cli listen over loopback,
// named by its serial number, with its IMSI and its heartbeat period, and obeys outon.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "unit_folder_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCli[] = KORVAN_CLI_PATH;
constexpr char kSim[] = KORVAN_SIM_PATH;
constexpr char kImsi[] = "460019876543210";
constexpr char kSerial[] = "KV2026000123";  // the simulator's own

struct JsonDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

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
        if (Json event{cJSON_Parse(line.c_str())}) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// The unit's packets as a technician writes them in the window's escaped-text editor.
std::string ParameterFile(const std::string& extra) {
    return R"({"format":"korvan-parameters","version":1,)"
           R"("boot":"REG\\s,\\m,\\i\\r\\n","heartbeat":"HB\\s","hbperiod":1,)"
           R"("outon":"ON\\s\\r\\n","outoff":"OFF\\s\\r\\n","inon":"IN1\\s","inoff":"IN0\\s")" +
           extra + "}";
}

class ListenEndToEnd : public UnitFolderTest {
protected:
    ListenEndToEnd() : UnitFolderTest("korvan-listen") {}
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        UnitFolderTest::SetUp();
    }
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
};

TEST_F(ListenEndToEnd, AWrittenUnitRegistersBeatsAtItsPeriodAndObeysOutOn) {
    Write(m_folder / "expect.json", ParameterFile(""));
    CliProcess listen;
    ASSERT_TRUE(listen.Start(
        kCli, {"listen", "127.0.0.1:0", "--expect", (m_folder / "expect.json").string(), "--json",
               "--record", (m_folder / "units.csv").string()}));
    const std::string marker = "listening on 127.0.0.1:";
    ASSERT_TRUE(listen.WaitUntil(
        [&] {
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
    const auto serving = sim.Error().find("serving ") + 8;
    const std::string device =
        sim.Error().substr(serving, sim.Error().find(' ', serving) - serving);

    Write(m_folder / "unit.json",
          ParameterFile(R"(,"addr0":"127.0.0.1","port0":)" + std::to_string(port)));
    CliProcess write;
    ASSERT_TRUE(write.Start(kCli, {"write", device, (m_folder / "unit.json").string()}));
    ASSERT_EQ(write.Wait(60s), 0) << write.Error();
    ASSERT_TRUE(sim.WaitForError("server 1 connected", 15s)) << sim.Error();

    // Named by its serial number with its IMSI, then three intervals of heartbeat.
    const auto find = [&](const char* event, const std::function<bool(const cJSON*)>& also) {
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
    double mean = 0;
    ASSERT_TRUE(listen.WaitUntil(
        [&] {
            return find("heartbeat", [&](const cJSON* e) {
                const cJSON* period = cJSON_GetObjectItemCaseSensitive(e, "period");
                const cJSON* samples = cJSON_GetObjectItemCaseSensitive(period, "samples");
                const cJSON* m = cJSON_GetObjectItemCaseSensitive(period, "mean");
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
    EXPECT_FALSE(find("heartbeat_off", [](const cJSON*) { return true; }));
    EXPECT_FALSE(find("wrong_start_up", [](const cJSON*) { return true; }));

    listen.Type(std::string("on ") + kSerial);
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
    std::ifstream record(m_folder / "units.csv");
    std::stringstream rows;
    rows << record.rdbuf();
    EXPECT_NE(rows.str().find(std::string(",") + kSerial + "," + kImsi + ","), std::string::npos)
        << rows.str();
    EXPECT_NE(rows.str().find(",good,"), std::string::npos) << rows.str();
}

TEST_F(ListenEndToEnd, TheSimulatorReachesNoAddressBeyondLoopbackUnlessAllowed) {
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
    ASSERT_EQ(probe.Wait(10s), 0);

    Write(m_folder / "state.json", R"({"addr0":"127.0.0.1","port0":)" + port +
                                       R"(,"boot":"REG\\s,\\m,\\i\\r\\n","heartbeat":"HB\\s",)"
                                       R"("hbperiod":1})");
    CliProcess sim;
    ASSERT_TRUE(
        sim.Start(kSim, {"--network", "--verbose", "--state", (m_folder / "state.json").string()}));
    ASSERT_TRUE(sim.WaitForError("server 1 unreachable: Connection refused", 10s)) << sim.Error();
    // The pause grows (0.5 s, 1 s, 2 s ...); the unit comes once the server is there.
    Write(m_folder / "expect.json", ParameterFile(""));
    CliProcess listen;
    ASSERT_TRUE(listen.Start(
        kCli, {"listen", "127.0.0.1:" + port, "--expect", (m_folder / "expect.json").string()}));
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
    EXPECT_TRUE(sim.WaitForError("server 1 disconnected: the server closed the connection", 10s))
        << sim.Error();
}

TEST_F(ListenEndToEnd, APortThatCannotBeBoundAndABadExpectFileAreSaid) {
    CliProcess first;
    ASSERT_TRUE(first.Start(kCli, {"listen", "127.0.0.1:0"}));
    ASSERT_TRUE(first.WaitUntil(
        [&] { return first.Error().find("listening on 127.0.0.1:") != std::string::npos; }, 10s));
    const auto at = first.Error().find("127.0.0.1:") + 10;
    const std::string port = std::to_string(std::stoi(first.Error().substr(at)));
    CliProcess second;
    ASSERT_TRUE(second.Start(kCli, {"listen", "127.0.0.1:" + port}));
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_NE(second.Error().find("cannot listen on 127.0.0.1 port " + port), std::string::npos)
        << second.Error();
    first.Type("quit");
    EXPECT_EQ(first.Wait(10s), 0);

    Write(m_folder / "bad.json", ParameterFile(R"(,"heartbeat2":"x")"));
    CliProcess bad;
    ASSERT_TRUE(bad.Start(kCli, {"listen", "0", "--expect", (m_folder / "bad.json").string()}));
    EXPECT_EQ(bad.Wait(10s), 3) << bad.Error();
}

}  // namespace
