/*
 * Turns the argument list into one CommandLine: an action with either the text to print or the
 * options for the window. The checks run in a fixed order and the first that applies returns:
 * parse errors, help, version, a second device, an empty screenshot name. Nothing here prints or
 * exits.
 */
#include "shell/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

// Written by hand, since the options in ParseCommandLine carry no descriptions: a change there
// needs one here too.
const char HELP_TEXT[] =
    "Usage: korvan [options] [DEVICE]\n"
    "Configures a cellular data unit (DTU) over a serial port.\n"
    "\n"
    "Arguments:\n"
    "  DEVICE               serial port to list first and select: a path, or a port name\n"
    "                       such as ttyUSB0\n"
    "\n"
    "Options:\n"
    "  -h, --help           show this text and exit\n"
    "  -v, --version        show the version and exit\n"
    "  --screenshot FILE    tool for the documentation: connect to the first port, wait for\n"
    "                       the unit's parameters, save a picture of the window to FILE and\n"
    "                       exit\n"
    "\n"
    "--help and --version work without a display. See korvan(1) for more.\n";

QString Mistake(const QString& what) {
    return QStringLiteral("korvan: %1\nTry 'korvan --help' for the options.\n").arg(what);
}

// The parser names an unknown option without its dashes; the user is shown what was typed.
QString TypedOption(const QStringList& arguments, const QString& name) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // What follows "--" is positional, even with a leading dash.
        if (argument == QLatin1String("--")) {
            break;
        }
        // "--foo=1" is cut to "--foo", then stripped to "foo" to compare with the parser's name.
        QString bare = argument.section(QLatin1Char('='), 0, 0);
        while (bare.startsWith(QLatin1Char('-'))) {
            bare.remove(0, 1);
        }
        // The dash test keeps a plain argument "foo" from passing for the option.
        if (argument.startsWith(QLatin1Char('-')) && bare == name) {
            return argument.section(QLatin1Char('='), 0, 0);
        }
    }
    return name;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    // "-help" is the long option, not -h -e -l -p.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    // The value name makes the option take a value; without it the file name would count as a
    // DEVICE.
    const QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(),
                                        QStringLiteral("file"));
    parser.addOptions({help, version, screenshot});

    CommandLine result;
    // parse() only reports errors, whereas process() would need an application object and end the
    // program itself.
    if (!parser.parse(arguments)) {
        result.action = CommandLine::Action::Mistake;
        const QStringList unknown = parser.unknownOptionNames();
        result.text = Mistake(
            unknown.isEmpty()
                ? parser.errorText()
                : QStringLiteral("unknown option %1").arg(TypedOption(arguments, unknown.first())));
        return result;
    }
    // Help wins over --version and surplus devices, but "--help --bogus" has already ended as a
    // mistake above.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::Help;
        result.text = QString::fromUtf8(HELP_TEXT);
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::Version;
        result.text = QStringLiteral("korvan " KORVAN_VERSION "\n");
        return result;
    }
    const QStringList devices = parser.positionalArguments();
    if (devices.size() > 1) {
        result.action = CommandLine::Action::Mistake;
        result.text = Mistake(QStringLiteral("one DEVICE at most, not %1").arg(devices.size()));
        return result;
    }
    // A missing value fails in parse(); this catches "--screenshot=", whose empty name would
    // otherwise mean a normal run.
    if (parser.isSet(screenshot) && parser.value(screenshot).isEmpty()) {
        result.action = CommandLine::Action::Mistake;
        result.text = Mistake(QStringLiteral("--screenshot wants a file name"));
        return result;
    }
    // value(0) is empty when no device was given.
    result.options.device = devices.value(0);
    result.options.screenshotFile = parser.value(screenshot);
    return result;
}
