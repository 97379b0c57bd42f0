#pragma once

// Standard error as a command-line program sees it.

// True when standard error is a terminal that understands cursor movement, so that lines can
// be redrawn in place; on Windows this also switches the console to those sequences.
[[nodiscard]] bool StandardErrorIsTerminal();

// Width of the terminal on standard error in columns; 80 when it cannot be told.
[[nodiscard]] int TerminalColumns();

// Lets UTF-8 text written to standard output and error show as such (the Windows console
// otherwise reads it in the PC's code page); nothing to do elsewhere.
void UseUtf8Console();

// True when standard output is a terminal (a live display there would mix with what a
// pipe or file is meant to get).
[[nodiscard]] bool StandardOutputIsTerminal();
