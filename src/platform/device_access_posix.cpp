/*
 * Turns a port name into a device path, and from that path finds the node's group, the real device
 * behind any links, and the link that names it stably. Names are UTF-16 outside and UTF-8 for the
 * system calls, so each lookup converts on the way in and back on the way out.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/device_access.h"
#include "platform/utf8_text.h"

std::u16string DevicePathOf(std::u16string_view portName) {
    // "ttyUSB0" becomes "/dev/ttyUSB0", while "/dev/ttyUSB0" stays as it is. An empty name stays
    // empty rather than naming the folder itself.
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
    // stat follows links, so a by-id name reports the group of the node it leads to. Group 0 is
    // root's own and gets the usual answer too.
    if (!path || ::stat(path->c_str(), &info) != 0 || info.st_gid == 0) {
        return usual;
    }
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct group entry {};
    struct group* found = nullptr;
    // An id without a group entry is no error: the call returns 0 and leaves found null. The name
    // found points into buffer, so it is converted before buffer goes.
    if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return usual;
    }
    return Utf8ToUtf16(found->gr_name);
}

namespace {

// The real path of a file-system path, or nothing when it does not resolve.
std::optional<std::string> RealPathOf(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so free must release it.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

}  // namespace

std::u16string ResolvedDevicePathOf(std::u16string_view portName) {
    std::u16string path = DevicePathOf(portName);
    const std::optional<std::string> utf8 = Utf16ToUtf8Strict(path);
    if (!utf8 || utf8->empty()) {
        return path;
    }
    const std::optional<std::string> real = RealPathOf(*utf8);
    return real ? Utf8ToUtf16(*real) : path;
}

std::u16string StableNameOf(std::u16string_view portName) {
    return StableNameOf(portName, "/dev/serial/by-id");
}

std::u16string StableNameOf(std::u16string_view portName, const std::filesystem::path& linkFolder) {
    const std::optional<std::string> device = Utf16ToUtf8Strict(ResolvedDevicePathOf(portName));
    if (portName.empty() || !device) {
        return {};
    }
    std::vector<std::string> links;
    std::error_code error;
    // With the error_code forms a missing folder throws nothing: the loop ends at once and the
    // result is empty.
    for (std::filesystem::directory_iterator entry(linkFolder, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        links.push_back(entry->path().string());
    }
    // Directory order is unspecified; sorting makes the choice repeatable when several links lead
    // to one device.
    std::sort(links.begin(), links.end());
    // A dangling link resolves to nothing, which never equals the device path, so it is passed
    // over.
    for (const std::string& link : links) {
        // The name given may itself be one of the links; it resolves like the others.
        if (RealPathOf(link) == *device) {
            return Utf8ToUtf16(link);
        }
    }
    return {};
}
