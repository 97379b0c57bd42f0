// The simulated unit: its pure pieces directly, and the real program over a pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "escape_expansion.h"
#include "handshake_matcher.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_channel.h"
#include "link/serial_event.h"
#include "options.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"
#include "settings/catalogue.h"
#include "unit_state.h"

// POSIX leaves the declaration of this variable to the program. Spawn passes it on, so the
// simulator runs in the environment of the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

const std::string kHandshake(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
// An upper bound and not a pause: the waits return as soon as what they look for arrives. Raising
// it for a slow machine costs time mainly in runs that fail.
constexpr auto kReplyDeadline = 5s;

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------
// Handshake matcher

TEST(HandshakeMatcherTest, FindsTheHandshakeSplitAtEveryPosition) {
    // The s suffix matters: a plain literal would end at its first byte, which is zero. The extra
    // plus on either side of the handshake makes the matcher cope with three in a row.
    const std::string stream = "\x00\xEA noise+"s + kHandshake + "+tail\x13";
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        // The second cut starts at the first and both reach the end of the stream, so empty pieces
        // at the front, middle and back are fed too. One matcher takes all three pieces, so its
        // progress has to survive from call to call, and the counts of the three calls add up to
        // one.
        for (std::size_t second = first; second <= stream.size(); ++second) {
            HandshakeMatcher matcher(kHandshake);
            const auto bytes = Bytes(stream);
            std::size_t found = matcher.Feed(bytes.data(), first);
            found += matcher.Feed(bytes.data() + first, second - first);
            found += matcher.Feed(bytes.data() + second, bytes.size() - second);
            EXPECT_EQ(found, 1u) << "cut at " << first << " and " << second;
        }
    }
}

TEST(HandshakeMatcherTest, CountsEveryOccurrenceInAStream) {
    // What matters is how far the matcher falls back on a mismatch. In "++KORVA++KORVAN++" the
    // plus after the A breaks the first attempt but is also the first byte of the second one, so
    // dropping it would lose the handshake. In the same way the closing pluses of one occurrence
    // may serve as the opening pluses of the next.
    const struct {
        std::string stream;
        std::size_t expected;
    } cases[] = {
        {"", 0},
        {"++KORVAN+", 0},
        {"++korvan++", 0},
        {"+ +KORVAN++", 0},
        {"+++KORVAN++", 1},         // a third plus ahead of the text
        {"++KORVA++KORVAN++", 1},   // a broken attempt right before a whole one
        {"++KORVAN++KORVAN++", 2},  // the closing pluses open the next one
        {"++KORVAN+++KORVAN++", 2},
        {"++KORVAN++++KORVAN++", 2},
        {"\xEA\x00\x2B++KORVAN++\xEA"s, 1},
    };
    for (const auto& c : cases) {
        HandshakeMatcher matcher(kHandshake);
        const auto bytes = Bytes(c.stream);
        EXPECT_EQ(matcher.Feed(bytes.data(), bytes.size()), c.expected) << c.stream;
    }
}

TEST(HandshakeMatcherTest, ResetForgetsAPartialMatch) {
    HandshakeMatcher matcher(kHandshake);
    const auto head = Bytes("++KORV");
    const auto tail = Bytes("AN++");
    EXPECT_EQ(matcher.Feed(head.data(), head.size()), 0u);
    // Six bytes are matched at this point. Without the Reset below, "AN++" would complete the
    // handshake and Feed would return 1.
    EXPECT_EQ(matcher.Matched(), head.size());
    matcher.Reset();
    EXPECT_EQ(matcher.Feed(tail.data(), tail.size()), 0u);
}

// ---------------------------------------------------------------------------------------
// Escape expansion

const UnitIdentity kIdentity{"KV1", "460001234567890", "89860012345678901234"};

TEST(EscapeExpansionTest, ExpandsEverySequence) {
    // The literals double each backslash, so "\\41\\7e" is the text \41\7e. Two hex digits of
    // either case make one byte, 0x41 being A and 0x7E the tilde, while the letters after a
    // backslash count only in lower case. An expansion is not scanned again: an escaped backslash
    // followed by 41 gives \41 and not A.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\\\\", "\\"},
        {"\\r\\n", "\r\n"},
        {"HB\\s", "HBKV1"},
        {"\\s1", "KV11"},  // the sequence, then a plain digit
        {"\\m", "460001234567890"},
        {"\\i", "89860012345678901234"},
        {"\\41\\7e\\7F\\aB", "A~\x7F\xAB"},
        {std::string("\\00", 3), std::string(1, '\0')},
        {"\\\\41", "\\41"},  // an escaped backslash, then plain digits
        {"网\\s", "网KV1"},
        // Malformed sequences are sent as they stand.
        {"\\S\\M\\I", "\\S\\M\\I"},
        {"abc\\", "abc\\"},
        {"\\4", "\\4"},
        {"\\7G", "\\7G"},
        {"\\x41", "\\x41"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExpandEscapes(c.text, kIdentity), c.expected) << c.text;
    }
}

TEST(EscapeExpansionTest, VisibleBytesKeepOneLine) {
    // Well-formed UTF-8 stays readable, carriage return and line feed get names, and other control
    // or stray bytes appear as two hex digits. "\xE7\xBD" is the beginning of a three-byte
    // character: without its third byte, each of the two is shown by itself.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"HB1\r\n", "HB1<CR><LF>"}, {"\x07", "<07>"}, {std::string(1, '\0'), "<00>"},
        {"\x7F\x1B", "<7F><1B>"},   {"\xFF", "<FF>"}, {"网络", "网络"},
        {"\xE7\xBD", "<E7><BD>"},  // UTF-8 cut short
        {"\xC0\xAF", "<C0><AF>"},  // overlong slash
        {"a \"b\"", "a \"b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VisibleBytes(c.bytes), c.expected) << c.expected;
    }
}

TEST(Utf8TextTest, RoundTripsAndReplacesIllFormedInput) {
    EXPECT_EQ(Utf8ToUtf16("A网\xF0\x9F\x98\x80"), u"A网\U0001F600");
    EXPECT_EQ(Utf16ToUtf8(u"A网\U0001F600"), "A网\xF0\x9F\x98\x80");
    // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would
    // be read as one escape. The stray FF gives one replacement character and the cut-off pair E7
    // BD gives two, one per byte.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b\xE7\xBD"),
              u"a\uFFFDb\uFFFD\uFFFD");
    // A high surrogate without its partner has no UTF-8 form. It becomes U+FFFD, which is EF BF
    // BD, and the x behind it is kept.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

// ---------------------------------------------------------------------------------------
// Unit parameters

class UnitParametersTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps Google Test from running the test body, so no case goes on
    // with another code page.
    void SetUp() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }

    // A save request holding the unit's current values, for a case to spoil.
    static JsonTree RequestFrom(const UnitParameters& unit) {
        // A report and a save request hold the same members and differ only in cmd, so changing
        // that number is enough. The tree takes over the item it is given, which is then freed
        // along with it.
        JsonTree request(cJSON_Parse(unit.ReportPayload().c_str()));
        cJSON_ReplaceItemInObject(request.get(), "cmd", cJSON_CreateNumber(CMD_SAVE));
        return request;
    }
};

TEST_F(UnitParametersTest, ReportFollowsTheCatalogue) {
    const UnitParameters unit;
    const JsonTree report(cJSON_Parse(unit.ReportPayload().c_str()));
    ASSERT_TRUE(cJSON_IsObject(report.get()));
    const cJSON* member = report->child;
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->string, "cmd");
    EXPECT_EQ(member->valuedouble, CMD_REPORT);
    for (const auto& item : unit.Catalogue()) {
        // Walks the members in their order instead of looking them up by key, so a report with the
        // right members in the wrong order fails. The check for a null next after the loop catches
        // members beyond the catalogue.
        member = member->next;
        ASSERT_NE(member, nullptr) << item->key;
        EXPECT_STREQ(member->string, item->key);
        EXPECT_EQ(cJSON_IsString(member) != 0, item->type == ST_TEXT) << item->key;
        EXPECT_EQ(cJSON_IsNumber(member) != 0, item->type != ST_TEXT) << item->key;
    }
    EXPECT_EQ(member->next, nullptr);
    EXPECT_EQ(unit.Text("sn"), "KV2026000123");
    EXPECT_EQ(unit.Number("br232"), 115200);
}

