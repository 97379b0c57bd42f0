// ValidateEscapedText on arbitrary UTF-16 text, checked against a second reading of the
// notation: a streaming automaton without look-ahead, written independently of the scanner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "escape/escape_notation.h"
#include "fuzz_input.h"

namespace {

// Plain is outside any escape; the other two remember how much of one has been read. An escape is
// a backslash with one letter, or with two hex digits.
enum class State { Plain, AfterBackslash, AfterFirstDigit };

bool IsIn(std::u16string_view set, char16_t unit) {
    return set.find(unit) != std::u16string_view::npos;
}

constexpr std::u16string_view kLetters = u"\\rnsmi";
// The order matters: ReferenceHexValue takes a digit's value from its place in this string.
constexpr std::u16string_view kDigits = u"0123456789abcdefABCDEF";

// Returns 0 for valid text, otherwise the 1-based position of the backslash that opened the bad
// escape: 3 for ab\4g, though the fault shows only at the g.
int ReferenceValidate(std::u16string_view text) {
    State state = State::Plain;
    std::size_t escapeStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        switch (state) {
            case State::Plain:
                if (unit == u'\\') {
                    escapeStart = i;
                    state = State::AfterBackslash;
                }
                break;
            case State::AfterBackslash:
                if (IsIn(kLetters, unit)) {
                    state = State::Plain;
                } else if (IsIn(kDigits, unit)) {
                    state = State::AfterFirstDigit;
                } else {
                    return static_cast<int>(escapeStart + 1);
                }
                break;
            case State::AfterFirstDigit:
                if (!IsIn(kDigits, unit)) {
                    return static_cast<int>(escapeStart + 1);
                }
                state = State::Plain;
                break;
        }
    }
    return state == State::Plain ? 0 : static_cast<int>(escapeStart + 1);
}

int ReferenceHexValue(char16_t unit) {
    const std::size_t at = kDigits.find(unit);
    if (at == std::u16string_view::npos) {
        return -1;
    }
    // For example, B is found at 17 and gives 11, the same as b at 11.
    return static_cast<int>(at < 16 ? at : at - 6);  // "ABCDEF" follow "0..9a..f"
}

bool CheckHexDigitsOnce() {
    // The counter is wider than 16 bits; a char16_t would wrap to 0 after 0xFFFF and the loop
    // would not end.
    for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const auto u = static_cast<char16_t>(unit);
        FUZZ_CHECK(HexDigitValue(u) == ReferenceHexValue(u));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static local is initialised on the first call only, so the sweep over all 65536 units runs
    // once per process, not once per input.
    static const bool hexDigitsChecked = CheckHexDigitsOnce();
    (void)hexDigitsChecked;

    const std::u16string text = FuzzBytesToUnits(data, size);
    const int result = ValidateEscapedText(text);
    FUZZ_CHECK(result == ReferenceValidate(text));
    // A reported position is always that of a backslash inside the text.
    FUZZ_CHECK(result >= 0 && static_cast<std::size_t>(result) <= text.size());
    FUZZ_CHECK(result == 0 || text[static_cast<std::size_t>(result) - 1] == u'\\');
    return 0;
}
