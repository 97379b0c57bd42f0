#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/admission.h"
#include "net/packet_splitter.h"
#include "net/packet_template.h"
#include "net/report_gate.h"

using ListenClock = std::chrono::steady_clock;
using ConnectionId = std::uint64_t;

// How long a stream must be quiet before a packet whose wildcard could grow is taken as it
// stands, and before a packet that has begun is given up.
inline constexpr auto PACKET_PAUSE = std::chrono::milliseconds(200);
inline constexpr auto PACKET_PATIENCE = std::chrono::milliseconds(2000);
// How often every connection is looked at for idle time-outs and missing packets.
inline constexpr auto FULL_SCAN_PERIOD = std::chrono::milliseconds(250);
// Heartbeat intervals the period is measured over.
inline constexpr std::size_t HEARTBEAT_WINDOW = 10;
// The period is judged once this many intervals are in.
inline constexpr std::size_t HEARTBEAT_JUDGED_AFTER = 3;
// Off by more than this fraction of the set period is flagged.
inline constexpr double HEARTBEAT_TOLERANCE = 0.10;
// A unit that drops this many connections within the window is flagged.
inline constexpr int FLAP_DROPS = 3;
inline constexpr auto FLAP_WINDOW = std::chrono::seconds(120);
// Without a start-up packet this long after connecting (when one is expected), a connection
// is closed: a unit sends it at once.
inline constexpr auto BOOT_WAIT = std::chrono::seconds(10);
// Refusals, stray datagrams and each kind of flag are said at most once this often; what
// comes in between is said as one count.
inline constexpr auto REPORT_PERIOD = std::chrono::seconds(1);
// A connection with no byte for this long is closed: with the heartbeat period set, three
// periods and half a minute; without, five minutes.
inline constexpr auto IDLE_WITHOUT_PERIOD = std::chrono::seconds(300);

// What the listener knows of the units it expects: their packets and the heartbeat period,
// from a parameter file (all empty without one).
struct ListenExpectation {
    UnitTemplates templates;
    PacketTemplate outOn;
    PacketTemplate outOff;
    int heartbeatPeriod = 0;  // seconds; 0: not set
};

struct ListenLimits {
    std::size_t maxConnections = 1024;
    std::chrono::milliseconds idleTimeout{0};  // 0: from the heartbeat period
};

enum class ListenEventKind {
    Connected,
    Refused,      // over the connection bound
    Registered,   // a start-up packet that matches boot
    WrongBoot,    // the first packet is not boot
    MissingBoot,  // a heartbeat or an input first, or nothing at all
    Heartbeat,
    HeartbeatOff,      // mean period off by more than the tolerance
    HeartbeatBack,     // within the tolerance again
    HeartbeatMissing,  // no heartbeat for two periods
    Input,             // inon / inoff
    Unknown,           // a packet that matches no template
    Oversize,          // input cut at PACKET_BYTE_LIMIT
    Sent,              // outon / outoff sent on a command
    Disconnected,
    IdleClosed,
    Flapping,
    DuplicateSerial,
    CommandError,
    Listing,    // one line of the answer to "list"
    Evicted,    // an unproven connection closed to make room for a newcomer
    Unmatched,  // a datagram from a sender that is no unit, matching no template
};

// Heartbeat period as measured.
struct PeriodFigures {
    std::size_t samples = 0;  // intervals measured (at most HEARTBEAT_WINDOW)
    double mean = 0.0;        // seconds
    double spread = 0.0;      // standard deviation, seconds
};

struct ListenEvent {
    ListenClock::time_point time{};
    ListenEventKind kind = ListenEventKind::Connected;
    ConnectionId connection = 0;
    std::string peer;
    UnitIdentity identity;
    std::string packet;  // the packet's bytes (Unknown, WrongBoot, Input, Sent...)
    std::string text;    // what happened, in words, without the unit's name
    PeriodFigures period;
    bool flag = false;  // something the technician must look at
    // Kinds said at most once per REPORT_PERIOD: how many occurrences this event stands for
    // (1 for the first, said at once; the rest of the period as one count). 0: not counted.
    std::uint64_t count = 0;
};

enum class BootState { Waiting, Good, Wrong, Missing };

