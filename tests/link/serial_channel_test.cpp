#include "link/serial_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

std::set<int> TaskIds() {
    std::set<int> ids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/task";
        return ids;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ids.insert(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return ids;
}

// The one thread that is there now and was not before: the reader.
int NewTask(const std::set<int>& before) {
    std::vector<int> fresh;
    for (int id : TaskIds()) {
        if (before.count(id) == 0) {
            fresh.push_back(id);
        }
    }
    if (fresh.size() != 1) {
        ADD_FAILURE() << fresh.size() << " new threads, expected the reader alone";
        return -1;
    }
    return fresh.front();
}

// Every thread made since base has ended; a joined thread may linger in /proc for a moment
// after the join returns. Threads of base that end meanwhile (an earlier test's) do not count.
bool NoThreadOutlives(const std::set<int>& base) {
    const Clock::time_point deadline = Clock::now() + 5s;
    for (;;) {
        const std::set<int> now = TaskIds();
        if (std::includes(base.begin(), base.end(), now.begin(), now.end())) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// How often the thread has blocked and been woken again: a waiting reader that wakes to look
// at something counts once each time.
long VoluntarySwitches(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    ADD_FAILURE() << "no switch count for thread " << tid;
    return -1;
}

// Whether the thread is blocked (state S) rather than running.
bool TaskSleeps(int tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

bool TaskSleepsSoon(int tid) {
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!TaskSleeps(tid)) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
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

    ASSERT_EQ(device.WriteAll(all.data(), all.size(), SerialWriteTimeoutMs(all.size(), 115200)),
              SerialWriteResult::Done);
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
    EXPECT_EQ(device.WriteAll("x", 1, 1000), SerialWriteResult::Failed);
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
    EXPECT_EQ(
        device.WriteAll(block.data(), block.size(), SerialWriteTimeoutMs(block.size(), 115200)),
        SerialWriteResult::Done);
    drain.join();
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
}

TEST(SerialDeviceTest, InterruptEndsAWaitUnderWay) {
    Pty pty;
    const struct {
        const char* what;
        bool open;
        bool forInputOnly;  // else the pause that waits for the interrupt alone
    } cases[] = {
        {"endless wait for input", true, true},
        {"pause with the port open", true, false},
        {"pause without a port", false, false},
    };
    for (const auto& c : cases) {
        SerialDevice device;
        if (c.open) {
            ASSERT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None) << c.what;
        }
        std::promise<int> waiterId;
        auto result = std::async(std::launch::async, [&] {
            waiterId.set_value(static_cast<int>(::syscall(SYS_gettid)));
            if (c.forInputOnly) {
                return device.WaitForInput(SERIAL_WAIT_ENDLESS);
            }
            return device.WaitForInterrupt(10000) ? SerialWaitResult::Interrupted
                                                  : SerialWaitResult::Timeout;
        });
        // Interrupted only once the waiter is blocked, so that the wait itself must end.
        ASSERT_TRUE(TaskSleepsSoon(waiterId.get_future().get())) << c.what;
        device.InterruptWait();
        if (result.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the interrupt did not end the wait";
            pty.Write(AsBytes("x"));  // ends an endless wait that ignored it
        }
        EXPECT_EQ(result.get(), SerialWaitResult::Interrupted) << c.what;
    }
}

TEST(SerialDeviceTest, InterruptBeforeAWaitEndsTheNextWaitOnly) {
    Pty pty;
    SerialDevice device;
    // Given before the open: it belongs to the object, not to the port.
    device.InterruptWait();
    device.InterruptWait();
    ASSERT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    EXPECT_EQ(device.WaitForInput(5000), SerialWaitResult::Interrupted);
    EXPECT_EQ(device.WaitForInput(20), SerialWaitResult::Timeout) << "two interrupts count once";

    // With input waiting too the interrupt comes first, and the input is still there after.
    pty.Write(AsBytes("in"));
    device.InterruptWait();
    EXPECT_EQ(device.WaitForInput(5000), SerialWaitResult::Interrupted);
    EXPECT_EQ(device.WaitForInput(5000), SerialWaitResult::Ready);
    EXPECT_EQ(ReadFromDevice(device, 2), AsBytes("in"));

    device.InterruptWait();
    EXPECT_TRUE(device.WaitForInterrupt(5000));
    EXPECT_FALSE(device.WaitForInterrupt(20));

    // A hung-up line fails at once, and the pause after it still answers an interrupt.
    pty.CloseMaster();
    EXPECT_NE(device.WaitForInput(SERIAL_WAIT_ENDLESS), SerialWaitResult::Interrupted);
    std::uint8_t buffer[16];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), -1);
    device.InterruptWait();
    EXPECT_TRUE(device.WaitForInterrupt(5000));
}

