#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Why a port could not be opened, in terms a user can act on.
enum class SerialOpenError {
    None,
    NoSuchDevice,      // the name names nothing (adapter absent, typo, empty name)
    Busy,              // another program holds the port
    PermissionDenied,  // the user may not open it (on Linux: not in the device's group)
    NotSerialDevice,   // it exists but is not a serial port
    Other,
};
