/*
 * Tests serial port enumeration against a scripted platform instead of a real machine. A test sets
 * up a FakePortQuery with a version, interfaces or a key tree, runs Enumerate on it and checks the
 * records or the error text. The version selects one of three strategies: device interfaces, a
 * fixed list of names, or a registry walk. Meanwhile the fake tracks open handles and call order
 * and stores violations, which its destructor turns into test failures. One fake serves one
 * interface enumeration, because the member index it expects never goes back to zero.
 */
#include "link/port_enumeration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "port_enumeration_support.h"

namespace {

using Handle = PortQuery::Handle;
using Property = PortQuery::DeviceProperty;

// One member of the scripted interface set.
struct FakeInterface {
    std::u16string devicePath = u"\\\\?\\acpi#pnp0501#1";
    // When set, the detail read fails with this code. The properties then stay out of reach too,
    // because the fake treats the device as known only after a successful detail read.
    std::optional<PortQuery::ErrorCode> detailError;
    // An empty optional means the device lacks the property, which is not the same as an empty
    // text: the record tests expect a record for empty texts, but none when the friendly name or
    // the description is missing.
    std::optional<std::u16string> friendlyName;
    std::optional<std::u16string> description;
    std::optional<std::u16string> location;
};

// A registry key as a tree node that owns its values and subkeys. Open handles point into this
// tree, so a test must finish building localMachine before the enumeration starts; changing a
// subkeys vector later could leave those pointers dangling.
struct FakeKey {
    std::u16string name;
    // The key is still listed by EnumSubkey when this is set; only opening it fails.
    bool openFails = false;
    std::map<std::u16string, std::u16string> values{};
    std::vector<FakeKey> subkeys{};
};

// The map matches value names exactly, case included, so the enumeration has to ask for PORTNAME
// and FRIENDLYNAME in upper case. Passing nullopt leaves the value out altogether, whereas an
// empty string stores a value that reads back empty.
FakeKey Instance(const std::u16string& name, std::optional<std::u16string> portName,
                 std::optional<std::u16string> friendlyName = std::nullopt) {
    FakeKey key{name};
    if (portName) {
        key.values[u"PORTNAME"] = *portName;
    }
    if (friendlyName) {
        key.values[u"FRIENDLYNAME"] = *friendlyName;
    }
    return key;
}

// Scripts every answer of the platform and checks that each handle it hands out is given back
// exactly once and that calls come in the order the platform needs them.
class FakePortQuery final : public PortQuery {
public:
    // This default leads to the device-interface strategy, so tests of that strategy leave it
    // alone and the others replace it.
    Answer<OsVersion> version{OsVersion{10, PLATFORM_NT}, 0};
    std::optional<ErrorCode> classDevsError;
    std::vector<FakeInterface> interfaces;
    std::optional<std::pair<std::uint32_t, ErrorCode>> enumFailure;  // at index, with code
    FakeKey localMachine;                                            // holds "Enum"

    std::vector<Property> propertyReads;  // of every member, in order
    bool interfaceSetBuilt = false;
    bool registryOpened = false;

    ~FakePortQuery() override {
        // Checking here covers the error paths as well: by the time the fake is destroyed,
        // Enumerate has caught the exception and returned, so a handle still open was leaked.
        EXPECT_TRUE(m_open.empty()) << m_open.size() << " handle(s) never released";
        for (const std::string& fault : m_faults) {
            ADD_FAILURE() << fault;
        }
    }

    Answer<OsVersion> GetVersion() override { return version; }

    Answer<Handle> GetComPortInterfaces() override {
        // Set even when the call is scripted to fail, so it shows that the strategy was chosen,
        // not that it succeeded.
        interfaceSetBuilt = true;
        if (classDevsError) {
            // No handle is handed out on this path, so an enumeration that tried to destroy a set
            // anyway would be recorded as a fault.
            return {std::nullopt, *classDevsError};
        }
        m_set = Hand("interface set");
        return {m_set, 0};
    }

