#pragma once

// How the reader thread tells the window about the port: one posted event per packet or
// failure. The window registers itself as the target; nothing here knows about windows.

inline constexpr int WM_SERIAL_EVENT = 2025;  // WM_USER + 1001, inside Qt's user event range

enum SerialEventCode : int {
    SERIAL_EVENT_OPEN_FAILED = 1,  // text is null
    SERIAL_EVENT_PACKET = 2,       // text is a malloc'd NUL-terminated payload copy
    SERIAL_EVENT_PORT_LOST = 3,    // text is null; the channel's LastLossReason says why
};

class SerialEventTarget {
public:
    virtual ~SerialEventTarget() = default;
    // Called on the reader thread. Takes ownership of text (release with std::free), also
    // when the event can no longer be delivered.
    virtual void PostSerialEvent(int code, char* text) = 0;
};

// The target may be changed only while no reader thread runs. Null means no window.
void SetSerialEventTarget(SerialEventTarget* target);
[[nodiscard]] SerialEventTarget* GetSerialEventTarget();

// Hands the event to the target; a payload that reaches no target is freed here.
void PostSerialEvent(int code, char* text);
