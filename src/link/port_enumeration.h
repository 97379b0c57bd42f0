#pragma once

#include <exception>
#include <string>
#include <vector>

// One serial port found on this machine.
struct SSerInfo {
    std::u16string devicePath;    // path that opens the device
    std::u16string portName;      // shown in the port list and opened by Connect
    std::u16string friendlyName;  // e.g. "USB-Serial (COM3)"; the port name when none
    bool usbDevice = false;
    std::u16string portDescription;  // e.g. "USB-Serial"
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

// Empties ports, then lists this machine's serial ports in the order found.
// Throws PortEnumerationError; ports then holds what was found before the failure.
void EnumerateSerialPorts(std::vector<SSerInfo>& ports);
