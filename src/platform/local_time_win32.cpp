#include <time.h>

#include "platform/local_time.h"

std::string IsoLocalTime(std::chrono::system_clock::time_point t) {
    const __time64_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    if (_localtime64_s(&local, &seconds) != 0) {
        return {};
    }
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        return {};
    }
    // The local fields read as if they were UTC, minus the moment itself: the offset,
    // daylight saving included.
    struct tm asUtc = local;
    const __time64_t shifted = _mkgmtime64(&asUtc);
    return text + IsoOffset(static_cast<long>(shifted - seconds));
}
