#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// Something that can happen thousands of times a second (a refusal, a stray datagram, the same
// flag on many connections) is said at most once a period: the first at once, the rest as one
// count when the period is over. The output stays small whatever a peer does.
class ReportGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReportGate(Clock::duration period) : m_period(period) {}

    // True when this occurrence is to be said now; otherwise it is held in the count.
    [[nodiscard]] bool Pass(Clock::time_point now);
    // The occurrences held back, once the period since the last report is over (0 before, or
    // when none were held); they count as said from then.
    [[nodiscard]] std::uint64_t Due(Clock::time_point now);

private:
    Clock::duration m_period;
    std::optional<Clock::time_point> m_lastSaid;
    std::uint64_t m_held = 0;
};
