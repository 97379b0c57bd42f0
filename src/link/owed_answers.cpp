/*
 * Computes how long bytes occupy a serial line, when a stalled frame is given up, and which
 * reports around a save are late answers. OwedAnswers expects Reset, the handshakes, SaveWritten
 * and Acknowledged in that order, and Skip once per report from the start, since Skip also counts
 * the reports heard.
 */
#include "link/owed_answers.h"

#include <algorithm>

#include "link/frame_codec.h"

int LineMs(std::size_t count, std::int32_t baudRate) {
    const long long rate = baudRate > 0 ? baudRate : 1200;
    // Adding rate - 1 before dividing rounds up: 1029 bytes at 9600 give 10290000 / 9600 =
    // 1071.875, so 1072.
    const long long bits = static_cast<long long>(count) * 10 * 1000;
    return static_cast<int>((bits + rate - 1) / rate);
}

int FrameGiveUpMs(std::size_t bytesToCome, std::int32_t baudRate) {
    return bytesToCome == 0 ? 0 : LineMs(bytesToCome, baudRate) + FRAME_QUIET_MS;
}

bool FrameGivenUp(std::size_t bytesToCome, std::int32_t baudRate, std::int64_t quietMs) {
    return bytesToCome != 0 && quietMs >= FrameGiveUpMs(bytesToCome, baudRate);
}

int LargestFrameLineMs(std::int32_t baudRate) {
    if (baudRate <= 0) {
        return 0;
    }
    return LineMs(FRAME_MAX_PAYLOAD + 5, baudRate);
}

void OwedAnswers::Reset(std::int32_t baudRate) {
    *this = OwedAnswers{};
    m_windowMs = LargestFrameLineMs(baudRate);
}

void OwedAnswers::SaveWritten() {
    m_phase = Phase::Saving;
    // Three written and one heard leave two owed.
    m_owed = std::max(0, m_written - m_heard);
}

void OwedAnswers::Acknowledged(Clock::time_point now) {
    m_phase = Phase::Acknowledged;
    m_until = m_owed > 0 ? now + std::chrono::milliseconds(m_windowMs) : now;
}

bool OwedAnswers::Skip(Clock::time_point began, Clock::time_point now) {
    ++m_heard;
    switch (m_phase) {
        case Phase::BeforeSave:
            return false;
        case Phase::Saving:
            m_owed = std::max(0, m_owed - 1);
            return true;
        case Phase::Acknowledged:
            break;
    }
    // The start of the report decides, so one that began inside the window but ended after it is
    // still skipped.
    if (m_owed > 0 && began < m_until) {
        --m_owed;
        m_until = m_owed > 0 ? now + std::chrono::milliseconds(m_windowMs) : now;
        return true;
    }
    if (m_owed > 0) {
        // The wait ran out: the rest were never going to come.
        m_owed = 0;
    }
    return false;
}

bool OwedAnswers::Pending(Clock::time_point now) const {
    return m_phase == Phase::Acknowledged && m_owed > 0 && now < m_until;
}

OwedAnswers::Clock::time_point OwedAnswers::FreeSince() const {
    return m_until;
}
