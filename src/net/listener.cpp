#include "net/listener.h"

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <charconv>
#include <map>
#include <span>
#include <thread>
#include <unordered_map>

#include "platform/descriptor_limit.h"
#include "platform/readiness_set.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// Each connection's read buffer: small, so ten thousand units cost little memory (it was
// a quarter of what a unit cost at 512). A unit's packets are a few dozen bytes; a longer one, up
// to the packet limit, takes a few reads.
constexpr std::size_t kReadBuffer = 256;
// After an accept fails and nothing could be taken off the backlog, the next attempt waits this
// long instead of spinning.
constexpr auto kAcceptRetry = 200ms;
// Out of descriptors, at most this many waiting connections are closed in one go, so units
// already connected are served in between.
constexpr int kShedBatch = 256;
// The longest the loop lets packets gather before it takes them.
constexpr auto kBatch = 5ms;

template <typename Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
                   std::to_string(endpoint.port());
        }
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

template <typename Endpoint>
std::string AddressText(const Endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// The system's words for an error in UTF-8 (Asio asks Windows for them in the ANSI code page).
std::string ErrorText(const asio::error_code& ec) {
    if (ec.category() == asio::system_category()) {
        return SocketErrorText(ec.value());
    }
    return ec.message();
}

bool OutOfDescriptors(const asio::error_code& ec) {
    // Asio's own category does not compare equal to std::errc.
    return ec == asio::error::no_descriptors ||
           ec == asio::error_code(ENFILE, asio::system_category());
}

}  // namespace

std::optional<ListenEndpoint> ParseListenEndpoint(std::string_view text, std::string& why) {
    ListenEndpoint endpoint;
    std::string_view portText = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string_view::npos) {
            why = "write an IPv6 address in brackets: [" + std::string(host) + "]:PORT";
            return std::nullopt;
        }
        asio::error_code ec;
        asio::ip::make_address(std::string(host), ec);
        if (ec || host.empty()) {
            why = "\"" + std::string(host) + "\" is not an IP address";
            return std::nullopt;
        }
        endpoint.address = std::string(host);
    }
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
        value > 65535) {
        why = "\"" + std::string(portText) + "\" is not a port (0 to 65535)";
        return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(value);
    return endpoint;
}

struct Listener::Impl {
    explicit Impl(ListenMonitor& m) : monitor(m), ticker(io), readiness(io) {}

    struct Session {
        tcp::socket socket;
        // Rare (outon and outoff on a command): a vector, which costs nothing while empty.
        std::vector<std::string> outgoing;
        bool writing = false;
        bool reading = false;
        bool watched = false;  // read when the readiness set reports it, not by Asio's reads
        // A unit's packets are short; a longer one arrives over several reads.
        std::array<char, kReadBuffer> buffer{};
    };

    ListenMonitor& monitor;
    asio::io_context io;
    asio::steady_timer ticker;
    // Where the system has one, the connections are read when it reports them: one wait a wake
    // for all of them and one read per packet, where Asio's reads try again at once after each
    // packet (an empty read for every one).
    ReadinessSet readiness;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<udp::socket>> datagramSockets;
    // Looked up at every packet: hashed, not a tree walk over ten thousand.
    std::unordered_map<ConnectionId, std::unique_ptr<Session>> sessions;
    // UDP: a peer's endpoint is its connection.
    std::map<std::pair<std::size_t, udp::endpoint>, ConnectionId> datagramPeers;
    std::map<ConnectionId, std::pair<std::size_t, udp::endpoint>> datagramIds;
    std::array<char, 65536> datagram{};
    udp::endpoint datagramFrom;
    ConnectionId nextId = 1;
    std::function<void(const std::string&)> notice;
    bool stopped = false;
    SpareDescriptor spare;
    // Said once until an accept succeeds again, not at every retry.
    std::string acceptError;

    void Notice(const std::string& text) {
        if (notice) {
            notice(text);
        }
    }

