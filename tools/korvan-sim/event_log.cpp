#include "event_log.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

bool g_enabled = false;
// Set during static initialisation, before main, and on the steady clock, so changes to the system
// time do not shift the stamps.
const auto g_start = std::chrono::steady_clock::now();

void WriteLine(std::string_view text) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    // One fprintf per line so lines from a busy loop never interleave mid-line.
    std::fprintf(stderr, "korvan-sim [%9.3f] %.*s\n", seconds, static_cast<int>(text.size()),
                 text.data());
}

}  // namespace

void EnableEventLog(bool enabled) {
    g_enabled = enabled;
}

bool EventLogEnabled() {
    return g_enabled;
}

void LogEvent(std::string_view text) {
    if (g_enabled) {
        WriteLine(text);
    }
}

void LogWarning(std::string_view text) {
    WriteLine(std::string("warning: ").append(text));
}
