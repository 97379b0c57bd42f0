/*
 * Checks the writing and reading of parameter files against each other and against the texts a
 * unit's report puts into the grid. WriteParameterFile takes one text per catalogue item, in
 * catalogue order; ReadParameterFile returns pairs of index and text with the serial number apart,
 * or an error and no values. The active code page is shared state that decides which texts the
 * reader accepts, so it is set before files are read, and one suite runs under both UTF-8 and GBK.
 * RichValues supplies a full set of edge values, File builds partial inputs, and tables pair
 * inputs with the expected result or refusal.
 */
#include "link/parameter_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/device_messages.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"
#include "settings/catalogue.h"

namespace {

// A grid column held in memory, so ApplyReport can fill it and the texts can be compared with an
// import. Rows count from 1, the vector from 0.
class VectorColumn : public ValueColumn {
public:
    explicit VectorColumn(std::size_t rows) : texts(rows) {}
    bool SetValueText(int row, const std::u16string& text) override {
        texts.at(static_cast<std::size_t>(row - 1)) = text;
        return true;
    }
    std::u16string GetValueText(int row) const override {
        return texts.at(static_cast<std::size_t>(row - 1));
    }
    void RefreshGrid() override {}
    std::vector<std::u16string> texts;
};

// Finds an item by its exact key, so the tests do not depend on catalogue positions. An unknown
// key fails the test but does not stop it: the caller goes on with index 0, and later failures in
// that test may follow from this one.
std::size_t IndexOf(const SettingCatalogue& items, std::string_view key) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (key == items[i]->key) {
            return i;
        }
    }
    ADD_FAILURE() << "no parameter " << key;
    return 0;
}

// The file header and whatever members follow, as a person would write a partial file.
std::string File(const std::string& members) {
    return R"({"format": "korvan-parameters", "version": 1)" +
           (members.empty() ? std::string() : ", " + members) + "}";
}

// Every kind of value the grid can hold, each at an edge worth keeping.
std::vector<std::u16string> RichValues(const SettingCatalogue& items) {
    // Starts with an empty text for each item; the calls below fill them by key, in whatever order
    // the catalogue has them.
    std::vector<std::u16string> values(items.size());
    const auto set = [&](std::string_view key, std::u16string text) {
        values[IndexOf(items, key)] = std::move(text);
    };
    set("sn", u"KV2026000123");
    set("ap", u"中国移动物联网");  // Chinese text
    // JSON's own escapes; a tab or a line break would be refused (a cell cannot show it).
    set("user", u"a\"b\\c/d");
    set("pass", u"");  // empty
    set("addr0", u"demo.example.net");
    set("port0", u"0");  // lowest port
    // Beyond the BMP where the code page carries it.
    set("addr1", ActiveCodePageName() == "UTF-8" ? u"服务器\U0001F600" : u"服务器");
    set("port1", u"65535");                  // highest port
    set("addr2", std::u16string(63, u'x'));  // the most the unit takes
    set("port2", u"5000");
    set("addr3", std::u16string(21, u'长'));  // 63 bytes in UTF-8, 42 in GBK
    set("port3", u"1");
    set("boot", u"REG:\\s,\\m,\\i\\r\\n");  // the unit's notation
    set("heartbeat", u"\\\\\\0A\\ff心跳");
    set("hbperiod", u"86400");  // longest period
    set("rsopt", u"透传两者");  // last option
    set("br232", u"1200");      // last baud rate
    set("br485", u"115200");    // first baud rate
    set("outon", u"OUT=1");
    set("outoff", u"");
    set("inon", u"IN=1,\\s");
    set("inoff", u"IN=0,\\s");
    return values;
}

// The parameter is the name of the code page active during the test. It stands for the PC's and
// the line's encoding; the file itself stays UTF-8.
class ParameterFileTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        AppendSettingCatalogue(items);
        ASSERT_EQ(items.size(), static_cast<std::size_t>(SETTING_COUNT));
        // A fatal failure here keeps the test body from running, so no test runs under the wrong
        // page.
        ASSERT_TRUE(SetActiveCodePage(GetParam()));
    }
    // The code page outlives the fixture, so it is put back for the tests that run later in the
    // same process. This runs even when the test has failed, or has changed the page itself.
    void TearDown() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }

    SettingCatalogue items;
};

