/*
 * Carries out a parsed command line and turns its outcome into the process's exit status.
 * RunCommand makes the checks the commands share, then hands over to one function per command.
 * Reading, writing and provisioning describe their work as UnitPlans and pass them to RunUnits,
 * which starts one UnitRun per port, polls them all from the calling thread and returns the
 * results in plan order. Input files are loaded and checked before any run starts, so a refused
 * file leaves the units untouched. Results for the user go to standard output, while errors, notes
 * and summaries go to standard error, which keeps redirected output usable.
 */
#include "cli/commands.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "cli/cli_messages.h"
#include "cli/listen_command.h"
#include "cli/monitor.h"
#include "cli/pending_record.h"
#include "cli/progress_display.h"
#include "cli/record_row.h"
#include "cli/unit_run.h"
#include "escape/shown_text.h"
#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "link/parameter_file.h"
#include "link/port_enumeration.h"
#include "platform/atomic_file.h"
#include "platform/device_access.h"
#include "platform/interrupt_signal.h"
#include "platform/local_time.h"
#include "platform/locked_append.h"
#include "platform/terminal.h"
#include "platform/utf8_text.h"

namespace {

using namespace std::chrono_literals;

// The limit given to each wait in RunUnits, and so the pace at which it looks for an interruption
// and redraws when no run reports a change.
constexpr auto kDisplayPeriod = 100ms;

int Code(ExitCode code) {
    return static_cast<int>(code);
}

// The text is passed as an argument, not as the format, so a percent sign in a path or port name
// is printed as it is.
void PrintError(const std::string& text) {
    std::fprintf(stderr, "korvan-cli: %s\n", text.c_str());
}

// Going through u8string makes the path read the bytes as UTF-8. Built from the plain string, it
// would take them in the platform's narrow encoding, which on Windows is usually another one.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Returns false with the reason in why and leaves content as it was. Binary mode keeps line ends
// as they are in the file, and an empty file is a success with empty content.
bool ReadWholeFile(const std::string& path, std::string& content, std::string& why) {
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) {
        std::error_code ec;
        // The error_code overload does not throw: if the check itself fails, the answer is false
        // and the message says that there is no such file.
        why = path +
              (std::filesystem::exists(PathOf(path), ec) ? ": cannot be read" : ": no such file");
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        why = path + ": read error";
        return false;
    }
    content = text.str();
    return true;
}

// The file's values, or the exit code and a message when it cannot be used.
bool LoadParameterFile(const SettingCatalogue& items, const std::string& path,
                       ParameterFileContents& contents) {
    std::string text;
    std::string why;
    // Both failures are printed here, so the callers only return the File status. "Nothing was
    // written" holds because they load the file before they call RunUnits.
    if (!ReadWholeFile(path, text, why)) {
        PrintError(why + "; nothing was written.");
        return false;
    }
    contents = ReadParameterFile(items, text);
    if (contents.error.problem != ParameterFileProblem::None) {
        PrintError(ParameterFileMessage(items, contents.error, path));
        return false;
    }
    return true;
}

