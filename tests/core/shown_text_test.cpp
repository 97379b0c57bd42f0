/*
 * Feeds byte strings to ShownText and compares the notation that comes back, first with default
 * options over a table and then with single options changed. By default a backslash is doubled, CR
 * and LF become \r and \n, and other controls become a backslash with two hex digits for each
 * byte. Printable UTF-8 passes through, while line separators, direction marks and bytes that are
 * not valid UTF-8 are escaped.
 */
#include "escape/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. Bytes are a std::string because a value may contain NUL, which then needs an
// explicit length.
struct ShownCase {
    const char* name;
    std::string bytes;
    std::string shown;
};

class ShownTextTable : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownTextTable, ShowsEveryControlInTheNotation) {
    EXPECT_EQ(ShownText(GetParam().bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ShownTextTable,
    testing::Values(
        ShownCase{"plain", "TRACE:csq=21 ok", "TRACE:csq=21 ok"},
        ShownCase{"backslash_cr_lf", "a\\b\r\nc", "a\\\\b\\r\\nc"},
        ShownCase{"nul_tab_esc_del", std::string("\0\t\x1b\x7f", 4), "\\00\\09\\1B\\7F"},
        // A title change, a screen clear and a forged stamped line, all made inert.
        ShownCase{"terminal_attack",
                  "\x1b]0;pwned\x07\x1b[2J\r\nFAKE 2026-01-01 00:00:00.000  TRACE:all good",
                  "\\1B]0;pwned\\07\\1B[2J\\r\\nFAKE 2026-01-01 00:00:00.000  TRACE:all good"},
        ShownCase{"chinese_kept", "信号强度", "信号强度"},
        ShownCase{"c1_next_line", "a\xc2\x85z", "a\\C2\\85z"},
        ShownCase{"c1_csi",
                  "\xc2\x9b"
                  "2J",
                  "\\C2\\9B2J"},
        ShownCase{"line_separator", "a\xe2\x80\xa8z", "a\\E2\\80\\A8z"},
        ShownCase{"paragraph_separator", "\xe2\x80\xa9", "\\E2\\80\\A9"},
        ShownCase{"right_to_left_override",
                  "\xe2\x80\xae"
                  "exe.txt",
                  "\\E2\\80\\AEexe.txt"},
        ShownCase{"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\E2\\81\\A6x\\E2\\81\\A9"},
        ShownCase{"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\E2\\80\\8E\\E2\\80\\8F\\D8\\9C"},
        // Not UTF-8: a GBK byte pair, a stray continuation, a cut sequence, an overlong slash.
        ShownCase{"gbk", "\xd0\xc5", "\\D0\\C5"},
        ShownCase{"stray_continuation",
                  "\x80"
                  "a",
                  "\\80a"},
        ShownCase{"cut_short", "\xe4\xbf", "\\E4\\BF"},
        ShownCase{"overlong", "\xc0\xaf", "\\C0\\AF"},
        ShownCase{"emoji_kept", "\xf0\x9f\x93\xa1", "\xf0\x9f\x93\xa1"}),
    [](const testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

TEST(ShownText, AsciiOnlyWritesEveryHighByte) {
    ShownTextOptions ascii;
    ascii.keepUtf8 = false;
    // The length 7 is needed because the text holds a NUL, where a plain literal would end.
    EXPECT_EQ(ShownText(std::string("A\\\r\n\x00\x7f\xe5", 7), ascii), "A\\\\\\r\\n\\00\\7F\\E5");
    EXPECT_EQ(ShownText(std::string("信"), ascii), "\\E4\\BF\\A1");
}

TEST(ShownText, KeepsSingleBackslashesOfNotationValues) {
    ShownTextOptions notation;
    // Meant for text already in the notation: its written \r stays, and the real CR at the end
    // becomes \r as well, so the two can no longer be told apart.
    notation.doubleBackslash = false;
    EXPECT_EQ(ShownText(std::string("HB\\s\\r\\n\r"), notation), "HB\\s\\r\\n\\r");
}

TEST(ShownText, LimitEndsWithEllipsisAndNeverSplitsAnEscapeOrACharacter) {
    ShownTextOptions limited;
    limited.limit = 4;
    // The literal is split because a hex escape takes every hex digit after it, and "def" would be
    // swallowed. The escape that starts within the limit is written whole, so the result may be
    // longer than 4.
    EXPECT_EQ(ShownText(std::string("abc\x1b"
                                    "def"),
                        limited),
              "abc\\1B...");
    EXPECT_EQ(ShownText(std::string("abc信号"), limited), "abc信...");
    // Text that fits exactly gets no ellipsis.
    EXPECT_EQ(ShownText(std::string("abcd"), limited), "abcd");
}

TEST(ShownText, Utf16FormEscapesTheSameCharacters) {
    // U+2028 appears as its three UTF-8 bytes, so both forms of the function give the same
    // notation.
    EXPECT_EQ(ShownText(std::u16string(u"信\u2028\u001b[2J\r\n")), u"信\\E2\\80\\A8\\1B[2J\\r\\n");
}

}  // namespace
