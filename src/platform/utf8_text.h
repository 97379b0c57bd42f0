#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Conversions between UTF-8 and UTF-16, free of any OS: the code-page layer speaks UTF-16,
// file names and the simulator's texts are UTF-8.

[[nodiscard]] constexpr bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
[[nodiscard]] constexpr bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
[[nodiscard]] constexpr bool IsSurrogate(char32_t code) {
    return code >= 0xD800 && code <= 0xDFFF;
}

// Length of the well-formed UTF-8 sequence that starts at pos, or 0 when there is none
// (stray continuation byte, overlong form, surrogate, cut short).
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

// Ill-formed bytes become U+FFFD.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);

// Nothing when the text holds an unpaired surrogate, for texts that must not change on the
// way (a device path).
[[nodiscard]] std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);
