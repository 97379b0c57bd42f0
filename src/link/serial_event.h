#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>

// How the reader thread tells its front end about the port: one posted event per packet or
// failure, to the target its channel was given; nothing here knows about windows.

inline constexpr int WM_SERIAL_EVENT = 2025;  // WM_USER + 1001, inside Qt's user event range

enum SerialEventCode : int {
    SERIAL_EVENT_OPEN_FAILED = 1,  // text is null
    SERIAL_EVENT_PACKET = 2,       // text is a malloc'd NUL-terminated payload copy
    SERIAL_EVENT_PORT_LOST = 3,    // text is null; the channel's LastLossReason says why
    // A frame is arriving: text is a malloc'd decimal count of its bytes still to come, posted
    // after each read while one is under way, and "0" once none is (taken or failed).
    SERIAL_EVENT_FRAME_ARRIVING = 4,
};

// A frame notice's count of bytes still to come; none for a notice that cannot be read, which
// changes nothing.
[[nodiscard]] inline std::optional<std::size_t> ReadFrameNotice(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long toCome = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<std::size_t>(toCome);
}

class SerialEventTarget {
public:
    virtual ~SerialEventTarget() = default;
    // Called on the reader thread. Takes ownership of text (release with std::free), also
    // when the event can no longer be delivered.
    virtual void PostSerialEvent(int code, char* text) = 0;
};
