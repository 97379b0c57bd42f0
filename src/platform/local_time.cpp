/*
 * Formats the UTC offset that IsoLocalTime appends.
 */
#include "platform/local_time.h"

#include <cstdio>

std::string IsoOffset(long secondsEast) {
    const char sign = secondsEast < 0 ? '-' : '+';
    // -12600 gives 210 minutes, printed as -03:30; leftover seconds are dropped.
    const long minutes = (secondsEast < 0 ? -secondsEast : secondsEast) / 60;
    char text[8];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, minutes / 60 % 100, minutes % 60);
    return text;
}