TEST_F(UnitParametersTest, RejectsABadSaveRequestWithoutStoringIt) {
    // One byte over the limit: 64 against 63, the numbers the last row expects in the message.
    const std::string tooLong(UNIT_TEXT_LIMIT + 1, 'a');
    const struct {
        const char* key;
        // A function and not a finished item, because the item comes to belong to the request that
        // receives it and is freed with that request.
        std::function<cJSON*()> value;  // null: the member is removed
        const char* problem;
    } cases[] = {
        {"sn", nullptr, "\"sn\" is missing"},
        {"port0", [] { return cJSON_CreateString("80"); }, "\"port0\" is a string, not a number"},
        {"boot", [] { return cJSON_CreateNumber(5); }, "\"boot\" is a number, not a string"},
        {"br232", [] { return cJSON_CreateTrue(); }, "\"br232\" is a boolean, not a number"},
        {"ap", [] { return cJSON_CreateNull(); }, "\"ap\" is null, not a string"},
        {"hbperiod", [] { return cJSON_CreateNumber(1.5); }, "\"hbperiod\" is 1.5, not a whole"},
        {"port1", [] { return cJSON_CreateNumber(3e9); }, "\"port1\" is 3000000000, out of range"},
        {"rsopt", [] { return cJSON_CreateNumber(4); }, "\"rsopt\" is 4, not an option index"},
        {"rsopt", [] { return cJSON_CreateNumber(-1); }, "\"rsopt\" is -1, not an option index"},
        {"ap", [&] { return cJSON_CreateString(tooLong.c_str()); },
         "\"ap\" is 64 bytes, at most 63"},
    };
    for (const auto& c : cases) {
        UnitParameters unit;
        const std::string before = unit.ReportPayload();
        JsonTree request = RequestFrom(unit);
        // A valid change next to the spoiled member. If the unit stored members as it checked
        // them, port3 would show 4321 in the report afterwards; the comparison with the earlier
        // report proves that a request is taken whole or not at all.
        cJSON_ReplaceItemInObject(request.get(), "port3", cJSON_CreateNumber(4321));
        if (c.value) {
            cJSON_ReplaceItemInObject(request.get(), c.key, c.value());
        } else {
            cJSON_DeleteItemFromObject(request.get(), c.key);
        }
        const std::vector<std::string> problems = unit.ApplySaveRequest(request.get());
        // Exactly one complaint: the valid port3 and the untouched members must not add any. The
        // row gives only the beginning of the message, which may go on after it.
        ASSERT_EQ(problems.size(), 1u) << c.problem;
        EXPECT_TRUE(problems[0].starts_with(c.problem)) << problems[0];
        EXPECT_EQ(unit.ReportPayload(), before) << "stored although rejected: " << c.problem;
    }
}

TEST_F(UnitParametersTest, StoresAGoodSaveRequest) {
    UnitParameters unit;
    JsonTree request = RequestFrom(unit);
    cJSON_ReplaceItemInObject(request.get(), "ap", cJSON_CreateString("网络"));
    cJSON_ReplaceItemInObject(request.get(), "port0", cJSON_CreateNumber(6001));
    cJSON_ReplaceItemInObject(request.get(), "rsopt", cJSON_CreateNumber(3));
    cJSON_ReplaceItemInObject(request.get(), "br485", cJSON_CreateNumber(300));  // any rate
    EXPECT_TRUE(unit.ApplySaveRequest(request.get()).empty());
    EXPECT_EQ(unit.Text("ap"), "网络");
    EXPECT_EQ(unit.Number("port0"), 6001);
    EXPECT_EQ(unit.Number("rsopt"), 3);
    // The baud rates are stored as sent even when no option has them, unlike rsopt, whose value
    // must be the index of an option.
    EXPECT_EQ(unit.Number("br485"), 300);
}

TEST_F(UnitParametersTest, RefusesValuesWhoseReportWouldNotFitAFrame) {
    // Sixty-three backslashes print as 126 bytes each: fifteen such texts overflow a frame.
    UnitParameters unit;
    const std::string before = unit.ReportPayload();
    JsonTree request = RequestFrom(unit);
    const std::string backslashes(UNIT_TEXT_LIMIT, '\\');
    for (const auto& item : unit.Catalogue()) {
        if (item->type == ST_TEXT) {
            cJSON_ReplaceItemInObject(request.get(), item->key,
                                      cJSON_CreateString(backslashes.c_str()));
        }
    }
    // Each text is 63 bytes and passes its own check, yet printing doubles every backslash: 15
    // times 126 is already 1890 bytes. So the one problem concerns the report as a whole and names
    // no key, and again nothing is stored.
    const std::vector<std::string> problems = unit.ApplySaveRequest(request.get());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("the report would be")) << problems[0];
    EXPECT_EQ(unit.ReportPayload(), before);
}

TEST_F(UnitParametersTest, StateRoundTripsAndBadStateChangesNothing) {
    UnitParameters saved;
    JsonTree request = RequestFrom(saved);
    cJSON_ReplaceItemInObject(request.get(), "heartbeat", cJSON_CreateString("心跳\\s"));
    // Negative on purpose: the unit takes any whole number that fits, without asking whether it
    // makes sense as a port.
    cJSON_ReplaceItemInObject(request.get(), "port2", cJSON_CreateNumber(-7));
    ASSERT_TRUE(saved.ApplySaveRequest(request.get()).empty());

    UnitParameters loaded;
    // An empty string means success; otherwise the result is the text of the error.
    EXPECT_EQ(loaded.LoadStateJson(saved.StateJson()), "");
    EXPECT_EQ(loaded.ReportPayload(), saved.ReportPayload());
    EXPECT_NE(saved.StateJson().find("\"心跳\\\\s\""), std::string::npos) << saved.StateJson();

    const struct {
        std::string json;
        std::string error;
    } bad[] = {
        {"not json", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"port0":"5000"})", "\"port0\" is a string, not a number"},
        {R"({"sn":7})", "\"sn\" is a number, not a string"},
    };
    for (const auto& c : bad) {
        // A new unit for each row, so values from one bad state cannot hide behind those of
        // another.
        UnitParameters unit;
        const std::string before = unit.ReportPayload();
        EXPECT_EQ(unit.LoadStateJson(c.json), c.error) << c.json;
        EXPECT_EQ(unit.ReportPayload(), before) << c.json;
    }
    // A partial state keeps the factory values of what it does not name.
    UnitParameters partial;
    EXPECT_EQ(partial.LoadStateJson(R"({"port0":81})"), "");
    EXPECT_EQ(partial.Number("port0"), 81);
    EXPECT_EQ(partial.Text("sn"), "KV2026000123");
}

const CSettingItem& ItemOf(const UnitParameters& unit, std::string_view key) {
    for (const auto& item : unit.Catalogue()) {
        if (key == item->key) {
            return *item;
        }
    }
    // Records the failure and goes on, since the macros that end a test return no value and cannot
    // be used in a function that must. The first item is returned so that the caller still has a
    // valid reference.
    ADD_FAILURE() << "no parameter " << key;
    return *unit.Catalogue().front();
}

TEST_F(UnitParametersTest, AlteredValueDiffersAndStaysAcceptable) {
    // Lengths around the limit of 63 bytes: 63, 62 and 60. A text with room gets an X added. A
    // full one loses its last character for an X, or for a Y where the X would change nothing. The
    // character goes as a whole: 60 letters and a 3-byte character become 60 letters and X, 61
    // bytes, never a text ending in half a character.
    const std::string full(UNIT_TEXT_LIMIT, 'a');
    const std::string almost(UNIT_TEXT_LIMIT - 1, 'a');
    const std::string beforeWide(UNIT_TEXT_LIMIT - 3, 'a');  // then one 3-byte character
    // Plain numbers go up by one, except that the largest int goes down so as not to overflow.
    // Option indices and baud rates move to the next option and from the last to the first: rsopt
    // 3 becomes 0, and 1200 becomes 115200. A rate found among no options also becomes the first.
    const struct {
        const char* key;
        ParameterValue sent;
        ParameterValue stored;
    } cases[] = {
        {"port0", 6001, 6002},
        {"port0", -1, 0},
        {"port0", std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int32_t>::max() - 1},
        {"rsopt", 1, 2},
        {"rsopt", 3, 0},  // past the last option: the first
        {"br232", 115200, 57600},
        {"br232", 1200, 115200},
        {"br485", 300, 115200},  // a rate of no option: the first
        {"ap", "cmnet"s, "cmnetX"s},
        {"ap", ""s, "X"s},
        {"ap", almost, almost + "X"},
        {"ap", full, almost + "X"},
        {"ap", almost + "X", almost + "Y"},
        {"ap", beforeWide + "网", beforeWide + "X"},
        {"ap", std::string(UNIT_TEXT_LIMIT - 4, 'a') + "\xF0\x9F\x98\x80",
         std::string(UNIT_TEXT_LIMIT - 4, 'a') + "X"},
    };
    UnitParameters unit;
    for (const auto& c : cases) {
        const CSettingItem& item = ItemOf(unit, c.key);
        const ParameterValue altered = AlteredValue(item, c.sent);
        EXPECT_EQ(altered, c.stored) << c.key << " " << c.sent.index();
        EXPECT_NE(altered, c.sent) << c.key;
        // The unit must be able to take the altered value as a save.
        JsonTree request = RequestFrom(unit);
        // The alternative held by the variant decides which kind of JSON item is sent, since the
        // unit refuses a number for a text and the reverse.
        if (const auto* text = std::get_if<std::string>(&altered)) {
            cJSON_ReplaceItemInObject(request.get(), c.key, cJSON_CreateString(text->c_str()));
        } else {
            cJSON_ReplaceItemInObject(request.get(), c.key,
                                      cJSON_CreateNumber(std::get<std::int32_t>(altered)));
        }
        // The save goes to a unit of its own, so the one that supplies requests and catalogue
        // keeps its factory values for every row.
        UnitParameters check;
        EXPECT_TRUE(check.ApplySaveRequest(request.get()).empty()) << c.key;
    }
}

