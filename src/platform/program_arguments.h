#pragma once

#include <string>
#include <vector>

// The program's arguments after its name, in UTF-8. On Windows argv holds them in the PC's
// code page, which cannot hold every file name; they are read again from the wide command
// line there.
[[nodiscard]] std::vector<std::string> ProgramArguments(int argc, char** argv);
