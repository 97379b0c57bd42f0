#pragma once

#include "cli/cli_options.h"

// korvan-cli monitor: the capture left running beside a unit. Opens the port, asks for the
// report once (unless told only to listen), then prints every frame as it comes, stamped as
// the window's log file is, until Ctrl+C, SIGTERM or SIGHUP; then a summary. A lost port is
// waited for and opened again when it comes back. Returns the exit status.
[[nodiscard]] int RunMonitor(const CliOptions& options);
