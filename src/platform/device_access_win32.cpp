#include "platform/device_access.h"

std::u16string DevicePathOf(std::u16string_view portName) {
    // Port names are not case-sensitive, and the device prefix names the same port.
    std::u16string name(portName);
    for (char16_t& c : name) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    if (name.starts_with(u"\\\\.\\")) {
        name.erase(0, 4);
    }
    return u"\\\\.\\" + name;
}

std::u16string DeviceGroupOf(std::u16string_view) {
    return {};
}

std::u16string ResolvedDevicePathOf(std::u16string_view portName) {
    return DevicePathOf(portName);
}

// COM names are the stable names here: the system keeps one per adapter.
std::u16string StableNameOf(std::u16string_view) {
    return {};
}

std::u16string StableNameOf(std::u16string_view, const std::filesystem::path&) {
    return {};
}
