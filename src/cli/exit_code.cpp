/*
 * Folds a batch's exit codes into one, looking for Interrupted in a pass of its own, since the
 * second pass can stop at Several before reaching it; an empty batch gives Done.
 */
#include "cli/exit_code.h"

#include <algorithm>

ExitCode CombinedExitCode(const std::vector<ExitCode>& codes) {
    if (std::find(codes.begin(), codes.end(), ExitCode::Interrupted) != codes.end()) {
        return ExitCode::Interrupted;
    }
    ExitCode failure = ExitCode::Done;
    for (const ExitCode code : codes) {
        if (code == ExitCode::Done) {
            continue;
        }
        if (failure != ExitCode::Done && failure != code) {
            return ExitCode::Several;
        }
        failure = code;
    }
    return failure;
}
