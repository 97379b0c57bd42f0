/*
 * Turns accepts, received bytes, ticks, closes and typed commands into queued events, sends and
 * closes, which the caller collects through the Take methods. Received bytes go through the
 * connection's splitter in Deliver to OnPacket, which follows its start-up, heartbeat and input
 * state. OnTick does what no arriving byte can set off: it flushes paused input, reports held
 * events and ends connections that kept silent too long. m_connections owns the connections;
 * m_byId, m_watched, m_serials, m_waiting and m_admission refer to them by id, so End has to clear
 * them together.
 */
#include "net/listen_monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "escape/shown_text.h"

namespace {

using namespace std::chrono_literals;

// Distinct units remembered for the flapping flag; beyond it the oldest are forgotten.
constexpr std::size_t kDropMemory = 4096;

double Seconds(ListenClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Written into out as printf's "%.*f" writes it; std::to_chars, which is defined to give the
// same digits, spares the formatting machinery on every heartbeat.
void AppendFixed(std::string& out, double value, int decimals = 1) {
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (ec == std::errc()) {
        out.append(text, end);
        return;
    }
    // Too long for the room: not a number of seconds that happens, but still written.
    const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    // The extra character is room for the NUL that snprintf writes, taken off again by pop_back;
    // max keeps a negative error return from becoming a huge size.
    std::string wide(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::snprintf(wide.data(), wide.size(), "%.*f", decimals, value);
    wide.pop_back();
    out += wide;
}

std::string Fixed(double value, int decimals = 1) {
    std::string text;
    AppendFixed(text, value, decimals);
    return text;
}

// Events kept between two takes: a tick's heartbeats fit; a burst beyond (ten thousand
// units registering at once) is given back rather than held for the listener's life.
constexpr std::size_t kEventRoomKept = 2048;

std::string KindWord(PacketKind kind) {
    switch (kind) {
        case PacketKind::Boot:
            return "start-up packet";
        case PacketKind::Heartbeat:
            return "heartbeat";
        case PacketKind::InputOn:
            return "inon";
        case PacketKind::InputOff:
            return "inoff";
        case PacketKind::Unknown:
            break;
    }
    return "packet";
}

}  // namespace

std::string EscapedBytes(std::string_view bytes, std::size_t limit) {
    return ShownText(bytes, {.keepUtf8 = false, .limit = limit});
}

std::string UnitConnection::Name() const {
    const std::string& serial = Identity().serialNumber;
    return serial.empty() ? peer : serial;
}

// Mean and standard deviation over the filled part of the interval ring; neither depends on order,
// so intervalNext plays no part. Intervals 59 and 61 give mean 60 and spread 1, a single one gives
// spread 0. With none, the early return avoids dividing by zero.
PeriodFigures UnitConnection::Period() const {
    PeriodFigures figures;
    figures.samples = intervalCount;
    if (intervalCount == 0) {
        return figures;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < intervalCount; ++i) {
        sum += intervals[i];
    }
    figures.mean = sum / static_cast<double>(intervalCount);
    double squares = 0.0;
    for (std::size_t i = 0; i < intervalCount; ++i) {
        squares += (intervals[i] - figures.mean) * (intervals[i] - figures.mean);
    }
    figures.spread = std::sqrt(squares / static_cast<double>(intervalCount));
    return figures;
}

ListenMonitor::ListenMonitor(ListenExpectation expectation, ListenLimits limits)
    : m_expectation(std::move(expectation)), m_limits(limits), m_admission(limits.maxConnections) {}

// A timeout set in the limits wins. Otherwise it follows the heartbeat period: 60 s gives 3 * 60 +
// 30 = 210 s, later than the 2 * 60 = 120 s after which OnTick reports a heartbeat missing, so the
// warning has time to come before the close.
std::chrono::milliseconds ListenMonitor::IdleTimeout() const {
    if (m_limits.idleTimeout.count() > 0) {
        return m_limits.idleTimeout;
    }
    if (m_expectation.heartbeatPeriod > 0) {
        return std::chrono::seconds(3 * m_expectation.heartbeatPeriod + 30);
    }
    return IDLE_WITHOUT_PERIOD;
}

void ListenMonitor::Emit(const UnitConnection& unit, ListenEventKind kind,
                         ListenClock::time_point now, std::string text, bool flag,
                         std::string packet, bool gated) {
    Emit(unit, unit.Period(), kind, now, std::move(text), flag, std::move(packet), gated);
}

void ListenMonitor::Emit(const UnitConnection& unit, const PeriodFigures& period,
                         ListenEventKind kind, ListenClock::time_point now, std::string text,
                         bool flag, std::string packet, bool gated) {
    ListenEvent event;
    event.time = now;
    event.kind = kind;
    event.connection = unit.id;
    event.peer = unit.peer;
    event.identity = unit.Identity();
    event.text = std::move(text);
    event.flag = flag;
    event.packet = std::move(packet);
    event.period = period;
    Say(std::move(event), gated);
}

// A plain event is queued as it is. One that is flagged or gated must pass the gate of its kind,
// which all connections share. If it does not, only its text and flag stay, overwriting those held
// before, for SayHeld to report later.
void ListenMonitor::Say(ListenEvent event, bool gated) {
    if (!event.flag && !gated) {
        m_events.push_back(std::move(event));
        return;
    }
    HeldReport& held = m_held[event.kind];
    if (!held.gate.Pass(event.time)) {
        held.text = std::move(event.text);
        held.flag = event.flag;
        return;
    }
    event.count = 1;
    m_events.push_back(std::move(event));
}

void ListenMonitor::SayHeld(ListenClock::time_point now) {
    for (auto& [kind, held] : m_held) {
        const std::uint64_t count = held.gate.Due(now);
        if (count == 0) {
            continue;
        }
        // One line for many connections: it names none of them.
        ListenEvent event;
        event.time = now;
        event.kind = kind;
        event.text = held.text;
        event.flag = held.flag;
        event.count = count;
        m_events.push_back(std::move(event));
    }
}

void ListenMonitor::Prove(UnitConnection& unit) {
    m_admission.Prove(unit.id);
}

// Keeps each text once, in the order first raised. A flag is not taken off when the trouble
// passes, so it still shows in the connection's record.
void ListenMonitor::Flag(UnitConnection& unit, const std::string& words) {
    if (std::find(unit.flags.begin(), unit.flags.end(), words) == unit.flags.end()) {
        unit.flags.push_back(words);
    }
}

bool ListenMonitor::NoTemplates() const {
    return std::all_of(m_expectation.templates.byKind.begin(), m_expectation.templates.byKind.end(),
                       [](const PacketTemplate& t) { return t.Empty(); });
}

bool ListenMonitor::OnAccept(ConnectionId id, const std::string& peer,
                             const std::string& peerAddress, ListenClock::time_point now,
                             bool datagrams) {
    const Admission::Verdict verdict = m_admission.Arrive(id, now);
    if (verdict.evicted) {
        m_closes.push_back(*verdict.evicted);
        End(*verdict.evicted, now,
            NoTemplates() ? "closed: heard from longest ago, and a newcomer needed its place "
                            "(--max-units; without --expect no peer is known as a unit)"
                          : "closed: not known as a unit yet, and a newcomer needed its place "
                            "(--max-units)",
            ListenEventKind::Evicted);
    }
    if (!verdict.admitted) {
        ListenEvent refused;
        refused.time = now;
        refused.kind = ListenEventKind::Refused;
        refused.connection = id;
        refused.peer = peer;
        refused.text = "refused: " + std::to_string(m_limits.maxConnections) +
                       " units are connected, the most this listener takes (--max-units)";
        refused.flag = true;
        Say(std::move(refused), true);
        return false;
    }
    UnitConnection unit;
    unit.id = id;
    unit.peer = peer;
    unit.peerAddress = peerAddress;
    unit.connectedAt = now;
    unit.lastByteAt = now;
    unit.datagrams = datagrams;
    unit.splitter = std::make_unique<PacketSplitter>(m_expectation.templates);
    auto& placed = m_connections[id] = std::move(unit);
    // m_byId points into m_connections, so an entry must not outlive the connection it points to:
    // End erases the pointer first, and TakeOpen clears both.
    m_byId[id] = &placed;
    Watch(placed);
    // A sender became a unit by a datagram that matched; with nothing to match, it is taken
    // on trust while it is heard from.
    if (datagrams && NoTemplates()) {
        m_admission.Trust(id, now);
    } else if (datagrams) {
        Prove(placed);
    }
    Emit(placed, ListenEventKind::Connected, now, "connected");
    return true;
}

// Tries the datagram on a splitter of its own, so a sender that is no unit leaves no state behind.
// One packet of a known kind is enough. The cut to PACKET_BYTE_LIMIT matches the one in
// OnDatagram, so both read the same bytes.
bool ListenMonitor::DatagramMakesUnit(std::string_view bytes) const {
    if (NoTemplates()) {
        return true;  // nothing to tell units by: every packet is shown as it comes
    }
    PacketSplitter splitter(m_expectation.templates);
    std::vector<Packet> packets = splitter.Feed(bytes.substr(0, PACKET_BYTE_LIMIT));
    for (Packet& p : splitter.Flush(PacketSplitter::Quiet::Patience)) {
        packets.push_back(std::move(p));
    }
    return std::any_of(packets.begin(), packets.end(),
                       [](const Packet& p) { return p.kind != PacketKind::Unknown; });
}

void ListenMonitor::OnUnmatchedDatagram(const std::string& peer, ListenClock::time_point now) {
    ListenEvent event;
    event.time = now;
    event.kind = ListenEventKind::Unmatched;
    event.peer = peer;
    event.text = "datagram from a sender that is no unit: it matches no template";
    event.flag = true;
    Say(std::move(event), true);
}

// Says each refusal on its own so that the gate sees every one. They share the Refused gate with
// OnAccept's refusals, so a held report may cover both sorts under the text of the latest.
void ListenMonitor::OnShed(std::uint64_t count, ListenClock::time_point now) {
    for (std::uint64_t i = 0; i < count; ++i) {
        ListenEvent event;
        event.time = now;
        event.kind = ListenEventKind::Refused;
        event.text = "refused: no file descriptor left (the system's limit on open files)";
        event.flag = true;
        Say(std::move(event), true);
    }
}

// Null for an id that is unknown or already ended. Callers must expect that, since bytes may still
// be handed in for a connection this class ended a moment ago.
UnitConnection* ListenMonitor::Live(ConnectionId id) {
    const auto found = m_byId.find(id);
    return found == m_byId.end() || found->second->closed ? nullptr : found->second;
}

void ListenMonitor::OnBytes(ConnectionId id, std::string_view bytes, ListenClock::time_point now) {
    UnitConnection* const live = Live(id);
    if (live == nullptr) {
        return;
    }
    UnitConnection& unit = *live;
    unit.lastByteAt = now;
    unit.bytes += bytes.size();
    if (!bytes.empty() && NoTemplates()) {
        m_admission.Trust(id, now);  // nothing to tell units by: a peer that speaks is one
    }
    Deliver(unit, bytes, std::nullopt, now);
    // OnTick looks for pauses only in m_waiting, so a connection with unfinished bytes has to be
    // listed there, or they would sit until more bytes came or it ended.
    if (unit.splitter->Pending()) {
        m_waiting.insert(id);
    } else {
        m_waiting.erase(id);
    }
}

void ListenMonitor::OnDatagram(ConnectionId id, std::string_view bytes,
                               ListenClock::time_point now) {
    UnitConnection* const live = Live(id);
    if (live == nullptr) {
        return;
    }
    UnitConnection& unit = *live;
    unit.lastByteAt = now;
    unit.bytes += bytes.size();
    if (NoTemplates()) {
        m_admission.Trust(id, now);
    }
    // A datagram is one packet: what the stream reading makes of it alone, at once.
    Deliver(unit, bytes.substr(0, PACKET_BYTE_LIMIT), PacketSplitter::Quiet::Patience, now);
}

// Without flush, an unfinished rest stays in the splitter for the next bytes. OnTick passes no
// bytes and a Pause or Patience to get it out after silence; OnDatagram and End use Patience at
// once. Callers that bring bytes set lastByteAt first, because Watch derives the deadline from it.
void ListenMonitor::Deliver(UnitConnection& unit, std::string_view bytes,
                            std::optional<PacketSplitter::Quiet> flush,
                            ListenClock::time_point now) {
    // The packets pass through a vector kept here, so a heartbeat allocates none; one
    // delivered while another is handled would find it taken and get its own.
    std::vector<Packet> packets = std::move(m_packets);
    packets.clear();
    unit.splitter->Feed(bytes, packets);
    if (flush) {
        unit.splitter->Flush(*flush, packets);
    }
    for (Packet& packet : packets) {
        OnPacket(unit, std::move(packet), now);
    }
    Watch(unit);  // a byte or a heartbeat came: its deadline moves
    m_packets = std::move(packets);
}

// Stores the earlier of two deadlines: the idle time after the last byte, and two heartbeat
// periods after the last heartbeat, or after connecting if none came. With a period of 60 s, the
// derived idle time of 210 s and both last seen at 100 s, that is min(310, 220) = 220 s. Once a
// heartbeat is marked missing only the idle deadline counts, or the past one would bring the
// connection up in each scan.
void ListenMonitor::Watch(UnitConnection& unit) {
    auto due = unit.lastByteAt + IdleTimeout();
    const int set = m_expectation.heartbeatPeriod;
    if (set > 0 && !m_expectation.templates.Of(PacketKind::Heartbeat).Empty() &&
        !unit.heartbeatMissing) {
        due = std::min(
            due, unit.lastHeartbeat.value_or(unit.connectedAt) + std::chrono::seconds(2 * set));
    }
    if (unit.watched < m_watched.size() && m_watched[unit.watched].id == unit.id) {
        m_watched[unit.watched].due = due;
        return;
    }
    unit.watched = m_watched.size();
    m_watched.push_back({due, unit.id});
}

// Fills the gap with the last entry so that nothing else shifts: removing A from A, B, C leaves C,
// B, and C's connection is told its new slot 0. That lookup needs the moved connection in m_byId,
// so a connection must leave m_watched before it leaves m_byId.
void ListenMonitor::Unwatch(const UnitConnection& unit) {
    const std::size_t slot = unit.watched;
    if (slot >= m_watched.size() || m_watched[slot].id != unit.id) {
        return;
    }
    if (slot + 1 < m_watched.size()) {
        m_watched[slot] = m_watched.back();
        m_byId.at(m_watched[slot].id)->watched = slot;
    }
    m_watched.pop_back();
}

// While boot is Waiting and a start-up template exists, the first packet settles the start: a
// start-up packet makes it Good and proves the unit, an unknown one makes it Wrong, another kind
// Missing. After Wrong or Missing no later packet proves a stream connection, so OnTick closes it
// once BOOT_WAIT is over. Without that template, a packet of a known kind proves it.
void ListenMonitor::OnPacket(UnitConnection& unit, Packet packet, ListenClock::time_point now) {
    ++unit.packets;
    // Escaped only where an event shows it: not for the heartbeats that are most packets.
    const auto shown = [&packet] { return EscapedBytes(packet.bytes); };
    const bool expectBoot = !m_expectation.templates.Of(PacketKind::Boot).Empty();
    if (unit.boot == BootState::Waiting && expectBoot) {
        if (packet.kind == PacketKind::Boot) {
            unit.boot = BootState::Good;
            Prove(unit);
            const UnitIdentity& id = unit.Identity();
            std::string text = "registered from " + unit.peerAddress;
            if (!id.imsi.empty()) {
                text += " with IMSI " + id.imsi;
            }
            if (!id.ccid.empty()) {
                text += id.imsi.empty() ? " with CCID " : ", CCID ";
                text += id.ccid;
            }
            Emit(unit, ListenEventKind::Registered, now, text, false, shown());
            // Two connections with one serial number: a copied configuration, or a unit
            // whose old connection the network has not dropped yet.
            if (!id.serialNumber.empty()) {
                // Searched before this unit's own entry is added, so the range holds earlier ones:
                // the third connection with one serial number gives two events, one for each of
                // the others, and all three carry the flag.
                const auto [first, last] = m_serials.equal_range(id.serialNumber);
                for (auto it = first; it != last; ++it) {
                    const auto other = m_connections.find(it->second);
                    if (other == m_connections.end() || other->first == unit.id) {
                        continue;
                    }
                    Flag(unit, "duplicate serial number");
                    Flag(other->second, "duplicate serial number");
                    Emit(unit, ListenEventKind::DuplicateSerial, now,
                         "serial number also connected from " + other->second.peer, true);
                }
                m_serials.emplace(id.serialNumber, unit.id);
            }
            return;
        }
        if (packet.kind == PacketKind::Unknown) {
            unit.boot = BootState::Wrong;
            Flag(unit, "wrong start-up packet");
            ++unit.unknown;
            Emit(unit, ListenEventKind::WrongBoot, now,
                 "wrong start-up packet: does not match boot", true, shown());
            return;
        }
        // There is no return here: the packet is still handled below as what it is, so a first
        // heartbeat gives a MissingBoot event and then a heartbeat event.
        unit.boot = BootState::Missing;
        Flag(unit, "no start-up packet");
        Emit(unit, ListenEventKind::MissingBoot, now,
             "no start-up packet: the first packet is a " + KindWord(packet.kind), true, shown());
    }
    if (!expectBoot && packet.kind != PacketKind::Unknown) {
        Prove(unit);
    }
    switch (packet.kind) {
        case PacketKind::Boot:
            // Only reported: unit.boot stays as the first packet left it, also when that was Wrong
            // or Missing.
            Emit(unit, ListenEventKind::Registered, now, "start-up packet again", false, shown());
            return;
        case PacketKind::Heartbeat:
            OnHeartbeat(unit, now);
            return;
        case PacketKind::InputOn:
        case PacketKind::InputOff:
            unit.input = packet.kind == PacketKind::InputOn;
            Emit(unit, ListenEventKind::Input, now, *unit.input ? "input on" : "input off", false,
                 shown());
            return;
        case PacketKind::Unknown:
            break;
    }
    ++unit.unknown;
    if (packet.cut) {
        Flag(unit, "oversize input");
        Emit(unit, ListenEventKind::Oversize, now,
             "more than " + std::to_string(PACKET_BYTE_LIMIT) +
                 " bytes without a packet boundary: cut",
             true, shown());
        return;
    }
    // What a peer that has not shown itself a unit sends is counted, not shown piece by piece.
    Emit(unit, ListenEventKind::Unknown, now, "packet", false, shown(),
         !m_admission.Proven(unit.id));
}

// The first heartbeat only sets the start, so n heartbeats give n - 1 intervals, of which the ring
// keeps the newest HEARTBEAT_WINDOW. Heartbeats at 0, 59 and 120 s give "heartbeat every 60.0 s
// ±1.00 (set: 60 s)". Clearing heartbeatMissing lets Watch set a heartbeat deadline again, so the
// next gap is reported too.
void ListenMonitor::OnHeartbeat(UnitConnection& unit, ListenClock::time_point now) {
    if (unit.lastHeartbeat) {
        unit.intervals[unit.intervalNext] = static_cast<float>(Seconds(now - *unit.lastHeartbeat));
        unit.intervalNext = (unit.intervalNext + 1) % HEARTBEAT_WINDOW;
        unit.intervalCount = std::min(unit.intervalCount + 1, HEARTBEAT_WINDOW);
    }
    unit.lastHeartbeat = now;
    ++unit.heartbeats;
    unit.heartbeatMissing = false;
    const PeriodFigures figures = unit.Period();
    const int set = m_expectation.heartbeatPeriod;
    std::string text = "heartbeat";
    if (figures.samples > 0) {
        text.reserve(48);  // "heartbeat every 60.2 s ±0.31 (set: 60 s)": one allocation
        text += " every ";
        AppendFixed(text, figures.mean);
        text += " s";
        if (figures.samples > 1) {
            text += " ±";
            AppendFixed(text, figures.spread, 2);
        }
        if (set > 0) {
            char number[16];
            text += " (set: ";
            text.append(number, std::to_chars(number, number + sizeof number, set).ptr);
            text += " s)";
        }
    }
    Emit(unit, figures, ListenEventKind::Heartbeat, now, std::move(text));
    // Without a set period, or with fewer than HEARTBEAT_JUDGED_AFTER intervals, there is no
    // verdict and periodOff stays as it was.
    if (set <= 0 || figures.samples < HEARTBEAT_JUDGED_AFTER) {
        return;
    }
    // Judged on the mean, not on the last interval. With 60 s set and the 10 % the texts name, a
    // mean of 66.5 s is off and 65.5 s is not. Events come only when the verdict changes.
    const bool off = std::abs(figures.mean - set) > HEARTBEAT_TOLERANCE * set;
    if (off && !unit.periodOff) {
        Flag(unit, "heartbeat period off");
        Emit(unit, ListenEventKind::HeartbeatOff, now,
             "heartbeat every " + Fixed(figures.mean) + " s, off the set " + std::to_string(set) +
                 " s by more than 10 %",
             true);
    } else if (!off && unit.periodOff) {
        Emit(unit, ListenEventKind::HeartbeatBack, now,
             "heartbeat period back within 10 % of " + std::to_string(set) + " s");
    }
    unit.periodOff = off;
}

void ListenMonitor::OnTick(ListenClock::time_point now) {
    // Deliver does not touch m_waiting, so the iterator stays valid across it. Calling End inside
    // this loop would erase from the set under it.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const auto found = m_byId.find(*it);
        if (found == m_byId.end() || !found->second->splitter->Pending()) {
            it = m_waiting.erase(it);
            continue;
        }
        UnitConnection& unit = *found->second;
        const auto quiet = now - unit.lastByteAt;
        // From PACKET_PAUSE on the splitter is flushed with Pause, from PACKET_PATIENCE on with
        // Patience. What it still keeps after a Pause stays listed and is tried again next tick.
        if (quiet >= PACKET_PAUSE) {
            Deliver(unit, {},
                    quiet >= PACKET_PATIENCE ? PacketSplitter::Quiet::Patience
                                             : PacketSplitter::Quiet::Pause,
                    now);
        }
        it = unit.splitter->Pending() ? std::next(it) : m_waiting.erase(it);
    }
    SayHeld(now);
    // Held reports and pauses are served on each tick; what follows runs at most once per
    // FULL_SCAN_PERIOD. The first test lets a now earlier than the last scan through, since the
    // negative difference alone would put scans off until time caught up.
    if (now >= m_lastScan && now - m_lastScan < FULL_SCAN_PERIOD) {
        return;
    }
    m_lastScan = now;
    // A unit sends its start-up packet at once; a connection that has not within the wait is
    // no unit, or one that must start again, and its place may be wanted.
    if (!m_expectation.templates.Of(PacketKind::Boot).Empty()) {
        for (const ConnectionId id : m_admission.UnprovenSince(now - BOOT_WAIT)) {
            const auto found = m_connections.find(id);
            if (found == m_connections.end() || found->second.datagrams) {
                continue;
            }
            // Wrong is kept, so the record still tells a wrong start-up packet from none.
            found->second.boot =
                found->second.boot == BootState::Wrong ? BootState::Wrong : BootState::Missing;
            Flag(found->second, "no start-up packet");
            m_closes.push_back(id);
            End(id, now,
                "closed: no start-up packet within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(BOOT_WAIT).count()) +
                    " s",
                ListenEventKind::MissingBoot);
        }
    }
    const auto idle = IdleTimeout();
    // Only connections whose deadline has come are looked at, in the order of their ids as a
    // walk over all would take them; the rest have nothing to say yet.
    std::vector<ConnectionId> due;
    // Reads only the compact m_watched, not the connections. Unwatch moves entries about, hence
    // the sort below.
    for (const Watched& watched : m_watched) {
        if (watched.due <= now) {
            due.push_back(watched.id);
        }
    }
    std::sort(due.begin(), due.end());
    std::vector<ConnectionId> idleOnes;
    for (const ConnectionId id : due) {
        UnitConnection* const live = Live(id);
        if (live == nullptr) {
            continue;
        }
        UnitConnection& unit = *live;
        const auto quiet = now - unit.lastByteAt;
        const int set = m_expectation.heartbeatPeriod;
        const bool expectBeat =
            set > 0 && !m_expectation.templates.Of(PacketKind::Heartbeat).Empty();
        if (expectBeat && !unit.heartbeatMissing) {
            const auto since = unit.lastHeartbeat.value_or(unit.connectedAt);
            // Strictly more than two periods, while Watch makes the connection due at exactly two:
            // with 60 s, a scan at 120 s finds nothing to say, sets the same deadline again, and a
            // later scan reports it.
            if (now - since > std::chrono::seconds(2 * set)) {
                unit.heartbeatMissing = true;
                Flag(unit, "heartbeat missing");
                Emit(unit, ListenEventKind::HeartbeatMissing, now,
                     "no heartbeat for " + Fixed(Seconds(now - since)) +
                         " s (set: " + std::to_string(set) + " s)",
                     true);
            }
        }
        if (quiet >= idle) {
            idleOnes.push_back(id);
        }
        // Moves the deadline on. After a missing heartbeat it becomes the idle one, so a
        // connection that stays silent is left alone until then.
        Watch(unit);
    }
    // Ended after the loop, so the missing-heartbeat events of this scan all come before its first
    // idle close.
    for (const ConnectionId id : idleOnes) {
        m_closes.push_back(id);
        End(id, now,
            "closed: nothing received for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                " s",
            ListenEventKind::IdleClosed);
    }
}

// Does nothing for a connection End has already removed, such as one queued in m_closes, so a
// close reported twice gives one event.
void ListenMonitor::OnClosed(ConnectionId id, ListenClock::time_point now, const std::string& why) {
    End(id, now, why, ListenEventKind::Disconnected);
}

// The order of steps matters. Leftover bytes come first, because Deliver may register a serial
// number, prove the unit and put it back on the watch list, and the later steps read or undo all
// of that. Proven is asked before Leave forgets the answer, and the event and the drop are noted
// before the unit is moved away. A second call for the same id returns at once.
void ListenMonitor::End(ConnectionId id, ListenClock::time_point now, const std::string& why,
                        ListenEventKind kind) {
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || found->second.closed) {
        return;
    }
    UnitConnection& unit = found->second;
    // What was still waiting for its pause is what the unit sent last.
    if (unit.splitter->Pending()) {
        Deliver(unit, {}, PacketSplitter::Quiet::Patience, now);
    }
    m_waiting.erase(id);
    Unwatch(unit);
    // Other connections may share the serial number, so only the pair with this id goes. An empty
    // serial number matches no entry, as OnPacket adds none.
    const auto [first, last] = m_serials.equal_range(unit.Identity().serialNumber);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            m_serials.erase(it);
            break;
        }
    }
    // A peer that leaves before it has shown itself a unit (a connect-and-close flood) is
    // counted with the others, not said one by one.
    const bool proven = m_admission.Proven(id);
    m_admission.Leave(id);
    unit.closed = true;
    unit.closeReason = why;
    unit.closedAt = now;
    const bool flagged = kind == ListenEventKind::IdleClosed ||
                         kind == ListenEventKind::MissingBoot || kind == ListenEventKind::Evicted;
    Emit(unit, kind, now, why, flagged, {}, !proven);
    NoteDrop(unit, now);
    if (Recorded(unit, proven)) {
        m_ended.push_back(std::move(unit));
    } else {
        ++m_unrecorded;
    }
    m_byId.erase(id);
    m_connections.erase(found);
}

