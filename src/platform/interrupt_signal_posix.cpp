#include <signal.h>

#include <atomic>

#include "platform/interrupt_signal.h"

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

void OnInterrupt(int) {
    g_interrupted.store(true);
}

}  // namespace

bool CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Caught once; the second request meets the default action and ends the process.
    action.sa_flags = SA_RESETHAND;
    bool ok = true;
    for (const int signal : {SIGINT, SIGTERM}) {
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ok;
}

bool InterruptRequested() {
    return g_interrupted.load();
}

bool CatchHangUp() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    return ::sigaction(SIGHUP, &action, nullptr) == 0;
}
