/*
 * Asks the descriptors themselves through isatty and the window-size ioctl, with TERM deciding
 * whether a terminal can redraw.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/terminal.h"

bool StandardErrorIsTerminal() {
    if (::isatty(STDERR_FILENO) == 0) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int TerminalColumns() {
    winsize size{};
    // The call can succeed and still report zero columns, so zero takes the fallback too.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void UseUtf8Console() {}

bool StandardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) != 0;
}
