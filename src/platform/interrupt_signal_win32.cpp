#include <windows.h>

#include <atomic>

#include "platform/interrupt_signal.h"

namespace {

std::atomic<bool> g_interrupted{false};
// Set once the program's last words are written; the handler of an ending session waits for
// it. Manual-reset, so that every event held at the time is let go.
HANDLE g_workFinished = nullptr;

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // The second request goes on to the default handler, which ends the process.
            return g_interrupted.exchange(true) ? FALSE : TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process as soon as this returns, whatever it returns: hold
            // it until every unit's row and the summary are written, within the time the
            // system gives.
            g_interrupted.store(true);
            if (g_workFinished != nullptr) {
                (void)WaitForSingleObject(g_workFinished, INTERRUPT_HOLD_MS);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool CatchInterrupts() {
    if (g_workFinished == nullptr) {
        g_workFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    return g_workFinished != nullptr && SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

bool InterruptRequested() {
    return g_interrupted.load();
}

void InterruptWorkFinished() {
    if (g_workFinished != nullptr) {
        (void)SetEvent(g_workFinished);
    }
}