TEST_F(UnitParametersTest, SaveFaultsKeepOrAlterOnlyTheNamedKeys) {
    UnitParameters unit;
    JsonTree request = RequestFrom(unit);
    cJSON_ReplaceItemInObject(request.get(), "port0", cJSON_CreateNumber(6001));
    cJSON_ReplaceItemInObject(request.get(), "ap", cJSON_CreateString("net"));
    cJSON_ReplaceItemInObject(request.get(), "addr0", cJSON_CreateString("a.example"));
    cJSON_ReplaceItemInObject(request.get(), "rsopt", cJSON_CreateNumber(2));
    cJSON_ReplaceItemInObject(request.get(), "port1", cJSON_CreateNumber(81));
    // The first list names the keys that keep their old value, the second those stored differently
    // from what was sent. Thus port0 stays at the factory's 5000 although 6001 was sent, ap
    // becomes "netX", rsopt goes from the sent 2 to 3, and port1, named in neither, is stored as
    // 81.
    const SaveFaults faults{{"port0", "addr0"}, {"ap", "rsopt"}};
    EXPECT_TRUE(unit.ApplySaveRequest(request.get(), faults).empty());
    EXPECT_EQ(unit.Number("port0"), 5000);
    EXPECT_EQ(unit.Text("addr0"), "demo.example.net");
    EXPECT_EQ(unit.Text("ap"), "netX");
    EXPECT_EQ(unit.Number("rsopt"), 3);
    EXPECT_EQ(unit.Number("port1"), 81);

    // A request the unit refuses stores nothing, faults or not.
    const std::string before = unit.ReportPayload();
    // A string where a number belongs. The check of the request comes before the faults, so a
    // refused request does not alter ap or rsopt either.
    cJSON_ReplaceItemInObject(request.get(), "port1", cJSON_CreateString("82"));
    EXPECT_EQ(unit.ApplySaveRequest(request.get(), faults).size(), 1u);
    EXPECT_EQ(unit.ReportPayload(), before);
}

TEST(SimOptionsTest, ParsesValuesInBothForms) {
    // Values follow either as the next argument or after an equals sign, and --split takes none.
    // Mixing the forms in one call shows that the parser consumes exactly the arguments that
    // belong to each option.
    const ParsedOptions parsed =
        ParseOptions({"--restart-ms", "200", "--bad-crc=0.25", "--noise=16", "--split",
                      "--answer-after", "3", "--seed=42", "--state", "/tmp/s.json"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.restartMs, 200);
    EXPECT_DOUBLE_EQ(parsed.options.badCrcRate, 0.25);
    EXPECT_EQ(parsed.options.noiseBytes, 16);
    EXPECT_TRUE(parsed.options.split);
    EXPECT_EQ(parsed.options.answerAfter, 3);
    EXPECT_EQ(parsed.options.seed, 42u);
    EXPECT_EQ(parsed.options.statePath, "/tmp/s.json");
    EXPECT_FALSE(parsed.options.silent);
    EXPECT_EQ(ParseOptions({}).options.restartMs, 2000);
    EXPECT_EQ(ParseOptions({}).options.seed, DEFAULT_SEED);
    EXPECT_TRUE(ParseOptions({}).options.keepOnSave.empty());
    EXPECT_TRUE(ParseOptions({}).options.alterOnSave.empty());
}

TEST(SimOptionsTest, SaveFaultOptionsCollectTheirKeys) {
    const ParsedOptions parsed =
        ParseOptions({"--keep-on-save", "port0", "--alter-on-save=ap", "--keep-on-save=hbperiod",
                      "--alter-on-save", "br485"});
    ASSERT_EQ(parsed.error, "");
    // Repeating one of these options adds a key instead of replacing the earlier one, and the keys
    // stay in the order of the command line.
    EXPECT_EQ(parsed.options.keepOnSave, (std::vector<std::string>{"port0", "hbperiod"}));
    EXPECT_EQ(parsed.options.alterOnSave, (std::vector<std::string>{"ap", "br485"}));
}

// ---------------------------------------------------------------------------------------
// The program

struct Pipe {
    // -1 marks an end that is closed or was never opened. That lets an end be closed early and the
    // destructor run afterwards without closing a number that may by then belong to another file.
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of every process the test starts; only the
        // copies made for standard output and error survive there. A write end inherited by
        // another simulator would keep the pipe open, and the reader would never see its end.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (read >= 0) {
            ::close(read);
        }
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0) {
            ::close(write);
        }
        write = -1;
    }
};

// Reads what is available within the deadline; false at end of file or time-out.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Past the deadline the difference is negative, and poll takes a negative time as "wait
    // forever", so it is raised to 0. With 0 the call still picks up data that is already there.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // When the last write end is closed, poll reports the descriptor as ready and read gives 0.
    // This is how the loops that read to the end of a stream stop before their deadline.
    if (n <= 0) {
        return false;
    }
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

struct Exit {
    // Stays -1 when the program could not be started or was ended by a signal, so it matches
    // neither 0, 1 nor 2.
    int code = -1;
    std::string out;
    std::string err;
};

