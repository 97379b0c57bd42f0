#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One log line as files and captures hold it: the local time to the millisecond, two spaces,
// the message and a line feed: "2026-12-14 09:30:00.125  TRACE:csq=21\n".
[[nodiscard]] std::string LogFileLine(std::chrono::system_clock::time_point t,
                                      std::string_view utf8Message);

// The name of a day's log file: "korvan-20261214.log", then "korvan-20261214-2.log" and on for
// the parts that follow once a file has reached its size.
[[nodiscard]] std::string LogFileName(std::string_view prefix, std::string_view day, int part);

// One line to write: when it was logged and what it says (UTF-8, without the line feed).
struct LogRecord {
    std::chrono::system_clock::time_point t;
    std::string utf8Message;
};

// What the last Write changed in the writer's health, for the one who must say it.
enum class LogFileEvent {
    None,
    Failed,     // the first line of a run of failures was not kept: LastError says why
    Recovered,  // a line was kept again after failures: LostLines says how many were not
};

// Writes log lines as they come, each line or batch flushed to the system at once, so that a
// crash or a closed window loses nothing already shown. It writes either into one folder (the
// window), with a new file each local day and once a file would grow past maxBytes, a run on a day
// that has files going on in that day's last part; or into one file as it is named
// (korvan-cli monitor --log). A line that cannot be written is counted; while the failure
// lasts the file is tried again once a retry period has passed, not at every line.
class LogFileWriter {
public:
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = 64ULL * 1024 * 1024;
    static constexpr std::chrono::milliseconds DEFAULT_RETRY_PERIOD{3000};

    explicit LogFileWriter(std::string folder, std::string prefix = "korvan",
                           std::uint64_t maxBytes = DEFAULT_MAX_BYTES,
                           std::chrono::milliseconds retryPeriod = DEFAULT_RETRY_PERIOD);
    // One file, appended to, never rotated.
    [[nodiscard]] static LogFileWriter SingleFile(std::string path);

    // False, with the reason in LastError, when the line was not kept.
    bool Write(std::chrono::system_clock::time_point t, std::string_view utf8Message,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Writes the records in order as Write would one by one, but the lines bound for one file
    // in one write to the system, flushed; a stream of lines costs a write a batch, not a line.
    // Returns how many records it took (kept or counted as lost): it stops after the write
    // that changed the health (LastEvent Failed or Recovered), so that the caller can say so
    // where it happened and then pass the rest. A write cut short by a full disk keeps the
    // lines that went in whole and takes back the part of the one that did not.
    std::size_t WriteLines(
        std::span<const LogRecord> records,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Opens the file before the first line, so that a file that cannot be written is known
    // at the start; false with the reason in LastError.
    bool OpenNow(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

    [[nodiscard]] const std::string& Folder() const { return m_folder; }
    // The file written last; empty before the first line.
    [[nodiscard]] const std::string& CurrentPath() const { return m_path; }
    [[nodiscard]] const std::string& LastError() const { return m_lastError; }
    [[nodiscard]] std::uint64_t LinesWritten() const { return m_lines; }
    [[nodiscard]] LogFileEvent LastEvent() const { return m_event; }
    // Lines not kept since the present (or the last) run of failures began.
    [[nodiscard]] std::uint64_t LostLines() const { return m_lost; }
    [[nodiscard]] bool Failing() const { return m_failing; }

private:
    bool Open(const std::string& day, int part);
    [[nodiscard]] int LastPart(const std::string& day) const;
    bool Fail(std::string reason);
    // Opens the file the line of that day goes in, checks that the open one is still there
    // when asked; false when it cannot be written.
    bool Ready(const std::string& day, std::size_t lineBytes, bool checkStillThere);
    void Lost(std::size_t lines, std::chrono::steady_clock::time_point now);

    std::string m_folder;
    std::string m_prefix;
    std::uint64_t m_maxBytes;
    std::chrono::milliseconds m_retryPeriod;
    bool m_singleFile = false;
    bool m_folderMade = false;
    std::ofstream m_file;
    std::string m_path;
    std::string m_day;
    int m_part = 0;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_lines = 0;
    std::string m_lastError;
    LogFileEvent m_event = LogFileEvent::None;
    bool m_failing = false;
    std::uint64_t m_lost = 0;
    std::chrono::steady_clock::time_point m_retryAt{};
    // Reused between batches: the bytes of one write and where each of its lines ends.
    std::string m_chunk;
    std::vector<std::size_t> m_lineEnds;
};