    MemberAnswer EnumInterface(Handle set, std::uint32_t index) override {
        Expect(set == m_set && m_open.contains(set), "EnumInterface on an unknown set");
        // The first index must be 0 and each later one exactly one higher, so a skipped or
        // repeated member is recorded as a fault.
        Expect(index == m_nextIndex, "members enumerated out of order");
        m_nextIndex = index + 1;
        // Moving on drops the previous member, so its detail and properties can't be read by
        // mistake once the next call has failed or reached the end.
        m_selected.reset();
        m_deviceKnown = false;
        // Tested before the end of the list, so a failure can be scripted just past the last
        // member: with one interface and a failure at index 1, the caller gets Found and then
        // Failed in place of EndOfList.
        if (enumFailure && enumFailure->first == index) {
            return {MemberStatus::Failed, enumFailure->second};
        }
        if (index >= interfaces.size()) {
            return {MemberStatus::EndOfList, 0};
        }
        m_selected = index;
        return {MemberStatus::Found, 0};
    }

    Answer<std::u16string> GetInterfaceDevicePath(Handle set) override {
        Expect(set == m_set && m_selected.has_value(), "detail read without a member");
        if (!m_selected) {
            return {std::nullopt, 0};
        }
        const FakeInterface& member = interfaces[*m_selected];
        if (member.detailError) {
            return {std::nullopt, *member.detailError};
        }
        // Opens the way for GetDeviceProperty, which faults without it. A failed detail read
        // returns earlier and leaves the flag false.
        m_deviceKnown = true;
        return {member.devicePath, 0};
    }

    std::optional<std::u16string> GetDeviceProperty(Handle set, Property property) override {
        Expect(set == m_set && m_deviceKnown, "property read before the detail");
        if (!m_deviceKnown) {
            return std::nullopt;
        }
        // Logged before the answer is looked up, so a property that turns out to be missing still
        // counts as asked for.
        propertyReads.push_back(property);
        const FakeInterface& member = interfaces[*m_selected];
        switch (property) {
            case Property::FriendlyName:
                return member.friendlyName;
            case Property::Description:
                return member.description;
            case Property::Location:
                return member.location;
        }
        return std::nullopt;
    }

    void DestroyInterfaceSet(Handle set) noexcept override { Release(set); }

    std::optional<Handle> OpenLocalMachineKey(const std::u16string& name) override {
        registryOpened = true;
        return OpenChild(localMachine, name);
    }

    std::optional<Handle> OpenSubkey(Handle key, const std::u16string& name) override {
        const auto found = m_keys.find(key);
        // Entries stay in m_keys after a key is closed. A late use is therefore recorded as a
        // fault but still gets its normal answer, and the destructor reports it; only a handle
        // that never stood for a key is refused.
        Expect(found != m_keys.end() && m_open.contains(key), "OpenSubkey on a closed key");
        if (found == m_keys.end()) {
            return std::nullopt;
        }
        return OpenChild(*found->second, name);
    }

    std::optional<std::u16string> EnumSubkey(Handle key, std::uint32_t index) override {
        const auto found = m_keys.find(key);
        Expect(found != m_keys.end() && m_open.contains(key), "EnumSubkey on a closed key");
        // An index past the last subkey gives nullopt, which tells the caller that the list has
        // ended. Unlike EnumInterface, this call doesn't insist on consecutive indexes.
        if (found == m_keys.end() || index >= found->second->subkeys.size()) {
            return std::nullopt;
        }
        return found->second->subkeys[index].name;
    }

    std::optional<std::u16string> QueryStringValue(Handle key,
                                                   const std::u16string& name) override {
        const auto found = m_keys.find(key);
        Expect(found != m_keys.end() && m_open.contains(key), "value read from a closed key");
        if (found == m_keys.end()) {
            return std::nullopt;
        }
        const auto value = found->second->values.find(name);
        if (value == found->second->values.end()) {
            return std::nullopt;
        }
        return value->second;
    }

    void CloseKey(Handle key) noexcept override { Release(key); }

    [[nodiscard]] std::size_t HandlesGiven() const { return m_given.size(); }
    [[nodiscard]] std::size_t HandlesOpen() const { return m_open.size(); }
    // Keys asked for by name, whether or not they could be opened.
    [[nodiscard]] const std::vector<std::u16string>& KeysTried() const { return m_tried; }

private:
    Handle Hand(const std::string& what) {
        // Scattered values, so that a handle confused with another is caught.
        const Handle handle = 0x1000 + m_given.size() * 0x11 + 7;
        m_given[handle] = what;
        m_open.insert(handle);
        return handle;
    }