// Runs every plan at once and shows them until all have finished; onFinished sees each
// result as soon as its run ends.
std::vector<UnitResult> RunUnits(const SettingCatalogue& items, std::vector<UnitPlan> plans,
                                 const CliOptions& options,
                                 const std::function<void(const UnitResult&)>& onFinished) {
    // Shared by all the runs. It is declared before them and therefore destroyed after them, so it
    // outlives every UnitRun it was passed to.
    ChangeSignal changes;
    std::vector<std::string> ports;
    std::vector<std::unique_ptr<UnitRun>> runs;
    for (UnitPlan& plan : plans) {
        // The port is copied for the display before the plan is moved into its run.
        ports.push_back(plan.port);
        runs.push_back(std::make_unique<UnitRun>(items, std::move(plan), changes));
    }
    ProgressDisplay display(ports, StandardErrorIsTerminal(), options.verbose);
    // Started only once every run and the display exist; from here on the index of a run is also
    // its index in the display and in done.
    for (const auto& run : runs) {
        run->Start();
    }
    // Marks the runs already joined and reported, so that each is joined, counted and passed to
    // onFinished exactly once.
    std::vector<bool> done(runs.size(), false);
    std::size_t left = runs.size();
    bool interrupted = false;
    while (left > 0) {
        changes.WaitFor(kDisplayPeriod);
        // The flag sends the stop request once. The loop is not left here: it goes on until every
        // run has ended by itself, so even interrupted runs are joined and have a result to
        // report.
        if (!interrupted && InterruptRequested()) {
            interrupted = true;
            display.Message("korvan-cli: interrupted; stopping every session...");
            for (const auto& run : runs) {
                run->RequestStop();
            }
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (done[i]) {
                continue;
            }
            // Finished before the notes: a run adds its last note before it finishes.
            const bool finished = runs[i]->Finished();
            for (const UnitNote& note : runs[i]->TakeNotes()) {
                display.Note(note);
            }
            display.Update(i, runs[i]->Status());
            if (finished) {
                // Joined before its result is read, so the run is no longer working on it.
                // onFinished is called from this loop, one result at a time, and so needs no lock
                // against other calls of itself.
                runs[i]->Join();
                done[i] = true;
                --left;
                if (onFinished) {
                    onFinished(runs[i]->Result());
                }
            }
        }
        display.Redraw();
    }
    // Collected again in the order of the plans; onFinished saw the same results in the order in
    // which the runs ended.
    std::vector<UnitResult> results;
    for (const auto& run : runs) {
        results.push_back(run->Result());
    }
    return results;
}

// Turns positions in the catalogue into setting keys, so which must come from results made with
// this same catalogue.
std::vector<std::string> Keys(const SettingCatalogue& items,
                              const std::vector<std::size_t>& which) {
    std::vector<std::string> keys;
    for (const std::size_t item : which) {
        keys.emplace_back(items[item]->key);
    }
    return keys;
}

// The separator goes in front of a part once something has been joined: "a" and "b" with ", " give
// "a, b", and an empty list gives an empty text.
std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : separator) + part;
    }
    return joined;
}

// Counts columns on the screen, not bytes, because a Chinese character takes three bytes in UTF-8
// but two columns. The min keeps the unsigned subtraction from wrapping when the text is wider
// than asked: it then gets no spaces.
std::string Pad(const std::string& text, std::size_t width) {
    return text + std::string(width - std::min(width, DisplayWidth(text)), ' ');
}

void PrintTable(const SettingCatalogue& items, const std::vector<UnitResult>& results) {
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "SERIAL NUMBER", "RESULT", "CHANGED", "TIME"}};
    for (const UnitResult& r : results) {
        std::string changed = "-";
        // A dash means that no save was sent, "none" that one was sent although no value differed.
        if (r.saveWritten) {
            changed = r.changed.empty() ? "none" : Join(Keys(items, r.changed), " ");
        }
        const std::string serial =
            r.serialNumber.empty() ? "-" : Utf16ToUtf8(ShownText(r.serialNumber));
        rows.push_back({r.port, serial, r.result, changed, FormatSeconds(r.elapsed)});
    }
    // The header row is measured as well: "SERIAL NUMBER" is 13 wide, so with the gap of 2 its
    // column takes at least 15, however short the numbers are.
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The last column is not padded, so lines carry no trailing spaces.
            line += c + 1 < row.size() ? Pad(row[c], widths[c] + 2) : row[c];
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void PrintFailures(const std::vector<UnitResult>& results) {
    for (const UnitResult& r : results) {
        // Interrupted units are left out because PrintInterruptSummary reports them together.
        if (!r.message.empty() && r.code != ExitCode::Interrupted) {
            std::fprintf(stderr, "%s\n", r.message.c_str());
        }
    }
}

