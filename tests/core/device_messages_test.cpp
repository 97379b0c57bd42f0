/*
 * Checks how the settings grid becomes a save request, how a device report fills the grid again,
 * and how trace text and numbers are read. Most tests share a fixture that holds the setting
 * catalogue and an in-memory value column, where the item at index i belongs to row i + 1.
 * Requests go from cells through BuildSaveRequest to JSON text, and reports go from
 * ParseDeviceText through ApplyReport back into cells. Text is converted in the active code page,
 * which lives outside the fixture, so a test must choose it before building or applying. The last
 * test switches the converters off and has to switch them on again.
 */
#include "link/device_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "settings/catalogue.h"

namespace {

// The value column of the grid, as a map from row to text that also records the order of
// the calls made on it.
class FakeValueColumn : public ValueColumn {
public:
    // Each write succeeds here, so a false result from ApplyReport cannot come from the column
    // refusing a cell.
    bool SetValueText(int row, const std::u16string& text) override {
        cells[row] = text;
        calls.push_back("set " + std::to_string(row));
        return true;
    }
    // A row that was never written reads as empty text, so a test fills just the rows it cares
    // about. To tell an unwritten row from an empty one, look in cells directly. Reads are not
    // logged in calls.
    std::u16string GetValueText(int row) const override {
        const auto it = cells.find(row);
        return it == cells.end() ? std::u16string() : it->second;
    }
    void RefreshGrid() override { calls.emplace_back("refresh"); }

    // Keyed by the 1-based grid row. Tests may fill it directly, which leaves calls untouched.
    std::map<int, std::u16string> cells;
    // Writes and refreshes in the order they happened, such as "set 1", "refresh", "set 2",
    // "refresh".
    std::vector<std::string> calls;
};

// GoogleTest builds a new fixture object for each test, so the catalogue and grid start empty. The
// code page outlives the object and therefore has to be put back by hand.
class DeviceMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppendSettingCatalogue(items);
        // Appending to an empty list must give exactly SETTING_COUNT items; otherwise the row
        // numbers used throughout would be off.
        ASSERT_EQ(items.size(), static_cast<std::size_t>(SETTING_COUNT));
        ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    }
    // Tests switch to GBK or ISO-8859-1 and may stop early on a failed assertion. Resetting here
    // keeps that choice from reaching tests that do not use this fixture.
    void TearDown() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }

    // Turns a catalogue key into its grid row, comparing case-sensitively. Index 0 gives row 1. An
    // unknown key records a failure but lets the test run on with row -1, which matches no item.
    int RowOf(const char* key) const {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (std::strcmp(items[i]->key, key) == 0) {
                return static_cast<int>(i) + 1;
            }
        }
        ADD_FAILURE() << "no catalogue item " << key;
        return -1;
    }

    std::string Build(std::vector<std::size_t>* truncated = nullptr) const {
        const MallocText request = BuildSaveRequest(items, grid, truncated);
        // An ASSERT macro cannot be used in a function that returns a value, so a null request is
        // recorded as a failure and becomes an empty string below.
        EXPECT_NE(request, nullptr);
        return request ? std::string(request.get()) : std::string();
    }

    // The JSON text of one member of the request, between the colon and the next member.
    std::string BuiltMember(const char* key) const {
        const std::string request = Build();
        // The quotes and the colon belong to the search text, so a key is not found inside a
        // longer one. For port0 the pattern "port0": is 8 characters long, and the value starts 8
        // characters after the match.
        const std::string start = std::string("\"") + key + "\":";
        const std::size_t from = request.find(start);
        if (from == std::string::npos) {
            // No expected JSON value has this form, so a missing member shows up as a failed
            // comparison in the calling test.
            return "<missing>";
        }
        // Every test value ends before the next "," that starts a catalogue key.
        std::size_t to = std::string::npos;
        // The nearest following key ends the value, whatever the order of the catalogue. npos is
        // the largest size_t, so the first match replaces it in std::min. Looking for whole keys
        // rather than a bare comma lets a value contain commas.
        for (const auto& item : items) {
            const std::size_t next = request.find(std::string(",\"") + item->key + "\":", from);
            if (next != std::string::npos && next > from) {
                to = std::min(to, next);
            }
        }
        if (to == std::string::npos) {
            to = request.size() - 1;  // the closing brace
        }
        // For "port0":5000,"addr1":"" this returns 5000. Text values keep their surrounding
        // quotes, so the expected strings include them.
        return request.substr(from + start.size(), to - from - start.size());
    }

    // Parses and applies a report to a fresh grid and returns the grid.
    FakeValueColumn Applied(const char* text) const {
        // Starting from an empty column means that a cell found in the result was written by this
        // report and not left by an earlier one.
        FakeValueColumn column;
        const JsonTree report = ParseDeviceText(text);
        EXPECT_NE(report, nullptr) << text;
        EXPECT_TRUE(ApplyReport(report.get(), items, column));
        return column;
    }

    // The order matters: it fixes both the grid rows and the indices reported for truncated texts.
    SettingCatalogue items;
    FakeValueColumn grid;
};

