#include <time.h>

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
    return text + IsoOffset(local.tm_gmtoff);
}
