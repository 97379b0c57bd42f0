#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// How long the largest frame a unit may send (1024 payload bytes and 5 of framing) takes on a
// line at this rate, 10 bit times per byte, in whole milliseconds rounded up.
[[nodiscard]] int LargestFrameLineMs(std::int32_t baudRate);

// How long count bytes take on a line at this rate, 10 bit times per byte, rounded up; a rate
// of 0 or less counts as 1200.
[[nodiscard]] int LineMs(std::size_t count, std::int32_t baudRate);

// A frame whose bytes stop this long before its end is not coming whole: the line's own
// gaps between bytes (a driver's latency, a busy reader) stay well below it.
inline constexpr int FRAME_QUIET_MS = 1000;

// How long the line may stay quiet before the frame under way, with bytesToCome still to come,
// is given up: those bytes' line time and the quiet gap. 0 when no frame is under way, as
// there is nothing to give up. The channel's reader waits this long, the page's tick measures
// it, and the session counts a frame as arriving for it.
[[nodiscard]] int FrameGiveUpMs(std::size_t bytesToCome, std::int32_t baudRate);

// Whether the frame under way is given up after the line has been quiet for quietMs.
[[nodiscard]] bool FrameGivenUp(std::size_t bytesToCome, std::int32_t baudRate,
                                std::int64_t quietMs);

// Answers a unit still owes to handshakes written before a save, so that none of them is
// taken for the restarted unit's report.
//
// A unit answers every handshake it hears, in order, and stores a save request only after the
// answers it still had to send: so the handshakes not answered when the save goes out are owed
// answers, they come back to back before (or right after) the acknowledgement, and a report
// that comes later answers a handshake written after it. A handshake the unit never heard
// (switched on late, still booting, garbled) leaves a count too high, so after the
// acknowledgement the count only holds while the owed answers keep coming: the skipping ends
// after one largest frame's line time without a report, and only a report actually skipped
// extends it. No new handshake goes out meanwhile, so nothing the restarted unit says can be
// mistaken for an owed answer, and the verify's own time runs from when the skipping ended.
class OwedAnswers {
public:
    using Clock = std::chrono::steady_clock;

    // A new connection at this rate: nothing written, nothing heard.
    void Reset(std::int32_t baudRate);
    void HandshakeWritten() { ++m_written; }
    // The save frame went out: every handshake not answered yet is owed.
    void SaveWritten();
    // The unit acknowledged the save.
    void Acknowledged(Clock::time_point now);
    // A report that began arriving at began (now, when its start was not seen): true when it
    // is an owed answer, to be skipped. Every report while the save awaits its acknowledgement
    // is one (the unit has not restarted yet).
    [[nodiscard]] bool Skip(Clock::time_point began, Clock::time_point now);
    // After the acknowledgement: whether owed answers may still come.
    [[nodiscard]] bool Pending(Clock::time_point now) const;
    // After the acknowledgement, once Pending is false: since when the line is free of owed
    // answers.
    [[nodiscard]] Clock::time_point FreeSince() const;
    [[nodiscard]] int Count() const { return m_owed; }

private:
    enum class Phase { BeforeSave, Saving, Acknowledged };

    Phase m_phase = Phase::BeforeSave;
    int m_windowMs = 0;
    int m_written = 0;
    int m_heard = 0;
    int m_owed = 0;
    // After the acknowledgement: the end of the wait for the next owed answer, or, once none
    // is owed, when the last one came.
    Clock::time_point m_until{};
};
