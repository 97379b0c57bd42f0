#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// The operating-system facts that port enumeration asks for: the system version, the set of
// COM-port device interfaces with their properties, and the HKLM\Enum registry tree of old
// systems. The enumeration logic sees nothing else of the platform, so a test can script every
// answer.
//
// Ownership: every handle the query hands out (an interface set, an open key) belongs to the
// caller, who gives it back exactly once (DestroyInterfaceSet, CloseKey). Handles are opaque;
// NO_HANDLE is never handed out.
class PortQuery {
public:
    using Handle = std::uintptr_t;
    using ErrorCode = std::uint32_t;  // the system's error code (GetLastError on Windows)

    static constexpr Handle NO_HANDLE = 0;
    static constexpr std::uint32_t PLATFORM_NT = 2;  // VER_PLATFORM_WIN32_NT

    struct OsVersion {
        std::uint32_t majorVersion = 0;
        std::uint32_t platformId = 0;
    };

    // A value, or the error code of the failed call.
    template <typename T>
    struct Answer {
        std::optional<T> value;
        ErrorCode error = 0;  // meaningful only without a value

        [[nodiscard]] explicit operator bool() const { return value.has_value(); }
    };

    enum class MemberStatus { Found, EndOfList, Failed };
    struct MemberAnswer {
        MemberStatus status = MemberStatus::Failed;
        ErrorCode error = 0;  // meaningful only when Failed
    };

    enum class DeviceProperty { FriendlyName, Description, Location };

    virtual ~PortQuery() = default;

    [[nodiscard]] virtual Answer<OsVersion> GetVersion() = 0;

    // Builds the set of present COM-port device interfaces.
    [[nodiscard]] virtual Answer<Handle> GetComPortInterfaces() = 0;

    // Selects member `index` of the set; the two calls below apply to the selected member.
    [[nodiscard]] virtual MemberAnswer EnumInterface(Handle set, std::uint32_t index) = 0;

    // The path that opens the selected member's device.
    [[nodiscard]] virtual Answer<std::u16string> GetInterfaceDevicePath(Handle set) = 0;

    // A property of the device whose path was read last; absent when it cannot be read.
    [[nodiscard]] virtual std::optional<std::u16string> GetDeviceProperty(
        Handle set, DeviceProperty property) = 0;

    virtual void DestroyInterfaceSet(Handle set) noexcept = 0;

    // Opens HKEY_LOCAL_MACHINE\<name> for reading; absent on failure.
    [[nodiscard]] virtual std::optional<Handle> OpenLocalMachineKey(const std::u16string& name) = 0;

    // Opens a subkey of an open key for reading; absent on failure.
    [[nodiscard]] virtual std::optional<Handle> OpenSubkey(Handle key,
                                                           const std::u16string& name) = 0;

    // Name of subkey `index`; absent at the end of the list or when the call fails.
    [[nodiscard]] virtual std::optional<std::u16string> EnumSubkey(Handle key,
                                                                   std::uint32_t index) = 0;

    // A value's data read as UTF-16 text whatever its type; absent when the value is missing or
    // its data is longer than 256 bytes.
    [[nodiscard]] virtual std::optional<std::u16string> QueryStringValue(
        Handle key, const std::u16string& name) = 0;

    virtual void CloseKey(Handle key) noexcept = 0;
};

// The query that answers for the machine the program runs on.
[[nodiscard]] std::unique_ptr<PortQuery> CreatePlatformPortQuery();

// Linux only: the query answered from a sysfs tree and a device directory, so that a test can
// point it at a fake tree. CreatePlatformPortQuery() is this with "/sys" and "/dev".
[[nodiscard]] std::unique_ptr<PortQuery> CreateSysfsPortQuery(std::filesystem::path sysfsRoot,
                                                              std::filesystem::path devRoot);
