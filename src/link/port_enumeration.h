#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/port_query.h"

// One serial port found on this machine.
struct SSerInfo {
    std::u16string devicePath;    // path that opens the device
    std::u16string portName;      // shown in the port list and opened by Connect
    std::u16string friendlyName;  // e.g. "USB-Serial (COM3)"; the port name when none
    bool usbDevice = false;
    std::u16string portDescription;  // e.g. "USB-Serial"
    // The name that survives replugging (a /dev/serial/by-id link); empty where the system has
    // none or the port name is stable already. Filled by the platform's enumeration only.
    std::u16string stableName;
};

// The one error the enumeration raises: a message for the user.
class PortEnumerationError : public std::exception {
public:
    explicit PortEnumerationError(std::u16string message) : m_message(std::move(message)) {}
    [[nodiscard]] const std::u16string& message() const { return m_message; }
    [[nodiscard]] const char* what() const noexcept override { return "port enumeration failed"; }

private:
    std::u16string m_message;
};

// Empties ports, then lists this machine's serial ports in the order found, each with its
// stable name where it has one.
// Throws PortEnumerationError; ports then holds what was found before the failure.
void EnumerateSerialPorts(std::vector<SSerInfo>& ports);

// The same, asking the given query instead of the platform's.
void EnumerateSerialPorts(std::vector<SSerInfo>& ports, PortQuery& query);

// The three strategies; each appends to ports and releases everything it holds before an
// error leaves it.
void EnumPortsWithSetupApi(std::vector<SSerInfo>& ports, PortQuery& query);  // device interfaces
void EnumPortsByNumber(std::vector<SSerInfo>& ports);                        // COM1 to COM16
void EnumPortsFromEnumKey(std::vector<SSerInfo>& ports, PortQuery& query);   // HKLM\Enum walk

// Reads the instance keys of one device key under HKLM\Enum and merges their ports into the
// list by port name.
void ReadPortInstances(PortQuery& query, PortQuery::Handle deviceKey, bool usbBus,
                       std::vector<SSerInfo>& ports);
