#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each test names the code page it speaks, so none depends on the environment it runs in.
class CodePageTest : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }
};

struct ToAnsiCase {
    const char* codePage;
    std::u16string text;
    std::size_t bufferBytes;
    std::string bytes;
    bool truncated;
};

TEST_F(CodePageTest, WideToAnsi) {
    const std::u16string chinese21(21, u'中');
    const std::u16string chinese32(32, u'中');
    std::string utf8Chinese20;
    std::string gbkChinese31;
    for (int i = 0; i < 20; ++i) {
        utf8Chinese20 += "\xE4\xB8\xAD";
    }
    for (int i = 0; i < 31; ++i) {
        gbkChinese31 += "\xD6\xD0";
    }
    const ToAnsiCase cases[] = {
        {"UTF-8", u"A1", 64, "A1", false},
        {"UTF-8", u"", 64, "", false},
        {"UTF-8", u"中文", 64, "\xE4\xB8\xAD\xE6\x96\x87", false},
        {"UTF-8", u"\U0001F600", 64, "\xF0\x9F\x98\x80", false},
        {"UTF-8", std::u16string(63, u'x'), 64, std::string(63, 'x'), false},
        {"UTF-8", std::u16string(70, u'x'), 64, std::string(63, 'x'), true},
        // 21 three-byte characters fill 63 bytes exactly; one more byte in front leaves
        // room for only 20 of them, never for part of the 21st.
        {"UTF-8", chinese21, 64, std::string(utf8Chinese20) + "\xE4\xB8\xAD", false},
        {"UTF-8", u"a" + chinese21, 64, "a" + utf8Chinese20, true},
        {"UTF-8", u"ab\U0001F600", 5, "ab", true},
        {"UTF-8",
         u"a\xD800"
         u"b",
         64, "a?b", false},
        {"UTF-8", u"\xDC00\xD800", 64, "??", false},
        {"UTF-8", u"x\xD83D", 64, "x?", false},
        // A replacement that does not fit is cut like any other character.
        {"UTF-8", u"ab\xD800", 3, "ab", true},
        {"UTF-8", u"ab\xD800", 4, "ab?", false},
        {"UTF-8", u"abc", 1, "", true},
        {"UTF-8", u"abc", 0, "", true},
        {"UTF-8", u"", 0, "", false},
        {"GBK", u"中文", 64, "\xD6\xD0\xCE\xC4", false},
        {"GBK", u"透传RS232", 64,
         "\xCD\xB8\xB4\xAB"
         "RS232",
         false},
        {"GBK", chinese32, 64, gbkChinese31, true},
        {"GBK", u"a\U0001F600b", 64, "a?b", false},
        {"GBK",
         u"a\xD800"
         u"b",
         64, "a?b", false},
        {"GBK", u"中\x0E01", 3, "\xD6\xD0", true},
        {"ISO-8859-1", u"café", 64, "caf\xE9", false},
        // Missing characters are one '?' each, a surrogate pair included, and never a
        // look-alike that the code page has.
        {"ISO-8859-1", u"中\U0001F600\x0101", 64, "???", false},
        {"CP1252", u"5€", 64, "5\x80", false},
    };
    for (const ToAnsiCase& c : cases) {
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        const AnsiText ansi = WideToAnsi(c.text, c.bufferBytes);
        EXPECT_EQ(ansi.bytes, c.bytes) << c.codePage << " buffer " << c.bufferBytes;
        EXPECT_EQ(ansi.truncated, c.truncated) << c.codePage << " buffer " << c.bufferBytes;
    }
}

struct ToWideCase {
    const char* codePage;
    std::string bytes;
    std::size_t bufferUnits;
    std::u16string text;
    bool truncated;
};

TEST_F(CodePageTest, AnsiToWide) {
    const ToWideCase cases[] = {
        {"UTF-8", "x", 64, u"x", false},
        {"UTF-8", "", 64, u"", false},
        {"UTF-8", "\xE4\xB8\xAD\xE6\x96\x87", 64, u"中文", false},
        {"UTF-8", std::string(70, 'y'), 64, std::u16string(63, u'y'), true},
        {"UTF-8", std::string(63, 'y'), 64, std::u16string(63, u'y'), false},
        // Invalid bytes each give one U+FFFD, and decoding resumes right after them.
        {"UTF-8",
         "a\xFF"
         "b",
         64,
         u"a\xFFFD"
         u"b",
         false},
        {"UTF-8",
         "\xE4\xB8"
         "a",
         64,
         u"\xFFFD\xFFFD"
         u"a",
         false},
        {"UTF-8", "a\xE4\xB8", 64, u"a\xFFFD\xFFFD", false},
        {"UTF-8", "\x80\xE4\xB8\xAD", 64, u"\xFFFD中", false},
        // A pair that does not fit whole is left out.
        {"UTF-8", "a\xF0\x9F\x98\x80", 3, u"a", true},
        {"UTF-8", "a\xF0\x9F\x98\x80", 4, u"a\U0001F600", false},
        {"UTF-8", "a\xFF", 2, u"a", true},
        {"UTF-8", "abc", 1, u"", true},
        {"UTF-8", "abc", 0, u"", true},
        {"GBK", "\xD6\xD0\xCE\xC4", 64, u"中文", false},
        {"GBK",
         "\xCD\xB8\xB4\xAB"
         "RS232",
         64, u"透传RS232", false},
        {"GBK", "ok\xD6", 64, u"ok\xFFFD", false},
        {"GBK",
         "\xFF"
         "A",
         64,
         u"\xFFFD"
         u"A",
         false},
    };
    for (const ToWideCase& c : cases) {
        ASSERT_TRUE(SetActiveCodePage(c.codePage));
        const WideText wide = AnsiToWide(c.bytes, c.bufferUnits);
        EXPECT_EQ(wide.text, c.text) << c.codePage << " \"" << c.bytes << "\"";
        EXPECT_EQ(wide.truncated, c.truncated) << c.codePage << " \"" << c.bytes << "\"";
    }
}

