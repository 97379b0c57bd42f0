#pragma once

#include <chrono>
#include <string>

// The local time of t in ISO 8601, to the second, with the offset from UTC:
// "2026-12-14T09:30:00+08:00". What parameter files and records carry, so that a reader in
// another time zone still knows the moment.
[[nodiscard]] std::string IsoLocalTime(std::chrono::system_clock::time_point t);

// The offset part alone from seconds east of UTC: "+08:00", "-03:30", "+00:00".
[[nodiscard]] std::string IsoOffset(long secondsEast);

// The local time of t to the millisecond, as log lines and captures carry it:
// "2026-12-14 09:30:00.125". Empty when the system cannot tell the local time.
[[nodiscard]] std::string LocalTimeStamp(std::chrono::system_clock::time_point t);
