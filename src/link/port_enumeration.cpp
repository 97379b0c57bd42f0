/*
 * Finds the machine's serial ports by one of three strategies and delivers them as SSerInfo
 * records. The OS version the PortQuery reports decides: device interfaces from major version 5
 * on, a fixed numbered list on older NT, a registry walk otherwise. The strategies append raw
 * records and FillInNames completes blank names afterwards, so a strategy that throws leaves its
 * records uncompleted. Handles sit in guards that refer back to the query, which therefore has to
 * outlive the walk. Stable names come last, from the overload that creates its own query.
 */
#include "link/port_enumeration.h"

#include <utility>

#include "platform/device_access.h"

namespace {

constexpr std::uint32_t FIRST_SETUPAPI_MAJOR_VERSION = 5;
constexpr int NUMBERED_PORT_COUNT = 16;
const std::u16string DEVICE_PREFIX = u"\\\\.\\";
const std::u16string ENUM_KEY_TEXT = u"HKLM\\Enum";

// Lower-case hexadecimal without leading zeros, as "%lx" prints it.
std::u16string HexCode(PortQuery::ErrorCode code) {
    static constexpr char16_t DIGITS[] = u"0123456789abcdef";
    std::u16string text;
    // Digits come out lowest first, so each goes in at the front: 31 gives "f", then "1f". Testing
    // at the end lets code 0 still yield "0".
    do {
        text.insert(text.begin(), DIGITS[code % 16]);
        code /= 16;
    } while (code != 0);
    return text;
}

// Code 31 with "SetupDiGetClassDevs failed" reads "SetupDiGetClassDevs failed. (err=1f)".
[[noreturn]] void RaiseWithCode(const char16_t* what, PortQuery::ErrorCode code) {
    throw PortEnumerationError(std::u16string(what) + u". (err=" + HexCode(code) + u")");
}

// Widens byte by byte without decoding, so the text has to be plain ASCII, as the digits from
// std::to_string are.
std::u16string AsciiToUtf16(const std::string& text) {
    return {text.begin(), text.end()};
}

// The text strictly between the first "(" and the first ")" after it; empty when that "(" is
// missing or opens the text, or nothing closes it.
std::u16string PortNameFromFriendlyName(const std::u16string& friendlyName) {
    const auto open = friendlyName.find(u'(');
    if (open == std::u16string::npos || open == 0) {
        return {};
    }
    const auto close = friendlyName.find(u')', open + 1);
    if (close == std::u16string::npos) {
        return {};
    }
    // For "Product (COM5)" open is 8 and close is 13, so four characters from index 9 give "COM5".
    return friendlyName.substr(open + 1, close - open - 1);
}

// "Product (COM5)" describes itself as "Product"; anything else is taken whole.
std::u16string DescriptionFromFriendlyName(const std::u16string& friendlyName) {
    const auto space = friendlyName.find(u" (");
    if (space == std::u16string::npos || space == 0) {
        return friendlyName;
    }
    // The first ")" has to end the text. "Product (COM5) #2" has it at 13 but ends at 16, so it
    // stays whole, as does a name without ")". An empty name returned above, so size() - 1 cannot
    // wrap here.
    if (friendlyName.find(u')') != friendlyName.size() - 1) {
        return friendlyName;
    }
    return friendlyName.substr(0, space);
}

// The order matters: the description is derived from the friendly name, which may itself have just
// been taken from the port name. A record holding nothing but "COM5" ends with "COM5" in all
// three.
void FillInNames(std::vector<SSerInfo>& ports) {
    for (SSerInfo& port : ports) {
        if (port.friendlyName.empty()) {
            port.friendlyName = port.portName;
        }
        if (port.portDescription.empty()) {
            port.portDescription = DescriptionFromFriendlyName(port.friendlyName);
        }
    }
}

class InterfaceSetGuard {
public:
    InterfaceSetGuard(PortQuery& query, PortQuery::Handle set) : m_query(query), m_set(set) {}
    ~InterfaceSetGuard() { m_query.DestroyInterfaceSet(m_set); }
    // A copy would destroy the same set a second time.
    InterfaceSetGuard(const InterfaceSetGuard&) = delete;
    InterfaceSetGuard& operator=(const InterfaceSetGuard&) = delete;

private:
    PortQuery& m_query;
    PortQuery::Handle m_set;
};

class KeyGuard {
public:
    KeyGuard(PortQuery& query, PortQuery::Handle key) : m_query(query), m_key(key) {}
    ~KeyGuard() { m_query.CloseKey(m_key); }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

