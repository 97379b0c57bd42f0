#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/port_watch.h"

namespace {

// Nodes appear and go by creation, deletion and renames (udev and tests place symbolic links);
// the folder's own end stops the watch.
constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

std::string SystemText(int code) {
    return std::strerror(code);
}

}  // namespace

PortWatch::PortWatch() : PortWatch(std::filesystem::path("/dev")) {}

PortWatch::PortWatch(const std::filesystem::path& folder) {
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        m_error = "inotify: " + SystemText(errno);
        return;
    }
    m_watch = ::inotify_add_watch(m_fd, folder.c_str(), WATCHED_EVENTS);
    if (m_watch < 0) {
        // ENOSPC here means the user's inotify watches are used up, not a full disk.
        const int code = errno;
        m_error = folder.string() + ": " +
                  (code == ENOSPC ? std::string("no inotify watches left") : SystemText(code));
    }
}

PortWatch::~PortWatch() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool PortWatch::TakeChanges() {
    if (m_fd < 0) {
        return false;
    }
    bool changed = false;
    // Room for many notices at once, aligned for the records the kernel writes.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // EAGAIN: all read. Any other failure would repeat on every read; the descriptor
            // stays quiet then, so there is nothing more to take.
            return changed;
        }
        for (ssize_t offset = 0; offset < count;) {
            inotify_event event{};
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof event;
            offset += static_cast<ssize_t>(sizeof event + event.len);

            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                changed = true;
            } else if ((event.mask & (IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
                changed = true;
                m_error = "the watched folder has gone";
            } else if ((event.mask & IN_IGNORED) != 0) {
                m_watch = -1;
                if (m_error.empty()) {
                    m_error = "the watched folder has gone";
                }
            } else if (event.len > 0 && IsPortNodeName(std::string_view(name))) {
                changed = true;
            }
        }
    }
}
