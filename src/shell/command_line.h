#pragma once

#include <QString>
#include <QStringList>

// What the command line asks of one run.
struct KorvanOptions {
    QString device;          // listed first and selected; empty for none
    QString screenshotFile;  // when set: connect, wait for the report, save the window, exit
};

// The command line read before any application object exists, so that --help, --version and
// mistakes are answered without a display.
struct CommandLine {
    enum class Action {
        Run,      // open the window with options
        Help,     // print text on standard output, exit 0
        Version,  // the same
        Mistake,  // print text on standard error, exit 2
    };
    Action action = Action::Run;
    KorvanOptions options;
    QString text;  // what Help, Version or Mistake print, with its line break
};

inline constexpr int EXIT_NO_DISPLAY = 1;
inline constexpr int EXIT_USAGE = 2;

// arguments as the program got them, the program's own name first.
[[nodiscard]] CommandLine ParseCommandLine(const QStringList& arguments);
