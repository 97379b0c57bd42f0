/*
 * Turns the argument list into a CliOptions or a one-line error, and holds the usage and help
 * texts. The first argument picks a row of kCommands; one left-to-right pass then sorts the rest
 * into options, checked against kOptions, and positional arguments, which are counted and handed
 * to their fields after the pass. Parsing stops at the first error and leaves the options set so
 * far in the result, so a caller looks at error before it uses options. Nothing here opens a port
 * or a file, or prints. The two texts do not follow the tables: a new command or option has to be
 * written into both.
 */
#include "cli/cli_options.h"

#include <charconv>
#include <limits>
#include <optional>

namespace {

// How many positional arguments a command takes, both bounds included. These counts are what lets
// the switch at the end of ParseCommandLine index positional[0] and positional[1] without a test
// of its own, so lowering a minimum means changing that switch too.
struct CommandRule {
    std::string_view name;
    CliCommand command;
    std::size_t minPositional;
    std::size_t maxPositional;
};

// Stands for "no upper limit": the positional count is a size_t as well and cannot exceed it, so
// one comparison serves the open-ended commands and the others.
constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();

// Version has no row because it is reached through --version alone, while help is both a word and
// an option. write takes the port first and the file second; provision takes the file first so
// that its ports can run on to the end of the line, and its minimum of 2 refuses a file without a
// port.
constexpr CommandRule kCommands[] = {
    {"ports", CliCommand::Ports, 0, 0},     {"read", CliCommand::Read, 1, 1},
    {"write", CliCommand::Write, 2, 2},     {"provision", CliCommand::Provision, 2, kMany},
    {"monitor", CliCommand::Monitor, 1, 1}, {"listen", CliCommand::Listen, 1, kMany},
    {"help", CliCommand::Help, 0, 0},
};

// Accepts decimal digits that fill the whole text, from 1 to 2147483647; from_chars skips no
// leading spaces and takes no plus sign. --max-units goes through here too and adds its own upper
// limit, so a change of range reaches both options.
std::optional<std::int32_t> ParseBaud(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports success even when it stops early, so the end is compared as well: "9600x"
    // reads as 9600 but is refused for the character left over. An empty text or a number too
    // large for 32 bits sets ec, and "-5" is read whole and falls to the last test.
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// Which commands take an option: one letter each, P for ports, R read, W write, V provision,
// M monitor, L listen.
struct OptionRule {
    // Also the name used in error messages and in the chain of assignments in ParseCommandLine,
    // whichever spelling was typed.
    std::string_view longName;
    // Empty where the option has no short form; it is then left out of the comparison.
    std::string_view shortName;
    // Decides whether the argument after the option is consumed with it or looked at on its own.
    bool takesValue;
    // The letters CommandLetter returns, H standing for help and version. The string is only
    // searched for one letter, so their order has no meaning.
    std::string_view commands;
};

// A row makes an option known and admits it to its commands, but its effect lies in the name
// comparisons in ParseCommandLine: a row without a branch there would be accepted and do nothing.
// --record serves two commands, with the letters V and L.
constexpr OptionRule kOptions[] = {
    {"--json", "", false, "PML"},       {"--baud", "-b", true, "RWVM"},
    {"--output", "-o", true, "R"},      {"--no-verify", "", false, "WV"},
    {"--record", "", true, "VL"},       {"--verbose", "-v", false, "PRWV"},
    {"--log", "", true, "M"},           {"--no-handshake", "", false, "M"},
    {"--help", "-h", false, "PRWVMHL"}, {"--version", "", false, "PRWVMHL"},
    {"--expect", "", true, "L"},        {"--udp", "", false, "L"},
    {"--max-units", "", true, "L"},
};

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// newly added command. One left out would come out as H and be allowed --help and --version only.
char CommandLetter(CliCommand command) {
    switch (command) {
        case CliCommand::Ports:
            return 'P';
        case CliCommand::Read:
            return 'R';
        case CliCommand::Write:
            return 'W';
        case CliCommand::Provision:
            return 'V';
        case CliCommand::Monitor:
            return 'M';
        case CliCommand::Listen:
            return 'L';
        case CliCommand::Help:
        case CliCommand::Version:
            break;
    }
    return 'H';
}

}  // namespace

// args comes without the program's name: args[0] is the command itself. The views need to live
// only as long as the call, since what is kept is copied into strings.
ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
    ParsedCommandLine parsed;
    CliOptions& options = parsed.options;
    if (args.empty()) {
        parsed.error = "no command given";
        return parsed;
    }
    const CommandRule* rule = nullptr;
    std::size_t first = 1;
    // In the command's place, --help and --version are answered at once and the rest of the line
    // is not looked at: "--help --bogus" gives the help, while "read --help --bogus" is an unknown
    // option.
    if (args[0] == "--help" || args[0] == "-h") {
        options.command = CliCommand::Help;
        return parsed;
    }
    if (args[0] == "--version") {
        options.command = CliCommand::Version;
        return parsed;
    }
    // Names are matched whole and case-sensitively, without abbreviations. rule points into the
    // static table, so it stays valid for the messages and counts further down.
    for (const CommandRule& candidate : kCommands) {
        if (candidate.name == args[0]) {
            rule = &candidate;
        }
    }
    if (rule == nullptr) {
        parsed.error = "unknown command \"" + std::string(args[0]) + "\"";
        return parsed;
    }
    options.command = rule->command;