TEST_P(ParameterFileTest, EveryKindOfValueSurvivesTheRoundTrip) {
    const std::vector<std::u16string> values = RichValues(items);
    // The time is passed in as text, which keeps the output the same from run to run.
    const std::string text = WriteParameterFile(items, values, "2026-12-14T09:30:00+08:00");

    const ParameterFileContents read = ReadParameterFile(items, text);
    ASSERT_EQ(read.error.problem, ParameterFileProblem::None) << text;
    EXPECT_TRUE(read.hasSerialNumber);
    EXPECT_EQ(read.serialNumber, u"KV2026000123");
    // The count also shows that empty texts are kept: "pass" is written as an empty string and
    // comes back as a value, not as a missing key.
    ASSERT_EQ(read.values.size(), items.size() - 1);  // all but the serial number
    for (const auto& [index, value] : read.values) {
        EXPECT_NE(std::string_view(items[index]->key), "sn");
        // Both sides are turned into UTF-8 so that a failure prints readable text.
        EXPECT_EQ(Utf16ToUtf8(value), Utf16ToUtf8(values[index])) << items[index]->key;
    }
}

// The file is UTF-8 whatever the PC speaks: the same values give the same bytes.
TEST_P(ParameterFileTest, TheFileDoesNotDependOnTheCodePage) {
    // Built before the page is switched, because RichValues chooses addr1 by the active page.
    // Calling it again after the switch would compare two different sets under GBK.
    const std::vector<std::u16string> values = RichValues(items);
    const std::string here = WriteParameterFile(items, values, "t");
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    EXPECT_EQ(WriteParameterFile(items, values, "t"), here);
    // Equal bytes alone could both be wrong, so one Chinese text is also looked for as plain
    // UTF-8. The tab after the colon is how cJSON prints indented output.
    EXPECT_NE(here.find("\"ap\":\t\"中国移动物联网\""), std::string::npos) << here;
}

// A unit's string with a bidirectional override or a C1 control goes into the file as a JSON
// escape: the same value comes back, and the file shown on a terminal is not reordered.
TEST(ParameterFileControls, ControlsAboveAsciiAreWrittenAsEscapesAndReadBack) {
    // This test has no fixture, so it selects the page itself.
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    std::vector<std::u16string> values = RichValues(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::string_view(items[i]->key) == "outoff") {
            values[i] = u"OFF\u202E\u0085\u2066x";
        }
    }
    const std::string text = WriteParameterFile(items, values, "t");
    // These bytes are U+202E in UTF-8, and the next check looks for those of U+0085. Neither may
    // stand raw in the file; the third check expects both as escapes with lower-case hex digits.
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x85"), std::string::npos) << text;
    EXPECT_NE(text.find("\"outoff\":\t\"OFF\\u202e\\u0085\\u2066x\""), std::string::npos) << text;
    EXPECT_NE(text.find("中国移动物联网"), std::string::npos) << text;  // other characters stay

    const ParameterFileContents read = ReadParameterFile(items, text);
    ASSERT_EQ(read.error.problem, ParameterFileProblem::None) << text;
    for (const auto& [index, value] : read.values) {
        EXPECT_EQ(Utf16ToUtf8(value), Utf16ToUtf8(values[index])) << items[index]->key;
    }
}

// What an import puts into the grid is what a report with the same values would put there.
TEST_P(ParameterFileTest, ImportedTextsAreTheReportsTexts) {
    // The raw string holds two backslash characters in "boot", which JSON reads as one. The value
    // is the three characters A\s, the same as the ordinary literal "A\\s" added to the report
    // below.
    const std::string file = File(
        R"("port0": 6000, "hbperiod": 30, "rsopt": 2, "br232": 9600, "br485": 4800, "ap": "中文网", "boot": "A\\s")");
    const ParameterFileContents read = ReadParameterFile(items, file);
    ASSERT_EQ(read.error.problem, ParameterFileProblem::None);

    // The numbers are ASCII and read the same in both code pages. The texts are added to the tree
    // afterwards, because a report carries them in the line's encoding.
    const std::string reportText = Utf16ToUtf8(
        u"{\"cmd\":1,\"port0\":6000,\"hbperiod\":30,\"rsopt\":2,\"br232\":9600,\"br485\":4800}");
    const JsonTree report = ParseDeviceText(reportText.c_str());
    ASSERT_TRUE(report);
    // Under GBK these are GBK bytes, while the file above holds the same text in UTF-8. The
    // comparison below holds only if each side decodes its own encoding.
    cJSON_AddStringToObject(report.get(), "ap", WideToAnsi(u"中文网", 64).bytes.c_str());
    cJSON_AddStringToObject(report.get(), "boot", "A\\s");
    VectorColumn column(items.size());
    EXPECT_TRUE(ApplyReport(report.get(), items, column));

    // One value for each of the seven members, so none was dropped and none was invented for a key
    // the file does not have.
    ASSERT_EQ(read.values.size(), 7u);
    for (const auto& [index, value] : read.values) {
        // Also covers the options: index 2 of rsopt must become the same label by both ways, and a
        // baud rate the same option text.
        EXPECT_EQ(Utf16ToUtf8(value), Utf16ToUtf8(column.texts[index])) << items[index]->key;
    }
}