TEST(ParseDecimalTest, ReadsLikeTheWideTextToLongConversion) {
    struct Case {
        std::u16string text;
        std::int32_t value;
    };
    // Leading white space is skipped, including U+3000 and U+00A0, then one sign is taken, then
    // digits up to the first other character. With no digit the result is 0, so "--7" gives 0.
    // Values beyond 32 bits stop at the nearest limit: 99999999999 gives 2147483647. The lower
    // limit is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int literal.
    const Case cases[] = {
        {u"5000", 5000},
        {u"12abc", 12},
        {u" -5", -5},
        {u"", 0},
        {u"abc", 0},
        {u"-", 0},
        {u"+7", 7},
        {u"--7", 0},
        {u"\t\r\n\v\f 42", 42},
        {u"\u3000\u00A08", 8},
        {u"4 2", 4},
        {u"0012", 12},
        {u"-0", 0},
        {u"2147483647", 2147483647},
        {u"2147483648", 2147483647},
        {u"99999999999", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"-2147483649", -2147483647 - 1},
        {u"-99999999999999999999999", -2147483647 - 1},
        {u"\uFF11", 0},  // only ASCII digits count
    };
    for (const Case& c : cases) {
        // The narrowing copy serves the failure message alone; characters outside ASCII come out
        // garbled there.
        EXPECT_EQ(ParseDecimal(c.text), c.value) << std::string(c.text.begin(), c.text.end());
    }
}

TEST_F(DeviceMessagesTest, SaveRequestOfTheExampleGrid) {
    grid.cells[RowOf("sn")] = u"A1";
    grid.cells[RowOf("port0")] = u"5000";
    grid.cells[RowOf("rsopt")] = u"透传RS232";
    grid.cells[RowOf("br232")] = u"9600";
    // Rows left unfilled still go out, as "" for texts and 0 for numbers and options. The option
    // text is sent as its index 1, so no Chinese text enters the request and the bytes are the
    // same in both code pages.
    const std::string expected =
        R"({"cmd":2,"sn":"A1","ap":"","user":"","pass":"","addr0":"","port0":5000,"addr1":"",)"
        R"("port1":0,"addr2":"","port2":0,"addr3":"","port3":0,"boot":"","heartbeat":"",)"
        R"("hbperiod":0,"rsopt":1,"br232":9600,"br485":0,"outon":"","outoff":"","inon":"",)"
        R"("inoff":""})";
    // Guards the expected literal itself, which is pieced together from several raw strings.
    ASSERT_EQ(expected.size(), 249u);
    for (const char* codePage : {"UTF-8", "GBK"}) {
        ASSERT_TRUE(SetActiveCodePage(codePage));
        std::vector<std::size_t> truncated;
        EXPECT_EQ(Build(&truncated), expected) << codePage;
        EXPECT_TRUE(truncated.empty());
    }
}