    std::vector<std::string> positional;
    bool optionsEnded = false;
    bool help = false;
    bool version = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" is too short to be an option and counts as positional. So does everything
        // after "--", which is how a file name that begins with a dash is given: write PORT --
        // -x.json.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::optional<std::string_view> inlineValue;
        // Only the long form carries its value after "=": "-b=9600" is looked up whole and is
        // unknown. The cut is at the first "=", so "--log=a=b" has the value "a=b". The optional
        // keeps "--log=", an empty value, apart from "--log", no value yet.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const OptionRule* option = nullptr;
        for (const OptionRule& candidate : kOptions) {
            if (arg == candidate.longName ||
                (!candidate.shortName.empty() && arg == candidate.shortName)) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            parsed.error = "unknown option " + std::string(arg);
            return parsed;
        }
        // Tested before the value is fetched, so the more useful message comes first: "listen
        // --baud" says that --baud does not apply to listen, not that it needs a value.
        if (option->commands.find(CommandLetter(options.command)) == std::string_view::npos) {
            parsed.error =
                std::string(option->longName) + " does not apply to " + std::string(rule->name);
            return parsed;
        }
        std::string_view value;
        // An inline value is used before the next argument is considered. Otherwise ++i consumes
        // that argument, so the loop does not take it for a positional one; it is used as it
        // stands, even with a leading dash: "--log --json" names a log file "--json".
        if (option->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                parsed.error = std::string(option->longName) + " needs a value";
                return parsed;
            }
            // Catches "--output=" as well as an empty argument. An empty file name would look like
            // the field's default, which means standard output or no file.
            if (value.empty()) {
                parsed.error = std::string(option->longName) + " needs a non-empty value";
                return parsed;
            }
        } else if (inlineValue) {
            // Refused rather than ignored: "--json=no" would otherwise switch JSON on.
            parsed.error = std::string(option->longName) + " takes no value";
            return parsed;
        }
        // Comparing the long name lets "-b" and "--baud" share a branch. A repeated option sets
        // its field again, so the last one given holds.
        const std::string_view name = option->longName;
        if (name == "--json") {
            options.json = true;
        } else if (name == "--baud") {
            const auto baud = ParseBaud(value);
            if (!baud) {
                parsed.error =
                    "--baud wants a positive whole number, not \"" + std::string(value) + "\"";
                return parsed;
            }
            options.baudRate = *baud;
        } else if (name == "--output") {
            options.outputFile = value;
        } else if (name == "--no-verify") {
            options.verify = false;
        } else if (name == "--record") {
            options.recordFile = value;
        } else if (name == "--log") {
            options.logFile = value;
        } else if (name == "--no-handshake") {
            options.handshake = false;
        } else if (name == "--expect") {
            options.expectFile = value;
        } else if (name == "--udp") {
            options.udp = true;
        } else if (name == "--max-units") {
            const auto count = ParseBaud(value);  // the same rule: a positive whole number
            if (!count || *count > 1'000'000) {
                parsed.error = "--max-units wants a whole number from 1 to 1000000, not \"" +
                               std::string(value) + "\"";
                return parsed;
            }
            // The count lies between 1 and 1000000 here, so the conversion to an unsigned type
            // keeps its value.
            options.maxUnits = static_cast<std::size_t>(*count);
        } else if (name == "--verbose") {
            options.verbose = true;
        } else if (name == "--help") {
            help = true;
        } else if (name == "--version") {
            version = true;
        }
    }
    // Settled after the whole pass but before the positional count: "write --help" shows the help
    // although port and file are missing, while a bad option anywhere on the line is still
    // reported. With both given, help wins.
    if (help || version) {
        options.command = help ? CliCommand::Help : CliCommand::Version;
        return parsed;
    }
    if (positional.size() < rule->minPositional || positional.size() > rule->maxPositional) {
        parsed.error = "wrong number of arguments for " + std::string(rule->name);
        return parsed;
    }
    // The count has been checked, so each index below is within range. Commands without positional
    // arguments leave through default.
    switch (options.command) {
        case CliCommand::Read:
        case CliCommand::Monitor:
            options.ports = {positional[0]};
            break;
        case CliCommand::Write:
            options.ports = {positional[0]};
            options.parameterFile = positional[1];
            break;
        case CliCommand::Provision:
            options.parameterFile = positional[0];
            // Everything after the file is a port, kept in the order typed: "provision f.json A B"
            // gives the ports A and B.
            options.ports.assign(positional.begin() + 1, positional.end());
            break;
        case CliCommand::Listen:
            // Endpoints are stored as typed; an address is neither split from its port nor checked
            // here.
            options.ports = positional;
            break;
        default:
            break;
    }
    return parsed;
}

