#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/port_query.h"
#include "platform/utf8_text.h"

namespace fs = std::filesystem;

namespace {

// sysfs answers the device-interface questions on every kernel we run on, so the query reports
// the first version that selects them. The registry of old systems does not exist here.
constexpr std::uint32_t REPORTED_MAJOR_VERSION = 5;

// A sysfs attribute's text without its trailing line break; absent when it cannot be read or
// holds nothing but blanks.
std::optional<std::string> ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    return text.substr(start);
}

std::optional<std::string> LinkName(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    if (error) {
        return std::nullopt;
    }
    return target.filename().string();
}

// ttyUSB2 before ttyUSB10: digit runs compare by value, everything else by character.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) {
                ++endA;
            }
            while (endB < b.size() && isDigit(b[endB])) {
                ++endB;
            }
            std::string_view runA(a.data() + i, endA - i);
            std::string_view runB(b.data() + j, endB - j);
            runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
            runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
            if (runA.size() != runB.size()) {
                return runA.size() < runB.size();
            }
            if (runA != runB) {
                return runA < runB;
            }
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j)) {
        return (a.size() - i) < (b.size() - j);
    }
    return a < b;
}

struct SysfsPort {
    std::u16string devicePath;
    std::u16string friendlyName;
    std::u16string description;
    std::u16string location;
};

