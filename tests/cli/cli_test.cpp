// korvan-cli as a user runs it, against korvan-sim on pseudo-terminals.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <pty.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../soak/sim_process.h"
#include "../support/file_size_limit.h"
#include "cli_process.h"
#include "support/value_cases.h"
#include "unit_folder_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCli[] = KORVAN_CLI_PATH;
constexpr char kSim[] = KORVAN_SIM_PATH;

// Generous bounds for a loaded machine; the waits end as soon as the program does.
constexpr auto kExchangeBound = 30s;
// The handshake gives up after 30 ticks of 500 ms.
constexpr auto kNoAnswerBound = 45s;

struct JsonDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

Json ParseJson(const std::string& text) {
    return Json(cJSON_Parse(text.c_str()));
}

const cJSON* Member(const Json& tree, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(tree.get(), key);
}

std::string Text(const Json& tree, const char* key) {
    const char* value = cJSON_GetStringValue(Member(tree, key));
    return value != nullptr ? value : "<not a string>";
}

double Number(const Json& tree, const char* key) {
    const cJSON* value = Member(tree, key);
    return cJSON_IsNumber(value) ? value->valuedouble : -1e9;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// RFC 4180: quoted fields, doubled quotation marks, CRLF between rows.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    if (!field.empty() || !row.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The record's rows by port, each as column name to value.
std::map<std::string, std::map<std::string, std::string>> RecordByPort(const std::string& text) {
    const auto rows = ParseCsv(text);
    std::map<std::string, std::map<std::string, std::string>> byPort;
    if (rows.empty()) {
        return byPort;
    }
    for (std::size_t r = 1; r < rows.size(); ++r) {
        std::map<std::string, std::string> named;
        for (std::size_t c = 0; c < rows[0].size() && c < rows[r].size(); ++c) {
            named[rows[0][c]] = rows[r][c];
        }
        byPort[named["port"]] = named;
    }
    return byPort;
}

bool LocaleInstalled(const char* name) {
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, name, nullptr);
    if (locale == nullptr) {
        return false;
    }
    ::freelocale(locale);
    return true;
}

// Every parameter of a unit, so that its whole state is known.
const char kKnownState[] = R"({
    "sn": "KV-READ-0001", "ap": "中国移动", "user": "u\"q", "pass": "p,w", "addr0": "a.example",
    "port0": 6100, "addr1": "服务器二", "port1": 65535, "addr2": "", "port2": 0,
    "addr3": "d.example", "port3": 1, "boot": "REG:\\s\\r\\n", "heartbeat": "HB\\0A",
    "hbperiod": 45, "rsopt": 3, "br232": 1200, "br485": 57600, "outon": "ON",
    "outoff": "OFF", "inon": "IN=1,\\s", "inoff": "IN=0,\\s"
})";

// A partial file, as a technician writes one for a batch.
const char kBatchFile[] = R"({
    "format": "korvan-parameters", "version": 1, "sn": "FROM-ANOTHER-UNIT",
    "ap": "物联网专线", "port0": 7001, "hbperiod": 120, "rsopt": 2, "rsopt_label": "透传RS485",
    "br485": 19200, "heartbeat": "HB\\s\\r\\n", "addr3": "备用.example.cn",
    "pass": "s3cret-apn"
})";

class CliTest : public UnitFolderTest {
protected:
    CliTest() : UnitFolderTest("korvan-cli") {}

    // A simulated unit with a state file of its own; stateJson, when given, is its state at
    // start. Returns the device to open.
    std::string StartUnit(std::vector<std::string> options, const std::string& stateJson = {},
                          std::string* statePath = nullptr, const std::string& logPath = {}) {
        const std::string state = Path("state" + std::to_string(m_sims.size()) + ".json");
        if (!stateJson.empty()) {
            WriteFile(state, stateJson);
        }
        options.insert(options.end(), {"--state", state});
        if (std::find(options.begin(), options.end(), "--restart-ms") == options.end()) {
            options.insert(options.end(), {"--restart-ms", "200"});
        }
        if (std::find(options.begin(), options.end(), "--encoding") == options.end()) {
            options.insert(options.end(), {"--encoding", "UTF-8"});
        }
        auto sim = std::make_unique<SimProcess>();
        EXPECT_TRUE(sim->Start(kSim, options, false, logPath)) << "korvan-sim did not start";
        if (statePath != nullptr) {
            *statePath = state;
        }
        return Keep(std::move(sim)).Device();
    }
    SimProcess& Sim(std::size_t index) { return *m_sims.at(index); }

    struct Run {
        int code = -1;
        std::string out;
        std::string err;
    };

    static Run Cli(const std::vector<std::string>& args,
                   std::chrono::milliseconds bound = kExchangeBound,
                   const std::map<std::string, std::string>& environment = {
                       {"LC_ALL", "C.UTF-8"}}) {
        CliProcess cli;
        Run run;
        if (!cli.Start(kCli, args, environment)) {
            ADD_FAILURE() << "korvan-cli did not start";
            return run;
        }
        run.code = cli.Wait(bound);
        run.out = cli.Output();
        run.err = cli.Error();
        return run;
    }
};