    void Accept(std::size_t index) {
        tcp::acceptor& acceptor = *acceptors[index];
        acceptor.async_accept([this, index](const asio::error_code& ec, tcp::socket socket) {
            if (stopped) {
                return;
            }
            if (ec) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                // Out of descriptors, the system refuses an accept even with nothing waiting.
                if (OutOfDescriptors(ec)) {
                    const ShedResult shed = Shed(*acceptors[index]);
                    if (shed.closed > 0) {
                        monitor.OnShed(shed.closed, ListenClock::now());
                    }
                    if (shed.drained) {
                        // The next connection wakes the acceptor; no polling meanwhile.
                        acceptors[index]->async_wait(
                            tcp::acceptor::wait_read, [this, index](const asio::error_code& e) {
                                if (!stopped && e != asio::error::operation_aborted) {
                                    Accept(index);
                                }
                            });
                        return;
                    }
                }
                if (const std::string text = ErrorText(ec); text != acceptError) {
                    acceptError = text;
                    Notice("korvan-cli: accepting a connection failed: " + text);
                }
                auto retry = std::make_shared<asio::steady_timer>(io, kAcceptRetry);
                retry->async_wait([this, index, retry](const asio::error_code&) {
                    if (!stopped) {
                        Accept(index);
                    }
                });
                return;
            }
            acceptError.clear();
            OnAccepted(std::move(socket));
            Accept(index);
        });
    }

    // Out of descriptors: the spare one lets each waiting connection be taken and closed, so
    // none is left in the backlog believing it is served.
    struct ShedResult {
        std::uint64_t closed = 0;
        bool drained = false;  // the backlog is empty: the spare was enough
    };
    ShedResult Shed(tcp::acceptor& acceptor) {
        spare.Release();
        ShedResult result;
        asio::error_code ec;
        acceptor.non_blocking(true, ec);
        for (int i = 0; i < kShedBatch; ++i) {
            tcp::socket waiting(io);
            acceptor.accept(waiting, ec);
            if (ec) {
                result.drained = ec == asio::error::would_block || ec == asio::error::try_again;
                break;
            }
            waiting.close(ec);
            ++result.closed;
        }
        spare.Restore();
        return result;
    }

    void OnAccepted(tcp::socket socket) {
        asio::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) {
            return;  // gone before it could be looked at
        }
        const ConnectionId id = nextId++;
        const bool admitted =
            monitor.OnAccept(id, EndpointText(peer), AddressText(peer), ListenClock::now());
        Carry();  // the unproven connection that made room, if any
        if (!admitted) {
            socket.close(ec);
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        socket.non_blocking(true, ec);
        const auto handle = static_cast<std::uintptr_t>(socket.native_handle());
        auto session =
            std::make_unique<Session>(Session{std::move(socket), {}, false, false, false, {}});
        Session& added = *sessions.emplace(id, std::move(session)).first->second;
        if (!readiness.Available()) {
            ReadNext(id, added);
            return;
        }
        // One read at once, as Asio's read makes: a connection that has already sent its packet
        // or closed again (a flood of connect-and-close) is served without entering the set and
        // leaving it, two calls that cost more than the read.
        ReadOnce(id, added);
        const auto kept = sessions.find(id);
        if (kept == sessions.end()) {
            return;
        }
        kept->second->watched = readiness.Add(handle, id);
        if (!kept->second->watched) {
            ReadNext(id, *kept->second);
        }
    }

    // One read without waiting; nothing there yet is no event.
    void ReadOnce(ConnectionId id, Session& session) {
        asio::error_code ec;
        const std::size_t n = session.socket.read_some(asio::buffer(session.buffer), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            Take(id, session, ec, n);
        }
    }

    // One read for each connection the set found readable; bytes left over are reported again at
    // the next wake.
    void OnReady(std::span<const ReadinessSet::Key> ready) {
        for (const ReadinessSet::Key id : ready) {
            if (stopped) {
                return;
            }
            const auto found = sessions.find(id);
            if (found == sessions.end()) {
                continue;  // closed by a packet before it in this wake
            }
            ReadOnce(id, *found->second);
        }
    }

    void WaitRead(ConnectionId id) {
        if (const auto found = sessions.find(id); found != sessions.end()) {
            ReadNext(id, *found->second);
        }
    }

    void ReadNext(ConnectionId id, Session& session) {
        if (session.reading) {
            return;
        }
        session.reading = true;
        // A read, not a wait for readiness: Asio tries it at once and touches the epoll set
        // only when nothing is there, where a wait would change the set every time.
        session.socket.async_read_some(
            asio::buffer(session.buffer),
            [this, id](const asio::error_code& ec, std::size_t n) { OnRead(id, ec, n); });
    }

    void OnRead(ConnectionId id, const asio::error_code& ec, std::size_t n) {
        const auto found = sessions.find(id);
        if (found == sessions.end()) {
            return;
        }
        Session& session = *found->second;
        session.reading = false;
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (Take(id, session, ec, n)) {
            ReadNext(id, session);  // nothing was closed: the session is where it was
        } else {
            WaitRead(id);  // unless the monitor closed this one
        }
    }

    // Hands what one read brought to the monitor: bytes, the unit's close or an error. True when
    // no connection was closed, so the session is where it was.
    bool Take(ConnectionId id, Session& session, const asio::error_code& ec, std::size_t n) {
        if (ec) {
            Drop(id, ec == asio::error::eof ? "the unit closed the connection" : ErrorText(ec));
            return false;
        }
        monitor.OnBytes(id, std::string_view(session.buffer.data(), n), ListenClock::now());
        return !Carry();
    }

    void Drop(ConnectionId id, const std::string& why) {
        monitor.OnClosed(id, ListenClock::now(), why);
        CloseSession(id);
    }

    void CloseSession(ConnectionId id) {
        const auto found = sessions.find(id);
        if (found != sessions.end()) {
            if (found->second->watched) {
                readiness.Remove(
                    static_cast<std::uintptr_t>(found->second->socket.native_handle()));
            }
            asio::error_code ec;
            found->second->socket.shutdown(tcp::socket::shutdown_both, ec);
            found->second->socket.close(ec);
            sessions.erase(found);
        }
        if (const auto d = datagramIds.find(id); d != datagramIds.end()) {
            datagramPeers.erase(d->second);
            datagramIds.erase(d);
        }
    }

    void Write(ConnectionId id, std::string bytes) {
        if (const auto d = datagramIds.find(id); d != datagramIds.end()) {
            asio::error_code ec;
            datagramSockets[d->second.first]->send_to(asio::buffer(bytes), d->second.second, 0, ec);
            return;
        }
        const auto found = sessions.find(id);
        if (found == sessions.end()) {
            return;
        }
        found->second->outgoing.push_back(std::move(bytes));
        PumpWrites(id);
    }

    void PumpWrites(ConnectionId id) {
        const auto found = sessions.find(id);
        if (found == sessions.end() || found->second->writing || found->second->outgoing.empty()) {
            return;
        }
        Session& session = *found->second;
        session.writing = true;
        asio::async_write(session.socket, asio::buffer(session.outgoing.front()),
                          [this, id](const asio::error_code& ec, std::size_t) {
                              const auto again = sessions.find(id);
                              if (again == sessions.end()) {
                                  return;
                              }
                              again->second->writing = false;
                              again->second->outgoing.erase(again->second->outgoing.begin());
                              if (ec) {
                                  Drop(id, ErrorText(ec));
                                  return;
                              }
                              PumpWrites(id);
                          });
    }

    // Carries out what the monitor asked for; true when it closed a connection.
    bool Carry() {
        for (auto& send : monitor.TakeSends()) {
            Write(send.id, std::move(send.bytes));
        }
        const std::vector<ConnectionId> closes = monitor.TakeCloses();
        for (const ConnectionId id : closes) {
            CloseSession(id);
        }
        return !closes.empty();
    }

    void Receive(std::size_t index) {
        udp::socket& socket = *datagramSockets[index];
        socket.async_receive_from(asio::buffer(datagram), datagramFrom,
                                  [this, index](const asio::error_code& ec, std::size_t n) {
                                      if (stopped || ec == asio::error::operation_aborted) {
                                          return;
                                      }
                                      if (!ec) {
                                          OnDatagram(index, n);
                                      }
                                      Receive(index);
                                  });
    }

    void OnDatagram(std::size_t index, std::size_t n) {
        const auto key = std::make_pair(index, datagramFrom);
        auto found = datagramPeers.find(key);
        const auto now = ListenClock::now();
        if (found == datagramPeers.end()) {
            if (!monitor.DatagramMakesUnit(std::string_view(datagram.data(), n))) {
                monitor.OnUnmatchedDatagram(EndpointText(datagramFrom), now);
                return;
            }
            const ConnectionId id = nextId++;
            if (!monitor.OnAccept(id, EndpointText(datagramFrom), AddressText(datagramFrom), now,
                                  true)) {
                return;
            }
            found = datagramPeers.emplace(key, id).first;
            datagramIds.emplace(id, key);
        }
        monitor.OnDatagram(found->second, std::string_view(datagram.data(), n), now);
        Carry();
    }

    void Tick(std::chrono::milliseconds period, const std::function<bool()>& onTick) {
        ticker.expires_after(period);
        ticker.async_wait([this, period, &onTick](const asio::error_code& ec) {
            if (ec || stopped) {
                return;
            }
            monitor.OnTick(ListenClock::now());
            Carry();
            if (!onTick()) {
                StopAll();
                return;
            }
            Tick(period, onTick);
        });
    }

    void StopAll() {
        stopped = true;
        asio::error_code ec;
        ticker.cancel();
        readiness.Cancel();  // the sockets leave the set with it
        for (auto& acceptor : acceptors) {
            acceptor->close(ec);
        }
        for (auto& socket : datagramSockets) {
            socket->close(ec);
        }
        for (auto& [id, session] : sessions) {
            session->socket.close(ec);
        }
        io.stop();
    }
};

