/*
 * Answers questions about the Windows version, the present COM port interfaces and the registry
 * through the PortQuery interface, handing Win32 objects to the caller as opaque handles.
 * Enumeration runs in order: GetComPortInterfaces builds a set, EnumInterface selects a member,
 * GetInterfaceDevicePath fetches its path and device, and GetDeviceProperty reads from that
 * device. The steps share one InterfaceSet, whose two flags make a step taken too early fail
 * instead of using stale data. The caller ends a set with DestroyInterfaceSet and an opened key
 * with CloseKey.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <setupapi.h>

#include <array>
#include <cstddef>
#include <memory>

#include "platform/port_query.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
constexpr GUID COMPORT_INTERFACE_CLASS = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Room for a device path of 256 characters and its terminator behind the size field.
constexpr DWORD DETAIL_BUFFER_BYTES = 518;
constexpr DWORD PROPERTY_BUFFER_BYTES = 512;
constexpr DWORD VALUE_BUFFER_BYTES = 256;
constexpr DWORD KEY_NAME_CHARS = 256;

// Five 4-byte fields and 128 UTF-16 units: 20 + 256 = 276 bytes, the size GetVersion passes to the
// system.
static_assert(sizeof(OSVERSIONINFOW) == 276);

// The pointer is good only while text lives and stays unchanged.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Text of at most maxUnits units, ending at the first terminator if there is one, so that data
// the system did not terminate is never read past.
std::u16string TextFrom(const wchar_t* units, std::size_t maxUnits) {
    std::size_t length = 0;
    while (length < maxUnits && units[length] != L'\0') {
        ++length;
    }
    return {reinterpret_cast<const char16_t*>(units), length};
}

struct DetailBuffer {
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) std::array<std::byte, DETAIL_BUFFER_BYTES> bytes{};

    SP_DEVICE_INTERFACE_DETAIL_DATA_W* data() {
        return reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
    }
};

// One built device-interface set with the member and device the last calls selected.
struct InterfaceSet {
    HDEVINFO info = INVALID_HANDLE_VALUE;
    std::unique_ptr<DetailBuffer> detail;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    SP_DEVINFO_DATA deviceData{};
    // Set by a successful EnumInterface; interfaceData may be used only while it is true.
    bool memberSelected = false;
    // Set by a successful GetInterfaceDevicePath and cleared by the next EnumInterface, so
    // deviceData always belongs to the selected member.
    bool deviceKnown = false;
};

InterfaceSet* SetFrom(PortQuery::Handle handle) {
    return reinterpret_cast<InterfaceSet*>(handle);
}

HKEY KeyFrom(PortQuery::Handle handle) {
    return reinterpret_cast<HKEY>(handle);
}

class Win32PortQuery final : public PortQuery {
public:
    Answer<OsVersion> GetVersion() override {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        if (!GetVersionExW(&info)) {
            return {std::nullopt, GetLastError()};
        }
        return {OsVersion{info.dwMajorVersion, info.dwPlatformId}, 0};
    }

    Answer<Handle> GetComPortInterfaces() override {
        const HDEVINFO info = SetupDiGetClassDevsW(&COMPORT_INTERFACE_CLASS, nullptr, nullptr,
                                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (info == INVALID_HANDLE_VALUE) {
            return {std::nullopt, GetLastError()};
        }
        // Held by unique_ptr until the release below, which passes ownership to the caller through
        // the handle.
        auto set = std::make_unique<InterfaceSet>();
        set->info = info;
        set->detail = std::make_unique<DetailBuffer>();
        // The fixed part of the structure: 6 bytes in a 32-bit build, 8 in a 64-bit one.
        set->detail->data()->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        return {reinterpret_cast<Handle>(set.release()), 0};
    }

    MemberAnswer EnumInterface(Handle handle, std::uint32_t index) override {
        InterfaceSet* set = SetFrom(handle);
        // Cleared before the call, so that a failed or finished enumeration leaves no earlier
        // member selected.
        set->memberSelected = false;
        set->deviceKnown = false;
        set->interfaceData = SP_DEVICE_INTERFACE_DATA{};
        // SetupAPI rejects the structure unless its size is filled in first.
        set->interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!SetupDiEnumDeviceInterfaces(set->info, nullptr, &COMPORT_INTERFACE_CLASS, index,
                                         &set->interfaceData)) {
            const DWORD error = GetLastError();
            // Running past the last index is the normal end of the loop, so it is kept apart from
            // real failures and carries no error code.
            if (error == ERROR_NO_MORE_ITEMS) {
                return {MemberStatus::EndOfList, 0};
            }
            return {MemberStatus::Failed, error};
        }
        set->memberSelected = true;
        return {MemberStatus::Found, 0};
    }

    Answer<std::u16string> GetInterfaceDevicePath(Handle handle) override {
        InterfaceSet* set = SetFrom(handle);
        set->deviceKnown = false;
        if (!set->memberSelected) {
            return {std::nullopt, ERROR_INVALID_PARAMETER};
        }
        set->deviceData = SP_DEVINFO_DATA{};
        set->deviceData.cbSize = sizeof(SP_DEVINFO_DATA);
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = set->detail->data();
        // The buffer's cbSize was set once when the set was built and serves every call. A path
        // too long for the buffer fails here and is reported as an error, not cut short.
        if (!SetupDiGetDeviceInterfaceDetailW(set->info, &set->interfaceData, detail,
                                              DETAIL_BUFFER_BYTES, nullptr, &set->deviceData)) {
            return {std::nullopt, GetLastError()};
        }
        set->deviceKnown = true;
        // DevicePath starts after the 4-byte size field, so (518 - 4) / 2 = 257 units: 256
        // characters and the terminator.
        constexpr std::size_t pathUnits =
            (DETAIL_BUFFER_BYTES - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) /
            sizeof(WCHAR);
        return {TextFrom(detail->DevicePath, pathUnits), 0};
    }

    std::optional<std::u16string> GetDeviceProperty(Handle handle,
                                                    DeviceProperty property) override {
        InterfaceSet* set = SetFrom(handle);
        if (!set->deviceKnown) {
            return std::nullopt;
        }
        DWORD code = SPDRP_LOCATION_INFORMATION;
        switch (property) {
            case DeviceProperty::FriendlyName:
                code = SPDRP_FRIENDLYNAME;
                break;
            case DeviceProperty::Description:
                code = SPDRP_DEVICEDESC;
                break;
            case DeviceProperty::Location:
                code = SPDRP_LOCATION_INFORMATION;
                break;
        }
        std::array<WCHAR, PROPERTY_BUFFER_BYTES / sizeof(WCHAR)> buffer{};
        // A property the device lacks and one larger than 512 bytes both end as nullopt.
        if (!SetupDiGetDeviceRegistryPropertyW(set->info, &set->deviceData, code, nullptr,
                                               reinterpret_cast<PBYTE>(buffer.data()),
                                               PROPERTY_BUFFER_BYTES, nullptr)) {
            return std::nullopt;
        }
        return TextFrom(buffer.data(), buffer.size());
    }

    void DestroyInterfaceSet(Handle handle) noexcept override {
        // Takes ownership back from the handle, which must not be used after this call; the
        // structure itself is freed on return, after the list is destroyed.
        std::unique_ptr<InterfaceSet> set(SetFrom(handle));
        set->detail.reset();
        SetupDiDestroyDeviceInfoList(set->info);
    }

    std::optional<Handle> OpenLocalMachineKey(const std::u16string& name) override {
        return Open(HKEY_LOCAL_MACHINE, name);
    }

    std::optional<Handle> OpenSubkey(Handle key, const std::u16string& name) override {
        return Open(KeyFrom(key), name);
    }

    std::optional<std::u16string> EnumSubkey(Handle key, std::uint32_t index) override {
        std::array<WCHAR, KEY_NAME_CHARS> name{};
        // In: the room in characters, terminator included. Out: the name's length without it.
        DWORD length = KEY_NAME_CHARS;
        // The end of the subkeys and a real failure both give nullopt, so a caller counting index
        // up from 0 stops at either.
        if (RegEnumKeyExW(KeyFrom(key), index, name.data(), &length, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return TextFrom(name.data(), length);
    }

    std::optional<std::u16string> QueryStringValue(Handle key,
                                                   const std::u16string& name) override {
        std::array<WCHAR, VALUE_BUFFER_BYTES / sizeof(WCHAR)> buffer{};
        // In: the room in bytes. Out: the bytes stored; a value larger than 256 bytes fails and
        // gives nullopt.
        DWORD bytes = VALUE_BUFFER_BYTES;
        if (RegQueryValueExW(KeyFrom(key), Wide(name), nullptr, nullptr,
                             reinterpret_cast<LPBYTE>(buffer.data()), &bytes) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        // The registry may hold text without a terminator, so the stored size sets the bound.
        // "COM3" stored with its terminator is 10 bytes, hence 5 units, and TextFrom stops at 4.
        return TextFrom(buffer.data(), bytes / sizeof(WCHAR));
    }

    void CloseKey(Handle key) noexcept override { RegCloseKey(KeyFrom(key)); }

private:
    // Opens for reading only. The key returned is separate from parent, so each needs its own
    // CloseKey.
    static std::optional<Handle> Open(HKEY parent, const std::u16string& name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(parent, Wide(name), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return reinterpret_cast<Handle>(key);
    }
};

}  // namespace

std::unique_ptr<PortQuery> CreatePlatformPortQuery() {
    return std::make_unique<Win32PortQuery>();
}
