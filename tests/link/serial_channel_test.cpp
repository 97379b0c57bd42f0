#include "link/serial_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "link/serial_event.h"
#include "platform/serial_device.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::u16string Widen(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

Bytes AsBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A pseudo-terminal pair: the test holds the master, the code under test opens the slave by
// its name. The slave is never opened here, so the master sees a hang-up only once the code
// under test has opened and closed it again.
class Pty {
public:
    Pty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        m_slavePath = name;
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }
    std::u16string SlaveName() const { return Widen(m_slavePath); }

    void CloseMaster() {
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

    void Write(const Bytes& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd pfd{m_master, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            } else {
                ADD_FAILURE() << "master write failed: " << std::strerror(errno);
                return;
            }
        }
    }

    // Whatever arrives at the master within the wait (stops at the first quiet poll).
    Bytes ReadFor(std::chrono::milliseconds wait) const {
        Bytes got;
        pollfd pfd{m_master, POLLIN, 0};
        while (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0 && (pfd.revents & POLLIN)) {
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
            wait = 20ms;
        }
        return got;
    }

    Bytes ReadExactly(std::size_t count, Clock::duration timeout = 10s) const {
        Bytes got;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN)) {
                std::uint8_t chunk[4096];
                const ssize_t n =
                    ::read(m_master, chunk, std::min(sizeof chunk, count - got.size()));
                if (n > 0) {
                    got.insert(got.end(), chunk, chunk + n);
                }
            }
        }
        return got;
    }

    // The master reports a hang-up when no descriptor of the slave is open any more.
    bool SlaveClosed() const {
        pollfd pfd{m_master, POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP);
    }

private:
    int m_master = -1;
    std::string m_slavePath;
};

// The device layer's reads until count bytes came or the deadline passed.
Bytes ReadFromDevice(SerialDevice& device, std::size_t count) {
    Bytes got;
    const Clock::time_point deadline = Clock::now() + 10s;
    while (got.size() < count && Clock::now() < deadline) {
        if (device.WaitForInput(100) == SerialWaitResult::Ready) {
            std::uint8_t chunk[2048];
            const std::ptrdiff_t n = device.Read(chunk, sizeof chunk);
            if (n < 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
    }
    return got;
}

bool ProcessHolds(const std::string& path) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path == target) {
            found = true;
        }
    }
    ::closedir(dir);
    return found;
}

int ThreadCount() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/task";
        return -1;
    }
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// A joined thread may linger in /proc for a moment after the join returns.
bool ThreadCountSettlesAt(int expected) {
    const Clock::time_point deadline = Clock::now() + 5s;
    while (ThreadCount() != expected) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The device layer on its own.

TEST(SerialDeviceTest, MapsSystemErrorsToReasons) {
    const struct {
        int code;
        SerialOpenError expected;
    } cases[] = {
        {0, SerialOpenError::None},
        {ENOENT, SerialOpenError::NoSuchDevice},
        {ENODEV, SerialOpenError::NoSuchDevice},
        {ENXIO, SerialOpenError::NoSuchDevice},
        {EBUSY, SerialOpenError::Busy},
        {EWOULDBLOCK, SerialOpenError::Busy},
        {EACCES, SerialOpenError::PermissionDenied},
        {EPERM, SerialOpenError::PermissionDenied},
        {ENOTTY, SerialOpenError::NotSerialDevice},
        {EIO, SerialOpenError::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialOpenErrorFromSystem(c.code), c.expected) << std::strerror(c.code);
    }
}

TEST(SerialDeviceTest, OpenFailsWithTheReason) {
    Pty pty;
    std::u16string withNul = pty.SlaveName();
    withNul += u'\0';
    withNul += u"x";
    const struct {
        const char* what;
        std::u16string name;
        SerialOpenError expected;
    } cases[] = {
        {"empty name", u"", SerialOpenError::NoSuchDevice},
        {"absent path", u"/nonexistent-korvan/ttyS0", SerialOpenError::NoSuchDevice},
        {"absent bare name", u"ttyKorvanNoSuchPort", SerialOpenError::NoSuchDevice},
        // A bare name is looked up under /dev/, where null exists but is no terminal.
        {"bare name of a non-terminal", u"null", SerialOpenError::NotSerialDevice},
        {"path of a non-terminal", u"/dev/null", SerialOpenError::NotSerialDevice},
        {"directory", u"/", SerialOpenError::NotSerialDevice},
        // Cut at the NUL the name would open the pseudo-terminal.
        {"embedded NUL", withNul, SerialOpenError::NoSuchDevice},
        {"lone surrogate", pty.SlaveName() + u'\xD800', SerialOpenError::NoSuchDevice},
    };
    for (const auto& c : cases) {
        SerialDevice device;
        EXPECT_EQ(device.Open(c.name, 115200), c.expected) << c.what;
        EXPECT_FALSE(device.IsOpen()) << c.what;
    }
}

TEST(SerialDeviceTest, SecondOpenOfAnOpenPortIsBusyEvenForRoot) {
    Pty pty;
    SerialDevice first;
    ASSERT_EQ(first.Open(pty.SlaveName(), 115200), SerialOpenError::None);

    SerialDevice second;
    EXPECT_EQ(second.Open(pty.SlaveName(), 9600), SerialOpenError::Busy);
    EXPECT_FALSE(second.IsOpen());

    first.Close();
    EXPECT_EQ(second.Open(pty.SlaveName(), 9600), SerialOpenError::None);
}

TEST(SerialDeviceTest, ConfiguresRawEightNOneWithoutFlowControl) {
    const struct {
        std::int32_t rate;
        std::optional<speed_t> speed;  // none: the rate cannot be set, the speed stays
    } cases[] = {
        {1200, B1200}, {9600, B9600}, {115200, B115200}, {230400, B230400}, {12345, {}},
    };
    for (const auto& c : cases) {
        Pty pty;
        // On Linux the master's terminal attributes are those of its slave.
        termios before{};
        ASSERT_EQ(::tcgetattr(pty.Master(), &before), 0);
        SerialDevice device;
        ASSERT_EQ(device.Open(pty.SlaveName(), c.rate), SerialOpenError::None) << c.rate;
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty.Master(), &tio), 0);

        const speed_t expected = c.speed.value_or(::cfgetospeed(&before));
        EXPECT_EQ(::cfgetospeed(&tio), expected) << c.rate;
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.rate;
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << c.rate;
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u) << c.rate;
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << c.rate;
        EXPECT_EQ(tio.c_cc[VMIN], 1) << c.rate;
        EXPECT_EQ(tio.c_cc[VTIME], 0) << c.rate;
    }
}

