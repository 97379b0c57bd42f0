#include "cli/listen_command.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "cli/cli_messages.h"
#include "cli/exit_code.h"
#include "cli/listen_output.h"
#include "cli/pending_record.h"
#include "link/parameter_file.h"
#include "net/listener.h"
#include "platform/descriptor_limit.h"
#include "platform/interrupt_signal.h"
#include "platform/local_time.h"
#include "platform/locked_append.h"
#include "platform/terminal.h"
#include "platform/utf8_text.h"
#include "platform/whole_write.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 50ms;
constexpr auto kRedraw = 250ms;
// Output kept between ticks: a tick's heartbeat lines for ten thousand units fit.
constexpr std::size_t kPrintRoomKept = 256 * 1024;
// A typed line longer than this is no command; the rest of it is dropped unread into memory.
constexpr std::size_t kCommandLimit = 256;
// Lines typed faster than the loop takes them (at most a tick apart) wait here; more are
// dropped.
constexpr std::size_t kCommandQueue = 64;
// Descriptors kept for everything but units: standard streams, the loop's own, the record
// file, the spare; and one per listening socket on top.
constexpr std::size_t kDescriptorReserve = 16;

int Code(ExitCode code) {
    return static_cast<int>(code);
}

void PrintError(const std::string& text) {
    std::fprintf(stderr, "korvan-cli: %s\n", text.c_str());
}

// Lines typed on standard input, handed from the reading thread to the loop. Shared, so the
// reader, blocked in a read when the loop ends, never touches what is gone.
struct CommandBox {
    std::mutex mutex;
    std::deque<std::string> lines;
};

void ReadCommands(const std::shared_ptr<CommandBox>& box) {
    std::thread([box] {
        // Read in pieces: a line of any length, or standard input with no line break at all,
        // costs no more memory than the bound.
        std::array<char, kCommandLimit + 2> piece{};
        std::string line;
        bool overlong = false;
        while (std::fgets(piece.data(), static_cast<int>(piece.size()), stdin) != nullptr) {
            const std::string_view read(piece.data());
            const bool ended = !read.empty() && read.back() == '\n';
            if (!overlong) {
                line.append(read.substr(0, kCommandLimit - std::min(line.size(), kCommandLimit)));
                overlong = line.size() >= kCommandLimit && !ended;
            }
            if (!ended) {
                continue;
            }
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            {
                std::lock_guard lock(box->mutex);
                if (box->lines.size() < kCommandQueue) {
                    box->lines.push_back(line);
                }
            }
            line.clear();
            overlong = false;
        }
    }).detach();
}

bool LoadExpectation(const std::string& path, ListenExpectation& expectation) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
    if (!in) {
        PrintError(path + ": cannot be read");
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    SettingCatalogue items;
    AppendSettingCatalogue(items);
    const ParameterFileContents contents = ReadParameterFile(items, text.str());
    if (contents.error.problem != ParameterFileProblem::None) {
        PrintError(ParameterFileMessage(items, contents.error, path));
        return false;
    }
    for (const auto& [index, value] : contents.values) {
        const std::string_view key = items[index]->key;
        if (key == "boot") {
            expectation.templates.byKind[0] = PacketTemplate(value);
        } else if (key == "heartbeat") {
            expectation.templates.byKind[1] = PacketTemplate(value);
        } else if (key == "inon") {
            expectation.templates.byKind[2] = PacketTemplate(value);
        } else if (key == "inoff") {
            expectation.templates.byKind[3] = PacketTemplate(value);
        } else if (key == "outon") {
            expectation.outOn = PacketTemplate(value);
        } else if (key == "outoff") {
            expectation.outOff = PacketTemplate(value);
        } else if (key == "hbperiod") {
            expectation.heartbeatPeriod = static_cast<int>(std::stol(Utf16ToUtf8(value)));
        }
    }
    return true;
}

}  // namespace

