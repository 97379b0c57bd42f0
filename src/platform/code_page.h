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

struct AnsiText {
    std::string bytes;       // without the terminator, at most bufferBytes - 1 bytes
    bool truncated = false;  // the text did not fit and was cut at a character boundary
};

struct WideText {
    std::u16string text;  // without the terminator, at most bufferUnits - 1 units
    bool truncated = false;
};

// Characters the code page cannot represent become '?'.
[[nodiscard]] AnsiText WideToAnsi(std::u16string_view text, std::size_t bufferBytes);

// Bytes that are not valid in the code page become U+FFFD. A surrogate pair is never split.
[[nodiscard]] WideText AnsiToWide(std::string_view bytes, std::size_t bufferUnits);