// Counts ended connections per serial number, or per peerAddress for those without one, so drops
// add up across reconnects. Times are appended as they come, so those that have left FLAP_WINDOW
// are taken from the front.
void ListenMonitor::NoteDrop(const UnitConnection& unit, ListenClock::time_point now) {
    const std::string key =
        unit.Identity().serialNumber.empty() ? unit.peerAddress : unit.Identity().serialNumber;
    auto& drops = m_drops[key];
    drops.push_back(now);
    while (!drops.empty() && now - drops.front() > FLAP_WINDOW) {
        drops.pop_front();
    }
    // Equality rather than at least: a count that goes on climbing is not reported at every
    // further drop. It is reported again when old drops have left the window and the count lands
    // on FLAP_DROPS anew.
    if (static_cast<int>(drops.size()) == FLAP_DROPS) {
        ListenEvent event;
        event.time = now;
        event.kind = ListenEventKind::Flapping;
        event.connection = unit.id;
        event.peer = unit.peer;
        event.identity = unit.Identity();
        event.flag = true;
        event.text =
            "connects and drops repeatedly: " + std::to_string(FLAP_DROPS) +
            " connections ended within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FLAP_WINDOW).count()) +
            " s";
        Say(std::move(event), true);
    }
    if (m_drops.size() > kDropMemory) {
        // Forget the unit whose last drop is oldest.
        auto oldest = m_drops.begin();
        // One call adds at most one key, so erasing one entry brings the map back to the limit. An
        // entry without drops counts as older than one with some.
        for (auto it = m_drops.begin(); it != m_drops.end(); ++it) {
            if (it->second.empty() ||
                (!oldest->second.empty() && it->second.back() < oldest->second.back())) {
                oldest = it;
            }
        }
        m_drops.erase(oldest);
    }
}

