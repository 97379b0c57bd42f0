#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Raises this process's limit on open files to what the system allows. Returns the limit now
// in force, or nothing where sockets are not counted against such a limit (Windows).
[[nodiscard]] std::optional<std::size_t> RaiseDescriptorLimit();

// One descriptor held back, so that a server out of descriptors can still take a waiting
// connection off its backlog and close it at once, rather than leave it connected as far as
// the peer knows. Nothing to hold where there is no such limit.
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    void Release();
    void Restore();

private:
    int m_fd = -1;
};

// The address option of a socket about to be bound: on POSIX a stream socket may be bound
// again at once over old connections in TIME_WAIT (a listener restarted); on Windows the
// address is exclusive, so a second program cannot bind the same port or take it over.
// Returns the system's error code, 0 when set.
[[nodiscard]] int PrepareListeningSocket(std::uintptr_t handle, bool stream);

// The system's text for a socket error code, in UTF-8.
[[nodiscard]] std::string SocketErrorText(int code);