// Starts korvan-sim with the arguments; stdout always, stderr when captured.
class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { Stop(); }

    bool Spawn(const std::vector<std::string>& args, bool captureStderr) {
        m_out = std::make_unique<Pipe>();
        m_err = std::make_unique<Pipe>();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, m_out->write, STDOUT_FILENO);
        // Without capture the simulator writes to the test's own standard error. The pipe then has
        // no writer once this function returns, so the functions that read the log find its end at
        // once: WaitForLog and CountLog make sense only after a start with capture.
        if (captureStderr) {
            posix_spawn_file_actions_adddup2(&actions, m_err->write, STDERR_FILENO);
        }
        std::vector<std::string> argv0 = {KORVAN_SIM_PATH};
        argv0.insert(argv0.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken only after the last string has been added. Growing the vector
        // moves the strings, and the text of a short one lies inside the string object itself. The
        // list must end with a null pointer.
        for (auto& arg : argv0) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int rc =
            posix_spawn(&m_pid, KORVAN_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write ends, whether or not the start succeeded. As long as
        // it held them, reading would not reach end of file after the simulator's exit.
        m_out->CloseWrite();
        m_err->CloseWrite();
        if (rc != 0) {
            // A failed start leaves the number undefined; -1 makes Signal and the destructor do
            // nothing.
            m_pid = -1;
        }
        return rc == 0;
    }

    // Starts a simulator and returns the device path it prints (empty on failure).
    std::string Start(const std::vector<std::string>& args, bool captureStderr = false) {
        if (!Spawn(args, captureStderr)) {
            return {};
        }
        const auto deadline = Clock::now() + kReplyDeadline;
        // The device path is the first line on standard output. The loop ends at the line break,
        // at end of file when the simulator gives up, or at the deadline; the last two leave no
        // line break and so return an empty path.
        while (m_stdout.find('\n') == std::string::npos &&
               ReadSome(m_out->read, m_stdout, deadline)) {
        }
        const auto end = m_stdout.find('\n');
        return end == std::string::npos ? std::string() : m_stdout.substr(0, end);
    }

    // Waits until a line of the event log holds the text.
    bool WaitForLog(std::string_view text) {
        const auto deadline = Clock::now() + kReplyDeadline;
        // The search begins behind the previous match, so waiting twice for "client connected"
        // needs two connections. Waits must follow the order of the log: a line that was passed
        // over on the way to a later one is not found any more.
        while (m_stderr.find(text, m_logSeen) == std::string::npos) {
            if (!ReadSome(m_err->read, m_stderr, deadline)) {
                return false;
            }
        }
        m_logSeen = m_stderr.find(text, m_logSeen) + text.size();
        return true;
    }

    // How many lines of the event log so far hold the text, once the log has been quiet a while.
    int CountLog(std::string_view text) {
        // The deadline is set anew for every read, so the loop ends only when the log has been
        // quiet for 300 ms. The count then covers the log from its start, wherever WaitForLog has
        // got to.
        while (ReadSome(m_err->read, m_stderr, Clock::now() + 300ms)) {
        }
        int count = 0;
        for (auto at = m_stderr.find(text); at != std::string::npos;
             at = m_stderr.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

    // Sends the signal and reaps the process; the exit status, or -1 if it would not end.
    int Signal(int signal) {
        // More than a shortcut: kill with -1 would signal every process the user is allowed to
        // signal. It also makes the destructor's Stop harmless after a test has ended the
        // simulator itself.
        if (m_pid <= 0) {
            return -1;
        }
        ::kill(m_pid, signal);
        int status = 0;
        const auto deadline = Clock::now() + kReplyDeadline;
        // Polls so that a simulator that ignores the signal cannot hang the test run. After the
        // deadline it is killed outright and still waited for, so that no dead process entry stays
        // behind.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        m_pid = -1;
        // A death by signal is reported as shells do it: SIGTERM, number 15, gives 143. A test
        // that expects 0 therefore asks that the simulator catch the signal and exit in an orderly
        // way.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Stop() { Signal(SIGTERM); }

    // Runs to the end (the arguments must make it exit by itself).
    static Exit Run(const std::vector<std::string>& args) {
        SimProcess sim;
        Exit result;
        if (!sim.Spawn(args, true)) {
            return result;
        }
        const auto deadline = Clock::now() + kReplyDeadline;
        // Both streams are read to their end, which comes when the process exits, and only then is
        // it waited for. That wait has no deadline, so arguments that leave the simulator running
        // would block here.
        while (ReadSome(sim.m_out->read, result.out, deadline)) {
        }
        while (ReadSome(sim.m_err->read, result.err, deadline)) {
        }
        int status = 0;
        ::waitpid(sim.m_pid, &status, 0);
        // The process has been reaped and its number may be given to another one, so the
        // destructor must not signal it.
        sim.m_pid = -1;
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

private:
    pid_t m_pid = -1;
    std::unique_ptr<Pipe> m_out;
    std::unique_ptr<Pipe> m_err;
    std::string m_stdout;
    std::string m_stderr;
    // Offset into m_stderr just behind the last text WaitForLog found.
    std::size_t m_logSeen = 0;
};

// The configuring side of the line, opened raw the way a serial port is.
class LineClient {
public:
    explicit LineClient(const std::string& path) { Open(path); }
    // The descriptor is used as it stands: Open's raw settings are not applied. The read and write
    // loops count on it being non-blocking.
    explicit LineClient(int fd) : m_fd(fd) {}  // takes ownership
    ~LineClient() { Close(); }

    void Open(const std::string& path) {
        // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK
        // lets Write keep its deadline when the line is full. O_CLOEXEC matters for disconnects: a
        // simulator started later would otherwise hold the line open after this client has closed
        // it.
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd >= 0) {
            termios settings{};
            ::tcgetattr(m_fd, &settings);
            // A terminal in its normal mode echoes, translates line ends and hands data over line
            // by line, which would spoil binary frames.
            cfmakeraw(&settings);
            ::tcsetattr(m_fd, TCSANOW, &settings);
        }
        // A frame cut off by the previous close must not run into the first bytes of the new
        // connection. The raw bytes, the payloads and the read count are kept across a reopening.
        m_decoder = FrameDecoder{};
    }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }

    // Sets the line's rate, as a serial port's client does.
    void SetRate(speed_t speed) const {
        // Reads the current settings first so that only the rate changes and raw mode stays on. A
        // pseudo-terminal itself moves bytes at no set speed; the rate is merely a setting that
        // the simulator can look up at its end.
        termios settings{};
        ::tcgetattr(m_fd, &settings);
        cfsetspeed(&settings, speed);
        ::tcsetattr(m_fd, TCSANOW, &settings);
    }

    // Waits until bytes are there to read, without reading them.
    [[nodiscard]] bool WaitReadable() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReplyDeadline).count())) ==
               1;
    }

    void Write(std::string_view bytes) const {
        std::size_t done = 0;
        const auto deadline = Clock::now() + kReplyDeadline;
        // The line may take only part of the bytes, so the loop goes on from where the last write
        // stopped, waiting up to 10 ms for room each time. At the deadline it returns without a
        // word, and the test notices through the answer that does not come.
        while (done < bytes.size() && Clock::now() < deadline) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
    }
    void WriteFrame(std::string_view payload) const {
        const auto frame = EncodeFrame(payload);
        Write(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    }

    // Reads for up to the wait; every byte goes to raw() and through a frame decoder.
    void Pump(std::chrono::milliseconds wait) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return;
        }
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        // Counts reads that brought data. The --split case uses it to see that a report came in
        // more than one piece.
        ++m_reads;
        m_raw.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        // Only payloads of frames the decoder accepts are queued, while m_raw also keeps noise and
        // damaged frames. Tests about what was on the line therefore look at raw(), and tests
        // about messages at payloads().
        FeedFrameDecoder(m_decoder, chunk, static_cast<std::size_t>(n),
                         [this](const char* payload) { m_payloads.emplace_back(payload); });
    }

    // Pumps until a good payload satisfies the test, calling tick every 100 ms meanwhile
    // (to repeat a handshake, say). Payloads up to the match are consumed.
    std::optional<std::string> WaitForPayload(const std::function<bool(const std::string&)>& test,
                                              const std::function<void()>& tick = {},
                                              std::chrono::milliseconds within = kReplyDeadline) {
        const auto deadline = Clock::now() + within;
        // Due at once, so the first handshake goes out without waiting 100 ms.
        auto nextTick = Clock::now();
        for (;;) {
            // The queue comes before the deadline, so a payload that arrived in the last read
            // still counts. Those that fail the test are dropped, those behind the match stay for
            // the next call, and two waits in a row thus check the order of two messages.
            while (!m_payloads.empty()) {
                std::string payload = std::move(m_payloads.front());
                m_payloads.erase(m_payloads.begin());
                if (test(payload)) {
                    return payload;
                }
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return std::nullopt;
            }
            if (tick && now >= nextTick) {
                tick();
                nextTick = now + 100ms;
            }
            // Sleeps until the next tick or the deadline, whichever is nearer; without a tick only
            // the deadline counts. Arriving bytes end the sleep early.
            Pump(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(deadline, tick ? nextTick : deadline) - now));
        }
    }

    // Collects everything that arrives within the window (for checking that nothing does).
    void PumpFor(std::chrono::milliseconds window) {
        const auto end = Clock::now() + window;
        while (Clock::now() < end) {
            Pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        }
    }

    [[nodiscard]] const std::string& raw() const { return m_raw; }
    [[nodiscard]] const std::vector<std::string>& payloads() const { return m_payloads; }
    [[nodiscard]] int reads() const { return m_reads; }

private:
    int m_fd = -1;
    FrameDecoder m_decoder;
    std::string m_raw;
    std::vector<std::string> m_payloads;
    int m_reads = 0;
};

int CmdOf(const std::string& payload) {
    const JsonTree message = ParseDeviceText(payload.c_str());
    // -1 stands for a payload that cannot be parsed. Tests that accept the next message of
    // whatever kind ask for a cmd other than -1.
    return message ? JsonMemberInt(message.get(), "cmd") : -1;
}

bool IsReport(const std::string& payload) {
    return CmdOf(payload) == CMD_REPORT;
}

std::string TraceOf(const std::string& payload) {
    const JsonTree message = ParseDeviceText(payload.c_str());
    // Any other kind of message gives an empty text, so comparing it with an expected trace fails
    // without a separate check of cmd.
    return message && JsonMemberInt(message.get(), "cmd") == CMD_TRACE
               ? JsonMemberString(message.get(), "trace")
               : std::string();
}

// Sends handshakes until a report comes.
std::optional<std::string> FetchReport(LineClient& client) {
    // The handshake is repeated about every 100 ms, which covers a unit that is restarting or
    // whose frames get damaged. A slow unit may then owe more than one report, so the test that
    // wants exactly one frame writes its single handshake itself.
    return client.WaitForPayload(IsReport, [&client] { client.Write(kHandshake); });
}

// The report with its cmd turned into a save request and the given members replaced.
std::string SaveRequestFrom(const std::string& report,
                            const std::vector<std::pair<const char*, cJSON*>>& changes) {
    JsonTree request(cJSON_Parse(report.c_str()));
    cJSON_ReplaceItemInObject(request.get(), "cmd", cJSON_CreateNumber(CMD_SAVE));
    for (const auto& [key, value] : changes) {
        // The request takes over each item in the list, so a list serves for one call only. Only
        // members the report already has can be replaced; cJSON does not add a key it cannot find.
        cJSON_ReplaceItemInObject(request.get(), key, value);
    }
    const MallocText printed(cJSON_PrintUnformatted(request.get()));
    return printed.get();
}

// A fresh folder for files of one test.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "korvan-sim-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X in the buffer, so it needs a string it may
        // change. If it fails, the path stays empty.
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        // The form with an error code does not throw for a file system error, which a destructor
        // must not do. Tests declare the folder ahead of the simulator, so the process has ended
        // before its files go.
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] std::filesystem::path Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

