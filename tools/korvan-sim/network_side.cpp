/*
 * Runs the server connections from the caller's poll loop, as a small state machine for each slot.
 * OnTime starts the attempts and heartbeats that are due, AppendPollFds lists the descriptors, and
 * OnPoll takes the results of that same list. A slot goes from Waiting through Connecting to
 * Connected, and Fail puts it back to Waiting with a pause. SIGUSR1 flips the simulated input,
 * brought into the loop through a pipe. Addresses and ports are copied at a start, while packet
 * texts and the heartbeat period are read from the parameters at each use.
 */
#include "network_side.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "event_log.h"
#include "unit.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPause = 500ms;
constexpr auto kLongestPause = 30s;
// A server's strings are short; keeping more of its stream than this finds nothing more.
constexpr std::size_t kReceiveTail = 512;
// A server that reads nothing is not worth an unbounded queue.
constexpr std::size_t kUnsentLimit = 64 * 1024;

// A signal handler gets no object, so the write end is kept here as well; a second NetworkSide
// would take the signal over from the first.
int g_inputSignalWrite = -1;

void OnInputSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_inputSignalWrite, &byte, 1);
    errno = savedErrno;
}

// Messages count from 1 and the parameters from 0: "server 1" is addr0 and port0.
std::string SlotName(std::size_t index) {
    return "server " + std::to_string(index + 1);
}

// An empty error means success; the other fields are filled only then.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string numeric;
    std::string error;
};

ResolvedAddress Resolve(std::string host, int port) {
    ResolvedAddress result;
    // getaddrinfo takes an IPv6 address without brackets: [::1] becomes ::1.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        result.error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
        return result;
    }
    std::memcpy(&result.address, found->ai_addr, found->ai_addrlen);
    result.length = found->ai_addrlen;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = found->ai_family == AF_INET6
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
    ::inet_ntop(found->ai_family, raw, text, sizeof text);
    // The loopback check runs on this text, so it judges the address that is connected to, not the
    // name given for it.
    result.numeric = text;
    ::freeaddrinfo(found);
    return result;
}

}  // namespace

bool IsLoopbackAddress(std::string_view numericAddress) {
    const std::string text(numericAddress);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

NetworkSide::NetworkSide(const SimOptions& options, const UnitParameters& parameters,
                         TraceSink trace)
    : m_options(options), m_parameters(parameters), m_trace(std::move(trace)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_signalRead = UniqueFd(fds[0]);
        m_signalWrite = UniqueFd(fds[1]);
        g_inputSignalWrite = fds[1];
        struct sigaction action {};
        action.sa_handler = OnInputSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
    }
}

// The handler is removed before the members close its descriptor, so no signal writes to a number
// that may be in use again.
NetworkSide::~NetworkSide() {
    ::signal(SIGUSR1, SIG_DFL);
    g_inputSignalWrite = -1;
}

void NetworkSide::Trace(std::string_view text) {
    LogEvent(text);
    if (m_trace) {
        m_trace(text);
    }
}

// Runs on the first pass and after each restart; a new address, port or serial number takes effect
// only here. A slot with no address or a port outside 1 to 65535 stays Unused.
void NetworkSide::Start(SimClock::time_point now) {
    m_running = true;
    m_identity = {m_parameters.Text("sn"), m_options.imsi.empty() ? UNIT_IMSI : m_options.imsi,
                  m_options.ccid.empty() ? UNIT_CCID : m_options.ccid};
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        slot = Slot{};
        slot.address = m_parameters.Text("addr" + std::to_string(i));
        slot.port = m_parameters.Number("port" + std::to_string(i));
        if (slot.address.empty() || slot.port <= 0 || slot.port > 65535) {
            continue;
        }
        slot.state = SlotState::Waiting;
        slot.due = now;
        slot.pause = kFirstPause;
    }
    if (m_options.inputToggleMs > 0) {
        m_nextToggle = now + std::chrono::milliseconds(m_options.inputToggleMs);
    }
}

// A fresh Slot drops the socket, the buffers and the pause; m_inputOn and m_outputOn keep their
// values over the restart.
void NetworkSide::StopAll() {
    for (Slot& slot : m_slots) {
        slot = Slot{};
    }
    m_running = false;
    m_nextToggle.reset();
}

