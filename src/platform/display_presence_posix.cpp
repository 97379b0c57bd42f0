#include "platform/display_presence.h"

#include <cstdlib>

namespace {

// The variables that name where a window goes, in the order the toolkit heeds them: an
// explicit platform (offscreen, vnc, eglfs ...) needs neither X11 nor Wayland.
constexpr const char* DISPLAY_VARIABLES[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"};

const char* ValueOf(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string MissingDisplayReason() {
    return NamedDisplay().empty() ? "DISPLAY and WAYLAND_DISPLAY are not set" : "";
}

std::string NamedDisplay() {
    std::string named;
    for (const char* name : DISPLAY_VARIABLES) {
        if (const char* value = ValueOf(name)) {
            named += (named.empty() ? "" : ", ") + std::string(name) + "=" + value;
        }
    }
    return named;
}
