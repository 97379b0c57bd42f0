#pragma once

// Interrupts of a command-line program: after CatchInterrupts, Ctrl+C, termination requests
// and the loss of the terminal (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C, Ctrl+Break,
// closing the console, logging off and shutting down) no longer end the process but set a flag
// that the program polls, so that it can stop its work cleanly. A second request ends the
// process as usual. On POSIX a closed pipe on standard output becomes a write error instead of
// a signal, and a call the request interrupts is resumed.
[[nodiscard]] bool CatchInterrupts();

// True once a request has come.
[[nodiscard]] bool InterruptRequested();

// How long a request that ends the process when its handler returns (Windows: closing the
// console, logging off, shutting down; the system allows about 5 s) is held for the program's
// last words.
inline constexpr int INTERRUPT_HOLD_MS = 4500;

// Tells the handler holding such a request that the program's last words (record rows, the
// summary) are written, so the process may end. Call once, when the work is over; nothing
// happens where no request is held.
void InterruptWorkFinished();
