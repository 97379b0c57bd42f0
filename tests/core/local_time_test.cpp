/*
 * Checks how local time is written as text: IsoOffset turns a count of seconds into a signed
 * hh:mm, and IsoLocalTime prints a moment together with the offset of the zone in force. The zone
 * tests change TZ for the whole process, so the fixture saves the value found and puts it back
 * afterwards.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace {

TEST(LocalTimeTest, OffsetsAreSignedHoursAndMinutes) {
    // The sign covers hours and minutes together: -3 * 3600 - 1800 is -12600 s and must read
    // -03:30, where rounding the hours down would give -04.
    const std::pair<long, const char*> cases[] = {
        {0, "+00:00"},
        {8 * 3600, "+08:00"},
        {-3 * 3600 - 1800, "-03:30"},
        {5 * 3600 + 2700, "+05:45"},
        {14 * 3600, "+14:00"},
        {-12 * 3600, "-12:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(IsoOffset(seconds), text) << seconds;
    }
}

// The time zone comes from TZ; POSIX zone strings need no zone database.
class LocalTimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) {
            m_saved = tz;
        }
    }
    void TearDown() override {
        if (m_saved) {
            ::setenv("TZ", m_saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static void Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    // Stays empty when TZ was not set, so that TearDown removes the variable instead of leaving it
    // set to an empty string.
    std::optional<std::string> m_saved;
};

TEST_F(LocalTimeZoneTest, TheLocalTimeCarriesItsOffset) {
    const auto moment = std::chrono::system_clock::from_time_t(1797211800);  // 2026-12-14 01:30 UTC
    // POSIX zone strings count hours west of UTC as positive, so CST-8 is eight hours ahead and
    // 01:30 becomes 09:30.
    Zone("CST-8");
    EXPECT_EQ(IsoLocalTime(moment), "2026-12-14T09:30:00+08:00");
    Zone("<-0330>3:30");
    EXPECT_EQ(IsoLocalTime(moment), "2026-12-13T22:00:00-03:30");
    Zone("UTC0");
    EXPECT_EQ(IsoLocalTime(moment), "2026-12-14T01:30:00+00:00");
}

}  // namespace