TEST(SerialDeviceTest, PassesEveryByteValueUnchangedBothWays) {
    Pty pty;
    SerialDevice device;
    ASSERT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }

    pty.Write(all);
    EXPECT_EQ(ReadFromDevice(device, all.size()), all);

    ASSERT_TRUE(device.WriteAll(all.data(), all.size()));
    EXPECT_EQ(pty.ReadExactly(all.size()), all);
}

TEST(SerialDeviceTest, DiscardsInputQueuedBeforeTheOpen) {
    Pty pty;
    pty.Write(AsBytes("stale"));
    SerialDevice device;
    ASSERT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    pty.Write(AsBytes("fresh"));
    EXPECT_EQ(ReadFromDevice(device, 5), AsBytes("fresh"));
}

TEST(SerialDeviceTest, WaitTellsTimeoutFromInputFromHangUp) {
    Pty pty;
    SerialDevice device;
    ASSERT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    std::uint8_t buffer[16];

    EXPECT_EQ(device.WaitForInput(20), SerialWaitResult::Timeout);
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);  // nothing there, and no waiting

    pty.Write(AsBytes("ab"));
    ASSERT_EQ(device.WaitForInput(5000), SerialWaitResult::Ready);
    EXPECT_EQ(ReadFromDevice(device, 2), AsBytes("ab"));

    pty.CloseMaster();
    // A hung-up line is not a quiet one: the wait returns at once and the read says so.
    EXPECT_NE(device.WaitForInput(5000), SerialWaitResult::Timeout);
    EXPECT_EQ(device.Read(buffer, sizeof buffer), -1);
    EXPECT_FALSE(device.WriteAll("x", 1));
}

TEST(SerialDeviceTest, WriteAllDeliversABlockLargerThanTheLineBuffers) {
    Pty pty;
    SerialDevice device;
    ASSERT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    Bytes block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    Bytes received;
    std::thread drain([&] { received = pty.ReadExactly(block.size(), 30s); });
    EXPECT_TRUE(device.WriteAll(block.data(), block.size()));
    drain.join();
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
}

// The channel.

class RecordingTarget : public SerialEventTarget {
public:
    struct Event {
        int code = 0;
        std::optional<std::string> text;
        SerialOpenError reasonAtPost = SerialOpenError::None;
    };

    void PostSerialEvent(int code, char* text) override {
        Event event{code, {}, LastSerialOpenError()};
        if (text != nullptr) {
            event.text = text;
        }
        std::free(text);
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }

    // The events so far, once there are at least count of them or the time is up.
    std::vector<Event> WaitFor(std::size_t count, Clock::duration timeout = 10s) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
        return m_events;
    }

    std::vector<Event> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const Event& event : Events()) {
            texts.push_back(event.text.value_or("<null>"));
        }
        return texts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

class SerialChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFrameDecoder();
        SetSerialEventTarget(&m_target);
        // The reader of an earlier test may still be leaving /proc.
        const Clock::time_point deadline = Clock::now() + 1s;
        while (ThreadCount() > 1 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        m_baseThreads = ThreadCount();
    }
    void TearDown() override {
        StopSerialReader();
        SetSerialReaderFixedSleep(false);
        SetSerialEventTarget(nullptr);
    }

    // Bytes written through the channel reach the master only once the port is open.
    static bool WaitUntilOpen(const Pty& pty) {
        const Clock::time_point deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            WriteSerial("?", 1);
            if (!pty.ReadFor(10ms).empty()) {
                return true;
            }
        }
        return false;
    }

    RecordingTarget m_target;
    int m_baseThreads = 0;
};

Bytes Frame(const std::string& payload) {
    return EncodeFrame(payload);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST_F(SerialChannelTest, OpenFailurePostsTheReasonFirst) {
    Pty pty;
    SerialDevice holder;
    ASSERT_EQ(holder.Open(pty.SlaveName(), 115200), SerialOpenError::None);

    // Padding the slave's path with slashes to 63 units keeps it the same file; one unit
    // more must not be cut back to it.
    const std::string slave = pty.SlavePath();
    const std::string padded = "/dev" + std::string(64 - slave.size(), '/') + slave.substr(5);
    ASSERT_EQ(padded.size(), 63u);

    const struct {
        const char* what;
        std::u16string name;
        SerialOpenError expected;
    } cases[] = {
        {"empty name", u"", SerialOpenError::NoSuchDevice},
        {"absent path", u"/nonexistent-korvan/ttyS0", SerialOpenError::NoSuchDevice},
        {"not a terminal", u"/dev/null", SerialOpenError::NotSerialDevice},
        {"held by another", pty.SlaveName(), SerialOpenError::Busy},
        {"longer than 63 units", Widen(padded + "x"), SerialOpenError::NoSuchDevice},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        StartSerialReader(c.name, 115200);
        const std::vector<RecordingTarget::Event> events = m_target.WaitFor(seen + 1);
        ASSERT_EQ(events.size(), seen + 1) << c.what;
        EXPECT_EQ(events[seen].code, SERIAL_EVENT_OPEN_FAILED) << c.what;
        EXPECT_FALSE(events[seen].text.has_value()) << c.what;
        EXPECT_EQ(events[seen].reasonAtPost, c.expected) << c.what;
        EXPECT_EQ(LastSerialOpenError(), c.expected) << c.what;
        ++seen;

        // Nothing reaches the port that the holder has open.
        WriteSerial("x", 1);
        StopSerialReader();
        EXPECT_TRUE(pty.ReadFor(100ms).empty()) << c.what;
        EXPECT_EQ(m_target.Events().size(), seen) << c.what;
    }

    // The padded name itself is accepted and opens the port.
    holder.Close();
    StartSerialReader(Widen(padded), 115200);
    EXPECT_TRUE(WaitUntilOpen(pty));
    StopSerialReader();
    EXPECT_EQ(LastSerialOpenError(), SerialOpenError::None);
    EXPECT_EQ(m_target.Events().size(), seen);
}

class SerialChannelModeTest : public SerialChannelTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(SerialChannelModeTest, DeliversFramesSplitOrJoinedInOrder) {
    SetSerialReaderFixedSleep(GetParam());
    Pty pty;
    StartSerialReader(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(pty));

    std::vector<std::string> expected;
    // Several frames, with noise between them, in one write.
    pty.Write(Join({Frame("{\"cmd\":1}"), AsBytes(std::string("\x00\xFF\x13", 3)),
                    Frame("{\"cmd\":2}"), Frame("{\"cmd\":255}")}));
    expected.insert(expected.end(), {"{\"cmd\":1}", "{\"cmd\":2}", "{\"cmd\":255}"});
    // One frame a few bytes at a time.
    const Bytes split = Frame("{\"cmd\":255,\"trace\":\"split\"}");
    for (std::size_t at = 0; at < split.size(); at += 7) {
        pty.Write(
            Bytes(split.begin() + static_cast<std::ptrdiff_t>(at),
                  split.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, split.size()))));
    }
    expected.push_back("{\"cmd\":255,\"trace\":\"split\"}");
    // Frames of the largest payload: more than one read holds, so they span reads.
    Bytes large;
    for (char fill : {'a', 'b', 'c'}) {
        const std::string payload(FRAME_MAX_PAYLOAD, fill);
        large = Join({large, Frame(payload)});
        expected.push_back(payload);
    }
    pty.Write(large);

    m_target.WaitFor(expected.size());
    EXPECT_EQ(m_target.Texts(), expected);
    for (const RecordingTarget::Event& event : m_target.Events()) {
        EXPECT_EQ(event.code, SERIAL_EVENT_PACKET);
    }
}