TEST_F(CliTest, ReadPrintsTheUnitsStateAsAParameterFile) {
    const std::string device = StartUnit({}, kKnownState);
    const Run run = Cli({"read", device});
    ASSERT_EQ(run.code, 0) << run.err;

    const Json file = ParseJson(run.out);
    const Json state = ParseJson(kKnownState);
    ASSERT_TRUE(file) << run.out;
    EXPECT_EQ(Text(file, "format"), "korvan-parameters");
    EXPECT_EQ(Number(file, "version"), 1);
    for (const cJSON* member = state->child; member != nullptr; member = member->next) {
        const cJSON* written = Member(file, member->string);
        ASSERT_NE(written, nullptr) << member->string;
        if (cJSON_IsString(member)) {
            EXPECT_STREQ(cJSON_GetStringValue(written), member->valuestring) << member->string;
        } else {
            EXPECT_TRUE(cJSON_IsNumber(written)) << member->string;
            EXPECT_EQ(written->valuedouble, member->valuedouble) << member->string;
        }
    }
    EXPECT_EQ(Text(file, "rsopt_label"), "透传两者");
}

TEST_F(CliTest, ReadIntoAFileReplacesItAndAFolderThatIsNotThereIsAFileError) {
    const std::string device = StartUnit({}, kKnownState);
    const std::string output = Path("unit.json");
    WriteFile(output, "old");
    const Run good = Cli({"read", device, "-o", output});
    ASSERT_EQ(good.code, 0) << good.err;
    EXPECT_TRUE(good.out.empty());
    const Json file = ParseJson(ReadFile(output));
    ASSERT_TRUE(file);
    EXPECT_EQ(Text(file, "sn"), "KV-READ-0001");

    const Run bad = Cli({"read", device, "--output", Path("missing/unit.json")});
    EXPECT_EQ(bad.code, 3) << bad.err;
    EXPECT_NE(bad.err.find("missing/unit.json"), std::string::npos) << bad.err;
}

// Whether this process may hide a folder from a child in a mount namespace of its own.
bool CanHideFolders() {
    CliProcess probe;
    return probe.Start("/usr/bin/unshare", {"-m", "true"}) && probe.Wait(10s) == 0;
}

// A system without the C library's character-set converters (a minimal container or guest):
// the line's texts cannot be converted, so no exchange starts, and nothing blank is read as
// the unit's values or written over them.
TEST_F(CliTest, WithoutCharacterSetConvertersNoExchangeStarts) {
    if (!std::filesystem::is_directory(KORVAN_GCONV_FOLDER)) {
        GTEST_SKIP() << KORVAN_GCONV_FOLDER << " is absent: this system has no converters to hide";
    }
    if (!CanHideFolders()) {
        GTEST_SKIP() << "unshare -m is not allowed here (it needs root or user namespaces), so "
                        "the converters cannot be hidden from korvan-cli";
    }
    std::string statePath;
    const std::string device = StartUnit({}, kKnownState, &statePath);
    const std::string stateBefore = ReadFile(statePath);
    const std::string file = Path("batch.json");
    WriteFile(file, kBatchFile);
    const fs::path empty = Path("no-converters");
    fs::create_directory(empty);

    const std::vector<std::vector<std::string>> commands = {
        {"read", device},
        {"write", device, file},
        {"provision", file, device},
        {"monitor", device},
        {"listen", "127.0.0.1:0", "--expect", file},
    };
    const auto hidden = [&](const std::vector<std::string>& command, CliProcess& cli) {
        std::vector<std::string> args = {"-m",
                                         "/bin/sh",
                                         "-c",
                                         "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                         "sh",
                                         empty.string(),
                                         KORVAN_GCONV_FOLDER,
                                         kCli};
        args.insert(args.end(), command.begin(), command.end());
        return cli.Start("/usr/bin/unshare", args, {{"LC_ALL", "C.UTF-8"}});
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front());
        CliProcess cli;
        ASSERT_TRUE(hidden(command, cli));
        const int code = cli.Wait(10s);
        EXPECT_EQ(code, 12) << cli.Error();
        EXPECT_TRUE(cli.Output().empty()) << cli.Output();
        EXPECT_NE(cli.Error().find("UTF-8"), std::string::npos) << cli.Error();
        EXPECT_NE(cli.Error().find(KORVAN_GCONV_FOLDER), std::string::npos) << cli.Error();
        EXPECT_NE(cli.Error().find("libc6"), std::string::npos) << cli.Error();
    }
    EXPECT_EQ(ReadFile(statePath), stateBefore);

    // Listing the ports converts no text of a unit's.
    CliProcess ports;
    ASSERT_TRUE(hidden({"ports"}, ports));
    EXPECT_EQ(ports.Wait(10s), 0) << ports.Error();
}

struct LineCase {
    const char* locale;
    const char* encoding;
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.locale;
}

class CliLineTest : public CliTest, public ::testing::WithParamInterface<LineCase> {};

