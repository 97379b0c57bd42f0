#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "options.h"

using SimClock = std::chrono::steady_clock;

// How long one byte takes on a line at this rate: 10 bit times (start, 8 data, stop).
[[nodiscard]] std::chrono::nanoseconds ByteTime(int baud);

// What the unit writes, queued in order so that nothing ever lands inside a frame, and
// written without blocking, at the line's pace: a byte reaches the other end once its 10 bit
// times have passed. Applies the line faults: noise before each frame, corrupted CRCs,
// frames in small pieces with pauses, garbage when the two ends run at different rates.
class WireOutput {
public:
    WireOutput(const SimOptions& options, std::mt19937_64& random);

    // Queues one frame for the payload; what names it in the event log.
    void SendFrame(std::string_view payload, std::string_view what);

    // Queues bytes exactly as given (they may look like a frame header).
    void SendBytes(std::vector<std::uint8_t> bytes, std::string_view what);

    // The line dropped: what is not written yet is lost, as on a real line.
    void Clear();

    [[nodiscard]] bool Pending() const { return !m_queue.empty(); }

    // The time of one byte on the line (zero: no pacing); set before each write.
    void SetByteTime(std::chrono::nanoseconds byteTime) { m_byteTime = byteTime; }
    // Whether the other end runs at another rate: every byte then arrives as garbage.
    void SetGarbled(bool garbled) { m_garbled = garbled; }

    // When the next piece may be written; empty when nothing is queued.
    [[nodiscard]] std::optional<SimClock::time_point> NextDue() const;

    enum class WriteStatus { Done, Blocked, Failed };
    // Writes every piece that is due; Blocked when the line takes no more now, Failed (errno
    // set) when the write failed.
    [[nodiscard]] WriteStatus WriteDue(int fd, SimClock::time_point now);

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::chrono::microseconds pauseBefore{0};
    };

    void Enqueue(std::vector<std::uint8_t> bytes);
    [[nodiscard]] WriteStatus WritePaced(int fd, SimClock::time_point now);
    // write(2), with garbage in place of the bytes when garbled.
    ssize_t WriteBytes(int fd, const std::uint8_t* bytes, std::size_t count);

    const SimOptions& m_options;
    std::mt19937_64& m_random;
    std::deque<Piece> m_queue;
    std::size_t m_headWritten = 0;  // bytes of the head piece already on the line
    SimClock::time_point m_headDue{};
    std::chrono::nanoseconds m_byteTime{0};
    // When paced: when the line is free for the next byte; each byte is written once its own
    // time on the line has passed.
    SimClock::time_point m_lineClock{};
    bool m_garbled = false;
};
