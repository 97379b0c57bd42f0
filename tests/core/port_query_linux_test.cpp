// The Linux port query: sysfs trees and this machine's own ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/port_enumeration.h"
#include "platform/device_access.h"
#include "platform/port_query.h"
#include "port_enumeration_support.h"

namespace fs = std::filesystem;

namespace {

using Handle = PortQuery::Handle;
using Property = PortQuery::DeviceProperty;

// Builds a throwaway sys and dev tree on disk for CreateSysfsPortQuery to read. The object owns
// the directory, so it must outlive the query that reads it; the tests declare the tree first for
// that reason.
class SysfsTree {
public:
    SysfsTree() {
        std::random_device random;
        // The random number keeps test processes running at the same time out of each other's
        // trees.
        m_root = fs::temp_directory_path() / ("korvan-sysfs-" + std::to_string(random()));
        // Made up front because Tty puts links straight into class/tty, and creating a symlink
        // does not create its parent directory.
        fs::create_directories(Sys() / "class" / "tty");
        fs::create_directories(Dev());
    }
    ~SysfsTree() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // A copy would share the directory, and whichever object died first would delete it under the
    // other.
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    [[nodiscard]] fs::path Sys() const { return m_root / "sys"; }
    [[nodiscard]] fs::path Dev() const { return m_root / "dev"; }

    static void Write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // on disk before a query reads it.
        std::ofstream(file) << text;
    }

    // A device directory under devices/, optionally bound to a driver of a subsystem.
    fs::path Device(const std::string& path, const std::string& driver = "",
                    const std::string& subsystem = "") {
        // Missing ancestors are created along the way, so a child may be made before its parent
        // gets its own files. Making the same path twice with a driver or subsystem throws,
        // because the link already exists.
        const fs::path dir = Sys() / "devices" / path;
        fs::create_directories(dir);
        if (!driver.empty()) {
            const fs::path driverDir = Sys() / "bus" / subsystem / "drivers" / driver;
            fs::create_directories(driverDir);
            // The driver's name is carried by the last part of the link's target, such as
            // .../usb-serial/drivers/ftdi_sio, and not by a file's contents.
            fs::create_directory_symlink(driverDir, dir / "driver");
        }
        if (!subsystem.empty()) {
            fs::create_directories(Sys() / "bus" / subsystem);
            fs::create_directory_symlink(Sys() / "bus" / subsystem, dir / "subsystem");
        }
        return dir;
    }

    // Adds to a plain device the attributes that belong to the USB device itself, not to its
    // interfaces. The values end in a newline, as sysfs attributes do, so the reader has to trim
    // them. An empty product writes no file at all, which is how a device without that string
    // looks.
    fs::path UsbDevice(const std::string& path, const std::string& busnum,
                       const std::string& devpath, const std::string& product) {
        const fs::path dir = Device(path, "usb", "usb");
        Write(dir / "busnum", busnum + "\n");
        Write(dir / "devpath", devpath + "\n");
        if (!product.empty()) {
            Write(dir / "product", product + "\n");
        }
        return dir;
    }

    // A tty as the kernel shows it: the class entry links to the tty's own directory, whose
    // "device" link leads back up to the device. No device leaves the link out.
    void Tty(const std::string& name, const std::optional<fs::path>& device, bool devNode = true,
             std::optional<std::string> type = std::nullopt) {
        // A tty with a device sits inside it, as in .../2-3:1.0/tty/ttyACM0; one without goes
        // under devices/virtual/tty.
        const fs::path ttyDir =
            device ? *device / "tty" / name : Sys() / "devices" / "virtual" / "tty" / name;
        fs::create_directories(ttyDir);
        if (device) {
            // A relative target is resolved from the directory that holds the link, so from
            // <device>/tty/<name> two steps up reach <device>.
            fs::create_directory_symlink("../..", ttyDir / "device");
        }
        // An absent type file and a type of "0" are different cases: USB ttys have no such file
        // here and must still be listed.
        if (type) {
            Write(ttyDir / "type", *type + "\n");
        }
        fs::create_directory_symlink(ttyDir, Sys() / "class" / "tty" / name);
        // An empty regular file takes the place of the device node, since making a real one needs
        // privileges. False leaves a port that sysfs knows but nobody can open.
        if (devNode) {
            Write(Dev() / name, "");
        }
    }

    [[nodiscard]] std::u16string DevPath(const std::string& name) const {
        return Widen((Dev() / name).string());
    }

private:
    fs::path m_root;
};

