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
    // Caught once; the second request meets the default action and ends the process. A write
    // under way when the request comes goes on rather than failing halfway through a line.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    bool ok = true;
    // SIGHUP: the terminal went away (an SSH session dropped); the run still owes its record.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ok;
}

bool InterruptRequested() {
    return g_interrupted.load();
}

// A signal waits for nothing: the program polls the flag and ends when it is done.
void InterruptWorkFinished() {}
