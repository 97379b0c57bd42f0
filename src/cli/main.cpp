/*
 * Runs korvan-cli from its arguments to its exit status. The arguments are parsed once; a parse
 * error prints the usage text to standard error and ends with the Usage status, help and version
 * are answered here, and the other commands go to RunCommand, whose result becomes the process
 * status.
 */
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_options.h"
#include "cli/commands.h"
#include "cli/exit_code.h"
#include "platform/code_page.h"
#include "platform/program_arguments.h"

int main(int argc, char** argv) {
    // Before anything else, as the window does: the line speaks the locale's character set.
    InitActiveCodePage();
    const std::vector<std::string> arguments = ProgramArguments(argc, argv);
    // These views point into the strings of arguments, which must stay alive and unchanged while
    // args is used.
    const std::vector<std::string_view> args(arguments.begin(), arguments.end());
    const ParsedCommandLine parsed = ParseCommandLine(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "korvan-cli: %s\n%s(korvan-cli --help tells more)\n",
                     parsed.error.c_str(), UsageText().c_str());
        return static_cast<int>(ExitCode::Usage);
    }
    switch (parsed.options.command) {
        case CliCommand::Help:
            std::fputs(HelpText().c_str(), stdout);
            return static_cast<int>(ExitCode::Done);
        case CliCommand::Version:
            std::printf("korvan-cli %s\n", KORVAN_VERSION);
            return static_cast<int>(ExitCode::Done);
        default:
            return RunCommand(parsed.options);
    }
}