// The file's values reach the unit through the line's code page and come back unchanged; the
// keys the file does not name keep the unit's values, and the serial number is never written.
TEST_P(CliLineTest, WriteThenReadGivesTheFilesValues) {
    if (!LocaleInstalled(GetParam().locale)) {
        GTEST_SKIP() << "locale " << GetParam().locale << " is not installed";
    }
    const std::map<std::string, std::string> environment = {{"LC_ALL", GetParam().locale}};
    std::string statePath;
    const std::string device = StartUnit({"--encoding", GetParam().encoding}, {}, &statePath);
    WriteFile(Path("batch.json"), kBatchFile);

    const Run write = Cli({"write", device, Path("batch.json")}, kExchangeBound, environment);
    ASSERT_EQ(write.code, 0) << write.err;
    EXPECT_NE(write.err.find("verified"), std::string::npos) << write.err;
    EXPECT_NE(write.err.find("FROM-ANOTHER-UNIT"), std::string::npos) << write.err;

    const Run read = Cli({"read", device, "-o", Path("after.json")}, kExchangeBound, environment);
    ASSERT_EQ(read.code, 0) << read.err;
    const Json after = ParseJson(ReadFile(Path("after.json")));
    const Json batch = ParseJson(kBatchFile);
    ASSERT_TRUE(after);
    for (const cJSON* member = batch->child; member != nullptr; member = member->next) {
        const std::string key = member->string;
        if (key == "format" || key == "version" || key == "sn") {
            continue;
        }
        const cJSON* value = Member(after, member->string);
        ASSERT_NE(value, nullptr) << key;
        if (cJSON_IsString(member)) {
            EXPECT_STREQ(cJSON_GetStringValue(value), member->valuestring) << key;
        } else {
            EXPECT_EQ(value->valuedouble, member->valuedouble) << key;
        }
    }
    EXPECT_EQ(Text(after, "sn"), "KV2026000123");  // the unit's own
    EXPECT_EQ(Text(after, "addr0"), "demo.example.net");
    EXPECT_EQ(Number(after, "br232"), 115200);
    // The unit itself stored the Chinese text (its state file is UTF-8).
    EXPECT_EQ(Text(ParseJson(ReadFile(statePath)), "ap"), "物联网专线");
}

INSTANTIATE_TEST_SUITE_P(CodePages, CliLineTest,
                         ::testing::Values(LineCase{"C.UTF-8", "UTF-8"},
                                           LineCase{"zh_CN.GBK", "GBK"}),
                         [](const auto& info) {
                             return std::string(info.param.encoding) == "GBK" ? "Gbk" : "Utf8";
                         });

