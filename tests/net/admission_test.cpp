// Who gets a place when the table is full, how often a flood is said, and that peers that never
// show themselves units cannot keep a unit out.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "net/admission.h"
#include "net/listen_monitor.h"
#include "net/report_gate.h"
#include "platform/code_page.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests never sleep: each time they hand to the code under test is this point plus an offset,
// so periods of seconds pass at once and the spacing is exact. The tests after the unnamed
// namespace closes can still use it, being in the same translation unit.
const Clock::time_point t0 = Clock::now();

// Ids are given from 1 in order of arrival, one second apart, so an expected eviction of 2 means
// the second occupant. With {true, false, false} occupant 1 is proven and passed over, and the
// newcomer, id 4, takes the place of 2.
TEST(Admission, AFullTableMakesRoomWithItsOldestUnprovenConnectionOnly) {
    struct Case {
        const char* name;
        std::vector<bool> proven;  // the occupants, oldest first
        bool admitted;
        std::optional<std::uint64_t> evicted;
    };
    const Case cases[] = {
        {"room left", {true}, true, std::nullopt},
        {"all unproven", {false, false, false}, true, 1},
        {"oldest proven", {true, false, false}, true, 2},
        {"all proven", {true, true, true}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        Admission admission(3);
        std::uint64_t id = 1;
        for (const bool proven : c.proven) {
            // The table holds three and no case lists more than three occupants, so setting up
            // must not evict or refuse anyone. A failure here means the final verdict would be
            // judged on the wrong table.
            ASSERT_TRUE(admission.Arrive(id, t0 + std::chrono::seconds(id)).admitted) << c.name;
            if (proven) {
                admission.Prove(id);
            }
            ++id;
        }
        const Admission::Verdict verdict = admission.Arrive(id, t0 + 10s);
        EXPECT_EQ(verdict.admitted, c.admitted) << c.name;
        EXPECT_EQ(verdict.evicted, c.evicted) << c.name;
        EXPECT_LE(admission.Size(), 3U) << c.name;
        if (c.evicted) {
            EXPECT_FALSE(admission.Proven(*c.evicted)) << c.name;
        }
    }
}

// Peers taken on trust (nothing to match them against) keep their place while they are heard
// from: a full table makes room with the one heard from longest ago, unproven or trusted.
TEST(Admission, AFullTableMakesRoomWithThePeerHeardFromLongestAgo) {
    // heardAt is read for trusted occupants alone, so the zeros beside 'p' and 'u' are mere
    // padding. An unproven occupant is placed by its arrival, which is its id in seconds after t0.
    struct Case {
        const char* name;
        std::vector<char> occupants;  // oldest first: 'p' proven, 'u' unproven, 't' trusted
        std::vector<int> heardAt;     // seconds: when each trusted one spoke last
        bool admitted;
        std::optional<std::uint64_t> evicted;
    };
    // In the first case the last words were heard at 9, 5 and 7 s, so 2 goes although 1 arrived
    // earlier. In "trusted and proven" 2 goes although it spoke at 9 s, just before the newcomer
    // at 10 s: a proven occupant gives no place up, however long ago it arrived.
    const Case cases[] = {
        {"trusted, the oldest heard again", {'t', 't', 't'}, {9, 5, 7}, true, 2},
        {"trusted quieter than unproven", {'t', 'u', 'p'}, {0, 0, 0}, true, 1},
        {"unproven quieter than trusted", {'u', 't', 'p'}, {0, 8, 0}, true, 1},
        {"trusted and proven", {'p', 't', 'p'}, {0, 9, 0}, true, 2},
        {"all proven", {'p', 'p', 'p'}, {0, 0, 0}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        Admission admission(3);
        std::uint64_t id = 1;
        for (const char kind : c.occupants) {
            const auto arrived = t0 + std::chrono::seconds(id);
            ASSERT_TRUE(admission.Arrive(id, arrived).admitted) << c.name;
            if (kind == 'p') {
                admission.Prove(id);
            } else if (kind == 't') {
                // The first call makes the peer trusted as of its arrival; the second stands for
                // its later word and moves the time it was last heard. The second call must be
                // taken as an update, or the first case would evict 1 by order of arrival.
                admission.Trust(id, arrived);
                admission.Trust(id, t0 + std::chrono::seconds(c.heardAt[id - 1]));
            }
            // A trusted peer answers as proven here, yet unlike one marked by Prove it can still
            // lose its place.
            EXPECT_EQ(admission.Proven(id), kind != 'u') << c.name;
            ++id;
        }
        const Admission::Verdict verdict = admission.Arrive(id, t0 + 10s);
        EXPECT_EQ(verdict.admitted, c.admitted) << c.name;
        EXPECT_EQ(verdict.evicted, c.evicted) << c.name;
        EXPECT_LE(admission.Size(), 3U) << c.name;
        // An evicted trusted peer answered true to Proven a moment ago, so false now shows that
        // its entry is gone and not merely marked.
        if (c.evicted) {
            EXPECT_FALSE(admission.Proven(*c.evicted)) << c.name;
        }
    }
}

TEST(Admission, UnprovenSinceNamesTheOverdueOldestFirstAndForgetsTheProven) {
    Admission admission(10);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(admission.Arrive(id, t0 + std::chrono::seconds(id)).admitted);
    }
    // Proving takes 2 off the overdue list but keeps its place, while leaving frees the place of
    // 3. That is why the size at the end is 3 and not 2.
    admission.Prove(2);
    admission.Leave(3);
    // The limit is inclusive: 4 arrived at exactly t0 + 4s and is named. One second earlier it is
    // left out, and at t0 nobody had arrived yet.
    EXPECT_EQ(admission.UnprovenSince(t0 + 4s), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(admission.UnprovenSince(t0 + 3s), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(admission.UnprovenSince(t0).empty());
    EXPECT_EQ(admission.Size(), 3U);
}

// An occurrence is either said at once, when Pass returns true, or held until Due hands back the
// number held. Adding one for each true Pass and the numbers from Due must therefore give exactly
// the occurrences fed in.
TEST(ReportGate, SaysAFloodAtMostOncePerPeriodAndLosesNoOccurrence) {
    ReportGate gate(1s);
    std::uint64_t said = 0;
    std::uint64_t reports = 0;
    std::vector<Clock::time_point> reportTimes;
    // Ten seconds of one occurrence a millisecond, the tick every 50 ms.
    for (int ms = 0; ms < 10000; ++ms) {
        const auto now = t0 + std::chrono::milliseconds(ms);
        if (gate.Pass(now)) {
            ++said;
            ++reports;
            reportTimes.push_back(now);
        }
        // The tick falls on ms 49, 99, 149 and so on, after that millisecond's own occurrence, so
        // Due may include the one just held.
        if (ms % 50 == 49) {
            if (const std::uint64_t held = gate.Due(now); held > 0) {
                said += held;
                ++reports;
                reportTimes.push_back(now);
            }
        }
    }
    // The stream can end with occurrences still held, and this late call collects them. It is
    // added to the sum but not to reports or reportTimes, which cover the ten seconds of the
    // flood.
    said += gate.Due(t0 + 20s);
    EXPECT_EQ(said, 10000U);
    EXPECT_LE(reports, 12U);
    for (std::size_t i = 1; i + 1 < reportTimes.size(); ++i) {
        EXPECT_GE(reportTimes[i] - reportTimes[i - 1], 1s);
    }
    // After a quiet period the next occurrence is said at once again.
    EXPECT_TRUE(gate.Pass(t0 + 30s));
    // Pass already said the occurrence at 30 s, so nothing was held and Due must not say it a
    // second time.
    EXPECT_EQ(gate.Due(t0 + 40s), 0U);
}

// The \s in a template stands for the serial number: "REGKV1\r\n" matches the first and gives
// "KV1", and "HBKV1" matches the second. The tests' payloads are built to fit these four, or to
// miss them on purpose.
ListenExpectation Expect() {
    ListenExpectation e;
    e.templates.byKind = {PacketTemplate(u"REG\\s\\r\\n"), PacketTemplate(u"HB\\s"),
                          PacketTemplate(u"IN1\\s"), PacketTemplate(u"IN0\\s")};
    e.heartbeatPeriod = 5;
    return e;
}

class AdmissionMonitorTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // code page it needs.
    void SetUp() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }

    // Counts the events themselves, however many occurrences each one stands for. The flood tests
    // compare it with Occurrences: few events, yet nothing lost.
    static std::size_t Count(const std::vector<ListenEvent>& events, ListenEventKind kind) {
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [kind](const ListenEvent& e) { return e.kind == kind; }));
    }
    // Everything the events stand for: counted kinds by their count, the rest one each.
    static std::uint64_t Occurrences(const std::vector<ListenEvent>& events, ListenEventKind kind) {
        // A count of 0 marks an event that was said singly and still stands for one occurrence.
        // Three events with counts 0, 0 and 7 give 9 here and 3 in Count.
        std::uint64_t n = 0;
        for (const ListenEvent& e : events) {
            if (e.kind == kind) {
                n += e.count > 0 ? e.count : 1;
            }
        }
        return n;
    }
};