class SysfsPortQuery final : public PortQuery {
public:
    SysfsPortQuery(fs::path sysfsRoot, fs::path devRoot)
        : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)) {}

    Answer<OsVersion> GetVersion() override {
        return {OsVersion{REPORTED_MAJOR_VERSION, PLATFORM_NT}, 0};
    }

    Answer<Handle> GetComPortInterfaces() override {
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator entries(m_sysfsRoot / "class" / "tty", error);
        if (error == std::errc::no_such_file_or_directory) {
            // No tty class at all: a machine without serial ports, not a failure.
            entries = fs::directory_iterator();
            error.clear();
        } else if (error) {
            return {std::nullopt, static_cast<ErrorCode>(error.value())};
        }
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            names.push_back(entries->path().filename().string());
        }
        if (error) {
            return {std::nullopt, static_cast<ErrorCode>(error.value())};
        }
        std::sort(names.begin(), names.end(), NaturalLess);

        InterfaceSet set;
        for (const std::string& name : names) {
            if (std::optional<SysfsPort> port = Describe(name)) {
                set.ports.push_back(std::move(*port));
            }
        }
        const Handle handle = m_nextHandle++;
        m_sets.emplace(handle, std::move(set));
        return {handle, 0};
    }

    MemberAnswer EnumInterface(Handle set, std::uint32_t index) override {
        InterfaceSet* found = Find(set);
        if (found == nullptr) {
            return {MemberStatus::Failed, EINVAL};
        }
        if (index >= found->ports.size()) {
            found->selected.reset();
            return {MemberStatus::EndOfList, 0};
        }
        found->selected = index;
        return {MemberStatus::Found, 0};
    }

    Answer<std::u16string> GetInterfaceDevicePath(Handle set) override {
        const SysfsPort* port = Selected(set);
        if (port == nullptr) {
            return {std::nullopt, EINVAL};
        }
        return {port->devicePath, 0};
    }

    std::optional<std::u16string> GetDeviceProperty(Handle set, DeviceProperty property) override {
        const SysfsPort* port = Selected(set);
        if (port == nullptr) {
            return std::nullopt;
        }
        switch (property) {
            case DeviceProperty::FriendlyName:
                return port->friendlyName;
            case DeviceProperty::Description:
                return port->description;
            case DeviceProperty::Location:
                return port->location;
        }
        return std::nullopt;
    }

    void DestroyInterfaceSet(Handle set) noexcept override { m_sets.erase(set); }

    std::optional<Handle> OpenLocalMachineKey(const std::u16string&) override {
        return std::nullopt;
    }
    std::optional<Handle> OpenSubkey(Handle, const std::u16string&) override {
        return std::nullopt;
    }
    std::optional<std::u16string> EnumSubkey(Handle, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<std::u16string> QueryStringValue(Handle, const std::u16string&) override {
        return std::nullopt;
    }
    void CloseKey(Handle) noexcept override {}

private:
    struct InterfaceSet {
        std::vector<SysfsPort> ports;
        std::optional<std::size_t> selected;
    };

    InterfaceSet* Find(Handle set) {
        const auto found = m_sets.find(set);
        return found == m_sets.end() ? nullptr : &found->second;
    }

    const SysfsPort* Selected(Handle set) {
        const InterfaceSet* found = Find(set);
        if (found == nullptr || !found->selected) {
            return nullptr;
        }
        return &found->ports[*found->selected];
    }

    // The port behind /sys/class/tty/<name>, or nothing when it is not a usable serial port:
    // virtual ttys have no device, and a UART slot whose chip was never detected reports
    // type 0 (unknown) and cannot be opened.
    // The cheap tests come first: most entries are virtual terminals or empty UART slots, and
    // resolving a path in sysfs costs a readlink for every component.
    std::optional<SysfsPort> Describe(const std::string& name) {
        const fs::path classEntry = m_sysfsRoot / "class" / "tty" / name;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(classEntry / "device", error))) {
            return std::nullopt;
        }
        if (const std::optional<std::string> type = ReadAttribute(classEntry / "type");
            type && *type == "0") {
            return std::nullopt;
        }
        const fs::path device = fs::canonical(classEntry / "device", error);
        if (error || !fs::is_directory(device, error)) {
            return std::nullopt;
        }
        // sysfs writes "/" in a device name as "!".
        std::string nodeName = name;
        std::replace(nodeName.begin(), nodeName.end(), '!', '/');
        const fs::path node = m_devRoot / nodeName;
        if (!fs::exists(node, error)) {
            return std::nullopt;
        }

        if (!m_canonicalRoot) {
            m_canonicalRoot = fs::canonical(m_sysfsRoot, error);
            if (error) {
                m_canonicalRoot.reset();
                return std::nullopt;
            }
        }
        const fs::path& root = *m_canonicalRoot;
        std::optional<fs::path> usbDevice;
        std::optional<fs::path> usbInterface;
        std::optional<std::string> driver;
        fs::path previous;
        for (fs::path dir = device;
             dir != root && dir.has_relative_path() && dir != dir.parent_path();
             dir = dir.parent_path()) {
            if (fs::exists(dir / "busnum", error) && fs::exists(dir / "devpath", error)) {
                usbDevice = dir;
                if (!previous.empty()) {
                    usbInterface = previous;
                }
                break;
            }
            // The serial core puts its own "port" and "ctrl" devices between a UART and its
            // hardware; their driver names say nothing about the port.
            if (!driver && LinkName(dir / "subsystem") != "serial-base") {
                driver = LinkName(dir / "driver");
            }
            previous = dir;
        }

        std::optional<std::string> description;
        std::u16string location;
        if (usbDevice) {
            description = ReadAttribute(*usbDevice / "product");
            if (!description && usbInterface) {
                description = ReadAttribute(*usbInterface / "interface");
            }
            location = u"USB bus " +
                       Utf8ToUtf16(ReadAttribute(*usbDevice / "busnum").value_or("?")) + u" port " +
                       Utf8ToUtf16(ReadAttribute(*usbDevice / "devpath").value_or("?"));
        } else {
            location = Utf8ToUtf16(device.lexically_relative(root).string());
        }
        if (!description) {
            description = driver;
        }

        SysfsPort port;
        port.devicePath = Utf8ToUtf16(node.string());
        port.description = Utf8ToUtf16(description.value_or(name));
        // The enumeration takes the port name from the first parenthesis of the friendly name,
        // so the product name in front of the path must not bring one of its own.
        std::u16string label = port.description;
        std::replace(label.begin(), label.end(), u'(', u'[');
        std::replace(label.begin(), label.end(), u')', u']');
        port.friendlyName = label + u" (" + port.devicePath + u")";
        port.location = std::move(location);
        return port;
    }

    fs::path m_sysfsRoot;
    fs::path m_devRoot;
    std::optional<fs::path> m_canonicalRoot;  // resolved once, on the first port
    std::map<Handle, InterfaceSet> m_sets;
    Handle m_nextHandle = 1;
};

}  // namespace

std::unique_ptr<PortQuery> CreateSysfsPortQuery(fs::path sysfsRoot, fs::path devRoot) {
    return std::make_unique<SysfsPortQuery>(std::move(sysfsRoot), std::move(devRoot));
}

std::unique_ptr<PortQuery> CreatePlatformPortQuery() {
    return CreateSysfsPortQuery("/sys", "/dev");
}