std::string Repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// Refused before the port is opened: the unit's side of the line never sees a byte.
TEST_F(CliTest, ABadFileIsRefusedBeforeAnythingIsWritten) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    WriteFile(Path("bad.json"),
              R"({"format": "korvan-parameters", "version": 1, "ap": "x", "port0": 70000})");

    const Run write = Cli({"write", name, Path("bad.json")});
    EXPECT_EQ(write.code, 3) << write.err;
    EXPECT_NE(write.err.find("\"port0\" must be from 0 to 65535, not 70000"), std::string::npos)
        << write.err;
    EXPECT_NE(write.err.find("nothing was written"), std::string::npos) << write.err;

    const Run provision = Cli({"provision", Path("bad.json"), name, "--record", Path("rec.csv")});
    EXPECT_EQ(provision.code, 3) << provision.err;
    EXPECT_FALSE(fs::exists(Path("rec.csv")));

    const Run missing = Cli({"write", name, Path("no-such-file.json")});
    EXPECT_EQ(missing.code, 3) << missing.err;

    // Texts the unit would get cut, or with '?' for a character its code page lacks: the key
    // and the reason, in the locale's character set.
    const struct {
        std::string members;
        const char* locale;
        std::string reason;
    } texts[] = {
        {R"("addr0": ")" + std::string(64, 'a') + "\"", "C.UTF-8",
         "\"addr0\" is 64 bytes in UTF-8; the unit takes at most 63"},
        {R"("ap": ")" + Repeat("物", 22) + "\"", "C.UTF-8", "\"ap\" is 66 bytes in UTF-8"},
        {R"("user": "한국")", "zh_CN.GBK", "\"user\": character 1 (\"한\") cannot be sent in GBK"},
    };
    for (const auto& t : texts) {
        WriteFile(Path("text.json"),
                  R"({"format": "korvan-parameters", "version": 1, )" + t.members + "}");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"write", name, Path("text.json")},
              std::vector<std::string>{"provision", Path("text.json"), name}}) {
            const Run run = Cli(args, kExchangeBound, {{"LC_ALL", t.locale}});
            EXPECT_EQ(run.code, 3) << t.members << run.err;
            EXPECT_NE(run.err.find(t.reason), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << run.err;
        }
    }

    // Both programs have ended: anything they wrote would be waiting here.
    char byte = 0;
    EXPECT_EQ(::read(master, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(slave);
    ::close(master);
}

TEST_F(CliTest, ABadCommandLineIsAUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"read"},
        {"read", "a", "b"},
        {"write", "ttyS0"},
        {"provision", "file.json"},
        {"read", "ttyS0", "--baud", "fast"},
        {"read", "ttyS0", "--baud", "0"},
        {"read", "ttyS0", "--record", "r.csv"},
        {"ports", "--no-verify"},
        {"read", "ttyS0", "--baud"},
        {"read", "ttyS0", "--unknown"},
        {"provision", "file.json", "/dev/ttyS0", "ttyS0"},  // one port twice
    };
    for (const auto& args : cases) {
        const Run run = Cli(args);
        EXPECT_EQ(run.code, 2) << testing::PrintToString(args) << run.err;
        EXPECT_NE(run.err.find("korvan-cli"), std::string::npos) << run.err;
    }
    const Run help = Cli({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
}

// One adapter under two names (its kernel name and a link to it, as /dev/serial/by-id gives)
// is one port: refused once, as a usage error, before anything is run or written.
TEST_F(CliTest, OneAdapterGivenTwiceUnderTwoNamesIsAUsageError) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    const std::string byId =
        Path("usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0");
    ASSERT_EQ(::symlink(name, byId.c_str()), 0);
    WriteFile(Path("batch.json"), kBatchFile);

    const Run run = Cli({"provision", Path("batch.json"), name, byId, "--record", Path("r.csv")});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find(byId + " is given twice (as " + name + ")"), std::string::npos)
        << run.err;
    // Once: one line, not one per pairing.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(Path("r.csv")));
    char byte = 0;
    EXPECT_EQ(::read(master, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(slave);
    ::close(master);
}

TEST_F(CliTest, APortThatCannotBeOpenedSaysWhy) {
    const Run absent = Cli({"read", Path("ttyNOTHERE")});
    EXPECT_EQ(absent.code, 4) << absent.err;
    EXPECT_NE(absent.err.find("no such port"), std::string::npos) << absent.err;

    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Another program holds the port the way the serial layer takes it.
    const int holder = ::open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const Run busy = Cli({"read", name});
    EXPECT_EQ(busy.code, 4) << busy.err;
    EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
    ::close(holder);
    ::close(slave);
    ::close(master);
}

// The unit runs at 115200 and hears garbage at 9600: the hint at the rate names the cause.
TEST_F(CliTest, AUnitAtAnotherRateIsNoAnswerWithAHintAtTheRate) {
    const std::string device = StartUnit({"--rate", "115200"});
    const Run run = Cli({"read", device, "--baud", "9600"}, kNoAnswerBound);
    EXPECT_EQ(run.code, 5) << run.err;
    EXPECT_NE(run.err.find("did not answer"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--baud, now 9600"), std::string::npos) << run.err;
}

// Lines paced at their rate and units that answer late: answers to earlier requests are still
// on the wire while the save and the verify run. Every write ends verified, with exactly one
// save request reaching the unit; a unit that keeps an old value is still named.
TEST_F(CliTest, WritesOverPacedLinesWithLateAnswers) {
    struct Case {
        const char* baud;
        std::vector<std::string> unit;
        int code;
    };
    const Case cases[] = {
        {"115200", {"--answer-delay", "1500", "--answer-spread", "500"}, 0},
        {"9600", {"--answer-delay", "600", "--answer-spread", "400"}, 0},
        {"2400", {}, 0},
        {"9600", {"--answer-delay", "700", "--keep-on-save", "port0"}, 7},
    };
    WriteFile(Path("batch.json"), kBatchFile);
    for (const Case& c : cases) {
        std::vector<std::string> options = c.unit;
        options.emplace_back("--verbose");
        const std::string log = Path("unit" + std::to_string(m_sims.size()) + ".log");
        const std::string device = StartUnit(options, {}, nullptr, log);
        const Run run = Cli({"write", device, Path("batch.json"), "--baud", c.baud}, 90s);
        EXPECT_EQ(run.code, c.code) << c.baud << "\n" << run.err;
        if (c.code == 7) {
            EXPECT_NE(run.err.find("port0 holds \"5000\", sent \"7001\""), std::string::npos)
                << run.err;
        }
        const std::string events = ReadFile(log);
        std::size_t saves = 0;
        for (std::size_t at = events.find("save stored"); at != std::string::npos;
             at = events.find("save stored", at + 1)) {
            ++saves;
        }
        EXPECT_EQ(saves, 1u) << c.baud << "\n" << events;
    }
}

// Units that are not listening when the tool starts asking, on slow lines: one switched on
// 10 s after the first handshake with long texts, one that hears and ignores the first 19,
// one switched on in time for the last (30th) handshake only. Each ends verified, with one
// save stored.
TEST_F(CliTest, WritesToUnitsThatListenOnlyLate) {
    struct Case {
        const char* baud;
        std::vector<std::string> unit;
        bool longTexts;
    };
    const Case cases[] = {
        {"2400", {"--switch-on-after", "10000", "--restart-ms", "2000"}, true},
        {"1200", {"--answer-after", "20", "--restart-ms", "2000"}, false},
        {"2400", {"--switch-on-after", "14250", "--restart-ms", "2000"}, false},
    };
    const std::string text58(58, 'x');
    std::string longState = "{";
    for (const char* key :
         {"user", "addr0", "addr1", "addr2", "boot", "outon", "outoff", "inon", "inoff"}) {
        longState +=
            std::string(longState.size() > 1 ? "," : "") + "\"" + key + "\":\"" + text58 + "\"";
    }
    longState += "}";
    WriteFile(Path("batch.json"), kBatchFile);
    std::vector<std::unique_ptr<CliProcess>> runs;
    std::vector<std::string> logs;
    // Side by side: each takes tens of seconds of line time.
    for (const Case& c : cases) {
        std::vector<std::string> options = c.unit;
        options.emplace_back("--verbose");
        logs.push_back(Path("late" + std::to_string(logs.size()) + ".log"));
        const std::string device =
            StartUnit(options, c.longTexts ? longState : std::string(), nullptr, logs.back());
        runs.push_back(std::make_unique<CliProcess>());
        ASSERT_TRUE(runs.back()->Start(kCli,
                                       {"write", device, Path("batch.json"), "--baud", c.baud},
                                       {{"LC_ALL", "C.UTF-8"}}));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i]->Wait(150s), 0) << cases[i].baud << " " << cases[i].unit[1] << "\n"
                                          << runs[i]->Error();
        const std::string events = ReadFile(logs[i]);
        EXPECT_NE(events.find("save stored"), std::string::npos) << events;
        EXPECT_EQ(events.find("save stored"), events.rfind("save stored")) << events;
        if (cases[i].longTexts) {
            EXPECT_NE(events.find("sent report (8"), std::string::npos) << events;
        }
    }
}

TEST_F(CliTest, AUnitThatDoesNotAcknowledgeTheSave) {
    const std::string device = StartUnit({"--no-ack"});
    WriteFile(Path("batch.json"), kBatchFile);
    const Run run = Cli({"write", device, Path("batch.json")});
    EXPECT_EQ(run.code, 6) << run.err;
    EXPECT_NE(run.err.find("did not acknowledge"), std::string::npos) << run.err;
}

TEST_F(CliTest, AUnitThatKeepsOneValueFailsTheVerify) {
    const std::string device = StartUnit({"--keep-on-save", "port0"});
    WriteFile(Path("batch.json"), kBatchFile);
    const Run run = Cli({"write", device, Path("batch.json")});
    EXPECT_EQ(run.code, 7) << run.err;
    EXPECT_NE(run.err.find("port0 holds \"5000\", sent \"7001\""), std::string::npos) << run.err;

    const Run unchecked = Cli({"write", device, Path("batch.json"), "--no-verify"});
    EXPECT_EQ(unchecked.code, 0) << unchecked.err;
}

// The unit acknowledges and then stays away longer than the verify waits (a minute).
TEST_F(CliTest, AUnitThatDoesNotComeBackAfterTheSave) {
    const std::string device = StartUnit({"--restart-ms", "90000"});
    WriteFile(Path("batch.json"), kBatchFile);
    const Run run = Cli({"write", device, Path("batch.json")}, 120s);
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find("not verified"), std::string::npos) << run.err;
}