// A text is taken only when the unit gets it whole in the line's code page: within 63 bytes
// there, and every character one the code page carries. The same file may pass in one code
// page and not in another.
TEST_P(ParameterFileTest, TextsMustReachTheUnitWhole) {
    const bool gbk = std::string_view(GetParam()) == "GBK";
    using enum ParameterFileProblem;
    // The Chinese character used here takes 3 bytes in UTF-8 and 2 in GBK. So 31 of them make 93
    // bytes or 62, and only GBK stays within 63; 32 make 96 or 64, too long in both. Positions
    // count from 1: in "ab" followed by the emoji the character is number 3. In the last case
    // UTF-8 gives 70 + 4 = 74 bytes, while GBK names character 71.
    const struct {
        const char* what;
        std::u16string text;
        ParameterFileProblem problem;
        std::size_t position;  // TextTooLong: bytes; NotInCodePage: character
    } cases[] = {
        {"63 ASCII bytes", std::u16string(63, u'a'), None, 0},
        {"64 ASCII bytes", std::u16string(64, u'a'), TextTooLong, 64},
        {"31 Chinese characters", std::u16string(31, u'长'), gbk ? None : TextTooLong,
         gbk ? 0u : 93u},
        {"32 Chinese characters", std::u16string(32, u'长'), TextTooLong, gbk ? 64u : 96u},
        {"a character beyond the BMP", u"ab\U0001F600", gbk ? NotInCodePage : None, gbk ? 3u : 0u},
        {"a Korean syllable", u"x\uD55C", gbk ? NotInCodePage : None, gbk ? 2u : 0u},
        // The character is named, not the length: the length counts what could not go.
        {"both", std::u16string(70, u'a') + u"\U0001F600", gbk ? NotInCodePage : TextTooLong,
         gbk ? 71u : 74u},
    };
    for (const auto& c : cases) {
        // The text goes between the quotes as it is. That works because none of these texts has a
        // quote, a backslash or a control character; a new case with one would need escaping.
        const std::string file = File(R"("addr0": ")" + Utf16ToUtf8(c.text) + "\"");
        const ParameterFileContents read = ReadParameterFile(items, file);
        EXPECT_EQ(read.error.problem, c.problem) << c.what;
        if (c.problem == None) {
            ASSERT_EQ(read.values.size(), 1u) << c.what;
            EXPECT_EQ(read.values[0].second, c.text) << c.what;
            // An accepted text has no error to look at, so its position in the table is not
            // compared.
            continue;
        }
        EXPECT_EQ(read.error.key, "addr0") << c.what;
        EXPECT_EQ(read.error.position, c.position) << c.what;
        // The refused text is not cut to fit and kept: the result holds no value at all.
        EXPECT_TRUE(read.values.empty()) << c.what;
        const std::string line = Utf16ToUtf8(FormatSessionLine(ParameterFileErrorLine(read.error)));
        EXPECT_NE(line.find("addr0"), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        if (c.problem == NotInCodePage) {
            // Cuts the expected character out of the text, turning the position back into an index
            // from 0. A unit of 0xD800 or more is taken as the first half of a surrogate pair: the
            // emoji begins with 0xD83D and takes two units, the Korean syllable is 0xD55C and
            // takes one.
            EXPECT_EQ(read.error.expected, c.text.substr(c.position - 1, 2)
                                               .substr(0, c.text[c.position - 1] >= 0xD800 ? 2 : 1))
                << c.what;
            EXPECT_NE(line.find(Utf16ToUtf8(read.error.expected)), std::string::npos) << line;
        }
    }
}

