/*
 * Drives UpdatePortList and OrderPortNames from two tables, handing both a resolver that makes
 * "ttyUSB0" and "/dev/ttyUSB0" count as one device. A row of the first table holds an old state, a
 * fresh enumeration, a command-line port and the state that must follow; the second table checks
 * order alone. Ports here are only strings and no device is opened. Each row brings its whole
 * input, so rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/port_list.h"

namespace {

using Names = std::vector<std::u16string>;

// Bare names are devices of /dev, as on Linux.
std::u16string DevicePath(std::u16string_view name) {
    // Works on the text alone: "ttyS0" becomes "/dev/ttyS0", while "/tmp/korvan-pty" has a slash
    // and stays as it is. An empty name becomes "/dev/", so the resolved path does not tell that a
    // name was empty.
    if (name.find(u'/') != std::u16string_view::npos) {
        return std::u16string(name);
    }
    return u"/dev/" + std::u16string(name);
}

const std::u16string S0 = u"/dev/ttyS0";
const std::u16string USB0 = u"/dev/ttyUSB0";
const std::u16string USB1 = u"/dev/ttyUSB1";
// Lies outside /dev and is enumerated in no row, so it can enter a list only as the command-line
// port.
const std::u16string PTY = u"/tmp/korvan-pty";

// Cuts each UTF-16 unit to one char, which is enough for the ASCII names used here. The result
// goes only into failure messages.
std::string Narrow(const std::u16string& text) {
    return {text.begin(), text.end()};
}

std::string Describe(const PortListState& state) {
    std::string text = "[";
    for (const auto& name : state.names) {
        text += Narrow(name) + " ";
    }
    // Without the mark, two states that differ only in chosenByHand would print alike in a failure
    // message.
    return text + "] selected " + Narrow(state.selected) + (state.chosenByHand ? " by hand" : "");
}

// The first newly seen port takes the selection unless a port chosen by hand is still there; with
// nothing new, a lost selection falls back to the first name. Losing the chosen port also clears
// the by-hand mark. Pulling USB0 while USB1 appears thus gives USB1 and false, although USB0 was
// chosen by hand.
TEST(PortListTest, FollowsThePortsAndKeepsTheRightSelection) {
    const struct {
        const char* what;
        PortListState old;
        Names enumerated;
        std::u16string commandLine;
        PortListState expected;
    } cases[] = {
        // Start-up: the old list is empty, its selection the port to prefer.
        {"start, nothing preferred", {}, {S0, USB0}, {}, {{S0, USB0}, S0, false}},
        {"start, no ports", {}, {}, {}, {{}, {}, false}},
        {"start, command-line port the system does not list",
         {{}, PTY, true},
         {S0},
         PTY,
         {{PTY, S0}, PTY, true}},
        {"start, command-line port listed under its full path",
         {{}, u"ttyUSB0", true},
         {S0, USB0},
         u"ttyUSB0",
         {{USB0, S0}, USB0, true}},
        {"start, remembered port present",
         {{}, USB1, true},
         {S0, USB0, USB1},
         {},
         {{S0, USB0, USB1}, USB1, true}},
        {"start, remembered port absent",
         {{}, USB1, true},
         {S0, USB0},
         {},
         {{S0, USB0}, S0, false}},

        // Plugging in.
        {"plugged, selection not by hand",
         {{S0}, S0, false},
         {S0, USB0},
         {},
         {{S0, USB0}, USB0, false}},
        {"plugged into an empty list", {{}, {}, false}, {USB0}, {}, {{USB0}, USB0, false}},
        {"plugged, selection by hand",
         {{S0, USB0}, S0, true},
         {S0, USB0, USB1},
         {},
         {{S0, USB0, USB1}, S0, true}},
        {"two plugged at once",
         {{S0}, S0, false},
         {S0, USB1, USB0},
         {},
         {{S0, USB1, USB0}, USB1, false}},
        {"one pulled and another plugged",
         {{S0, USB0}, USB0, true},
         {S0, USB1},
         {},
         {{S0, USB1}, USB1, false}},
        {"plugged while the command-line port is selected",
         {{PTY, S0}, PTY, true},
         {S0, USB0},
         PTY,
         {{PTY, S0, USB0}, PTY, true}},

        // Pulling out.
        {"selected port pulled", {{S0, USB0}, USB0, true}, {S0}, {}, {{S0}, S0, false}},
        {"last port pulled", {{USB0}, USB0, false}, {}, {}, {{}, {}, false}},
        {"other port pulled, selection by hand",
         {{S0, USB0}, S0, true},
         {S0},
         {},
         {{S0}, S0, true}},
        {"other port pulled, selection not by hand",
         {{S0, USB0}, USB0, false},
         {USB0},
         {},
         {{USB0}, USB0, false}},
        {"command-line port no longer enumerated stays first",
         {{USB0, S0}, USB0, true},
         {S0},
         u"ttyUSB0",
         {{u"ttyUSB0", S0}, u"ttyUSB0", true}},

        // Nothing changed, or only the spelling.
        {"same ports", {{S0, USB0}, USB0, false}, {S0, USB0}, {}, {{S0, USB0}, USB0, false}},
        {"selection spelled otherwise",
         {{u"ttyUSB0"}, u"ttyUSB0", true},
         {USB0},
         {},
         {{USB0}, USB0, true}},
        {"empty and repeated names dropped",
         {{S0}, S0, false},
         {u"", S0, u"ttyS0"},
         {},
         {{S0}, S0, false}},
        {"by hand without a selection", {{S0}, {}, true}, {S0}, {}, {{S0}, S0, false}},
    };
    for (const auto& c : cases) {
        const PortListState next = UpdatePortList(c.old, c.enumerated, c.commandLine, DevicePath);
        // An EXPECT lets the remaining rows run after one fails, so the message has to name its
        // row.
        EXPECT_EQ(next, c.expected)
            << c.what << ": got " << Describe(next) << ", wanted " << Describe(c.expected);
    }
}

// Duplicates are judged by resolved path, and the enumerated spelling wins: "ttyUSB0" typed
// against a listed "/dev/ttyUSB0" gives the full path first. A port the system does not list keeps
// its typed spelling, as "ttyACM0" does.
TEST(PortListTest, OrdersTheCommandLinePortFirstOnce) {
    const struct {
        Names enumerated;
        std::u16string commandLine;
        Names expected;
    } cases[] = {
        {{S0, USB0}, {}, {S0, USB0}},
        {{S0, USB0}, u"ttyUSB0", {USB0, S0}},
        {{S0, USB0}, USB0, {USB0, S0}},
        {{S0}, u"ttyACM0", {u"ttyACM0", S0}},
        {{}, PTY, {PTY}},
        {{S0, u"ttyS0", USB0, u""}, u"/dev/ttyS0", {S0, USB0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrderPortNames(c.enumerated, c.commandLine, DevicePath), c.expected)
            << Narrow(c.commandLine);
    }
}

}  // namespace
