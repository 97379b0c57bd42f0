// The listener's loop over loopback sockets: IPv4 and IPv6, a packet split across writes and
// two in one, the connection bound, commands sent to a unit, and datagrams.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/listener.h"
#include "platform/code_page.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// The longest wait for an event that should come. A wait ends as soon as the event is there, so
// only a failing test spends all of it.
constexpr auto kBound = 10s;

// The input templates carry no serial number here, so an input can be tied to a unit only through
// the connection it came on.
ListenExpectation Expect() {
    ListenExpectation e;
    e.templates.byKind = {PacketTemplate(u"REG\\s,\\m\\r\\n"), PacketTemplate(u"HB\\s"),
                          PacketTemplate(u"IN1"), PacketTemplate(u"IN0")};
    e.outOn = PacketTemplate(u"ON\\s\\r\\n");
    e.heartbeatPeriod = 1;
    return e;
}

// A listener on its own thread; the test waits on the events it has seen.
class RunningListener {
public:
    // A failed Open is not a test failure in itself. The test asks Opened() and decides, which
    // lets the IPv6 runs skip on a machine without it.
    RunningListener(ListenLimits limits, const std::string& where, bool udp = false)
        : m_monitor(Expect(), limits), m_listener(m_monitor) {
        const auto endpoint = ParseListenEndpoint(where, m_why);
        EXPECT_TRUE(endpoint) << m_why;
        m_opened = endpoint && m_listener.Open({*endpoint}, udp, m_why);
        if (m_opened) {
            // Tests listen on port 0 and the system picks a free one, so the real port is read
            // back from the address. The search goes from the right because an IPv6 address has
            // colons of its own. It is done before the thread starts, while nothing else uses the
            // listener.
            m_port =
                static_cast<unsigned short>(std::stoi(m_listener.LocalAddresses().front().substr(
                    m_listener.LocalAddresses().front().rfind(':') + 1)));
            // Started last, in the constructor's body, when the mutex, condition and event list
            // declared after m_thread already exist. From here on the test's thread leaves
            // m_monitor alone and reads only what the callback has moved into m_events under the
            // lock.
            m_thread = std::thread([this] {
                m_listener.Run(20ms,
                               [this] {
                                   std::lock_guard lock(m_mutex);
                                   for (auto& e : m_monitor.TakeEvents()) {
                                       m_events.push_back(std::move(e));
                                   }
                                   m_changed.notify_all();
                                   return true;
                               },
                               {});
            });
        }
    }
    ~RunningListener() {
        // Stop has to come before the join, or the join would wait for a loop that goes on
        // running. After a failed Open there is no thread to join. Joining here also ends the loop
        // before the members it uses are destroyed.
        m_listener.Stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    [[nodiscard]] unsigned short Port() const { return m_port; }
    [[nodiscard]] bool Opened() const { return m_opened; }
    [[nodiscard]] const std::string& Why() const { return m_why; }
    Listener& Loop() { return m_listener; }

    // The first event of the kind (and, when given, with this serial number) within the bound.
    std::optional<ListenEvent> WaitFor(ListenEventKind kind, const std::string& serial = {},
                                       std::size_t nth = 1,
                                       std::chrono::milliseconds bound = kBound) {
        // Events are never removed from m_events, and each wake-up counts from the start again. An
        // event that came before the call is therefore found too, and asking twice gives the same
        // answer. The count nth starts at 1, and only events of the right kind and serial number
        // add to it.
        std::unique_lock lock(m_mutex);
        std::optional<ListenEvent> found;
        m_changed.wait_for(lock, bound, [&] {
            std::size_t seen = 0;
            for (const auto& e : m_events) {
                if (e.kind == kind && (serial.empty() || e.identity.serialNumber == serial) &&
                    ++seen == nth) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        // A copy, as the listener's thread may add events and move the vector's storage once the
        // lock is released.
        return found;
    }

private:
    // Declared before m_listener, which is built on it, and so destroyed after it.
    ListenMonitor m_monitor;
    Listener m_listener;
    bool m_opened = false;
    std::string m_why;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ListenEvent> m_events;
};

class ListenerTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(SetActiveCodePage("UTF-8")); }
};

TEST_P(ListenerTest, NamesTheUnitThroughSplitAndJoinedPacketsAndSendsItsOutput) {
    RunningListener running({}, GetParam() + ":0");
    // Only the IPv6 run may skip. Without an IPv4 loopback the test fails.
    if (!running.Opened() && GetParam().front() == '[') {
        GTEST_SKIP() << "no IPv6 loopback here: " << running.Why();
    }
    ASSERT_TRUE(running.Opened()) << running.Why();
    asio::io_context io;
    tcp::socket unit(io);
    asio::error_code ec;
    unit.connect(
        {asio::ip::make_address(GetParam().front() == '[' ? "::1" : GetParam()), running.Port()},
        ec);
    if (ec && GetParam().front() == '[') {
        GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    }
    ASSERT_FALSE(ec) << ec.message();
    // Keeps the system from holding back small writes to join them, so the two halves below can
    // travel separately.
    unit.set_option(tcp::no_delay(true));
    // The start-up packet in two writes with a pause between them.
    asio::write(unit, asio::buffer(std::string("REGKV7,46000")));
    std::this_thread::sleep_for(50ms);  // a gap in the stream, not a wait for a result
    // The cut falls inside the IMSI, between 46000 and 1234567890. The listener has to keep the
    // first half and must not take the short number for a whole one.
    asio::write(unit, asio::buffer(std::string("1234567890\r\n")));
    const auto registered = running.WaitFor(ListenEventKind::Registered);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->identity.serialNumber, "KV7");
    EXPECT_EQ(registered->identity.imsi, "460001234567890");
    // Two heartbeats and an input in one write.
    asio::write(unit, asio::buffer(std::string("HBKV7IN1HBKV7")));
    // Asking for the second heartbeat proves that the one behind the input was cut out of the same
    // write as well.
    EXPECT_TRUE(running.WaitFor(ListenEventKind::Heartbeat, "KV7", 2));
    // The bytes IN1 name no unit, so KV7 must come from the start-up packet seen earlier on this
    // connection.
    EXPECT_TRUE(running.WaitFor(ListenEventKind::Input, "KV7"));

    running.Loop().PostCommand("on KV7");
    // Exactly as long as ONKV7 with its line end, because asio::read returns only when the buffer
    // is full or the connection fails.
    std::string received(7, '\0');
    asio::read(unit, asio::buffer(received));
    EXPECT_EQ(received, "ONKV7\r\n");

    unit.close();
    const auto gone = running.WaitFor(ListenEventKind::Disconnected, "KV7");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, "the unit closed the connection");
}

