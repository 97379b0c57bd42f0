#pragma once

#include <string>

// What korvan-cli monitor prints for one received payload: its kind ("trace", "report",
// "ack" or "other") and one line of text in which everything the unit chose is escaped.
struct MonitorFrameText {
    const char* kind = "other";
    std::string text;
    std::string serialNumber;  // reports only
    int values = 0;            // reports only
};

[[nodiscard]] MonitorFrameText MonitorFrameLine(const char* payload);
