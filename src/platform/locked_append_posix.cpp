#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/locked_append.h"

namespace {

class LockedFile {
public:
    explicit LockedFile(int fd) : m_fd(fd) {}
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() {
        if (m_fd >= 0) {
            ::close(m_fd);  // also releases the lock
        }
    }
    [[nodiscard]] int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

bool Fail(std::string* why, const std::string& path, int code) {
    if (why != nullptr) {
        *why = path + ": " + std::strerror(code);
    }
    return false;
}

}  // namespace

bool AppendLocked(const std::string& path, std::string_view header, std::string_view row,
                  std::string* why) {
    const LockedFile file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (file.Get() < 0) {
        return Fail(why, path, errno);
    }
    while (::flock(file.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return Fail(why, path, errno);
        }
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        return Fail(why, path, errno);
    }
    std::string block;
    if (st.st_size == 0) {
        block = header;
    }
    block += row;
    // With O_APPEND every piece lands at the end; a short write (a full disk, the file-size
    // limit) goes on with the rest, and what cannot go in is taken back, so the file holds
    // the whole block or none of it: the caller writes it again later, whole.
    std::string_view rest = block;
    while (!rest.empty()) {
        const ssize_t written = ::write(file.Get(), rest.data(), rest.size());
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        const int code = written < 0 ? errno : ENOSPC;
        while (::ftruncate(file.Get(), st.st_size) != 0 && errno == EINTR) {
        }
        return Fail(why, path, code);
    }
    return true;
}