TEST(KorvanSimTest, AnswersAHandshakeWithOneReportOfTheCatalogue) {
    SimProcess sim;
    const std::string path = sim.Start({"--encoding", "UTF-8"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    ASSERT_TRUE(client.IsOpen()) << path;

    client.Write(kHandshake);
    const auto report = client.WaitForPayload(IsReport);
    ASSERT_TRUE(report);
    const JsonTree tree = ParseDeviceText(report->c_str());
    SettingCatalogue catalogue;
    AppendSettingCatalogue(catalogue);
    // One member more than there are settings: cmd.
    EXPECT_EQ(cJSON_GetArraySize(tree.get()), SETTING_COUNT + 1);
    for (const auto& item : catalogue) {
        const cJSON* member = cJSON_GetObjectItemCaseSensitive(tree.get(), item->key);
        ASSERT_NE(member, nullptr) << item->key;
        if (item->type == ST_TEXT) {
            EXPECT_TRUE(cJSON_IsString(member)) << item->key;
        } else {
            EXPECT_TRUE(cJSON_IsNumber(member)) << item->key;
        }
        if (item->type == ST_OPTION_INDEX) {
            EXPECT_GE(member->valueint, 0);
            EXPECT_LT(member->valueint, static_cast<int>(item->options.size()));
        }
    }
    // One handshake, one frame: nothing else follows.
    client.PumpFor(300ms);
    EXPECT_TRUE(client.payloads().empty());
    // Five bytes surround the payload: the start byte, two for the length and two for the CRC.
    // Equality on the raw bytes rules out noise and damaged frames as well, which the empty
    // payload list alone would not.
    EXPECT_EQ(client.raw().size(), report->size() + 5);
}

TEST(KorvanSimTest, FindsTheHandshakeAcrossWritesAndNoise) {
    SimProcess sim;
    const std::string path = sim.Start({});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    // All cases run over one connection, so what is left of a case, such as "more noise" or a
    // surplus plus, lies ahead of the next. The s suffix keeps the zero byte in the second case.
    // Pieces written separately may still reach the unit together; the result must be the same.
    const std::vector<std::vector<std::string>> cases = {
        {"++KORVAN++"},
        {"noise\x00\xFF"s, "++KOR", "VAN++", "more noise"},
        {"+", "+", "K", "O", "R", "V", "A", "N", "+", "+"},
        {"+++KORV", "AN+++"},
        {"\xEA\x01", "++KORVAN++"},  // a stray start byte ahead of it
        {"++KORVA", "++KORVAN", "++"},
    };
    for (const auto& writes : cases) {
        for (const auto& piece : writes) {
            client.Write(piece);
        }
        EXPECT_TRUE(client.WaitForPayload(IsReport)) << "case starting " << writes.front();
    }
}

TEST(KorvanSimTest, StoresASaveAcknowledgesItAndRestarts) {
    SimProcess sim;
    const std::string path = sim.Start({"--restart-ms", "300", "--encoding", "UTF-8"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    const auto original = FetchReport(client);
    ASSERT_TRUE(original);

    // The boot and heartbeat texts use escapes, which the expected trace shows expanded. After C++
    // quoting, boot is \\\m\i\41: a backslash, the two long numbers and an A. The \s in heartbeat
    // must already give the serial number from this very request, so the trace is made from the
    // new values.
    const std::string request =
        SaveRequestFrom(*original, {{"sn", cJSON_CreateString("SN-网-1")},
                                    {"port0", cJSON_CreateNumber(6001)},
                                    {"rsopt", cJSON_CreateNumber(3)},
                                    {"br232", cJSON_CreateNumber(9600)},
                                    {"boot", cJSON_CreateString("\\\\\\m\\i\\41")},
                                    {"heartbeat", cJSON_CreateString("HB\\s\\r\\n\\07")},
                                    {"hbperiod", cJSON_CreateNumber(30)}});
    const auto sentAt = Clock::now();
    client.WriteFrame(request);

    // Accepts the next message of whatever kind, and so does the wait after it. A trace followed
    // by the acknowledgement is therefore checked as an order and not just as two messages that
    // occur.
    const auto trace = client.WaitForPayload([](const std::string& p) { return CmdOf(p) != -1; });
    ASSERT_TRUE(trace);
    EXPECT_EQ(TraceOf(*trace),
              "saved; boot sends \"\\46000123456789089860012345678901234A\", heartbeat sends "
              "\"HBSN-网-1<CR><LF><07>\" every 30 s");
    const auto ack = client.WaitForPayload([](const std::string& p) { return CmdOf(p) != -1; });
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, "{\"cmd\":2}");

    const auto after = FetchReport(client);
    ASSERT_TRUE(after);
    // While restarting the unit ignores the handshakes it is sent.
    EXPECT_GE(Clock::now() - sentAt, 300ms);
    // The request with its cmd turned back is what the unit must now report. Comparing the printed
    // texts covers every value and also the order of the members.
    JsonTree expected(cJSON_Parse(request.c_str()));
    cJSON_ReplaceItemInObject(expected.get(), "cmd", cJSON_CreateNumber(CMD_REPORT));
    const MallocText expectedText(cJSON_PrintUnformatted(expected.get()));
    EXPECT_EQ(*after, expectedText.get());
}

TEST(KorvanSimTest, RejectsABadSaveWithATraceAndKeepsItsValues) {
    SimProcess sim;
    const std::string path = sim.Start({"--restart-ms", "200"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    const auto original = FetchReport(client);
    ASSERT_TRUE(original);

    // The new sn is valid by itself; it must be refused along with the bad port0.
    client.WriteFrame(SaveRequestFrom(
        *original, {{"port0", cJSON_CreateString("80")}, {"sn", cJSON_CreateString("changed")}}));
    const auto reply = client.WaitForPayload([](const std::string& p) { return CmdOf(p) != -1; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(TraceOf(*reply), "save rejected: \"port0\" is a string, not a number");

    // No acknowledgement, no restart: the next handshake is answered with the old values.
    client.Write(kHandshake);
    // Takes whichever message comes next, so an acknowledgement sent in spite of the rejection
    // would turn up here and fail the comparison.
    const auto report = client.WaitForPayload([](const std::string& p) { return CmdOf(p) != -1; });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, *original);
}

TEST(KorvanSimTest, SilentUnitSendsNothing) {
    SimProcess sim;
    const std::string path = sim.Start({"--silent", "--trace-ms", "20"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    client.Write(kHandshake);
    // This request lacks its parameters, so a unit that speaks would answer with a rejection
    // trace. Handshakes, a save and timed traces are the three occasions to send something, and
    // the raw byte count shows that none was used.
    client.WriteFrame("{\"cmd\":2}");
    client.Write(kHandshake);
    client.PumpFor(400ms);
    EXPECT_EQ(client.raw().size(), 0u);
}

TEST(KorvanSimTest, BadCrcOneCorruptsEveryFrame) {
    SimProcess sim;
    const std::string path = sim.Start({"--bad-crc", "1", "--trace-ms", "30"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    // Frames follow one another with nothing between them: walk them by their lengths.
    std::size_t frames = 0;
    std::size_t offset = 0;
    const auto deadline = Clock::now() + kReplyDeadline;
    while (frames < 4 && Clock::now() < deadline) {
        client.Write(kHandshake);
        client.Pump(50ms);
        const std::string& raw = client.raw();
        // Five bytes are the smallest frame, and the length comes high byte first: 0x01 0x02
        // announces 258. A frame that is not yet complete ends the inner loop with the offset
        // unchanged, so the next round looks at it again with more bytes.
        while (raw.size() >= offset + 5) {
            ASSERT_EQ(static_cast<std::uint8_t>(raw[offset]), FRAME_START) << "at " << offset;
            const std::size_t length = (static_cast<std::uint8_t>(raw[offset + 1]) << 8) |
                                       static_cast<std::uint8_t>(raw[offset + 2]);
            if (raw.size() < offset + length + 5) {
                break;
            }
            const auto* frame = reinterpret_cast<const std::uint8_t*>(raw.data() + offset + 3);
            // The CRC is taken over the payload and the two CRC bytes behind it, which gives 0 for
            // an undamaged frame. Any other result proves the damage.
            EXPECT_NE(FrameCrc16(frame, static_cast<std::uint16_t>(length + 2)), 0)
                << "a frame kept its CRC";
            offset += length + 5;
            ++frames;
        }
    }
    EXPECT_GE(frames, 4u);
    EXPECT_TRUE(client.payloads().empty());
}

TEST(KorvanSimTest, FaultyLineStillDeliversAGoodReport) {
    // Each check looks at the raw line for evidence that the fault really occurred; otherwise an
    // option without effect would pass. The last row combines the faults and has no check: that a
    // report gets through is all it asks.
    const struct {
        std::vector<std::string> args;
        std::function<void(const LineClient&, const std::string& report)>
            check;  // the fault was there
    } cases[] = {
        {{"--split"}, [](const LineClient& c, const std::string&) { EXPECT_GT(c.reads(), 1); }},
        {{"--noise", "40"},
         [](const LineClient& c, const std::string&) {
             EXPECT_NE(static_cast<std::uint8_t>(c.raw()[0]), FRAME_START);
         }},
        {{"--oversize"},
         [](const LineClient& c, const std::string&) {
             ASSERT_GE(c.raw().size(), 3u);
             EXPECT_EQ(static_cast<std::uint8_t>(c.raw()[0]), FRAME_START);
             const std::size_t announced = (static_cast<std::uint8_t>(c.raw()[1]) << 8) |
                                           static_cast<std::uint8_t>(c.raw()[2]);
             // The announced length is beyond what a frame may hold, so the decoder has to give up
             // the false frame and still find the real one behind it.
             EXPECT_GT(announced, FRAME_MAX_PAYLOAD);
         }},
        {{"--not-json"},
         [](const LineClient& c, const std::string&) {
             // The decoder let through a good frame ahead of the report that is not JSON.
             FrameDecoder decoder;
             std::vector<std::string> payloads;
             FeedFrameDecoder(decoder, reinterpret_cast<const std::uint8_t*>(c.raw().data()),
                              c.raw().size(), [&](const char* p) { payloads.emplace_back(p); });
             ASSERT_GE(payloads.size(), 2u);
             EXPECT_EQ(ParseDeviceText(payloads[0].c_str()), nullptr) << payloads[0];
         }},
        {{"--split", "--noise", "40", "--oversize", "--not-json", "--bad-crc", "0.3", "--seed",
          "7"},
         {}},
    };
    for (const auto& c : cases) {
        SimProcess sim;
        const std::string path = sim.Start(c.args);
        ASSERT_FALSE(path.empty());
        LineClient client(path);
        // Repeated handshakes are what carries the last row: where the CRC is spoiled or the
        // payload is not a report, a later answer serves.
        const auto report = FetchReport(client);
        ASSERT_TRUE(report) << c.args.front();
        const JsonTree tree = ParseDeviceText(report->c_str());
        EXPECT_EQ(cJSON_GetArraySize(tree.get()), SETTING_COUNT + 1);
        if (c.check) {
            c.check(client, *report);
        }
    }
}

TEST(KorvanSimTest, AnswersFromTheNthHandshakeOfEachConnection) {
    SimProcess sim;
    const std::string path = sim.Start({"--answer-after", "3", "--verbose"}, true);
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    for (int connection = 0; connection < 2; ++connection) {
        ASSERT_TRUE(sim.WaitForLog("client connected"));
        // Both in one write, so the unit must count handshakes and not reads. Waiting for the log
        // line shows that the second was heard before the test concludes that nothing was
        // answered.
        client.Write(kHandshake + kHandshake);
        ASSERT_TRUE(sim.WaitForLog("handshake 2 seen"));
        client.PumpFor(100ms);
        EXPECT_TRUE(client.payloads().empty()) << "answered before the third handshake";
        client.Write(kHandshake);
        EXPECT_TRUE(client.WaitForPayload(IsReport));
        // A new connection counts from one again.
        client.Close();
        // The reopening has to wait for this line. If the line were opened again too quickly, the
        // unit might not notice the break and would go on with its old count.
        ASSERT_TRUE(sim.WaitForLog("client disconnected"));
        client.Open(path);
    }
}

// Switched on late, the unit hears nothing before: unlike --answer-after, a handshake it
// missed leaves nothing behind, and the first one after answers at once.
TEST(KorvanSimTest, SwitchedOnLateHearsNothingBefore) {
    SimProcess sim;
    const std::string path = sim.Start({"--switch-on-after", "1500", "--verbose"}, true);
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    ASSERT_TRUE(sim.WaitForLog("client connected"));
    // Taken before the first handshake is written. The report may come no sooner than 1500 ms
    // after this moment.
    const auto firstByte = std::chrono::steady_clock::now();
    client.Write(kHandshake);
    ASSERT_TRUE(sim.WaitForLog("switched off: heard nothing"));
    client.PumpFor(300ms);
    EXPECT_TRUE(client.payloads().empty()) << "answered while switched off";
    // Handshakes every 100 ms until one is answered; none is before the unit is on.
    ASSERT_TRUE(client.WaitForPayload(
        IsReport, [&] { client.Write(kHandshake); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - firstByte, 1500ms);
    // The number is the point: the handshakes sent while the unit was off were not counted, so the
    // first one it hears is number 1.
    EXPECT_TRUE(sim.WaitForLog("handshake 1 seen")) << "a handshake heard while off";
}

TEST(KorvanSimTest, NewConnectionSeesNothingMeantForTheLastOne) {
    // The client leaves once the first bytes of its report are there, unread: with --split
    // most of the report is still to be written then. On a real line all of it is lost.
    for (const bool split : {false, true}) {
        SimProcess sim;
        const std::string path = sim.Start(split ? std::vector<std::string>{"--verbose", "--split"}
                                                 : std::vector<std::string>{"--verbose"},
                                           true);
        ASSERT_FALSE(path.empty());
        LineClient client(path);
        ASSERT_TRUE(sim.WaitForLog("client connected"));
        client.Write(kHandshake);
        // Waits without reading, so the report's first bytes are still on the line when the client
        // closes it.
        ASSERT_TRUE(client.WaitReadable());
        client.Close();
        ASSERT_TRUE(sim.WaitForLog("client disconnected"));
        LineClient next(path);
        ASSERT_TRUE(sim.WaitForLog("client connected"));
        next.PumpFor(200ms);
        // Raw bytes and not payloads: the rest of a broken-off frame would never make a payload
        // but would still be a leftover. The fetch after it shows that the unit has not stopped
        // answering.
        EXPECT_EQ(next.raw().size(), 0u) << (split ? "split" : "whole");
        EXPECT_TRUE(FetchReport(next)) << (split ? "split" : "whole");
    }
}

TEST(KorvanSimTest, SendsTracesWhileAClientIsConnected) {
    SimProcess sim;
    const std::string path = sim.Start({"--trace-ms", "20"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    for (int i = 0; i < 2; ++i) {
        // No handshake has been sent yet, so the traces must come of themselves. The fetch at the
        // end checks that they do not crowd out a report.
        const auto trace =
            client.WaitForPayload([](const std::string& p) { return CmdOf(p) == CMD_TRACE; });
        ASSERT_TRUE(trace);
        EXPECT_TRUE(TraceOf(*trace).starts_with("CSQ:")) << *trace;
    }
    EXPECT_TRUE(FetchReport(client));
}

TEST(KorvanSimTest, StateFileCarriesSavedValuesToTheNextRun) {
    TempDir dir;
    const std::string state = (dir.Path() / "unit.json").string();
    // The line carries these bytes while the state file must hold the same text in UTF-8, so the
    // value is converted on its way in and again on its way out.
    const std::string gbkNetwork = "\xCD\xF8\xC2\xE7";  // 网络 in GBK
    {
        SimProcess sim;
        const std::string path =
            sim.Start({"--state", state, "--encoding", "GBK", "--restart-ms", "200"});
        ASSERT_FALSE(path.empty());
        LineClient client(path);
        const auto report = FetchReport(client);
        ASSERT_TRUE(report);
        EXPECT_FALSE(std::filesystem::exists(state)) << "written before any save";
        client.WriteFrame(SaveRequestFrom(*report, {{"ap", cJSON_CreateString(gbkNetwork.c_str())},
                                                    {"port3", cJSON_CreateNumber(4242)}}));
        ASSERT_TRUE(client.WaitForPayload([](const std::string& p) { return p == "{\"cmd\":2}"; }));
        // The signal may arrive while the unit is still restarting. It must exit with 0 all the
        // same, and the file read below must hold the saved values.
        EXPECT_EQ(sim.Signal(SIGTERM), 0);
    }
    std::string content;
    std::string errorText;
    ASSERT_EQ(ReadWholeFile(state, content, errorText), FileRead::Read) << errorText;
    const JsonTree saved(cJSON_Parse(content.c_str()));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(saved.get(), "ap")), "网络");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(saved.get(), "port3")), 4242);
    // Counts the folder's entries: the state file and nothing else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1)
        << "a temporary file was left behind";

    SimProcess sim;
    const std::string path = sim.Start({"--state", state, "--encoding", "GBK"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    const auto report = FetchReport(client);
    ASSERT_TRUE(report);
    const JsonTree tree = ParseDeviceText(report->c_str());
    EXPECT_EQ(JsonMemberString(tree.get(), "ap"), gbkNetwork);
    EXPECT_EQ(JsonMemberInt(tree.get(), "port3"), 4242);
}

TEST(KorvanSimTest, BadArgumentsExitWithTwoAndOneLine) {
    TempDir dir;
    const std::string notJson = (dir.Path() / "broken.json").string();
    std::string errorText;
    // Cut off after the colon, so it is no JSON at all.
    ASSERT_TRUE(WriteFileAtomically(notJson, "{\"sn\":", errorText)) << errorText;
    // Exit code 2 stands for arguments the program cannot use. The row with rate 1234 names
    // /dev/null, which is no serial device and would give 1; getting 2 shows that the rate is
    // checked first.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"extra"}, "unexpected argument \"extra\""},
        {{"--restart-ms"}, "--restart-ms needs a value"},
        {{"--restart-ms", "soon"}, "--restart-ms wants a whole number"},
        {{"--noise", "-1"}, "--noise wants a whole number"},
        {{"--bad-crc", "1.5"}, "--bad-crc wants a fraction from 0 to 1"},
        {{"--bad-crc", "x"}, "--bad-crc wants a fraction"},
        {{"--answer-after", "0"}, "--answer-after wants a whole number from 1"},
        {{"--seed", "-3"}, "--seed wants a whole number"},
        {{"--split=yes"}, "--split takes no value"},
        {{"--baud", "9600"}, "--baud applies only with --device"},
        {{"--line-rate", "10"}, "--line-rate wants a whole number from 50"},
        {{"--instant", "--line-rate", "9600"}, "--instant and --line-rate contradict"},
        {{"--answer-delay", "-5"}, "--answer-delay wants a whole number from 0"},
        {{"--link", "/tmp/x", "--device", "/dev/null"}, "--link applies only"},
        {{"--encoding", "NO-SUCH-CHARSET"}, "unknown character set"},
        {{"--device", "/dev/null", "--baud", "1234"}, "--baud 1234 is not a rate"},
        {{"--state", notJson}, "not a JSON object"},
        {{"--keep-on-save", "port9"}, "--keep-on-save wants a parameter key such as port0"},
        {{"--alter-on-save", "PORT0"}, "--alter-on-save wants a parameter key"},
        {{"--keep-on-save"}, "--keep-on-save needs a value"},
        {{"--keep-on-save", "ap", "--alter-on-save", "ap"},
         "--keep-on-save and --alter-on-save both name ap"},
    };
    for (const auto& c : cases) {
        const Exit result = SimProcess::Run(c.args);
        EXPECT_EQ(result.code, 2) << c.says;
        // A caller takes the first line of standard output for the device path, so errors must go
        // to standard error alone.
        EXPECT_TRUE(result.out.empty()) << c.says;
        EXPECT_TRUE(result.err.starts_with("korvan-sim: ")) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

TEST(KorvanSimTest, HelpNamesEveryOption) {
    const Exit result = SimProcess::Run({"--help"});
    EXPECT_EQ(result.code, 0);
    // The list is kept by hand: an option added to the program is checked only once it is added
    // here.
    for (const char* option :
         {"--link",           "--device",        "--baud",     "--encoding",     "--state",
          "--restart-ms",     "--trace-ms",      "--silent",   "--answer-after", "--noise",
          "--bad-crc",        "--split",         "--oversize", "--not-json",     "--no-ack",
          "--keep-on-save",   "--alter-on-save", "--seed",     "--verbose",      "--help",
          "--line-rate",      "--instant",       "--rate",     "--answer-delay", "--answer-spread",
          "--switch-on-after"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

TEST(KorvanSimTest, LinkPointsAtTheTerminalAndGoesOnExit) {
    for (const int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        const std::filesystem::path link = dir.Path() / "ttyKORVAN";
        SimProcess sim;
        const std::string path = sim.Start({"--link", link.string()});
        ASSERT_FALSE(path.empty());
        // The program goes on printing the terminal's own path; the link is an additional way to
        // it.
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
        LineClient client(link.string());
        EXPECT_TRUE(FetchReport(client));
        EXPECT_EQ(sim.Signal(signal), 0);
        // symlink_status looks at the link itself. Asking whether its target exists would also
        // give "no" for a link left behind, since the terminal disappears with the simulator.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
}

TEST(KorvanSimTest, ServesASerialDevice) {
    // The test holds the master of a pseudo-terminal as the PC's end of a cable; the unit gets
    // the other end as its serial device.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a buffer that its next call overwrites, so the name is copied into a string.
    const std::string device = ::ptsname(master);
    // From here on the client owns the master and closes it. It is declared ahead of the
    // simulator, so the simulator is stopped first.
    LineClient client(master);
    SimProcess sim;
    EXPECT_EQ(sim.Start({"--device", device, "--baud", "9600"}), device);
    EXPECT_TRUE(FetchReport(client));

    const Exit notSerial = SimProcess::Run({"--device", "/dev/null"});
    // 1 and not 2: the arguments are well formed, but the device cannot be used.
    EXPECT_EQ(notSerial.code, 1);
    EXPECT_EQ(notSerial.err, "korvan-sim: /dev/null is not a serial device\n");
}

TEST(KorvanSimTest, NoAckStoresWithoutAcknowledging) {
    SimProcess sim;
    const std::string path = sim.Start({"--no-ack", "--restart-ms", "200"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    const auto original = FetchReport(client);
    ASSERT_TRUE(original);
    client.WriteFrame(SaveRequestFrom(*original, {{"port1", cJSON_CreateNumber(1234)}}));
    // This also bridges the restart, since handshakes sent meanwhile go unanswered until the unit
    // is back.
    const auto stored = FetchReport(client);
    ASSERT_TRUE(stored);
    EXPECT_EQ(JsonMemberInt(ParseDeviceText(stored->c_str()).get(), "port1"), 1234);
    // Everything that came before the new report: the save trace, and no acknowledgement.
    FrameDecoder decoder;
    std::vector<std::string> payloads;
    FeedFrameDecoder(decoder, reinterpret_cast<const std::uint8_t*>(client.raw().data()),
                     client.raw().size(), [&](const char* p) { payloads.emplace_back(p); });
    // At least the first report, the save trace and the new report. They are decoded again from
    // the raw bytes because waiting for a report has consumed the ones before it.
    ASSERT_GE(payloads.size(), 3u);
    EXPECT_TRUE(TraceOf(payloads[1]).starts_with("saved;")) << payloads[1];
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), "{\"cmd\":2}"), 0);
}

TEST(KorvanSimTest, AcknowledgesASaveButKeepsOrAltersTheNamedKeys) {
    SimProcess sim;
    const std::string path = sim.Start({"--keep-on-save", "port0", "--alter-on-save", "ap",
                                        "--restart-ms", "200", "--encoding", "UTF-8", "--verbose"},
                                       true);
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    const auto original = FetchReport(client);
    ASSERT_TRUE(original);
    client.WriteFrame(SaveRequestFrom(*original, {{"port0", cJSON_CreateNumber(6001)},
                                                  {"ap", cJSON_CreateString("网络")},
                                                  {"port1", cJSON_CreateNumber(1234)}}));
    // The acknowledgement comes although two values were not stored as sent. Only reading the
    // parameters back, as done below, reveals the difference.
    ASSERT_TRUE(client.WaitForPayload([](const std::string& p) { return p == "{\"cmd\":2}"; }));
    // This line must precede the one about ap in the log, because the second wait searches only
    // behind the first match.
    EXPECT_TRUE(sim.WaitForLog("fault: kept the old value of port0"));
    EXPECT_TRUE(sim.WaitForLog("fault: stored another value of ap than was sent"));

    const auto after = FetchReport(client);
    ASSERT_TRUE(after);
    const JsonTree tree = ParseDeviceText(after->c_str());
    EXPECT_EQ(JsonMemberInt(tree.get(), "port0"), 5000);
    EXPECT_EQ(JsonMemberString(tree.get(), "ap"), "网络X");
    EXPECT_EQ(JsonMemberInt(tree.get(), "port1"), 1234);
}

// The window's side: collects what the serial channel's reader thread posts.
class PacketCollector : public SerialEventTarget {
public:
    void PostSerialEvent(int code, char* text) override {
        // The text comes from malloc and belongs to the receiver. Taking it over before the early
        // return below means that the notice's text is freed as well.
        const MallocText owned(text);
        // Packets only: a notice of a frame arriving would wake the wait, and each wake asks.
        if (code == SERIAL_EVENT_FRAME_ARRIVING) {
            return;
        }
        const std::lock_guard lock(m_mutex);
        // Runs on the channel's reader thread while the test thread waits, so the list is touched
        // only under the lock. An event without text is kept as an empty string.
        m_events.emplace_back(code, owned ? std::string(owned.get()) : std::string());
        m_changed.notify_all();
    }

    // Waits for a packet that passes the test, calling tick every 100 ms meanwhile; earlier
    // packets are consumed. Empty on time-out or when the port could not be opened.
    std::optional<std::string> WaitForPacket(const std::function<bool(const std::string&)>& test,
                                             const std::function<void()>& tick,
                                             std::chrono::milliseconds within = kReplyDeadline) {
        const auto deadline = Clock::now() + within;
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (!m_events.empty()) {
                auto [code, text] = std::move(m_events.front());
                m_events.erase(m_events.begin());
                if (code == SERIAL_EVENT_OPEN_FAILED) {
                    return std::nullopt;
                }
                if (test(text)) {
                    return text;
                }
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            // The tick writes to the channel, which may take a while, and the reader thread must
            // be able to deliver events during that time. An event that arrives while the lock is
            // open is not lost: the condition below looks at the list before it sleeps.
            lock.unlock();
            tick();
            lock.lock();
            m_changed.wait_for(lock, 100ms, [this] { return !m_events.empty(); });
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<int, std::string>> m_events;
};

void WriteFrameToChannel(SerialChannel& channel, const std::string& payload) {
    const auto frame = EncodeFrame(payload);
    // A fatal assertion leaves only this helper, which is why it returns nothing. The calling test
    // goes on, and its next wait then finds no answer.
    ASSERT_EQ(channel.Write(frame.data(), frame.size()), SerialWriteResult::Done);
}

TEST(KorvanSimTest, ConfiguresThroughTheSerialChannel) {
    SimProcess sim;
    const std::string path = sim.Start({"--restart-ms", "200", "--encoding", "UTF-8"});
    ASSERT_FALSE(path.empty());
    // Widens byte by byte, which is enough for the plain ASCII path of a terminal.
    const std::u16string port(path.begin(), path.end());
    // Must outlive the channel, which holds a pointer to it. Declared first, it is destroyed last.
    PacketCollector packets;
    SerialChannel channel(&packets);
    // Before the open completes the write finds no port, as the window's first ticks may.
    const auto handshake = [&] { (void)channel.Write(HANDSHAKE_TEXT, HANDSHAKE_LENGTH); };

    // Connect, fetch, save, as the window does; then connect again after the restart.
    channel.Start(port, 115200);
    const auto report = packets.WaitForPacket(IsReport, handshake);
    ASSERT_TRUE(report);
    WriteFrameToChannel(channel, SaveRequestFrom(*report, {{"port0", cJSON_CreateNumber(7007)},
                                                           {"user", cJSON_CreateString("gprs")}}));
    const auto ack =
        packets.WaitForPacket([](const std::string& p) { return CmdOf(p) == CMD_SAVE; }, [] {});
    // Stops before the assertion, so the port is closed in either case and the second Start begins
    // from a closed channel.
    channel.Stop();
    ASSERT_TRUE(ack);

    channel.Start(port, 115200);
    const auto stored = packets.WaitForPacket(IsReport, handshake);
    channel.Stop();
    ASSERT_TRUE(stored);
    const JsonTree tree = ParseDeviceText(stored->c_str());
    EXPECT_EQ(JsonMemberInt(tree.get(), "port0"), 7007);
    EXPECT_EQ(JsonMemberString(tree.get(), "user"), "gprs");
}

// The same over lines paced at their rate, with a unit that answers late, and handshakes every
// 500 ms as the window writes them: the answers still owed come before the acknowledgement,
// and after the restart the unit reports what was saved.
TEST(KorvanSimTest, ConfiguresThroughTheSerialChannelOverPacedLines) {
    struct Case {
        std::int32_t rate;
        std::vector<std::string> unit;
    };
    // The slower the line, the longer each answer occupies it. At 2400 baud and 10 bits a byte,
    // 240 bytes pass in a second, so that case needs no artificial delay for answers to pile up.
    const Case cases[] = {
        {115200, {"--answer-delay", "1200", "--answer-spread", "800"}},
        {9600, {"--answer-delay", "400"}},
        {2400, {}},
    };
    for (const Case& c : cases) {
        SimProcess sim;
        std::vector<std::string> options = {"--restart-ms", "200", "--encoding", "UTF-8"};
        options.insert(options.end(), c.unit.begin(), c.unit.end());
        const std::string path = sim.Start(options);
        ASSERT_FALSE(path.empty());
        const std::u16string port(path.begin(), path.end());
        PacketCollector packets;
        SerialChannel channel(&packets);
        auto next = Clock::now();
        const auto handshake = [&] {
            // WaitForPacket calls this every 100 ms or more often, since each packet wakes it. The
            // time check thins the calls out to one handshake every 500 ms.
            if (Clock::now() >= next) {
                next = Clock::now() + 500ms;
                (void)channel.Write(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
            }
        };
        channel.Start(port, c.rate);
        const auto report = packets.WaitForPacket(IsReport, handshake, 20s);
        ASSERT_TRUE(report) << c.rate;
        WriteFrameToChannel(channel,
                            SaveRequestFrom(*report, {{"port0", cJSON_CreateNumber(7007)}}));
        int owed = 0;
        const auto ack = packets.WaitForPacket(
            [&](const std::string& p) {
                // Reports that arrive after the save was written answer handshakes sent before it.
                // They are counted for the printed line only, and the wait goes on until the
                // acknowledgement.
                owed += IsReport(p) ? 1 : 0;
                return CmdOf(p) == CMD_SAVE;
            },
            [] {}, 40s);
        channel.Stop();
        ASSERT_TRUE(ack) << c.rate;
        std::cout << c.rate << " baud: " << owed << " answers owed before the acknowledgement\n";

        channel.Start(port, c.rate);
        // Makes the first handshake due at once instead of up to 500 ms after the last one of the
        // previous connection.
        next = Clock::now();
        const auto stored = packets.WaitForPacket(IsReport, handshake, 20s);
        channel.Stop();
        ASSERT_TRUE(stored) << c.rate;
        EXPECT_EQ(JsonMemberInt(ParseDeviceText(stored->c_str()).get(), "port0"), 7007) << c.rate;
    }
}

// Random noise, 0xEA included, before every frame: a stray start byte must not cost the
// frame behind it. Each report waits for the one before it, so a report held by a false start
// that announced a plausible length is freed by the bytes of the next one.
TEST(KorvanSimTest, NoiseBeforeEveryFrameCostsNoReport) {
    SimProcess sim;
    const std::string path =
        sim.Start({"--noise", "40", "--seed", "7", "--encoding", "UTF-8", "--verbose"}, true);
    ASSERT_FALSE(path.empty());
    PacketCollector packets;
    SerialChannel channel(&packets);
    channel.Start(std::u16string(path.begin(), path.end()), 115200);
    const auto handshake = [&] { (void)channel.Write(HANDSHAKE_TEXT, HANDSHAKE_LENGTH); };

    // A report held behind a false start comes out when the next bytes arrive, so the tick's
    // handshakes keep the line moving; a slow machine only adds reports the unit also counts.
    constexpr int kReports = 120;
    int received = 0;
    for (int i = 0; i < kReports; ++i) {
        // Passes over nothing but what is no report, so each round takes one report and 120 rounds
        // need 120 of them. A round that times out merely leaves the count short, which the check
        // at the end reports.
        if (packets.WaitForPacket(IsReport, handshake)) {
            ++received;
        }
    }
    // Whatever is still on the line arrives without being asked for.
    while (packets.WaitForPacket(
        IsReport, [] {}, 1s)) {
        ++received;
    }
    channel.Stop();
    // Taken after the channel has stopped, so no further handshake raises the number while the log
    // is being counted. It covers all reports since the start, including those that surplus
    // handshakes asked for.
    const int sent = sim.CountLog("sent report");
    std::cout << received << " reports of " << sent << " sent, " << channel.FramesRecovered()
              << " recovered from behind a false start\n";
    EXPECT_GE(received, kReports);
    // Only the last report may still be held by a false start: nothing more follows it.
    EXPECT_GE(received, sent - 1);
    // About one in six noise runs of 40 bytes holds a start byte.
    EXPECT_GT(channel.FramesRecovered(), 0u);
}

}  // namespace

// A line paced at its rate: a report takes 10 bit times per byte to arrive, the handshake as
// long to be heard, whichever rate the client set or --line-rate gives.
TEST(KorvanSimTest, PacesTheLineAtItsRate) {
    struct Case {
        std::vector<std::string> options;
        speed_t clientSpeed;
        int pacedAt;  // 0: not paced
    };
    // The client's rate sets the pace unless --line-rate is given: in the third case the client
    // asks for 115200 and the line still runs at 4800. With --instant no rate has an effect.
    const Case cases[] = {
        {{}, B9600, 9600},
        {{}, B2400, 2400},
        {{"--line-rate", "4800"}, B115200, 4800},
        {{"--instant"}, B2400, 0},
    };
    for (const Case& c : cases) {
        SimProcess sim;
        const std::string path = sim.Start(c.options);
        ASSERT_FALSE(path.empty());
        LineClient client(path);
        // Must come before the handshake, whose own bytes count towards the paced time.
        client.SetRate(c.clientSpeed);
        const auto sent = Clock::now();
        client.Write(kHandshake);
        const auto report = client.WaitForPayload(IsReport);
        const auto took = Clock::now() - sent;
        ASSERT_TRUE(report);
        const std::size_t wireBytes = kHandshake.size() + report->size() + 5;  // start, length, CRC
        if (c.pacedAt != 0) {
            // Ten bits a byte in microseconds: 100 bytes at 9600 baud give 100 * 10,000,000 /
            // 9600, about 104,166, so 104 ms. This is only a lower limit, because a busy machine
            // may take longer but a paced line cannot be faster.
            const auto floor = std::chrono::microseconds(wireBytes * 10'000'000 / c.pacedAt);
            EXPECT_GE(took, floor) << c.pacedAt;
        } else {
            // Unpaced, a 2400-baud report arrives in far less than its line time.
            EXPECT_LT(took, std::chrono::microseconds(wireBytes * 10'000'000 / 2400) / 2);
        }
    }
}

// A unit at another rate than the line hears garbage: no answer to any handshake, and what
// it sends (its traces) arrives as bytes that make no frame. At its own rate it answers.
TEST(KorvanSimTest, AUnitAtAnotherRateAnswersNothing) {
    SimProcess sim;
    const std::string path = sim.Start({"--rate", "9600", "--trace-ms", "40"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    client.SetRate(B115200);
    // Any payload at all would end the wait, so the empty result covers traces as well as reports.
    const auto none = client.WaitForPayload([](const std::string&) { return true; },
                                            [&client] { client.Write(kHandshake); }, 1500ms);
    EXPECT_FALSE(none);
    EXPECT_FALSE(client.raw().empty()) << "the traces should arrive as garbage";
    // The connection stays open and only its rate changes, so the unit has to look at the rate
    // again and not just when a client arrives.
    client.SetRate(B9600);
    EXPECT_TRUE(FetchReport(client));
}

// A unit that thinks before answering answers every handshake, in order, each with the values
// it held when it heard it; answers still waiting when a save request arrives go out before
// the acknowledgement.
TEST(KorvanSimTest, LateAnswersComeInOrderAndBeforeTheAcknowledgement) {
    SimProcess sim;
    const std::string path = sim.Start(
        {"--answer-delay", "300", "--answer-spread", "200", "--seed", "5", "--restart-ms", "200"});
    ASSERT_FALSE(path.empty());
    LineClient client(path);
    const auto sent = Clock::now();
    client.Write(kHandshake);
    const auto original = client.WaitForPayload(IsReport);
    ASSERT_TRUE(original);
    // The delay is the least an answer takes; the spread comes on top of it.
    EXPECT_GE(Clock::now() - sent, 300ms);
    // Three more handshakes, then at once a save with a new port0: the unit has not yet
    // answered the three when the save arrives.
    for (int i = 0; i < 3; ++i) {
        client.Write(kHandshake);
    }
    client.WriteFrame(SaveRequestFrom(*original, {{"port0", cJSON_CreateNumber(4321)}}));
    const auto ack =
        client.WaitForPayload([](const std::string& p) { return CmdOf(p) == CMD_SAVE; });
    ASSERT_TRUE(ack);
    FrameDecoder decoder;
    // The wait for the acknowledgement has consumed the reports ahead of it, so the whole sequence
    // is decoded once more from the raw bytes.
    std::vector<std::string> payloads;
    FeedFrameDecoder(decoder, reinterpret_cast<const std::uint8_t*>(client.raw().data()),
                     client.raw().size(), [&](const char* p) { payloads.emplace_back(p); });
    ASSERT_EQ(payloads.size(), 6u);  // 1 + 3 reports, the save trace, the acknowledgement
    for (int i = 1; i <= 3; ++i) {
        // The save had been sent by the time these went out, so a unit that filled in its values
        // only when answering would show port0 as 4321 here.
        EXPECT_EQ(payloads[i], *original) << "answer " << i << " should hold the old values";
    }
    EXPECT_TRUE(TraceOf(payloads[4]).starts_with("saved;")) << payloads[4];
    EXPECT_EQ(CmdOf(payloads[5]), CMD_SAVE);
    const auto stored = FetchReport(client);
    ASSERT_TRUE(stored);
    EXPECT_EQ(JsonMemberInt(ParseDeviceText(stored->c_str()).get(), "port0"), 4321);
}
