/*
 * Queues rows and hands the whole queue to AppendLocked in one call. Add queues first and then
 * tries to write, unless a recent failure holds it back until m_retryAt; Retry observes the same
 * time, while Finish tries regardless. Once rows have gone to the spill stream, Finish returns
 * false even if its own write succeeds.
 */
#include "cli/pending_record.h"

#include <utility>

#include "platform/locked_append.h"
#include "platform/whole_write.h"

PendingRecord::PendingRecord(std::string path, std::string header, Say say,
                             std::size_t maxWaitingBytes, std::chrono::milliseconds retryPeriod,
                             std::FILE* spill)
    : m_path(std::move(path)),
      m_header(std::move(header)),
      m_say(std::move(say)),
      m_maxWaitingBytes(maxWaitingBytes),
      m_retryPeriod(retryPeriod),
      m_spill(spill) {}

std::string PendingRecord::Waiting() const {
    std::string rows;
    for (const std::string& chunk : m_waiting) {
        rows += chunk;
    }
    return rows;
}

bool PendingRecord::TryWrite(Clock::time_point now) {
    std::string why;
    // The queue is cleared only after success, so a failed try keeps the rows and their order.
    if (AppendLocked(m_path, m_header, Waiting(), &why)) {
        m_waiting.clear();
        m_waitingBytes = 0;
        if (m_failing) {
            m_failing = false;
            m_say(m_path + ": the record is written again; no row waits.");
        }
        return true;
    }
    if (!m_failing) {
        m_failing = true;
        m_say(why + "; the rows wait and are tried again every few seconds.");
    }
    m_retryAt = now + m_retryPeriod;
    return false;
}

void PendingRecord::Spill(const std::string& rows, const char* why) {
    std::string text = "korvan-cli: " + m_path + ": " + why + "\n";
    if (!m_spilled) {
        text += m_header;  // the columns once, so the rows can be pasted into the record
        m_spilled = true;
    }
    (void)WriteWhole(m_spill, text + rows);
}

void PendingRecord::Add(const std::string& rows, Clock::time_point now) {
    if (m_path.empty() || rows.empty()) {
        return;
    }
    m_waiting.push_back(rows);
    m_waitingBytes += rows.size();
    if (!m_failing || now >= m_retryAt) {
        (void)TryWrite(now);
    }
    std::string oldest;
    // Runs after the write attempt, so only rows still waiting count. With a limit of 100 and
    // chunks of 60, 30 and 40 bytes, the first leaves and 70 bytes remain; a single chunk above
    // the limit leaves too.
    while (m_waitingBytes > m_maxWaitingBytes && !m_waiting.empty()) {
        m_waitingBytes -= m_waiting.front().size();
        oldest += m_waiting.front();
        m_waiting.pop_front();
    }
    if (!oldest.empty()) {
        Spill(oldest, "too many rows wait for the record; these are here:");
    }
}

void PendingRecord::Retry(Clock::time_point now) {
    if (!m_waiting.empty() && now >= m_retryAt) {
        (void)TryWrite(now);
    }
}

bool PendingRecord::Finish() {
    if (m_waiting.empty() || TryWrite(Clock::now())) {
        return !m_spilled;
    }
    Spill(Waiting(), "these rows could not be written to the record:");
    m_waiting.clear();
    m_waitingBytes = 0;
    return false;
}
