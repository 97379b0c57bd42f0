#include "link/serial_event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_event.h"

namespace {

using namespace std::chrono_literals;

char* Copy(const char* text) {
    return text == nullptr ? nullptr : ::strdup(text);
}

std::vector<std::string> Texts(const std::deque<QueuedSerialEvent>& events) {
    std::vector<std::string> texts;
    for (const QueuedSerialEvent& event : events) {
        texts.emplace_back(event.text ? event.text.get() : "<null>");
    }
    return texts;
}

struct MayWaitCase {
    const char* payload;
    bool mayWait;
};

// Only what the session takes for a trace line may wait; it reads "cmd" the same way.
const MayWaitCase kMayWaitCases[] = {
    {R"({"cmd":255,"trace":"CSQ:21,99"})", true},
    {R"({"cmd":255})", true},
    {R"({"CMD":255,"trace":"x"})", true},     // member names match without regard to case
    {R"({"cmd":255.9,"trace":"x"})", true},   // truncated toward zero
    {R"({"cmd":1,"sn":"SN-1"})", false},      // a report
    {R"({"cmd":2})", false},                  // an acknowledgement
    {R"({"cmd":"255","trace":"x"})", false},  // a string is no number: cmd 0
    {R"({"cmd":254})", false},
    {R"({"trace":"x"})", false},
    {R"([255])", false},
    {R"({"cmd":255,"trace":"x")", false},  // cut short: not JSON
    {"TRACE:x", false},
    {"", false},
    {nullptr, false},
};

TEST(PacketMayWaitTest, OnlyATraceLineMayWait) {
    for (const MayWaitCase& c : kMayWaitCases) {
        EXPECT_EQ(PacketMayWait(c.payload), c.mayWait) << (c.payload ? c.payload : "<null>");
    }
}

constexpr const char* kTrace = R"({"cmd":255,"trace":"t"})";
constexpr const char* kReport = R"({"cmd":1,"sn":"SN-1"})";

// One step of a reader and a front end: what the reader pushes and the wake it must get, or
// what the front end takes.
struct Step {
    enum Kind { Push, TakeAll, TakeFrame } kind;
    int code = SERIAL_EVENT_PACKET;
    const char* text = nullptr;
    SerialWake wake = SerialWake::None;  // Push
    std::vector<std::string> taken{};    // TakeAll, TakeFrame
    bool frameEnded = false;             // TakeFrame
};

Step P(const char* text, SerialWake wake, int code = SERIAL_EVENT_PACKET) {
    return {Step::Push, code, text, wake};
}
Step All(std::vector<std::string> taken) {
    return {Step::TakeAll, 0, nullptr, SerialWake::None, std::move(taken)};
}
Step Frame(std::vector<std::string> taken, bool ended) {
    return {Step::TakeFrame, 0, nullptr, SerialWake::None, std::move(taken), ended};
}

struct WakeCase {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<WakeCase>& WakeCases() {
    static const std::vector<WakeCase> cases = {
        {"a stream wakes the front end once, then its frames take the lines",
         {P(kTrace, SerialWake::Frame), P(kTrace, SerialWake::None), All({kTrace, kTrace}),
          P(kTrace, SerialWake::None), P(kTrace, SerialWake::None), Frame({kTrace, kTrace}, false),
          Frame({}, true), P(kTrace, SerialWake::Frame)}},
        {"an answer amid waiting lines wakes at once and takes them first",
         {P(kTrace, SerialWake::Frame), All({kTrace}), P(kTrace, SerialWake::None),
          P(kReport, SerialWake::Now), P(kTrace, SerialWake::None), All({kTrace, kReport, kTrace}),
          P(kTrace, SerialWake::None), Frame({kTrace}, false)}},
        {"after an answer's wake, lines wait for the frame again",
         {P(kReport, SerialWake::Now), P(kTrace, SerialWake::None), All({kReport, kTrace}),
          P(kTrace, SerialWake::Frame), All({kTrace}), Frame({}, true)}},
        {"failures and unknown codes never wait",
         {P(nullptr, SerialWake::Now, SERIAL_EVENT_OPEN_FAILED), All({"<null>"}),
          P(nullptr, SerialWake::Now, SERIAL_EVENT_PORT_LOST), All({"<null>"}),
          P(kTrace, SerialWake::Now, 99), All({kTrace})}},
        {"a line after a frame notice may not wait until a packet or a zero notice ends it",
         {P("12", SerialWake::Now, SERIAL_EVENT_FRAME_ARRIVING), All({"12"}),
          P(kTrace, SerialWake::Now), All({kTrace}), P(kTrace, SerialWake::Frame), All({kTrace}),
          P("30", SerialWake::Now, SERIAL_EVENT_FRAME_ARRIVING),
          P("0", SerialWake::None, SERIAL_EVENT_FRAME_ARRIVING), All({"30", "0"}),
          P(kTrace, SerialWake::None), Frame({kTrace}, false)}},
        {"a frame notice the session cannot read leaves no frame under way",
         {P(nullptr, SerialWake::Now, SERIAL_EVENT_FRAME_ARRIVING), All({"<null>"}),
          P(kTrace, SerialWake::Frame), All({kTrace})}},
    };
    return cases;
}

TEST(SerialEventQueueTest, WakesOnceAFrameForTracesAndAtOnceForAnythingElse) {
    for (const WakeCase& c : WakeCases()) {
        SCOPED_TRACE(c.name);
        SerialEventQueue queue;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            switch (step.kind) {
                case Step::Push:
                    EXPECT_EQ(queue.Push(step.code, Copy(step.text)), step.wake);
                    break;
                case Step::TakeAll:
                    EXPECT_EQ(Texts(queue.TakeAll()), step.taken);
                    break;
                case Step::TakeFrame: {
                    bool ended = !step.frameEnded;
                    EXPECT_EQ(Texts(queue.TakeFrame(ended)), step.taken);
                    EXPECT_EQ(ended, step.frameEnded);
                    break;
                }
            }
        }
    }
}

TEST(SerialEventQueueTest, ClearDropsTheEventsAndTheFrame) {
    SerialEventQueue queue;
    EXPECT_EQ(queue.Push(SERIAL_EVENT_PACKET, Copy(kTrace)), SerialWake::Frame);
    EXPECT_EQ(queue.Push(SERIAL_EVENT_FRAME_ARRIVING, Copy("5")), SerialWake::None);
    queue.Clear();
    EXPECT_TRUE(queue.TakeAll().empty());
    // No wake is thought to be on its way and no frame to run: the next line asks again.
    EXPECT_EQ(queue.Push(SERIAL_EVENT_PACKET, Copy(kTrace)), SerialWake::Frame);
}

// A reader thread streams trace lines with an answer among them while a front end follows the
// wakes as the window does (a wake takes everything; a frame wake also starts a 40 ms frame).
// Every event comes out once and in order; the answer has been taken once its wake has been
// handled, never left for a later frame; the stamps never go backwards, and a take's time
// falls after those of the events it took.
TEST(SerialEventQueueTest, AReaderAndAFrontEndPassEveryEventInOrder) {
    SerialEventQueue queue;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SerialWake> wakes;  // guarded by mutex
    bool done = false;

    constexpr int kLines = 400;
    constexpr int kAnswerAt = 250;
    std::vector<std::string> sent;
    for (int i = 0; i < kLines; ++i) {
        sent.push_back(i == kAnswerAt
                           ? std::string(R"({"cmd":1,"n":)") + std::to_string(i) + "}"
                           : std::string(R"({"cmd":255,"trace":")") + std::to_string(i) + "\"}");
    }
    std::thread reader([&] {
        for (const std::string& text : sent) {
            const SerialWake wake = queue.Push(SERIAL_EVENT_PACKET, ::strdup(text.c_str()));
            if (wake != SerialWake::None) {
                const std::lock_guard lock(mutex);
                wakes.push_back(wake);
                changed.notify_one();
            }
            std::this_thread::sleep_for(200us);
        }
        const std::lock_guard lock(mutex);
        done = true;
        changed.notify_one();
    });

    std::vector<std::string> seen;
    int nowWakes = 0;
    bool frameRunning = false;
    auto nextFrame = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point lastStamp{};
    const auto take = [&](std::deque<QueuedSerialEvent> events,
                          std::chrono::system_clock::time_point takenAt) {
        for (const QueuedSerialEvent& event : events) {
            EXPECT_GE(event.arrived, lastStamp);
            EXPECT_LE(event.arrived, takenAt);
            lastStamp = event.arrived;
            seen.emplace_back(event.text.get());
        }
    };
    for (;;) {
        std::unique_lock lock(mutex);
        const auto ready = [&] { return !wakes.empty() || done; };
        if (frameRunning) {
            changed.wait_until(lock, nextFrame, ready);
        } else {
            changed.wait(lock, ready);
        }
        if (!wakes.empty()) {
            const SerialWake wake = wakes.front();
            wakes.pop_front();
            lock.unlock();
            if (wake == SerialWake::Frame) {
                frameRunning = true;
                nextFrame = std::chrono::steady_clock::now() + 40ms;
            }
            std::chrono::system_clock::time_point takenAt;
            auto events = queue.TakeAll(&takenAt);
            take(std::move(events), takenAt);
            if (wake == SerialWake::Now) {
                // Only the answer asks for one: it is in by now.
                ++nowWakes;
                EXPECT_GT(seen.size(), std::size_t{kAnswerAt});
            }
            continue;
        }
        const bool finished = done;
        lock.unlock();
        if (frameRunning && std::chrono::steady_clock::now() >= nextFrame) {
            bool ended = false;
            auto events = queue.TakeFrame(ended);
            take(std::move(events), std::chrono::system_clock::now());
            frameRunning = !ended;
            nextFrame += 40ms;
            continue;
        }
        if (finished && !frameRunning) {
            break;
        }
    }
    reader.join();
    take(queue.TakeAll(), std::chrono::system_clock::now());

    EXPECT_EQ(seen, sent);
    // The answer came amid a stream of waiting lines (a frame running) or alone; either way
    // it asked for a wake of its own unless one was on its way already.
    EXPECT_LE(nowWakes, 1);
}

}  // namespace
