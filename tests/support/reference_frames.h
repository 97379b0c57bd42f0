#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bitwise_crc16.h"
#include "link/frame_codec.h"

// The payloads of a whole stream, read the plain way: at each start byte read the header; a
// length above the limit or a CRC that does not match makes it no frame, and the search goes
// on from the next byte; a good frame gives its payload up to its first NUL, and the search
// goes on after it. A frame cut off by the end of the stream gives nothing, and neither does
// anything after its start. An empty payload is a header and two CRC bytes.
inline std::vector<std::string> ReferenceFrames(const std::vector<std::uint8_t>& s) {
    std::vector<std::string> payloads;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != FRAME_START) {
            ++i;
            continue;
        }
        if (i + 3 > s.size()) {
            break;
        }
        const std::size_t length = (std::size_t{s[i + 1]} << 8) | s[i + 2];
        if (length > FRAME_MAX_PAYLOAD) {
            ++i;
            continue;
        }
        if (i + 3 + length + 2 > s.size()) {
            break;
        }
        const std::uint8_t* payload = s.data() + i + 3;
        const auto sent = static_cast<std::uint16_t>((payload[length] << 8) | payload[length + 1]);
        if (BitwiseCrc16(payload, length) != sent) {
            ++i;
            continue;
        }
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(payload, 0, length));
        payloads.emplace_back(payload, end != nullptr ? end : payload + length);
        i += 3 + length + 2;
    }
    return payloads;
}
