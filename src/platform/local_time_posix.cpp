/*
 * Breaks a time point into local calendar fields and prints them, giving an empty string when
 * conversion or formatting fails. IsoLocalTime gets its zone suffix from IsoOffset, while
 * LocalTimeStamp splits off the milliseconds and prints no zone.
 */
#include <time.h>

#include <cstdio>

#include "platform/local_time.h"

std::string IsoLocalTime(std::chrono::system_clock::time_point t) {
    const time_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) {
        return {};
    }
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        return {};
    }
    // tm_gmtoff already counts seconds east of UTC, daylight saving included.
    return text + IsoOffset(local.tm_gmtoff);
}

std::string LocalTimeStamp(std::chrono::system_clock::time_point t) {
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    // Division and remainder truncate toward zero: -1 ms gives second 0 and -1, corrected below to
    // second -1 and 999.
    auto milliseconds = sinceEpoch.count() % 1000;
    time_t seconds = static_cast<time_t>(sinceEpoch.count() / 1000);
    if (milliseconds < 0) {  // before 1970: the second before, plus a positive remainder
        milliseconds += 1000;
        --seconds;
    }
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) {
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