TEST(SerialDeviceTest, MovedPortLeavesTheInterruptBehind) {
    Pty pty;
    SerialDevice first;
    ASSERT_EQ(first.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    SerialDevice second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    ASSERT_TRUE(second.IsOpen());

    first.InterruptWait();
    EXPECT_EQ(second.WaitForInput(20), SerialWaitResult::Timeout);
    EXPECT_TRUE(first.WaitForInterrupt(5000));
    second.InterruptWait();
    EXPECT_EQ(second.WaitForInput(5000), SerialWaitResult::Interrupted);
}

// The channel.

TEST(SerialWriteTimeoutTest, TwiceTheLineTimeAndASecond) {
    const struct {
        std::size_t count;
        std::int32_t baudRate;
        int expectedMs;
    } cases[] = {
        {0, 9600, 1000},                 // nothing on the line: the driver's second alone
        {10, 115200, 1002},              // the handshake: 0.87 ms on the line, rounded up
        {1029, 9600, 3144},              // the largest save frame at the slowest listed rate
        {1029, 115200, 1180},            // ... and at the usual one
        {1029, 4000000, 1006},           // a rate above every listed one
        {120, 1200, 3000},               // one second on the line
        {120, 0, 3000},                  // no rate counts as 1200
        {120, -9600, 3000},              // nor does a negative one
        {10'000'000, 1200, 600'000},     // held to ten minutes
        {SIZE_MAX / 20, 1200, 600'000},  // without overflow on the way
        {SIZE_MAX, 4000000, 600'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialWriteTimeoutMs(c.count, c.baudRate), c.expectedMs)
            << c.count << " bytes at " << c.baudRate;
    }
}

class RecordingTarget : public SerialEventTarget {
public:
    struct Event {
        int code = 0;
        std::optional<std::string> text;
        // What the channel said at the moment of the post, before the receiver could look.
        SerialOpenError openError = SerialOpenError::None;
        SerialLossReason lossReason = SerialLossReason::None;
    };

    // The channel whose reasons are read at each post; none without one.
    void Watch(const SerialLink* link) { m_link = link; }

    void PostSerialEvent(int code, char* text) override {
        Event event{code,
                    {},
                    m_link ? m_link->LastOpenError() : SerialOpenError::None,
                    m_link ? m_link->LastLossReason() : SerialLossReason::None};
        if (text != nullptr) {
            event.text = text;
        }
        std::free(text);
        std::lock_guard lock(m_mutex);
        // Progress notices are kept apart: the other tests count packets and failures.
        if (code == SERIAL_EVENT_FRAME_ARRIVING) {
            m_arriving.push_back(event.text.value_or("<null>"));
            m_order.push_back("arriving " + m_arriving.back());
        } else {
            m_events.push_back(event);
            m_order.push_back(code == SERIAL_EVENT_PACKET ? "packet" : "other");
        }
        m_changed.notify_all();
    }

    // Every event so far, notices included, once the last one is a packet or the time is up.
    std::vector<std::string> WaitForOrderEndingIn(const std::string& last,
                                                  Clock::duration timeout = 10s) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout,
                           [&] { return !m_order.empty() && m_order.back() == last; });
        return m_order;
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

    std::size_t Count(int code) {
        const std::vector<Event> events = Events();
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const Event& e) { return e.code == code; }));
    }

private:
    const SerialLink* m_link = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<std::string> m_arriving;
    std::vector<std::string> m_order;
};

// Bytes written through the channel reach the master only once the port is open.
bool WaitUntilOpen(SerialLink& channel, const Pty& pty) {
    const Clock::time_point deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (channel.Write("?", 1) == SerialWriteResult::Done) {
            return pty.ReadExactly(1) == AsBytes("?");
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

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

class SerialChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reader of an earlier test may still be leaving /proc: it belongs to the base.
        m_baseTasks = TaskIds();
        m_target.Watch(&m_channel);
    }

    // Declared before the channel, which stops its reader before the target goes.
    RecordingTarget m_target;
    SerialChannel m_channel{&m_target};
    std::set<int> m_baseTasks;
};

