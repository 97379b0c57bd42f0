#include "platform/display_presence.h"

// Every Windows session has a desktop to show windows on.
std::string MissingDisplayReason() {
    return {};
}

std::string NamedDisplay() {
    return "the desktop";
}