// Unplugged while it restarts: the unit has acknowledged, it only cannot be read back.
TEST_F(CliTest, APortUnpluggedAfterTheAcknowledgementIsAcknowledgedNotVerified) {
    const std::string device = StartUnit({"--restart-ms", "20000"});
    WriteFile(Path("batch.json"), kBatchFile);
    CliProcess cli;
    ASSERT_TRUE(cli.Start(kCli, {"write", device, Path("batch.json")}));
    ASSERT_TRUE(cli.WaitForError(device + ": saved; waiting for the restart", kExchangeBound))
        << cli.Error();
    Sim(0).Stop(SIGKILL);
    EXPECT_EQ(cli.Wait(kExchangeBound), 8) << cli.Error();
    EXPECT_NE(cli.Error().find("acknowledged, not verified"), std::string::npos) << cli.Error();
    EXPECT_NE(cli.Error().find("the port was lost"), std::string::npos) << cli.Error();
}

// The port lost before the save and while it is on its way: the message says which, and the
// record's row agrees; neither claims more than is known.
struct LostPortCase {
    const char* name;
    std::vector<std::string> unit;
    const char* stageBeforeLoss;
    const char* says;
    const char* saveSent;
};

class CliLostPortTest : public CliTest, public ::testing::WithParamInterface<LostPortCase> {};