// Bytes sent the moment a unit connects, more than one read takes, and then nothing: no later
// byte wakes the listener, so each must be taken without one.
TEST(Listener, ABurstAtConnectLargerThanOneReadIsTakenWhole) {
    RunningListener running({}, "127.0.0.1:0");
    ASSERT_TRUE(running.Opened()) << running.Why();
    asio::io_context io;
    tcp::socket unit(io);
    unit.connect({asio::ip::make_address("127.0.0.1"), running.Port()});
    constexpr std::size_t kBeats = 400;  // 2 000 bytes of heartbeats
    std::string burst = "REGKV8,460001234567890\r\n";
    for (std::size_t i = 0; i < kBeats; ++i) {
        burst += "HBKV8";
    }
    asio::write(unit, asio::buffer(burst));
    EXPECT_TRUE(running.WaitFor(ListenEventKind::Registered, "KV8"));
    // The start-up packet is 24 bytes and the heartbeats 400 * 5, so 2024 bytes arrive in one
    // burst and the last heartbeat must be found among them.
    EXPECT_TRUE(running.WaitFor(ListenEventKind::Heartbeat, "KV8", kBeats));
    // One heartbeat more must not turn up, which would mean bytes taken twice. This wait runs its
    // full 200 ms when the test passes, hence the short bound.
    EXPECT_FALSE(running.WaitFor(ListenEventKind::Heartbeat, "KV8", kBeats + 1, 200ms));
}

INSTANTIATE_TEST_SUITE_P(Loopback, ListenerTest, ::testing::Values("127.0.0.1", "[::1]"));

TEST(Listener, OverTheBoundAConnectionIsRefusedAndClosed) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    ListenLimits limits;
    limits.maxConnections = 1;
    RunningListener running(limits, "127.0.0.1:0");
    ASSERT_TRUE(running.Opened()) << running.Why();
    asio::io_context io;
    tcp::socket first(io);
    tcp::socket second(io);
    first.connect({asio::ip::make_address("127.0.0.1"), running.Port()});
    asio::write(first, asio::buffer(std::string("REGKV1,460001234567890\r\n")));
    // The first unit must be registered before the second connects, or it would be a silent peer
    // whose place can be given away.
    ASSERT_TRUE(running.WaitFor(ListenEventKind::Registered, "KV1"));
    // The connect itself succeeds, since the system completes it before the listener decides. The
    // unit notices the refusal only when it reads.
    second.connect({asio::ip::make_address("127.0.0.1"), running.Port()});
    ASSERT_TRUE(running.WaitFor(ListenEventKind::Refused));
    char byte = 0;
    asio::error_code ec;
    // Blocks until the listener closes the connection. Either error will do, as the system may
    // report a close as an end of stream or as a reset.
    second.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(Listener, EachDatagramIsAPacketOfItsSender) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    RunningListener running({}, "127.0.0.1:0", true);
    ASSERT_TRUE(running.Opened()) << running.Why();
    asio::io_context io;
    // Both datagrams go out through this one socket, so they share a sender address, and that is
    // what makes the heartbeat belong to the registered unit.
    udp::socket unit(io, udp::endpoint(udp::v4(), 0));
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), running.Port());
    unit.send_to(asio::buffer(std::string("REGKV9,460001234567890\r\n")), server);
    unit.send_to(asio::buffer(std::string("HBKV9")), server);
    ASSERT_TRUE(running.WaitFor(ListenEventKind::Registered, "KV9"));
    ASSERT_TRUE(running.WaitFor(ListenEventKind::Heartbeat, "KV9"));
    running.Loop().PostCommand("on KV9");
    std::string received(64, '\0');
    udp::endpoint from;
    // One call returns one whole datagram, so the buffer may be larger than the answer and n gives
    // its true length.
    const std::size_t n = unit.receive_from(asio::buffer(received), from);
    EXPECT_EQ(received.substr(0, n), "ONKV9\r\n");
}

