/*
 * Lifts the soft limit on open files to the hard one, keeps a descriptor on /dev/null in reserve,
 * and sets the address option of listening sockets. Release frees the reserved slot for one
 * accept, and Restore takes it again once that connection is closed.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/descriptor_limit.h"

std::optional<std::size_t> RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still held by the kernel's own ceiling (fs.nr_open).
        if (raised.rlim_cur == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
        }
        // A refused raise leaves limit as it was read, so the old soft limit is what gets
        // returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

SpareDescriptor::SpareDescriptor() {
    Restore();
}

SpareDescriptor::~SpareDescriptor() {
    Release();
}

void SpareDescriptor::Release() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void SpareDescriptor::Restore() {
    // Calling this twice holds one descriptor, not two; a failed open leaves m_fd negative, so a
    // later call tries again.
    if (m_fd < 0) {
        m_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

int PrepareListeningSocket(std::uintptr_t handle, bool stream) {
    if (!stream) {
        return 0;
    }
    const int on = 1;
    if (::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return errno;
    }
    return 0;
}

std::string SocketErrorText(int code) {
    return std::system_category().message(code);
}
