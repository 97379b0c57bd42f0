#include <winsock2.h>

#include "platform/descriptor_limit.h"
#include "platform/system_error_win32.h"

std::optional<std::size_t> RaiseDescriptorLimit() {
    return std::nullopt;  // a socket is a handle, not counted against a table of files
}

SpareDescriptor::SpareDescriptor() = default;

SpareDescriptor::~SpareDescriptor() = default;

void SpareDescriptor::Release() {}

void SpareDescriptor::Restore() {}

int PrepareListeningSocket(std::uintptr_t handle, bool) {
    // Without it another program could bind the same port with SO_REUSEADDR and take the
    // units' packets.
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return ::WSAGetLastError();
    }
    return 0;
}

std::string SocketErrorText(int code) {
    // The system's own texts are in the ANSI code page when asked for in bytes.
    return SystemErrorText(static_cast<DWORD>(code));
}