INSTANTIATE_TEST_SUITE_P(ReaderModes, SerialChannelModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FixedSleep" : "WaitForInput";
                         });

TEST_F(SerialChannelTest, StopEndsTheReaderAndClosesThePort) {
    Pty pty;
    std::vector<double> stopMs;
    for (int round = 0; round < 5; ++round) {
        StartSerialReader(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(pty)) << round;
        ASSERT_FALSE(pty.SlaveClosed()) << round;

        const Clock::time_point before = Clock::now();
        StopSerialReader();
        const std::chrono::duration<double, std::milli> took = Clock::now() - before;
        stopMs.push_back(took.count());

        EXPECT_LT(took, 1s) << round;
        EXPECT_TRUE(pty.SlaveClosed()) << round;
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << round;
        EXPECT_TRUE(ThreadCountSettlesAt(m_baseThreads)) << round;
    }
    EXPECT_TRUE(m_target.Events().empty());
    std::cout << "stop took (ms):";
    for (double ms : stopMs) {
        std::cout << ' ' << ms;
    }
    std::cout << '\n';
}

TEST_F(SerialChannelTest, StopWithoutReaderReturnsAndAStartAfterAStopWorks) {
    StopSerialReader();
    StopSerialReader();
    Pty pty;
    std::vector<std::string> expected;
    for (const char* payload : {"{\"cmd\":1}", "{\"cmd\":2}"}) {
        StartSerialReader(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(pty)) << payload;
        pty.Write(Frame(payload));
        expected.push_back(payload);
        m_target.WaitFor(expected.size());
        StopSerialReader();
        EXPECT_EQ(m_target.Texts(), expected);
    }
}

TEST_F(SerialChannelTest, StartFollowedAtOnceByStopLeavesNoThreadAndNoOpenPort) {
    Pty pty;
    for (int round = 0; round < 20; ++round) {
        StartSerialReader(pty.SlaveName(), 115200);
        StopSerialReader();
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << round;
        EXPECT_TRUE(ThreadCountSettlesAt(m_baseThreads)) << round;
    }
    SerialDevice device;
    EXPECT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    EXPECT_TRUE(m_target.Events().empty());
}

TEST_F(SerialChannelTest, WriteSerialWritesTheWholeBlockWhileOpen) {
    Pty pty;
    StartSerialReader(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(pty));
    Bytes block(64 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    }
    Bytes received;
    std::thread drain([&] { received = pty.ReadExactly(block.size(), 30s); });
    WriteSerial(block.data(), block.size());
    drain.join();
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
}

// Each case ends with the port held by another descriptor of this process (quite likely
// under the number the channel used), so a write through a stale handle would show.
TEST_F(SerialChannelTest, WriteSerialWritesNothingWithoutAnOpenPort) {
    Pty pty;
    SerialDevice other;

    ASSERT_EQ(other.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    WriteSerial("idle", 4);
    EXPECT_TRUE(pty.ReadFor(100ms).empty()) << "no reader";

    StartSerialReader(pty.SlaveName(), 115200);  // fails: the port is held
    ASSERT_EQ(m_target.WaitFor(1).size(), 1u);
    WriteSerial("failed", 6);
    EXPECT_TRUE(pty.ReadFor(100ms).empty()) << "after an open failure";
    StopSerialReader();
    other.Close();

    StartSerialReader(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(pty));
    StopSerialReader();
    ASSERT_EQ(other.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    WriteSerial("stopped", 7);
    EXPECT_TRUE(pty.ReadFor(100ms).empty()) << "after a stop";
}

TEST_F(SerialChannelTest, UnpluggedLineLeavesTheReaderIdleAndStoppable) {
    Pty pty;
    StartSerialReader(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(pty));
    pty.CloseMaster();

    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(1s);  // the span over which the reader's cost is measured
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const std::chrono::duration<double> wall = Clock::now() - wallBefore;
    std::cout << "CPU after unplug: " << cpu * 1000 << " ms over " << wall.count() * 1000
              << " ms\n";
    EXPECT_LT(cpu, 0.1 * wall.count());

    EXPECT_EQ(ThreadCount(), m_baseThreads + 1);  // the reader is still there
    const Clock::time_point before = Clock::now();
    StopSerialReader();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_TRUE(ThreadCountSettlesAt(m_baseThreads));
    EXPECT_TRUE(m_target.Events().empty());
}

}  // namespace
