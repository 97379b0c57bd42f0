#include "link/log_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/local_time.h"

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string LogFileLine(std::chrono::system_clock::time_point t, std::string_view utf8Message) {
    std::string line = LocalTimeStamp(t);
    line += "  ";
    line += utf8Message;
    line += '\n';
    return line;
}

std::string LogFileName(std::string_view prefix, std::string_view day, int part) {
    std::string name(prefix);
    name += '-';
    name += day;
    if (part > 1) {
        name += '-' + std::to_string(part);
    }
    return name + ".log";
}

LogFileWriter::LogFileWriter(std::string folder, std::string prefix, std::uint64_t maxBytes)
    : m_folder(std::move(folder)), m_prefix(std::move(prefix)), m_maxBytes(maxBytes) {}

bool LogFileWriter::Open(const std::string& day, int firstPart) {
    m_file.close();
    m_path.clear();
    std::error_code error;
    std::filesystem::create_directories(PathOf(m_folder), error);
    for (int part = firstPart;; ++part) {
        const std::filesystem::path path =
            PathOf(m_folder) / PathOf(LogFileName(m_prefix, day, part));
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        const std::uint64_t existing = error ? 0 : size;
        if (existing > 0 && existing >= m_maxBytes) {
            continue;
        }
        errno = 0;
        m_file.open(path, std::ios::binary | std::ios::app);
        if (!m_file.is_open()) {
            m_lastError = Utf8Of(path) + ": " +
                          (errno != 0 ? std::strerror(errno) : std::string("cannot be opened"));
            return false;
        }
        m_path = Utf8Of(path);
        m_day = day;
        m_part = part;
        m_bytes = existing;
        return true;
    }
}

bool LogFileWriter::Write(std::chrono::system_clock::time_point t, std::string_view utf8Message) {
    const std::string line = LogFileLine(t, utf8Message);
    // "2026-12-14 ..." gives the day "20261214"; a clock the system cannot read gives none.
    const std::string day = line.size() > 12 && line[4] == '-'
                                ? line.substr(0, 4) + line.substr(5, 2) + line.substr(8, 2)
                                : std::string("undated");
    if (!m_file.is_open() || day != m_day) {
        if (!Open(day, 1)) {
            return false;
        }
    } else if (m_bytes > 0 && m_bytes + line.size() > m_maxBytes) {
        if (!Open(day, m_part + 1)) {
            return false;
        }
    }
    m_file.write(line.data(), static_cast<std::streamsize>(line.size()));
    m_file.flush();
    if (!m_file) {
        m_lastError = m_path + ": " + (errno != 0 ? std::strerror(errno) : "write failed");
        m_file.close();  // reopened, and the error told again, at the next line
        return false;
    }
    m_bytes += line.size();
    ++m_lines;
    return true;
}
