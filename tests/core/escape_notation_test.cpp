/*
 * Checks the two functions that judge escaped text: one gives the value of a single hexadecimal
 * digit, the other looks for the first backslash that starts no valid sequence. The second is
 * driven by a table of texts, each paired with the position it must report.
 */
#include <gtest/gtest.h>

#include <string>

#include "escape/escape_notation.h"

namespace {

TEST(HexDigitValue, AcceptsAsciiHexOnly) {
    EXPECT_EQ(HexDigitValue(u'0'), 0);
    EXPECT_EQ(HexDigitValue(u'9'), 9);
    EXPECT_EQ(HexDigitValue(u'a'), 10);
    EXPECT_EQ(HexDigitValue(u'F'), 15);
    // These sit just outside the accepted ranges: '/' and ':' around the digits, '@' and '`'
    // before the letters, 'g' and 'G' after them. The last two are fullwidth forms, which must not
    // pass as digits.
    for (char16_t unit : {u'g', u'G', u'x', u'/', u':', u'@', u'`', u'\uFF10', u'\uFF21'}) {
        EXPECT_EQ(HexDigitValue(unit), -1) << static_cast<int>(unit);
    }
}

struct EscapeCase {
    std::u16string text;
    // Otherwise the bad backslash's place, counted from 1 in UTF-16 units: the emoji takes two, so
    // a backslash after it is at 3.
    int position;  // 0: well-formed
};

class ValidateEscapedTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ValidateEscapedTextTest, ReportsTheFirstBadBackslash) {
    EXPECT_EQ(ValidateEscapedText(GetParam().text), GetParam().position);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateEscapedTextTest,
    ::testing::Values(EscapeCase{u"", 0}, EscapeCase{u"plain text 中文 \t\x01", 0},
                      EscapeCase{u"\\", 1}, EscapeCase{u"abc\\", 4}, EscapeCase{u"\\\\", 0},
                      EscapeCase{u"\\\\\\", 3}, EscapeCase{u"\\r\\n", 0}, EscapeCase{u"\\s", 0},
                      EscapeCase{u"\\m", 0}, EscapeCase{u"\\i", 0}, EscapeCase{u"\\s1", 0},
                      EscapeCase{u"HB\\i\\mz", 0}, EscapeCase{u"\\R", 1}, EscapeCase{u"\\N0", 1},
                      EscapeCase{u"x\\S00", 2}, EscapeCase{u"\\M", 1}, EscapeCase{u"\\I", 1},
                      EscapeCase{u"\\07", 0}, EscapeCase{u"\\7F", 0}, EscapeCase{u"\\7f", 0},
                      EscapeCase{u"\\aB", 0}, EscapeCase{u"\\e1", 0}, EscapeCase{u"\\bc", 0},
                      EscapeCase{u"\\b", 1}, EscapeCase{u"ab\\7", 3}, EscapeCase{u"\\7G", 1},
                      EscapeCase{u"\\x41", 1}, EscapeCase{u"\\\\41", 0}, EscapeCase{u"中文\\", 3},
                      EscapeCase{u"\U0001F600\\", 3}, EscapeCase{u"\\s\\q\\z", 3},
                      EscapeCase{u"\\\uFF10\uFF11", 1}, EscapeCase{u"\\\uFF41b", 1},
                      EscapeCase{u"ok\\07\\", 6}));

}  // namespace