TEST_F(SerialChannelTest, OpenFailurePostsTheReasonFirst) {
    Pty pty;
    SerialDevice holder;
    ASSERT_EQ(holder.Open(pty.SlaveName(), 115200), SerialOpenError::None);

    const struct {
        const char* what;
        std::u16string name;
        SerialOpenError expected;
    } cases[] = {
        {"empty name", u"", SerialOpenError::NoSuchDevice},
        {"absent path", u"/nonexistent-korvan/ttyS0", SerialOpenError::NoSuchDevice},
        {"not a terminal", u"/dev/null", SerialOpenError::NotSerialDevice},
        {"held by another", pty.SlaveName(), SerialOpenError::Busy},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        m_channel.Start(c.name, 115200);
        const std::vector<RecordingTarget::Event> events = m_target.WaitFor(seen + 1);
        ASSERT_EQ(events.size(), seen + 1) << c.what;
        EXPECT_EQ(events[seen].code, SERIAL_EVENT_OPEN_FAILED) << c.what;
        EXPECT_FALSE(events[seen].text.has_value()) << c.what;
        EXPECT_EQ(events[seen].openError, c.expected) << c.what;
        EXPECT_EQ(m_channel.LastOpenError(), c.expected) << c.what;
        ++seen;

        // Nothing reaches the port that the holder has open.
        EXPECT_EQ(m_channel.Write("x", 1), SerialWriteResult::NotOpen) << c.what;
        m_channel.Stop();
        EXPECT_TRUE(pty.ReadFor(100ms).empty()) << c.what;
        EXPECT_EQ(m_target.Events().size(), seen) << c.what;
    }
}

// Names of any length the system opens: the stable name of a multi-port rig's adapter (87
// units, as /dev/serial/by-id gives it) and a path padded with slashes far past 64 units.
TEST_F(SerialChannelTest, OpensPortNamesOfAnyLength) {
    Pty pty;
    char folder[] = "/tmp/korvan-by-id-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string stable =
        std::string(folder) +
        "/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), stable.c_str()), 0);
    const std::string slave = pty.SlavePath();
    const std::string padded = "/dev" + std::string(300, '/') + slave.substr(5);

    for (const std::string& name : {stable, padded}) {
        ASSERT_GT(name.size(), 64u);
        m_channel.Start(Widen(name), 115200);
        EXPECT_TRUE(WaitUntilOpen(m_channel, pty)) << name;
        m_channel.Stop();
        EXPECT_EQ(m_channel.LastOpenError(), SerialOpenError::None) << name;
        EXPECT_TRUE(pty.SlaveClosed()) << name;
    }
    EXPECT_TRUE(m_target.Events().empty());
    ::unlink(stable.c_str());
    ::rmdir(folder);
}

TEST_F(SerialChannelTest, DeliversFramesSplitOrJoinedInOrder) {
    Pty pty;
    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));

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

// Half a frame: the reader says how much of it is still to come; the rest: the packet, then
// that nothing is under way. A frame that fails says so too.
TEST_F(SerialChannelTest, TellsWhileAFrameArrives) {
    Pty pty;
    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));
    const Bytes frame = Frame(R"({"cmd":1,"ap":"cmnet"})");
    const std::string left = std::to_string(frame.size() - 10);
    pty.Write(Bytes(frame.begin(), frame.begin() + 10));
    EXPECT_EQ(m_target.WaitForOrderEndingIn("arriving " + left),
              std::vector<std::string>{"arriving " + left});
    pty.Write(Bytes(frame.begin() + 10, frame.end()));
    EXPECT_EQ(m_target.WaitForOrderEndingIn("arriving 0"),
              (std::vector<std::string>{"arriving " + left, "packet", "arriving 0"}));
    Bytes bad = frame;
    bad.back() ^= 0x01;
    pty.Write(Bytes(bad.begin(), bad.begin() + 10));
    ASSERT_EQ(m_target.WaitForOrderEndingIn("arriving " + left).size(), 4u);
    pty.Write(Bytes(bad.begin() + 10, bad.end()));
    EXPECT_EQ(m_target.WaitForOrderEndingIn("arriving 0").size(), 5u);
    EXPECT_EQ(m_target.Count(SERIAL_EVENT_PACKET), 1u);
}