TEST_F(DeviceMessagesTest, SaveRequestNumbers) {
    struct Case {
        const char* key;
        std::u16string cell;
        std::string json;
    };
    // The br232 and br485 cells are read as numbers and not matched as option texts, which is why
    // "0038400" goes out as 38400. An empty cell gives 0, and values that are too large stop at
    // the 32-bit limits.
    const Case cases[] = {
        {"port0", u"12abc", "12"},
        {"port1", u" -5", "-5"},
        {"port2", u"", "0"},
        {"port3", u"99999999999", "2147483647"},
        {"hbperiod", u"-99999999999", "-2147483648"},
        {"br232", u"0038400", "38400"},
        {"br485", u"300", "300"},
    };
    // All cells are filled before any is checked, so each value is read from a request in which
    // its neighbours are set too.
    for (const Case& c : cases) {
        grid.cells[RowOf(c.key)] = c.cell;
    }
    for (const Case& c : cases) {
        EXPECT_EQ(BuiltMember(c.key), c.json) << c.key;
    }
}

TEST_F(DeviceMessagesTest, SaveRequestOptionIndex) {
    struct Case {
        std::u16string cell;
        std::string json;
    };
    // The cell must equal an option exactly. A different case, a trailing space, empty text or the
    // digit "2" matches nothing and gives 0, which is also the index of the first option.
    const Case cases[] = {
        {u"不透传", "0"},    {u"透传RS232", "1"},  {u"透传RS485", "2"}, {u"透传两者", "3"},
        {u"透传rs232", "0"}, {u"透传RS232 ", "0"}, {u"", "0"},          {u"2", "0"},
    };
    for (const Case& c : cases) {
        grid.cells[RowOf("rsopt")] = c.cell;
        EXPECT_EQ(BuiltMember("rsopt"), c.json);
    }
}

TEST_F(DeviceMessagesTest, SaveRequestDuplicateOptionTakesHighestIndex) {
    SettingCatalogue custom;
    // The option list is split at "|", so A stands at indices 0 and 2 and the later one wins: cell
    // A gives 2. Matching is case-sensitive, so "a" gives 0.
    custom.push_back(std::make_unique<CSettingItem>(
        "mode", ST_OPTION_INDEX, u"m", u"m", CellClass::CGridCellCombo, u"A|B|A|C", ROW_BLUE));
    // An empty option list has nothing to match, so this member stays 0 whatever its cell holds.
    custom.push_back(std::make_unique<CSettingItem>("none", ST_OPTION_INDEX, u"n", u"n",
                                                    CellClass::CGridCellCombo, u"", ROW_BLUE));
    struct Case {
        std::u16string cell;
        std::string request;
    };
    const Case cases[] = {
        {u"A", R"({"cmd":2,"mode":2,"none":0})"},
        {u"B", R"({"cmd":2,"mode":1,"none":0})"},
        {u"C", R"({"cmd":2,"mode":3,"none":0})"},
        {u"a", R"({"cmd":2,"mode":0,"none":0})"},
    };
    for (const Case& c : cases) {
        FakeValueColumn column;
        column.cells[1] = c.cell;
        column.cells[2] = c.cell;
        const MallocText request = BuildSaveRequest(custom, column);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(std::string(request.get()), c.request);
    }
}

