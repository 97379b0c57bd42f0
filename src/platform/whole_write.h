#pragma once

#include <cstdio>
#include <string_view>

// Writes all of bytes to stream after what the stream already holds, going on after a signal
// and after a partial write, so that a line that has begun is always ended. A stalled reader
// makes it wait; a stream that cannot take the bytes (a closed pipe, a full disk) makes it
// false.
[[nodiscard]] bool WriteWhole(std::FILE* stream, std::string_view bytes);