TEST_F(SerialChannelTest, StopEndsTheReaderAndClosesThePort) {
    Pty pty;
    std::vector<double> stopMs;
    for (int round = 0; round < 5; ++round) {
        m_channel.Start(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(m_channel, pty)) << round;
        ASSERT_FALSE(pty.SlaveClosed()) << round;

        const Clock::time_point before = Clock::now();
        m_channel.Stop();
        const std::chrono::duration<double, std::milli> took = Clock::now() - before;
        stopMs.push_back(took.count());

        EXPECT_LT(took, 1s) << round;
        EXPECT_TRUE(pty.SlaveClosed()) << round;
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << round;
        EXPECT_TRUE(NoThreadOutlives(m_baseTasks)) << round;
    }
    EXPECT_TRUE(m_target.Events().empty());
    std::cout << "stop took (ms):";
    for (double ms : stopMs) {
        std::cout << ' ' << ms;
    }
    std::cout << '\n';
}

TEST_F(SerialChannelTest, StopWithoutReaderReturnsAndAStartAfterAStopWorks) {
    m_channel.Stop();
    m_channel.Stop();
    Pty pty;
    std::vector<std::string> expected;
    for (const char* payload : {"{\"cmd\":1}", "{\"cmd\":2}"}) {
        m_channel.Start(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(m_channel, pty)) << payload;
        pty.Write(Frame(payload));
        expected.push_back(payload);
        m_target.WaitFor(expected.size());
        m_channel.Stop();
        EXPECT_EQ(m_target.Texts(), expected);
    }
}

// The count is published after the read's frames have been posted: wait for it.
bool RecoveredReaches(const SerialChannel& channel, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (channel.FramesRecovered() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return channel.FramesRecovered() == count;
}

TEST_F(SerialChannelTest, FindsTheFrameBehindAFalseStartAndForgetsAHalfFrameAtAStop) {
    Pty pty;
    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));
    // A stray start byte just before a frame.
    pty.Write(Join({{0x13, FRAME_START}, Frame("{\"cmd\":1}")}));
    ASSERT_EQ(m_target.WaitFor(1).size(), 1u);
    EXPECT_TRUE(RecoveredReaches(m_channel, 1)) << m_channel.FramesRecovered();

    // A header announcing 1000 bytes, cut off by the stop: after the next start it must not
    // take in the frames of the new connection.
    // (The frame before it lies within the bytes the stray start's header announced.)
    pty.Write(Join({Frame("{\"cmd\":2}"), {FRAME_START, 0x03, 0xE8, 0x20}}));
    ASSERT_EQ(m_target.WaitFor(2).size(), 2u);
    EXPECT_TRUE(RecoveredReaches(m_channel, 2)) << m_channel.FramesRecovered();
    m_channel.Stop();
    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));
    pty.Write(Frame("{\"cmd\":3}"));
    m_target.WaitFor(3);
    EXPECT_EQ(m_target.Texts(),
              (std::vector<std::string>{"{\"cmd\":1}", "{\"cmd\":2}", "{\"cmd\":3}"}));
    EXPECT_EQ(m_channel.FramesRecovered(), 2u);
}

// Noise whose stray start byte announces more bytes than the line then carries: the last
// frame before the line goes quiet (an acknowledgement before a restart) still comes out, once
// the announced bytes have had their line time and the quiet gap.
TEST_F(SerialChannelTest, AFrameSwallowedByAFalseStartComesOutWhenTheLineGoesQuiet) {
    Pty pty;
    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));
    pty.Write(Join({{0x41, FRAME_START, 0x03, 0xFF}, Frame("{\"cmd\":3,\"ret\":0}")}));
    // Told of the false frame arriving, then the frame it took, then the line free.
    const std::vector<std::string> order = m_target.WaitForOrderEndingIn("arriving 0");
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front().rfind("arriving ", 0), 0u) << order.front();
    EXPECT_EQ(order[order.size() - 2], "packet");
    EXPECT_EQ(m_target.Texts(), std::vector<std::string>{"{\"cmd\":3,\"ret\":0}"});
    EXPECT_EQ(m_channel.FramesFailed(), 1u);
    // The reader then sleeps again until bytes come, and reads them as ever.
    pty.Write(Frame("{\"cmd\":2}"));
    EXPECT_EQ(m_target.WaitFor(2).size(), 2u);
}

