// The Win32 serial layer against the simulated unit, under Wine: scripts/test-windows maps
// COM5 of its Wine prefix to the pseudo-terminal of a korvan-sim running on the Linux side
// and runs this program once, its tests in order (the last one ends the simulator).
//
//   KORVAN_WINE_PORT     the port (default COM5)
//   KORVAN_SIM_CONTROL   a folder the script watches: the file "kill-sim" made here asks it to
//                        kill the simulator, as a pulled cable would end the line
//
// What Wine does not reproduce is not asserted here (docs/reliability.md says how the code
// handles it on Windows):
// - exclusive open: a second CreateFileW of an open COM port succeeds under Wine;
// - the serialisation of synchronous I/O on one handle (a blocked ReadFile holding up
//   WriteFile): Wine does not serialise them, and the device uses overlapped I/O anyway;
// - CancelSynchronousIo: it fails under Wine; the device no longer needs it;
// - SetupAPI port enumeration: it finds no COM port under Wine; the enumeration logic is
//   covered by the core tests' fake port query;
// - overlapped reads with {MAXDWORD, MAXDWORD, n} time-outs never complete under Wine; the
//   device reads only what is queued, with {MAXDWORD, 0, 0}.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_channel.h"
#include "link/serial_event.h"
#include "platform/code_page.h"
#include "platform/serial_device.h"
#include "settings/catalogue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kBaud = 115200;
// The value the save writes, read back from the restarted unit.
constexpr char16_t kSavedApn[] = u"wine-apn";

std::u16string PortName() {
    const char* port = std::getenv("KORVAN_WINE_PORT");
    const std::string name = port != nullptr && *port != '\0' ? port : "COM5";
    return {name.begin(), name.end()};
}

struct Event {
    int code = 0;
    std::string text;  // the payload of a packet
};

// Collects the channel's events, posted on its reader thread.
class EventQueue final : public SerialEventTarget {
public:
    void PostSerialEvent(int code, char* text) override {
        {
            const std::lock_guard lock(m_mutex);
            m_events.push_back(Event{code, text != nullptr ? text : ""});
        }
        std::free(text);
        m_arrived.notify_all();
    }

    // The next event, or nothing when none came before the deadline.
    std::optional<Event> Next(Clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_until(lock, deadline, [this] { return !m_events.empty(); })) {
            return std::nullopt;
        }
        Event event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Event> m_events;
};

class FakeValueColumn final : public ValueColumn {
public:
    bool SetValueText(int row, const std::u16string& text) override {
        cells[row] = text;
        return true;
    }
    [[nodiscard]] std::u16string GetValueText(int row) const override {
        const auto it = cells.find(row);
        return it == cells.end() ? std::u16string() : it->second;
    }
    void RefreshGrid() override {}

    std::map<int, std::u16string> cells;
};

int RowOf(const SettingCatalogue& items, const char* key) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::strcmp(items[i]->key, key) == 0) {
            return static_cast<int>(i) + 1;
        }
    }
    ADD_FAILURE() << "no catalogue item " << key;
    return -1;
}

// The payload of the next message with the given cmd, skipping others (the unit's traces) and
// the notices of frames arriving; nothing after the deadline. Any other event fails the test.
std::optional<std::string> NextMessage(EventQueue& events, int cmd, Clock::time_point deadline) {
    while (const std::optional<Event> event = events.Next(deadline)) {
        if (event->code == SERIAL_EVENT_FRAME_ARRIVING) {
            continue;
        }
        if (event->code != SERIAL_EVENT_PACKET) {
            ADD_FAILURE() << "event " << event->code << " while waiting for cmd " << cmd;
            return std::nullopt;
        }
        const JsonTree message = ParseDeviceText(event->text.c_str());
        if (message && JsonMemberInt(message.get(), "cmd") == cmd) {
            return event->text;
        }
    }
    return std::nullopt;
}

// Writes the handshake every half second, as the window does, until the report arrives.
std::optional<std::string> HandshakeForReport(SerialChannel& channel, EventQueue& events,
                                              Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // NotOpen until the reader has opened the port.
        const SerialWriteResult written = channel.Write(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
        EXPECT_TRUE(written == SerialWriteResult::Done || written == SerialWriteResult::NotOpen)
            << static_cast<int>(written);
        const Clock::time_point nextHandshake = std::min(Clock::now() + 500ms, deadline);
        if (std::optional<std::string> report = NextMessage(events, CMD_REPORT, nextHandshake)) {
            return report;
        }
        if (::testing::Test::HasFailure()) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Ends a channel's reader if a test fails before its stop.
struct StopOnExit {
    SerialChannel& channel;
    ~StopOnExit() { channel.Stop(); }
};

class SerialWineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SetActiveCodePage("UTF-8"));
        AppendSettingCatalogue(m_items);
    }

    SettingCatalogue m_items;
};

