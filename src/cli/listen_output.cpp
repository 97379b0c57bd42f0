/*
 * Turns listener events and the state of connected units into text: a plain line, a JSON object, a
 * CSV record row or a table redrawn in place on a terminal. The event and record functions keep no
 * state and leave the writing to their caller. The table works in two steps: Note and Draw only
 * store lines, and Flush sends what has gathered in one block, moving the cursor back over the
 * table it drew before. Finish comes last and leaves the final table standing.
 */
#include "cli/listen_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "cli/progress_display.h"
#include "cli/record_row.h"
#include "escape/json_string.h"
#include "escape/shown_text.h"
#include "platform/local_time.h"
#include "platform/terminal.h"

namespace {

// Units shown in the live table; the rest are counted in one line.
constexpr std::size_t kTableRows = 40;

// A heartbeat's line is written straight into the output: ten thousand units beating every
// second made building and printing a JSON tree per line most of the listener's work. The text
// is the one the JSON library prints for the same object (a test holds the two side by side).

// ,"key": ahead of a member ("key": for the first).
void AppendKey(std::string& out, const char* key, bool first = false) {
    if (!first) {
        out += ',';
    }
    AppendJsonString(out, key);
    out += ':';
}

// Numbers are written shortest with std::to_chars, as they are handed to the JSON library
// already written (it would print each twice and read it back).
template <typename Number>
void AppendNumber(std::string& out, const char* key, Number value, bool first = false) {
    AppendKey(out, key, first);
    if constexpr (std::is_floating_point_v<Number>) {
        // JSON has no number for NaN or infinity, while std::to_chars would write them as words,
        // so null takes their place. Integers skip the test at compile time.
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
    }
    char text[32];  // the longest double or 64-bit integer is 24 characters
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) {
        out += "null";
        return;
    }
    // std::to_chars writes no terminating zero, so the length has to come from end.
    out.append(text, end);
}

// Rounds to the given decimals and keeps trailing zeros: 59.96 with one decimal gives 60.0. Text
// beyond 31 characters would be cut by snprintf.
std::string Fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Cells of the table are cut by bytes, so what a unit sent is shown in ASCII alone.
std::string Shown(const std::string& bytes, std::size_t limit) {
    ShownTextOptions ascii;
    ascii.keepUtf8 = false;
    ascii.limit = limit;
    return ShownText(bytes, ascii);
}

// The serial number wins over the peer, and a dash stands for neither. Only the serial number goes
// through Shown; the peer is returned as it is.
std::string Name(const ListenEvent& event) {
    if (!event.identity.serialNumber.empty()) {
        return Shown(event.identity.serialNumber, 64);
    }
    return event.peer.empty() ? "-" : event.peer;
}

// Width counts display columns, not bytes. Text already wider comes back uncut, so columns line up
// only if the caller measured the widest cell first, as Draw does.
std::string Pad(std::string text, std::size_t width) {
    const std::size_t used = DisplayWidth(text);
    if (used < width) {
        text.append(width - used, ' ');
    }
    return text;
}

}  // namespace

// These words are the "event" values of the JSON output, and some differ from the enumerator:
// Unknown gives "packet". The switch has no default, so a compiler can warn when a new kind lacks
// a word; the last return catches values outside the enumeration.
const char* EventName(ListenEventKind kind) {
    switch (kind) {
        case ListenEventKind::Connected:
            return "connected";
        case ListenEventKind::Refused:
            return "refused";
        case ListenEventKind::Registered:
            return "registered";
        case ListenEventKind::WrongBoot:
            return "wrong_start_up";
        case ListenEventKind::MissingBoot:
            return "missing_start_up";
        case ListenEventKind::Heartbeat:
            return "heartbeat";
        case ListenEventKind::HeartbeatOff:
            return "heartbeat_off";
        case ListenEventKind::HeartbeatBack:
            return "heartbeat_back";
        case ListenEventKind::HeartbeatMissing:
            return "heartbeat_missing";
        case ListenEventKind::Input:
            return "input";
        case ListenEventKind::Unknown:
            return "packet";
        case ListenEventKind::Oversize:
            return "oversize";
        case ListenEventKind::Sent:
            return "sent";
        case ListenEventKind::Disconnected:
            return "disconnected";
        case ListenEventKind::IdleClosed:
            return "idle_closed";
        case ListenEventKind::Flapping:
            return "flapping";
        case ListenEventKind::DuplicateSerial:
            return "duplicate_serial";
        case ListenEventKind::CommandError:
            return "command_error";
        case ListenEventKind::Listing:
            return "list";
        case ListenEventKind::Evicted:
            return "evicted";
        case ListenEventKind::Unmatched:
            return "unmatched_datagram";
    }
    return "event";
}

