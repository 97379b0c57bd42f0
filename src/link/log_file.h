#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

// One log line as files and captures hold it: the local time to the millisecond, two spaces,
// the message and a line feed: "2026-12-14 09:30:00.125  TRACE:csq=21\n".
[[nodiscard]] std::string LogFileLine(std::chrono::system_clock::time_point t,
                                      std::string_view utf8Message);

// The name of a day's log file: "korvan-20261214.log", then "korvan-20261214-2.log" and on for
// the parts that follow once a file has reached its size.
[[nodiscard]] std::string LogFileName(std::string_view prefix, std::string_view day, int part);

// Writes log lines to files in one folder as they come, each line flushed to the system at
// once, so that a crash or a closed window loses nothing already shown. A new file starts with
// each local day and once a file would grow past maxBytes; a file of today left by an earlier
// run is continued while it has room.
class LogFileWriter {
public:
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = 64ULL * 1024 * 1024;

    explicit LogFileWriter(std::string folder, std::string prefix = "korvan",
                           std::uint64_t maxBytes = DEFAULT_MAX_BYTES);

    // False, with the reason in LastError, when the line could not be written; the next line
    // tries again.
    bool Write(std::chrono::system_clock::time_point t, std::string_view utf8Message);

    [[nodiscard]] const std::string& Folder() const { return m_folder; }
    // The file written last; empty before the first line.
    [[nodiscard]] const std::string& CurrentPath() const { return m_path; }
    [[nodiscard]] const std::string& LastError() const { return m_lastError; }
    [[nodiscard]] std::uint64_t LinesWritten() const { return m_lines; }

private:
    bool Open(const std::string& day, int firstPart);

    std::string m_folder;
    std::string m_prefix;
    std::uint64_t m_maxBytes;
    std::ofstream m_file;
    std::string m_path;
    std::string m_day;
    int m_part = 0;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_lines = 0;
    std::string m_lastError;
};
