#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

#include "platform/code_page.h"
#include "shell/korvan_app.h"

int main(int argc, char** argv) {
    // Before any Qt object, so nothing a library does to the locale changes what the line speaks.
    InitActiveCodePage();

    CKorvanApp app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Configures a cellular data unit (DTU) over a serial port."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Tool for the documentation: connect to the first port, wait for the "
                       "unit's parameters, save a picture of the window to <file> and exit."),
        QStringLiteral("file"));
    parser.addOption(screenshot);
    parser.addPositionalArgument(
        QStringLiteral("DEVICE"),
        QStringLiteral("Serial port to list first and select: a path, or a port name."),
        QStringLiteral("[DEVICE]"));
    parser.process(app);

    const QStringList devices = parser.positionalArguments();
    if (devices.size() > 1) {
        std::fprintf(stderr, "korvan: one DEVICE at most; see korvan --help\n");
        return 2;
    }

    KorvanOptions options;
    options.device = devices.value(0);
    options.screenshotFile = parser.value(screenshot);
    return app.InitInstance(options);
}