// Works by age: the time passed since t on ListenClock is taken off the system clock's present
// time. An event 2 s old, converted at 09:30:05, gives 09:30:03. The result follows the system
// clock as it is set at the call, so converting the same t twice can differ slightly.
std::chrono::system_clock::time_point WallTime(ListenClock::time_point t) {
    const auto age = ListenClock::now() - t;
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

std::string ClockText(std::chrono::system_clock::time_point t) {
    const std::string iso = IsoLocalTime(t);  // 2026-12-14T09:30:00+08:00
    // The time of day is the 8 characters from offset 11, here 09:30:00. The size test keeps
    // substr from throwing on a shorter text, which is returned whole.
    return iso.size() >= 19 ? iso.substr(11, 8) : iso;
}

std::string EventLine(const ListenEvent& event, const std::string& clock) {
    // With neither serial number nor peer the name is left out, where Name would have put a dash.
    const bool anonymous = event.identity.serialNumber.empty() && event.peer.empty();
    std::string line = clock + "  " + (event.flag ? "! " : "") +
                       (anonymous ? "" : Name(event) + "  ") + event.text;
    // Name shows the serial number here and so hides the peer; the connect line adds it, tying the
    // unit to its address.
    if (event.kind == ListenEventKind::Connected && !event.identity.serialNumber.empty()) {
        line += " from " + event.peer;
    }
    if (!event.packet.empty()) {
        line += "  \"" + event.packet + "\"";
    }
    if (event.count > 1) {
        line += "  (" + std::to_string(event.count) + " times since the last report)";
    }
    return line;
}

// Appends one object to out and keeps what is already there, with no line break: the caller adds
// it. "time" comes first and without a comma, so the optional members after it can each start with
// one.
void AppendEventJson(std::string& out, const ListenEvent& event, const std::string& isoTime,
                     int setPeriod) {
    out += '{';
    AppendKey(out, "time", true);
    AppendJsonString(out, isoTime);
    AppendKey(out, "event");
    AppendJsonString(out, EventName(event.kind));
    if (event.connection != 0) {
        AppendNumber(out, "connection", event.connection);
    }
    // Identity values keep to their wildcard's shape, peers are addresses: all ASCII. Still
    // written escaped, so the JSON text never carries what a unit chose.
    const auto addText = [&](const char* key, const std::string& value, bool raw = false) {
        // An empty value leaves its member out. With raw set only Shown and its limit of 256 are
        // skipped; the JSON escaping is applied either way.
        if (!value.empty()) {
            AppendKey(out, key);
            AppendJsonString(out, raw ? value : Shown(value, 256));
        }
    };
    addText("peer", event.peer, true);
    addText("serial_number", event.identity.serialNumber);
    addText("imsi", event.identity.imsi);
    addText("ccid", event.identity.ccid);
    addText("text", event.text, true);
    addText("packet", event.packet, true);
    AppendKey(out, "flag");
    out += event.flag ? "true" : "false";
    if (event.count > 0) {
        AppendNumber(out, "count", event.count);
    }
    if (event.kind == ListenEventKind::Heartbeat || event.kind == ListenEventKind::HeartbeatOff ||
        event.kind == ListenEventKind::HeartbeatBack) {
        AppendKey(out, "period");
        out += '{';
        AppendNumber(out, "samples", event.period.samples, true);
        if (event.period.samples > 0) {
            // Rounded to thousandths, as the shortest form of a computed mean can run to some 17
            // digits: 59.98765 becomes 59988 / 1000 and prints as 59.988.
            AppendNumber(out, "mean", std::round(event.period.mean * 1000) / 1000);
            AppendNumber(out, "spread", std::round(event.period.spread * 1000) / 1000);
        }
        if (setPeriod > 0) {
            AppendNumber(out, "set", setPeriod);
        }
        out += '}';
    }
    out += '}';
}

std::string EventJson(const ListenEvent& event, const std::string& isoTime, int setPeriod) {
    std::string line;
    AppendEventJson(line, event, isoTime, setPeriod);
    return line;
}

// The names must stay in the order and number of the fields array in ListenRecordRow, as nothing
// else ties a value to its column.
std::string ListenRecordHeader() {
    return "time,peer,serial_number,imsi,ccid,connected_s,start_up,heartbeats,period_mean_s,"
           "period_spread_s,period_set_s,other_packets,flags,ended\r\n";
}

std::string ListenRecordRow(const UnitConnection& unit, const std::string& isoTime,
                            double connectedSeconds, int setPeriod) {
    // This start value serves BootState::Waiting, whose case only breaks.
    const char* boot = "waiting";
    switch (unit.boot) {
        case BootState::Good:
            boot = "good";
            break;
        case BootState::Wrong:
            boot = "wrong";
            break;
        case BootState::Missing:
            boot = "missing";
            break;
        case BootState::Waiting:
            break;
    }
    const PeriodFigures period = unit.Period();
    std::string flags;
    for (const std::string& flag : unit.flags) {
        flags += (flags.empty() ? "" : "; ") + flag;
    }
    const UnitIdentity& id = unit.Identity();
    const std::string fields[] = {
        isoTime,
        unit.peer,
        Shown(id.serialNumber, 64),
        Shown(id.imsi, 64),
        Shown(id.ccid, 64),
        Fixed(connectedSeconds, 1),
        boot,
        std::to_string(unit.heartbeats),
        period.samples > 0 ? Fixed(period.mean, 3) : "",
        period.samples > 1 ? Fixed(period.spread, 3) : "",
        setPeriod > 0 ? std::to_string(setPeriod) : "",
        std::to_string(unit.unknown),
        flags,
        unit.closed ? unit.closeReason : "still connected at the end",
    };
    std::string row;
    for (const std::string& field : fields) {
        // The comma depends on the row having text already, which relies on the first field, the
        // time, not being empty.
        row += (row.empty() ? "" : ",") + CsvField(field);
    }
    return row + "\r\n";
}

// Only queued here; the line reaches the terminal with the next Flush, above the table.
void ListenTable::Note(const std::string& line) {
    m_notes.push_back(line);
}

// Rebuilds the stored table lines and marks them changed, writing nothing itself. Cells are
// gathered for all rows first, because the column widths are known only then.
void ListenTable::Draw(const ListenMonitor& monitor, ListenClock::time_point now) {
    const int set = monitor.Expectation().heartbeatPeriod;
    std::vector<std::vector<std::string>> rows = {
        {"UNIT", "FROM", "IMSI", "HEARTBEAT", "LAST", "IN", "OUT", "FLAGS"}};
    std::size_t hidden = 0;
    for (const auto& [id, unit] : monitor.Connections()) {
        // The heading counts as a row, so the limit is met after 40 units: with 45 connected, 40
        // are listed and hidden ends at 5.
        if (rows.size() > kTableRows) {
            ++hidden;
            continue;
        }
        const PeriodFigures period = unit.Period();
        std::string beat = "-";
        if (period.samples > 0) {
            beat = Fixed(period.mean, 1) + " s";
            if (period.samples > 1) {
                beat += " ±" + Fixed(period.spread, 2);
            }
        }
        // The set period is shown even before a period was measured, as "- (set 60)".
        if (set > 0) {
            beat += " (set " + std::to_string(set) + ")";
        }
        std::string last = "-";
        if (unit.lastHeartbeat) {
            last =
                Fixed(std::chrono::duration<double>(now - *unit.lastHeartbeat).count(), 0) + " s";
        }
        std::string flags;
        for (const std::string& flag : unit.flags) {
            flags += (flags.empty() ? "" : ", ") + flag;
        }
        // Three states: a dash means that no value is held yet, which is not the same as off.
        const auto onOff = [](const std::optional<bool>& v) {
            return v ? (*v ? "on" : "off") : "-";
        };
        rows.push_back({Shown(unit.Name(), 32), unit.peer,
                        unit.Identity().imsi.empty() ? "-" : Shown(unit.Identity().imsi, 32), beat,
                        last, onOff(unit.input), onOff(unit.output), flags.empty() ? "-" : flags});
    }
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    }
    // One column stays free: a wrapped row would take two screen lines, and Flush, which counts
    // one per row, would move up too little. At least 20 columns are used, even if the terminal
    // reports fewer.
    const auto columns = static_cast<std::size_t>(std::max(TerminalColumns() - 1, 20));
    m_lines.clear();
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Two spaces separate the columns; the last cell is not padded, so no row is
            // lengthened by trailing blanks.
            line += c + 1 < row.size() ? Pad(row[c], widths[c] + 2) : row[c];
        }
        if (line.size() > columns) {
            line.resize(columns);  // ASCII only: every cell is escaped or an address
        }
        m_lines.push_back(line);
    }
    m_lines.push_back(std::to_string(monitor.Connections().size()) + " connected" +
                      (hidden > 0 ? " (" + std::to_string(hidden) + " not shown)" : "") +
                      "; type on SERIAL, off SERIAL, list or quit");
    m_changed = true;
}

