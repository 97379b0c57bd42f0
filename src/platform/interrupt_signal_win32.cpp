#include <windows.h>

#include <atomic>

#include "platform/interrupt_signal.h"

namespace {

std::atomic<bool> g_interrupted{false};

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // The second request goes on to the default handler, which ends the process.
            return g_interrupted.exchange(true) ? FALSE : TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool CatchInterrupts() {
    return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

bool InterruptRequested() {
    return g_interrupted.load();
}

bool CatchHangUp() {
    return true;
}