    void Release(Handle handle) {
        // A handle stays in m_given after its release, which is what separates a second release
        // from a value that was never handed out.
        if (!m_given.contains(handle)) {
            m_faults.push_back("released a handle never handed out: " + std::to_string(handle));
        } else if (!m_open.erase(handle)) {
            m_faults.push_back("released twice: " + m_given[handle]);
        }
    }

    std::optional<Handle> OpenChild(const FakeKey& parent, const std::u16string& name) {
        m_tried.push_back(name);
        // Names are compared exactly, and the first child with the name decides the result, even
        // if it is one that fails to open.
        for (const FakeKey& child : parent.subkeys) {
            if (child.name == name) {
                if (child.openFails) {
                    return std::nullopt;
                }
                const Handle handle = Hand("key " + Narrow(name));
                m_keys[handle] = &child;
                return handle;
            }
        }
        return std::nullopt;
    }

    void Expect(bool condition, const std::string& fault) {
        if (!condition) {
            // Stored, not raised, so the enumeration runs on undisturbed and the destructor
            // reports all the faults together.
            m_faults.push_back(fault);
        }
    }

    std::map<Handle, std::string> m_given;
    // Handles not yet released, a subset of the keys of m_given.
    std::set<Handle> m_open;
    // Points into localMachine without owning anything.
    std::map<Handle, const FakeKey*> m_keys;
    std::vector<std::string> m_faults;
    std::vector<std::u16string> m_tried;
    Handle m_set = NO_HANDLE;
    std::uint32_t m_nextIndex = 0;
    // Index of the member found last; empty before the first call, after a scripted failure and at
    // the end of the list.
    std::optional<std::uint32_t> m_selected;
    bool m_deviceKnown = false;
};

// Major version 4 with platform 1 leads to the registry strategy, as the table in the first test
// shows.
void UseOldWindows(FakePortQuery& query) {
    query.version = {PortQuery::OsVersion{4, 1}, 0};
}

// ---------------------------------------------------------------------------------------------

TEST(PortEnumerationTest, VersionChoosesTheStrategy) {
    enum class Strategy { Interfaces, Numbered, Registry };
    struct Case {
        std::uint32_t major;
        std::uint32_t platformId;
        Strategy expected;
    };
    // A major version of 5 or more means interfaces whatever the platform. Below that, platform 2
    // means numbered names and the other platforms tested mean the registry. The two rows with the
    // top bit set need an unsigned comparison: read as signed, 0x80000000 would be negative and
    // fall below 5.
    const Case cases[] = {
        {5, 2, Strategy::Interfaces},
        {6, 1, Strategy::Interfaces},
        {10, 0, Strategy::Interfaces},
        {0xFFFFFFFFu, 1, Strategy::Interfaces},
        {0x80000000u, 0, Strategy::Interfaces},
        {4, 2, Strategy::Numbered},
        {0, 2, Strategy::Numbered},
        {4, 1, Strategy::Registry},
        {4, 3, Strategy::Registry},
        {3, 0, Strategy::Registry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("major " + std::to_string(c.major) + " platform " +
                     std::to_string(c.platformId));
        FakePortQuery query;
        query.version = {PortQuery::OsVersion{c.major, c.platformId}, 0};
        // The registry strategy raises an error when Enum can't be opened, so the key must exist;
        // being empty, it yields no records. The other two strategies ignore it.
        query.localMachine.subkeys = {FakeKey{u"Enum"}};
        std::vector<SSerInfo> ports;
        ASSERT_EQ(Enumerate(ports, query), std::nullopt);
        EXPECT_EQ(query.interfaceSetBuilt, c.expected == Strategy::Interfaces);
        EXPECT_EQ(query.registryOpened, c.expected == Strategy::Registry);
        EXPECT_EQ(ports.size(), c.expected == Strategy::Numbered ? 16u : 0u);
    }
}

TEST(PortEnumerationTest, VersionFailureIsReportedWithItsCode) {
    // The code appears in lower-case hexadecimal without prefix or padding, so 0x57 reads as 57. A
    // code of zero is still reported as a failure, because the missing value signals it and not
    // the code.
    const std::pair<PortQuery::ErrorCode, std::u16string> cases[] = {
        {0, u"Could not get OS version. (err=0)"},
        {0x57, u"Could not get OS version. (err=57)"},
        {0xDEADBEEF, u"Could not get OS version. (err=deadbeef)"},
    };
    for (const auto& [code, message] : cases) {
        FakePortQuery query;
        query.version = {std::nullopt, code};
        std::vector<SSerInfo> ports{SSerInfo{}};
        EXPECT_EQ(Enumerate(ports, query), message);
        EXPECT_TRUE(ports.empty()) << "the list is emptied before the version is asked";
        EXPECT_FALSE(query.interfaceSetBuilt);
        EXPECT_FALSE(query.registryOpened);
    }
}

TEST(PortEnumerationTest, ListIsEmptiedBeforeEnumerating) {
    FakePortQuery query;
    std::vector<SSerInfo> ports(3, Record(u"x", u"COM99", u"old", true, u"old"));
    ASSERT_EQ(Enumerate(ports, query), std::nullopt);
    EXPECT_TRUE(ports.empty());
    // Stronger than being empty: the old storage must be given up too, and clear() alone would
    // keep room for the three old records.
    EXPECT_EQ(ports.capacity(), 0u);
}

// One interface at a time through the device-interface strategy: which devices make a record
// and what the record holds.
TEST(PortEnumerationTest, DeviceInterfaceRecords) {
    struct Case {
        const char* what;
        std::optional<std::u16string> friendlyName;
        std::optional<std::u16string> description;
        std::optional<std::u16string> location;
        bool recorded;
        std::u16string portName;
        bool usb;
    };
    // The port name is the text from the first opening parenthesis to the next closing one,
    // provided something precedes the opening one. So "A (B (COM2))" gives "B (COM2", while
    // "(COM3)" gives nothing. A missing port name doesn't prevent a record. The USB flag needs a
    // location that starts with upper-case USB.
    const Case cases[] = {
        {"product and port", u"USB-SERIAL CH340 (COM5)", u"USB-SERIAL CH340", u"USB\\1", true,
         u"COM5", true},
        {"no parentheses", u"Modem", u"Modem", u"Port_#0001.Hub_#0004", true, u"", false},
        {"opens with the parenthesis", u"(COM3) Port", u"Port", std::nullopt, true, u"", false},
        {"only the parenthesised name", u"(COM3)", u"Port", std::nullopt, true, u"", false},
        {"first of two parts wins", u"Adapter (b) (COM7)", u"Adapter", std::nullopt, true, u"b",
         false},
        {"never closed", u"Adapter (COM9", u"Adapter", std::nullopt, true, u"", false},
        {"closed before it opens", u"Adapter )(COM4)", u"Adapter", std::nullopt, true, u"COM4",
         false},
        {"empty parentheses", u"Adapter ()", u"Adapter", std::nullopt, true, u"", false},
        {"nested", u"A (B (COM2))", u"A", std::nullopt, true, u"B (COM2", false},
        {"lower-case usb is not USB", u"P (COM6)", u"P", u"usb port 2", true, u"COM6", false},
        {"too short for USB", u"P (COM6)", u"P", u"US", true, u"COM6", false},
        {"USB only as prefix", u"P (COM6)", u"P", u"Hub USB", true, u"COM6", false},
        {"empty texts are still texts", u"", u"", u"USB", true, u"", true},
        {"no friendly name", std::nullopt, u"Port", u"USB", false, u"", false},
        {"no description", u"Port (COM8)", std::nullopt, u"USB", false, u"", false},
        {"neither", std::nullopt, std::nullopt, std::nullopt, false, u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortQuery query;
        query.interfaces = {FakeInterface{u"\\\\?\\dev#1", std::nullopt, c.friendlyName,
                                          c.description, c.location}};
        std::vector<SSerInfo> ports;
        ASSERT_EQ(Enumerate(ports, query), std::nullopt);
        if (!c.recorded) {
            EXPECT_TRUE(ports.empty());
            continue;
        }
        ExpectSame(ports, {Record(u"\\\\?\\dev#1", c.portName, *c.friendlyName, c.usb,
                                  // A description read from the device is never replaced.
                                  *c.description)});
    }
}

TEST(PortEnumerationTest, DescriptionIsAskedOnlyAfterAFriendlyNameAndLocationAlways) {
    FakePortQuery query;
    query.interfaces = {
        FakeInterface{u"\\\\?\\a", std::nullopt, u"A (COM1)", u"A", u"USB"},
        FakeInterface{u"\\\\?\\b", std::nullopt, std::nullopt, u"B", u"USB"},
    };
    std::vector<SSerInfo> ports;
    ASSERT_EQ(Enumerate(ports, query), std::nullopt);
    // The second device has no friendly name, so its description is not requested, yet its
    // location still is: three reads for the first device and two for the second.
    const std::vector<Property> expected = {Property::FriendlyName, Property::Description,
                                            Property::Location, Property::FriendlyName,
                                            Property::Location};
    EXPECT_EQ(query.propertyReads, expected);
    ASSERT_EQ(ports.size(), 1u);
}

TEST(PortEnumerationTest, DeviceInterfacesKeepOrderAndDuplicates) {
    FakePortQuery query;
    query.interfaces = {
        FakeInterface{u"\\\\?\\first", std::nullopt, u"One (COM3)", u"One", u"USB"},
        FakeInterface{u"\\\\?\\skipped", std::nullopt, std::nullopt, u"X", std::nullopt},
        FakeInterface{u"\\\\?\\second", std::nullopt, u"Two (COM3)", u"Two", std::nullopt},
        FakeInterface{u"\\\\?\\third", std::nullopt, u"Three (COM1)", u"Three", std::nullopt},
    };
    std::vector<SSerInfo> ports;
    ASSERT_EQ(Enumerate(ports, query), std::nullopt);
    // Both COM3 records survive, since this strategy doesn't merge by port name as the registry
    // walk does. The device without a friendly name leaves no gap.
    ExpectSame(ports, {
                          Record(u"\\\\?\\first", u"COM3", u"One (COM3)", true, u"One"),
                          Record(u"\\\\?\\second", u"COM3", u"Two (COM3)", false, u"Two"),
                          Record(u"\\\\?\\third", u"COM1", u"Three (COM1)", false, u"Three"),
                      });
    // The interface set is the one handle this strategy takes, however many members it has.
    EXPECT_EQ(query.HandlesGiven(), 1u);
}

TEST(PortEnumerationTest, NoInterfacesGiveAnEmptyList) {
    FakePortQuery query;
    std::vector<SSerInfo> ports;
    ASSERT_EQ(Enumerate(ports, query), std::nullopt);
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(query.interfaceSetBuilt);
    EXPECT_EQ(query.HandlesOpen(), 0u);
}

// Every failure of the device-interface strategy: its text, the records appended before it,
// and the set destroyed exactly once (the fake checks the release when it goes away).
TEST(PortEnumerationTest, DeviceInterfaceErrors) {
    const FakeInterface good{u"\\\\?\\good", std::nullopt, u"Good (COM1)", u"Good", u"USB"};
    // Differs from the good interface in its detail error alone, so a lost record can be traced to
    // that read.
    FakeInterface broken = good;
    broken.detailError = 0x7A;
    struct Case {
        const char* what;
        std::optional<PortQuery::ErrorCode> classDevsError;
        std::vector<FakeInterface> interfaces;
        std::optional<std::pair<std::uint32_t, PortQuery::ErrorCode>> enumFailure;
        std::u16string message;
        std::size_t recordsKept;
    };
    // The records kept show how far the walk got. A failure at index 2 of three good members keeps
    // two records, and a broken detail in second place keeps one: the walk stops there and doesn't
    // skip ahead to the good third member.
    const Case cases[] = {
        {"set not built",
         0xE000020Bu,
         {good},
         std::nullopt,
         u"SetupDiGetClassDevs failed. (err=e000020b)",
         0},
        {"set not built, code zero",
         0u,
         {},
         std::nullopt,
         u"SetupDiGetClassDevs failed. (err=0)",
         0},
        {"enumeration fails at once",
         std::nullopt,
         {good},
         std::pair{0u, 0x5u},
         u"SetupDiEnumDeviceInterfaces failed. (err=5)",
         0},
        {"enumeration fails after two",
         std::nullopt,
         {good, good, good},
         std::pair{2u, 0x1Fu},
         u"SetupDiEnumDeviceInterfaces failed. (err=1f)",
         2},
        {"enumeration fails past the end",
         std::nullopt,
         {good},
         std::pair{1u, 0x103u},
         u"SetupDiEnumDeviceInterfaces failed. (err=103)",
         1},
        {"detail fails first",
         std::nullopt,
         {broken, good},
         std::nullopt,
         u"SetupDiGetDeviceInterfaceDetail failed. (err=7a)",
         0},
        {"detail fails after one",
         std::nullopt,
         {good, broken, good},
         std::nullopt,
         u"SetupDiGetDeviceInterfaceDetail failed. (err=7a)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SSerInfo> ports;
        {
            // The inner scope destroys the fake before the records are examined, so its release
            // checks run for each case and the records are shown to outlive the query.
            FakePortQuery query;
            query.classDevsError = c.classDevsError;
            query.interfaces = c.interfaces;
            query.enumFailure = c.enumFailure;
            EXPECT_EQ(Enumerate(ports, query), c.message);
            EXPECT_EQ(query.HandlesOpen(), 0u);
            EXPECT_EQ(query.HandlesGiven(), c.classDevsError ? 0u : 1u);
        }
        EXPECT_EQ(ports.size(), c.recordsKept);
        for (const SSerInfo& port : ports) {
            EXPECT_EQ(port.portName, u"COM1");
            EXPECT_EQ(port.devicePath, u"\\\\?\\good");
        }
    }
}

TEST(PortEnumerationTest, OldNtSystemsListComOneToSixteen) {
    FakePortQuery query;
    query.version = {PortQuery::OsVersion{4, PortQuery::PLATFORM_NT}, 0};
    std::vector<SSerInfo> ports;
    ASSERT_EQ(Enumerate(ports, query), std::nullopt);
    std::vector<SSerInfo> expected;
    for (int n = 1; n <= 16; ++n) {
        const std::u16string name = u"COM" + Widen(std::to_string(n));
        expected.push_back(Record(u"\\\\.\\" + name, name, name, false, name));
    }
    ExpectSame(ports, expected);
    // The names are generated, not discovered, so no interface set or key is opened.
    EXPECT_EQ(query.HandlesGiven(), 0u);
}

// Walks Enum, then bus, device and instance. On an ordinary bus, only devices named like *PNP0501
// or *PNP0500 are opened; under USBPORTS, any device name will do. An instance without a port name
// yields no record, and a later instance with the same port name overwrites the earlier one where
// it stands.
TEST(PortEnumerationTest, RegistryWalkFiltersMergesAndClosesEveryKey) {
    FakePortQuery query;
    UseOldWindows(query);
    FakeKey root{u"Root"};
    root.subkeys = {
        FakeKey{u"*PNP0501",
                false,
                {},
                {Instance(u"0000", u"COM1", u"Communications Port (COM1)"),
                 Instance(u"0001", u"COM2"), Instance(u"0002", std::nullopt, u"No name (COM9)"),
                 Instance(u"0003", u"COM4", u"Modem (COM4)")}},
        // Keys that must not be looked into: a failing open would raise.
        FakeKey{u"*PNP0400", true},
        FakeKey{u"*pnp0500", true},
        FakeKey{u"PNP0500", true},
    };
    // These device names would be passed over on another bus. Of the two instances, COM4 meets an
    // existing record and replaces it, while com1 differs from COM1 in case and is added as a port
    // of its own.
    FakeKey usb{u"USBPORTS"};
    usb.subkeys = {FakeKey{u"VID_1234", false, {}, {Instance(u"1", u"COM4", u"USB Serial (COM4)")}},
                   FakeKey{u"anything", false, {}, {Instance(u"1", u"com1", u"Lower (com1)")}}};
    FakeKey bios{u"BIOS"};
    bios.subkeys = {FakeKey{u"*PNP0500",
                            false,
                            {},
                            {Instance(u"00", u"COM1", u"BIOS port"), Instance(u"01", u"COM3")}}};
    // The bus name is matched with its case, so this one counts as an ordinary bus and its device
    // is filtered out by name before any attempt to open it.
    FakeKey notUsb{u"usbports"};
    notUsb.subkeys = {FakeKey{u"VID_9999", true}};
    FakeKey enumKey{u"Enum"};
    enumKey.subkeys = {root, FakeKey{u"PCI"}, usb, bios, notUsb};
    query.localMachine.subkeys = {enumKey};

    std::vector<SSerInfo> ports;
    ASSERT_EQ(Enumerate(ports, query), std::nullopt);
    // The order is that of first appearance: Root adds COM1, COM2 and COM4, USBPORTS adds com1 and
    // BIOS adds COM3. Replacing a record doesn't move it to the end.
    ExpectSame(ports,
               {
                   // Replaced in its place by the later BIOS instance.
                   Record(u"\\\\.\\COM1", u"COM1", u"BIOS port", false, u"BIOS port"),
                   Record(u"\\\\.\\COM2", u"COM2", u"COM2", false, u"COM2"),
                   // Replaced by the USB instance, its flag included.
                   Record(u"\\\\.\\COM4", u"COM4", u"USB Serial (COM4)", true, u"USB Serial"),
                   Record(u"\\\\.\\com1", u"com1", u"Lower (com1)", true, u"Lower"),
                   Record(u"\\\\.\\COM3", u"COM3", u"COM3", false, u"COM3"),
               });
    // Looks at attempted opens, because the number of handles given wouldn't reveal an open that
    // failed.
    for (const char16_t* skipped : {u"*PNP0400", u"*pnp0500", u"PNP0500", u"VID_9999"}) {
        EXPECT_EQ(std::count(query.KeysTried().begin(), query.KeysTried().end(), skipped), 0)
            << Narrow(skipped);
    }
    // Enum, 5 buses, 4 device keys, 8 instances; the fake checks each was closed once.
    EXPECT_EQ(query.HandlesGiven(), 18u);
}

// The fill-in pass on records without a description, seen through the registry strategy.
TEST(PortEnumerationTest, FillInDerivesTheDescriptionFromTheFriendlyName) {
    struct Case {
        std::optional<std::u16string> friendlyName;
        std::u16string expectedFriendly;
        std::u16string expectedDescription;
    };
    // The description is cut at the first space and parenthesis when text precedes them and the
    // first closing parenthesis ends the name. "A (B (COM5)" thus becomes "A", and "Port  (COM5)"
    // keeps one of its two spaces. "Port (a) (COM5)" closes too early and is used whole. A missing
    // or empty friendly name falls back to the port name for both texts.
    const Case cases[] = {
        {u"Communications Port (COM5)", u"Communications Port (COM5)", u"Communications Port"},
        {u"Port  (COM5)", u"Port  (COM5)", u"Port "},
        {u"A (B (COM5)", u"A (B (COM5)", u"A"},
        {u"(COM5) Port", u"(COM5) Port", u"(COM5) Port"},
        {u"(COM5)", u"(COM5)", u"(COM5)"},
        {u" (COM5)", u" (COM5)", u" (COM5)"},
        {u"Port (COM5) x", u"Port (COM5) x", u"Port (COM5) x"},
        {u"Port (a) (COM5)", u"Port (a) (COM5)", u"Port (a) (COM5)"},
        {u"Port (COM5", u"Port (COM5", u"Port (COM5"},
        {u"Port) (COM5)", u"Port) (COM5)", u"Port) (COM5)"},
        {u"Port(COM5)", u"Port(COM5)", u"Port(COM5)"},
        {u"", u"COM5", u"COM5"},
        {std::nullopt, u"COM5", u"COM5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.friendlyName.value_or(u"<missing>")));
        FakePortQuery query;
        UseOldWindows(query);
        FakeKey enumKey{u"Enum"};
        enumKey.subkeys = {
            FakeKey{u"Root",
                    false,
                    {},
                    {FakeKey{u"*PNP0501", false, {}, {Instance(u"0", u"COM5", c.friendlyName)}}}}};
        query.localMachine.subkeys = {enumKey};
        std::vector<SSerInfo> ports;
        ASSERT_EQ(Enumerate(ports, query), std::nullopt);
        ExpectSame(ports, {Record(u"\\\\.\\COM5", u"COM5", c.expectedFriendly, false,
                                  c.expectedDescription)});
    }
}

// Every failure of the registry strategy: its text, the records appended before it (without
// the fill-in pass), and every key closed exactly once (checked by the fake as it goes away).
TEST(PortEnumerationTest, RegistryErrors) {
    // Has no friendly name, so its record keeps empty texts unless the fill-in pass runs, which
    // the final checks rely on.
    const FakeKey goodDevice{u"*PNP0501", false, {}, {Instance(u"0000", u"COM1")}};
    struct Case {
        const char* what;
        // Gets a freshly built tree for each case and spoils one key in it. In that tree, index 0
        // is Root and index 1 is ACPI.
        std::function<void(FakeKey& enumKey)> breakIt;
        std::u16string message;
        std::size_t recordsKept;
    };
    // The counts follow the walk: Root gives COM1 and ACPI gives COM2 and COM3. A failing ACPI bus
    // therefore keeps one record, and a failure after ACPI's first device keeps three. For an
    // instance, the message replaces the bus and device names with dots.
    const Case cases[] = {
        {"Enum", [](FakeKey& enumKey) { enumKey.openFails = true; },
         u"Could not read from HKLM\\Enum", 0},
        {"bus", [](FakeKey& enumKey) { enumKey.subkeys[1].openFails = true; },
         u"Could not read from HKLM\\Enum\\ACPI", 1},
        {"device",
         [&](FakeKey& enumKey) {
             FakeKey bad = goodDevice;
             bad.name = u"*PNP0500";
             bad.openFails = true;
             enumKey.subkeys[1].subkeys.push_back(bad);
         },
         u"Could not read from HKLM\\Enum\\ACPI\\*PNP0500", 3},
        {"USB device",
         [](FakeKey& enumKey) {
             enumKey.subkeys.push_back(FakeKey{u"USBPORTS", false, {}, {FakeKey{u"X", true}}});
         },
         u"Could not read from HKLM\\Enum\\USBPORTS\\X", 3},
        {"instance",
         [](FakeKey& enumKey) {
             FakeKey& device = enumKey.subkeys[1].subkeys[0];
             device.subkeys.push_back(Instance(u"0007", u"COM7"));
             device.subkeys.back().openFails = true;
             // Comes after the failing instance, so it must not show up: the error ends the whole
             // walk, not just that one key.
             device.subkeys.push_back(Instance(u"0008", u"COM8"));
         },
         u"Could not read from HKLM\\Enum\\...\\0007", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeKey acpi{u"ACPI", false, {}, {goodDevice}};
        // Replaces the copied COM1 instance with two other ports, so that no record is merged and
        // the count reveals how far the walk went.
        acpi.subkeys[0].subkeys = {Instance(u"0000", u"COM2"), Instance(u"0001", u"COM3")};
        FakeKey enumKey{u"Enum", false, {}, {FakeKey{u"Root", false, {}, {goodDevice}}, acpi}};
        c.breakIt(enumKey);
        std::vector<SSerInfo> ports;
        {
            FakePortQuery query;
            UseOldWindows(query);
            query.localMachine.subkeys = {enumKey};
            EXPECT_EQ(Enumerate(ports, query), c.message);
            // The keys on the path down to the failure were open when the error was raised, so
            // this shows that they are closed on the way out.
            EXPECT_EQ(query.HandlesOpen(), 0u);
        }
        ASSERT_EQ(ports.size(), c.recordsKept);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            // The ports are numbered in walk order, so record 0 must be COM1, record 1 COM2 and
            // record 2 COM3.
            EXPECT_EQ(ports[i].portName, u"COM" + Widen(std::to_string(i + 1)));
            EXPECT_TRUE(ports[i].friendlyName.empty()) << "fill-in ran after an error";
            EXPECT_TRUE(ports[i].portDescription.empty()) << "fill-in ran after an error";
        }
    }
}

}  // namespace
