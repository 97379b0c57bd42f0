/*
 * Pins down the setting catalogue and the string splitter declared with it. The catalogue tests
 * build a fresh list and compare it, by position, with a table of expected rows, then spot-check
 * option texts, labels and explanations at fixed indexes. Those indexes follow the order of that
 * table, so inserting or moving a setting means changing them too. The splitter tests feed single
 * strings with their expected segments, then check that repeated calls accumulate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/catalogue.h"

namespace {

SettingCatalogue BuildAll() {
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    return items;
}

// The expected properties of one setting; optionCount is 0 for those that are not chosen from a
// list.
struct Row {
    const char* key;
    SettingType type;
    CellClass cellClass;
    ColorRef colour;
    std::size_t optionCount;
};

// The order is the wire order of every report and save request.
const Row kRows[] = {
    {"sn", ST_TEXT, CellClass::CGridCell, ROW_BLUE, 0},
    {"ap", ST_TEXT, CellClass::CGridCell, ROW_GREEN, 0},
    {"user", ST_TEXT, CellClass::CGridCell, ROW_GREEN, 0},
    {"pass", ST_TEXT, CellClass::CGridCell, ROW_GREEN, 0},
    {"addr0", ST_TEXT, CellClass::CGridCell, ROW_ORANGE, 0},
    {"port0", ST_NUMBER, CellClass::CGridCellNumeric, ROW_ORANGE, 0},
    {"addr1", ST_TEXT, CellClass::CGridCell, ROW_ORANGE, 0},
    {"port1", ST_NUMBER, CellClass::CGridCellNumeric, ROW_ORANGE, 0},
    {"addr2", ST_TEXT, CellClass::CGridCell, ROW_ORANGE, 0},
    {"port2", ST_NUMBER, CellClass::CGridCellNumeric, ROW_ORANGE, 0},
    {"addr3", ST_TEXT, CellClass::CGridCell, ROW_ORANGE, 0},
    {"port3", ST_NUMBER, CellClass::CGridCellNumeric, ROW_ORANGE, 0},
    {"boot", ST_TEXT, CellClass::CGridCellCustom, ROW_BLUE, 0},
    {"heartbeat", ST_TEXT, CellClass::CGridCellCustom, ROW_BLUE, 0},
    {"hbperiod", ST_NUMBER, CellClass::CGridCellNumeric, ROW_BLUE, 0},
    {"rsopt", ST_OPTION_INDEX, CellClass::CGridCellCombo, ROW_GREEN, 4},
    {"br232", ST_OPTION_VALUE, CellClass::CGridCellCombo, ROW_GREEN, 8},
    {"br485", ST_OPTION_VALUE, CellClass::CGridCellCombo, ROW_GREEN, 8},
    {"outon", ST_TEXT, CellClass::CGridCellCustom, ROW_ORANGE, 0},
    {"outoff", ST_TEXT, CellClass::CGridCellCustom, ROW_ORANGE, 0},
    {"inon", ST_TEXT, CellClass::CGridCellCustom, ROW_ORANGE, 0},
    {"inoff", ST_TEXT, CellClass::CGridCellCustom, ROW_ORANGE, 0},
};

TEST(Catalogue, HoldsTheParametersInWireOrder) {
    const SettingCatalogue items = BuildAll();
    // Fatal on purpose: the loop below indexes kRows by the catalogue's size, so a longer
    // catalogue would read past the table.
    ASSERT_EQ(items.size(), std::size(kRows));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(SETTING_COUNT));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Adds the key to any failure message in this round, since the checks themselves show only
        // values.
        SCOPED_TRACE(kRows[i].key);
        const CSettingItem& item = *items[i];
        EXPECT_STREQ(item.key, kRows[i].key);
        EXPECT_EQ(item.type, kRows[i].type);
        EXPECT_EQ(item.cellClass, kRows[i].cellClass);
        EXPECT_EQ(item.rowColour, kRows[i].colour);
        EXPECT_EQ(item.options.size(), kRows[i].optionCount);
        EXPECT_FALSE(item.label.empty());
        EXPECT_FALSE(item.explanation.empty());
        EXPECT_EQ(item.reservedText[0], '\0');
        EXPECT_EQ(item.reservedNumber, 0);
    }
}

TEST(Catalogue, OptionTextsComeOutInOrder) {
    const SettingCatalogue items = BuildAll();
    // Index 15 is rsopt, which is typed as an option index: the position of a text is its meaning,
    // so the whole list is compared in order.
    EXPECT_EQ(items[15]->options,
              (std::vector<std::u16string>{u"不透传", u"透传RS232", u"透传RS485", u"透传两者"}));
    // Items 16 and 17 are br232 and br485. Both have eight options, so first, fifth and last are
    // enough to catch a reversed or shifted list.
    for (int i : {16, 17}) {
        EXPECT_EQ(items[i]->options.front(), u"115200");
        EXPECT_EQ(items[i]->options[4], u"9600");
        EXPECT_EQ(items[i]->options.back(), u"1200");
    }
}

TEST(Catalogue, ExplanationRepeatsTheLabelWhereNothingMoreIsSaid) {
    const SettingCatalogue items = BuildAll();
    EXPECT_EQ(items[0]->label, u"序列号");
    EXPECT_EQ(items[0]->explanation, items[0]->label);
    // Items 12, 18 and 19 are boot, outon and outoff, whose explanations say more than their
    // labels.
    EXPECT_EQ(items[12]->explanation, u"刚连接上服务器发送的内容");
    EXPECT_EQ(items[18]->explanation, u"从服务器收到该串时打开输出");
    EXPECT_NE(items[19]->explanation, items[19]->label);
}

TEST(Catalogue, AppendsWithoutTouchingWhatIsThere) {
    SettingCatalogue items = BuildAll();
    AppendSettingCatalogue(items);
    // Two runs of 22 settings each; the second run therefore starts at index 22, again with sn.
    ASSERT_EQ(items.size(), 44u);
    EXPECT_STREQ(items[22]->key, "sn");
}

TEST(SettingItem, KeyIsCutToItsField) {
    const std::string longKey(40, 'k');
    const CSettingItem item(longKey.c_str(), ST_TEXT, u"a", u"b", CellClass::CGridCell, u"", 0);
    // Of 40 characters the first 31 stay, and strlen stopping there shows that the cut text is
    // still terminated.
    EXPECT_EQ(std::strlen(item.key), 31u);
}

// One input with the segments expected from it, separators removed.
struct SplitCase {
    const char16_t* text;
    std::vector<std::u16string> segments;
};

class SplitStringTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, CutsAtEachSeparator) {
    CStringArrayEx array;
    // The array starts empty here, so the returned count and its size must agree.
    const int count = SplitString(array, GetParam().text, u"|");
    EXPECT_EQ(count, static_cast<int>(GetParam().segments.size()));
    // Viewed as a plain vector so that it compares directly with the expected one.
    EXPECT_EQ(static_cast<std::vector<std::u16string>&>(array), GetParam().segments);
}

// Empty segments are dropped wherever they occur: "|ab||cd" has four parts but yields only ab and
// cd, and "|" yields none, just like an empty text.
INSTANTIATE_TEST_SUITE_P(Cases, SplitStringTest,
                         ::testing::Values(SplitCase{u"115200|9600", {u"115200", u"9600"}},
                                           SplitCase{u"115200", {u"115200"}}, SplitCase{u"", {}},
                                           SplitCase{u"ab|cd|", {u"ab", u"cd"}},
                                           SplitCase{u"|ab||cd", {u"ab", u"cd"}},
                                           SplitCase{u"|", {}},
                                           SplitCase{u"透传|两者", {u"透传", u"两者"}}));

TEST(SplitString, SecondCallAppends) {
    CStringArrayEx array;
    EXPECT_EQ(SplitString(array, u"a|b", u"|"), 2);
    // The result counts only what this call added: 1, although the array now holds three segments.
    EXPECT_EQ(SplitString(array, u"c", u"|"), 1);
    EXPECT_EQ(static_cast<std::vector<std::u16string>&>(array),
              (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

}  // namespace
