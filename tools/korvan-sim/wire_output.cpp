/*
 * Queues outgoing bytes as pieces and writes them to a descriptor as they fall due. Without pacing
 * the head piece goes out whole once m_headDue is reached; with pacing m_lineClock decides how
 * many of its bytes have had their time on the line. Both ways share the queue and m_headWritten,
 * which lets a partly written piece go on where it stopped. The caller sets the byte time, waits
 * until NextDue and then calls WriteDue.
 */
#include "wire_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "event_log.h"
#include "link/frame_codec.h"

namespace {

constexpr std::size_t kLargestPiece = 8;
constexpr int kLongestPauseUs = 4000;
// A paced line is written in bursts of this much line time (at least a byte), so that a fast
// line does not cost a wake-up per byte.
constexpr std::chrono::microseconds kBurst{2000};

}  // namespace

// The division rounds down: 9600 baud gives 1041666 ns and 115200 gives 86805 ns. A rate of 0 or
// less gives zero, which turns pacing off.
std::chrono::nanoseconds ByteTime(int baud) {
    if (baud <= 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(10'000'000'000LL / baud);
}

// Both arguments are kept as references, so they must outlive this object.
WireOutput::WireOutput(const SimOptions& options, std::mt19937_64& random)
    : m_options(options), m_random(random) {}

void WireOutput::SendFrame(std::string_view payload, std::string_view what) {
    if (m_options.noiseBytes > 0) {
        std::vector<std::uint8_t> noise(static_cast<std::size_t>(m_options.noiseBytes));
        std::uniform_int_distribution<int> anyByte(0, 255);
        for (auto& byte : noise) {
            byte = static_cast<std::uint8_t>(anyByte(m_random));
        }
        LogEvent("fault: " + std::to_string(noise.size()) + " bytes of noise");
        Enqueue(std::move(noise));
    }
    std::vector<std::uint8_t> frame = EncodeFrame(payload);
    if (m_options.badCrcRate > 0.0 && std::bernoulli_distribution(m_options.badCrcRate)(m_random)) {
        // Zero is left out because XOR with 0 would leave the CRC intact; any other value changes
        // the byte.
        std::uniform_int_distribution<int> flip(1, 255);
        frame.back() ^= static_cast<std::uint8_t>(flip(m_random));
        LogEvent("fault: corrupted the CRC of the " + std::string(what));
    }
    // Logged when the frame is queued; its bytes may leave later, or be dropped by Clear.
    LogEvent("sent " + std::string(what) + " (" + std::to_string(payload.size()) +
             " payload bytes)");
    Enqueue(std::move(frame));
}

// Noise and CRC faults do not touch these bytes, but splitting and garbling still do.
void WireOutput::SendBytes(std::vector<std::uint8_t> bytes, std::string_view what) {
    LogEvent("sent " + std::string(what) + " (" + std::to_string(bytes.size()) + " bytes)");
    Enqueue(std::move(bytes));
}

void WireOutput::Enqueue(std::vector<std::uint8_t> bytes) {
    // Only an idle queue may have its head's progress and timing reset; doing so under a partly
    // written head would send its first bytes twice.
    const bool wasEmpty = m_queue.empty();
    if (!m_options.split) {
        m_queue.push_back({std::move(bytes), {}});
    } else {
        std::uniform_int_distribution<std::size_t> pieceSize(1, kLargestPiece);
        std::uniform_int_distribution<int> pause(0, kLongestPauseUs);
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const std::size_t size = std::min(pieceSize(m_random), bytes.size() - offset);
            m_queue.push_back(
                {std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size),
                 std::chrono::microseconds(pause(m_random))});
            offset += size;
        }
    }
    // Splitting an empty input queues nothing, so front() needs this second test.
    if (wasEmpty && !m_queue.empty()) {
        const SimClock::time_point now = SimClock::now();
        m_headWritten = 0;
        m_headDue = now + m_queue.front().pauseBefore;
        // An idle line starts sending now, not in the past.
        m_lineClock = std::max(m_lineClock, now) + m_queue.front().pauseBefore;
    }
}

