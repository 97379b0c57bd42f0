#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The simulator keeps its texts as UTF-8; the code-page layer speaks UTF-16.

// Length of the well-formed UTF-8 sequence that starts at pos, or 0 when there is none
// (stray continuation byte, overlong form, surrogate, cut short).
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

// Ill-formed bytes become U+FFFD.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);
