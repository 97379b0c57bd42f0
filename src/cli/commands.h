#pragma once

#include "cli/cli_options.h"

// Runs one parsed command; returns the process's exit status (see ExitCode).
[[nodiscard]] int RunCommand(const CliOptions& options);
