/*
 * Captures what a serial port delivers until an interrupt or a failed write, then prints a
 * summary. The channel posts events into a mutex-guarded queue, and the loop in RunMonitor takes
 * them out in batches, so formatting, counting and writing stay on the main thread. Each line
 * passes through Capture, which writes it to the log and standard output and remembers which of
 * them failed. The loop also polls the channel for the open state and the number of bad frames,
 * and schedules the reopening of a lost port.
 */
#include "cli/monitor.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "cli/cli_messages.h"
#include "cli/exit_code.h"
#include "cli/monitor_text.h"
#include "link/device_messages.h"
#include "link/log_file.h"
#include "link/serial_channel.h"
#include "platform/code_page.h"
#include "platform/interrupt_signal.h"
#include "platform/local_time.h"
#include "platform/utf8_text.h"
#include "platform/whole_write.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How often a lost port is tried again, and how long the loop sleeps at most between looks
// at the interrupt flag.
constexpr auto kReopenPeriod = 1s;
constexpr auto kPollPeriod = 100ms;

struct QueuedEvent {
    int code = 0;
    MallocText text;
};

// The reader thread's events, handed to the main loop.
class EventQueue final : public SerialEventTarget {
public:
    // Called by the channel, possibly while the main loop waits. The text is wrapped in a
    // MallocText as it enters the queue, so it travels with its event. The notification comes
    // after the inner scope has released the mutex, so the woken thread does not run straight into
    // a held lock.
    void PostSerialEvent(int code, char* text) override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back({code, MallocText(text)});
        }
        m_ready.notify_one();
    }

    // Takes the whole batch under the lock and leaves an empty queue behind. The predicate covers
    // events posted before the wait and spurious wake-ups; after a timeout without events the
    // result is an empty deque, which lets the caller do its periodic checks.
    std::deque<QueuedEvent> Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait_for(lock, timeout, [this] { return !m_events.empty(); });
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<QueuedEvent> m_events;
};

struct Counts {
    std::uint64_t frames = 0;
    std::uint64_t traces = 0;
    std::uint64_t reports = 0;
    std::uint64_t acknowledgements = 0;
    std::uint64_t other = 0;
    std::uint64_t bad = 0;
    std::uint64_t losses = 0;
};

// Where the lines go: standard output as text or JSON lines, and the log file as text.
class Capture {
public:
    Capture(bool json, LogFileWriter* log) : m_json(json), m_log(log) {}

    // False once standard output or the log file can no longer be written.
    bool Line(const char* kind, const std::string& text, cJSON* extra = nullptr) {
        // One moment serves both the log and standard output, so their stamps agree.
        const auto now = std::chrono::system_clock::now();
        const std::string line = LogFileLine(now, text);
        // The first failed write sets the flag for good and the log is not tried again, but the
        // line still goes to standard output. In the same way a closed output does not stop the
        // log.
        if (m_log != nullptr && !m_logFailed && !m_log->Write(now, text)) {
            m_logFailed = true;
        }
        std::string shown;
        if (m_json) {
            // extra belongs to this call from here on, and callers must not use or delete it
            // afterwards. It becomes the root object, so its own members come before time, kind
            // and text in the printed line.
            const JsonTree object(extra != nullptr ? extra : cJSON_CreateObject());
            cJSON_AddStringToObject(object.get(), "time", LocalTimeStamp(now).c_str());
            cJSON_AddStringToObject(object.get(), "kind", kind);
            cJSON_AddStringToObject(object.get(), "text", text.c_str());
            const MallocText printed(cJSON_PrintUnformatted(object.get()));
            // cJSON returns null when it cannot allocate the text; an empty object then keeps the
            // output at one JSON object per line.
            shown = printed ? printed.get() : "{}";
            shown += '\n';
        } else {
            // Text mode has no place for the extra members, but the tree was handed over and has
            // to be freed here.
            if (extra != nullptr) {
                cJSON_Delete(extra);
            }
            shown = line;
        }
        // The short circuit means that standard output is not written again after its first
        // failure.
        m_outputOk = m_outputOk && WriteWhole(stdout, shown);
        return m_outputOk && !m_logFailed;
    }

