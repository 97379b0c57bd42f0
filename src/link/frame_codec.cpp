#include "link/frame_codec.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>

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

namespace {

// One byte through the state table. True when the frame under way has just failed (a length
// above the limit, or a bad CRC); its bytes after the start byte are then to be searched again.
bool StepFrameDecoder(FrameDecoder& d, std::uint8_t byte, const FramePayloadHandler& onPayload) {
    ++d.bytesExamined;
    switch (d.state) {
        case RX_WAIT_START:
            if (byte == FRAME_START) {
                d.state = RX_LENGTH_HIGH;
            }
            return false;
        case RX_LENGTH_HIGH:
            d.length = byte;
            d.state = RX_LENGTH_LOW;
            return false;
        case RX_LENGTH_LOW:
            d.length = static_cast<std::uint16_t>((d.length << 8) + byte);
            d.count = 0;
            // No frame this long is accepted, so waiting for its bytes would only hide the
            // frames among them.
            if (d.length > FRAME_MAX_PAYLOAD) {
                d.state = RX_WAIT_START;
                return true;
            }
            // An empty payload has nothing to store: its CRC bytes come next.
            d.state = d.length == 0 ? RX_CRC_HIGH : RX_PAYLOAD;
            return false;
        case RX_PAYLOAD:
            d.frame[d.count++] = byte;
            if (d.count >= d.length) {
                d.state = RX_CRC_HIGH;
            }
            return false;
        case RX_CRC_HIGH:
            d.frame[d.count++] = byte;
            d.state = RX_CRC_LOW;
            return false;
        case RX_CRC_LOW:
            d.frame[d.count++] = byte;
            d.state = RX_WAIT_START;
            d.bytesExamined += d.count;
            // CRC over payload and CRC field is 0 for an intact frame.
            if (CrcUpdate(0, d.frame, d.count) != 0) {
                return true;
            }
            d.frame[d.count - 2] = 0;
            onPayload(reinterpret_cast<const char*>(d.frame));
            return false;
    }
    return false;
}

// A frame under way that failed or was given up: counted once (not when it began inside an
// earlier failure's bytes), and its claim on the stream extended to claimedEnd.
void CountFailedFrame(FrameDecoder& d, std::uint64_t claimedEnd) {
    if (d.frameStart >= d.claimedUntil) {
        ++d.framesFailed;
    }
    d.claimedUntil = std::max(d.claimedUntil, claimedEnd);
}

// The bytes the frame under way took after its start byte, the length and then what was
// stored, copied to out; their count.
std::size_t CopyTakenBytes(const FrameDecoder& d, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(d.length >> 8);
    out[1] = static_cast<std::uint8_t>(d.length & 0xFF);
    std::memcpy(out + 2, d.frame, d.count);
    return 2 + std::size_t{d.count};
}

}  // namespace

// A frame that fails had a false start byte: noise, or a stray 0xEA in front of a real frame.
// The real frame's bytes may be among those the false one took, so they are run through the
// decoder again, starting just after the false start, before the rest of the input.
//
// Bound on the work: a false start takes at most its two length bytes, 1024 payload bytes and
// two CRC bytes, and is searched again once, from the byte after it. So a received byte is
// run through the table at most once for itself and once for each false start among the
// 1028 bytes before it, and its share of CRC work is the same again: never more than about
// 2 x 1029 steps per byte, however the line is filled. A line of 0xEA costs far less: each
// start announces 0xEAEA bytes, is refused at its header, and gives back two bytes.
void FeedFrameDecoder(FrameDecoder& d, const std::uint8_t* bytes, std::size_t count,
                      const FramePayloadHandler& onPayload) {
    // The bytes a failed frame took after its start byte: the length, then what was stored.
    std::array<std::uint8_t, 2 + FRAME_MAX_PAYLOAD + 2> replay;
    std::size_t replaySize = 0;
    std::size_t replayAt = 0;
    std::uint64_t replayPosition = 0;  // in the stream, of replay[0]
    // Where in the replay the frame under way began, when it began there.
    std::size_t startInReplay = 0;
    std::size_t next = 0;
    for (;;) {
        const bool fromReplay = replayAt < replaySize;
        if (!fromReplay && next == count) {
            d.position += count;
            return;
        }
        const std::size_t at = fromReplay ? replayAt++ : next++;
        const FrameRxState before = d.state;
        const bool failed = StepFrameDecoder(d, fromReplay ? replay[at] : bytes[at], onPayload);
        if (before == RX_WAIT_START && d.state != RX_WAIT_START) {
            d.frameStart = fromReplay ? replayPosition + at : d.position + at;
            startInReplay = at;
        }
        if (!failed) {
            if (before == RX_CRC_LOW && d.frameStart < d.claimedUntil) {
                ++d.framesRecovered;
            }
            continue;
        }
        // What a decoder that never searched again would have taken: the header, then the
        // payload and CRC, or for a length above the limit its first 1025 bytes.
        const std::uint64_t taken =
            d.length > FRAME_MAX_PAYLOAD ? FRAME_MAX_PAYLOAD + 1 : std::uint64_t{d.length} + 2;
        CountFailedFrame(d, d.frameStart + 3 + taken);
        if (fromReplay) {
            // It began and failed within the replay, which still holds all it took and
            // everything after that.
            replayAt = startInReplay + 1;
            continue;
        }
        // It ended on new input, so the replay has been used up; the decoder holds the bytes.
        replaySize = CopyTakenBytes(d, replay.data());
        replayAt = 0;
        replayPosition = d.frameStart + 1;
    }
}

void AbandonFrame(FrameDecoder& d, const FramePayloadHandler& onPayload) {
    if (FrameBytesToCome(d) == 0) {
        return;
    }
    std::array<std::uint8_t, 2 + FRAME_MAX_PAYLOAD + 2> taken;
    const std::size_t size = CopyTakenBytes(d, taken.data());
    CountFailedFrame(d, d.position);
    d.state = RX_WAIT_START;
    // Fed again from where those bytes stood, so positions come back to where they were.
    d.position = d.frameStart + 1;
    FeedFrameDecoder(d, taken.data(), size, onPayload);
}

void RestartFrameDecoder(FrameDecoder& decoder) {
    decoder.state = RX_WAIT_START;
    decoder.claimedUntil = decoder.position;
}

std::size_t FrameBytesToCome(const FrameDecoder& decoder) {
    switch (decoder.state) {
        case RX_PAYLOAD:
            return std::size_t{decoder.length} - decoder.count + 2;
        case RX_CRC_HIGH:
            return 2;
        case RX_CRC_LOW:
            return 1;
        case RX_WAIT_START:
        case RX_LENGTH_HIGH:
        case RX_LENGTH_LOW:
            break;
    }
    return 0;
}
