/*
 * Checks that the strict UTF-16 conversion answers nullopt for any surrogate without its partner
 * in the right order, and the exact UTF-8 bytes otherwise.
 */
#include "platform/utf8_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(Utf8TextStrictTest, RefusesEveryUnpairedSurrogateAndKeepsPairs) {
    struct Case {
        const char* what;
        std::u16string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"empty", u"", std::string()},
        {"plain and paired", u"/dev/網\U0001F600",
         std::string("/dev/\xE7\xB6\xB2\xF0\x9F\x98\x80")},
        {"high at the end", std::u16string(u"a") + char16_t(0xD83D), std::nullopt},
        {"high before a non-low", std::u16string(1, char16_t(0xD83D)) + u"a", std::nullopt},
        {"low alone", std::u16string(1, char16_t(0xDE00)) + u"a", std::nullopt},
        {"low before high", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, std::nullopt},
        {"two highs then a low",
         std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16ToUtf8Strict(c.text), c.expected) << c.what;
        // Tests for a value, not for text: the empty row expects an empty string, which still
        // counts as success. The lenient conversion is compared only here, so the refused rows say
        // nothing about what it returns.
        if (c.expected) {
            EXPECT_EQ(Utf16ToUtf8(c.text), *c.expected) << c.what;
        }
    }
}