Listener::Listener(ListenMonitor& monitor) : m_impl(std::make_unique<Impl>(monitor)) {}

Listener::~Listener() = default;

namespace {

template <typename Handle>
void Prepare(Handle handle, bool stream, asio::error_code& ec) {
    if (const int error = PrepareListeningSocket(static_cast<std::uintptr_t>(handle), stream)) {
        ec = asio::error_code(error, asio::system_category());
    }
}

}  // namespace

bool Listener::Open(const std::vector<ListenEndpoint>& endpoints, bool udp, std::string& why) {
    for (const ListenEndpoint& endpoint : endpoints) {
        std::vector<asio::ip::address> addresses;
        if (endpoint.address.empty()) {
            addresses = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
        } else {
            addresses = {asio::ip::make_address(endpoint.address)};
        }
        std::uint16_t port = endpoint.port;
        bool bound = false;
        std::string lastError;
        for (const auto& address : addresses) {
            asio::error_code ec;
            if (udp) {
                auto socket = std::make_unique<udp::socket>(m_impl->io);
                const udp::endpoint where(address, port);
                socket->open(where.protocol(), ec);
                if (!ec) {
                    Prepare(socket->native_handle(), false, ec);
                }
                if (!ec && address.is_v6()) {
                    socket->set_option(asio::ip::v6_only(true), ec);
                }
                if (!ec) {
                    socket->bind(where, ec);
                }
                if (ec) {
                    lastError = ErrorText(ec);
                    continue;
                }
                port = socket->local_endpoint().port();
                m_impl->datagramSockets.push_back(std::move(socket));
            } else {
                auto acceptor = std::make_unique<tcp::acceptor>(m_impl->io);
                const tcp::endpoint where(address, port);
                acceptor->open(where.protocol(), ec);
                if (!ec) {
                    Prepare(acceptor->native_handle(), true, ec);
                }
                if (!ec && address.is_v6()) {
                    acceptor->set_option(asio::ip::v6_only(true), ec);
                }
                if (!ec) {
                    acceptor->bind(where, ec);
                }
                if (!ec) {
                    acceptor->listen(asio::socket_base::max_listen_connections, ec);
                }
                if (ec) {
                    lastError = ErrorText(ec);
                    continue;
                }
                // Port 0 on every address: the second takes the port the first was given.
                port = acceptor->local_endpoint().port();
                m_impl->acceptors.push_back(std::move(acceptor));
            }
            bound = true;
        }
        if (!bound) {
            why = (endpoint.address.empty() ? std::string("port ") : endpoint.address + " port ") +
                  std::to_string(endpoint.port) + ": " + lastError;
            return false;
        }
    }
    return true;
}

