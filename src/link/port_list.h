#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The key under which two names denote one port ("ttyUSB0" and "/dev/ttyUSB0"; "com3" and
// "\\.\COM3"): the window gives the serial layer's device path.
using PortKey = std::function<std::u16string(std::u16string_view)>;

// What the port list shows.
struct PortListState {
    std::vector<std::u16string> names;  // in list order
    std::u16string selected;            // empty: nothing selected
    bool chosenByHand = false;          // the user picked the selected port

    friend bool operator==(const PortListState&, const PortListState&) = default;
};

// The list's names: the enumerated ones in order, without empty names and without a second
// name of a port already listed; the command-line port, when given, goes first, spelled as the
// enumeration spells it when that lists the same device, and is listed even when the
// enumeration does not (a device the system does not report as a port, such as a
// pseudo-terminal).
[[nodiscard]] std::vector<std::u16string> OrderPortNames(
    const std::vector<std::u16string>& enumerated, std::u16string_view commandLinePort,
    const PortKey& key);

// The list after the ports were enumerated again. The selection:
//   1. a port chosen by hand stays selected while it is listed;
//   2. otherwise a port that was not listed before (newly plugged) is selected, the first of
//      them in list order;
//   3. otherwise the selected port stays selected while it is listed;
//   4. otherwise the first port is selected, or nothing when the list is empty.
// Only the first rule keeps chosenByHand; a hand-picked port that goes frees the selection,
// so the next adapter plugged in is selected.
//
// At start-up the old list is empty and its selection is the port to prefer: the command-line
// port, or else the one remembered from the last run, chosen by hand. Rule 1 keeps it when it
// is listed; otherwise rule 2 selects the first port.
[[nodiscard]] PortListState UpdatePortList(const PortListState& old,
                                           const std::vector<std::u16string>& enumerated,
                                           std::u16string_view commandLinePort, const PortKey& key);
