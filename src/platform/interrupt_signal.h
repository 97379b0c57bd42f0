#pragma once

// Interrupts of a command-line program: after CatchInterrupts, Ctrl+C and termination
// requests (SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and closing the console) no
// longer end the process but set a flag that the program polls, so that it can stop its work
// cleanly. A second request ends the process as usual. On POSIX a closed pipe on standard
// output becomes a write error instead of a signal.
[[nodiscard]] bool CatchInterrupts();

// True once a request has come.
[[nodiscard]] bool InterruptRequested();
