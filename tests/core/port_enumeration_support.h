/*
 * Lets the tests run an enumeration, build the records they expect and compare the two lists.
 * Enumerate turns a PortEnumerationError into a returned message, so a test can check the text and
 * still inspect the records gathered before the failure. ExpectSame compares position by position,
 * so order and duplicates count.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/port_enumeration.h"

// What the enumeration tests of every platform share: ASCII conversions, the enumeration with
// its error as a value, and record comparison.

inline std::string Narrow(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) {
        out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return out;
}

inline std::u16string Widen(const std::string& text) {
    // Each char becomes one code unit, with no decoding, so the input has to be plain ASCII.
    return {text.begin(), text.end()};
}

// Runs the enumeration and returns the error text, or nothing when it succeeded.
inline std::optional<std::u16string> Enumerate(std::vector<SSerInfo>& ports, PortQuery& query) {
    try {
        EnumerateSerialPorts(ports, query);
    } catch (const PortEnumerationError& error) {
        return error.message();
    }
    return std::nullopt;
}

inline SSerInfo Record(std::u16string devicePath, std::u16string portName,
                       std::u16string friendlyName, bool usb, std::u16string description) {
    SSerInfo port;
    port.devicePath = std::move(devicePath);
    port.portName = std::move(portName);
    port.friendlyName = std::move(friendlyName);
    port.usbDevice = usb;
    port.portDescription = std::move(description);
    return port;
}

inline void ExpectSame(const std::vector<SSerInfo>& actual, const std::vector<SSerInfo>& expected) {
    // Leaves this helper before the loop could index past the shorter list; the calling test
    // itself carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(actual[i].devicePath, expected[i].devicePath);
        EXPECT_EQ(actual[i].portName, expected[i].portName);
        EXPECT_EQ(actual[i].friendlyName, expected[i].friendlyName);
        EXPECT_EQ(actual[i].usbDevice, expected[i].usbDevice);
        EXPECT_EQ(actual[i].portDescription, expected[i].portDescription);
    }
}
