/*
 * Pass admits an event only when none are held and the period is over, so held events must be
 * drained through Due first.
 */
#include "net/report_gate.h"

bool ReportGate::Pass(Clock::time_point now) {
    if (m_held == 0 && (!m_lastSaid || now - *m_lastSaid >= m_period)) {
        m_lastSaid = now;
        return true;
    }
    ++m_held;
    return false;
}

std::uint64_t ReportGate::Due(Clock::time_point now) {
    if (m_held == 0 || (m_lastSaid && now - *m_lastSaid < m_period)) {
        return 0;
    }
    m_lastSaid = now;
    const std::uint64_t held = m_held;
    m_held = 0;
    return held;
}
