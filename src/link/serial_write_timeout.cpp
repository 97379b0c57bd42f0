#include <algorithm>
#include <cstdint>

#include "link/serial_channel.h"

int SerialWriteTimeoutMs(std::size_t count, std::int32_t baudRate) {
    constexpr std::int64_t kCapMs = 600000;
    // 2^40 bytes take longer than the cap at any 32-bit rate; below that nothing overflows.
    if (static_cast<std::uint64_t>(count) >= (std::uint64_t{1} << 40)) {
        return static_cast<int>(kCapMs);
    }
    const std::int64_t rate = baudRate > 0 ? baudRate : 1200;
    const std::int64_t onLineMs = (static_cast<std::int64_t>(count) * 10 * 1000 + rate - 1) / rate;
    const std::int64_t bound = 2 * onLineMs + 1000;
    return static_cast<int>(std::min(bound, kCapMs));
}