// Runs each TEST_P above twice. The names go unchanged to SetActiveCodePage, and one test compares
// its parameter with "GBK", so they must match in spelling.
INSTANTIATE_TEST_SUITE_P(CodePages, ParameterFileTest, ::testing::Values("UTF-8", "GBK"));

// For checks of the format itself, which need one code page only. It leaves UTF-8 active, the page
// that ParameterFileTest restores, so it needs no TearDown.
class ParameterFileFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppendSettingCatalogue(items);
        ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    }
    SettingCatalogue items;
};

TEST_F(ParameterFileFormatTest, TheWrittenFileHasTheMarkerAndTypedMembersInCatalogueOrder) {
    std::vector<std::u16string> values = RichValues(items);
    const std::string text = WriteParameterFile(items, values, "2026-12-14T09:30:00+08:00");
    EXPECT_NE(text.find('\n'), std::string::npos);  // indented for people
    // Parsed with cJSON directly and not with ReadParameterFile, so a mistake made alike in
    // writing and reading cannot hide here.
    const JsonTree tree(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(tree);

    // Walks the members as a linked list, because lookup by key would not show their order. The
    // pointers belong to tree and are good only while it lives.
    const cJSON* member = tree->child;
    // Checks the key of the current member and moves on. The ASSERT leaves only this lambda, not
    // the test.
    const auto next = [&](const char* key) {
        ASSERT_NE(member, nullptr) << "missing " << key;
        EXPECT_STREQ(member->string, key);
        member = member->next;
    };
    const cJSON* format = cJSON_GetObjectItemCaseSensitive(tree.get(), "format");
    EXPECT_STREQ(cJSON_GetStringValue(format), "korvan-parameters");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tree.get(), "version")->valueint, 1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "time")),
                 "2026-12-14T09:30:00+08:00");
    next("format");
    next("version");
    next("time");
    for (const auto& item : items) {
        // Kept before next moves the cursor, so the type checks below still see this item's own
        // member.
        const cJSON* value = member;
        next(item->key);
        switch (item->type) {
            case ST_TEXT:
                EXPECT_TRUE(cJSON_IsString(value)) << item->key;
                break;
            case ST_OPTION_INDEX:
                EXPECT_TRUE(cJSON_IsNumber(value)) << item->key;
                // RichValues sets the last option, which is index 3. An option stored by index
                // takes two members, the number and then its label under the key with "_label"
                // added, so the cursor has to move twice for it.
                EXPECT_EQ(value->valueint, 3);
                next((std::string(item->key) + "_label").c_str());
                EXPECT_STREQ(cJSON_GetStringValue(value->next), "透传两者");
                break;
            default:
                // Other types take one numeric member. A baud rate is stored as the rate, not as
                // its place in the list: br232 is written as 1200 although that is the last
                // option.
                EXPECT_TRUE(cJSON_IsNumber(value)) << item->key;
                break;
        }
    }
    // The cursor must have run off the end; a member left over would be one the catalogue does not
    // explain.
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tree.get(), "br232")->valueint, 1200);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tree.get(), "port1")->valueint, 65535);
}

// A cell holds what the user typed; the file holds what Save would send for it.
TEST_F(ParameterFileFormatTest, CellsAreWrittenAsSaveReadsThem) {
    // Items not set below stay empty, so writing also has to cope with empty cells for numbers and
    // options.
    std::vector<std::u16string> values(items.size());
    // The leading digits count and the rest is dropped, giving 12.
    values[IndexOf(items, "port0")] = u"12abc";
    // A text that matches no option is written as index 0, and the label written beside it is that
    // of option 0, so the two agree.
    values[IndexOf(items, "rsopt")] = u"no such mode";
    // Written as 300 although it is not among the options. Reading is stricter than writing: the
    // table of refused files has this same value as NotAnOption.
    values[IndexOf(items, "br232")] = u"300";
    // The length of 5 is needed to get the NUL into the cell; without it the literal would already
    // end after "ab" and the case would test nothing.
    values[IndexOf(items, "ap")] = std::u16string(u"ab\0cd", 5);
    const JsonTree tree(cJSON_Parse(WriteParameterFile(items, values, "t").c_str()));
    ASSERT_TRUE(tree);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tree.get(), "port0")->valueint, 12);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tree.get(), "rsopt")->valueint, 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "rsopt_label")),
                 "不透传");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tree.get(), "br232")->valueint, 300);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tree.get(), "ap")), "ab");
}

