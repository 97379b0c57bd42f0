#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "escape_expansion.h"
#include "line.h"
#include "options.h"
#include "unit_state.h"
#include "wire_output.h"

// The unit's side towards its servers: one TCP connection per server slot that has an
// address and a port, opened after every start and restart, the start-up packet first and
// the heartbeat at its period, reconnecting with a growing pause. It switches a simulated
// output on the server's strings and reports a simulated input. Only loopback addresses are
// reached unless the options allow others, so a test can never reach a real server.
class NetworkSide {
public:
    using TraceSink = std::function<void(std::string_view)>;

    NetworkSide(const SimOptions& options, const UnitParameters& parameters, TraceSink trace);
    NetworkSide(const NetworkSide&) = delete;
    NetworkSide& operator=(const NetworkSide&) = delete;
    ~NetworkSide();

    // Call on every pass: drops the connections while the unit restarts and opens them
    // again when it is back; sends the heartbeats and input changes that are due.
    void OnTime(SimClock::time_point now, bool restarting);

    // Descriptors to poll on this pass; their results go back through OnPoll, in order.
    void AppendPollFds(std::vector<pollfd>& fds) const;
    void OnPoll(const pollfd* fds, std::size_t count, SimClock::time_point now);

    [[nodiscard]] std::optional<SimClock::time_point> NextDeadline() const;

    [[nodiscard]] bool OutputOn() const { return m_outputOn; }

private:
    enum class SlotState { Unused, Waiting, Connecting, Connected };
    struct Slot {
        SlotState state = SlotState::Unused;
        UniqueFd socket;
        std::string address;
        int port = 0;
        SimClock::time_point due{};  // Waiting: next attempt; Connected: next heartbeat
        std::chrono::milliseconds pause{0};
        std::string received;   // the tail of what the server sent, to find its strings in
        std::string unsent;     // what a full socket buffer did not take yet
        bool reported = false;  // the present failure is traced once, not at every retry
    };

    void Start(SimClock::time_point now);
    void StopAll();
    void Attempt(std::size_t index, SimClock::time_point now);
    void OnConnected(std::size_t index, SimClock::time_point now);
    void Fail(std::size_t index, const std::string& why, SimClock::time_point now);
    void Send(std::size_t index, const std::string& bytes);
    void OnReadable(std::size_t index, SimClock::time_point now);
    void SetInput(bool on);
    void Trace(std::string_view text);

    const SimOptions& m_options;
    const UnitParameters& m_parameters;
    TraceSink m_trace;
    UnitIdentity m_identity;
    std::array<Slot, 4> m_slots;
    bool m_running = false;
    bool m_outputOn = false;
    bool m_inputOn = false;
    std::optional<SimClock::time_point> m_nextToggle;
    UniqueFd m_signalRead;
    UniqueFd m_signalWrite;
};

// Whether a numeric address names this machine (127.0.0.0/8, ::1, or IPv4 loopback mapped
// into IPv6).
[[nodiscard]] bool IsLoopbackAddress(std::string_view numericAddress);