// The two clocks can stay as they are, since Enqueue sets them when it fills an empty queue.
void WireOutput::Clear() {
    if (!m_queue.empty()) {
        LogEvent("dropped " + std::to_string(m_queue.size()) + " unwritten pieces");
    }
    m_queue.clear();
    m_headWritten = 0;
}

std::optional<SimClock::time_point> WireOutput::NextDue() const {
    if (m_queue.empty()) {
        return std::nullopt;
    }
    if (m_byteTime.count() == 0) {
        return m_headDue;
    }
    // At 115200 baud 2000000 / 86805 gives bursts of 23 bytes. At 300 baud the division gives 0,
    // so one byte is the least; the end of a piece shortens the last burst.
    const auto burst = std::max<long long>(1, kBurst / m_byteTime);
    const auto left = static_cast<long long>(m_queue.front().bytes.size() - m_headWritten);
    return m_lineClock + m_byteTime * std::min(burst, left);
}

WireOutput::WriteStatus WireOutput::WriteDue(int fd, SimClock::time_point now) {
    if (m_byteTime.count() > 0) {
        return WritePaced(fd, now);
    }
    while (!m_queue.empty() && now >= m_headDue) {
        const Piece& head = m_queue.front();
        const ssize_t n =
            WriteBytes(fd, head.bytes.data() + m_headWritten, head.bytes.size() - m_headWritten);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? WriteStatus::Blocked
                                                           : WriteStatus::Failed;
        }
        m_headWritten += static_cast<std::size_t>(n);
        // A short write means the descriptor is full for now; m_headWritten keeps the place for
        // the next call.
        if (m_headWritten < head.bytes.size()) {
            return WriteStatus::Blocked;
        }
        m_queue.pop_front();
        m_headWritten = 0;
        if (!m_queue.empty()) {
            // The pause runs from the moment the previous piece went out.
            m_headDue = now + m_queue.front().pauseBefore;
            if (m_queue.front().pauseBefore.count() > 0) {
                break;
            }
        }
    }
    return WriteStatus::Done;
}

WireOutput::WriteStatus WireOutput::WritePaced(int fd, SimClock::time_point now) {
    while (!m_queue.empty()) {
        const Piece& head = m_queue.front();
        if (now < m_lineClock + m_byteTime) {
            return WriteStatus::Done;
        }
        // At 9600 baud a clock 5 ms behind now allows 5000000 / 1041666 = 4 bytes. The test above
        // ensures at least one.
        const auto onTime = static_cast<std::size_t>((now - m_lineClock) / m_byteTime);
        const std::size_t count = std::min(onTime, head.bytes.size() - m_headWritten);
        const ssize_t n = WriteBytes(fd, head.bytes.data() + m_headWritten, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? WriteStatus::Blocked
                                                           : WriteStatus::Failed;
        }
        m_headWritten += static_cast<std::size_t>(n);
        // The clock moves by the bytes actually taken, not up to now, so the unused fraction of a
        // byte time counts towards the next byte and the rate holds.
        m_lineClock += m_byteTime * n;
        if (static_cast<std::size_t>(n) < count) {
            return WriteStatus::Blocked;
        }
        if (m_headWritten < head.bytes.size()) {
            return WriteStatus::Done;
        }
        m_queue.pop_front();
        m_headWritten = 0;
        if (!m_queue.empty()) {
            m_lineClock += m_queue.front().pauseBefore;
        }
    }
    return WriteStatus::Done;
}

// Garbles a copy, so the queued bytes stay intact; bytes the descriptor did not take are garbled
// afresh at the next try.
ssize_t WireOutput::WriteBytes(int fd, const std::uint8_t* bytes, std::size_t count) {
    if (!m_garbled) {
        return ::write(fd, bytes, count);
    }
    // Sampled at the wrong rate, every byte comes out as another.
    std::vector<std::uint8_t> garbage(bytes, bytes + count);
    std::uniform_int_distribution<int> flip(1, 255);
    for (auto& byte : garbage) {
        byte ^= static_cast<std::uint8_t>(flip(m_random));
    }
    return ::write(fd, garbage.data(), garbage.size());
}
