#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Turns fuzzer bytes into UTF-16 code units so that ASCII, which the notation and the JSON
// care about, is one byte away: a byte below 0xF0 is that code unit, a byte from 0xF0 to 0xFE
// introduces the next two bytes as one big-endian unit (any of the 65536, surrogates
// included). 0xFF is left to the caller as a separator.
inline constexpr std::uint8_t FUZZ_UNIT_PREFIX = 0xF0;
inline constexpr std::uint8_t FUZZ_SEPARATOR = 0xFF;

inline std::u16string FuzzBytesToUnits(const std::uint8_t* data, std::size_t size) {
    std::u16string units;
    units.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b < FUZZ_UNIT_PREFIX || b == FUZZ_SEPARATOR) {
            units.push_back(b);
        } else if (i + 2 < size) {  // a prefix without its two bytes is dropped
            units.push_back(static_cast<char16_t>((data[i + 1] << 8) | data[i + 2]));
            i += 2;
        }
    }
    return units;
}