TEST_F(CodePageTest, RoundTripOfEveryGbkCharacterInATable) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    const std::u16string text = u"序列号接入点服务器地址心跳包周期透传两者打开关闭输出特征串";
    const AnsiText ansi = WideToAnsi(text, 1024);
    ASSERT_FALSE(ansi.truncated);
    EXPECT_EQ(ansi.bytes.size(), text.size() * 2);
    EXPECT_EQ(AnsiToWide(ansi.bytes, 1024).text, text);
}

TEST_F(CodePageTest, UnknownCodePageIsRefusedAndChangesNothing) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    EXPECT_FALSE(SetActiveCodePage("NO-SUCH-CHARSET-42"));
    EXPECT_FALSE(SetActiveCodePage(""));
    EXPECT_EQ(ActiveCodePageName(), "GBK");
    EXPECT_EQ(WideToAnsi(u"中", 64).bytes, "\xD6\xD0");
}

// The names are iconv's on every system: the same name gives the same character set, and the
// name given is the name reported.
TEST_F(CodePageTest, NamesAreTheSameOnEverySystem) {
    struct Case {
        const char* name;
        bool known;
        std::string chinese;  // what 中 becomes in it
    };
    const Case cases[] = {
        {"GBK", true, "\xD6\xD0"},
        {"gbk", true, "\xD6\xD0"},
        {"CP936", true, "\xD6\xD0"},
        {"UTF-8", true, "\xE4\xB8\xAD"},
        {"utf8", true, "\xE4\xB8\xAD"},
        {"ISO-8859-1", true, "?"},
        {"LATIN1", true, "?"},
        {"CP1252", true, "?"},
        // A bare number is a Windows name, not a character set's.
        {"936", false, ""},
        {"NO-SUCH-CHARSET-42", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetActiveCodePage("UTF-8"));
        EXPECT_EQ(SetActiveCodePage(c.name), c.known);
        EXPECT_EQ(ActiveCodePageName(), c.known ? c.name : "UTF-8");
        if (c.known) {
            EXPECT_EQ(WideToAnsi(u"中", 64).bytes, c.chinese);
        }
    }
}

TEST_F(CodePageTest, ConversionsOnSeveralThreadsFollowTheCodePage) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 200; ++i) {
                const AnsiText ansi = WideToAnsi(u"中文", 64);
                if (ansi.bytes != "\xD6\xD0\xCE\xC4") {
                    results[t] = ansi.bytes;
                    return;
                }
                results[t] = AnsiToWide(ansi.bytes, 64).text == u"中文" ? "ok" : "bad";
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& r : results) {
        EXPECT_EQ(r, "ok");
    }
    // A change of code page reaches a thread that has converted before.
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    EXPECT_EQ(WideToAnsi(u"中", 64).bytes, "\xE4\xB8\xAD");
}

// A system without converters: every conversion fails as such, in both directions and on every
// thread (each opens its own), and none comes back as an empty text taken for the real one.
// The code page in use is still named, so that it can be said what cannot be converted.
TEST_F(CodePageTest, WithoutConvertersEveryConversionFailsAndTheCodePageIsStillNamed) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    ASSERT_TRUE(ActiveCodePageAvailability().usable);
    struct Restore {
        ~Restore() { SimulateMissingConverters(false); }
    } restore;
    SimulateMissingConverters(true);

    const CodePageAvailability availability = ActiveCodePageAvailability();
    EXPECT_FALSE(availability.usable);
    EXPECT_EQ(availability.name, "GBK");
    EXPECT_EQ(ActiveCodePageName(), "GBK");
    EXPECT_FALSE(SetActiveCodePage("UTF-8"));

    const auto convertBoth = [] {
        const AnsiText ansi = WideToAnsi(u"中文", 64);
        const WideText wide = AnsiToWide("\xD6\xD0", 64);
        return ansi.failed && wide.failed && ansi.bytes.empty() && wide.text.empty();
    };
    EXPECT_TRUE(convertBoth());
    // An empty text converts to nothing, and says so.
    EXPECT_TRUE(WideToAnsi(u"", 64).failed);
    EXPECT_TRUE(AnsiToWide("", 64).failed);

    SimulateMissingConverters(false);
    EXPECT_TRUE(ActiveCodePageAvailability().usable);
    const AnsiText again = WideToAnsi(u"中", 64);
    EXPECT_FALSE(again.failed);
    EXPECT_EQ(again.bytes, "\xD6\xD0");
}

// The reader thread converts too: a missing converter is missing there as well.
TEST_F(CodePageTest, WithoutConvertersConversionsOnSeveralThreadsFailToo) {
    ASSERT_TRUE(SetActiveCodePage("GBK"));
    struct Restore {
        ~Restore() { SimulateMissingConverters(false); }
    } restore;
    SimulateMissingConverters(true);
    bool failedOnAnotherThread = false;
    std::thread([&] {
        failedOnAnotherThread = WideToAnsi(u"中文", 64).failed && AnsiToWide("\xD6\xD0", 64).failed;
    }).join();
    EXPECT_TRUE(failedOnAnotherThread);
}

}  // namespace