// Queues the command for each open connection with this serial number, duplicates included. It
// walks m_connections, as m_serials lists only those registered by a first start-up packet. The
// bytes are rendered from each connection's own identity, and unit.output records what was asked
// for, not a confirmed state.
void ListenMonitor::SendOutput(std::string_view serial, bool on, ListenClock::time_point now) {
    const PacketTemplate& command = on ? m_expectation.outOn : m_expectation.outOff;
    const char* key = on ? "outon" : "outoff";
    ListenEvent error;
    error.time = now;
    error.kind = ListenEventKind::CommandError;
    if (command.Empty()) {
        error.text =
            std::string("no ") + key + " to send: give --expect a parameter file that sets it";
        m_events.push_back(std::move(error));
        return;
    }
    bool sent = false;
    for (auto& [id, unit] : m_connections) {
        if (unit.closed || unit.Identity().serialNumber != serial) {
            continue;
        }
        const std::string bytes = command.Render(unit.Identity());
        m_sends.push_back({id, bytes});
        unit.output = on;
        Emit(unit, ListenEventKind::Sent, now, std::string("sent ") + key, false,
             EscapedBytes(bytes));
        sent = true;
    }
    if (!sent) {
        error.text = "no unit " + EscapedBytes(serial, 64) + " is connected";
        m_events.push_back(std::move(error));
    }
}