// After an interruption: which units the save reached and which it did not.
void PrintInterruptSummary(const std::vector<UnitResult>& results) {
    std::vector<std::string> sent;
    std::vector<std::string> notSent;
    for (const UnitResult& r : results) {
        // Only runs cut short are listed; a unit that had finished or failed earlier keeps its own
        // result. saveWritten divides them, since a unit that was sent the save may already hold
        // the new values.
        if (r.code == ExitCode::Interrupted) {
            (r.saveWritten ? sent : notSent).push_back(r.port);
        }
    }
    std::fprintf(stderr, "korvan-cli: interrupted.");
    if (!sent.empty()) {
        std::fprintf(stderr, " The save had been sent to %s: read those units to check them.",
                     Join(sent, ", ").c_str());
    }
    if (!notSent.empty()) {
        std::fprintf(stderr, " Nothing was saved on %s.", Join(notSent, ", ").c_str());
    }
    std::fprintf(stderr, "\n");
}

int RunPorts(const CliOptions& options) {
    std::vector<SSerInfo> ports;
    try {
        EnumerateSerialPorts(ports);
    } catch (const PortEnumerationError& error) {
        PrintError("cannot list the ports: " + Utf16ToUtf8(error.message()));
        return Code(ExitCode::Failure);
    }
    if (options.json) {
        // The list owns the tree. AddItemToArray hands each entry over to it, so entries are
        // released with the list and must not be deleted separately.
        const JsonTree list(cJSON_CreateArray());
        for (const SSerInfo& port : ports) {
            cJSON* entry = cJSON_CreateObject();
            cJSON_AddStringToObject(entry, "name", Utf16ToUtf8(port.portName).c_str());
            cJSON_AddStringToObject(entry, "description",
                                    Utf16ToUtf8(port.portDescription).c_str());
            cJSON_AddStringToObject(entry, "friendlyName", Utf16ToUtf8(port.friendlyName).c_str());
            cJSON_AddStringToObject(entry, "path", Utf16ToUtf8(port.devicePath).c_str());
            cJSON_AddBoolToObject(entry, "usb", port.usbDevice);
            cJSON_AddStringToObject(entry, "stableName", Utf16ToUtf8(port.stableName).c_str());
            cJSON_AddItemToArray(list.get(), entry);
        }
        const MallocText printed(cJSON_Print(list.get()));
        std::printf("%s\n", printed ? printed.get() : "[]");
        return Code(ExitCode::Done);
    }
    // Fields are separated by tabs. The third and its tab appear only when there is a stable name,
    // so a script sees two or three fields. An empty description is replaced by the friendly name.
    for (const SSerInfo& port : ports) {
        const std::u16string& description =
            port.portDescription.empty() ? port.friendlyName : port.portDescription;
        // The stable name last, where there is one: what a rig with several adapters gives.
        std::printf("%s\t%s%s%s\n", Utf16ToUtf8(port.portName).c_str(),
                    Utf16ToUtf8(description).c_str(), port.stableName.empty() ? "" : "\t",
                    Utf16ToUtf8(port.stableName).c_str());
    }
    return Code(ExitCode::Done);
}