// One accepted file and what must come of it. The values are listed in catalogue order, not in the
// order of the file, and an empty serialNumber means that none is expected.
struct AcceptedCase {
    const char* name;
    std::string text;
    std::vector<std::pair<const char*, std::u16string>> values;  // key and grid text, in order
    std::u16string serialNumber;
};

TEST_F(ParameterFileFormatTest, AcceptedFilesChangeOnlyTheirKeys) {
    // Some pairs here mark a boundary with the table of refused files. The sequence \q is fine in
    // "ap" but is a BadEscape in "inoff", which uses the unit's notation. Likewise 63 bytes pass
    // and 64 do not, except for "sn", where 80 pass because it is never written to a unit. A
    // number is returned in plain form, so 1.2e2 becomes "120".
    const AcceptedCase cases[] = {
        {"header only", File(""), {}, u""},
        {"one port", File(R"("port2": 6001)"), {{"port2", u"6001"}}, u""},
        {"serial number is returned apart",
         File(R"("sn": "X9", "ap": "cmiot")"),
         {{"ap", u"cmiot"}},
         u"X9"},
        {"label alone names the option",
         File(R"("rsopt_label": "透传RS485")"),
         {{"rsopt", u"透传RS485"}},
         u""},
        {"label and index agree",
         File(R"("rsopt_label": "不透传", "rsopt": 0)"),
         {{"rsopt", u"不透传"}},
         u""},
        {"a whole number written with a fraction or exponent",
         File(R"("hbperiod": 1.2e2)"),
         {{"hbperiod", u"120"}},
         u""},
        {"version 1.0",
         R"({"format":"korvan-parameters","version":1.0,"port0":1})",
         {{"port0", u"1"}},
         u""},
        {"byte-order mark and CRLF",
         "\xEF\xBB\xBF{\r\n\"format\": \"korvan-parameters\",\r\n\"version\": 1,\r\n"
         "\"user\": \"u\"\r\n}\r\n",
         {{"user", u"u"}},
         u""},
        {"keys in any order, sorted by the catalogue",
         R"({"inoff":"b","version":1,"ap":"a","format":"korvan-parameters","time":"whenever"})",
         {{"ap", u"a"}, {"inoff", u"b"}},
         u""},
        {"a plain text is not checked for the notation",
         File(R"("ap": "a\\q")"),
         {{"ap", u"a\\q"}},
         u""},
        {"a text of 63 bytes, the most the unit takes",
         File(R"("outon": ")" + std::string(63, 'o') + "\""),
         {{"outon", std::u16string(63, u'o')}},
         u""},
        {"a serial number longer than the unit takes: it is never written",
         File(R"("sn": ")" + std::string(80, 's') + "\""),
         {},
         std::u16string(80, u's')},
        {"the JSON escape of a Chinese character", File(R"("ap": "\u4e2d")"), {{"ap", u"中"}}, u""},
    };
    for (const AcceptedCase& c : cases) {
        const ParameterFileContents read = ReadParameterFile(items, c.text);
        EXPECT_EQ(read.error.problem, ParameterFileProblem::None) << c.name;
        // Has to be fatal: the loop below indexes read.values by the expected count.
        ASSERT_EQ(read.values.size(), c.values.size()) << c.name;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // The position in the result is compared as well as the item, which proves the
            // sorting: the file with "inoff" before "ap" must give "ap" first.
            EXPECT_EQ(read.values[i].first, IndexOf(items, c.values[i].first)) << c.name;
            EXPECT_EQ(Utf16ToUtf8(read.values[i].second), Utf16ToUtf8(c.values[i].second))
                << c.name;
        }
        EXPECT_EQ(read.serialNumber, c.serialNumber) << c.name;
        EXPECT_EQ(read.hasSerialNumber, !c.serialNumber.empty()) << c.name;
    }
}

// One refused file with the error it must give. For TextTooLong the position is the length in
// bytes; problems that have no place to point to leave it at 0.
struct RefusedCase {
    std::string text;
    ParameterFileProblem problem;
    const char* key;
    std::size_t position;  // BadEscape: character; NotJson: line
};

