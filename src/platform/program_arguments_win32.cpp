/*
 * Takes the arguments from the wide command line and converts each to UTF-8, falling back to argv
 * as it stands when the split fails.
 */
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>

#include "platform/program_arguments.h"
#include "platform/utf8_text.h"

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        for (int i = 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        const std::wstring_view argument(wide[i]);
        arguments.push_back(Utf16ToUtf8(std::u16string(argument.begin(), argument.end())));
    }
    // CommandLineToArgvW returns one block, so a single LocalFree releases the whole list.
    LocalFree(wide);
    return arguments;
}