void NetworkSide::OnTime(SimClock::time_point now, bool restarting) {
    if (restarting) {
        if (m_running) {
            // A restarting unit's modem drops every connection at once.
            StopAll();
            LogEvent("network: connections dropped for the restart");
        }
        return;
    }
    if (!m_running) {
        Start(now);
    }
    const std::string heartbeat = ExpandEscapes(m_parameters.Text("heartbeat"), m_identity);
    const int period = m_parameters.Number("hbperiod");
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        if (slot.state == SlotState::Waiting && now >= slot.due) {
            Attempt(i, now);
        } else if (slot.state == SlotState::Connected && period > 0 && !heartbeat.empty() &&
                   now >= slot.due) {
            // The next one counts from when this one was due, so the period does not drift.
            slot.due += std::chrono::seconds(period);
            // True when the loop was held up for more than a period. With 60 s and a heartbeat due
            // at 0 s, a pass at 0.2 s sets the next to 60 s; one at 150 s finds 60 s past and sets
            // 210 s, so missed heartbeats do not go out in a burst.
            if (slot.due < now) {
                slot.due = now + std::chrono::seconds(period);
            }
            Send(i, heartbeat);
        }
    }
    if (m_nextToggle && now >= *m_nextToggle) {
        *m_nextToggle += std::chrono::milliseconds(m_options.inputToggleMs);
        SetInput(!m_inputOn);
    }
}

// The name is resolved again on each attempt. Until the end the socket belongs to the local
// UniqueFd, so an early return closes it.
void NetworkSide::Attempt(std::size_t index, SimClock::time_point now) {
    Slot& slot = m_slots[index];
    const ResolvedAddress resolved = Resolve(slot.address, slot.port);
    if (!resolved.error.empty()) {
        Fail(index, resolved.error, now);
        return;
    }
    if (!m_options.allowRemote && !IsLoopbackAddress(resolved.numeric)) {
        if (!slot.reported) {
            Trace(SlotName(index) + " not contacted: " + slot.address +
                  " is not a loopback address (korvan-sim --allow-remote reaches others)");
        }
        // Nothing will change that until the parameters do.
        slot.state = SlotState::Unused;
        return;
    }
    UniqueFd socket(
        ::socket(resolved.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
        Fail(index, std::string("socket: ") + std::strerror(errno), now);
        return;
    }
    const int one = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally reports EINPROGRESS. One that succeeds at once goes through
    // Connecting too: its socket is writable, and OnPoll finishes both the same way.
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&resolved.address),
                  resolved.length) != 0 &&
        errno != EINPROGRESS) {
        Fail(index, std::strerror(errno), now);
        return;
    }
    slot.socket = std::move(socket);
    slot.state = SlotState::Connecting;
}

// Serves failed attempts and lost connections alike. Bytes still queued are dropped, not carried
// over to the next connection.
void NetworkSide::Fail(std::size_t index, const std::string& why, SimClock::time_point now) {
    Slot& slot = m_slots[index];
    slot.socket = UniqueFd();
    slot.received.clear();
    slot.unsent.clear();
    slot.state = SlotState::Waiting;
    if (!slot.reported) {
        Trace(SlotName(index) + " unreachable: " + why);
        slot.reported = true;
    } else {
        LogEvent(SlotName(index) + " still unreachable: " + why);
    }
    // The pause is used first and doubled after: retries come 0.5, 1, 2, 4, 8 and 16 s apart, then
    // 30 s, as 32 is cut to the limit. OnConnected sets it back.
    slot.due = now + slot.pause;
    slot.pause = std::min<std::chrono::milliseconds>(slot.pause * 2, kLongestPause);
}

void NetworkSide::OnConnected(std::size_t index, SimClock::time_point now) {
    Slot& slot = m_slots[index];
    slot.state = SlotState::Connected;
    slot.reported = false;
    slot.pause = kFirstPause;
    Trace(SlotName(index) + " connected");
    const std::string boot = ExpandEscapes(m_parameters.Text("boot"), m_identity);
    if (!boot.empty()) {
        Send(index, boot);
    }
    slot.due = now + std::chrono::seconds(std::max(m_parameters.Number("hbperiod"), 0));
}

void NetworkSide::Send(std::size_t index, const std::string& bytes) {
    Slot& slot = m_slots[index];
    if (slot.unsent.size() + bytes.size() > kUnsentLimit) {
        LogEvent(SlotName(index) + ": the server takes nothing; dropped a packet");
        return;
    }
    // New bytes go behind what is still waiting, so packets keep their order. What a short or
    // failed send leaves is sent by OnPoll once the socket takes more.
    slot.unsent += bytes;
    // One write per packet: a unit sends each packet in one burst.
    const ssize_t n =
        ::send(slot.socket.Get(), slot.unsent.data(), slot.unsent.size(), MSG_NOSIGNAL);
    if (n > 0) {
        slot.unsent.erase(0, static_cast<std::size_t>(n));
    }
    LogEvent(SlotName(index) + " sent \"" + VisibleBytes(bytes) + "\"");
}

// Called for the timer and for SIGUSR1. Only servers connected at this moment are told; nothing is
// queued for the others.
void NetworkSide::SetInput(bool on) {
    m_inputOn = on;
    Trace(on ? "input on" : "input off");
    const std::string packet = ExpandEscapes(m_parameters.Text(on ? "inon" : "inoff"), m_identity);
    if (packet.empty()) {
        return;
    }
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].state == SlotState::Connected) {
            Send(i, packet);
        }
    }
}

