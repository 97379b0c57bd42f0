#pragma once

#include <chrono>
#include <string>

#include "cli_process.h"

// The port a `korvan-cli listen 127.0.0.1:0` was given, from what it says at start; 0 when it
// did not say within the bound.
inline int ListeningPort(CliProcess& listen) {
    const std::string marker = "listening on 127.0.0.1:";
    if (!listen.WaitUntil(
            [&] {
                const auto at = listen.Error().find(marker);
                return at != std::string::npos &&
                       listen.Error().find(' ', at + marker.size()) != std::string::npos;
            },
            std::chrono::seconds(10))) {
        return 0;
    }
    return std::stoi(listen.Error().substr(listen.Error().find(marker) + marker.size()));
}