TEST_P(CliLostPortTest, TheMessageSaysWhetherTheSaveWasSent) {
    const std::string device = StartUnit(GetParam().unit);
    WriteFile(Path("batch.json"), kBatchFile);
    CliProcess cli;
    ASSERT_TRUE(
        cli.Start(kCli, {"provision", Path("batch.json"), device, "--record", Path("rec.csv")}));
    ASSERT_TRUE(cli.WaitForError(device + ": " + GetParam().stageBeforeLoss, kExchangeBound))
        << cli.Error();
    Sim(0).Stop(SIGKILL);
    EXPECT_EQ(cli.Wait(kExchangeBound), 9) << cli.Error();
    EXPECT_NE(cli.Error().find(GetParam().says), std::string::npos) << cli.Error();
    auto record = RecordByPort(ReadFile(Path("rec.csv")));
    EXPECT_EQ(record[device]["result"], "port-lost");
    EXPECT_EQ(record[device]["save_sent"], GetParam().saveSent);
    EXPECT_NE(record[device]["message"].find(GetParam().says), std::string::npos)
        << record[device]["message"];
}

INSTANTIATE_TEST_SUITE_P(
    BeforeAndDuringTheSave, CliLostPortTest,
    ::testing::Values(LostPortCase{"BeforeTheSave",
                                   {"--answer-delay", "20000"},
                                   "asking for the parameters",
                                   "Nothing was saved: the unit is unchanged.",
                                   "no"},
                      LostPortCase{"WhileTheSaveIsUnanswered",
                                   {"--no-ack"},
                                   "saving",
                                   "The save had been sent: the unit may hold the new values",
                                   "yes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C stops every session at once; the record tells the unit that had the save from the
// one that did not. A dropped SSH session (SIGHUP) and a termination request (SIGTERM) end the
// run the same way.
class CliInterruptTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(CliInterruptTest, AnInterruptStopsEverySessionAndTheRecordSaysWhoGotTheSave) {
    const std::string silent = StartUnit({"--silent"});
    const std::string noAck = StartUnit({"--no-ack"});
    WriteFile(Path("batch.json"), kBatchFile);
    CliProcess cli;
    ASSERT_TRUE(cli.Start(
        kCli, {"provision", Path("batch.json"), silent, noAck, "--record", Path("rec.csv")}));
    ASSERT_TRUE(cli.WaitForError(noAck + ": saving", kExchangeBound)) << cli.Error();
    const auto interrupted = std::chrono::steady_clock::now();
    cli.Signal(GetParam());
    EXPECT_EQ(cli.Wait(kExchangeBound), 130) << cli.Error();
    // Stopped, not waited out: well before the acknowledgement's bound or the handshake's.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 4s);
    EXPECT_NE(cli.Error().find("The save had been sent to " + noAck), std::string::npos)
        << cli.Error();
    EXPECT_NE(cli.Error().find("Nothing was saved on " + silent), std::string::npos) << cli.Error();

    auto record = RecordByPort(ReadFile(Path("rec.csv")));
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[silent]["result"], "interrupted");
    EXPECT_EQ(record[silent]["save_sent"], "no");
    EXPECT_EQ(record[silent]["ap"], "");
    EXPECT_EQ(record[noAck]["result"], "interrupted-after-save");
    EXPECT_EQ(record[noAck]["save_sent"], "yes");
    EXPECT_EQ(record[noAck]["ap"], "物联网专线");
    EXPECT_EQ(record[noAck]["exit_code"], "130");
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT    ? "Sigint"
                                                : info.param == SIGTERM ? "Sigterm"
                                                                        : "Sighup");
                         });

