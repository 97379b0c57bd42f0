/*
 * Builds the names of the port list and decides which one is selected after a new enumeration.
 * Names are compared through the caller's key, never by spelling, and results take the spelling of
 * the new list. UpdatePortList orders the names first, then applies its selection rules to them.
 */
#include "link/port_list.h"

#include <algorithm>

namespace {

// The listed name of the port that name denotes, or nothing.
const std::u16string* FindPort(const std::vector<std::u16string>& names, std::u16string_view name,
                               const PortKey& key) {
    // An empty name denotes no port, so an empty old selection counts as not listed.
    if (name.empty()) {
        return nullptr;
    }
    const std::u16string wanted = key(name);
    const auto found = std::find_if(names.begin(), names.end(), [&](const std::u16string& listed) {
        return key(listed) == wanted;
    });
    // Points into names, so it holds until that vector changes.
    return found == names.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::u16string> OrderPortNames(const std::vector<std::u16string>& enumerated,
                                           std::u16string_view commandLinePort,
                                           const PortKey& key) {
    std::vector<std::u16string> names;
    for (const std::u16string& name : enumerated) {
        // Looks in the names kept so far, so the first spelling of a port wins.
        if (!name.empty() && FindPort(names, name, key) == nullptr) {
            names.push_back(name);
        }
    }
    if (!commandLinePort.empty()) {
        std::u16string first(commandLinePort);
        const std::u16string wanted = key(commandLinePort);
        const auto listed = std::find_if(names.begin(), names.end(),
                                         [&](const std::u16string& n) { return key(n) == wanted; });
        if (listed != names.end()) {
            // Copied before the erase, which destroys the listed string. With "COM1", "COM3"
            // listed and "com3" given, equal keys produce "COM3", "COM1".
            first = *listed;
            names.erase(listed);
        }
        names.insert(names.begin(), std::move(first));
    }
    return names;
}

PortListState UpdatePortList(const PortListState& old,
                             const std::vector<std::u16string>& enumerated,
                             std::u16string_view commandLinePort, const PortKey& key) {
    PortListState next;
    next.names = OrderPortNames(enumerated, commandLinePort, key);

    const std::u16string* stillListed = FindPort(next.names, old.selected, key);
    // When the hand-picked port is gone, next.chosenByHand stays false and the rules below decide.
    if (old.chosenByHand && stillListed != nullptr) {
        next.selected = *stillListed;
        next.chosenByHand = true;
        return next;
    }
    // With COM1 and COM3 listed before and COM4 new, COM4 is selected even though COM3 is still
    // there. With an empty old list every name counts as new, so the first is taken.
    const auto plugged = std::find_if(
        next.names.begin(), next.names.end(),
        [&](const std::u16string& name) { return FindPort(old.names, name, key) == nullptr; });
    if (plugged != next.names.end()) {
        next.selected = *plugged;
    } else if (stillListed != nullptr) {
        next.selected = *stillListed;
    } else if (!next.names.empty()) {
        next.selected = next.names.front();
    }
    return next;
}