TEST_F(DeviceMessagesTest, SaveRequestTextEscaping) {
    struct Case {
        const char* codePage;
        std::u16string cell;
        std::string json;
    };
    const Case cases[] = {
        {"UTF-8", u"a\tb\"c", R"("a\tb\"c")"},
        {"UTF-8", u"\\r\\n", R"("\\r\\n")"},
        {"UTF-8", u"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"UTF-8", u"\x01\x1B\x1F\x7F", "\"\\u0001\\u001b\\u001f\x7F\""},
        {"UTF-8", u"http://x/y", R"("http://x/y")"},
        {"UTF-8", u"", R"("")"},
        {"UTF-8", u"中", "\"\xE4\xB8\xAD\""},
        {"GBK", u"中文\\", "\"\xD6\xD0\xCE\xC4\\\\\""},
        // A GBK trail byte of 0x5C is escaped like any backslash byte; the reader's unescaping
        // gives the character back whole.
        {"GBK", u"\u4E57", "\"\x81\\\\\""},
        {"ISO-8859-1", u"\u00A0\u00E9\u00FF", "\"\xA0\xE9\xFF\""},
        {"UTF-8", std::u16string(u"ab\0cd", 5), R"("ab")"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        grid.cells[RowOf("heartbeat")] = c.cell;
        EXPECT_EQ(BuiltMember("heartbeat"), c.json) << c.codePage;
    }
}

// The string escaping of the request, written out from the rule itself.
std::string EscapedByRule(std::string_view bytes) {
    std::string json = "\"";
    for (const char ch : bytes) {
        // char may be signed. Without the cast, bytes from 0x80 up would be negative and would
        // pass the test for control characters below.
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case 0x22:
                json += "\\\"";
                break;
            case 0x5C:
                json += "\\\\";
                break;
            case 0x08:
                json += "\\b";
                break;
            case 0x0C:
                json += "\\f";
                break;
            case 0x0A:
                json += "\\n";
                break;
            case 0x0D:
                json += "\\r";
                break;
            case 0x09:
                json += "\\t";
                break;
            default:
                // The control bytes with short escapes were handled by the cases above, so just
                // the remaining ones arrive here.
                if (b < 0x20) {
                    // Six characters and the terminator need 7 bytes, so 8 are enough.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
                    json += escaped;
                } else {
                    json += ch;
                }
        }
    }
    return json + "\"";
}

TEST_F(DeviceMessagesTest, SaveRequestEscapesEveryByteByTheRule) {
    // In ISO-8859-1 the characters U+0001..U+00FF are the bytes 1..255; the cell limit of 63
    // bytes makes it five requests.
    ASSERT_TRUE(SetActiveCodePage("ISO-8859-1"));
    // The starts are 1, 64, 127, 190 and 253, and the last request carries just three bytes. Byte
    // 0 is left out because a NUL ends the cell text.
    for (int first = 1; first <= 255; first += 63) {
        std::u16string cell;
        std::string bytes;
        for (int b = first; b < first + 63 && b <= 255; ++b) {
            cell.push_back(static_cast<char16_t>(b));
            bytes.push_back(static_cast<char>(b));
        }
        grid.cells[RowOf("boot")] = cell;
        EXPECT_EQ(BuiltMember("boot"), EscapedByRule(bytes)) << "bytes from " << first;
    }
}

TEST_F(DeviceMessagesTest, SaveRequestCutsLongTextsAtACharacterBoundary) {
    struct Case {
        const char* codePage;
        std::u16string cell;
        std::string bytes;
        bool truncated;
    };
    // 31 characters of two bytes make 62 bytes. A 32nd would need bytes 63 and 64, one over the
    // limit, so the cut falls at 62 and not at 63.
    std::string gbk31;
    // 21 characters of three bytes fill the 63 bytes exactly, so 21 are sent without being
    // reported as truncated and the 22nd is dropped.
    std::string utf8x21;
    for (int i = 0; i < 31; ++i) {
        gbk31 += "\xD6\xD0";
    }
    for (int i = 0; i < 21; ++i) {
        utf8x21 += "\xE4\xB8\xAD";
    }
    const Case cases[] = {
        {"UTF-8", std::u16string(70, u'x'), std::string(63, 'x'), true},
        {"UTF-8", std::u16string(63, u'x'), std::string(63, 'x'), false},
        {"UTF-8", std::u16string(22, u'中'), utf8x21, true},
        {"UTF-8", std::u16string(21, u'中'), utf8x21, false},
        {"GBK", std::u16string(32, u'中'), gbk31, true},
        // The cell text ends at a NUL; what follows it neither goes out nor counts.
        {"UTF-8", std::u16string(u"ab\0", 3) + std::u16string(70, u'x'), "ab", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        // Clears the cells of the previous case, so that just the two rows set next can be
        // reported as truncated.
        grid.cells.clear();
        // Two long cells show that each cut is reported, in catalogue order. As the last member,
        // inoff also covers the value that ends at the closing brace.
        grid.cells[RowOf("ap")] = c.cell;
        grid.cells[RowOf("inoff")] = c.cell;
        std::vector<std::size_t> truncated;
        const std::string request = Build(&truncated);
        EXPECT_EQ(BuiltMember("ap"), "\"" + c.bytes + "\"") << c.codePage;
        EXPECT_EQ(BuiltMember("inoff"), "\"" + c.bytes + "\"") << c.codePage;
        // Truncated cells are listed by their 0-based catalogue index, hence the row minus 1.
        const std::vector<std::size_t> expected =
            c.truncated ? std::vector<std::size_t>{static_cast<std::size_t>(RowOf("ap") - 1),
                                                   static_cast<std::size_t>(RowOf("inoff") - 1)}
                        : std::vector<std::size_t>{};
        EXPECT_EQ(truncated, expected) << c.codePage;
    }
}

TEST(ParseDeviceTextTest, ParsesAndReadsCmd) {
    struct Case {
        const char* text;
        bool parses;
        std::int32_t cmd;
    };
    // Leading bytes such as 0x01 and a space are skipped and anything after the first complete
    // value is ignored, but a byte order mark or 0x7F in front makes the parse fail. Member names
    // match without regard to case and the first match wins, so Cmd 3 before cmd 1 gives 3.
    // Fractions are dropped toward zero, huge values stop at the 32-bit limits, true counts as 1,
    // and strings, arrays, objects and null give 0.
    const Case cases[] = {
        {R"({"cmd":1})", true, 1},
        {"\x01\x0D\x0A\x20{\"cmd\":2}", true, 2},
        {R"({"cmd":1} trailing bytes ]]})", true, 1},
        {R"({"CMD":255})", true, 255},
        {R"({"Cmd":3,"cmd":1})", true, 3},
        {R"({"cmd":1.9})", true, 1},
        {R"({"cmd":-1.9})", true, -1},
        {R"({"cmd":1e300})", true, 2147483647},
        {R"({"cmd":-1e300})", true, -2147483647 - 1},
        {R"({"cmd":true})", true, 1},
        {R"({"cmd":false})", true, 0},
        {R"({"cmd":null})", true, 0},
        {R"({"cmd":"1"})", true, 0},
        {R"({"cmd":[1]})", true, 0},
        {R"({"cmd":{"cmd":1}})", true, 0},
        {R"({"sn":1})", true, 0},
        {"[1,2]", true, 0},
        {"1", true, 0},
        {"not json", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {R"({"cmd":1)", false, 0},
        {"\xEF\xBB\xBF{\"cmd\":1}", false, 0},
        {"\x7F{\"cmd\":1}", false, 0},
    };
    for (const Case& c : cases) {
        const JsonTree tree = ParseDeviceText(c.text);
        EXPECT_EQ(tree != nullptr, c.parses) << c.text;
        // Runs for failed parses as well, so JsonMemberInt must accept a null tree and give 0.
        EXPECT_EQ(JsonMemberInt(tree.get(), "cmd"), c.cmd) << c.text;
    }
    EXPECT_EQ(ParseDeviceText(nullptr), nullptr);
}

TEST(ParseDeviceTextTest, MemberStrings) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"({"s":"abc"})", "abc"},
        {R"({"S":"up"})", "up"},
        {R"({"s":"a\"b\\c\/d\n"})", "a\"b\\c/d\n"},
        {R"({"s":"\u4e2d"})", "\xE4\xB8\xAD"},
        {R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {"{\"s\":\"\xD6\xD0\"}", "\xD6\xD0"},
        {R"({"s":""})", ""},
        {R"({"s":5})", ""},
        {R"({"s":null})", ""},
        {R"({"s":["x"]})", ""},
        {R"({"t":"x"})", ""},
        {R"(["s"])", ""},
    };
    for (const Case& c : cases) {
        const JsonTree tree = ParseDeviceText(c.text);
        ASSERT_NE(tree, nullptr) << c.text;
        EXPECT_EQ(JsonMemberString(tree.get(), "s"), c.value) << c.text;
    }
    EXPECT_EQ(JsonMemberString(nullptr, "s"), "");
}