TEST_F(AdmissionMonitorTest, SilentPeersDoNotKeepAUnitOut) {
    ListenLimits limits;
    limits.maxConnections = 3;
    ListenMonitor monitor(Expect(), limits);
    // The three peers arrive at the same instant and say nothing, which fills the table with
    // unproven connections. With equal times the first accepted is the one to go.
    for (ConnectionId id = 1; id <= 3; ++id) {
        ASSERT_TRUE(monitor.OnAccept(id, "p:" + std::to_string(id), "p", t0));
    }
    ASSERT_TRUE(monitor.OnAccept(4, "u:4", "u", t0 + 1s));
    // The monitor closes nothing itself: it lists the ids for its caller to close, and taking the
    // list empties it. The evicted connection has already left Connections() by then, without an
    // OnClosed from the caller.
    EXPECT_EQ(monitor.TakeCloses(), std::vector<ConnectionId>{1});
    // Registering makes 4 a proven unit, which is what spares it when the start-up wait of the two
    // silent peers runs out.
    monitor.OnBytes(4, "REGKV1\r\n", t0 + 1s);
    const auto events = monitor.TakeEvents();
    EXPECT_EQ(Count(events, ListenEventKind::Registered), 1U);
    EXPECT_EQ(Count(events, ListenEventKind::Evicted), 1U);
    EXPECT_EQ(Count(events, ListenEventKind::Refused), 0U);
    EXPECT_EQ(monitor.Connections().size(), 3U);

    // The peers left at the start-up wait; the unit stays.
    monitor.OnTick(t0 + BOOT_WAIT - 1ms);
    EXPECT_TRUE(monitor.TakeCloses().empty());
    monitor.OnTick(t0 + BOOT_WAIT + FULL_SCAN_PERIOD);
    auto closes = monitor.TakeCloses();
    // Peers 2 and 3 fall due together, and the order in which they are listed is not part of what
    // is checked.
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, (std::vector<ConnectionId>{2, 3}));
    ASSERT_EQ(monitor.Connections().size(), 1U);
    EXPECT_EQ(monitor.Connections().begin()->first, 4U);
    EXPECT_EQ(Occurrences(monitor.TakeEvents(), ListenEventKind::MissingBoot), 1U)
        << "the second closing waits for the report period";
    // Both closings happened in one tick: the first was said at once and the second was held. This
    // tick comes after the report period and lets the held one out.
    monitor.OnTick(t0 + BOOT_WAIT + 2s);
    EXPECT_EQ(Occurrences(monitor.TakeEvents(), ListenEventKind::MissingBoot), 1U);
    // Peers that never showed themselves units are counted, not a record row each.
    EXPECT_TRUE(monitor.TakeEnded().empty());
    // One peer was evicted and two ran out of time; all three are in this number.
    EXPECT_EQ(monitor.Unrecorded(), 3U);
}

