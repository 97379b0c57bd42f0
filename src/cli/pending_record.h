#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>

// The rows of a record file that may be out of reach for a while: locked by a spreadsheet
// that has it open (Windows), on a full disk, on a share that went. Rows that cannot be
// written wait in order and go in with the next rows, or on a later Retry once the retry
// period has passed; the first failure is said once, and so is the moment the file takes
// rows again. What waits is bounded: past the bound the oldest rows go to standard error at
// once, so that no row is ever dropped.
class PendingRecord {
public:
    static constexpr std::size_t DEFAULT_MAX_WAITING_BYTES = 4U * 1024 * 1024;
    static constexpr std::chrono::milliseconds DEFAULT_RETRY_PERIOD{2000};
    using Clock = std::chrono::steady_clock;
    using Say = std::function<void(const std::string&)>;

    // say: one line for the user (without "korvan-cli: "); spill: where rows that cannot be
    // kept go, standard error unless given.
    PendingRecord(std::string path, std::string header, Say say,
                  std::size_t maxWaitingBytes = DEFAULT_MAX_WAITING_BYTES,
                  std::chrono::milliseconds retryPeriod = DEFAULT_RETRY_PERIOD,
                  std::FILE* spill = stderr);

    // Rows ending in CRLF; an empty path makes the record a no-op.
    void Add(const std::string& rows, Clock::time_point now = Clock::now());
    void Retry(Clock::time_point now = Clock::now());
    // One last try; true when every row reached the file. Otherwise the rows still waiting
    // are written in full to standard error, after a line that says so, and it is false.
    [[nodiscard]] bool Finish();

    [[nodiscard]] std::string Waiting() const;

private:
    bool TryWrite(Clock::time_point now);
    void Spill(const std::string& rows, const char* why);

    std::string m_path;
    std::string m_header;
    Say m_say;
    std::size_t m_maxWaitingBytes;
    std::chrono::milliseconds m_retryPeriod;
    std::FILE* m_spill;
    std::deque<std::string> m_waiting;  // as added: a row's own line breaks stay inside it
    std::size_t m_waitingBytes = 0;
    bool m_failing = false;
    bool m_spilled = false;
    Clock::time_point m_retryAt{};
};