// Ten ttys go in and six must come out. ttyS1 falls out for type 0, ttyS2 for its absent node,
// tty0 and ttyS10 for having no device. Natural order compares digit runs as numbers, which puts
// ttyUSB10 after ttyUSB3 instead of before ttyUSB2.
TEST(PortEnumerationSysfsTest, ListsRealSerialPortsInNaturalOrder) {
    SysfsTree tree;
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    tree.UsbDevice(hub + "/1-2", "1", "2", "FT232R USB UART");
    // The product string lies at 1-2, two levels above the port directory the tty belongs to, so
    // the query has to climb past the interface to find it.
    tree.Tty("ttyUSB10", tree.Device(hub + "/1-2/1-2:1.0/ttyUSB10", "ftdi_sio", "usb-serial"));
    tree.UsbDevice(hub + "/1-1/1-1.4", "1", "1.4", "");
    tree.Device(hub + "/1-1/1-1.4/1-1.4:1.0", "ch341", "usb");
    // Neither a product nor an interface string exists on this branch, so the driver name "ch341"
    // becomes the description.
    tree.Tty("ttyUSB2", tree.Device(hub + "/1-1/1-1.4/1-1.4:1.0/ttyUSB2", "ch341", "usb-serial"));
    // A product name with its own parentheses must not hide the port's path.
    tree.UsbDevice(hub + "/1-3", "1", "3", "Serial (v2) Adapter");
    // The description keeps "(v2)", but the label turns it into "[v2]", leaving the path as the
    // only part in round brackets.
    tree.Tty("ttyUSB3", tree.Device(hub + "/1-3/1-3:1.0/ttyUSB3", "pl2303", "usb-serial"));
    // An ACM modem without a product string: the interface names it.
    tree.UsbDevice("pci0000:00/0000:00:14.0/usb2/2-3", "2", "3", "");
    const fs::path acm = tree.Device("pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0", "cdc_acm", "usb");
    SysfsTree::Write(acm / "interface", "CDC Abstract Control Model\n");
    tree.Tty("ttyACM0", acm);
    // Platform UARTs: known types stay, type 0 (no chip found) goes. The serial core's own
    // port and controller devices sit between the tty and the driver that found the UART.
    const fs::path uarts = tree.Device("platform/serial8250", "serial8250", "platform");
    // The nearest driver above this tty is "port" of serial-base, yet the expected description is
    // "serial8250", found further up the tree.
    tree.Tty("ttyS0",
             tree.Device("platform/serial8250/serial8250:0/serial8250:0.0", "port", "serial-base"),
             true, "4");
    tree.Tty("ttyS1", uarts, true, "0");
    tree.Tty("ttyS2", uarts, false, "4");  // no /dev node
    // The driver name serves as the description here too, and the port must not be marked as USB.
    tree.Tty("ttyAMA0", tree.Device("platform/9000000.pl011", "uart-pl011", "amba"), true, "32");
    // Virtual terminals have no device.
    tree.Tty("tty0", std::nullopt);
    // Has a node and a non-zero type, so only the absent device link can keep it out.
    tree.Tty("ttyS10", std::nullopt, true, "4");

    std::vector<SSerInfo> ports;
    // Both roots lie inside the tree, so the ports of the machine running the test cannot change
    // the result.
    const std::unique_ptr<PortQuery> query = CreateSysfsPortQuery(tree.Sys(), tree.Dev());
    // An empty optional is the success answer; a value would report a failure.
    ASSERT_EQ(Enumerate(ports, *query), std::nullopt);

    // Builds an expected entry from the same path three times over: as both of the first two
    // fields and in brackets at the end of the label.
    const auto record = [&](const std::string& name, const std::u16string& description,
                            const std::u16string& label, bool usb) {
        const std::u16string path = tree.DevPath(name);
        return Record(path, path, label + u" (" + path + u")", usb, description);
    };
    ExpectSame(ports, {
                          record("ttyACM0", u"CDC Abstract Control Model",
                                 u"CDC Abstract Control Model", true),
                          record("ttyAMA0", u"uart-pl011", u"uart-pl011", false),
                          record("ttyS0", u"serial8250", u"serial8250", false),
                          record("ttyUSB2", u"ch341", u"ch341", true),
                          record("ttyUSB3", u"Serial (v2) Adapter", u"Serial [v2] Adapter", true),
                          record("ttyUSB10", u"FT232R USB UART", u"FT232R USB UART", true),
                      });
}

// Walks the query by hand instead of through Enumerate, to see the raw Location text.
// EnumInterface picks the member, and the calls after it take only the set's handle, so they must
// follow it within the same round.
TEST(PortEnumerationSysfsTest, LocationsTellUsbFromOtherPorts) {
    SysfsTree tree;
    tree.UsbDevice("pci0000:00/usb3/3-1/3-1.2", "3", "1.2", "Adapter");
    tree.Tty("ttyUSB0",
             tree.Device("pci0000:00/usb3/3-1/3-1.2/3-1.2:1.0/ttyUSB0", "ftdi_sio", "usb-serial"));
    tree.Tty("ttyS0", tree.Device("pnp0/00:01", "serial", "pnp"), true, "4");

    const std::unique_ptr<PortQuery> query = CreateSysfsPortQuery(tree.Sys(), tree.Dev());
    const PortQuery::Answer<Handle> set = query->GetComPortInterfaces();
    ASSERT_TRUE(set);
    std::vector<std::u16string> locations;
    // The loop has no upper bound of its own. Any status but Found ends it, and the check inside
    // then insists that the reason was the end of the list and not an error.
    for (std::uint32_t index = 0;; ++index) {
        const PortQuery::MemberAnswer member = query->EnumInterface(*set.value, index);
        if (member.status != PortQuery::MemberStatus::Found) {
            EXPECT_EQ(member.status, PortQuery::MemberStatus::EndOfList);
            break;
        }
        ASSERT_TRUE(query->GetInterfaceDevicePath(*set.value));
        // A member without a location still adds an entry, so a failure shows which port lacked it
        // instead of shifting the rest.
        locations.push_back(
            query->GetDeviceProperty(*set.value, Property::Location).value_or(u"<none>"));
    }
    query->DestroyInterfaceSet(*set.value);
    // ttyS0 sorts before ttyUSB0. Its location is the device path below the sys root, while the
    // USB text is joined from busnum "3" and devpath "1.2".
    EXPECT_EQ(locations,
              (std::vector<std::u16string>{u"devices/pnp0/00:01", u"USB bus 3 port 1.2"}));
}