TEST_F(AdmissionMonitorTest, AFullTableOfUnitsRefusesAFloodInAFewCountedEvents) {
    ListenLimits limits;
    limits.maxConnections = 2;
    ListenMonitor monitor(Expect(), limits);
    // Both units register at once, so the table is full of proven connections and there is no one
    // to evict for a newcomer.
    for (ConnectionId id = 1; id <= 2; ++id) {
        ASSERT_TRUE(monitor.OnAccept(id, "u", "u", t0));
        monitor.OnBytes(id, "REGKV" + std::to_string(id) + "\r\n", t0);
    }
    (void)monitor.TakeEvents();
    std::vector<ListenEvent> events;
    ConnectionId id = 3;
    // Steps of 2 ms over 3000 ms make 1500 attempts, each with a fresh id, and the monitor ticks
    // every 50 ms as a running program would.
    for (int ms = 0; ms < 3000; ms += 2) {
        const auto now = t0 + std::chrono::milliseconds(ms);
        EXPECT_FALSE(monitor.OnAccept(id++, "flood", "f", now));
        if (ms % 50 == 0) {
            monitor.OnTick(now);
        }
        for (auto& e : monitor.TakeEvents()) {
            events.push_back(std::move(e));
        }
    }
    // Refusals held since the last report come out only with a later tick; without this one the
    // sum would fall short of 1500.
    monitor.OnTick(t0 + 5s);
    for (auto& e : monitor.TakeEvents()) {
        events.push_back(std::move(e));
    }
    EXPECT_EQ(Occurrences(events, ListenEventKind::Refused), 1500U);
    EXPECT_LE(Count(events, ListenEventKind::Refused), 5U);
    // The events of the two registrations were taken and dropped before the flood, so what is left
    // here should speak of refusals alone, and each text must give the number of units.
    for (const ListenEvent& e : events) {
        EXPECT_NE(e.text.find("2 units are connected"), std::string::npos) << e.text;
    }
    EXPECT_EQ(monitor.Connections().size(), 2U);
}