    [[nodiscard]] bool LogFailed() const { return m_logFailed; }
    [[nodiscard]] bool OutputFailed() const { return !m_outputOk; }

private:
    bool m_json;
    LogFileWriter* m_log;
    bool m_logFailed = false;
    bool m_outputOk = true;
};

// One received payload, counted and told.
bool ShowFrame(Capture& capture, Counts& counts, const char* payload) {
    ++counts.frames;
    const MonitorFrameText line = MonitorFrameLine(payload);
    // A string_view makes the comparisons below look at the characters; comparing the const char*
    // itself would compare addresses.
    const std::string_view kind = line.kind;
    if (kind == "report") {
        ++counts.reports;
        cJSON* extra = cJSON_CreateObject();
        cJSON_AddStringToObject(extra, "sn", line.serialNumber.c_str());
        cJSON_AddNumberToObject(extra, "values", line.values);
        return capture.Line(line.kind, line.text, extra);
    }
    // The conditional yields the counter itself, not a copy, so the increment reaches the chosen
    // one. With reports counted above, frames equals the sum of traces, reports, acknowledgements
    // and other.
    ++(kind == "trace" ? counts.traces : kind == "ack" ? counts.acknowledgements : counts.other);
    return capture.Line(line.kind, line.text);
}

// Hours are not wrapped into days: 3725 seconds give 01:02:05, and 360000 seconds give 100:00:00.
std::string Duration(SteadyClock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace

int RunMonitor(const CliOptions& options) {
    const std::string& port = options.ports.front();
    LogFileWriter log = LogFileWriter::SingleFile(options.logFile);
    // The log is opened before the port is touched, so an unusable path ends the command before
    // any capture starts.
    if (!options.logFile.empty() && !log.OpenNow()) {
        std::fprintf(stderr, "korvan-cli: %s: the log file cannot be written.\n",
                     options.logFile.c_str());
        return static_cast<int>(ExitCode::File);
    }
    Capture capture(options.json, options.logFile.empty() ? nullptr : &log);
    Counts counts;
    // Declared before the channel, which keeps a pointer to it: locals are destroyed in reverse
    // order, so the queue outlives the channel.
    EventQueue events;
    SerialChannel channel(&events);
    const std::u16string portName = Utf8ToUtf16(port);

    enum class Link { Opening, Open, Waiting };
    // Opening becomes Open when the channel reports an open port; a loss or a failed reopening
    // leads to Waiting, and once retryAt has passed the loop starts the channel and is back in
    // Opening.
    Link link = Link::Opening;
    bool everOpened = false;
    // Listening only is expressed as a handshake already sent. The flag is not reset after a loss,
    // so a port that comes back is not asked again.
    bool handshakeSent = !options.handshake;
    bool outputOk = true;
    SteadyClock::time_point retryAt{};
    std::uint64_t badSeen = 0;
    const SteadyClock::time_point started = SteadyClock::now();
    channel.Start(portName, options.baudRate);

    while (outputOk && !InterruptRequested()) {
        std::deque<QueuedEvent> arrived =
            events.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kPollPeriod));
        // Checked before the batch is handled, so the line about the open port precedes the frames
        // that arrived with it.
        if (link == Link::Opening && channel.IsOpen()) {
            link = Link::Open;
            outputOk = capture.Line("status", everOpened ? port + ": the port is back"
                                                         : port + ": open at " +
                                                               std::to_string(options.baudRate) +
                                                               " baud, monitoring");
            everOpened = true;
            if (!handshakeSent) {
                handshakeSent = true;
                (void)channel.Write(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
                outputOk = outputOk && capture.Line("status", "asked for the report");
            }
        }
        for (QueuedEvent& event : arrived) {
            if (!outputOk) {
                break;
            }
            switch (event.code) {
                case SERIAL_EVENT_PACKET:
                    outputOk = ShowFrame(capture, counts, event.text.get());
                    break;
                case SERIAL_EVENT_OPEN_FAILED:
                    // Only a port that has never been open makes this fatal, for instance a
                    // mistyped name. After that, a failure just means the port is still away.
                    if (!everOpened) {
                        std::fprintf(stderr, "korvan-cli: %s\n",
                                     OpenFailureMessage(channel.LastOpenError(), port).c_str());
                        return static_cast<int>(ExitCode::OpenFailed);
                    }
                    link = Link::Waiting;  // still away: try again later, quietly
                    retryAt = SteadyClock::now() + kReopenPeriod;
                    break;
                case SERIAL_EVENT_PORT_LOST:
                    ++counts.losses;
                    // The channel is stopped before the Start that follows at retryAt. The loss
                    // reason is read after this call.
                    channel.Stop();
                    link = Link::Waiting;
                    retryAt = SteadyClock::now() + kReopenPeriod;
                    outputOk = capture.Line(
                        "status",
                        port +
                            (channel.LastLossReason() == SerialLossReason::Failed
                                 ? ": the port was lost (read/write error)"
                                 : ": the port was lost (adapter unplugged or unit off)") +
                            "; waiting for it to come back");
                    break;
                default:
                    break;
            }
        }
        // Bad frames bring no event here, so the channel's total is compared with the figure last
        // told: 5 against 3 reports "2 bad frames dropped", 4 against 3 "1 bad frame dropped".
        if (const std::uint64_t bad = channel.FramesFailed(); bad > badSeen && outputOk) {
            counts.bad += bad - badSeen;
            outputOk = capture.Line("bad", std::to_string(bad - badSeen) + " bad frame" +
                                               (bad - badSeen == 1 ? "" : "s") + " dropped");
            badSeen = bad;
        }
        // The wait above ends after 100 ms at the latest, so a due retry is noticed soon even when
        // no events come.
        if (link == Link::Waiting && SteadyClock::now() >= retryAt) {
            link = Link::Opening;
            channel.Start(portName, options.baudRate);
        }
    }
    channel.Stop();

    // Built in text mode too; Line takes the tree and frees it there.
    cJSON* summary = cJSON_CreateObject();
    cJSON_AddNumberToObject(summary, "frames", static_cast<double>(counts.frames));
    cJSON_AddNumberToObject(summary, "traces", static_cast<double>(counts.traces));
    cJSON_AddNumberToObject(summary, "reports", static_cast<double>(counts.reports));
    cJSON_AddNumberToObject(summary, "acknowledgements",
                            static_cast<double>(counts.acknowledgements));
    cJSON_AddNumberToObject(summary, "other", static_cast<double>(counts.other));
    cJSON_AddNumberToObject(summary, "bad", static_cast<double>(counts.bad));
    cJSON_AddNumberToObject(summary, "losses", static_cast<double>(counts.losses));
    (void)capture.Line("summary",
                       "monitor ended after " + Duration(SteadyClock::now() - started) + ": " +
                           std::to_string(counts.frames) + " frames (" +
                           std::to_string(counts.traces) + " trace, " +
                           std::to_string(counts.reports) + " report, " +
                           std::to_string(counts.acknowledgements) + " acknowledgement, " +
                           std::to_string(counts.other) + " other), " + std::to_string(counts.bad) +
                           " bad frames, port lost " + std::to_string(counts.losses) + " times",
                       summary);
    // Tested before the output failure, so when both failed the exit status is File.
    if (capture.LogFailed()) {
        // The summary above still reached standard output; the capture is not whole.
        std::string reason = log.LastError();
        // The message below names the log file already, so a leading path is cut from the reason:
        // "a.log: disk full" loses 5 + 2 characters and leaves "disk full".
        if (reason.starts_with(log.CurrentPath() + ": ")) {
            reason.erase(0, log.CurrentPath().size() + 2);
        }
        std::fprintf(stderr, "korvan-cli: %s: the log file cannot be written (%s).\n",
                     options.logFile.c_str(), reason.c_str());
        return static_cast<int>(ExitCode::File);
    }
    if (capture.OutputFailed()) {
        std::fprintf(stderr,
                     "korvan-cli: standard output can no longer be written (its reader "
                     "went): monitoring ended\n");
        return static_cast<int>(ExitCode::OutputClosed);
    }
    return static_cast<int>(ExitCode::Done);
}
