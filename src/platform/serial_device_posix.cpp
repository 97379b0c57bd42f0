#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/device_access.h"
#include "platform/serial_device.h"
#include "platform/utf8_text.h"

namespace {

std::atomic<SerialOpenHook> g_openHook{nullptr};

// UTF-8 is what the file system speaks here. A name that cannot become a path without
// changing (a lone surrogate, an embedded NUL) names nothing.
std::optional<std::string> NameToUtf8(std::u16string_view name) {
    if (name.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    return Utf16ToUtf8Strict(name);
}

std::optional<speed_t> SpeedFor(std::int32_t baudRate) {
    struct Rate {
        std::int32_t bitsPerSecond;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
        {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
        {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
        {57600, B57600},
#endif
#ifdef B115200
        {115200, B115200},
#endif
#ifdef B230400
        {230400, B230400},
#endif
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B576000
        {576000, B576000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
#ifdef B1152000
        {1152000, B1152000},
#endif
#ifdef B1500000
        {1500000, B1500000},
#endif
#ifdef B2000000
        {2000000, B2000000},
#endif
#ifdef B2500000
        {2500000, B2500000},
#endif
#ifdef B3000000
        {3000000, B3000000},
#endif
#ifdef B3500000
        {3500000, B3500000},
#endif
#ifdef B4000000
        {4000000, B4000000},
#endif
    };
    for (const Rate& rate : kRates) {
        if (rate.bitsPerSecond == baudRate) {
            return rate.speed;
        }
    }
    return std::nullopt;
}

// Raw bytes both ways (what cfmakeraw does, which POSIX lacks), 8N1, no flow control, the
// modem lines ignored. VMIN 1 makes poll wake at the first byte and makes a non-blocking
// read without data fail with EAGAIN, so that a read of 0 bytes means the line hung up.
void MakeRaw(termios& tio) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

void CloseDescriptor(int fd) {
    // Some drivers keep the exclusive flag past the last close (a pty slave lives on while
    // its master does), so give it back before closing.
    (void)::ioctl(fd, TIOCNXCL);
    (void)::close(fd);
}

// Closes a port whose open failed half-way.
class OpeningPort {
public:
    explicit OpeningPort(int fd) : m_fd(fd) {}
    ~OpeningPort() {
        if (m_fd >= 0) {
            CloseDescriptor(m_fd);
        }
    }
    OpeningPort(const OpeningPort&) = delete;
    OpeningPort& operator=(const OpeningPort&) = delete;
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

bool MakeNonBlockingAndCloseOnExec(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    const int descriptor = ::fcntl(fd, F_GETFD);
    return status >= 0 && descriptor >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

// Reads the wake channel empty; both kinds are non-blocking.
void DrainWake(int fd) {
    std::uint64_t sink[8];
    for (;;) {
        const ssize_t got = ::read(fd, sink, sizeof sink);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return;
    }
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Without a wake channel (the system refused both kinds) an endless wait could never be
// ended by a stop, so it is cut to this and reported as a time-out.
constexpr int kUninterruptibleWaitMs = 100;

}  // namespace

void SetSerialOpenHook(SerialOpenHook hook) {
    g_openHook.store(hook);
}

SerialOpenError SerialOpenErrorFromSystem(int code) {
    switch (code) {
        case 0:
            return SerialOpenError::None;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return SerialOpenError::NoSuchDevice;
        case EBUSY:
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
            return SerialOpenError::Busy;
        case EACCES:
        case EPERM:
            return SerialOpenError::PermissionDenied;
        case ENOTTY:
        case EISDIR:
            return SerialOpenError::NotSerialDevice;
        default:
            return SerialOpenError::Other;
    }
}

SerialDevice::SerialDevice() {
#ifdef __linux__
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
        m_wakeRead = fd;
        m_wakeWrite = fd;
        return;
    }
#endif
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        return;
    }
    if (!MakeNonBlockingAndCloseOnExec(ends[0]) || !MakeNonBlockingAndCloseOnExec(ends[1])) {
        (void)::close(ends[0]);
        (void)::close(ends[1]);
        return;
    }
    m_wakeRead = ends[0];
    m_wakeWrite = ends[1];
}

SerialDevice::~SerialDevice() {
    Close();
    if (m_wakeWrite >= 0 && m_wakeWrite != m_wakeRead) {
        (void)::close(m_wakeWrite);
    }
    if (m_wakeRead >= 0) {
        (void)::close(m_wakeRead);
    }
}

SerialDevice::SerialDevice(SerialDevice&& other) noexcept : SerialDevice() {
    m_fd = std::exchange(other.m_fd, -1);
}

SerialDevice& SerialDevice::operator=(SerialDevice&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

SerialOpenError SerialDevice::Open(std::u16string_view name, std::int32_t baudRate) {
    Close();
    if (const SerialOpenHook hook = g_openHook.load()) {
        hook(name);
    }
    const std::optional<std::string> utf8 = NameToUtf8(name);
    if (name.empty() || !utf8) {
        return SerialOpenError::NoSuchDevice;
    }
    const std::optional<std::string> devicePath = Utf16ToUtf8Strict(DevicePathOf(name));
    if (!devicePath) {
        return SerialOpenError::NoSuchDevice;
    }
    const std::string& path = *devicePath;

    // Non-blocking so that the open does not wait for carrier and reads never block.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return SerialOpenErrorFromSystem(errno);
    }
    OpeningPort opened(fd);

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return SerialOpenErrorFromSystem(errno);
    }
    // TIOCEXCL keeps other users out but root ignores it; the lock holds against every
    // opener that asks for it, root included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return error == EWOULDBLOCK ? SerialOpenError::Busy : SerialOpenErrorFromSystem(error);
    }
    (void)::ioctl(fd, TIOCEXCL);

    MakeRaw(tio);
    if (const std::optional<speed_t> speed = SpeedFor(baudRate)) {
        (void)::cfsetispeed(&tio, *speed);
        (void)::cfsetospeed(&tio, *speed);
    }
    // A port left in cooked mode would translate and swallow frame bytes.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const SerialOpenError error = SerialOpenErrorFromSystem(errno);
        return error == SerialOpenError::None ? SerialOpenError::Other : error;
    }
    (void)::tcflush(fd, TCIOFLUSH);

    m_fd = opened.Release();
    return SerialOpenError::None;
}

bool SerialDevice::IsOpen() const {
    return m_fd >= 0;
}

SerialWaitResult SerialDevice::WaitForInput(int timeoutMs) {
    if (m_fd < 0) {
        return SerialWaitResult::Failed;
    }
    using Clock = std::chrono::steady_clock;
    const bool endless = timeoutMs < 0;
    const bool interruptible = m_wakeRead >= 0;
    if (endless && !interruptible) {
        timeoutMs = kUninterruptibleWaitMs;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        const int wait = endless && interruptible ? -1 : MillisecondsLeft(deadline);
        const int ready = ::poll(fds, interruptible ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return SerialWaitResult::Failed;
        }
        if (ready == 0) {
            return SerialWaitResult::Timeout;
        }
        // A stop outranks input: the reader is about to close the port anyway.
        if (interruptible && fds[1].revents != 0) {
            DrainWake(m_wakeRead);
            return SerialWaitResult::Interrupted;
        }
        if (fds[0].revents & POLLIN) {
            return SerialWaitResult::Ready;
        }
        if (fds[0].revents & POLLHUP) {
            return SerialWaitResult::HungUp;
        }
        return SerialWaitResult::Failed;
    }
}

bool SerialDevice::WaitForInterrupt(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (m_wakeRead < 0) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    for (;;) {
        pollfd pfd{m_wakeRead, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        DrainWake(m_wakeRead);
        return true;
    }
}

void SerialDevice::InterruptWait() {
    if (m_wakeWrite < 0) {
        return;
    }
    const int savedErrno = errno;
    // Eight bytes suit both kinds. A full pipe already holds an interrupt, so EAGAIN is fine.
    const std::uint64_t one = 1;
    while (::write(m_wakeWrite, &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

std::ptrdiff_t SerialDevice::Read(void* buffer, std::size_t capacity) {
    if (m_fd < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, capacity);
        if (got > 0) {
            return got;
        }
        if (got == 0) {
            return capacity == 0 ? 0 : -1;  // end of file: the line hung up
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

SerialWriteResult SerialDevice::WriteAll(const void* bytes, std::size_t count, int timeoutMs) {
    if (m_fd < 0) {
        return SerialWriteResult::NotOpen;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(m_fd, next, count);
        if (written > 0) {
            next += written;
            count -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int left = MillisecondsLeft(deadline);
            if (left <= 0) {
                return SerialWriteResult::TimedOut;
            }
            pollfd pfd{m_fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, left);
            if (ready < 0 && errno != EINTR) {
                return SerialWriteResult::Failed;
            }
            if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                return SerialWriteResult::Failed;
            }
            continue;
        }
        return SerialWriteResult::Failed;
    }
    return SerialWriteResult::Done;
}

void SerialDevice::Close() {
    if (m_fd < 0) {
        return;
    }
    // Output still queued would make the close wait for the driver to send it (up to the
    // tty's closing wait, 30 s by default) or for ever on a stalled adapter.
    (void)::tcflush(m_fd, TCOFLUSH);
    CloseDescriptor(std::exchange(m_fd, -1));
}