TEST_F(ParameterFileFormatTest, EveryReasonToRefuseTheWholeFile) {
    using enum ParameterFileProblem;
    // Lines and characters count from 1. The doubled comma after port0 stands on the fourth line,
    // so NotJson gives 4; input with nothing to parse, or valid JSON that is not an object, gives
    // 0. In "HB\x" the backslash is character 3. A label that contradicts its index is reported
    // under the label's key, whichever of the two comes first. Keys are matched by case, so
    // "Port0" is unknown.
    const RefusedCase cases[] = {
        {"", NotJson, "", 0},
        {"  \n", NotJson, "", 0},
        {"{", NotJson, "", 1},
        {"{\n\"format\": \"korvan-parameters\",\n\"version\": 1,\n\"port0\": 5000,,\n}", NotJson,
         "", 4},
        {File(R"("port0": 5000)") + " trailing", NotJson, "", 1},
        {File(R"("port0": 5000)") + std::string(1, '\0') + "\n", NotJson, "", 1},
        {"[1, 2]", NotJson, "", 0},
        {R"("korvan-parameters")", NotJson, "", 0},
        {R"({"version": 1, "port0": 1})", NotThisFormat, "format", 0},
        {R"({"format": "other", "version": 1})", NotThisFormat, "format", 0},
        {R"({"format": "korvan-parameters"})", NotThisFormat, "version", 0},
        {R"({"format": "korvan-parameters", "version": "1"})", NotThisFormat, "version", 0},
        {R"({"format": "korvan-parameters", "version": 0})", NotThisFormat, "version", 0},
        {R"({"format": "korvan-parameters", "version": 1.5})", NotThisFormat, "version", 0},
        {R"({"format": "korvan-parameters", "version": 2, "port0": 1})", NewerVersion, "version",
         0},
        {File(R"("Port0": 1)"), UnknownKey, "Port0", 0},
        {File(R"("apn": "x")"), UnknownKey, "apn", 0},
        {File(R"("br232_label": "9600")"), UnknownKey, "br232_label", 0},
        {File(R"("port0": 1, "port0": 2)"), DuplicateKey, "port0", 0},
        {File(R"("version": 1)"), DuplicateKey, "version", 0},
        {File(R"("port0": "5000")"), NotWholeNumber, "port0", 0},
        {File(R"("port0": 50.5)"), NotWholeNumber, "port0", 0},
        {File(R"("hbperiod": true)"), NotWholeNumber, "hbperiod", 0},
        {File(R"("port0": 65536)"), OutOfRange, "port0", 0},
        {File(R"("port3": -1)"), OutOfRange, "port3", 0},
        {File(R"("hbperiod": 86401)"), OutOfRange, "hbperiod", 0},
        {File(R"("hbperiod": -5)"), OutOfRange, "hbperiod", 0},
        {File(R"("port1": 1e20)"), OutOfRange, "port1", 0},
        {File(R"("br232": 300)"), NotAnOption, "br232", 0},
        {File(R"("br485": "9600")"), NotAnOption, "br485", 0},
        {File(R"("rsopt": 4)"), NotAnOption, "rsopt", 0},
        {File(R"("rsopt": -1)"), NotAnOption, "rsopt", 0},
        {File(R"("rsopt": 1.5)"), NotAnOption, "rsopt", 0},
        {File(R"("rsopt_label": "透传RS999")"), NotAnOption, "rsopt_label", 0},
        {File(R"("rsopt": 1, "rsopt_label": "透传RS485")"), LabelMismatch, "rsopt_label", 0},
        {File(R"("rsopt_label": "透传RS485", "rsopt": 1)"), LabelMismatch, "rsopt_label", 0},
        {File(R"("ap": 5)"), NotText, "ap", 0},
        {File(R"("inon": null)"), NotText, "inon", 0},
        {File(R"("sn": 123)"), NotText, "sn", 0},
        {File(R"("rsopt_label": 1)"), NotText, "rsopt_label", 0},
        {File("\"ap\": \"\xD6\xD0\xCE\xC4\""), NotUtf8, "ap", 0},  // GBK bytes
        {File(R"("heartbeat": "HB\\x")"), BadEscape, "heartbeat", 3},
        {File(R"("outoff": "\\")"), BadEscape, "outoff", 1},
        {File(R"("boot": "中\\g1")"), BadEscape, "boot", 2},
        {File(R"("inoff": "\ud83d\ude00\\q")"), BadEscape, "inoff", 3},  // a pair is two units
        // Texts the unit would get cut: the length in the line's bytes (UTF-8 here).
        {File(R"("outon": ")" + std::string(64, 'o') + "\""), TextTooLong, "outon", 64},
        {File(R"("ap": ")" + Utf16ToUtf8(std::u16string(22, u'长')) + "\""), TextTooLong, "ap", 66},
        {File(R"("heartbeat": ")" + std::string(70, 'h') + "\""), TextTooLong, "heartbeat", 70},
        // The first problem in the file's order is the one reported.
        {File(R"("apn": 1, "port0": 70000)"), UnknownKey, "apn", 0},
        {File(R"("port0": 70000, "apn": 1)"), OutOfRange, "port0", 0},
    };
    // The checks are EXPECTs, so one wrong case does not hide the others, and the file's text is
    // printed to tell which one failed.
    for (const RefusedCase& c : cases) {
        const ParameterFileContents read = ReadParameterFile(items, c.text);
        EXPECT_EQ(read.error.problem, c.problem) << c.text;
        EXPECT_EQ(read.error.key, c.key) << c.text;
        EXPECT_EQ(read.error.position, c.position) << c.text;
        // Refused whole: nothing of it is taken.
        EXPECT_TRUE(read.values.empty()) << c.text;
        // Covers files whose serial number might have been read before the problem was met: a
        // refusal must not leave it behind.
        EXPECT_FALSE(read.hasSerialNumber) << c.text;

        // One line that names the key.
        const std::u16string line = FormatSessionLine(ParameterFileErrorLine(read.error));
        // The line is built from the error alone, so the error has to carry whatever the message
        // needs after the file's text is gone.
        EXPECT_TRUE(line.starts_with(u"参数文件有误：")) << c.text;
        EXPECT_EQ(line.find(u'\n'), std::u16string::npos) << c.text;
        EXPECT_NE(Utf16ToUtf8(line).find(c.key), std::string::npos) << Utf16ToUtf8(line);
    }
}

