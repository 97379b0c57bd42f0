// The readiness set the listener reads its connections through, over loopback connections: what
// it reports, once a wake, until the bytes are read; a removed socket never; a peer's close.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/readiness_set.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kBound = 10s;

// Two connected sockets on loopback: the test writes to `unit`, the set watches `server`.
struct Connection {
    explicit Connection(asio::io_context& io, tcp::acceptor& acceptor) : unit(io), server(io) {
        unit.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.non_blocking(true);
    }
    std::uintptr_t Handle() { return static_cast<std::uintptr_t>(server.native_handle()); }
    tcp::socket unit;
    tcp::socket server;
};

class ReadinessSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!set.Available()) {
            GTEST_SKIP() << "no readiness set on this system: the listener reads with Asio";
        }
        ASSERT_TRUE(set.Add(a.Handle(), 1));
        ASSERT_TRUE(set.Add(b.Handle(), 2));
        // Each wake: the keys reported, and one read of at most kChunk bytes for each.
        set.Watch([this](std::span<const ReadinessSet::Key> ready) {
            wakes.emplace_back(ready.begin(), ready.end());
            for (const ReadinessSet::Key key : ready) {
                std::array<char, kChunk> chunk{};
                asio::error_code ec;
                const std::size_t n = Of(key).server.read_some(asio::buffer(chunk), ec);
                if (ec == asio::error::eof) {
                    ended[key] = true;
                }
                read[key].append(chunk.data(), n);
            }
        });
    }

    Connection& Of(ReadinessSet::Key key) { return key == 1 ? a : b; }

    // Runs the loop until the condition holds, within the bound.
    template <typename Condition>
    bool RunUntil(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(50ms);
        }
        return done();
    }

    // The wakes that reported the key, and whether any reported it twice.
    std::size_t WakesWith(ReadinessSet::Key key) const {
        std::size_t count = 0;
        for (const auto& wake : wakes) {
            const auto times = std::count(wake.begin(), wake.end(), key);
            EXPECT_LE(times, 1) << "a key reported twice in one wake";
            count += times > 0 ? 1 : 0;
        }
        return count;
    }

    static constexpr std::size_t kChunk = 4;
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    Connection a{io, acceptor};
    Connection b{io, acceptor};
    ReadinessSet set{io};
    std::vector<std::vector<ReadinessSet::Key>> wakes;
    std::map<ReadinessSet::Key, std::string> read;
    std::map<ReadinessSet::Key, bool> ended;
};

TEST_F(ReadinessSetTest, ReportsABusySocketAtEachWakeUntilItsBytesAreRead) {
    asio::write(a.unit, asio::buffer(std::string("0123456789")));
    ASSERT_TRUE(RunUntil([&] { return read[1] == "0123456789"; })) << read[1];
    // One read of four bytes per report: the ten bytes took three wakes, the left-over reported
    // again each time without a new arrival.
    EXPECT_EQ(WakesWith(1), 3u);
    EXPECT_EQ(WakesWith(2), 0u);

    // Once read out, it is quiet: the next wake, for the other socket, does not report it.
    const std::size_t before = wakes.size();
    asio::write(b.unit, asio::buffer(std::string("x")));
    ASSERT_TRUE(RunUntil([&] { return read[2] == "x"; }));
    ASSERT_EQ(wakes.size(), before + 1);
    EXPECT_EQ(wakes.back(), std::vector<ReadinessSet::Key>{2});
}

TEST_F(ReadinessSetTest, BothSocketsReadyAreReportedInOneWake) {
    asio::write(a.unit, asio::buffer(std::string("ab")));
    asio::write(b.unit, asio::buffer(std::string("cd")));
    // Both arrive before the loop looks, so the one wake that finds them reports both.
    ASSERT_TRUE(RunUntil([&] { return read[1] == "ab" && read[2] == "cd"; }));
    ASSERT_EQ(wakes.size(), 1u);
    EXPECT_EQ(WakesWith(1), 1u);
    EXPECT_EQ(WakesWith(2), 1u);
}

TEST_F(ReadinessSetTest, ARemovedSocketIsNeverReported) {
    set.Remove(a.Handle());
    asio::write(a.unit, asio::buffer(std::string("lost")));
    asio::write(b.unit, asio::buffer(std::string("kept")));
    ASSERT_TRUE(RunUntil([&] { return read[2] == "kept"; }));
    // The removed socket's bytes were there before the wake that read the other's.
    std::array<char, 8> left{};
    EXPECT_EQ(a.server.read_some(asio::buffer(left)), 4u);
    EXPECT_EQ(WakesWith(1), 0u);
    EXPECT_EQ(read[1], "");
}

TEST_F(ReadinessSetTest, APeersCloseIsReported) {
    a.unit.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(RunUntil([&] { return ended[1]; }));
    EXPECT_EQ(WakesWith(2), 0u);
}

TEST_F(ReadinessSetTest, NothingIsReportedOnceCancelled) {
    asio::write(a.unit, asio::buffer(std::string("late")));
    set.Cancel();
    EXPECT_FALSE(set.Available());
    // With its wait gone the loop has no work left and returns at once, having read nothing.
    io.run_for(kBound);
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(wakes.empty());
}

}  // namespace