// Eight units at once: one silent, one that never acknowledges, one unplugged during its
// restart; the other five are done, and the record has a row for each of the eight.
TEST_F(CliTest, ProvisionEightUnitsAtOnce) {
    std::vector<std::string> devices;
    std::vector<std::string> states(8);
    for (int i = 0; i < 8; ++i) {
        std::vector<std::string> options;
        if (i == 5) {
            options = {"--silent"};
        } else if (i == 6) {
            options = {"--no-ack"};
        } else if (i == 7) {
            options = {"--restart-ms", "20000"};
        }
        devices.push_back(StartUnit(options, {}, &states[i]));
    }
    WriteFile(Path("batch.json"), kBatchFile);
    std::vector<std::string> args = {"provision", Path("batch.json")};
    args.insert(args.end(), devices.begin(), devices.end());
    args.insert(args.end(), {"--record", Path("batch.csv")});
    CliProcess cli;
    ASSERT_TRUE(cli.Start(kCli, args));
    ASSERT_TRUE(cli.WaitForError(devices[7] + ": saved; waiting for the restart", kExchangeBound))
        << cli.Error();
    Sim(7).Stop(SIGKILL);
    EXPECT_EQ(cli.Wait(kNoAnswerBound), 10) << cli.Error();  // failed in different ways

    auto record = RecordByPort(ReadFile(Path("batch.csv")));
    ASSERT_EQ(record.size(), 8u) << ReadFile(Path("batch.csv"));
    EXPECT_EQ(ReadFile(Path("batch.csv")).find("s3cret"), std::string::npos);
    for (int i = 0; i < 5; ++i) {
        auto& row = record[devices[i]];
        EXPECT_EQ(row["result"], "verified") << devices[i];
        EXPECT_EQ(row["exit_code"], "0");
        EXPECT_EQ(row["serial_number"], "KV2026000123");
        EXPECT_EQ(row["save_sent"], "yes");
        EXPECT_EQ(row["changed"], "ap pass port0 addr3 heartbeat hbperiod rsopt br485");
        // The password reached the unit, but the shared record does not hand it out.
        EXPECT_EQ(row["pass"], "(set)");
        EXPECT_EQ(Text(ParseJson(ReadFile(states[i])), "pass"), "s3cret-apn");
        EXPECT_EQ(row["port0"], "7001");
        EXPECT_EQ(row["rsopt"], "透传RS485");
        EXPECT_EQ(row["addr0"], "demo.example.net");  // the unit's value, written back
        EXPECT_EQ(Text(ParseJson(ReadFile(states[i])), "heartbeat"), "HB\\s\\r\\n");
    }
    EXPECT_EQ(record[devices[5]]["result"], "no-answer");
    EXPECT_EQ(record[devices[5]]["save_sent"], "no");
    EXPECT_EQ(record[devices[5]]["serial_number"], "");
    EXPECT_EQ(record[devices[6]]["result"], "not-acknowledged");
    EXPECT_EQ(record[devices[6]]["save_sent"], "yes");
    EXPECT_EQ(record[devices[7]]["result"], "acknowledged-not-verified");
    EXPECT_EQ(record[devices[7]]["save_sent"], "yes");

    // The table on standard output: a header and one line per unit, in the order given.
    std::istringstream table(cli.Output());
    std::string line;
    std::getline(table, line);
    EXPECT_TRUE(line.starts_with("PORT")) << cli.Output();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(std::getline(table, line)) << cli.Output();
        EXPECT_TRUE(line.starts_with(devices[i])) << line;
    }
    EXPECT_NE(cli.Error().find("5 of 8 units done"), std::string::npos) << cli.Error();
}

TEST_F(CliTest, UnitsThatAllFailTheSameWayGiveThatCode) {
    WriteFile(Path("batch.json"), kBatchFile);
    const Run run = Cli({"provision", Path("batch.json"), Path("ttyGONE1"), Path("ttyGONE2")});
    EXPECT_EQ(run.code, 4) << run.err;
}

// Two batches sharing one record: one header, every row whole.
TEST_F(CliTest, TwoRunsShareOneRecord) {
    std::vector<std::string> devices;
    for (int i = 0; i < 6; ++i) {
        devices.push_back(StartUnit({}));
    }
    WriteFile(Path("batch.json"), kBatchFile);
    CliProcess first;
    CliProcess second;
    ASSERT_TRUE(first.Start(kCli, {"provision", Path("batch.json"), devices[0], devices[1],
                                   devices[2], "--record", Path("shared.csv")}));
    ASSERT_TRUE(second.Start(kCli, {"provision", Path("batch.json"), devices[3], devices[4],
                                    devices[5], "--record", Path("shared.csv")}));
    EXPECT_EQ(first.Wait(kExchangeBound), 0) << first.Error();
    EXPECT_EQ(second.Wait(kExchangeBound), 0) << second.Error();

    const auto rows = ParseCsv(ReadFile(Path("shared.csv")));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0][0], "time");
    for (const auto& row : rows) {
        EXPECT_EQ(row.size(), rows[0].size());
    }
    EXPECT_EQ(RecordByPort(ReadFile(Path("shared.csv"))).size(), 6u);
}

TEST_F(CliTest, PortsAreListedAsTextOrJson) {
    const Run text = Cli({"ports"});
    const Run json = Cli({"ports", "--json"});
    ASSERT_EQ(text.code, 0) << text.err;
    ASSERT_EQ(json.code, 0) << json.err;
    const Json list = ParseJson(json.out);
    ASSERT_TRUE(cJSON_IsArray(list.get())) << json.out;
    std::istringstream lines(text.out);
    std::string line;
    for (const cJSON* port = list->child; port != nullptr; port = port->next) {
        ASSERT_TRUE(std::getline(lines, line));
        const char* name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(port, "name"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(line.substr(0, line.find('\t')), name);
    }
    EXPECT_FALSE(std::getline(lines, line)) << "more ports as text than as JSON";
}

}  // namespace