    [[nodiscard]] PortQuery::Handle get() const { return m_key; }

private:
    PortQuery& m_query;
    PortQuery::Handle m_key;
};

// Visits the subkeys of an open key in index order until the enumeration stops answering.
template <typename Visit>
void ForEachSubkey(PortQuery& query, PortQuery::Handle key, Visit visit) {
    for (std::uint32_t index = 0;; ++index) {
        const std::optional<std::u16string> name = query.EnumSubkey(key, index);
        if (!name) {
            return;
        }
        visit(*name);
    }
}

// A later record with the same port name replaces the earlier one whole but keeps its place in the
// list. Names are compared exactly, case included.
void MergeByPortName(std::vector<SSerInfo>& ports, SSerInfo port) {
    for (SSerInfo& existing : ports) {
        if (existing.portName == port.portName) {
            existing = std::move(port);
            return;
        }
    }
    ports.push_back(std::move(port));
}

}  // namespace

void EnumerateSerialPorts(std::vector<SSerInfo>& ports) {
    const std::unique_ptr<PortQuery> query = CreatePlatformPortQuery();
    EnumerateSerialPorts(ports, *query);
    // Reached when the enumeration succeeded; after an error the ports already found keep an empty
    // stable name.
    for (SSerInfo& port : ports) {
        port.stableName = StableNameOf(port.portName);
    }
}

void EnumerateSerialPorts(std::vector<SSerInfo>& ports, PortQuery& query) {
    // Done before anything can fail, so an error in the version query leaves an empty list rather
    // than the previous one. The swap also gives up the old storage, which clear() would keep.
    std::vector<SSerInfo>().swap(ports);

    const PortQuery::Answer<PortQuery::OsVersion> version = query.GetVersion();
    if (!version) {
        RaiseWithCode(u"Could not get OS version", version.error);
    }
    // The major version is tested first, so the platform id matters below 5 alone: version 4 on NT
    // gets the numbered list, version 4 elsewhere the Enum walk.
    if (version.value->majorVersion >= FIRST_SETUPAPI_MAJOR_VERSION) {
        EnumPortsWithSetupApi(ports, query);
    } else if (version.value->platformId == PortQuery::PLATFORM_NT) {
        EnumPortsByNumber(ports);
    } else {
        EnumPortsFromEnumKey(ports, query);
    }
    FillInNames(ports);
}

void EnumPortsWithSetupApi(std::vector<SSerInfo>& ports, PortQuery& query) {
    const PortQuery::Answer<PortQuery::Handle> set = query.GetComPortInterfaces();
    if (!set) {
        RaiseWithCode(u"SetupDiGetClassDevs failed", set.error);
    }
    // Destroys the set on every way out, an error included; the error then goes on unchanged.
    const InterfaceSetGuard guard(query, *set.value);

    for (std::uint32_t index = 0;; ++index) {
        const PortQuery::MemberAnswer member = query.EnumInterface(*set.value, index);
        if (member.status == PortQuery::MemberStatus::EndOfList) {
            break;
        }
        if (member.status == PortQuery::MemberStatus::Failed) {
            RaiseWithCode(u"SetupDiEnumDeviceInterfaces failed", member.error);
        }

        // The calls from here on pass the set but no index, so they rely on EnumInterface having
        // just moved to this member.
        const PortQuery::Answer<std::u16string> devicePath =
            query.GetInterfaceDevicePath(*set.value);
        if (!devicePath) {
            RaiseWithCode(u"SetupDiGetDeviceInterfaceDetail failed", devicePath.error);
        }

        using Property = PortQuery::DeviceProperty;
        const std::optional<std::u16string> friendlyName =
            query.GetDeviceProperty(*set.value, Property::FriendlyName);
        std::optional<std::u16string> description;
        if (friendlyName) {
            description = query.GetDeviceProperty(*set.value, Property::Description);
        }
        const std::optional<std::u16string> location =
            query.GetDeviceProperty(*set.value, Property::Location);

        // A device lacking either property is skipped and the walk goes on, whereas a missing
        // device path above ends it with an error.
        if (!friendlyName || !description) {
            continue;
        }
        SSerInfo port;
        port.devicePath = *devicePath.value;
        // Stays empty when the friendly name has no usable parentheses; the record is listed all
        // the same, and FillInNames does not fill this field.
        port.portName = PortNameFromFriendlyName(*friendlyName);
        port.friendlyName = *friendlyName;
        port.usbDevice = location && location->starts_with(u"USB");
        port.portDescription = *description;
        ports.push_back(std::move(port));
    }
}

