#include "platform/device_access.h"

// In a browser a port has no path: the page names it by what the browser tells of it, and the
// user grants it to the site in the browser's own chooser, so there is no device group to join
// and no stable name beside the one shown.

std::u16string DevicePathOf(std::u16string_view portName) {
    return std::u16string(portName);
}

std::u16string DeviceGroupOf(std::u16string_view /*portName*/) {
    return {};
}

std::u16string ResolvedDevicePathOf(std::u16string_view portName) {
    return std::u16string(portName);
}

std::u16string StableNameOf(std::u16string_view /*portName*/) {
    return {};
}

std::u16string StableNameOf(std::u16string_view /*portName*/,
                            const std::filesystem::path& /*linkFolder*/) {
    return {};
}
