#pragma once

// Interrupts of a command-line program: after CatchInterrupts, Ctrl+C and termination
// requests (SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and closing the console) no
// longer end the process but set a flag that the program polls, so that it can stop its work
// cleanly. A second request ends the process as usual. On POSIX a closed pipe on standard
// output becomes a write error instead of a signal.
[[nodiscard]] bool CatchInterrupts();

// True once a request has come.
[[nodiscard]] bool InterruptRequested();

// Also a hang-up (SIGHUP: the terminal or the SSH session closed) ends the program cleanly
// through the same flag, for programs that run unattended; call after CatchInterrupts. On
// Windows closing the console is one of CatchInterrupts' requests already.
[[nodiscard]] bool CatchHangUp();