void EnumPortsByNumber(std::vector<SSerInfo>& ports) {
    // Nothing is asked of the system here, so these are candidate names, whether or not such a
    // port exists.
    for (int number = 1; number <= NUMBERED_PORT_COUNT; ++number) {
        SSerInfo port;
        port.portName = u"COM" + AsciiToUtf16(std::to_string(number));
        port.devicePath = DEVICE_PREFIX + port.portName;
        ports.push_back(std::move(port));
    }
}

void EnumPortsFromEnumKey(std::vector<SSerInfo>& ports, PortQuery& query) {
    const std::optional<PortQuery::Handle> enumHandle = query.OpenLocalMachineKey(u"Enum");
    if (!enumHandle) {
        throw PortEnumerationError(u"Could not read from " + ENUM_KEY_TEXT);
    }
    // The guards close each key on every way out; an error passes through them unchanged.
    const KeyGuard enumKey(query, *enumHandle);

    // Walks bus, then device, and leaves the instances to ReadPortInstances. The nested guards
    // close the inner key before the outer one.
    ForEachSubkey(query, enumKey.get(), [&](const std::u16string& busName) {
        const std::optional<PortQuery::Handle> busHandle = query.OpenSubkey(enumKey.get(), busName);
        if (!busHandle) {
            throw PortEnumerationError(u"Could not read from " + ENUM_KEY_TEXT + u"\\" + busName);
        }
        const KeyGuard busKey(query, *busHandle);
        const bool usbBus = busName == u"USBPORTS";

        ForEachSubkey(query, busKey.get(), [&](const std::u16string& deviceName) {
            // Under USBPORTS all devices are taken; under other buses just these two ids, compared
            // exactly. The return skips one device, not the rest of the bus.
            if (!usbBus && deviceName != u"*PNP0500" && deviceName != u"*PNP0501") {
                return;
            }
            const std::optional<PortQuery::Handle> deviceHandle =
                query.OpenSubkey(busKey.get(), deviceName);
            if (!deviceHandle) {
                throw PortEnumerationError(u"Could not read from " + ENUM_KEY_TEXT + u"\\" +
                                           busName + u"\\" + deviceName);
            }
            const KeyGuard deviceKey(query, *deviceHandle);
            ReadPortInstances(query, deviceKey.get(), usbBus, ports);
        });
    });
}

void ReadPortInstances(PortQuery& query, PortQuery::Handle deviceKey, bool usbBus,
                       std::vector<SSerInfo>& ports) {
    ForEachSubkey(query, deviceKey, [&](const std::u16string& instanceName) {
        const std::optional<PortQuery::Handle> instanceHandle =
            query.OpenSubkey(deviceKey, instanceName);
        if (!instanceHandle) {
            // The bus and device names are not passed down to here, hence the "..." in the
            // message.
            throw PortEnumerationError(u"Could not read from " + ENUM_KEY_TEXT + u"\\...\\" +
                                       instanceName);
        }
        const KeyGuard instanceKey(query, *instanceHandle);

        std::optional<std::u16string> portName =
            query.QueryStringValue(instanceKey.get(), u"PORTNAME");
        // An instance without a PORTNAME value is no port and is passed over without an error.
        if (!portName) {
            return;
        }
        SSerInfo port;
        // Has to come before the next line, which moves the text out of portName.
        port.devicePath = DEVICE_PREFIX + *portName;
        port.portName = std::move(*portName);
        port.friendlyName =
            query.QueryStringValue(instanceKey.get(), u"FRIENDLYNAME").value_or(u"");
        port.usbDevice = usbBus;
        // Several instances may name one port; the one enumerated last supplies the record, its
        // USB flag included.
        MergeByPortName(ports, std::move(port));
    });
}
