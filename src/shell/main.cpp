#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/code_page.h"
#include "platform/display_presence.h"
#include "platform/program_arguments.h"
#include "shell/command_line.h"
#include "shell/korvan_app.h"

namespace {

// Qt's messages while the application object starts, held back: when the display named cannot
// be reached, Qt ends with a page about platform plugins; the user gets one sentence instead.
std::vector<std::pair<QtMsgType, QString>>& HeldMessages() {
    static std::vector<std::pair<QtMsgType, QString>> held;
    return held;
}

void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "korvan: cannot reach the display (%s) to show the window on.\n",
                     NamedDisplay().c_str());
        std::fflush(stderr);
        std::_Exit(EXIT_NO_DISPLAY);
    }
    HeldMessages().emplace_back(type, qFormatLogMessage(type, context, text));
}

void WriteHeldMessages() {
    for (const auto& [type, text] : HeldMessages()) {
        (void)type;
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    HeldMessages().clear();
}

}  // namespace

int main(int argc, char** argv) {
    // Before any Qt object, so nothing a library does to the locale changes what the line speaks.
    InitActiveCodePage();

    QStringList arguments{QStringLiteral("korvan")};
    for (const std::string& argument : ProgramArguments(argc, argv)) {
        arguments.append(QString::fromStdString(argument));
    }
    const CommandLine commandLine = ParseCommandLine(arguments);
    switch (commandLine.action) {
        case CommandLine::Action::Help:
        case CommandLine::Action::Version:
            std::fputs(qPrintable(commandLine.text), stdout);
            return 0;
        case CommandLine::Action::Mistake:
            std::fputs(qPrintable(commandLine.text), stderr);
            return EXIT_USAGE;
        case CommandLine::Action::Run:
            break;
    }

    if (const std::string why = MissingDisplayReason(); !why.empty()) {
        std::fprintf(stderr, "korvan: no display to show the window on (%s).\n", why.c_str());
        return EXIT_NO_DISPLAY;
    }

    const QtMessageHandler previous = qInstallMessageHandler(HoldStartMessage);
    CKorvanApp app(argc, argv);
    qInstallMessageHandler(previous);
    WriteHeldMessages();
    return app.InitInstance(commandLine.options);
}