// The text starts right after the opening parenthesis, so no blank line precedes it, and ends with
// a newline. It may hold quotes and parentheses, but a closing parenthesis directly followed by a
// double quote would end the literal.
std::string UsageText() {
    return R"(Usage:
  korvan-cli ports [--json]
  korvan-cli read PORT [--baud B] [-o FILE]
  korvan-cli write PORT FILE [--baud B] [--no-verify]
  korvan-cli provision FILE PORT... [--baud B] [--record CSV] [--no-verify]
  korvan-cli monitor PORT [--baud B] [--log FILE] [--json] [--no-handshake]
  korvan-cli listen [ADDRESS:]PORT... [--expect FILE] [--udp] [--json] [--record CSV]
                    [--max-units N]
  korvan-cli --help | --version
)";
}

// The newline that opens this literal makes the blank line after the usage. Defaults quoted in the
// text, such as 115200 and 1024, are repeated by hand from CliOptions and have to be changed
// together with it.
std::string HelpText() {
    return UsageText() + R"(
Reads and writes the parameters of cellular data units over serial ports, one unit or many
at once, with the same exchange as the korvan window.

Commands:
  ports        list the serial ports as the window lists them: name, description and, where
               the adapter has one, its stable /dev/serial/by-id name, one a line, or a JSON
               array with --json
  read         connect, fetch the unit's parameters and print them as a parameter file (the
               window's export format) on standard output, or into FILE with -o
  write        connect, fetch the report, apply the file's values over it (the window's import
               rules: the serial number is never written, a bad file is refused before the port
               is opened), save, wait for the acknowledgement, then verify after the unit's
               restart that it holds what was sent
  provision    write on every PORT at once, one session per port; a live line per port on
               standard error, a table of the results on standard output; one adapter given
               under two names (its kernel name and its by-id link) is a usage error
  monitor      capture what a unit sends until Ctrl+C, SIGTERM or SIGHUP: ask for the report
               once, then print every frame as it comes, one line each, stamped to the
               millisecond as the window's log file is ("2026-12-14 09:30:00.125  TRACE:...");
               trace lines as they are, reports and acknowledgements summarised, refused
               frames counted; a lost port (unit off, adapter out) is waited for and opened
               again; at the end a summary line
  listen       be the units' server: accept them on each [ADDRESS:]PORT (IPv4 and IPv6;
               a bare PORT is every address) and show each unit as it arrives. With --expect
               the file's boot, heartbeat, inon and inoff (escape notation) are matched: the
               start-up packet names the unit by its serial number and shows its IMSI and
               CCID, the heartbeat period is measured (mean and spread of the last 10)
               against hbperiod, inputs are shown; anything else is shown in the escape
               notation. Flags: wrong or missing start-up packet, heartbeat off by more than
               10 % or missing, a unit that connects and drops repeatedly, two connections
               with one serial number. Commands on standard input: on SERIAL, off SERIAL
               (send that unit outon/outoff), list, quit. On a terminal a live table, else
               one line per event on standard output

