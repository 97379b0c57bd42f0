#pragma once

#include <string>

// Why no window could be shown in this session, in a few words ("DISPLAY and WAYLAND_DISPLAY
// are not set"); empty when a display is named. Read from the environment only, so that a
// program can say it plainly before its toolkit starts and fails in its own words.
[[nodiscard]] std::string MissingDisplayReason();

// The display this session names, for a message ("DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
// "QT_QPA_PLATFORM=offscreen"); empty when none is named.
[[nodiscard]] std::string NamedDisplay();
