#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/unit_run.h"

// The runs as they go, on standard error: when it is a terminal, one line per port redrawn in
// place (state, elapsed time) with notes printed above the block; otherwise one line per
// change of state, so that a log file reads as a story.
class ProgressDisplay {
public:
    ProgressDisplay(std::vector<std::string> ports, bool live, bool verbose,
                    std::FILE* out = stderr);
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // A note of a run; the session's own lines only when verbose.
    void Note(const UnitNote& note);
    // A line of the program's own.
    void Message(const std::string& text);
    void Update(std::size_t unit, const UnitStatus& status);
    // Live: draws the block again with the latest states and times.
    void Redraw();

private:
    [[nodiscard]] std::string LiveLine(std::size_t unit) const;
    void ClearBlock();

    std::vector<std::string> m_ports;
    bool m_live;
    bool m_verbose;
    std::FILE* m_out;
    std::vector<UnitStatus> m_status;
    std::vector<bool> m_announced;  // plain: the first state of each run has been printed
    std::size_t m_portWidth = 0;
    int m_drawn = 0;  // live: lines of the block on screen
};

// "3.1 s"
[[nodiscard]] std::string FormatSeconds(std::chrono::steady_clock::duration elapsed);

// Columns a text takes on a terminal: East Asian wide characters count two.
[[nodiscard]] std::size_t DisplayWidth(const std::string& utf8);