TEST_F(AdmissionMonitorTest, PeersThatConnectAndCloseAreCountedAUnitsLeavingIsNamed) {
    ListenMonitor monitor(Expect(), {});
    ASSERT_TRUE(monitor.OnAccept(1, "u:1", "u", t0));
    monitor.OnBytes(1, "REGKV1\r\n", t0);
    std::vector<ListenEvent> events;
    // Ids 2 to 51 are fifty peers, 10 ms apart, each closing at the instant it arrived. With the
    // unit's own leaving that makes the 51 occurrences expected below.
    for (ConnectionId id = 2; id < 52; ++id) {
        const auto at = t0 + std::chrono::milliseconds(10 * id);
        ASSERT_TRUE(monitor.OnAccept(id, "f:" + std::to_string(id), "f", at));
        monitor.OnClosed(id, at, "the unit closed the connection");
        monitor.OnTick(at);
        for (auto& e : monitor.TakeEvents()) {
            events.push_back(std::move(e));
        }
    }
    monitor.OnClosed(1, t0 + 1s, "the unit closed the connection");
    // Two seconds after the unit left, this tick releases the peers' closings that were still
    // held.
    monitor.OnTick(t0 + 3s);
    for (auto& e : monitor.TakeEvents()) {
        events.push_back(std::move(e));
    }
    EXPECT_EQ(Occurrences(events, ListenEventKind::Disconnected), 51U);
    EXPECT_LE(Count(events, ListenEventKind::Disconnected), 4U);
    // The counted closings name no unit, so the serial number singles out the unit's own event
    // among them.
    const auto unit = std::find_if(events.begin(), events.end(), [](const ListenEvent& e) {
        return e.kind == ListenEventKind::Disconnected && e.identity.serialNumber == "KV1";
    });
    ASSERT_NE(unit, events.end());
    EXPECT_EQ(unit->count, 0U) << "a unit's own leaving is said as it happens";
    EXPECT_FALSE(unit->flag);
}