TEST(PortEnumerationSysfsTest, NoTtyClassMeansNoPorts) {
    const fs::path missing = fs::temp_directory_path() / "korvan-no-such-sysfs";
    // Starts with one entry so that the test also proves that Enumerate empties the list when it
    // finds nothing.
    std::vector<SSerInfo> ports{SSerInfo{}};
    const std::unique_ptr<PortQuery> query = CreateSysfsPortQuery(missing, missing);
    EXPECT_EQ(Enumerate(ports, *query), std::nullopt);
    EXPECT_TRUE(ports.empty());
}

// This machine's own ports: whatever they are, each must name a node that exists.
TEST(PortEnumerationSysfsTest, ThisMachineListsOpenablePaths) {
    std::vector<SSerInfo> ports;
    ASSERT_NO_THROW(EnumerateSerialPorts(ports));
    // A machine without serial ports runs no round and passes, so the test also works on build
    // hosts.
    for (const SSerInfo& port : ports) {
        SCOPED_TRACE(Narrow(port.friendlyName));
        ASSERT_FALSE(port.portName.empty());
        EXPECT_TRUE(port.portName.starts_with(u"/dev/"));
        EXPECT_TRUE(fs::exists(fs::path(port.portName)));
    }
}

}  // namespace

namespace {

// Widens char by char, which is right only for ASCII, so the temporary directory's path must be
// ASCII too.
std::u16string U16(const fs::path& path) {
    const std::string text = path.string();
    return {text.begin(), text.end()};
}

// /dev/serial/by-id as udev makes it: links named after the adapter, pointing at the tty.
TEST(DeviceAccessLinuxTest, TheStableNameIsTheLinkThatResolvesToThePortsDevice) {
    const fs::path root =
        fs::temp_directory_path() / ("korvan-by-id-" + std::to_string(std::random_device{}()));
    const fs::path dev = root / "dev";
    const fs::path byId = dev / "serial" / "by-id";
    fs::create_directories(byId);
    // Regular files are enough, because resolving a link needs an existing target and not a real
    // device.
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyS0"}) {
        std::ofstream(dev / node).put('\n');
    }
    const fs::path first =
        byId / "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
    const fs::path second = byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // The target is read from the link's own folder: two steps up from serial/by-id is dev.
    fs::create_symlink("../../ttyUSB0", first);
    fs::create_symlink("../../ttyUSB1", second);
    // A dangling link, as may remain after unplugging. Asking for ttyGONE below must give no name
    // although this link points at that very path.
    fs::create_symlink("../../ttyGONE", byId / "usb-Gone-if00-port0");

    EXPECT_EQ(StableNameOf(U16(dev / "ttyUSB0"), byId), U16(first));
    EXPECT_EQ(StableNameOf(U16(dev / "ttyUSB1"), byId), U16(second));
    EXPECT_EQ(StableNameOf(U16(first), byId), U16(first));   // given by its stable name
    EXPECT_EQ(StableNameOf(U16(dev / "ttyS0"), byId), u"");  // no link: no stable name
    EXPECT_EQ(StableNameOf(U16(dev / "ttyGONE"), byId), u"");
    EXPECT_EQ(StableNameOf(u"", byId), u"");
    // A folder that does not exist, as on a system with no such links, counts as no stable name
    // and not as an error.
    EXPECT_EQ(StableNameOf(U16(dev / "ttyUSB0"), root / "no-such-folder"), u"");

    // Two names of one adapter resolve to one device; two adapters do not.
    const std::u16string device = ResolvedDevicePathOf(U16(dev / "ttyUSB0"));
    EXPECT_EQ(ResolvedDevicePathOf(U16(first)), device);
    // The extra slash and dot make the text differ, so a plain string comparison would take this
    // for another device.
    EXPECT_EQ(ResolvedDevicePathOf(U16(dev) + u"//./ttyUSB0"), device);
    EXPECT_NE(ResolvedDevicePathOf(U16(second)), device);
    // Nothing to resolve: the path the serial layer would open.
    EXPECT_EQ(ResolvedDevicePathOf(u"ttyKORVANNONE"), u"/dev/ttyKORVANNONE");
    fs::remove_all(root);
}

}  // namespace
