#include "link/frame_codec.h"

#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "link/serial_event.h"

namespace {

// Entry i is i * 0x1021: the CRC register change caused by the nibble i leaving the top.
constexpr std::array<std::uint16_t, 16> kCrcNibbleTable = [] {
    std::array<std::uint16_t, 16> table{};
    for (std::uint16_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<std::uint16_t>(i * 0x1021);
    }
    return table;
}();

constexpr std::uint16_t CrcStep(std::uint16_t crc, unsigned nibble) {
    const unsigned t = (crc >> 12) ^ nibble;
    return static_cast<std::uint16_t>(((crc << 4) & 0xFFFF) ^ kCrcNibbleTable[t]);
}

constexpr std::uint16_t CrcUpdate(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        crc = CrcStep(crc, data[i] >> 4);
        crc = CrcStep(crc, data[i] & 0x0F);
    }
    return crc;
}

// Belongs to the reader thread; it carries a half-received frame from one read, and from one
// connection, to the next.
FrameDecoder g_decoder;

}  // namespace

std::uint16_t FrameCrc16(const std::uint8_t* data, std::uint16_t length) {
    return CrcUpdate(0, data, length);
}

std::vector<std::uint8_t> EncodeFrame(std::string_view payload) {
    assert(payload.size() <= 0xFFFF);
    const std::size_t n = payload.size();
    std::vector<std::uint8_t> frame;
    frame.reserve(n + 5);
    frame.push_back(FRAME_START);
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = CrcUpdate(0, frame.data() + 3, n);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

void FeedFrameDecoder(FrameDecoder& d, const std::uint8_t* bytes, std::size_t count,
                      const FramePayloadHandler& onPayload) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        switch (d.state) {
            case RX_WAIT_START:
                if (byte == FRAME_START) {
                    d.state = RX_LENGTH_HIGH;
                }
                break;
            case RX_LENGTH_HIGH:
                d.length = byte;
                d.state = RX_LENGTH_LOW;
                break;
            case RX_LENGTH_LOW:
                d.length = static_cast<std::uint16_t>((d.length << 8) + byte);
                d.count = 0;
                // An empty payload has nothing to store: its CRC bytes come next.
                d.state = d.length == 0 ? RX_CRC_HIGH : RX_PAYLOAD;
                break;
            case RX_PAYLOAD:
                // Store first, then compare, then bound: a 1024-byte payload passes, and an
                // oversize frame is given up once its 1025th byte has been stored.
                d.frame[d.count++] = byte;
                if (d.count >= d.length) {
                    d.state = RX_CRC_HIGH;
                }
                if (d.count > FRAME_MAX_PAYLOAD) {
                    d.state = RX_WAIT_START;
                }
                break;
            case RX_CRC_HIGH:
                d.frame[d.count++] = byte;
                d.state = RX_CRC_LOW;
                break;
            case RX_CRC_LOW:
                d.frame[d.count++] = byte;
                d.state = RX_WAIT_START;
                // CRC over payload and CRC field is 0 for an intact frame.
                if (CrcUpdate(0, d.frame, d.count) == 0) {
                    d.frame[d.count - 2] = 0;
                    onPayload(reinterpret_cast<const char*>(d.frame));
                }
                break;
        }
    }
}

void DecodeFrameBytes(const std::uint8_t* bytes, std::uint16_t count) {
    if (count == 0) {
        return;
    }
    FeedFrameDecoder(g_decoder, bytes, count, [](const char* payload) {
        // A payload with a NUL inside ends there. If the copy cannot be made, null is posted
        // and the window's JSON reader rejects it.
        const std::size_t size = std::strlen(payload) + 1;
        auto* copy = static_cast<char*>(std::malloc(size));
        if (copy != nullptr) {
            std::memcpy(copy, payload, size);
        }
        PostSerialEvent(SERIAL_EVENT_PACKET, copy);
    });
}

void ResetFrameDecoder() {
    g_decoder = FrameDecoder{};
}
