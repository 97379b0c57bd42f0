/*
 * Turns the command line into a SimOptions, or into a one-line error text. A static table pairs
 * each option name with a closure that checks the value's text and writes one field through a
 * member pointer. ParseOptions looks up the name, decides where the value comes from, runs the
 * closure and stops at the first error. Conflicts between options are judged after the loop, when
 * all fields are set, so the order of options on the command line does not matter there. Fields
 * stored before an error stay in the result, so a caller has to look at the error first.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include "settings/catalogue.h"

namespace {

// Upper bound of --noise; the help text applies the count to every frame, so the cost of a large
// value is paid per frame.
constexpr int kMaxNoiseBytes = 65536;

// Parses text as a T and succeeds only if the whole text is used. from_chars skips no blanks and
// takes no plus sign, so " 5" and "+5" fail, and a number too big for T comes back as an error
// rather than wrapped.
template <typename T>
std::optional<T> ParseWhole(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" parses as 12 but stops at the x, so the end pointer has to be compared as well as the
    // error code.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseRate(std::string_view text) {
    // from_chars for double is not everywhere yet; strtod on a copy, the whole text must go.
    const std::string copy(text);
    // strtod on an empty string converts nothing and leaves end at the start, which here is also
    // the end of the text; without this test "" would pass as 0.
    if (copy.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // The end test refuses "0.5x". The finite test refuses "inf", "1e999" and "nan"; nan matters
    // most, since it compares false with both limits and would slip through the caller's range
    // check.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// One row of the option table. For a row that takes no value, apply is called with an empty view.
struct OptionRule {
    std::string_view name;
    // Also decides whether ParseOptions uses up the following argument as this option's value.
    bool takesValue;
    // Stores the value; returns an error text, empty when good.
    std::function<std::string(SimOptions&, std::string_view)> apply;
};

// Builds the rule for a whole number between low and high, both included. Member pointer and
// limits are captured by value, because the closure lives on in the table after this function
// returns.
std::function<std::string(SimOptions&, std::string_view)> IntIn(int SimOptions::*field, int low,
                                                                int high) {
    return [field, low, high](SimOptions& options, std::string_view value) -> std::string {
        const auto number = ParseWhole<int>(value);
        // Text that is no number and a number out of range get the same message; the order of the
        // tests keeps an empty optional from being read.
        if (!number || *number < low || *number > high) {
            // Continues a sentence that ParseOptions begins with the option's name: --noise wants
            // a whole number from 0 to 65536, not "abc".
            return "wants a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not \"" + std::string(value) + "\"";
        }
        options.*field = *number;
        return {};
    };
}

// The value is ignored and the field can only become true, so repeating a flag changes nothing and
// no later argument can take it back.
std::function<std::string(SimOptions&, std::string_view)> Flag(bool SimOptions::*field) {
    return [field](SimOptions& options, std::string_view) -> std::string {
        options.*field = true;
        return {};
    };
}

std::function<std::string(SimOptions&, std::string_view)> Text(std::string SimOptions::*field) {
    return [field](SimOptions& options, std::string_view value) -> std::string {
        // Reached by "--link=" or by an empty argument after the name. An empty field means "not
        // given" in the checks at the end of ParseOptions, so storing one would look like a
        // missing option.
        if (value.empty()) {
            return "wants a non-empty value";
        }
        options.*field = std::string(value);
        return {};
    };
}

// A SIM card's number: only digits, of a length in [low, high].
std::function<std::string(SimOptions&, std::string_view)> Digits(std::string SimOptions::*field,
                                                                 std::size_t low,
                                                                 std::size_t high) {
    return [field, low, high](SimOptions& options, std::string_view value) -> std::string {
        // all_of is true for an empty text; the length test below refuses that one, as both uses
        // have a lower limit above zero.
        const bool digits =
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || value.size() < low || value.size() > high) {
            // Equal limits shorten the message: 15 and 15 give "wants 15 digits", 19 and 20 give
            // "wants 19 to 20 digits".
            return "wants " + std::to_string(low) +
                   (low == high ? "" : " to " + std::to_string(high)) + " digits, not \"" +
                   std::string(value) + "\"";
        }
        options.*field = std::string(value);
        return {};
    };
}

// A parameter key of the unit's catalogue, added to the list; the option may come again.
std::function<std::string(SimOptions&, std::string_view)> KeyList(
    std::vector<std::string> SimOptions::*field) {
    return [field](SimOptions& options, std::string_view value) -> std::string {
        // Built on the first use of a key option and then kept; the closures of both key options
        // share this one object.
        static const SettingCatalogue catalogue = [] {
            SettingCatalogue items;
            AppendSettingCatalogue(items);
            return items;
        }();
        // The key has to match a catalogue entry exactly, case included, so a typing error is
        // reported at start instead of naming a key that no save contains.
        const bool known = std::any_of(catalogue.begin(), catalogue.end(),
                                       [&](const auto& item) { return value == item->key; });
        if (!known) {
            return "wants a parameter key such as port0, not \"" + std::string(value) + "\"";
        }
        (options.*field).emplace_back(value);
        return {};
    };
}

// The table is built once and is const afterwards, so the pointer to a row that ParseOptions holds
// stays valid. A new option needs a row here, a field in SimOptions and its lines in HelpText.
const std::vector<OptionRule>& Rules() {
    // Used where only the lower limit matters: ParseWhole<int> already refuses anything larger.
    constexpr int kIntMax = std::numeric_limits<int>::max();
    static const std::vector<OptionRule> rules = {
        {"--link", true, Text(&SimOptions::linkPath)},
        {"--device", true, Text(&SimOptions::devicePath)},
        {"--baud", true, IntIn(&SimOptions::baud, 1, kIntMax)},
        {"--line-rate", true, IntIn(&SimOptions::lineRate, 50, 4'000'000)},
        {"--instant", false, Flag(&SimOptions::instant)},
        {"--rate", true, IntIn(&SimOptions::unitRate, 50, 4'000'000)},
        {"--answer-delay", true, IntIn(&SimOptions::answerDelayMs, 0, 600'000)},
        {"--answer-spread", true, IntIn(&SimOptions::answerSpreadMs, 0, 600'000)},
        {"--restart-ms", true, IntIn(&SimOptions::restartMs, 0, 3'600'000)},
        {"--trace-ms", true, IntIn(&SimOptions::traceMs, 0, 3'600'000)},
        {"--state", true, Text(&SimOptions::statePath)},
        {"--encoding", true, Text(&SimOptions::encoding)},
        {"--silent", false, Flag(&SimOptions::silent)},
        {"--answer-after", true, IntIn(&SimOptions::answerAfter, 1, kIntMax)},
        {"--switch-on-after", true, IntIn(&SimOptions::switchOnAfterMs, 0, 3'600'000)},
        {"--noise", true, IntIn(&SimOptions::noiseBytes, 0, kMaxNoiseBytes)},
        {"--bad-crc", true,
         [](SimOptions& options, std::string_view value) -> std::string {
             const auto rate = ParseRate(value);
             // Both ends count: 0 corrupts no frame, 1 corrupts all of them.
             if (!rate || *rate < 0.0 || *rate > 1.0) {
                 return "wants a fraction from 0 to 1, not \"" + std::string(value) + "\"";
             }
             options.badCrcRate = *rate;
             return {};
         }},
        {"--split", false, Flag(&SimOptions::split)},
        {"--oversize", false, Flag(&SimOptions::oversize)},
        {"--not-json", false, Flag(&SimOptions::notJson)},
        {"--no-ack", false, Flag(&SimOptions::noAck)},
        {"--keep-on-save", true, KeyList(&SimOptions::keepOnSave)},
        {"--alter-on-save", true, KeyList(&SimOptions::alterOnSave)},
        {"--seed", true,
         [](SimOptions& options, std::string_view value) -> std::string {
             // Parsed as unsigned 64 bit, which IntIn cannot hold. from_chars takes no minus sign
             // for unsigned types, so "-1" is an error and does not wrap to the largest seed.
             const auto seed = ParseWhole<std::uint64_t>(value);
             if (!seed) {
                 return "wants a whole number from 0 to 18446744073709551615, not \"" +
                        std::string(value) + "\"";
             }
             options.seed = *seed;
             return {};
         }},
        {"--verbose", false, Flag(&SimOptions::verbose)},
        {"--network", false, Flag(&SimOptions::network)},
        {"--allow-remote", false, Flag(&SimOptions::allowRemote)},
        {"--imsi", true, Digits(&SimOptions::imsi, 15, 15)},
        {"--ccid", true, Digits(&SimOptions::ccid, 19, 20)},
        {"--input-toggle-ms", true, IntIn(&SimOptions::inputToggleMs, 0, 3'600'000)},
        {"--help", false, Flag(&SimOptions::help)},
    };
    return rules;
}

}  // namespace

// The arguments must come without the program name, which would fail the "--" test. The stored
// options copy their text, so the views need to last only for this call.
ParsedOptions ParseOptions(const std::vector<std::string_view>& args) {
    ParsedOptions result;
    // Needed because baud has a default of 115200: the field alone cannot tell whether --baud was
    // given.
    bool baudGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Values that follow their option never get here, since the loop steps over them when it
        // takes them.
        if (!arg.starts_with("--")) {
            result.error = "unexpected argument \"" + std::string(arg) + "\" (see --help)";
            return result;
        }
        std::optional<std::string_view> inlineValue;
        // Cuts at the first equals sign, so later ones belong to the value: "--link=/tmp/a=b"
        // names the path /tmp/a=b.
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            // Has to come before arg is shortened on the next line, which would drop the value.
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const OptionRule* rule = nullptr;
        // Names are unique and compared whole, so at most one row matches and abbreviations are
        // unknown options.
        for (const auto& candidate : Rules()) {
            if (candidate.name == arg) {
                rule = &candidate;
            }
        }
        if (rule == nullptr) {
            result.error = "unknown option " + std::string(arg) + " (see --help)";
            return result;
        }
        std::string_view value;
        if (rule->takesValue) {
            // The optional keeps "--link=", an empty value, apart from "--link", which looks to
            // the next argument.
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // Takes the next argument as it is, even one that starts with "--": "--link
                // --split" sets the link path to "--split".
                value = args[++i];
            } else {
                result.error = std::string(arg) + " needs a value (see --help)";
                return result;
            }
        } else if (inlineValue) {
            // Without this, "--silent=no" would switch silence on, because flag rules ignore their
            // value.
            result.error = std::string(arg) + " takes no value";
            return result;
        }
        if (std::string error = rule->apply(result.options, value); !error.empty()) {
            result.error = std::string(arg) + " " + error;
            return result;
        }
        // arg has lost any "=value" by now, so both spellings of --baud are seen.
        baudGiven = baudGiven || arg == "--baud";
    }
    const SimOptions& options = result.options;
    // A help request skips the conflict checks, but not the errors above: "--help --bogus" still
    // reports the unknown option.
    if (options.help) {
        return result;
    }
    // The chain reports one conflict at most, the first in this order.
    if (baudGiven && options.devicePath.empty()) {
        result.error = "--baud applies only with --device (a pseudo-terminal has no rate)";
    } else if (options.instant && options.lineRate != 0) {
        // Zero means that no line rate was given; the table accepts none below 50, so any other
        // value came from the command line.
        result.error = "--instant and --line-rate contradict each other";
    } else if (!options.linkPath.empty() && !options.devicePath.empty()) {
        result.error = "--link applies only to a pseudo-terminal, not with --device";
    } else {
        // A key cannot both keep its old value and be stored as another one; the first name found
        // in both lists is reported.
        for (const std::string& key : options.keepOnSave) {
            if (std::find(options.alterOnSave.begin(), options.alterOnSave.end(), key) !=
                options.alterOnSave.end()) {
                result.error = "--keep-on-save and --alter-on-save both name " + key;
                break;
            }
        }
    }
    return result;
}

std::string HelpText() {
    // A raw string, so quotes and the backslashes of \m and \i print as typed; a closing
    // parenthesis directly followed by a quote would end it. Defaults and limits are written out
    // by hand and have to follow SimOptions and the table above.
    return R"(Usage: korvan-sim [options]

Plays the data unit on a pseudo-terminal: prints the device path to open on one line of
standard output, answers the handshake "++KORVAN++" with a framed parameter report,
stores save requests, acknowledges them and restarts. SIGINT or SIGTERM end it.

Line:
  --link PATH          also make a symlink PATH to the pseudo-terminal (removed on exit)
  --device PATH        serve this serial device instead (raw, 8N1) and print its path
  --baud N             rate of --device (default 115200)
  --encoding NAME      code page of texts on the line, e.g. GBK or UTF-8 (default: the
                       locale's character set)
  --line-rate N        pace the line at N baud: 10 bit times per byte (8N1), both ways
                       (default: the rate the client set on the pseudo-terminal, read
                       from its terminal settings; with --device, --baud)
  --instant            do not pace: bytes go out as fast as the line takes them (for
                       benchmarks that need raw speed)

Unit:
  --rate N             the unit's own rate: when the line runs at another rate the unit
                       hears garbage and answers nothing, and what it sends arrives as
                       garbage (default: any rate)
  --answer-delay MS    the unit thinks MS ms before it answers a handshake (default 0).
                       It answers every handshake it hears, in order, each with the
                       values it holds when it hears it; answers still waiting when a
                       save request arrives go out before the acknowledgement
  --answer-spread MS   add up to MS ms more to each answer's delay, drawn from --seed
                       (default 0)
  --state FILE         keep the parameters in FILE (JSON, UTF-8): read at start when it
                       exists, rewritten after each save
  --restart-ms N       after a save, ignore all input for N ms (default 2000)
  --trace-ms N         send a trace line every N ms while a client is connected (default 0,
                       off)

Faults:
  --silent             never send anything
  --answer-after N     answer only from the Nth handshake on, counted per connection and
                       since the last restart (default 1); it hears the handshakes
                       before and ignores them
  --switch-on-after MS the unit is switched on MS ms after the first byte reaches it
                       (the configuring tool connected first): before that it hears
                       nothing and sends nothing (default 0: on from the start)
  --noise N            write N random bytes (0xEA included) before every frame
  --bad-crc RATE       corrupt the CRC of this fraction (0 to 1) of the frames
  --split              write frames in small random pieces with short random pauses
  --oversize           before each report, send a header announcing more than 1024 bytes
                       followed by that many bytes
  --not-json           before each report, send a good frame whose payload is not JSON
  --no-ack             store a save request but never acknowledge it
  --keep-on-save KEY   acknowledge saves but keep the old value of parameter KEY (e.g.
                       port0); may be given for several keys
  --alter-on-save KEY  acknowledge saves but store another value of KEY than was sent: a
                       number plus one, the next option of a choice, a text with "X" added
                       (or, at 63 bytes, its last character replaced); may be given for
                       several keys
  --seed N             seed of the fault generator (default 1)

Network (off unless --network):
  --network            after start and every restart connect to each server slot that has
                       an address and a port (addr0..addr3, port0..port3), send the start-up
                       packet (boot), then the heartbeat every hbperiod seconds; reconnect
                       with a growing pause (0.5 s doubling to 30 s); switch a simulated
                       output on outon/outoff from a server and send inon/inoff when the
                       simulated input changes; one trace line per change
  --allow-remote       also connect to addresses other than loopback (127.0.0.0/8, ::1);
                       without it such a slot is traced and left alone
  --imsi DIGITS        the SIM card's IMSI behind \m (15 digits; default 460001234567890)
  --ccid DIGITS        the SIM card's CCID behind \i (19 or 20 digits; default
                       89860012345678901234)
  --input-toggle-ms N  switch the simulated input every N ms (default 0: only on SIGUSR1)

Other:
  --verbose            one line per event on standard error
  --help               show this text

Options take their value as "--name value" or "--name=value". Bad options exit with 2.
)";
}