TEST_F(DeviceMessagesTest, EmptyReportResetsEveryRowAndRefreshesAfterEach) {
    const FakeValueColumn column = Applied(R"({"cmd":1})");
    std::vector<std::string> expectedCalls;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int row = static_cast<int>(i) + 1;
        // The whole sequence is compared at the end, so writing all rows first and refreshing once
        // would fail.
        expectedCalls.push_back("set " + std::to_string(row));
        expectedCalls.emplace_back("refresh");
        // Looks in the map rather than through GetValueText, which would return empty text for a
        // row that was never written.
        const auto it = column.cells.find(row);
        ASSERT_NE(it, column.cells.end()) << items[i]->key;
        switch (items[i]->type) {
            case ST_NUMBER:
            case ST_OPTION_VALUE:
                EXPECT_EQ(it->second, u"0") << items[i]->key;
                break;
            case ST_OPTION_INDEX:
                // A missing index counts as 0 and so shows the first option, not an empty cell.
                EXPECT_EQ(it->second, items[i]->options.front()) << items[i]->key;
                break;
            default:
                EXPECT_EQ(it->second, u"") << items[i]->key;
        }
    }
    EXPECT_EQ(column.calls, expectedCalls);
}

TEST_F(DeviceMessagesTest, ReportValues) {
    struct Case {
        const char* report;
        const char* key;
        std::u16string cell;
    };
    const Case cases[] = {
        {R"({"CMD":1,"SN":"x"})", "sn", u"x"},
        {R"({"cmd":1,"sn":"x","Sn":"y"})", "sn", u"x"},
        {R"({"cmd":1,"rsopt":3})", "rsopt", u"透传两者"},
        {R"({"cmd":1,"rsopt":1.9})", "rsopt", u"透传RS232"},
        {R"({"cmd":1,"rsopt":7})", "rsopt", u"不透传"},
        {R"({"cmd":1,"rsopt":4})", "rsopt", u"不透传"},
        {R"({"cmd":1,"rsopt":-1})", "rsopt", u"不透传"},
        {R"({"cmd":1,"rsopt":"2"})", "rsopt", u"不透传"},
        {R"({"cmd":1,"port0":"80"})", "port0", u"0"},
        {R"({"cmd":1,"port0":8080})", "port0", u"8080"},
        {R"({"cmd":1,"port1":-5})", "port1", u"-5"},
        {R"({"cmd":1,"port2":true})", "port2", u"1"},
        {R"({"cmd":1,"port3":1e12})", "port3", u"2147483647"},
        {R"({"cmd":1,"br232":300})", "br232", u"300"},
        {R"({"cmd":1,"br485":"9600"})", "br485", u"0"},
        {R"({"cmd":1,"hbperiod":-2147483648})", "hbperiod", u"-2147483648"},
        {R"({"cmd":1,"ap":5})", "ap", u""},
        {R"({"cmd":1,"ap":{"a":"b"}})", "ap", u""},
        {R"({"cmd":1,"ap":null})", "ap", u""},
        {R"({"cmd":1,"ap":["cmnet"]})", "ap", u""},
        {R"({"cmd":1,"heartbeat":"\\r\\n\\SN"})", "heartbeat", u"\\r\\n\\SN"},
        {R"({"cmd":1,"addr0":"\u4e2d\ud83d\ude00"})", "addr0", u"中\U0001F600"},
    };
    for (const Case& c : cases) {
        const FakeValueColumn column = Applied(c.report);
        EXPECT_EQ(column.GetValueText(RowOf(c.key)), c.cell) << c.report;
    }
}