void NetworkSide::OnReadable(std::size_t index, SimClock::time_point now) {
    Slot& slot = m_slots[index];
    char buffer[2048];
    // One read a call is enough: poll reports the socket again while data is left.
    const ssize_t n = ::recv(slot.socket.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        const std::string why = n == 0 ? "the server closed the connection" : std::strerror(errno);
        Trace(SlotName(index) + " disconnected: " + why);
        // Set before Fail, which would otherwise trace the same loss again as unreachable.
        slot.reported = true;
        Fail(index, why, now);
        return;
    }
    // Added to the kept tail because TCP may split a string between two reads: OU now and T1 next
    // still give OUT1.
    slot.received.append(buffer, static_cast<std::size_t>(n));
    const std::string on = ExpandEscapes(m_parameters.Text("outon"), m_identity);
    const std::string off = ExpandEscapes(m_parameters.Text("outoff"), m_identity);
    // Each string found switches the output, in the order the server sent them.
    for (;;) {
        // An empty string would be found at 0 each time and the loop would not end, so it counts
        // as absent.
        const std::size_t onAt = on.empty() ? std::string::npos : slot.received.find(on);
        const std::size_t offAt = off.empty() ? std::string::npos : slot.received.find(off);
        if (onAt == std::string::npos && offAt == std::string::npos) {
            break;
        }
        // The string that starts first wins, and off wins a tie. With off at 0 and on at 5, the
        // output goes off, then on in the next round.
        const bool switchOn =
            offAt == std::string::npos || (onAt != std::string::npos && onAt < offAt);
        const std::size_t end = switchOn ? onAt + on.size() : offAt + off.size();
        slot.received.erase(0, end);
        m_outputOn = switchOn;
        Trace(std::string(switchOn ? "output on" : "output off") + " (from " + SlotName(index) +
              ")");
    }
    // Cut only after the search, so a long read is searched in full first.
    if (slot.received.size() > kReceiveTail) {
        slot.received.erase(0, slot.received.size() - kReceiveTail);
    }
}

// Adds the signal pipe and then one entry for each slot whatever its state. OnPoll relies on this
// layout: entry 1 + i is slot i.
void NetworkSide::AppendPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({m_signalRead.Get(), POLLIN, 0});
    for (const Slot& slot : m_slots) {
        short events = 0;
        if (slot.state == SlotState::Connecting) {
            events = POLLOUT;
        } else if (slot.state == SlotState::Connected) {
            events = POLLIN;
            // Asked for only with bytes waiting, as a writable socket would otherwise end each
            // poll at once.
            if (!slot.unsent.empty()) {
                events |= POLLOUT;
            }
        }
        // A negative descriptor is skipped by poll but keeps the places in order.
        fds.push_back({events != 0 ? slot.socket.Get() : -1, events, 0});
    }
}

void NetworkSide::OnPoll(const pollfd* fds, std::size_t count, SimClock::time_point now) {
    if (count < 1 + m_slots.size()) {
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        char drain[16];
        bool any = false;
        // Signals that came since the last read flip the input once together; those during a
        // restart are read and ignored.
        while (::read(m_signalRead.Get(), drain, sizeof drain) > 0) {
            any = true;
        }
        if (any && m_running) {
            SetInput(!m_inputOn);
        }
    }
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        const short revents = fds[1 + i].revents;
        if (fds[1 + i].fd < 0 || revents == 0 || fds[1 + i].fd != slot.socket.Get()) {
            continue;
        }
        if (slot.state == SlotState::Connecting) {
            // A writable socket may also be a failed one: SO_ERROR tells how the connect ended, 0
            // for success.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(slot.socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                Fail(i, std::strerror(error), now);
            } else {
                OnConnected(i, now);
            }
            continue;
        }
        if (slot.state != SlotState::Connected) {
            continue;
        }
        if ((revents & POLLOUT) != 0 && !slot.unsent.empty()) {
            const ssize_t n =
                ::send(slot.socket.Get(), slot.unsent.data(), slot.unsent.size(), MSG_NOSIGNAL);
            if (n > 0) {
                slot.unsent.erase(0, static_cast<std::size_t>(n));
            }
        }
        // A hang-up goes through the read as well: recv gives what the server sent before closing,
        // then the 0 or error that leads to Fail.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            OnReadable(i, now);
        }
    }
}

std::optional<SimClock::time_point> NetworkSide::NextDeadline() const {
    std::optional<SimClock::time_point> next = m_nextToggle;
    if (!m_running) {
        return std::nullopt;  // restarting: the unit's own deadline ends that
    }
    const bool beats = m_parameters.Number("hbperiod") > 0;
    for (const Slot& slot : m_slots) {
        if (slot.state == SlotState::Waiting || (slot.state == SlotState::Connected && beats)) {
            next = next ? std::min(*next, slot.due) : slot.due;
        }
    }
    return next;
}