TEST_F(AdmissionMonitorTest, OnlyADatagramThatMatchesMakesAUnit) {
    // The monitor is const: asking whether a datagram makes a unit changes nothing and needs no
    // connection accepted first.
    const ListenMonitor monitor(Expect(), {});
    struct Case {
        std::string bytes;
        bool unit;
    };
    // "REG\r\n" has the right frame but nothing where the serial number belongs, so it does not
    // match. The 5000 bytes check that long input is simply turned down.
    const Case cases[] = {
        {"REGKV1\r\n", true},
        {"HBKV1", true},
        {"IN1KV1", true},
        {"x", false},
        {"", false},
        {"REG\r\n", false},
        {std::string(5000, 'R'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor.DatagramMakesUnit(c.bytes), c.unit) << c.bytes.substr(0, 20);
    }
    // Without templates there is nothing to tell a unit by: every sender is shown.
    const ListenMonitor open({}, {});
    EXPECT_TRUE(open.DatagramMakesUnit("x"));
}

TEST_F(AdmissionMonitorTest, StrayBytesFromAnUnprovenPeerAreCountedAUnitsAreShownEach) {
    for (const bool registered : {false, true}) {
        ListenMonitor monitor(Expect(), {});
        ASSERT_TRUE(monitor.OnAccept(1, "p:1", "p", t0));
        if (registered) {
            monitor.OnBytes(1, "REGKV1\r\n", t0);
        }
        std::vector<ListenEvent> events;
        auto at = t0;
        for (int i = 0; i < 20; ++i) {
            // Each piece comes more than PACKET_PAUSE after the one before, so pieces are not
            // joined into one packet. The tick a full pause later lets the monitor take the piece
            // as complete.
            at += PACKET_PAUSE + 10ms;
            monitor.OnBytes(1, "junk", at);
            monitor.OnTick(at + PACKET_PAUSE);
            for (auto& e : monitor.TakeEvents()) {
                events.push_back(std::move(e));
            }
        }
        // Counted events may still be held after the last piece; this tick brings them out so that
        // the sum reaches 20 in both runs.
        monitor.OnTick(at + 5s);
        for (auto& e : monitor.TakeEvents()) {
            events.push_back(std::move(e));
        }
        EXPECT_EQ(Occurrences(events, ListenEventKind::Unknown) +
                      Occurrences(events, ListenEventKind::WrongBoot),
                  20U)
            << registered;
        // A registered unit gets an event for each of the 20 pieces. The unproven peer gets a
        // single WrongBoot, and the rest are folded into a few counted Unknown events.
        if (registered) {
            EXPECT_EQ(Count(events, ListenEventKind::Unknown), 20U);
        } else {
            EXPECT_EQ(Count(events, ListenEventKind::WrongBoot), 1U);
            EXPECT_LE(Count(events, ListenEventKind::Unknown), 6U);
        }
    }
}

}  // namespace

