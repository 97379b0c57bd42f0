#pragma once

#include <string>
#include <string_view>

// The path the serial layer opens for a port name: a bare name ("ttyUSB0", "COM3") is a device
// of the system's device folder, a path is used as given. Two names of one port give the same
// path (on Windows regardless of case and of the "\\.\" prefix), so it also compares names.
[[nodiscard]] std::u16string DevicePathOf(std::u16string_view portName);

// The group that owns the port's device node, which a user must join to open it; empty when
// it cannot be told or the system has no such groups.
[[nodiscard]] std::u16string DeviceGroupOf(std::u16string_view portName);
