#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/listen_monitor.h"

// How korvan-cli listen shows what the monitor saw. Every text that came from a unit is in
// the escape notation by then, so nothing a unit sends can move the cursor or retitle the
// terminal.

// The event's name in JSON and in the record: "connected", "registered", "heartbeat", ...
[[nodiscard]] const char* EventName(ListenEventKind kind);

// "05:30:01  KV2026000123  heartbeat every 60.2 s ±0.31 (set: 60 s)", flagged events with
// "! " before the name, a packet after the text in quotation marks.
[[nodiscard]] std::string EventLine(const ListenEvent& event, const std::string& clock);

// One JSON object on one line: time, event, connection, peer, serial_number, imsi, ccid,
// text, packet, flag, count (refusals, stray datagrams and flags, which are said at most once a
// second), and for heartbeats the period (samples, mean, spread, set).
[[nodiscard]] std::string EventJson(const ListenEvent& event, const std::string& isoTime,
                                    int setPeriod);
// The same, added to the end of out (no line break).
void AppendEventJson(std::string& out, const ListenEvent& event, const std::string& isoTime,
                     int setPeriod);

// The record: one row per unit when it leaves or when the listener ends.
[[nodiscard]] std::string ListenRecordHeader();
[[nodiscard]] std::string ListenRecordRow(const UnitConnection& unit, const std::string& isoTime,
                                          double connectedSeconds, int setPeriod);

// The live table on a terminal: one line per unit, notes above it. Notes and a new table
// wait for Flush, which writes them in one piece: the table is redrawn at most once a tick,
// however many events arrive.
class ListenTable {
public:
    explicit ListenTable(std::FILE* out) : m_out(out) {}
    ListenTable(const ListenTable&) = delete;
    ListenTable& operator=(const ListenTable&) = delete;

    void Note(const std::string& line);
    // Lays out the table anew from the monitor.
    void Draw(const ListenMonitor& monitor, ListenClock::time_point now);
    // Writes the notes since the last Flush and the table under them; nothing when neither
    // changed. Returns the bytes written.
    std::size_t Flush();
    // A line typed on the terminal: its echo moved the cursor one line down, under the table.
    void Typed() { m_drawn += m_drawn > 0 ? 1 : 0; }
    // Leaves the last table on the screen.
    void Finish();

private:
    std::FILE* m_out;
    int m_drawn = 0;
    bool m_changed = false;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_lines;
};

// Wall-clock forms of a moment of the steady clock.
[[nodiscard]] std::chrono::system_clock::time_point WallTime(ListenClock::time_point t);
[[nodiscard]] std::string ClockText(std::chrono::system_clock::time_point t);  // "05:30:01"