// Pins the exact wording, one message for each of six kinds of problem. A change to a name, an
// option or a limit in the catalogue may show up here as well.
TEST_F(ParameterFileFormatTest, TheLogLineSaysWhatIsWrongInTheWindowsWords) {
    // Takes the whole way from file text to log line: read, turn the error into a session line,
    // format it, and convert it to UTF-8 for comparison.
    const auto line = [&](const std::string& text) {
        return Utf16ToUtf8(
            FormatSessionLine(ParameterFileErrorLine(ReadParameterFile(items, text).error)));
    };
    // The position in the message is the backslash of \x, the third character after "HB". The name
    // in brackets is the item's label for users, printed beside the key of the file.
    EXPECT_EQ(line(File(R"("heartbeat": "HB\\x")")),
              "参数文件有误：heartbeat（心跳包） 第3个字符处有误！参数没有导入。");
    EXPECT_EQ(
        line(File(R"("port0": 70000)")),
        "参数文件有误：port0（服务器端口1） 应在 0 到 65535 之间，文件中是 70000，参数没有导入。");
    // The message lists the allowed rates from 115200 down to 1200. A number found in the file is
    // printed bare, while a text, as in the next check, is printed in quotes.
    EXPECT_EQ(line(File(R"("br232": 300)")),
              "参数文件有误：br232（RS232波特率） 应为以下之一：115200、57600、38400、19200、9600、"
              "4800、2400、1200，文件中是 300，参数没有导入。");
    // Index 1 stands for the RS232 label, but the file names the RS485 one. The message gives
    // both, so the user can see which of the two members to correct.
    EXPECT_EQ(line(File(R"("rsopt": 1, "rsopt_label": "透传RS485")")),
              "参数文件有误：rsopt_label（透传串口选项） 与序号不符：序号对应“透传RS232”，文件中是 "
              "\"透传RS485\"，参数没有导入。");
    // The message names both the file's version, 7, and the newest one that can be read, 1.
    EXPECT_EQ(line(R"({"format": "korvan-parameters", "version": 7})"),
              "参数文件有误：文件版本（version）7 比本程序能读的版本 1 "
              "新，请用新版程序导入，参数没有导入。");
    // The format member here is also of the wrong type, yet the syntax error is what gets
    // reported: nothing is checked until the whole text parses as JSON.
    EXPECT_EQ(line("{\n\"format\": 1,,\n}"),
              "参数文件有误：第2行附近不是有效的 JSON，参数没有导入。");
}

}  // namespace