int RunRead(const SettingCatalogue& items, const CliOptions& options) {
    UnitPlan plan;
    plan.port = options.ports.front();
    plan.baudRate = options.baudRate;
    plan.job = UnitJob::Read;
    // One plan gives one result, so front() below is valid. The empty callback means that nothing
    // is done as the run ends.
    const std::vector<UnitResult> results = RunUnits(items, {std::move(plan)}, options, {});
    const UnitResult& result = results.front();
    if (result.code != ExitCode::Done) {
        if (result.code == ExitCode::Interrupted) {
            PrintError("interrupted; nothing was read.");
        } else {
            std::fprintf(stderr, "%s\n", result.message.c_str());
        }
        return Code(result.code);
    }
    const std::string file =
        WriteParameterFile(items, result.reported, IsoLocalTime(std::chrono::system_clock::now()));
    if (options.outputFile.empty()) {
        // Written by length, byte for byte, with no newline added, so redirecting the output gives
        // the same text as -o.
        std::fwrite(file.data(), 1, file.size(), stdout);
        // fwrite may only fill the buffer; a full disk or a closed pipe can show up as late as the
        // flush, and must not end as success.
        if (std::fflush(stdout) != 0) {
            PrintError("standard output: write error");
            return Code(ExitCode::File);
        }
        return Code(ExitCode::Done);
    }
    std::string why;
    // The file is replaced as a whole, so a failed write does not leave half a parameter file
    // under that name.
    if (!WriteFileAtomically(options.outputFile, file, &why)) {
        PrintError(why + "; the parameters were read but not written.");
        return Code(ExitCode::File);
    }
    return Code(ExitCode::Done);
}

int RunWrite(const SettingCatalogue& items, const CliOptions& options) {
    ParameterFileContents contents;
    if (!LoadParameterFile(items, options.parameterFile, contents)) {
        return Code(ExitCode::File);
    }
    UnitPlan plan;
    plan.port = options.ports.front();
    plan.baudRate = options.baudRate;
    plan.job = UnitJob::Write;
    plan.fileValues = contents.values;
    plan.verify = options.verify;
    const std::vector<UnitResult> results = RunUnits(items, {std::move(plan)}, options, {});
    const UnitResult& result = results.front();
    // A notice only: it does not change the exit status. It needs both numbers, so it is skipped
    // when the file has none or the unit's was never learnt.
    if (contents.hasSerialNumber && !result.serialNumber.empty() &&
        contents.serialNumber != result.serialNumber) {
        std::fprintf(stderr,
                     "%s: the file came from unit %s; this unit (%s) keeps its own serial "
                     "number.\n",
                     result.port.c_str(), Utf16ToUtf8(ShownText(contents.serialNumber)).c_str(),
                     Utf16ToUtf8(ShownText(result.serialNumber)).c_str());
    }
    if (result.code == ExitCode::Interrupted) {
        PrintInterruptSummary(results);
    } else if (!result.message.empty()) {
        std::fprintf(stderr, "%s\n", result.message.c_str());
    }
    return Code(result.code);
}

