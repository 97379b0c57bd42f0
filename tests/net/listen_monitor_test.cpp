/*
 * Drives a ListenMonitor by hand, without sockets or waiting: a test reports accepts, bytes, ticks
 * and closes, each with a time it makes up, then takes out what the monitor has queued.
 * Connections are plain numbers chosen by the test, and times are offsets from one clock reading,
 * so minutes of silence cost nothing. Events, sends and closes each come out through their own
 * Take call, and taking events empties their queue. A check after such a call therefore sees just
 * what has happened since the one before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "net/listen_monitor.h"
#include "platform/code_page.h"

namespace {

using namespace std::chrono_literals;

const std::string kImsi = "460001234567890";

// The order in byKind matters, as the position says what a packet means: start-up, heartbeat,
// input on, input off. In the templates \s stands for the serial number and \m for the IMSI. The
// period is in seconds, and 0 leaves it unset.
ListenExpectation Expect(int period) {
    ListenExpectation e;
    e.templates.byKind = {PacketTemplate(u"REG\\s,\\m\\r\\n"), PacketTemplate(u"HB\\s"),
                          PacketTemplate(u"IN1\\s"), PacketTemplate(u"IN0\\s")};
    e.outOn = PacketTemplate(u"ON\\s\\r\\n");
    e.outOff = PacketTemplate(u"OFF\\s\\r\\n");
    e.heartbeatPeriod = period;
    return e;
}

// Has to match the first template in Expect. Boot("KV1") gives REGKV1,460001234567890 and a line
// end.
std::string Boot(const std::string& serial) {
    return "REG" + serial + "," + kImsi + "\r\n";
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }

    // Read once for each test. Later times are offsets from it, so a slow machine can't shift a
    // result.
    ListenClock::time_point t0 = ListenClock::now();

    static std::vector<ListenEventKind> KindsOf(const std::vector<ListenEvent>& events) {
        std::vector<ListenEventKind> kinds;
        for (const auto& e : events) {
            kinds.push_back(e.kind);
        }
        return kinds;
    }
    // The pointer leads into the vector passed in, so a test that reads the event's fields must
    // first keep that vector in a local. On the direct result of TakeEvents() it serves only for a
    // comparison with nullptr.
    static const ListenEvent* Find(const std::vector<ListenEvent>& events, ListenEventKind kind) {
        const auto it = std::find_if(events.begin(), events.end(),
                                     [kind](const ListenEvent& e) { return e.kind == kind; });
        return it == events.end() ? nullptr : &*it;
    }
};

TEST_F(MonitorTest, AUnitIsNamedByItsStartUpPacketAndItsPeriodMeasured) {
    ListenMonitor monitor(Expect(60), {});
    ASSERT_TRUE(monitor.OnAccept(1, "10.1.2.3:4000", "10.1.2.3", t0));
    monitor.OnBytes(1, Boot("KV2026000123"), t0 + 100ms);
    auto events = monitor.TakeEvents();
    const ListenEvent* registered = Find(events, ListenEventKind::Registered);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->identity.serialNumber, "KV2026000123");
    EXPECT_EQ(registered->identity.imsi, kImsi);
    EXPECT_NE(registered->text.find(kImsi), std::string::npos);
    EXPECT_FALSE(registered->flag);
    // Heartbeats 60.0, 60.4, 59.8 s apart: within 10 %, no flag.
    auto at = t0 + 1s;
    // The leading 0 ms places the first heartbeat at t0 + 1 s, so four heartbeats give three gaps.
    // Their mean is 180.2 / 3 = 60.067 s. The deviations are -0.067, 0.333 and -0.267, and the
    // spread of 0.25 comes from dividing their squares by the number of gaps; dividing by one less
    // would give 0.31.
    for (const auto gap : {0ms, 60000ms, 60400ms, 59800ms}) {
        at += gap;
        monitor.OnBytes(1, "HBKV2026000123", at);
        monitor.OnTick(at);
    }
    events = monitor.TakeEvents();
    EXPECT_EQ(Find(events, ListenEventKind::HeartbeatOff), nullptr);
    const PeriodFigures figures = monitor.Connections().at(1).Period();
    EXPECT_EQ(figures.samples, 3U);
    EXPECT_NEAR(figures.mean, 60.067, 0.01);
    EXPECT_NEAR(figures.spread, 0.25, 0.01);
    EXPECT_EQ(monitor.Connections().at(1).heartbeats, 4U);
}

TEST_F(MonitorTest, APeriodOffByMoreThanTenPercentIsFlaggedOnceAndItsReturnSaid) {
    ListenMonitor monitor(Expect(10), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
    monitor.OnBytes(1, Boot("KV1"), t0);
    auto at = t0;
    std::vector<ListenEvent> events;
    for (int i = 0; i < 5; ++i) {
        // Against a set period of 10 s the tolerance ends at 11 s, so each of these gaps is
        // outside it. All the same, the five heartbeats together may raise the flag just once.
        at += 11500ms;  // 15 % slow
        monitor.OnBytes(1, "HBKV1", at);
        for (auto& e : monitor.TakeEvents()) {
            events.push_back(e);
        }
    }
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ListenEvent& e) {
                                return e.kind == ListenEventKind::HeartbeatOff && e.flag;
                            }),
              1);
    // Twelve exact gaps bring the period back inside the tolerance. Even averaged with the four
    // slow ones it is (4 * 11.5 + 12 * 10) / 16 = 10.375 s, below the edge at 11 s. Events are
    // left to collect during the loop, so it doesn't matter which heartbeat brings the return.
    for (int i = 0; i < 12; ++i) {
        at += 10s;
        monitor.OnBytes(1, "HBKV1", at);
    }
    EXPECT_NE(Find(monitor.TakeEvents(), ListenEventKind::HeartbeatBack), nullptr);
}

TEST_F(MonitorTest, AMissingHeartbeatIsFlaggedAfterTwoPeriods) {
    ListenMonitor monitor(Expect(5), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
    monitor.OnBytes(1, Boot("KV1"), t0);
    monitor.OnBytes(1, "HBKV1", t0 + 5s);
    // With a period of 5 s and the last heartbeat at 5 s, two periods end at 15 s. The ticks at 14
    // s and 16 s lie on either side of that.
    monitor.OnTick(t0 + 14s);
    EXPECT_EQ(Find(monitor.TakeEvents(), ListenEventKind::HeartbeatMissing), nullptr);
    monitor.OnTick(t0 + 16s);
    const auto events = monitor.TakeEvents();
    const ListenEvent* missing = Find(events, ListenEventKind::HeartbeatMissing);
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->flag);
    // The unit is still silent, but its flag has been said and must not be repeated at a later
    // tick.
    monitor.OnTick(t0 + 17s);
    EXPECT_EQ(Find(monitor.TakeEvents(), ListenEventKind::HeartbeatMissing), nullptr);
}

TEST_F(MonitorTest, TheFirstPacketDecidesWrongOrMissingStartUp) {
    struct Case {
        std::string first;
        ListenEventKind kind;
    };
    // HELLO fits no template and counts as a wrong start-up packet. HBKV1 is a good heartbeat, but
    // coming first it shows that the start-up packet was left out. Each case gets its own monitor
    // so that no flag carries over.
    for (const Case& c :
         {Case{"HELLO", ListenEventKind::WrongBoot}, Case{"HBKV1", ListenEventKind::MissingBoot}}) {
        ListenMonitor monitor(Expect(5), {});
        ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
        monitor.OnBytes(1, c.first, t0);
        // Bytes that fit no template might still be the start of a longer packet, so the verdict
        // is looked for only once PACKET_PAUSE has gone by without more.
        monitor.OnTick(t0 + PACKET_PAUSE);
        const auto events = monitor.TakeEvents();
        const ListenEvent* flagged = Find(events, c.kind);
        ASSERT_NE(flagged, nullptr) << c.first;
        EXPECT_TRUE(flagged->flag);
    }
    // Nothing at all.
    ListenMonitor monitor(Expect(5), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
    // A connection that sends nothing ends up with the same kind of event as one that starts with
    // a heartbeat, but by the clock, after BOOT_WAIT.
    monitor.OnTick(t0 + BOOT_WAIT);
    EXPECT_NE(Find(monitor.TakeEvents(), ListenEventKind::MissingBoot), nullptr);
}

TEST_F(MonitorTest, TwoConnectionsWithOneSerialNumberAreFlagged) {
    ListenMonitor monitor(Expect(5), {});
    ASSERT_TRUE(monitor.OnAccept(1, "10.0.0.1:1", "10.0.0.1", t0));
    ASSERT_TRUE(monitor.OnAccept(2, "10.0.0.2:1", "10.0.0.2", t0));
    monitor.OnBytes(1, Boot("KV1"), t0);
    monitor.OnBytes(2, Boot("KV1"), t0);
    const auto events = monitor.TakeEvents();
    const ListenEvent* duplicate = Find(events, ListenEventKind::DuplicateSerial);
    ASSERT_NE(duplicate, nullptr);
    // The event has to name the other holder of the serial number by its address, so that a reader
    // can find both units.
    EXPECT_NE(duplicate->text.find("10.0.0.1:1"), std::string::npos);
    // The connection that was there first is marked too, although the second one's packet brought
    // the clash to light.
    EXPECT_EQ(monitor.Connections().at(1).flags,
              std::vector<std::string>{"duplicate serial number"});
    // Once both are gone, the serial number is free again.
    monitor.OnClosed(1, t0, "gone");
    monitor.OnClosed(2, t0, "gone");
    ASSERT_TRUE(monitor.OnAccept(3, "10.0.0.3:1", "10.0.0.3", t0));
    monitor.OnBytes(3, Boot("KV1"), t0);
    EXPECT_EQ(Find(monitor.TakeEvents(), ListenEventKind::DuplicateSerial), nullptr);
}

// Each round is a new connection with a new id and port; only the host address and serial number
// stay the same. The drops must therefore be counted across connections, and FLAP_DROPS of them,
// 10 s apart, give exactly one event.
TEST_F(MonitorTest, AUnitThatKeepsDroppingIsFlagged) {
    ListenMonitor monitor(Expect(5), {});
    ConnectionId id = 1;
    std::vector<ListenEvent> events;
    for (int i = 0; i < FLAP_DROPS; ++i, ++id) {
        const auto at = t0 + std::chrono::seconds(10 * i);
        ASSERT_TRUE(monitor.OnAccept(id, "10.0.0.1:" + std::to_string(id), "10.0.0.1", at));
        monitor.OnBytes(id, Boot("KV1"), at);
        monitor.OnClosed(id, at + 1s, "the unit closed the connection");
        for (auto& e : monitor.TakeEvents()) {
            events.push_back(e);
        }
    }
    const auto flapping = std::count_if(events.begin(), events.end(), [](const ListenEvent& e) {
        return e.kind == ListenEventKind::Flapping;
    });
    EXPECT_EQ(flapping, 1);
    // Each closed connection leaves one record behind, whether or not it was part of a flagged
    // series.
    EXPECT_EQ(monitor.TakeEnded().size(), static_cast<std::size_t>(FLAP_DROPS));
}

TEST_F(MonitorTest, TheConnectionBoundRefusesWithAReasonAndFreesOnClose) {
    ListenLimits limits;
    limits.maxConnections = 2;
    ListenMonitor monitor(Expect(5), limits);
    EXPECT_TRUE(monitor.OnAccept(1, "a:1", "a", t0));
    EXPECT_TRUE(monitor.OnAccept(2, "a:2", "a", t0));
    // Both units register before the third arrives. A place held by a silent peer can be given to
    // a newcomer, so without these packets the third accept would not test the refusal.
    monitor.OnBytes(1, Boot("KV1"), t0);
    monitor.OnBytes(2, Boot("KV2"), t0);
    EXPECT_FALSE(monitor.OnAccept(3, "a:3", "a", t0));
    const auto events = monitor.TakeEvents();
    const ListenEvent* refused = Find(events, ListenEventKind::Refused);
    ASSERT_NE(refused, nullptr);
    // The reason states the bound itself, here 2, so the text follows limits.maxConnections.
    EXPECT_NE(refused->text.find("2 units"), std::string::npos);
    monitor.OnClosed(1, t0, "gone");
    EXPECT_TRUE(monitor.OnAccept(4, "a:4", "a", t0));
}

TEST_F(MonitorTest, AnIdleConnectionIsClosed) {
    ListenMonitor monitor(Expect(1), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
    monitor.OnBytes(1, Boot("KV1"), t0);
    monitor.OnTick(t0 + monitor.IdleTimeout() - 1ms);
    EXPECT_TRUE(monitor.TakeCloses().empty());
    // Time-outs are looked for every FULL_SCAN_PERIOD.
    monitor.OnTick(t0 + monitor.IdleTimeout() + FULL_SCAN_PERIOD);
    // The monitor forgets the connection by itself and leaves its id for the owner of the socket
    // to close. The table is empty below without a call to OnClosed.
    EXPECT_EQ(monitor.TakeCloses(), std::vector<ConnectionId>{1});
    EXPECT_NE(Find(monitor.TakeEvents(), ListenEventKind::IdleClosed), nullptr);
    EXPECT_TRUE(monitor.Connections().empty());
}

// Units come and go in between: the time-outs still find exactly the silent ones, each once,
// and say them in the order of their connections.
TEST_F(MonitorTest, TimeOutsFindTheSilentUnitsInOrderWhileOthersComeAndGo) {
    ListenMonitor monitor(Expect(5), {});  // missing after 10 s, idle after 45 s
    const auto serial = [](ConnectionId id) { return "KV" + std::to_string(id); };
    const auto join = [&](ConnectionId id, ListenClock::time_point at) {
        ASSERT_TRUE(monitor.OnAccept(id, "p" + std::to_string(id), "a", at));
        monitor.OnBytes(id, Boot(serial(id)), at);
    };
    // Joining one millisecond apart gives each unit its own deadline, so the order of the
    // time-outs is settled: unit 3 falls idle at 45.003 s and unit 6 at 45.006 s.
    for (ConnectionId id = 1; id <= 8; ++id) {
        join(id, t0 + std::chrono::milliseconds(id));
    }
    for (const ConnectionId gone : {2, 5, 8}) {
        monitor.OnClosed(gone, t0 + 1s, "the unit closed the connection");
    }
    join(9, t0 + 2s);
    const std::vector<ConnectionId> beating = {1, 4, 7, 9};
    // A flag is said for the first unit at once, the others of the second as one count.
    std::vector<ConnectionId> named;
    std::uint64_t said = 0;
    std::vector<ConnectionId> flagged;
    std::vector<ConnectionId> closes;
    // Heartbeats are sent at multiples of 5 s and the flags read at exactly 44 s. The loop meets
    // both only while FULL_SCAN_PERIOD divides 5 s and 44 s evenly, and so one second.
    for (auto at = t0; at <= t0 + 80s; at += FULL_SCAN_PERIOD) {
        if (at > t0 && at <= t0 + 30s && (at - t0) % 5s == 0s) {
            for (const ConnectionId id : beating) {
                monitor.OnBytes(id, "HB" + serial(id), at);
            }
        }
        monitor.OnTick(at);
        for (const ListenEvent& event : monitor.TakeEvents()) {
            if (event.kind == ListenEventKind::HeartbeatMissing) {
                // An event with connection 0 stands for several units at once. It names none of
                // them, but its count still goes into the sum.
                if (event.connection != 0) {
                    named.push_back(event.connection);
                }
                said += event.count;
            }
        }
        for (const ConnectionId id : monitor.TakeCloses()) {
            closes.push_back(id);
        }
        // At 44 s the units that stopped after 30 s have been missing since 40 s, while the first
        // idle close comes only after 45 s. It is the stretch in which all six remaining units are
        // flagged and still connected.
        if (at == t0 + 44s) {
            for (const auto& [id, unit] : monitor.Connections()) {
                if (std::find(unit.flags.begin(), unit.flags.end(), "heartbeat missing") !=
                    unit.flags.end()) {
                    flagged.push_back(id);
                }
            }
        }
    }
    // Units 3 and 6 never beat and go missing together just after 10 s: 3 is named and 6 counted.
    // Units 1, 4, 7 and 9 go missing after 40 s: 1 is named and three are counted. That makes 1 +
    // 1 + 1 + 3 = 6.
    EXPECT_EQ(named, (std::vector<ConnectionId>{3, 1}));
    EXPECT_EQ(said, 6U);
    EXPECT_EQ(flagged, (std::vector<ConnectionId>{1, 3, 4, 6, 7, 9}));
    // Units 3 and 6 close after 45 s. The others were last heard at 30 s, so they close after 75
    // s, which is why the loop runs to 80 s.
    EXPECT_EQ(closes, (std::vector<ConnectionId>{3, 6, 1, 4, 7, 9}));
    EXPECT_TRUE(monitor.Connections().empty());
}

TEST_F(MonitorTest, CommandsSwitchTheOutputOfTheNamedUnitOnly) {
    ListenMonitor monitor(Expect(5), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p1", "a", t0));
    ASSERT_TRUE(monitor.OnAccept(2, "p2", "a", t0));
    monitor.OnBytes(1, Boot("KV1"), t0);
    monitor.OnBytes(2, Boot("KV2"), t0);
    (void)monitor.TakeEvents();
    // A command is taken with its line end, as here, or without it, as in the off command below.
    monitor.OnCommand("on KV2\n", t0);
    auto sends = monitor.TakeSends();
    ASSERT_EQ(sends.size(), 1U);
    EXPECT_EQ(sends[0].id, 2U);
    EXPECT_EQ(sends[0].bytes, "ONKV2\r\n");
    EXPECT_EQ(monitor.Connections().at(2).output, std::optional<bool>(true));
    monitor.OnCommand("off KV1", t0);
    sends = monitor.TakeSends();
    ASSERT_EQ(sends.size(), 1U);
    EXPECT_EQ(sends[0].bytes, "OFFKV1\r\n");
    // In turn: a serial number nobody has, an unknown word, a command without its serial number,
    // and a terminal control sequence. Each must give an error event and no send.
    for (const char* bad : {"on KV9", "open KV1", "on", "\x1b[31m"}) {
        monitor.OnCommand(bad, t0);
        const auto events = monitor.TakeEvents();
        const ListenEvent* error = Find(events, ListenEventKind::CommandError);
        ASSERT_NE(error, nullptr) << bad;
        EXPECT_EQ(error->text.find('\x1b'), std::string::npos) << "control bytes are escaped";
    }
    EXPECT_TRUE(monitor.TakeSends().empty());
    monitor.OnCommand("list", t0);
    // One event for each connected unit. The loop above has already taken the errors, so they
    // don't add to the count.
    EXPECT_EQ(monitor.TakeEvents().size(), 2U);
    monitor.OnCommand("quit", t0);
    EXPECT_TRUE(monitor.QuitRequested());
}

TEST_F(MonitorTest, InputsAndUnknownPacketsAreShownEscaped) {
    ListenMonitor monitor(Expect(5), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
    monitor.OnBytes(1, Boot("KV1") + "IN1KV1", t0);
    // The length is given because the bytes include control characters. They arrive after the
    // start-up packet, so they count as an unknown packet and not as a wrong start-up.
    monitor.OnBytes(1, std::string("\x1b]0;owned\x07\\", 11), t0 + 10ms);
    monitor.OnTick(t0 + 10ms + PACKET_PAUSE);
    const auto events = monitor.TakeEvents();
    const ListenEvent* input = Find(events, ListenEventKind::Input);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->text, "input on");
    const ListenEvent* unknown = Find(events, ListenEventKind::Unknown);
    ASSERT_NE(unknown, nullptr);
    // A control byte becomes a backslash and two hex digits, and a real backslash is doubled, so
    // the two can't be confused in the output.
    EXPECT_EQ(unknown->packet, "\\1B]0;owned\\07\\\\");
}

// The heartbeat's words carry the period as printf's "%.1f" and "%.2f" write it, ties and
// all: gaps whose mean or spread lands on or next to a rounding edge.
TEST_F(MonitorTest, AHeartbeatSaysItsPeriodInPrintfsDigits) {
    const auto printed = [](const char* format, double value) {
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    struct Case {
        int set;
        std::vector<std::chrono::milliseconds> gaps;
    };
    // The gaps 125 ms and 375 ms have a mean of 0.25 s and a spread of 0.125 s, both exact ties at
    // the digits printed. A value such as 1.05 has no exact binary form and falls slightly to one
    // side of its tie. A set period of 0 checks the words without the part in brackets.
    const Case cases[] = {
        {0, {250ms}},
        {1, {250ms, 750ms}},
        {60, {1050ms, 1150ms, 2650ms}},
        {60, {125ms, 375ms, 59950ms, 60050ms}},
        {5, {4999ms, 5001ms, 5005ms, 4995ms, 5015ms}},
        {3600, {3599999ms, 3600001ms}},
    };
    for (const Case& c : cases) {
        ListenMonitor monitor(Expect(c.set), {});
        ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
        monitor.OnBytes(1, Boot("KV1"), t0);
        auto at = t0 + 1s;
        monitor.OnBytes(1, "HBKV1", at);
        std::vector<ListenEvent> events;
        monitor.TakeEvents(events);
        for (const auto gap : c.gaps) {
            at += gap;
            monitor.OnBytes(1, "HBKV1", at);
            monitor.TakeEvents(events);
            const ListenEvent* beat = Find(events, ListenEventKind::Heartbeat);
            ASSERT_NE(beat, nullptr);
            const PeriodFigures figures = monitor.Connections().at(1).Period();
            std::string words = "heartbeat every " + printed("%.1f", figures.mean) + " s";
            // One gap has no spread to speak of, so that part appears from the second gap on.
            if (figures.samples > 1) {
                words += " ±" + printed("%.2f", figures.spread);
            }
            if (c.set > 0) {
                words += " (set: " + std::to_string(c.set) + " s)";
            }
            EXPECT_EQ(beat->text, words) << "gap " << gap.count() << " ms";
            EXPECT_EQ(beat->period.samples, figures.samples);
            // Compared exactly, not within a tolerance: the event must carry the very figures the
            // connection holds.
            EXPECT_EQ(beat->period.mean, figures.mean);
        }
    }
}

// Taking events into a kept vector gives each event once: what the vector held before is gone.
TEST_F(MonitorTest, EventsTakenIntoAKeptVectorAreTheNewOnesOnly) {
    ListenMonitor monitor(Expect(1), {});
    ASSERT_TRUE(monitor.OnAccept(1, "p", "a", t0));
    monitor.OnBytes(1, Boot("KV1"), t0);
    std::vector<ListenEvent> events;
    monitor.TakeEvents(events);
    EXPECT_EQ(KindsOf(events),
              (std::vector{ListenEventKind::Connected, ListenEventKind::Registered}));
    monitor.OnBytes(1, "HBKV1", t0 + 1s);
    monitor.TakeEvents(events);
    EXPECT_EQ(KindsOf(events), (std::vector{ListenEventKind::Heartbeat}));
    // With nothing new to give, the call must still clear the vector, or the heartbeat would be
    // seen twice.
    monitor.TakeEvents(events);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(monitor.TakeEvents().empty());
}

TEST(EscapedBytes, WritesTheNotationAndNeverAControlByte) {
    // The length 7 keeps the zero byte, at which a plain literal would end. Carriage return and
    // line feed get letters, while the other control bytes and those from 0x80 up get two hex
    // digits.
    EXPECT_EQ(EscapedBytes(std::string("A\\\r\n\x00\x7f\xe5", 7)), "A\\\\\\r\\n\\00\\7F\\E5");
    const std::string longText(500, 'x');
    // The limit of 100 is not exact: a shortened text may run up to ten characters over it.
    EXPECT_LE(EscapedBytes(longText, 100).size(), 110U);
}

}  // namespace