TEST_F(DeviceMessagesTest, ReportOptionIndexWithoutOptionsGivesEmptyText) {
    SettingCatalogue custom;
    custom.push_back(std::make_unique<CSettingItem>("none", ST_OPTION_INDEX, u"n", u"n",
                                                    CellClass::CGridCellCombo, u"", ROW_BLUE));
    FakeValueColumn column;
    // The old text makes the check meaningful: an unwritten cell would also read as empty, but
    // here it has to be overwritten.
    column.cells[1] = u"old";
    const JsonTree report = ParseDeviceText(R"({"cmd":1,"none":0})");
    EXPECT_TRUE(ApplyReport(report.get(), custom, column));
    EXPECT_EQ(column.GetValueText(1), u"");
}

TEST_F(DeviceMessagesTest, ReportTextsAreCutToTheCellBuffer) {
    struct Case {
        const char* codePage;
        std::string bytes;
        std::u16string cell;
    };
    std::string emoji32;
    std::u16string emoji31;
    std::string gbk70;
    for (int i = 0; i < 32; ++i) {
        emoji32 += "\xF0\x9F\x98\x80";
        // Expects 31 of the 32 pairs, which is 62 UTF-16 units. With an "x" in front, the same 31
        // pairs fill the limit of 63 exactly.
        if (i < 31) {
            emoji31 += u"\U0001F600";
        }
    }
    for (int i = 0; i < 70; ++i) {
        gbk70 += "\xD6\xD0";
    }
    // The limit for a received text counts UTF-16 units, whereas a sent text is limited in bytes.
    // That is why 70 GBK characters, 140 bytes, still leave 63 characters in the cell.
    const Case cases[] = {
        {"UTF-8", std::string(70, 'x'), std::u16string(63, u'x')},
        {"UTF-8", std::string(63, 'x'), std::u16string(63, u'x')},
        // 64 UTF-16 units of pairs: the 32nd pair would need units 63 and 64, so it is left
        // out whole rather than cut in half.
        {"UTF-8", emoji32, emoji31},
        {"UTF-8", "x" + emoji32, u"x" + emoji31},
        {"GBK", gbk70, std::u16string(63, u'中')},
        {"GBK", "\xD6\xD0\xCE\xC4", u"中文"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        // The bytes are inserted without escaping, which works because none of the cases contains
        // a quote, a backslash or a control byte.
        const std::string report = R"({"cmd":1,"user":")" + c.bytes + "\"}";
        const FakeValueColumn column = Applied(report.c_str());
        EXPECT_EQ(column.GetValueText(RowOf("user")), c.cell) << c.codePage << " " << c.bytes;
    }
}

