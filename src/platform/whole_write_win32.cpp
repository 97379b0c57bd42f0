#include "platform/whole_write.h"

// No signal interrupts a write here; the C runtime's stream writes all or fails.
bool WriteWhole(std::FILE* stream, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
           std::fflush(stream) == 0;
}
