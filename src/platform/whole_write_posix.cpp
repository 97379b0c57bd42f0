/*
 * Flushes the stream, then writes straight to its descriptor until no bytes remain or an error
 * ends it.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/whole_write.h"

bool WriteWhole(std::FILE* stream, std::string_view bytes) {
    // The writes below bypass the stream's buffer, so text still held there would otherwise come
    // out after bytes.
    if (std::fflush(stream) != 0) {
        return false;
    }
    const int fd = ::fileno(stream);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An output left non-blocking by whoever shares it: wait for room.
            pollfd room{fd, POLLOUT, 0};
            (void)::poll(&room, 1, -1);
        } else {
            // A write that returns 0 also ends here instead of looping; bytes already written stay
            // written.
            return false;
        }
    }
    return true;
}
