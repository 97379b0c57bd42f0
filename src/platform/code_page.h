#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The PC's ANSI code page: what the unit's texts are written in on the line. On POSIX it is
// the locale's character set, read once at start-up; on Windows it is CP_ACP.

// Buffer sizes of the conversions, terminator included.
inline constexpr std::size_t TEXT_BUFFER_BYTES = 64;     // cell text to the line
inline constexpr std::size_t TEXT_BUFFER_UNITS = 64;     // line text to a cell
inline constexpr std::size_t TRACE_BUFFER_UNITS = 1024;  // trace text to the log

// Reads the locale's character set (setlocale(LC_CTYPE, "") then nl_langinfo(CODESET)) and
// keeps it for the life of the process. Call once at start, before any GUI object exists.
void InitActiveCodePage();

// Uses the named character set instead: an iconv name such as "GBK", "UTF-8", "ISO-8859-1" or
// "CP1252", on every system (Windows knows the common ones and any "CP<number>"). Returns
// false, and changes nothing, when the platform does not know it.
[[nodiscard]] bool SetActiveCodePage(const std::string& name);

// Name of the character set in use: the name last set, or the system's own by its iconv name.
[[nodiscard]] std::string ActiveCodePageName();

// Whether this system converts texts to and from the character set in use. A system without
// the C library's converters (a minimal container or guest) opens none: every text would be
// lost, so nothing may be read from or written to a unit.
struct CodePageAvailability {
    bool usable = true;
    std::string name;  // the character set in use
    // Where the system's converters belong (POSIX: glibc's gconv modules); empty where the
    // system converts by itself.
    std::string converterFolder;
};

[[nodiscard]] CodePageAvailability ActiveCodePageAvailability();

// While set, no converter opens, as on a system without them: the seam through which tests
// meet that system.
void SimulateMissingConverters(bool missing);

struct AnsiText {
    std::string bytes;       // without the terminator, at most bufferBytes - 1 bytes
    bool truncated = false;  // the text did not fit and was cut at a character boundary
    // Index (UTF-16 units) of the first character written as '?' because the code page lacks
    // it; npos when every character written was carried.
    std::size_t firstMissing = std::u16string_view::npos;
    // The converter failed (none could be opened): bytes hold nothing of the text, which must
    // not be used as if it were empty.
    bool failed = false;
};

struct WideText {
    std::u16string text;  // without the terminator, at most bufferUnits - 1 units
    bool truncated = false;
    bool failed = false;  // as in AnsiText: the text is not the bytes' and must not be used
};

// Characters the code page cannot represent become '?'.
[[nodiscard]] AnsiText WideToAnsi(std::u16string_view text, std::size_t bufferBytes);

// Bytes that are not valid in the code page become U+FFFD. A surrogate pair is never split.
[[nodiscard]] WideText AnsiToWide(std::string_view bytes, std::size_t bufferUnits);

// Whether a text goes to the unit as it stands, through the 64-byte buffer of the line: the
// checks made where a text enters (a parameter file, a grid cell), so that nothing is cut or
// turned into '?' on the way. The text counts up to its first NUL, as the line takes it.
enum class LineTextProblem {
    None,
    TooLong,        // more than TEXT_BUFFER_BYTES - 1 bytes in the code page
    NotInCodePage,  // a character the code page cannot carry (or a lone surrogate)
};

struct LineTextCheck {
    LineTextProblem problem = LineTextProblem::None;
    std::size_t bytes = 0;     // the text's length in the code page, as far as it converts
    std::size_t position = 0;  // NotInCodePage: 1-based UTF-16 position of that character
    std::u16string character;  // NotInCodePage: that character (one unit or a pair)
};

[[nodiscard]] LineTextCheck CheckLineText(std::u16string_view text);
