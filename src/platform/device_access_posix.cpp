#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/device_access.h"
#include "platform/utf8_text.h"

std::u16string DevicePathOf(std::u16string_view portName) {
    if (portName.empty() || portName.find(u'/') != std::u16string_view::npos) {
        return std::u16string(portName);
    }
    return u"/dev/" + std::u16string(portName);
}

std::u16string DeviceGroupOf(std::u16string_view portName) {
    // Serial adapters are usually given to the dialout group; it is the advice when the
    // node's own group cannot be told.
    const std::u16string usual = u"dialout";
    const std::optional<std::string> path = Utf16ToUtf8Strict(DevicePathOf(portName));
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0 || info.st_gid == 0) {
        return usual;
    }
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return usual;
    }
    return Utf8ToUtf16(found->gr_name);
}