int RunListen(const CliOptions& options) {
    ListenExpectation expectation;
    if (!options.expectFile.empty() && !LoadExpectation(options.expectFile, expectation)) {
        return Code(ExitCode::File);
    }
    std::vector<ListenEndpoint> endpoints;
    for (const std::string& text : options.ports) {
        std::string why;
        const auto endpoint = ParseListenEndpoint(text, why);
        if (!endpoint) {
            PrintError(text + ": " + why);
            return Code(ExitCode::Usage);
        }
        endpoints.push_back(*endpoint);
    }
    const std::string recordHeader = ListenRecordHeader();
    if (!options.recordFile.empty()) {
        std::string why;
        if (!AppendLocked(options.recordFile, recordHeader, "", &why)) {
            PrintError(why);
            return Code(ExitCode::File);
        }
    }

    ListenLimits limits;
    limits.maxConnections = options.maxUnits;
    // Units over TCP each hold a descriptor: the bound must fit what the system allows, or the
    // last ones would wait in the backlog unserved.
    if (const auto files = RaiseDescriptorLimit(); files && !options.udp) {
        const std::size_t reserve = kDescriptorReserve + 2 * endpoints.size();
        const std::size_t room = *files > reserve + 1 ? *files - reserve : 1;
        if (limits.maxConnections > room) {
            limits.maxConnections = room;
            std::fprintf(stderr,
                         "korvan-cli: at most %zu units at once (--max-units %zu held): the system "
                         "lets this process open %zu files\n",
                         room, options.maxUnits, *files);
        }
    }
    ListenMonitor monitor(std::move(expectation), limits);
    Listener listener(monitor);
    std::string why;
    if (!listener.Open(endpoints, options.udp, why)) {
        PrintError("cannot listen on " + why);
        return Code(ExitCode::Failure);
    }
    const bool live = !options.json && StandardOutputIsTerminal() && StandardErrorIsTerminal();
    std::string where;
    for (const std::string& address : listener.LocalAddresses()) {
        where += (where.empty() ? "" : ", ") + address;
    }
    const int set = monitor.Expectation().heartbeatPeriod;
    std::fprintf(stderr, "korvan-cli: listening on %s%s\n", where.c_str(),
                 options.expectFile.empty()
                     ? " (no --expect: packets are shown as they come)"
                     : (" for the units of " + options.expectFile +
                        (set > 0 ? " (heartbeat every " + std::to_string(set) + " s)" : ""))
                           .c_str());
    std::fflush(stderr);

    const auto box = std::make_shared<CommandBox>();
    ReadCommands(box);
    ListenTable table(stderr);
    PendingRecord pending(options.recordFile, recordHeader, PrintError);
    const auto record = [&](const std::vector<UnitConnection>& units) {
        if (options.recordFile.empty()) {
            return;
        }
        std::string rows;
        for (const UnitConnection& unit : units) {
            const auto end = unit.closed ? unit.closedAt : ListenClock::now();
            rows +=
                ListenRecordRow(unit, IsoLocalTime(WallTime(end)),
                                std::chrono::duration<double>(end - unit.connectedAt).count(), set);
        }
        pending.Add(rows);
    };
    auto lastDraw = ListenClock::now() - kRedraw;
    // Thousands of events a second share a few seconds: each second's text is made once.
    std::time_t shownSecond = -1;
    std::string shownIso;
    const auto isoOf = [&](std::chrono::system_clock::time_point wall) -> const std::string& {
        const std::time_t second = std::chrono::system_clock::to_time_t(wall);
        if (second != shownSecond) {
            shownSecond = second;
            shownIso = IsoLocalTime(wall);
        }
        return shownIso;
    };
    // A tick's lines go out in one whole write, so a signal never leaves half a line.
    std::string toPrint;
    std::vector<ListenEvent> events;
    // An output nobody reads any more (the end of a pipe gone) ends the listener: going on
    // would show nothing to anyone.
    bool outputOk = true;
    const auto show = [&](const ListenEvent& event) {
        const auto wall = WallTime(event.time);
        if (options.json) {
            AppendEventJson(toPrint, event, isoOf(wall), set);
            toPrint += '\n';
        } else if (live) {
            if (event.kind != ListenEventKind::Heartbeat) {
                table.Note(EventLine(event, ClockText(wall)));
            }
        } else {
            toPrint += EventLine(event, ClockText(wall)) + "\n";
        }
    };
    listener.Run(
        kTick,
        [&] {
            std::deque<std::string> lines;
            {
                std::lock_guard lock(box->mutex);
                lines.swap(box->lines);
            }
            const auto now = ListenClock::now();
            for (const std::string& line : lines) {
                if (live) {
                    table.Typed();
                }
                monitor.OnCommand(line, now);
            }
            monitor.TakeEvents(events);
            for (const ListenEvent& event : events) {
                show(event);
            }
            outputOk = WriteWhole(stdout, toPrint);
            // The room stays for the next tick's lines, unless a burst made it large.
            toPrint.clear();
            if (toPrint.capacity() > kPrintRoomKept) {
                toPrint.shrink_to_fit();
            }
            record(monitor.TakeEnded());
            pending.Retry();
            if (live) {
                if (now - lastDraw >= kRedraw) {
                    table.Draw(monitor, now);
                    lastDraw = now;
                }
                table.Flush();
            }
            return outputOk && !monitor.QuitRequested() && !InterruptRequested();
        },
        [&](const std::string& notice) {
            if (live) {
                table.Note(notice);
            } else {
                std::fprintf(stderr, "%s\n", notice.c_str());
            }
        });
    // The commands of the last tick may have sent something or said something.
    for (const ListenEvent& event : monitor.TakeEvents()) {
        show(event);
    }
    if (live) {
        table.Draw(monitor, ListenClock::now());
        table.Finish();
    }
    record(monitor.TakeEnded());
    record(monitor.TakeOpen());
    if (!options.recordFile.empty() && monitor.Unrecorded() > 0) {
        PrintError(std::to_string(monitor.Unrecorded()) +
                   " connections ended without showing themselves units: counted here, not in "
                   "the record");
    }
    outputOk = outputOk && WriteWhole(stdout, toPrint);
    if (!outputOk) {
        PrintError("standard output can no longer be written (its reader went): listening ended");
    }
    if (!pending.Finish()) {
        return Code(ExitCode::File);
    }
    return Code(outputOk ? ExitCode::Done : ExitCode::OutputClosed);
}