// Without --expect, a few peers that said one word each (four datagrams from four source
// ports) do not keep a unit that goes on speaking out of the last places; over TCP alike.
TEST_F(AdmissionMonitorTest, WithoutTemplatesPeersThatFellQuietMakeRoomForOneThatSpeaks) {
    for (const bool datagrams : {true, false}) {
        SCOPED_TRACE(datagrams ? "udp" : "tcp");
        ListenLimits limits;
        limits.maxConnections = 3;
        ListenMonitor monitor(ListenExpectation{}, limits);
        const auto speak = [&](ConnectionId id, Clock::time_point at) {
            if (datagrams) {
                monitor.OnDatagram(id, "junk", at);
            } else {
                monitor.OnBytes(id, "junk", at);
            }
        };
        // An admitted newcomer speaks at the moment it arrives, so its last word starts out equal
        // to its arrival time.
        const auto arrive = [&](ConnectionId id, Clock::time_point at) {
            const bool admitted =
                monitor.OnAccept(id, "p:" + std::to_string(id), "p", at, datagrams);
            if (admitted) {
                speak(id, at);
            }
            return admitted;
        };
        // Four arrivals for three places: the fourth pushes out 1, and that close is taken and
        // dropped so the next check sees just the one made by the unit.
        for (ConnectionId id = 1; id <= 4; ++id) {
            EXPECT_TRUE(arrive(id, t0 + std::chrono::milliseconds(id)));
        }
        (void)monitor.TakeCloses();
        const ConnectionId unit = 5;
        ASSERT_TRUE(arrive(unit, t0 + 1s));
        EXPECT_EQ(monitor.TakeCloses(), std::vector<ConnectionId>{2});  // heard from longest ago
        // The unit keeps speaking; newcomers take the places of the quiet ones, never its.
        ConnectionId id = 6;
        // At each arrival the unit spoke half a second ago. From s = 4 on, the other two are
        // earlier newcomers that spoke 1 s and 2 s ago, so the older of them goes: at 4.5 s it is
        // 6, heard at 2.5 s.
        for (int s = 2; s < 8; ++s) {
            speak(unit, t0 + std::chrono::seconds(s));
            ASSERT_TRUE(arrive(id++, t0 + std::chrono::seconds(s) + 500ms));
            ASSERT_EQ(monitor.Connections().count(unit), 1U) << "evicted at " << s << " s";
        }
        EXPECT_EQ(monitor.Connections().size(), 3U);
        const auto events = monitor.TakeEvents();
        EXPECT_EQ(Count(events, ListenEventKind::Refused), 0U);
    }
}

// A connect-and-close flood grows the record by nothing: those that never showed themselves
// units are counted; a unit that leaves, and one that matched a template but started wrong,
// are rows.
TEST_F(AdmissionMonitorTest, ConnectionsThatLeaveBeforeBeingUnitsAreCountedNotRecorded) {
    ListenMonitor monitor(Expect(), {});
    ConnectionId id = 1;
    // Odd ids say nothing and even ids send text that fits no template; neither kind becomes a
    // unit. Each closes before the next arrives, so the table does not fill and no eviction mixes
    // into the numbers.
    for (; id <= 100; ++id) {
        ASSERT_TRUE(monitor.OnAccept(id, "f:" + std::to_string(id), "f", t0));
        if (id % 2 == 0) {
            monitor.OnBytes(id, "GET / HTTP/1.0\r\n\r\n", t0);
        }
        monitor.OnClosed(id, t0, "the peer closed the connection");
    }
    ASSERT_TRUE(monitor.OnAccept(id, "u:1", "u", t0));
    monitor.OnBytes(id, "REGKV1\r\n", t0);
    monitor.OnClosed(id++, t0 + 1s, "the unit closed the connection");
    // The id is now 102, since the unit that registered and left was 101. This one is never
    // closed, so it must show up in TakeOpen and not in TakeEnded.
    ASSERT_TRUE(monitor.OnAccept(id, "u:2", "u", t0));
    monitor.OnBytes(id, "HBKV2", t0);  // a heartbeat first: a unit that started wrong
    ASSERT_TRUE(monitor.OnAccept(id + 1, "f:open", "f", t0));  // still open at the end
    monitor.OnTick(t0 + 1s);
    const auto ended = monitor.TakeEnded();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].Name(), "KV1");
    const auto open = monitor.TakeOpen();
    ASSERT_EQ(open.size(), 1U);
    EXPECT_EQ(open[0].id, id);
    // The hundred peers that closed, plus 103, which is still open but has shown nothing of a
    // unit. Neither 101 nor 102 is in this number, as each has its row.
    EXPECT_EQ(monitor.Unrecorded(), 101U);
}
