// The start-up path on POSIX: the code page comes from the locale of the environment.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/code_page.h"

namespace {

// The environment, the C locale and the active code page belong to the whole process, so each is
// put back after every test, skipped ones included.
class LocaleCodePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("LC_ALL")) {
            m_savedLcAll = value;
        }
        // A null locale only queries. The name is copied because a later setlocale may overwrite
        // the returned string.
        m_savedLocale = std::setlocale(LC_CTYPE, nullptr);
    }
    void TearDown() override {
        if (m_savedLcAll) {
            setenv("LC_ALL", m_savedLcAll->c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
        std::setlocale(LC_CTYPE, m_savedLocale.c_str());
        ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    }

    // Empty means LC_ALL was not set, which differs from being set to an empty text and is
    // restored by unsetting it.
    std::optional<std::string> m_savedLcAll;
    std::string m_savedLocale;
};

TEST_F(LocaleCodePageTest, ChineseLocaleSpeaksGbk) {
    if (std::setlocale(LC_CTYPE, "zh_CN.GBK") == nullptr) {
        GTEST_SKIP() << "locale zh_CN.GBK is not installed";
    }
    setenv("LC_ALL", "zh_CN.GBK", 1);
    InitActiveCodePage();
    EXPECT_EQ(ActiveCodePageName(), "GBK");
    // What a later setlocale does no longer matters.
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(WideToAnsi(u"透传", 64).bytes, "\xCD\xB8\xB4\xAB");
    EXPECT_EQ(AnsiToWide("\xD6\xD0\xCE\xC4", 64).text, u"中文");
}

TEST_F(LocaleCodePageTest, PlainCLocaleSpeaksUtf8) {
    // LC_ALL outranks LC_CTYPE and LANG, so the machine's own settings do not matter.
    setenv("LC_ALL", "C", 1);
    InitActiveCodePage();
    EXPECT_EQ(ActiveCodePageName(), "UTF-8");
    EXPECT_EQ(WideToAnsi(u"中", 64).bytes, "\xE4\xB8\xAD");
}

}  // namespace