TEST_F(SerialChannelTest, StartFollowedAtOnceByStopLeavesNoThreadAndNoOpenPort) {
    Pty pty;
    for (int round = 0; round < 20; ++round) {
        m_channel.Start(pty.SlaveName(), 115200);
        m_channel.Stop();
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << round;
        EXPECT_TRUE(NoThreadOutlives(m_baseTasks)) << round;
    }
    SerialDevice device;
    EXPECT_EQ(device.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    EXPECT_TRUE(m_target.Events().empty());
}

TEST_F(SerialChannelTest, WriteWritesTheWholeBlockWhileOpen) {
    Pty pty;
    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));
    Bytes block(64 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    }
    Bytes received;
    std::thread drain([&] { received = pty.ReadExactly(block.size(), 30s); });
    EXPECT_EQ(m_channel.Write(block.data(), block.size()), SerialWriteResult::Done);
    drain.join();
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
    EXPECT_EQ(m_channel.LastLossReason(), SerialLossReason::None);
}

// Each case ends with the port held by another descriptor of this process (quite likely
// under the number the channel used), so a write through a stale handle would show.
TEST_F(SerialChannelTest, WriteWritesNothingWithoutAnOpenPort) {
    Pty pty;
    SerialDevice other;

    ASSERT_EQ(other.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    EXPECT_EQ(m_channel.Write("idle", 4), SerialWriteResult::NotOpen);
    EXPECT_TRUE(pty.ReadFor(100ms).empty()) << "no reader";

    m_channel.Start(pty.SlaveName(), 115200);  // fails: the port is held
    ASSERT_EQ(m_target.WaitFor(1).size(), 1u);
    EXPECT_EQ(m_channel.Write("failed", 6), SerialWriteResult::NotOpen);
    EXPECT_TRUE(pty.ReadFor(100ms).empty()) << "after an open failure";
    m_channel.Stop();
    other.Close();

    m_channel.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));
    m_channel.Stop();
    ASSERT_EQ(other.Open(pty.SlaveName(), 115200), SerialOpenError::None);
    EXPECT_EQ(m_channel.Write("stopped", 7), SerialWriteResult::NotOpen);
    EXPECT_TRUE(pty.ReadFor(100ms).empty()) << "after a stop";
}

// The master's close is what the port sees when an adapter is pulled or the unit's side of
// the line goes: a hang-up, whatever the reader was doing.
TEST_F(SerialChannelTest, HangUpPostsOnePortLostAndEndsTheReader) {
    const Bytes frame = Frame("{\"cmd\":2}");
    const struct {
        const char* what;
        Bytes before;  // what the master sends just before it closes
        std::size_t packets;
    } cases[] = {
        {"idle line", {}, 0},
        {"after a frame", frame, 1},
        {"in the middle of a frame", Bytes(frame.begin(), frame.end() - 4), 0},
    };
    for (const auto& c : cases) {
        RecordingTarget target;
        SerialChannel channel(&target);
        target.Watch(&channel);
        Pty pty;
        channel.Start(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(channel, pty)) << c.what;
        const std::size_t packets = c.packets;
        if (!c.before.empty()) {
            pty.Write(c.before);
            ASSERT_EQ(target.WaitFor(packets).size(), packets) << c.what;
        }
        pty.CloseMaster();

        // The reader ends of its own accord, with the port closed; nobody called Stop.
        EXPECT_TRUE(NoThreadOutlives(m_baseTasks)) << c.what;
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << c.what;
        const std::vector<RecordingTarget::Event> events = target.Events();
        ASSERT_EQ(events.size(), packets + 1) << c.what;
        EXPECT_EQ(target.Count(SERIAL_EVENT_PORT_LOST), 1u) << c.what;
        EXPECT_EQ(events.back().code, SERIAL_EVENT_PORT_LOST) << c.what;
        EXPECT_FALSE(events.back().text.has_value()) << c.what;
        EXPECT_EQ(events.back().lossReason, SerialLossReason::Unplugged) << c.what;
        EXPECT_EQ(channel.LastLossReason(), SerialLossReason::Unplugged) << c.what;
        EXPECT_EQ(channel.Write("x", 1), SerialWriteResult::NotOpen) << c.what;

        // The stop that the front end then makes only collects the ended thread: it does not
        // sit out the 250 ms it gives a reader that is still running.
        const Clock::time_point before = Clock::now();
        channel.Stop();
        EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(SERIAL_STOP_WAIT_MS)) << c.what;
        EXPECT_EQ(target.Events().size(), packets + 1) << c.what;

        // And the channel can be started again on a port that is there.
        Pty next;
        channel.Start(next.SlaveName(), 115200);
        EXPECT_TRUE(WaitUntilOpen(channel, next)) << c.what;
        EXPECT_EQ(channel.LastLossReason(), SerialLossReason::None) << c.what;
        channel.Stop();
        EXPECT_EQ(target.Events().size(), packets + 1) << c.what;
    }
}

