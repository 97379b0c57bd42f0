#pragma once

#include "cli/cli_options.h"

// korvan-cli listen: the units' server for the technician. Returns the exit status.
[[nodiscard]] int RunListen(const CliOptions& options);