Options:
  -b, --baud B       the unit's rate (default 115200)
  -o, --output FILE  read: write the file here (replaced atomically) instead of standard output
      --no-verify    write, provision: stop after the acknowledgement, without the verify
      --record CSV   provision: append one row per unit (time, port, serial number, result,
                     whether the save was sent, the parameters changed and every value
                     written); safe when several runs share the file; listen: one row per
                     unit when it leaves or at the end (address, serial number, IMSI, CCID,
                     start-up packet, heartbeats and period, flags); connections that never
                     showed themselves units are counted at the end, not rows
      --json         ports: print JSON; monitor: one JSON object a line (time, kind, text);
                     listen: one JSON object per event, one a line
      --log FILE     monitor: also append every line to FILE, each written out at once
      --no-handshake monitor: only listen; do not ask for the report
      --expect FILE  listen: the parameter file the units were written with
      --udp          listen: units set to datagrams (each datagram is one packet)
      --max-units N  listen: accept at most N units at once (default 1024); a full table
                     makes room with a peer not known as a unit (without --expect: the one
                     heard from longest ago), else refuses and says so
  -v, --verbose      also print the exchange's own log lines (in the window's words) and the
                     unit's trace lines
  -h, --help         show this text
      --version      show the version

Exit status:
    0  every unit done (and verified, unless --no-verify)
    1  another failure (the port list could not be read)
    2  bad command line
    3  parameter file refused or unreadable (a text over the unit's 63 bytes, or with a
       character the line's character set lacks, included), output or record file not
       writable, or values too long for the unit's message
    4  a port could not be opened (absent, busy, no permission)
    5  a unit did not answer (check the rate and the cable)
    6  a unit did not acknowledge the save
    7  after the restart a unit holds other values than were sent
    8  a unit acknowledged the save but was not verified: it did not come back within
       60 s, or its port was lost before it could be read back (acknowledged, not verified)
    9  a port was lost during the exchange (unplugged, powered off, I/O error)
   10  provision: units failed in different ways (see the table or the record)
   11  monitor, listen: standard output can no longer be written (the program reading it
       ended, as head does): it stops at once, after the record and the log are written
   12  the line's character set cannot be converted on this system (a minimal system
       without glibc's gconv modules): nothing was read or written; the message says
       what to install. Said at the start by read, write, provision, monitor and
       listen --expect
  130  interrupted (Ctrl+C, SIGTERM, SIGHUP, or the console closed): every session was
       stopped; the table and the record say which units had been sent the save
  monitor returns 0 when ended by Ctrl+C, SIGTERM or SIGHUP, 4 when the port cannot be
  opened at the start, 3 when the log file cannot be written, 11 when its output went.
  listen returns 0 when ended by quit, Ctrl+C or SIGTERM, 1 when it cannot listen on an
  address, 3 when the expect file is refused or the record cannot be written, 11 when its
  output went.
  provision returns 0 only when every unit is done; when all failed units failed the same
  way, that failure's code.

Texts on the line use the locale's character set (LC_ALL=zh_CN.GBK speaks GBK, as a
Chinese Windows PC does; without a locale, UTF-8); parameter files are UTF-8 JSON. A locale's
character set the system cannot convert is said at the start (status 12), never replaced.
)";
}
