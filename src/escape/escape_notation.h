#pragma once

#include <string_view>

// 0-15 for an ASCII hexadecimal digit, -1 for any other code unit.
[[nodiscard]] int HexDigitValue(char16_t unit);

// 0 when every backslash starts a well-formed sequence; otherwise the 1-based position (in
// UTF-16 code units) of the backslash that starts the first malformed one.
[[nodiscard]] int ValidateEscapedText(std::u16string_view text);