// Splits the trimmed line at its first space: "on  A1" gives "on" and "A1", and "on A 1" looks for
// the serial number "A 1". A word without its argument, or list and quit with one, falls through
// to the error that names the commands. A blank line is ignored.
void ListenMonitor::OnCommand(std::string_view line, ListenClock::time_point now) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return;
    }
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    std::string_view argument = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!argument.empty() && argument.front() == ' ') {
        argument.remove_prefix(1);
    }
    if ((word == "on" || word == "off") && !argument.empty()) {
        SendOutput(argument, word == "on", now);
        return;
    }
    if (word == "list" && argument.empty()) {
        for (const auto& [id, unit] : m_connections) {
            if (!unit.closed) {
                Emit(unit, ListenEventKind::Listing, now,
                     "connected for " + Fixed(Seconds(now - unit.connectedAt)) + " s, " +
                         std::to_string(unit.heartbeats) + " heartbeats");
            }
        }
        if (m_connections.empty()) {
            ListenEvent none;
            none.time = now;
            none.kind = ListenEventKind::Listing;
            none.text = "no unit is connected";
            m_events.push_back(std::move(none));
        }
        return;
    }
    if (word == "quit" && argument.empty()) {
        m_quit = true;
        return;
    }
    ListenEvent error;
    error.time = now;
    error.kind = ListenEventKind::CommandError;
    error.text =
        "commands: on SERIAL, off SERIAL, list, quit (not \"" + EscapedBytes(line, 64) + "\")";
    m_events.push_back(std::move(error));
}

