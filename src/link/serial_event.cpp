#include "link/serial_event.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<SerialEventTarget*> g_target{nullptr};

}  // namespace

void SetSerialEventTarget(SerialEventTarget* target) {
    g_target.store(target);
}

SerialEventTarget* GetSerialEventTarget() {
    return g_target.load();
}

void PostSerialEvent(int code, char* text) {
    SerialEventTarget* target = g_target.load();
    if (target == nullptr) {
        // No window to take the payload: it is released here rather than lost.
        std::free(text);
        return;
    }
    target->PostSerialEvent(code, text);
}