TEST(Listener, SilentPeersAtTheBoundMakeRoomForAUnit) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    ListenLimits limits;
    limits.maxConnections = 3;
    RunningListener running(limits, "127.0.0.1:0");
    ASSERT_TRUE(running.Opened()) << running.Why();
    asio::io_context io;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 3; ++i) {
        silent.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), running.Port()});
        // Waiting for each accept before the next connect fixes the order, so the front of the
        // vector is sure to be the oldest peer.
        ASSERT_TRUE(
            running.WaitFor(ListenEventKind::Connected, {}, static_cast<std::size_t>(i + 1)));
    }
    tcp::socket unit(io);
    // A fourth connection against a bound of 3. It gets in because none of the three before it has
    // sent anything.
    unit.connect({asio::ip::make_address("127.0.0.1"), running.Port()});
    asio::write(unit, asio::buffer(std::string("REGKV5,460001234567890\r\n")));
    ASSERT_TRUE(running.WaitFor(ListenEventKind::Registered, "KV5"));
    EXPECT_TRUE(running.WaitFor(ListenEventKind::Evicted));
    // The oldest silent peer was closed, not left hanging.
    char byte = 0;
    asio::error_code ec;
    silent.front().read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(Listener, ADatagramSprayTakesNoPlace) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    ListenLimits limits;
    limits.maxConnections = 3;
    RunningListener running(limits, "127.0.0.1:0", true);
    ASSERT_TRUE(running.Opened()) << running.Why();
    asio::io_context io;
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), running.Port());
    // Sixty datagrams, each from a fresh socket and none matching a template, against a bound of
    // 3. If a sender took a place just by sending, the units below would find none left.
    for (int i = 0; i < 60; ++i) {
        udp::socket sender(io, udp::endpoint(udp::v4(), 0));
        sender.send_to(asio::buffer(std::string("x")), server);
    }
    ASSERT_TRUE(running.WaitFor(ListenEventKind::Unmatched));
    std::vector<udp::socket> units;
    for (int i = 0; i < 3; ++i) {
        units.emplace_back(io, udp::endpoint(udp::v4(), 0))
            .send_to(asio::buffer("REGKV" + std::to_string(i) + ",460001234567890\r\n"), server);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(running.WaitFor(ListenEventKind::Registered, "KV" + std::to_string(i)));
    }
    // A bound of 0 ms looks only at the events already seen. That is enough, because all three
    // registrations have been waited for by now.
    EXPECT_FALSE(running.WaitFor(ListenEventKind::Refused, {}, 1, 0ms));
}

TEST(Listener, ASecondListenerOnTheSamePortIsRefusedWithTheReason) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    // TCP and UDP ports are separate, so the clash is tried for each. The first listener lives
    // until the end of the round and holds its port while the second tries to open it.
    for (const bool udp : {false, true}) {
        RunningListener first({}, "127.0.0.1:0", udp);
        ASSERT_TRUE(first.Opened()) << first.Why();
        ListenMonitor monitor(Expect(), {});
        Listener second(monitor);
        std::string why;
        EXPECT_FALSE(second.Open({{"127.0.0.1", first.Port()}}, udp, why)) << udp;
        EXPECT_NE(why.find("127.0.0.1 port " + std::to_string(first.Port()) + ": "),
                  std::string::npos)
            << why;
        // The address, port and colon take at most 22 characters, so a text of more than 30 must
        // hold at least nine others.
        EXPECT_GT(why.size(), 30U) << "the system's reason follows: " << why;
    }
}

TEST(ListenEndpoint, ParsesPortsAndAddresses) {
    std::string why;
    auto e = ParseListenEndpoint("5000", why);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address, "");
    EXPECT_EQ(e->port, 5000);
    e = ParseListenEndpoint("[::1]:7", why);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address, "::1");
    e = ParseListenEndpoint("127.0.0.1:65535", why);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address, "127.0.0.1");
    // In turn: nothing, no number, one above the highest port, an IPv6 address without the
    // brackets that set off its port, a host name where an address is needed, an empty port, and a
    // negative one.
    for (const char* bad : {"", "x", "65536", "::1:80", "host.example:80", "1.2.3.4:", "-1"}) {
        EXPECT_FALSE(ParseListenEndpoint(bad, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
