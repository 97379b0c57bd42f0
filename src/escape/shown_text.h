#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How bytes that a unit or a network peer chose are shown: on a terminal, in a log file, in a
// JSON text, in a record or in the window. Printable ASCII stays as it is, a backslash is
// written \\, CR and LF \r and \n, and every other control (C0, DEL, C1, U+2028, U+2029 and
// the bidirectional controls) as its bytes in the escape notation, \hh each. So nothing shown
// can move a cursor, retitle or clear a terminal, start a line or reorder one.
struct ShownTextOptions {
    // Well-formed UTF-8 characters other than the controls stay readable; false writes every
    // byte above 0x7E as \hh, for columns that count one byte per character.
    bool keepUtf8 = true;
    // False leaves a backslash single, for values that are themselves in the notation.
    bool doubleBackslash = true;
    // Once the shown text has reached this many bytes, "..." ends it.
    std::size_t limit = std::string::npos;
};

[[nodiscard]] std::string ShownText(std::string_view bytes, const ShownTextOptions& options = {});
[[nodiscard]] std::u16string ShownText(std::u16string_view text,
                                       const ShownTextOptions& options = {});

// A JSON text with every character above ASCII that ShownText escapes written as a \uXXXX
// escape: the same data, but a terminal or an editor showing the file cannot be made to reorder
// or hide its lines by a value (the JSON library escapes only C0 controls). The text must be
// valid JSON; such characters can only stand inside its strings.
[[nodiscard]] std::string JsonWithControlsEscaped(std::string_view json);

// Whether a well-formed character is one that ShownText writes in the notation.
[[nodiscard]] bool IsShownEscaped(char32_t code);
