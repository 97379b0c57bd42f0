/*
 * Copies argv from index 1, skipping the program name, with bytes unchanged.
 */
#include "platform/program_arguments.h"

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}
