#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "handshake_matcher.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "options.h"
#include "unit_state.h"
#include "wire_output.h"

// The identity behind \m and \i: a plausible SIM card of a Chinese network.
inline constexpr char UNIT_IMSI[] = "460001234567890";
inline constexpr char UNIT_CCID[] = "89860012345678901234";

// How the unit behaves on its line: answers handshakes, stores save requests, restarts, and
// sends traces. Everything it says goes through the wire output; it never touches a file
// descriptor itself.
class Unit {
public:
    Unit(const SimOptions& options, UnitParameters& parameters, WireOutput& output,
         std::mt19937_64& random, SimClock::time_point now);

    // Bytes read from the line, in order.
    void OnInput(const std::uint8_t* bytes, std::size_t count, SimClock::time_point now);

    // A client opened (true) or closed (false) its end of the line.
    void SetConnected(bool connected, SimClock::time_point now);

    // Ends a restart whose time is up and sends a periodic trace when one is due.
    void OnTime(SimClock::time_point now);

    // The next moment OnTime has work to do.
    [[nodiscard]] std::optional<SimClock::time_point> NextDeadline() const;

    [[nodiscard]] bool Restarting() const { return m_restartEnds.has_value(); }
    // Before it is switched on the unit hears nothing and sends nothing.
    [[nodiscard]] bool SwitchedOn(SimClock::time_point now) const {
        return m_switchOnAt.has_value() && now >= *m_switchOnAt;
    }

    // A trace line of the unit's own (its network side reports through it).
    void Trace(std::string_view utf8Text) { SendTrace(utf8Text); }

private:
    // An answer the unit is still thinking about: the report as it stood when the handshake
    // was heard.
    struct PendingAnswer {
        std::string report;
        SimClock::time_point due;
    };

    void OnHandshake(SimClock::time_point now);
    void SendAnswer(const std::string& report);
    // Sends every answer still pending, in order (a save request goes after them).
    void FlushAnswers();
    void OnPayload(const char* payload, SimClock::time_point now);
    void OnSaveRequest(const cJSON* request, SimClock::time_point now);
    void SendTrace(std::string_view utf8Text);
    void StartRestart(SimClock::time_point now);
    void ForgetPartialInput();
    [[nodiscard]] std::string ExpansionTrace() const;
    [[nodiscard]] std::string PeriodicTrace(SimClock::time_point now);

    const SimOptions& m_options;
    UnitParameters& m_parameters;
    WireOutput& m_output;
    std::mt19937_64& m_random;
    HandshakeMatcher m_matcher{std::string_view(HANDSHAKE_TEXT, HANDSHAKE_LENGTH)};
    FrameDecoder m_decoder;
    int m_handshakes = 0;  // since the last restart or connection
    bool m_connected = false;
    SimClock::time_point m_bootTime;
    std::optional<SimClock::time_point> m_restartEnds;
    SimClock::time_point m_nextTrace;
    int m_signal = 23;  // CSQ, wanders with each trace
    std::deque<PendingAnswer> m_answers;
    // Set by the first byte that reaches the unit (at once when it is on from the start).
    std::optional<SimClock::time_point> m_switchOnAt;
    bool m_switchOnLogged = false;
};
