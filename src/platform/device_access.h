#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The path the serial layer opens for a port name: a bare name ("ttyUSB0", "COM3") is a device
// of the system's device folder, a path is used as given. Two names of one port give the same
// path (on Windows regardless of case and of the "\\.\" prefix), so it also compares names.
[[nodiscard]] std::u16string DevicePathOf(std::u16string_view portName);

// The group that owns the port's device node, which a user must join to open it; empty when
// it cannot be told or the system has no such groups.
[[nodiscard]] std::u16string DeviceGroupOf(std::u16string_view portName);

// The device a port name resolves to: the path of DevicePathOf with every link followed, so
// that two names of one adapter ("/dev/ttyUSB0" and its /dev/serial/by-id link) give the same
// text. DevicePathOf's path when nothing resolves (the device is absent).
[[nodiscard]] std::u16string ResolvedDevicePathOf(std::u16string_view portName);

// The stable name of the port's device, which survives replugging and renumbering: on Linux
// the link in /dev/serial/by-id (named after the adapter's make, serial number and interface)
// that resolves to it, the first in name order; empty when there is none, and always on
// systems whose port names are stable already.
[[nodiscard]] std::u16string StableNameOf(std::u16string_view portName);

// The same, looking in the given folder of links instead (tests).
[[nodiscard]] std::u16string StableNameOf(std::u16string_view portName,
                                          const std::filesystem::path& linkFolder);
