#pragma once

#include <string_view>
#include <vector>

// What korvan-cli returns, so that scripts can tell the failures apart. The numbers are
// part of the interface (help text, man page): never renumber.
enum class ExitCode : int {
    Done = 0,               // every unit done (and verified, unless --no-verify)
    Failure = 1,            // anything else (the port list could not be read, ...)
    Usage = 2,              // bad command line
    File = 3,               // a parameter file refused or unreadable, an output not writable
    OpenFailed = 4,         // a port could not be opened
    NoAnswer = 5,           // a unit did not answer the handshake
    NotAcknowledged = 6,    // a unit did not acknowledge the save
    VerifyMismatch = 7,     // after the restart a unit holds other values than were sent
    NoAnswerAfterSave = 8,  // a unit acknowledged but did not come back to be verified
    PortLost = 9,           // a port went away or failed during the exchange
    Several = 10,           // provision: units failed in different ways
    OutputClosed = 11,      // monitor, listen: standard output can no longer be written
    CodePage = 12,          // the line's character set cannot be converted on this system
    Interrupted = 130,      // Ctrl+C or SIGTERM
};

// The code of a batch: Done when every unit is done, Interrupted when the run was, the
// failures' code when they all agree, Several when they do not.
[[nodiscard]] ExitCode CombinedExitCode(const std::vector<ExitCode>& codes);