TEST_F(CliTest, AUnitsSerialNumberIsWrittenToTheRecordAsInertText) {
    // A formula a spreadsheet would evaluate, a screen clear and a line break of its own.
    std::string state = kKnownState;
    const std::string knownSerial = "\"KV-READ-0001\"";
    state.replace(state.find(knownSerial), knownSerial.size(),
                  R"("=HYPERLINK(\"http://x\",\"ok\")\u001b[2J\r\nKV")");
    const std::string device = StartUnit({}, state);
    WriteFile(Path("batch.json"), kBatchFile);
    const Run run = Cli({"provision", Path("batch.json"), device, "--record", Path("rec.csv")});
    EXPECT_EQ(run.code, 0) << run.err;

    const std::string text = ReadFile(Path("rec.csv"));
    const auto rows = ParseCsv(text);
    ASSERT_EQ(rows.size(), 2U) << text;  // the header and one row: no line of the unit's own
    auto record = RecordByPort(text);
    EXPECT_EQ(record[device]["serial_number"], "'=HYPERLINK(\"http://x\",\"ok\")\\1B[2J\\r\\nKV")
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// A disk that fills during a batch and is freed before its end: the row that did not fit is
// taken back, not left cut in half, and goes in whole with the rows after it.
TEST_F(CliTest, ARecordRowThatFindsTheDiskFullGoesInWholeOnceThereIsRoom) {
    const std::string quick = StartUnit({});
    const std::string slow = StartUnit({"--restart-ms", "4000"});  // its row comes later
    WriteFile(Path("batch.json"), kBatchFile);
    ASSERT_EQ(Cli({"provision", Path("batch.json"), quick, "--record", Path("rec.csv")}).code, 0);
    const std::size_t before = ReadFile(Path("rec.csv")).size();

    CliProcess cli;
    {
        FileSizeLimit full(before + 40);  // part of a row fits
        ASSERT_TRUE(full.Set());
        ASSERT_TRUE(cli.Start(
            kCli, {"provision", Path("batch.json"), quick, slow, "--record", Path("rec.csv")}));
    }
    ASSERT_TRUE(cli.WaitForError("tried again", kExchangeBound)) << cli.Error();
    ASSERT_TRUE(LiftFileSizeLimit(cli.Pid()));
    EXPECT_EQ(cli.Wait(kExchangeBound), 0) << cli.Error();
    EXPECT_NE(cli.Error().find("written again"), std::string::npos) << cli.Error();

    const std::string text = ReadFile(Path("rec.csv"));
    const auto rows = ParseCsv(text);
    ASSERT_EQ(rows.size(), 4U) << text;  // the header and three whole rows
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), rows[0].size()) << text;
        std::map<std::string, std::string> row;
        for (std::size_t c = 0; c < rows[0].size(); ++c) {
            row[rows[0][c]] = rows[r][c];
        }
        EXPECT_TRUE(std::regex_match(row["time"], time)) << row["time"];
        EXPECT_EQ(row["result"], "verified") << text;
        EXPECT_EQ(row["port"], r == 3 ? slow : quick) << text;
    }
}

// korvan-cli's run of the faces' table of cases: a file is given to write as a technician
// gives it, a unit's report comes from a simulated unit's state; a row korvan-cli cannot show
// says why in the table.
TEST_F(CliTest, EveryRowOfTheTableOfCases) {
    std::string why;
    const std::vector<ValueCase> cases = LoadValueCases(KORVAN_VALUE_CASES, &why);
    ASSERT_FALSE(cases.empty()) << why;
    int run = 0;
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isTyped) {
            EXPECT_FALSE(c.faces.count("cli") == 0 || c.faces.at("cli").empty());
            continue;
        }
        const std::map<std::string, std::string> environment = {
            {"LC_ALL", c.codePage == "GBK" ? "zh_CN.GBK" : "C.UTF-8"}};
        const std::string file = Path("case" + std::to_string(++run) + ".json");
        std::string device = "/nonexistent/tty";
        if (c.isReport) {
            Json state = ParseJson(kKnownState);
            for (const auto& [key, text] : c.report) {
                cJSON_ReplaceItemInObjectCaseSensitive(state.get(), key.c_str(),
                                                       cJSON_CreateString(text.c_str()));
            }
            const std::unique_ptr<char, decltype(&std::free)> printed(
                cJSON_PrintUnformatted(state.get()), &std::free);
            device = StartUnit({}, printed.get());
        } else {
            WriteFile(file, c.fileBytes);
            if (c.accepted) {
                device = StartUnit({}, kKnownState);
            }
            const Run write = Cli({"write", device, file}, kExchangeBound, environment);
            EXPECT_EQ(write.code, c.accepted ? 0 : 3) << write.err;
            for (const std::string& name : c.names) {
                EXPECT_NE(write.err.find(name), std::string::npos) << name << "\n" << write.err;
            }
            EXPECT_EQ(write.err.find("\x1b"), std::string::npos) << write.err;
            if (!c.accepted) {
                EXPECT_NE(write.err.find("nothing was written"), std::string::npos) << write.err;
                continue;
            }
        }
        const Run read = Cli({"read", device}, kExchangeBound, environment);
        ASSERT_EQ(read.code, 0) << read.err;
        const Json values = ParseJson(read.out);
        ASSERT_TRUE(values) << read.out;
        for (const auto& [key, value] : c.values) {
            const cJSON* member = Member(values, key.c_str());
            ASSERT_NE(member, nullptr) << key;
            EXPECT_EQ(cJSON_IsNumber(member) ? std::to_string(member->valueint)
                                             : std::string(cJSON_GetStringValue(member)),
                      value)
                << key;
        }
        if (!c.shown.empty()) {
            EXPECT_FALSE(c.faces.count("cli") == 0 || c.faces.at("cli").empty());
        }
    }
}
