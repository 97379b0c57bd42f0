/*
 * Prints local time from the 64-bit time calls, returning an empty string when conversion or
 * formatting fails. IsoLocalTime has to compute the offset that IsoOffset formats, while
 * LocalTimeStamp carries milliseconds and no zone.
 */
#include <time.h>

#include <cstdio>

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
    // _mkgmtime64 may rewrite the struct it reads, hence the copy. Local 09:30 at 01:30 UTC leaves
    // 28800 seconds, or +08:00.
    const __time64_t shifted = _mkgmtime64(&asUtc);
    return text + IsoOffset(static_cast<long>(shifted - seconds));
}

std::string LocalTimeStamp(std::chrono::system_clock::time_point t) {
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    auto milliseconds = sinceEpoch.count() % 1000;
    __time64_t seconds = static_cast<__time64_t>(sinceEpoch.count() / 1000);
    // For -1500 ms the truncating split gives second -1 and -500; borrowing one second makes it
    // second -2 plus 500 ms.
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }
    struct tm local {};
    if (_localtime64_s(&local, &seconds) != 0) {
        return {};
    }
    char text[40];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return {};
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(milliseconds));
    return std::string(text) + fraction;
}