std::vector<ListenEvent> ListenMonitor::TakeEvents() {
    return std::exchange(m_events, {});
}

// Swaps instead of moving, so the caller's emptied vector becomes the next queue and two buffers
// take turns. What into held before is lost.
void ListenMonitor::TakeEvents(std::vector<ListenEvent>& into) {
    into.clear();
    if (into.capacity() > kEventRoomKept) {
        into = {};
    }
    std::swap(into, m_events);
}

std::vector<ListenMonitor::Outgoing> ListenMonitor::TakeSends() {
    return std::exchange(m_sends, {});
}

// The connections behind these ids have already left m_connections, so the caller has to find what
// to close by the id alone.
std::vector<ConnectionId> ListenMonitor::TakeCloses() {
    return std::exchange(m_closes, {});
}

std::vector<UnitConnection> ListenMonitor::TakeEnded() {
    return std::exchange(m_ended, {});
}

// A wrong start-up packet counts in both packets and unknown, so an unproven connection with 3
// packets and 3 unknown is not recorded, while 3 with 2 unknown is.
bool ListenMonitor::Recorded(const UnitConnection& unit, bool proven) {
    // A packet that matched a template is a unit's, however wrong its start: a technician
    // looks for it in the record.
    return proven || unit.packets > unit.unknown;
}

// Hands over the connections still open, without events, closes or a flush of unfinished bytes.
// Proven has to be asked before m_admission is cleared. The indexes are emptied along with the
// map, since they refer to units that have been moved away.
std::vector<UnitConnection> ListenMonitor::TakeOpen() {
    std::vector<UnitConnection> open;
    for (auto& [id, unit] : m_connections) {
        if (Recorded(unit, m_admission.Proven(id))) {
            open.push_back(std::move(unit));
        } else {
            ++m_unrecorded;
        }
    }
    m_connections.clear();
    m_byId.clear();
    m_watched.clear();
    m_serials.clear();
    m_waiting.clear();
    m_admission.Clear();
    return open;
}
