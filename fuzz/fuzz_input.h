#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/code_page.h"

// Fuzzer bytes become UTF-16 code units so that ASCII, which the notation and the JSON care
// about, is one byte away: a byte below 0xF0 is that code unit, a byte from 0xF0 to 0xFE
// introduces the next two bytes as one big-endian unit (any of the 65536, surrogates
// included), and 0xFF either is the unit U+00FF or separates texts.
inline constexpr std::uint8_t FUZZ_UNIT_PREFIX = 0xF0;
inline constexpr std::uint8_t FUZZ_SEPARATOR = 0xFF;

inline std::vector<std::u16string> FuzzBytesToTexts(const std::uint8_t* data, std::size_t size,
                                                    bool separate) {
    std::vector<std::u16string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b == FUZZ_SEPARATOR && separate) {
            texts.emplace_back();
        } else if (b < FUZZ_UNIT_PREFIX || b == FUZZ_SEPARATOR) {
            texts.back().push_back(b);
        } else if (i + 2 < size) {  // a prefix without its two bytes is dropped
            texts.back().push_back(static_cast<char16_t>((data[i + 1] << 8) | data[i + 2]));
            i += 2;
        }
    }
    return texts;
}

inline std::u16string FuzzBytesToUnits(const std::uint8_t* data, std::size_t size) {
    return FuzzBytesToTexts(data, size, false).front();
}

// The line speaks either UTF-8 or GBK, the code page of a Chinese Windows PC; the conversions
// are switched only when the choice changes.
inline void FuzzSelectCodePage(bool gbk) {
    static int current = -1;
    if (current != static_cast<int>(gbk)) {
        if (!SetActiveCodePage(gbk ? "GBK" : "UTF-8")) {
            __builtin_trap();
        }
        current = gbk;
    }
}

// Well-formed UTF-16: every surrogate in a pair.
inline bool IsWellFormedUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// A failed check ends the run like a crash, with the input saved by libFuzzer.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (false)