// The device layer alone: open at 115200 8N1, the handshake out, the report in and decoded.
TEST_F(SerialWineTest, DeviceOpensTheComPortAndReadsTheReport) {
    SerialDevice device;
    ASSERT_EQ(device.Open(PortName(), kBaud), SerialOpenError::None);
    ASSERT_TRUE(device.IsOpen());
    ASSERT_EQ(device.WriteAll(HANDSHAKE_TEXT, HANDSHAKE_LENGTH, 2000), SerialWriteResult::Done);

    FrameDecoder decoder;
    std::optional<std::string> report;
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!report && Clock::now() < deadline) {
        const SerialWaitResult wait = device.WaitForInput(200);
        ASSERT_TRUE(wait == SerialWaitResult::Ready || wait == SerialWaitResult::Timeout)
            << static_cast<int>(wait);
        if (wait != SerialWaitResult::Ready) {
            continue;
        }
        std::uint8_t bytes[1024];
        const std::ptrdiff_t got = device.Read(bytes, sizeof bytes);
        ASSERT_GE(got, 0);
        FeedFrameDecoder(decoder, bytes, static_cast<std::size_t>(got),
                         [&report](const char* payload) { report = payload; });
    }
    ASSERT_TRUE(report) << "no report within 10 s";
    const JsonTree message = ParseDeviceText(report->c_str());
    ASSERT_NE(message, nullptr) << *report;
    EXPECT_EQ(JsonMemberInt(message.get(), "cmd"), CMD_REPORT);
    EXPECT_FALSE(JsonMemberString(message.get(), "sn").empty()) << *report;

    // Nothing more is sent: a bounded wait ends as a time-out, not as input.
    EXPECT_EQ(device.WaitForInput(300), SerialWaitResult::Timeout);
    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.WriteAll("x", 1, 100), SerialWriteResult::NotOpen);
}

// An endless wait on an idle line ends with the interrupt, from another thread.
TEST_F(SerialWineTest, InterruptEndsAnEndlessWait) {
    SerialDevice device;
    ASSERT_EQ(device.Open(PortName(), kBaud), SerialOpenError::None);
    std::future<SerialWaitResult> result = std::async(
        std::launch::async, [&device] { return device.WaitForInput(SERIAL_WAIT_ENDLESS); });
    // Nothing arrives, so the wait must not end on its own (under Wine, WaitCommEvent may
    // complete with an empty mask: the device must wait again, not report input).
    EXPECT_EQ(result.wait_for(500ms), std::future_status::timeout);
    device.InterruptWait();
    // Generous: Wine on a loaded machine is slow to pass the wake on; a lost interrupt hangs.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), SerialWaitResult::Interrupted);
}

// The channel: handshake, report, a save acknowledged, and a stop of the idle reader.
TEST_F(SerialWineTest, ChannelExchangesAndStops) {
    EventQueue events;
    SerialChannel channel(&events);
    StopOnExit stopper{channel};
    channel.Start(PortName(), kBaud);

    const std::optional<std::string> report = HandshakeForReport(channel, events, 15s);
    ASSERT_TRUE(report) << "no report within 15 s";
    const JsonTree reported = ParseDeviceText(report->c_str());
    ASSERT_NE(reported, nullptr);

    FakeValueColumn values;
    ASSERT_TRUE(ApplyReport(reported.get(), m_items, values));
    values.cells[RowOf(m_items, "ap")] = kSavedApn;
    const MallocText request = BuildSaveRequest(m_items, values);
    ASSERT_NE(request, nullptr);
    const std::vector<std::uint8_t> frame = EncodeFrame(request.get());
    ASSERT_EQ(channel.Write(frame.data(), frame.size()), SerialWriteResult::Done);

    EXPECT_TRUE(NextMessage(events, CMD_SAVE, Clock::now() + 10s))
        << "no acknowledgement within 10 s";

    // The reader is idle in a wait without a time-out: only the stop's interrupt ends it.
    const Clock::time_point stopping = Clock::now();
    channel.Stop();
    EXPECT_LT(Clock::now() - stopping, 1500ms);
}

// The restarted unit holds the saved value; then the simulator dies and the channel reports
// the port lost.
TEST_F(SerialWineTest, SimulatorKilledIsPortLost) {
    const char* control = std::getenv("KORVAN_SIM_CONTROL");
    if (control == nullptr || *control == '\0') {
        GTEST_SKIP() << "KORVAN_SIM_CONTROL is not set: nothing can end the simulator";
    }
    EventQueue events;
    SerialChannel channel(&events);
    StopOnExit stopper{channel};
    channel.Start(PortName(), kBaud);

    const std::optional<std::string> report = HandshakeForReport(channel, events, 15s);
    ASSERT_TRUE(report) << "no report from the restarted unit within 15 s";
    const JsonTree reported = ParseDeviceText(report->c_str());
    ASSERT_NE(reported, nullptr);
    FakeValueColumn values;
    ASSERT_TRUE(ApplyReport(reported.get(), m_items, values));
    EXPECT_EQ(values.GetValueText(RowOf(m_items, "ap")), kSavedApn);

    std::ofstream(std::string(control) + "\\kill-sim") << "now\n";
    std::optional<Event> lost;
    const Clock::time_point deadline = Clock::now() + 15s;
    while (!lost) {
        std::optional<Event> event = events.Next(deadline);
        ASSERT_TRUE(event) << "no port-lost event within 15 s of the kill";
        if (event->code != SERIAL_EVENT_PACKET && event->code != SERIAL_EVENT_FRAME_ARRIVING) {
            lost = std::move(event);
        }
    }
    EXPECT_EQ(lost->code, SERIAL_EVENT_PORT_LOST);
    // The closed pseudo-terminal shows as a port that has gone, not as a noisy line.
    EXPECT_EQ(channel.LastLossReason(), SerialLossReason::Unplugged);
}

}  // namespace