// A stop and a hang-up at the same moment: the loss is told once or not at all (the stop
// came first and wants no report), never twice, and the port is closed either way.
TEST_F(SerialChannelTest, StopRacingAHangUpReportsTheLossAtMostOnce) {
    for (int round = 0; round < 20; ++round) {
        const std::size_t before = m_target.Events().size();
        Pty pty;
        m_channel.Start(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(m_channel, pty)) << round;
        pty.CloseMaster();
        m_channel.Stop();
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << round;
        EXPECT_LE(m_target.Events().size(), before + 1) << round;
    }
    EXPECT_EQ(m_target.Count(SERIAL_EVENT_PORT_LOST), m_target.Events().size());
}

// A line whose far end takes nothing more (a USB adapter that stopped draining; here a master
// nobody reads): the write gives up at its deadline instead of holding the front end.
TEST_F(SerialChannelTest, WriteToAStalledLineGivesUpAtItsDeadline) {
    Pty pty;
    // A high rate keeps the deadline near its one-second floor.
    constexpr std::int32_t kRate = 4000000;
    m_channel.Start(pty.SlaveName(), kRate);
    ASSERT_TRUE(WaitUntilOpen(m_channel, pty));

    // Far more than a pseudo-terminal buffers, so it cannot all be taken.
    const Bytes block(256 * 1024, 0x55);
    const int deadlineMs = SerialWriteTimeoutMs(block.size(), kRate);
    const Clock::time_point start = Clock::now();
    const SerialWriteResult result = m_channel.Write(block.data(), block.size());
    const auto took = Clock::now() - start;
    EXPECT_EQ(result, SerialWriteResult::TimedOut);
    EXPECT_EQ(m_channel.LastLossReason(), SerialLossReason::WriteStalled);
    EXPECT_LT(took, std::chrono::milliseconds(deadlineMs) + 5s);
    std::cout << "stalled write of " << block.size() << " bytes gave up after "
              << std::chrono::duration<double, std::milli>(took).count() << " ms (deadline "
              << deadlineMs << " ms)\n";

    // The line is full and output is still queued: the stop does not wait for it to drain.
    const Clock::time_point stopStart = Clock::now();
    m_channel.Stop();
    const auto stopTook = Clock::now() - stopStart;
    EXPECT_LT(stopTook, 1s);
    EXPECT_FALSE(ProcessHolds(pty.SlavePath()));
    EXPECT_TRUE(NoThreadOutlives(m_baseTasks));
    // A stalled write is the front end's to report; the reader posted nothing of its own.
    EXPECT_TRUE(m_target.Events().empty());
}