// One unit's connection as the listener sees it.
struct UnitConnection {
    ConnectionId id = 0;
    std::string peer;         // "10.1.2.3:40122", "[::1]:40122"
    std::string peerAddress;  // without the port
    ListenClock::time_point connectedAt{};
    ListenClock::time_point lastByteAt{};
    std::optional<ListenClock::time_point> lastHeartbeat;
    std::unique_ptr<PacketSplitter> splitter;
    BootState boot = BootState::Waiting;
    // The last HEARTBEAT_WINDOW intervals in seconds, a ring (a deque would allocate half a
    // kilobyte per unit before the first heartbeat).
    std::array<float, HEARTBEAT_WINDOW> intervals{};
    std::size_t intervalCount = 0;  // how many are in, at most HEARTBEAT_WINDOW
    std::size_t intervalNext = 0;   // where the next goes
    std::uint64_t heartbeats = 0;
    std::uint64_t packets = 0;
    std::uint64_t unknown = 0;
    std::uint64_t bytes = 0;
    std::optional<bool> input;   // last reported
    std::optional<bool> output;  // last switched from here
    bool periodOff = false;
    bool heartbeatMissing = false;
    std::vector<std::string> flags;  // every flag raised, in words, once each
    bool datagrams = false;
    std::size_t watched = 0;  // its place among the monitor's deadlines
    bool closed = false;
    std::string closeReason;
    ListenClock::time_point closedAt{};

    [[nodiscard]] const UnitIdentity& Identity() const { return splitter->Identity(); }
    // The serial number when known, else the peer.
    [[nodiscard]] std::string Name() const;
    [[nodiscard]] PeriodFigures Period() const;
};

// The listener's mind, free of sockets: connections come and go, bytes arrive, time passes,
// commands are typed; out come events, bytes to send and connections to close. The network
// loop feeds it; tests drive it directly.
class ListenMonitor {
public:
    ListenMonitor(ListenExpectation expectation, ListenLimits limits);
    // The splitters refer to the expectation's templates: the monitor stays where it is.
    ListenMonitor(const ListenMonitor&) = delete;
    ListenMonitor& operator=(const ListenMonitor&) = delete;

    // False when the bound on connections is reached and no unproven connection can make
    // room (a Refused event says so). An evicted connection is among TakeCloses.
    [[nodiscard]] bool OnAccept(ConnectionId id, const std::string& peer,
                                const std::string& peerAddress, ListenClock::time_point now,
                                bool datagrams = false);
    void OnBytes(ConnectionId id, std::string_view bytes, ListenClock::time_point now);
    // A whole datagram: one packet.
    void OnDatagram(ConnectionId id, std::string_view bytes, ListenClock::time_point now);
    void OnClosed(ConnectionId id, ListenClock::time_point now, const std::string& why);
    // Over UDP a sender becomes a unit only with a datagram that matches a template (any
    // datagram, on trust, when there are no templates); the others are counted, never kept
    // per sender.
    [[nodiscard]] bool DatagramMakesUnit(std::string_view bytes) const;
    void OnUnmatchedDatagram(const std::string& peer, ListenClock::time_point now);
    // Connections taken from the backlog and closed at once because no descriptor was left.
    void OnShed(std::uint64_t count, ListenClock::time_point now);
    // Pauses, idle time-outs, missing heartbeats and start-up packets.
    void OnTick(ListenClock::time_point now);
    // "on SERIAL", "off SERIAL", "list", "quit"; anything else is a CommandError event.
    void OnCommand(std::string_view line, ListenClock::time_point now);

    struct Outgoing {
        ConnectionId id;
        std::string bytes;
    };
    [[nodiscard]] std::vector<ListenEvent> TakeEvents();
    // The same into a vector the caller keeps: what into held is dropped, and its room is
    // used for the next events, so a steady stream of them allocates no vector per take.
    void TakeEvents(std::vector<ListenEvent>& into);
    [[nodiscard]] std::vector<Outgoing> TakeSends();
    // Connections the monitor wants closed (idle); it has already counted them gone.
    [[nodiscard]] std::vector<ConnectionId> TakeCloses();
    // Connections that ended (closed or timed out), for the record; taken once each. Those
    // that never showed themselves units (no packet matched a template; without templates,
    // no byte came) are only counted: a connect-and-close flood makes no rows.
    [[nodiscard]] std::vector<UnitConnection> TakeEnded();
    [[nodiscard]] std::uint64_t Unrecorded() const { return m_unrecorded; }

