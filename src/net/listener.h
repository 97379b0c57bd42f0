#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/listen_monitor.h"

// Where to listen: an address and a port; an empty address is every address of the machine,
// IPv4 and IPv6.
struct ListenEndpoint {
    std::string address;
    std::uint16_t port = 0;
};

// "5000", "127.0.0.1:5000", "[::1]:5000", "::1" is not accepted without brackets around it
// and a port. Port 0 asks the system for a free one. Returns the reason when it is no
// endpoint.
[[nodiscard]] std::optional<ListenEndpoint> ParseListenEndpoint(std::string_view text,
                                                                std::string& why);

// The network loop of korvan-cli listen: one thread, standalone Asio. It accepts units over
// TCP (or receives their datagrams over UDP), hands every byte, connection and time-out to
// the monitor, and carries out what the monitor asks (send outon/outoff, close).
class Listener {
public:
    explicit Listener(ListenMonitor& monitor);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds every endpoint; false with the reason when one cannot be bound.
    [[nodiscard]] bool Open(const std::vector<ListenEndpoint>& endpoints, bool udp,
                            std::string& why);
    // The bound addresses as "127.0.0.1:5000" and "[::]:5000".
    [[nodiscard]] std::vector<std::string> LocalAddresses() const;

    // Runs the loop until onTick returns false or Stop is called; onTick runs every tick,
    // after the monitor's own tick, on the loop's thread. A line from a note (a failed
    // accept, say) goes to onNotice.
    void Run(std::chrono::milliseconds tick, const std::function<bool()>& onTick,
             const std::function<void(const std::string&)>& onNotice);

    // From any thread: a command line for the monitor, run on the loop's thread.
    void PostCommand(std::string line);
    // From any thread.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