TEST_F(SerialChannelTest, TwoChannelsEachDeliverTheirOwnFramesToTheirOwnTarget) {
    Pty ptyA;
    Pty ptyB;
    RecordingTarget& targetA = m_target;
    SerialChannel& channelA = m_channel;
    RecordingTarget targetB;
    SerialChannel channelB(&targetB);
    targetB.Watch(&channelB);

    channelA.Start(ptyA.SlaveName(), 115200);
    channelB.Start(ptyB.SlaveName(), 9600);
    ASSERT_TRUE(WaitUntilOpen(channelA, ptyA));
    ASSERT_TRUE(WaitUntilOpen(channelB, ptyB));

    // Each decoder keeps its own half frame: A's reader takes a whole frame and the first
    // half of the next in one read, B's frame comes whole, then the rest of A's.
    const Bytes frameA = Frame("{\"cmd\":255,\"trace\":\"A\"}");
    const Bytes frameB = Frame("{\"cmd\":255,\"trace\":\"B\"}");
    ptyA.Write(Join({Frame("{\"cmd\":1}"), Bytes(frameA.begin(), frameA.begin() + 9)}));
    ASSERT_EQ(targetA.WaitFor(1).size(), 1u);
    ptyB.Write(frameB);
    ASSERT_EQ(targetB.WaitFor(1).size(), 1u);
    ptyA.Write(Bytes(frameA.begin() + 9, frameA.end()));
    ASSERT_EQ(targetA.WaitFor(2).size(), 2u);
    EXPECT_EQ(targetA.Texts(),
              (std::vector<std::string>{"{\"cmd\":1}", "{\"cmd\":255,\"trace\":\"A\"}"}));
    EXPECT_EQ(targetB.Texts(), std::vector<std::string>{"{\"cmd\":255,\"trace\":\"B\"}"});

    // Writes go to their own port.
    EXPECT_EQ(channelA.Write("to A", 4), SerialWriteResult::Done);
    EXPECT_EQ(channelB.Write("to B", 4), SerialWriteResult::Done);
    EXPECT_EQ(ptyA.ReadExactly(4), AsBytes("to A"));
    EXPECT_EQ(ptyB.ReadExactly(4), AsBytes("to B"));

    // B's line goes; A's goes on.
    ptyB.CloseMaster();
    ASSERT_EQ(targetB.WaitFor(2).size(), 2u);
    EXPECT_EQ(targetB.Events().back().code, SERIAL_EVENT_PORT_LOST);
    EXPECT_EQ(channelB.LastLossReason(), SerialLossReason::Unplugged);
    EXPECT_EQ(channelA.LastLossReason(), SerialLossReason::None);
    ptyA.Write(Frame("{\"cmd\":2}"));
    ASSERT_EQ(targetA.WaitFor(3).size(), 3u);
    EXPECT_EQ(targetA.Events().back().text, std::optional<std::string>("{\"cmd\":2}"));
    EXPECT_EQ(targetA.Count(SERIAL_EVENT_PORT_LOST), 0u);

    // Stopping one leaves the other reading.
    channelB.Stop();
    ptyA.Write(Frame("{\"cmd\":3}"));
    ASSERT_EQ(targetA.WaitFor(4).size(), 4u);
    EXPECT_EQ(targetA.Texts().back(), "{\"cmd\":3}");
    channelA.Stop();
    EXPECT_EQ(targetB.Events().size(), 2u);
}

TEST_F(SerialChannelTest, OpenFailureIsTheFailingChannelsAlone) {
    Pty pty;
    RecordingTarget& targetA = m_target;
    SerialChannel& channelA = m_channel;
    RecordingTarget targetB;
    SerialChannel channelB(&targetB);
    targetB.Watch(&channelB);

    channelA.Start(pty.SlaveName(), 115200);
    ASSERT_TRUE(WaitUntilOpen(channelA, pty));
    channelB.Start(pty.SlaveName(), 115200);  // the same port: A holds it
    ASSERT_EQ(targetB.WaitFor(1).size(), 1u);
    EXPECT_EQ(targetB.Events()[0].code, SERIAL_EVENT_OPEN_FAILED);
    EXPECT_EQ(targetB.Events()[0].openError, SerialOpenError::Busy);
    EXPECT_EQ(channelB.LastOpenError(), SerialOpenError::Busy);
    EXPECT_EQ(channelA.LastOpenError(), SerialOpenError::None);
    channelB.Stop();

    // A still reads and writes, and heard nothing of B's failure.
    pty.Write(Frame("{\"cmd\":2}"));
    ASSERT_EQ(targetA.WaitFor(1).size(), 1u);
    EXPECT_EQ(targetA.Events()[0].code, SERIAL_EVENT_PACKET);
    EXPECT_EQ(channelA.Write("ok", 2), SerialWriteResult::Done);
    EXPECT_EQ(pty.ReadExactly(2), AsBytes("ok"));
    channelA.Stop();
    EXPECT_EQ(targetA.Events().size(), 1u);
    EXPECT_EQ(targetB.Events().size(), 1u);
}

// The reader waits for input alone: idle, it never wakes, and a stop wakes it rather than
// waiting for some time-out to end.
TEST_F(SerialChannelTest, IdleReaderSleepsUntilTheStopWakesIt) {
    Pty pty;
    std::vector<double> stopMs;
    for (int round = 0; round < 7; ++round) {
        const std::set<int> before = TaskIds();
        m_channel.Start(pty.SlaveName(), 115200);
        ASSERT_TRUE(WaitUntilOpen(m_channel, pty)) << round;
        const int reader = NewTask(before);
        ASSERT_GT(reader, 0);
        ASSERT_TRUE(TaskSleepsSoon(reader)) << round;
        if (round == 0) {
            // A reader that looked at its flag every 100 ms would wake about ten times here.
            const long switchesBefore = VoluntarySwitches(reader);
            std::this_thread::sleep_for(1s);  // the span over which wake-ups are counted
            const long wakeUps = VoluntarySwitches(reader) - switchesBefore;
            std::cout << "idle reader woke " << wakeUps << " times in 1 s\n";
            EXPECT_LE(wakeUps, 2);
        }
        const Clock::time_point start = Clock::now();
        m_channel.Stop();
        stopMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        EXPECT_TRUE(pty.SlaveClosed()) << round;
    }
    // A stop that waited for a 100 ms poll to end would take 50 ms in the middle.
    std::cout << "median stop of an idle reader: " << Median(stopMs) << " ms\n";
    EXPECT_LT(Median(stopMs), 30.0);
    EXPECT_TRUE(m_target.Events().empty());
}

}  // namespace