// Returns the size in bytes of the block it composed, or 0 when there is neither a new table nor a
// note.
std::size_t ListenTable::Flush() {
    if (!m_changed && m_notes.empty()) {
        return 0;
    }
    std::string block;
    // Skipped on the first drawing: terminals commonly take a count of 0 as 1 and would move up
    // over a line that is not the table's.
    if (m_drawn > 0) {
        block += "\x1b[" + std::to_string(m_drawn) + "A";
    }
    // Notes take the place of the old table's top and the table follows below. With 5 table lines
    // and 2 notes the cursor goes up 5, then 7 lines are written, so the table ends 2 lines lower
    // and the notes stay above it.
    for (const std::string& note : m_notes) {
        block += "\r\x1b[2K" + note + "\n";
    }
    for (const std::string& line : m_lines) {
        block += "\r\x1b[2K" + line + "\n";
    }
    // Clears what is left below when the new table is shorter than the last one.
    block += "\x1b[J";
    std::fwrite(block.data(), 1, block.size(), m_out);
    std::fflush(m_out);
    // Notes are not counted, so the next Flush moves up to the table's first line and leaves them
    // standing.
    m_drawn = static_cast<int>(m_lines.size());
    m_notes.clear();
    m_changed = false;
    return block.size();
}

// Clearing m_drawn gives up the table on the screen: a later Flush would write below it instead of
// over it. Draw has to come before this if the last state is to be seen.
void ListenTable::Finish() {
    Flush();
    m_drawn = 0;
    std::fflush(m_out);
}
