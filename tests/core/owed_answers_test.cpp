#include "link/owed_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using Clock = OwedAnswers::Clock;
using std::chrono::milliseconds;

TEST(LineTimeTest, TenBitTimesPerByteRoundedUp) {
    EXPECT_EQ(LargestFrameLineMs(1200), 8575);
    EXPECT_EQ(LargestFrameLineMs(115200), 90);
    EXPECT_EQ(LargestFrameLineMs(0), 0);
    EXPECT_EQ(LineMs(10, 9600), 11);
    EXPECT_EQ(LineMs(120, 1200), 1000);
    EXPECT_EQ(LineMs(120, 0), 1000);
}

// The one moment a frame under way is given up, for the channel's wait and the page's tick
// alike: its remaining bytes' line time and the quiet gap, never while no frame is under way.
TEST(LineTimeTest, FrameGivenUpAfterItsRemainingLineTimeAndTheQuietGap) {
    struct Case {
        std::size_t toCome;
        std::int32_t rate;
        std::int64_t quietMs;
        bool givenUp;
    };
    const Case cases[] = {
        {0, 9600, 1'000'000, false},  // nothing under way: never
        {10, 9600, 11 + FRAME_QUIET_MS - 1, false},
        {10, 9600, 11 + FRAME_QUIET_MS, true},
        {1029, 1200, 8575 + FRAME_QUIET_MS - 1, false},  // the largest frame at the slowest rate
        {1029, 1200, 8575 + FRAME_QUIET_MS, true},
        {120, 0, 1000 + FRAME_QUIET_MS, true},  // an unknown rate counts as 1200
        {120, 0, 1000 + FRAME_QUIET_MS - 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrameGivenUp(c.toCome, c.rate, c.quietMs), c.givenUp)
            << c.toCome << " bytes at " << c.rate << " after " << c.quietMs << " ms";
    }
    EXPECT_EQ(FrameGiveUpMs(0, 9600), 0);
    EXPECT_EQ(FrameGiveUpMs(10, 9600), 11 + FRAME_QUIET_MS);
}

// What a report does after the acknowledgement: handshakes written and reports heard before
// the save, reports that came while saving, then reports after the acknowledgement at these
// times (ms after it, the start of each frame): which are skipped.
TEST(OwedAnswersTest, SkipsOnlyAnswersThatKeepComing) {
    constexpr int rate = 9600;
    const int window = LargestFrameLineMs(rate);
    struct Case {
        const char* name;
        int written;
        int heardBefore;
        int whileSaving;
        std::vector<int> afterAckMs;
        std::vector<bool> skipped;
    };
    const Case cases[] = {
        {"nothing owed: the first report is the unit's", 1, 1, 0, {5}, {false}},
        {"all owed came before the acknowledgement", 4, 1, 3, {5}, {false}},
        {"owed answers back to back, then the unit's",
         4,
         1,
         0,
         {5, window - 10, 2 * window - 20, 2 * window - 10},
         {true, true, true, false}},
        {"the wait ends one frame's time after the acknowledgement",
         4,
         1,
         0,
         {window + 1, window + 2},
         {false, false}},
        {"the wait is extended by a skipped report only",
         30,
         1,
         0,
         {window - 1, 2 * window + 10},
         {true, false}},
        {"more reports while saving than owed", 2, 1, 5, {1}, {false}},
    };
    for (const Case& c : cases) {
        OwedAnswers owed;
        owed.Reset(rate);
        const Clock::time_point t0{};
        for (int i = 0; i < c.written; ++i) {
            owed.HandshakeWritten();
        }
        for (int i = 0; i < c.heardBefore; ++i) {
            EXPECT_FALSE(owed.Skip(t0, t0)) << c.name;
        }
        owed.SaveWritten();
        for (int i = 0; i < c.whileSaving; ++i) {
            EXPECT_TRUE(owed.Skip(t0, t0)) << c.name << ": while saving every report is owed";
        }
        owed.Acknowledged(t0);
        std::vector<bool> skipped;
        for (int at : c.afterAckMs) {
            const Clock::time_point began = t0 + milliseconds(at);
            skipped.push_back(owed.Skip(began, began + milliseconds(5)));
        }
        EXPECT_EQ(skipped, c.skipped) << c.name;
    }
}

// A report that began inside the wait is an owed answer even when it ends after it (a long
// one on a slow line).
TEST(OwedAnswersTest, AReportIsJudgedByWhenItBegan) {
    OwedAnswers owed;
    owed.Reset(1200);
    owed.HandshakeWritten();
    owed.HandshakeWritten();
    const Clock::time_point t0{};
    EXPECT_FALSE(owed.Skip(t0, t0));
    owed.SaveWritten();
    owed.Acknowledged(t0);
    const int window = LargestFrameLineMs(1200);
    EXPECT_TRUE(owed.Skip(t0 + milliseconds(window - 1), t0 + milliseconds(2 * window)));
}

// While answers are owed nothing may be asked; the verify's time runs from when the line is
// free of them: the acknowledgement, the last one skipped, or the end of the wait.
TEST(OwedAnswersTest, PendingAndFreeSince) {
    const Clock::time_point t0{};
    const int window = LargestFrameLineMs(2400);
    struct Case {
        const char* name;
        int owedAtSave;
        std::vector<int> skippedAtMs;
        std::optional<int> pendingUntilMs;  // none: never pending
        int freeSinceMs;
    };
    const Case cases[] = {
        {"nothing owed", 0, {}, std::nullopt, 0},
        {"never heard: the wait runs out", 3, {}, window, window},
        {"one skipped moves the wait", 3, {1000}, 1000 + window, 1000 + window},
        {"all came: free at the last", 2, {100, 900}, std::nullopt, 900},
    };
    for (const Case& c : cases) {
        OwedAnswers owed;
        owed.Reset(2400);
        for (int i = 0; i < c.owedAtSave; ++i) {
            owed.HandshakeWritten();
        }
        owed.SaveWritten();
        owed.Acknowledged(t0);
        for (int at : c.skippedAtMs) {
            ASSERT_TRUE(owed.Skip(t0 + milliseconds(at), t0 + milliseconds(at))) << c.name;
        }
        const Clock::time_point last =
            t0 + milliseconds(c.skippedAtMs.empty() ? 0 : c.skippedAtMs.back());
        if (c.pendingUntilMs) {
            EXPECT_TRUE(owed.Pending(t0 + milliseconds(*c.pendingUntilMs - 1))) << c.name;
            EXPECT_FALSE(owed.Pending(t0 + milliseconds(*c.pendingUntilMs))) << c.name;
        } else {
            EXPECT_FALSE(owed.Pending(last)) << c.name;
        }
        EXPECT_EQ(owed.FreeSince(), t0 + milliseconds(c.freeSinceMs)) << c.name;
    }
}

// A new connection forgets the last one's counts.
TEST(OwedAnswersTest, ResetForgetsTheLastConnection) {
    OwedAnswers owed;
    owed.Reset(9600);
    for (int i = 0; i < 5; ++i) {
        owed.HandshakeWritten();
    }
    owed.Reset(9600);
    owed.HandshakeWritten();
    const Clock::time_point t0{};
    EXPECT_FALSE(owed.Skip(t0, t0));
    owed.SaveWritten();
    EXPECT_EQ(owed.Count(), 0);
}

}  // namespace
