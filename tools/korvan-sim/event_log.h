#pragma once

#include <string_view>

// With --verbose, one line per event on stderr, stamped with the seconds since start.
void EnableEventLog(bool enabled);
[[nodiscard]] bool EventLogEnabled();
void LogEvent(std::string_view text);

// Always shown: something went wrong that the user should know about.
void LogWarning(std::string_view text);
