/*
 * Takes GetConsoleMode as the console test, since it fails for a handle redirected to a file or
 * pipe.
 */
#include <windows.h>

#include "platform/terminal.h"

bool StandardErrorIsTerminal() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
        return false;
    }
    // The present mode bits are kept; a console that refuses the new flag counts as no terminal.
    return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges are inclusive: 0 to 119 is 120 columns.
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
}

void UseUtf8Console() {
    SetConsoleOutputCP(CP_UTF8);
}

bool StandardOutputIsTerminal() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) != 0;
}