int RunProvision(const SettingCatalogue& items, const CliOptions& options) {
    // Two names of one adapter (its kernel name and its by-id link, or two spellings) resolve
    // to one device; run twice, the second run would only find the port busy.
    std::vector<std::u16string> devices;
    // devices runs parallel to options.ports: the paths are compared, but the message quotes the
    // names as typed.
    for (const std::string& port : options.ports) {
        devices.push_back(ResolvedDevicePathOf(Utf8ToUtf16(port)));
    }
    // Compares each port with those before it, so every pair is met once: for three ports 1-0, 2-0
    // and 2-1. This comes before the file and the record are opened, so a usage error leaves no
    // record behind.
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (devices[i] == devices[j]) {
                PrintError(options.ports[i] + " is given twice (as " + options.ports[j] +
                           "); each port takes one unit.");
                return Code(ExitCode::Usage);
            }
        }
    }
    ParameterFileContents contents;
    if (!LoadParameterFile(items, options.parameterFile, contents)) {
        return Code(ExitCode::File);
    }
    // The record is made (with its header) before any unit is touched, so a batch never
    // runs without its trail.
    const std::string header = RecordHeader(items);
    std::string why;
    // An empty row is passed with the header: this call is there to set up the file and to show
    // early that it can be written.
    if (!options.recordFile.empty() && !AppendLocked(options.recordFile, header, "", &why)) {
        PrintError(why + "; no unit was touched.");
        return Code(ExitCode::File);
    }
    if (contents.hasSerialNumber) {
        std::fprintf(stderr,
                     "korvan-cli: the file's serial number (%s) is not written; every "
                     "unit keeps its own.\n",
                     Utf16ToUtf8(ShownText(contents.serialNumber)).c_str());
    }
    std::vector<UnitPlan> plans;
    // Every plan gets its own copy of the same values, so the runs share no plan data while they
    // work in parallel.
    for (const std::string& port : options.ports) {
        UnitPlan plan;
        plan.port = port;
        plan.baudRate = options.baudRate;
        plan.job = UnitJob::Write;
        plan.fileValues = contents.values;
        plan.verify = options.verify;
        plans.push_back(std::move(plan));
    }
    PendingRecord pending(options.recordFile, header,
                          [](const std::string& text) { PrintError(text); });
    // Called as each unit ends, so rows are handed over in finishing order, and early units are
    // recorded while slower ones are still running.
    const auto record = [&](const UnitResult& result) {
        if (!options.recordFile.empty()) {
            pending.Add(RecordRow(items, result));
        }
    };
    const std::vector<UnitResult> results = RunUnits(items, std::move(plans), options, record);

    PrintTable(items, results);
    PrintFailures(results);
    std::vector<ExitCode> codes;
    std::size_t good = 0;
    for (const UnitResult& r : results) {
        codes.push_back(r.code);
        // Only Done counts: with one failure among three units the line below reads "2 of 3 units
        // done".
        good += r.code == ExitCode::Done ? 1 : 0;
    }
    ExitCode combined = CombinedExitCode(codes);
    if (combined == ExitCode::Interrupted) {
        PrintInterruptSummary(results);
    } else {
        std::fprintf(stderr, "korvan-cli: %zu of %zu units done.\n", good, results.size());
    }
    // Finish stands on the left so that it runs whatever the units did; with the operands swapped,
    // a failed unit would skip it. A record that cannot be completed changes the status only when
    // all units are done, so it does not hide a unit's failure.
    if (!pending.Finish() && combined == ExitCode::Done) {
        combined = ExitCode::File;
    }
    return Code(combined);
}

}  // namespace

int RunCommand(const CliOptions& options) {
    UseUtf8Console();
    // Listing ports opens no session and reads no parameter texts, so it returns before the
    // converter check, the interrupt handling and the catalogue.
    if (options.command == CliCommand::Ports) {
        return RunPorts(options);
    }
    // Without converters every text read would be blank and every text written would blank the
    // unit's: nothing starts. listen needs them only to match the expect file's packets.
    const bool convertsTexts = options.command != CliCommand::Listen || !options.expectFile.empty();
    if (convertsTexts && CodePageProblemLine()) {
        PrintError(CodePageMessage());
        return Code(ExitCode::CodePage);
    }
    // Installed before any session exists, so that an interruption is seen by the polling in
    // RunUnits instead of ending the process halfway through a save.
    if (!CatchInterrupts()) {
        PrintError("cannot catch Ctrl+C; an interruption would leave the units unreported.");
        return Code(ExitCode::Failure);
    }
    // Lives until the command has returned; the runs, tables and record rows all refer to it, and
    // results name settings by their position in it.
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    // Stays the answer for a command without a case below, such as Help or Version.
    int code = Code(ExitCode::Usage);
    switch (options.command) {
        case CliCommand::Read:
            code = RunRead(items, options);
            break;
        case CliCommand::Write:
            code = RunWrite(items, options);
            break;
        case CliCommand::Provision:
            code = RunProvision(items, options);
            break;
        case CliCommand::Monitor:
            code = RunMonitor(options);
            break;
        case CliCommand::Listen:
            code = RunListen(options);
            break;
        default:
            break;
    }
    // A console that is being closed ends the process as soon as its handler lets go: the
    // record rows are written and the summary must be out first.
    std::fflush(stdout);
    std::fflush(stderr);
    InterruptWorkFinished();
    return code;
}