    [[nodiscard]] bool QuitRequested() const { return m_quit; }
    [[nodiscard]] const std::map<ConnectionId, UnitConnection>& Connections() const {
        return m_connections;
    }
    [[nodiscard]] const ListenExpectation& Expectation() const { return m_expectation; }
    [[nodiscard]] std::chrono::milliseconds IdleTimeout() const;
    // Every connection still open, for the record at the end (counted as TakeEnded counts).
    [[nodiscard]] std::vector<UnitConnection> TakeOpen();

private:
    // Feeds bytes to the unit's splitter, flushes it when asked, and handles what comes out.
    void Deliver(UnitConnection& unit, std::string_view bytes,
                 std::optional<PacketSplitter::Quiet> flush, ListenClock::time_point now);
    void OnPacket(UnitConnection& unit, Packet packet, ListenClock::time_point now);
    void OnHeartbeat(UnitConnection& unit, ListenClock::time_point now);
    void Emit(const UnitConnection& unit, ListenEventKind kind, ListenClock::time_point now,
              std::string text, bool flag = false, std::string packet = {}, bool gated = false);
    // With the period already worked out (a heartbeat has it at hand).
    void Emit(const UnitConnection& unit, const PeriodFigures& period, ListenEventKind kind,
              ListenClock::time_point now, std::string text, bool flag = false,
              std::string packet = {}, bool gated = false);
    // Flagged events and gated ones pass their kind's ReportGate.
    void Say(ListenEvent event, bool gated);
    void SayHeld(ListenClock::time_point now);
    void Prove(UnitConnection& unit);
    void Flag(UnitConnection& unit, const std::string& words);
    void End(ConnectionId id, ListenClock::time_point now, const std::string& why,
             ListenEventKind kind);
    void SendOutput(std::string_view serial, bool on, ListenClock::time_point now);
    void NoteDrop(const UnitConnection& unit, ListenClock::time_point now);
    [[nodiscard]] bool NoTemplates() const;
    // An open connection by id; null when there is none.
    [[nodiscard]] UnitConnection* Live(ConnectionId id);
    // Sets the unit's deadline from its last byte and heartbeat; Unwatch drops it.
    void Watch(UnitConnection& unit);
    void Unwatch(const UnitConnection& unit);
    [[nodiscard]] static bool Recorded(const UnitConnection& unit, bool proven);

    ListenExpectation m_expectation;
    ListenLimits m_limits;
    Admission m_admission;
    struct HeldReport {
        ReportGate gate{REPORT_PERIOD};
        std::string text;  // the last held one's words
        bool flag = false;
    };
    std::map<ListenEventKind, HeldReport> m_held;
    std::map<ConnectionId, UnitConnection> m_connections;
    // The same by id, hashed, for the look-up at every packet: a walk down the tree of ten
    // thousand cost more than the rest of a heartbeat's handling.
    std::unordered_map<ConnectionId, UnitConnection*> m_byId;
    // When each open connection next has something to be looked at for (idle, a heartbeat
    // missing), side by side: the time-outs look through this small list, not every
    // connection, and a packet moves only its own entry.
    struct Watched {
        ListenClock::time_point due;
        ConnectionId id = 0;
    };
    std::vector<Watched> m_watched;
    std::vector<ListenEvent> m_events;
    std::vector<Outgoing> m_sends;
    std::vector<ConnectionId> m_closes;
    std::vector<UnitConnection> m_ended;
    // Recent drops by unit (serial number, else address), for the flapping flag; bounded.
    std::map<std::string, std::deque<ListenClock::time_point>> m_drops;
    // Live connections by serial number, for the duplicate check without a scan.
    std::multimap<std::string, ConnectionId> m_serials;
    // Connections with bytes waiting for their pause: looked at on every tick; the rest only
    // every FULL_SCAN_PERIOD, for time-outs that count in seconds.
    std::set<ConnectionId> m_waiting;
    std::vector<Packet> m_packets;  // see Deliver
    ListenClock::time_point m_lastScan{};
    std::uint64_t m_unrecorded = 0;
    bool m_quit = false;
};

// A peer's bytes as the listener shows them: the one escaper's form that writes every byte
// above ASCII as \hh too, so a packet reads as the template that would match it and a table
// column counts one byte per character.
[[nodiscard]] std::string EscapedBytes(std::string_view bytes, std::size_t limit = 200);