TEST_F(DeviceMessagesTest, ReportThatIsNoObjectResetsEveryRow) {
    // Members inside the array's object are not looked up, so port0 becomes 0 and not 80.
    const FakeValueColumn fromArray = Applied(R"([{"cmd":1,"port0":80}])");
    const FakeValueColumn fromEmpty = Applied(R"({"cmd":1})");
    EXPECT_EQ(fromArray.cells, fromEmpty.cells);
}

TEST_F(DeviceMessagesTest, SaveRequestReadsBackAsTheSameGrid) {
    for (const char* codePage : {"UTF-8", "GBK"}) {
        ASSERT_TRUE(SetActiveCodePage(codePage));
        grid.cells.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const int row = static_cast<int>(i) + 1;
            switch (items[i]->type) {
                case ST_NUMBER:
                    // One digit from 1 to 9 after the minus sign avoids leading zeros and "-0",
                    // which would not come back as the same text. Index 5, for example, gives
                    // "-6".
                    grid.cells[row] = u"-" + std::u16string(1, static_cast<char16_t>(u'1' + i % 9));
                    break;
                case ST_OPTION_INDEX:
                case ST_OPTION_VALUE:
                    grid.cells[row] = items[i]->options.back();
                    break;
                default:
                    // Combines what is most easily damaged on the way: a GBK trail byte 0x5C, a
                    // backslash, a quote, a tab and a slash. The final letter differs from row to
                    // row, so swapped rows are noticed. The text stays well under the 63-byte
                    // limit.
                    grid.cells[row] =
                        u"心跳\u4E57\\SN\"\t/" + std::u16string(1, static_cast<char16_t>(u'a' + i));
            }
        }
        const MallocText request = BuildSaveRequest(items, grid);
        ASSERT_NE(request, nullptr);
        std::string report(request.get());
        // Turns the save request into a report; 7 is the length of the replaced text "cmd":2. If
        // that text were absent, replace would throw and the test would fail.
        report.replace(report.find("\"cmd\":2"), 7, "\"cmd\":1");
        const FakeValueColumn column = Applied(report.c_str());
        EXPECT_EQ(column.cells, grid.cells) << codePage;
    }
}

