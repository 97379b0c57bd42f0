/*
 * Opens the byte line the simulator talks over, either the master end of a new pseudo-terminal or
 * an existing serial device, and answers questions about its state. Both factories set raw 8N1 and
 * non-blocking mode before handing out a Line; on failure they return null and fill errorText, and
 * UniqueFd closes what was opened. The later queries branch on the kind of line, since only a
 * pseudo-terminal has a client end to look at.
 */
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void MakeRaw(termios& settings) {
    cfmakeraw(&settings);
    // cfmakeraw leaves the stop-bit and hardware flow-control flags as they were, so they are
    // cleared here; CLOCAL makes the line ignore a missing carrier.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

constexpr std::pair<int, speed_t> kRates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

bool BaudConstant(int baud, speed_t& speed) {
    for (const auto& [rate, constant] : kRates) {
        if (rate == baud) {
            speed = constant;
            return true;
        }
    }
    return false;
}

}  // namespace

// The termios constants need not equal the rates they name, hence the table. A speed that is not
// in it gives 0.
int SpeedToBaud(unsigned speed) {
    for (const auto& [rate, constant] : kRates) {
        if (constant == speed) {
            return rate;
        }
    }
    return 0;
}

bool IsSupportedBaud(int baud) {
    speed_t speed = 0;
    return BaudConstant(baud, speed);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // A self-move would otherwise close the descriptor and then keep its stale number.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int UniqueFd::Release() {
    return std::exchange(m_fd, -1);
}

std::unique_ptr<Line> Line::OpenPseudoTerminal(std::string& errorText) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.Get() < 0) {
        errorText = ErrnoText("posix_openpt");
        return nullptr;
    }
    if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
        errorText = ErrnoText("grantpt/unlockpt");
        return nullptr;
    }
    const char* name = ::ptsname(master.Get());
    if (name == nullptr) {
        errorText = ErrnoText("ptsname");
        return nullptr;
    }
    // Copied at once, because ptsname returns a static buffer that a later call may overwrite.
    std::string path = name;
    // Opening and closing the client end once sets raw mode (it outlives the close while
    // the master stays open) and puts the pair into the hung-up state that tells us no
    // client is there yet.
    {
        UniqueFd client(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (client.Get() < 0) {
            errorText = ErrnoText(path);
            return nullptr;
        }
        termios settings{};
        if (::tcgetattr(client.Get(), &settings) != 0) {
            errorText = ErrnoText("tcgetattr " + path);
            return nullptr;
        }
        MakeRaw(settings);
        // Rate() reports 115200 until a client sets another speed.
        cfsetspeed(&settings, B115200);
        if (::tcsetattr(client.Get(), TCSANOW, &settings) != 0) {
            errorText = ErrnoText("tcsetattr " + path);
            return nullptr;
        }
    }
    // From here a read with nothing waiting fails with EAGAIN instead of blocking.
    const int flags = ::fcntl(master.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        errorText = ErrnoText("fcntl");
        return nullptr;
    }
    return std::unique_ptr<Line>(new Line(std::move(master), std::move(path), true));
}

std::unique_ptr<Line> Line::OpenDevice(const std::string& path, int baud, std::string& errorText) {
    speed_t speed = 0;
    if (!BaudConstant(baud, speed)) {
        errorText = "unsupported rate " + std::to_string(baud);
        return nullptr;
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        errorText = ErrnoText(path);
        return nullptr;
    }
    termios settings{};
    if (::tcgetattr(fd.Get(), &settings) != 0) {
        errorText = path + " is not a serial device";
        return nullptr;
    }
    // TIOCEXCL keeps other users out, flock also keeps out root, whom TIOCEXCL lets in.
    if (::ioctl(fd.Get(), TIOCEXCL) != 0 || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        errorText = path + " is in use by another program";
        return nullptr;
    }
    MakeRaw(settings);
    // The settings go in before the flush, so that bytes received at the old rate are dropped
    // rather than read as input.
    if (cfsetspeed(&settings, speed) != 0 || ::tcsetattr(fd.Get(), TCSANOW, &settings) != 0) {
        errorText = ErrnoText(path + ": cannot set " + std::to_string(baud) + " 8N1");
        return nullptr;
    }
    ::tcflush(fd.Get(), TCIOFLUSH);
    return std::unique_ptr<Line>(new Line(std::move(fd), path, false, baud));
}

int Line::Rate() const {
    if (!m_pseudoTerminal) {
        return m_deviceRate;
    }
    // On Linux the master end reads the settings shared with the client end, so this follows
    // whatever speed the client chose.
    termios settings{};
    if (::tcgetattr(m_fd.Get(), &settings) != 0) {
        return 0;
    }
    return SpeedToBaud(cfgetospeed(&settings));
}

bool Line::ClientPresent() const {
    if (!m_pseudoTerminal) {
        return true;
    }
    // POLLHUP is reported even though only POLLIN is asked for, and the zero time-out makes this a
    // snapshot. It relies on the client end having been opened once already; a failed poll counts
    // as no client.
    pollfd probe{m_fd.Get(), POLLIN, 0};
    return ::poll(&probe, 1, 0) >= 0 && (probe.revents & POLLHUP) == 0;
}

void Line::DiscardUndelivered() const {
    if (!m_pseudoTerminal) {
        return;
    }
    // Bytes written to the master wait in the client end's input queue, so the flush is done from
    // that end. Closing it on return restores the hung-up state if no other client is open.
    const UniqueFd client(::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (client.Get() >= 0) {
        ::tcflush(client.Get(), TCIFLUSH);
    }
}