namespace {

// An open that blocks as a Bluetooth port's does, until the test lets it go. Only the named
// port is held; other opens pass.
struct HeldOpen {
    std::u16string name;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
std::atomic<HeldOpen*> g_heldOpen{nullptr};

void HoldOpen(std::u16string_view name) {
    HeldOpen& held = *g_heldOpen.load();
    if (name != held.name) {
        return;
    }
    std::unique_lock lock(held.mutex);
    held.entered = true;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.released; });
}

// Counts what reaches it in a counter that outlives it, so a post after its end is seen
// (and reported by the address sanitizer as a use after free).
class CountingTarget : public SerialEventTarget {
public:
    explicit CountingTarget(std::shared_ptr<std::atomic<int>> posts) : m_posts(std::move(posts)) {}
    void PostSerialEvent(int, char* text) override {
        std::free(text);
        m_posts->fetch_add(1);
    }

private:
    std::shared_ptr<std::atomic<int>> m_posts;
};

}  // namespace

// A stop while the port is still being opened returns without waiting for the open; the
// reader finishes in the background, closes what it opened and posts nothing, although the
// channel and its target are gone by then; the open's outcome (a port, or a refusal) does
// not matter.
TEST(SerialChannelStopTest, StopDuringABlockingOpenReturnsAndTheReaderNeverReachesWhatWent) {
    for (const bool openSucceeds : {true, false}) {
        // The process's own threads, with no reader; a thread sanitizer starts its own with
        // the first thread made, so one is made first.
        std::thread([] {}).join();
        const std::set<int> base = TaskIds();
        Pty pty;
        Pty other;
        SerialDevice holder;
        if (!openSucceeds) {
            ASSERT_EQ(holder.Open(pty.SlaveName(), 115200), SerialOpenError::None);
        }
        HeldOpen held;
        held.name = pty.SlaveName();
        g_heldOpen = &held;
        SetSerialOpenHook(&HoldOpen);

        const auto posts = std::make_shared<std::atomic<int>>(0);
        auto target = std::make_unique<CountingTarget>(posts);
        auto channel = std::make_unique<SerialChannel>(target.get());
        channel->Start(pty.SlaveName(), 115200);
        {
            std::unique_lock lock(held.mutex);
            ASSERT_TRUE(held.changed.wait_for(lock, 10s, [&] { return held.entered; }));
        }
        channel->Stop();
        // Stop came back while its reader still sits in the open.
        EXPECT_GT(NewTask(base), 0);
        EXPECT_EQ(channel->Write("x", 1), SerialWriteResult::NotOpen);

        // A new connection does not wait for the old reader either.
        channel->Start(other.SlaveName(), 115200);
        EXPECT_TRUE(WaitUntilOpen(*channel, other)) << openSucceeds;
        channel->Stop();
        EXPECT_TRUE(other.SlaveClosed());

        channel.reset();
        target.reset();
        {
            const std::lock_guard lock(held.mutex);
            held.released = true;
        }
        held.changed.notify_all();
        // The open now returns; the reader closes the port it got and ends.
        EXPECT_TRUE(NoThreadOutlives(base)) << openSucceeds;
        {
            // The reader's last touch of held was its unlock: seen through the lock.
            const std::lock_guard lock(held.mutex);
        }
        holder.Close();
        EXPECT_FALSE(ProcessHolds(pty.SlavePath())) << openSucceeds;
        SerialDevice after;
        EXPECT_EQ(after.Open(pty.SlaveName(), 115200), SerialOpenError::None) << openSucceeds;
        EXPECT_EQ(posts->load(), 0) << openSucceeds;
        SetSerialOpenHook(nullptr);
        g_heldOpen = nullptr;
    }
}
