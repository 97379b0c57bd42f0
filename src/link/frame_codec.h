#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

inline constexpr std::uint8_t FRAME_START = 0xEA;
inline constexpr std::size_t FRAME_MAX_PAYLOAD = 1024;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
[[nodiscard]] std::uint16_t FrameCrc16(const std::uint8_t* data, std::uint16_t length);

// Start byte, big-endian length, payload, big-endian CRC: payload.size() + 5 bytes.
// The payload must be at most 65535 bytes.
[[nodiscard]] std::vector<std::uint8_t> EncodeFrame(std::string_view payload);

enum FrameRxState : std::uint8_t {
    RX_WAIT_START = 0,
    RX_LENGTH_HIGH = 1,
    RX_LENGTH_LOW = 2,
    RX_PAYLOAD = 3,
    RX_CRC_HIGH = 4,
    RX_CRC_LOW = 5,
};

struct FrameDecoder {
    FrameRxState state = RX_WAIT_START;
    std::uint16_t length = 0;
    std::uint16_t count = 0;
    std::uint8_t frame[FRAME_MAX_PAYLOAD + 2] = {};  // payload, then the two CRC bytes
    // Positions in the stream of bytes fed: of the next byte fed, of the start byte of the
    // frame under way, and the end of the bytes that failed frames would have swallowed had
    // the decoder not searched them again.
    std::uint64_t position = 0;
    std::uint64_t frameStart = 0;
    std::uint64_t claimedUntil = 0;
    // Bytes run through the state table plus bytes run through the CRC, searches after a
    // failed frame included: how tests see that the work per received byte stays bounded.
    std::uint64_t bytesExamined = 0;
    // Good frames that began inside those bytes: the frames that searching the bytes of a
    // failed frame again has won.
    std::uint64_t framesRecovered = 0;
    // Frames that failed (a bad CRC, a length above the limit), each counted where a decoder
    // that never searched again would have seen it: starts found again inside a failed
    // frame's bytes are not counted once more.
    std::uint64_t framesFailed = 0;
};

// Called once per good frame with the payload as a NUL-terminated text that lives in the
// decoder's buffer until the next byte is fed.
using FramePayloadHandler = std::function<void(const char* payload)>;

// Runs bytes through a decoder of the caller's; usable by any program that reads frames.
// After a frame fails (bad CRC, or a length above FRAME_MAX_PAYLOAD, refused at the header),
// the bytes it took are searched again from just after its start byte, so a stray start byte
// in noise does not swallow the frame behind it.
void FeedFrameDecoder(FrameDecoder& decoder, const std::uint8_t* bytes, std::size_t count,
                      const FramePayloadHandler& onPayload);

// Bytes still to come of the frame under way once its start byte and length have been seen
// (the rest of the payload and the CRC); 0 while no such frame is under way.
[[nodiscard]] std::size_t FrameBytesToCome(const FrameDecoder& decoder);

// Gives up the frame under way (its start byte and length seen) when its bytes stopped
// coming: a false start in noise that claimed more bytes than the line then carried. Its bytes
// are searched again from just after its start byte, as after a failed frame, so a frame it
// swallowed (the last before the line went quiet) still comes out. Nothing when no such frame
// is under way.
void AbandonFrame(FrameDecoder& decoder, const FramePayloadHandler& onPayload);

// Forgets the frame under way (its bytes can no longer be continued, as when a port is
// opened again); the counts stay.
void RestartFrameDecoder(FrameDecoder& decoder);
