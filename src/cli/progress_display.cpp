/*
 * Shows the progress of several runs, either as a block redrawn in place or as plain lines. Update
 * stores a status and, in plain mode, prints it when the stage changes; in live mode it stays
 * unseen until the next Redraw. m_drawn is the number of block lines above the cursor, by which
 * ClearBlock and Redraw move up, so other text for the same terminal has to go through Message,
 * which removes the block, prints and draws again.
 */
#include "cli/progress_display.h"

#include <algorithm>

#include "platform/terminal.h"
#include "platform/utf8_text.h"

namespace {

std::string StageWord(const UnitStatus& status) {
    switch (status.stage) {
        case UnitStage::Opening:
            return "opening";
        case UnitStage::Asking:
            return "asking";
        case UnitStage::Writing:
            return "writing";
        case UnitStage::Saving:
            return "saving";
        case UnitStage::Verifying:
            return "verifying";
        case UnitStage::Finished:
            return status.result;
    }
    return {};
}

std::string StageStory(const UnitStatus& status) {
    switch (status.stage) {
        case UnitStage::Opening:
            return "opening the port";
        case UnitStage::Asking:
            return "asking for the parameters";
        case UnitStage::Writing:
            return "applying the file";
        case UnitStage::Saving:
            return "saving";
        case UnitStage::Verifying:
            return "saved; waiting for the restart to verify";
        case UnitStage::Finished:
            return status.result;
    }
    return {};
}

bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

// The text cut to at most width columns, never inside a character.
std::string FitWidth(const std::string& text, std::size_t width) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // At least one byte is taken each turn, so the loop moves on even where no sequence length
        // is found.
        const std::size_t length = std::max<std::size_t>(1, Utf8SequenceLength(text, i));
        const std::u16string unit = Utf8ToUtf16(std::string_view(text).substr(i, length));
        char32_t c = unit.empty() ? U'?' : unit[0];
        if (unit.size() == 2) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600, which IsWide counts as wide.
            c = 0x10000 + ((static_cast<char32_t>(unit[0]) - 0xD800) << 10) + (unit[1] - 0xDC00);
        }
        const std::size_t w = IsWide(c) ? 2 : 1;
        // A wide character that would straddle the limit is left out whole: with width 10 and 9
        // columns used, the result stays at 9.
        if (used + w > width) {
            break;
        }
        used += w;
        i += length;
    }
    return text.substr(0, i);
}

}  // namespace

std::string FormatSeconds(std::chrono::steady_clock::duration elapsed) {
    // Cuts to tenths without rounding: 3190 ms are 31 tenths and read "3.1 s".
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::size_t DisplayWidth(const std::string& utf8) {
    std::size_t width = 0;
    for (const char16_t unit : Utf8ToUtf16(utf8)) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            continue;  // the second half of a pair; the first counted
        }
        width += (unit >= 0xD800 && unit <= 0xDBFF) ? 2 : (IsWide(unit) ? 2 : 1);
    }
    return width;
}

// The sizes below are taken from the member m_ports, which is declared and so initialized first;
// the parameter has been moved from by then.
ProgressDisplay::ProgressDisplay(std::vector<std::string> ports, bool live, bool verbose,
                                 std::FILE* out)
    : m_ports(std::move(ports)),
      m_live(live),
      m_verbose(verbose),
      m_out(out),
      m_status(m_ports.size()),
      m_announced(m_ports.size(), false) {
    for (const std::string& port : m_ports) {
        m_portWidth = std::max(m_portWidth, DisplayWidth(port));
    }
}

void ProgressDisplay::ClearBlock() {
    if (m_drawn > 0) {
        // Moves up to the first line of the block, returns to column one and erases to the end of
        // the screen. m_drawn then becomes 0, so the next Redraw does not move up again.
        std::fprintf(m_out, "\x1b[%dA\r\x1b[J", m_drawn);
        m_drawn = 0;
    }
}

void ProgressDisplay::Message(const std::string& text) {
    if (m_live) {
        ClearBlock();
    }
    std::fprintf(m_out, "%s\n", text.c_str());
    if (m_live) {
        Redraw();
    }
    std::fflush(m_out);
}

void ProgressDisplay::Note(const UnitNote& note) {
    if (note.sessionLine && !m_verbose) {
        return;
    }
    Message(note.text);
}

void ProgressDisplay::Update(std::size_t unit, const UnitStatus& status) {
    const UnitStatus before = m_status[unit];
    m_status[unit] = status;
    if (m_live) {
        return;
    }
    // m_announced lets the first status through even when its stage equals the one m_status
    // started with. Later updates within a stage, such as a new elapsed time, print nothing.
    if (m_announced[unit] && before.stage == status.stage) {
        return;
    }
    m_announced[unit] = true;
    std::string line = m_ports[unit] + ": " + StageStory(status);
    if (status.stage == UnitStage::Finished) {
        line += " (" + FormatSeconds(status.elapsed) + ")";
    }
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

std::string ProgressDisplay::LiveLine(std::size_t unit) const {
    const UnitStatus& status = m_status[unit];
    std::string line = m_ports[unit];
    // Pads by display columns, not bytes, so the next column lines up: with a widest port of 5,
    // "COM3" gets 5 - 4 + 2 = 3 spaces and "COM10" gets 2.
    line.append(m_portWidth - std::min(m_portWidth, DisplayWidth(line)) + 2, ' ');
    std::string word = StageWord(status);
    if (status.stage == UnitStage::Asking) {
        word += " " + std::to_string(status.handshakes) + "/" + std::to_string(HANDSHAKE_ATTEMPTS);
    }
    // Pads to 22 but does not shorten; a longer result pushes the time to the right, and Redraw
    // cuts the line to the terminal.
    word.resize(std::max<std::size_t>(word.size(), 22), ' ');
    std::string seconds = FormatSeconds(status.elapsed);
    // Right-aligns the time in 7 characters: "3.1 s" gets two spaces in front. The test keeps the
    // unsigned subtraction from wrapping when the text is longer.
    seconds.insert(0, seconds.size() < 7 ? 7 - seconds.size() : 0, ' ');
    return line + word + seconds;
}

void ProgressDisplay::Redraw() {
    if (!m_live) {
        return;
    }
    // One column stays free so that a line does not wrap; a wrapped line would take two rows and
    // m_drawn would no longer match the screen. The size is asked for on each redraw, which
    // follows a resized window.
    const auto width = static_cast<std::size_t>(std::max(TerminalColumns() - 1, 10));
    std::string block;
    if (m_drawn > 0) {
        block += "\x1b[" + std::to_string(m_drawn) + "A";
    }
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        // Each line is erased just before it is rewritten, so a shorter text leaves no remains of
        // the old one. The block goes out in one fputs call.
        block += "\r\x1b[2K" + FitWidth(LiveLine(i), width) + "\n";
    }
    std::fputs(block.c_str(), m_out);
    std::fflush(m_out);
    m_drawn = static_cast<int>(m_ports.size());
}
