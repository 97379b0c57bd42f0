#include "wire_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "event_log.h"
#include "link/frame_codec.h"

namespace {

constexpr std::size_t kLargestPiece = 8;
constexpr int kLongestPauseUs = 4000;

}  // namespace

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
        std::uniform_int_distribution<int> flip(1, 255);
        frame.back() ^= static_cast<std::uint8_t>(flip(m_random));
        LogEvent("fault: corrupted the CRC of the " + std::string(what));
    }
    LogEvent("sent " + std::string(what) + " (" + std::to_string(payload.size()) +
             " payload bytes)");
    Enqueue(std::move(frame));
}

void WireOutput::SendBytes(std::vector<std::uint8_t> bytes, std::string_view what) {
    LogEvent("sent " + std::string(what) + " (" + std::to_string(bytes.size()) + " bytes)");
    Enqueue(std::move(bytes));
}

void WireOutput::Enqueue(std::vector<std::uint8_t> bytes) {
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
    if (wasEmpty && !m_queue.empty()) {
        m_headWritten = 0;
        m_headDue = SimClock::now() + m_queue.front().pauseBefore;
    }
}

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
    return m_headDue;
}

WireOutput::WriteStatus WireOutput::WriteDue(int fd, SimClock::time_point now) {
    while (!m_queue.empty() && now >= m_headDue) {
        const Piece& head = m_queue.front();
        const ssize_t n =
            ::write(fd, head.bytes.data() + m_headWritten, head.bytes.size() - m_headWritten);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? WriteStatus::Blocked
                                                           : WriteStatus::Failed;
        }
        m_headWritten += static_cast<std::size_t>(n);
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