TEST_F(DeviceMessagesTest, TraceText) {
    struct Case {
        const char* codePage;
        std::string message;
        std::u16string text;
    };
    // The prefix appears even when the trace member is missing or is not a string, and spaces in
    // the text are kept. At most 1023 characters follow the prefix in these cases: 1023 pass whole
    // and 1100 are cut.
    const Case cases[] = {
        {"UTF-8", R"({"cmd":255,"trace":"123"})", u"TRACE:123"},
        {"UTF-8", R"({"cmd":255})", u"TRACE:"},
        {"UTF-8", R"({"cmd":255,"trace":5})", u"TRACE:"},
        {"UTF-8", R"({"cmd":255,"TRACE":" x "})", u"TRACE: x "},
        {"GBK", "{\"cmd\":255,\"trace\":\"\xD5\xFD\xB3\xA3\"}", u"TRACE:正常"},
        {"UTF-8", R"({"cmd":255,"trace":")" + std::string(1023, 't') + "\"}",
         u"TRACE:" + std::u16string(1023, u't')},
        {"UTF-8", R"({"cmd":255,"trace":")" + std::string(1100, 't') + "\"}",
         u"TRACE:" + std::u16string(1023, u't')},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        const JsonTree message = ParseDeviceText(c.message.c_str());
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(TraceText(message.get()), c.text) << c.message.substr(0, 40);
    }
}

TEST(HandshakeTest, IsTheTenBytesWithoutTerminator) {
    // The length is passed explicitly, so the comparison covers exactly the bytes counted by
    // HANDSHAKE_LENGTH and does not rely on a terminator.
    EXPECT_EQ(std::string(HANDSHAKE_TEXT, HANDSHAKE_LENGTH), "++KORVAN++");
    EXPECT_EQ(HANDSHAKE_LENGTH, 10u);
}

}  // namespace

namespace {

// Without converters a report fills no cell, a save request is not built, and a trace still
// shows what it can: no text the unit holds or is sent becomes blank.
TEST_F(DeviceMessagesTest, WithoutConvertersNoTextIsBlankedOrSentBlank) {
    // A failed ASSERT returns from the test at once. The destructor still runs then, so later
    // tests get their converters back.
    struct Restore {
        ~Restore() { SimulateMissingConverters(false); }
    } restore;
    FakeValueColumn column;
    // Written straight into the map so that calls stays empty and can prove below that ApplyReport
    // wrote nothing.
    column.cells[RowOf("ap")] = u"cmnet";
    SimulateMissingConverters(true);

    const JsonTree report = ParseDeviceText(R"({"cmd":1,"sn":"SN1","ap":"3gnet","port0":5000})");
    ASSERT_TRUE(report);
    // The report is refused as a whole before the first write. Even port0, a plain number, is not
    // set, so the grid never shows a half-applied report.
    EXPECT_FALSE(ApplyReport(report.get(), items, column));
    EXPECT_TRUE(column.calls.empty());
    EXPECT_EQ(column.GetValueText(RowOf("ap")), u"cmnet");

    // Starts false so that the check below proves BuildSaveRequest set it. The flag tells the
    // caller that the null result comes from text conversion.
    bool conversionFailed = false;
    EXPECT_EQ(BuildSaveRequest(items, column, nullptr, &conversionFailed), nullptr);
    EXPECT_TRUE(conversionFailed);

    const JsonTree trace = ParseDeviceText("{\"cmd\":255,\"trace\":\"AT+CSQ \xE4\xB8\xAD\"}");
    ASSERT_TRUE(trace);
    // ASCII survives without a converter, and each of the three bytes of the Chinese character
    // becomes its own U+FFFD.
    EXPECT_EQ(TraceText(trace.get()), u"TRACE:AT+CSQ \xFFFD\xFFFD\xFFFD");
}

}  // namespace