std::vector<std::string> Listener::LocalAddresses() const {
    std::vector<std::string> addresses;
    asio::error_code ec;
    for (const auto& acceptor : m_impl->acceptors) {
        addresses.push_back(EndpointText(acceptor->local_endpoint(ec)));
    }
    for (const auto& socket : m_impl->datagramSockets) {
        addresses.push_back(EndpointText(socket->local_endpoint(ec)) + "/udp");
    }
    return addresses;
}

void Listener::Run(std::chrono::milliseconds tick, const std::function<bool()>& onTick,
                   const std::function<void(const std::string&)>& onNotice) {
    m_impl->notice = onNotice;
    for (std::size_t i = 0; i < m_impl->acceptors.size(); ++i) {
        m_impl->Accept(i);
    }
    for (std::size_t i = 0; i < m_impl->datagramSockets.size(); ++i) {
        m_impl->Receive(i);
    }
    m_impl->Tick(tick, onTick);
    m_impl->readiness.Watch(
        [impl = m_impl.get()](std::span<const ReadinessSet::Key> ready) { impl->OnReady(ready); });
    // Thousands of units each send a few bytes a second: woken for every packet, the loop
    // spends most of its time going to sleep and waking. It waits for the first, takes all that
    // is ready, then lets kBatch pass so the next wake finds many. Events are shown each tick,
    // so the wait is not seen; arrival times stay within kBatch (on Windows a sleep lasts up to
    // a 16 ms timer tick), far inside the 10 % a heartbeat period is judged by.
    asio::io_context& io = m_impl->io;
    while (io.run_one() > 0) {
        io.poll();
        if (!io.stopped()) {
            std::this_thread::sleep_for(kBatch);
        }
    }
}

void Listener::PostCommand(std::string line) {
    asio::post(m_impl->io, [this, line = std::move(line)] {
        if (m_impl->stopped) {
            return;
        }
        m_impl->monitor.OnCommand(line, ListenClock::now());
        m_impl->Carry();
    });
}

void Listener::Stop() {
    asio::post(m_impl->io, [this] { m_impl->StopAll(); });
}
