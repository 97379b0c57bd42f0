#include "link/log_file.h"

#include <cerrno>
#include <charconv>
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

std::string SystemReason(const char* otherwise) {
    return errno != 0 ? std::strerror(errno) : std::string(otherwise);
}

bool EndsWithLineFeed(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) {
        return true;
    }
    in.seekg(-1, std::ios::end);
    return in.get() == '\n';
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

LogFileWriter::LogFileWriter(std::string folder, std::string prefix, std::uint64_t maxBytes,
                             std::chrono::milliseconds retryPeriod)
    : m_folder(std::move(folder)),
      m_prefix(std::move(prefix)),
      m_maxBytes(maxBytes),
      m_retryPeriod(retryPeriod) {}

LogFileWriter LogFileWriter::SingleFile(std::string path) {
    LogFileWriter writer(std::move(path), {}, 0);
    writer.m_singleFile = true;
    return writer;
}

int LogFileWriter::LastPart(const std::string& day) const {
    // The highest part on disk, even past a gap someone made by deleting one.
    const std::string first = LogFileName(m_prefix, day, 1);
    const std::string stem = first.substr(0, first.size() - 4);
    int last = 1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf(m_folder), error)) {
        const std::string name = Utf8Of(entry.path().filename());
        if (name.size() <= stem.size() + 5 || !name.starts_with(stem + "-") ||
            !name.ends_with(".log")) {
            continue;
        }
        int part = 0;
        const char* begin = name.data() + stem.size() + 1;
        const char* end = name.data() + name.size() - 4;
        const auto [stop, ec] = std::from_chars(begin, end, part);
        if (ec == std::errc() && stop == end && part > last) {
            last = part;
        }
    }
    return last;
}

bool LogFileWriter::Open(const std::string& day, int part) {
    m_file.close();
    std::error_code error;
    // The folder is made once; one that disappears later (removed, unmounted) is not made
    // again, so the lines never land on the disk under an unmounted stick.
    if (!m_singleFile && !m_folderMade) {
        std::filesystem::create_directories(PathOf(m_folder), error);
        m_folderMade = !error;
    }
    const std::filesystem::path path =
        m_singleFile ? PathOf(m_folder)
                     : PathOf(m_folder) / PathOf(LogFileName(m_prefix, day, part));
    errno = 0;
    m_file.open(path, std::ios::binary | std::ios::app);
    if (!m_file.is_open()) {
        return Fail(Utf8Of(path) + ": " + SystemReason("cannot be opened"));
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    m_path = Utf8Of(path);
    m_day = day;
    m_part = part;
    m_bytes = error ? 0 : size;
    if (m_bytes > 0 && !EndsWithLineFeed(path)) {
        // The half line a full disk left behind ends here, so the next line starts whole.
        m_file.put('\n');
        m_file.flush();
        ++m_bytes;
    }
    return true;
}

bool LogFileWriter::Fail(std::string reason) {
    m_file.close();
    m_lastError = std::move(reason);
    return false;
}

bool LogFileWriter::OpenNow(std::chrono::system_clock::time_point t) {
    const std::string stamp = LocalTimeStamp(t);
    const std::string day = stamp.size() > 12 && stamp[4] == '-'
                                ? stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2)
                                : std::string("undated");
    return Open(day, m_singleFile ? 1 : LastPart(day));
}

bool LogFileWriter::Write(std::chrono::system_clock::time_point t, std::string_view utf8Message,
                          std::chrono::steady_clock::time_point now) {
    m_event = LogFileEvent::None;
    if (m_failing && now < m_retryAt) {
        ++m_lost;
        return false;
    }
    const std::string line = LogFileLine(t, utf8Message);
    // "2026-12-14 ..." gives the day "20261214"; a clock the system cannot read gives none.
    const std::string day = line.size() > 12 && line[4] == '-'
                                ? line.substr(0, 4) + line.substr(5, 2) + line.substr(8, 2)
                                : std::string("undated");
    bool ready = m_file.is_open();
    if (ready && !m_singleFile && day != m_day) {
        ready = Open(day, LastPart(day));
    } else if (ready) {
        // A file removed under the writer would take every line and keep none.
        std::error_code error;
        if (!std::filesystem::exists(PathOf(m_path), error)) {
            errno = ENOENT;
            ready = Open(m_day, m_part);
        }
    } else {
        ready = m_singleFile ? Open(day, 1) : Open(day, m_day == day ? m_part : LastPart(day));
    }
    if (ready && !m_singleFile && m_bytes > 0 && m_bytes + line.size() > m_maxBytes) {
        ready = Open(day, m_part + 1);
    }
    if (ready) {
        std::error_code error;
        const std::uintmax_t before = std::filesystem::file_size(PathOf(m_path), error);
        errno = 0;
        m_file.write(line.data(), static_cast<std::streamsize>(line.size()));
        m_file.flush();
        ready = static_cast<bool>(m_file);
        if (!ready) {
            // Reopened, and the error told again, after the retry period.
            Fail(m_path + ": " + SystemReason("write failed"));
            // A full disk can take part of the line: it is taken back, so the file holds
            // whole lines only and the loss is the count the user is told.
            if (!error) {
                std::filesystem::resize_file(PathOf(m_path), before, error);
            }
        }
    }
    if (!ready) {
        if (!m_failing) {
            m_failing = true;
            m_lost = 0;
            m_event = LogFileEvent::Failed;
        }
        ++m_lost;
        m_retryAt = now + m_retryPeriod;
        return false;
    }
    if (m_failing) {
        m_failing = false;
        m_event = LogFileEvent::Recovered;
    }
    m_bytes += line.size();
    ++m_lines;
    return true;
}
