/*
 * Appends time-stamped lines to log files and counts the ones that could not be written. Write
 * hands one record to WriteLines, which gathers records bound for the same file into m_chunk, has
 * Ready bring that file open, then writes and flushes the chunk. Outside single-file mode the file
 * follows from the line's local day, the part number and the size so far. When WriteLines meets a
 * failure, Fail closes the file and keeps the reason, while Lost counts the lines and sets the
 * time before which nothing is tried again.
 */
#include "link/log_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/local_time.h"

namespace {

// Going through u8string makes the path read the bytes as UTF-8 on every platform; a plain
// std::string would be taken in the native narrow encoding, which on Windows is the code page.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Callers set errno to 0 before the operation, so a nonzero value here belongs to it; the fallback
// text serves when the stream failed without setting errno.
std::string SystemReason(const char* otherwise) {
    return errno != 0 ? std::strerror(errno) : std::string(otherwise);
}

// A file that is empty or cannot be read counts as ending properly, so Open adds no line feed to
// it.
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
    // The whole path is kept in m_folder. The limit of 0 is never consulted, because both size
    // checks test m_singleFile first.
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
        // The length test leaves room for "-", at least one digit and ".log", so the pointers
        // below enclose a non-empty number. With the stem "korvan-20261214",
        // "korvan-20261214-2.log" has 21 characters against 15 + 5 and passes.
        if (name.size() <= stem.size() + 5 || !name.starts_with(stem + "-") ||
            !name.ends_with(".log")) {
            continue;
        }
        int part = 0;
        const char* begin = name.data() + stem.size() + 1;
        const char* end = name.data() + name.size() - 4;
        const auto [stop, ec] = std::from_chars(begin, end, part);
        // The number must fill the whole gap: "-2b.log" stops early and is skipped, as is a number
        // too large for int.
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
    // Path, day and part change only after a successful open, so after a failure Ready still knows
    // which part to try again.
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
    const LogRecord record{t, std::string(utf8Message)};
    const std::uint64_t kept = m_lines;
    (void)WriteLines(std::span(&record, 1), now);
    // The count of lines kept decides, since WriteLines also returns lost records as taken.
    return m_lines != kept;
}

bool LogFileWriter::Ready(const std::string& day, std::size_t lineBytes, bool checkStillThere) {
    bool ready = m_file.is_open();
    if (ready && !m_singleFile && day != m_day) {
        ready = Open(day, LastPart(day));
    } else if (ready && checkStillThere) {
        // A file removed under the writer would take every line and keep none.
        std::error_code error;
        if (!std::filesystem::exists(PathOf(m_path), error)) {
            errno = ENOENT;
            ready = Open(m_day, m_part);
        }
    } else if (!ready) {
        ready = m_singleFile ? Open(day, 1) : Open(day, m_day == day ? m_part : LastPart(day));
    }
    // Checked last, because any Open above sets m_bytes afresh. With a limit of 100, 80 bytes held
    // and a line of 30, the next part is opened. An empty file takes a line of any length, or an
    // oversized one would open part after part.
    if (ready && !m_singleFile && m_bytes > 0 && m_bytes + lineBytes > m_maxBytes) {
        ready = Open(day, m_part + 1);
    }
    return ready;
}

void LogFileWriter::Lost(std::size_t lines, std::chrono::steady_clock::time_point now) {
    // Only the first failure of a run resets the count and raises the event; later ones add to the
    // count and push the next attempt back.
    if (!m_failing) {
        m_failing = true;
        m_lost = 0;
        m_event = LogFileEvent::Failed;
    }
    m_lost += lines;
    m_retryAt = now + m_retryPeriod;
}

std::size_t LogFileWriter::WriteLines(std::span<const LogRecord> records,
                                      std::chrono::steady_clock::time_point now) {
    m_event = LogFileEvent::None;
    // Until the retry time the records are counted as lost without touching the disk, and the
    // event stays None.
    if (m_failing && now < m_retryAt) {
        m_lost += records.size();
        return records.size();
    }
    std::size_t taken = 0;
    bool checkStillThere = true;
    while (taken < records.size()) {
        // The first line decides the file; the lines after it of the same day join it while
        // the file stays within its size.
        m_chunk.clear();
        m_lineEnds.clear();
        m_chunk += LogFileLine(records[taken].t, records[taken].utf8Message);
        m_lineEnds.push_back(m_chunk.size());
        // "2026-12-14 ..." gives the day "20261214"; a clock the system cannot read gives none.
        const std::string day =
            m_chunk.size() > 12 && m_chunk[4] == '-'
                ? m_chunk.substr(0, 4) + m_chunk.substr(5, 2) + m_chunk.substr(8, 2)
                : std::string("undated");
        if (!Ready(day, m_chunk.size(), checkStillThere)) {
            Lost(records.size() - taken, now);
            return records.size();
        }
        checkStillThere = false;
        for (std::size_t next = taken + 1; next < records.size(); ++next) {
            const std::string line = LogFileLine(records[next].t, records[next].utf8Message);
            const bool sameDay =
                m_singleFile ||
                (line.size() > 12 && line[4] == '-' && line.compare(0, 4, day, 0, 4) == 0 &&
                 line.compare(5, 2, day, 4, 2) == 0 && line.compare(8, 2, day, 6, 2) == 0);
            // m_bytes covers what is already in the file and m_chunk what is waiting: with a limit
            // of 1000, 900 in the file and 60 waiting, a line of 40 still fits and one of 41
            // starts a new round.
            const bool fits = m_singleFile || m_bytes + m_chunk.size() + line.size() <= m_maxBytes;
            if (!sameDay || !fits) {
                break;
            }
            m_chunk += line;
            m_lineEnds.push_back(m_chunk.size());
        }
        std::error_code error;
        const std::uintmax_t before = std::filesystem::file_size(PathOf(m_path), error);
        errno = 0;
        m_file.write(m_chunk.data(), static_cast<std::streamsize>(m_chunk.size()));
        // The stream may hold the bytes in its buffer, so a full disk may show only after the
        // flush.
        m_file.flush();
        if (!m_file) {
            // Built before the calls below, which may change errno.
            const std::string reason = m_path + ": " + SystemReason("write failed");
            // A full disk can take part of the write: the lines that went in whole stay, the
            // part of the next is taken back, so the file holds whole lines only and the loss
            // is the count the user is told.
            std::size_t whole = 0;
            std::error_code sizeError;
            const std::uintmax_t after = std::filesystem::file_size(PathOf(m_path), sizeError);
            if (!error && !sizeError && after > before) {
                // With line ends at 40, 80 and 120 and a file grown by 95 bytes, two lines are
                // whole; keptBytes is 80 and the 15 bytes of the third are cut off.
                while (whole < m_lineEnds.size() && m_lineEnds[whole] <= after - before) {
                    ++whole;
                }
            }
            const std::size_t keptBytes = whole > 0 ? m_lineEnds[whole - 1] : 0;
            // Reopened, and the error told again, after the retry period.
            Fail(reason);
            if (!error) {
                std::filesystem::resize_file(PathOf(m_path), before + keptBytes, error);
            }
            m_bytes += keptBytes;
            m_lines += whole;
            Lost(records.size() - taken - whole, now);
            return records.size();
        }
        m_bytes += m_chunk.size();
        m_lines += m_lineEnds.size();
        taken += m_lineEnds.size();
        if (m_failing) {
            m_failing = false;
            m_event = LogFileEvent::Recovered;
            // Returning here leaves LostLines readable for the caller, and the remaining records
            // for its next call.
            return taken;
        }
    }
    return taken;
}
