/*
 * Plays the unit's end of the line as a state machine with no clock of its own: the caller passes
 * the time with bytes, connection changes and timer calls, and asks NextDeadline when to call
 * OnTime next. Input runs byte by byte through both the handshake matcher and the frame decoder. A
 * handshake leads to a report, at once or through a queue of pending answers; a valid save request
 * leads to storing, a trace, an acknowledgement and a restart. While a restart lasts input is
 * dropped, and only OnTime ends it.
 */
#include "unit.h"

#include <algorithm>
#include <chrono>

#include "escape_expansion.h"
#include "event_log.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

// Texts that a modem module or a unit booting prints on its line: none of them is JSON.
const std::string_view kNotJsonTexts[] = {"RDY", "+CPIN: READY", "Call Ready",
                                          "AT+CSQ\r\n+CSQ: 23,99\r\nOK"};

std::string JoinProblems(const std::vector<std::string>& problems) {
    std::string joined;
    for (const auto& problem : problems) {
        // An empty result means nothing has been added yet, so no separator leads the text: two
        // problems give "a; b".
        joined += joined.empty() ? "" : "; ";
        joined += problem;
    }
    return joined;
}

}  // namespace

// Options, parameters, output and random generator are held by reference and have to outlive the
// unit.
Unit::Unit(const SimOptions& options, UnitParameters& parameters, WireOutput& output,
           std::mt19937_64& random, SimClock::time_point now)
    : m_options(options),
      m_parameters(parameters),
      m_output(output),
      m_random(random),
      m_bootTime(now),
      m_nextTrace(now + std::chrono::milliseconds(options.traceMs)) {
    // Marking the switch-on as logged keeps OnInput from moving the boot time to the first byte.
    if (options.switchOnAfterMs == 0) {
        m_switchOnAt = now;
        m_switchOnLogged = true;
    }
}

void Unit::OnInput(const std::uint8_t* bytes, std::size_t count, SimClock::time_point now) {
    // An empty read must not count as the first byte, which starts the switch-on delay.
    if (count == 0) {
        return;
    }
    // Happens once, as the moment is not cleared again, not even by a disconnect. The bytes that
    // start the delay are themselves lost, because the unit is still off in the check below.
    if (!m_switchOnAt) {
        m_switchOnAt = now + std::chrono::milliseconds(m_options.switchOnAfterMs);
        LogEvent("first byte on the line: switched on in " +
                 std::to_string(m_options.switchOnAfterMs) + " ms");
    }
    if (!SwitchedOn(now)) {
        LogEvent("switched off: heard nothing of " + std::to_string(count) + " bytes");
        return;
    }
    // Switching on is noticed with the first bytes heard after the delay, and uptime counts from
    // that moment.
    if (!m_switchOnLogged) {
        m_switchOnLogged = true;
        m_bootTime = now;
        LogEvent("switched on");
    }
    const FramePayloadHandler onPayload = [this, now](const char* payload) {
        OnPayload(payload, now);
    };
    // One byte at a time, because a save request that ends in the middle of the block starts a
    // restart, and the bytes behind it must be dropped, not decoded.
    for (std::size_t i = 0; i < count; ++i) {
        if (Restarting()) {
            LogEvent("restarting: ignored " + std::to_string(count - i) + " bytes");
            return;
        }
        // The handshake is unframed, so it is looked for in every byte, frames included.
        if (m_matcher.Feed(bytes[i])) {
            OnHandshake(now);
        }
        FeedFrameDecoder(m_decoder, bytes + i, 1, onPayload);
    }
}

void Unit::SetConnected(bool connected, SimClock::time_point now) {
    // Repeated reports of the same state must not clear the count, the queue or half-read input.
    if (connected == m_connected) {
        return;
    }
    m_connected = connected;
    LogEvent(connected ? "client connected" : "client disconnected");
    // Whatever a client left half-sent dies with its connection.
    ForgetPartialInput();
    // --answer-after counts per connection, and answers still waiting were meant for the client
    // before. A running restart goes on regardless.
    m_handshakes = 0;
    m_answers.clear();
    if (connected) {
        m_nextTrace = now + std::chrono::milliseconds(m_options.traceMs);
    }
}

void Unit::OnTime(SimClock::time_point now) {
    // Due times in the queue do not decrease, so the first answer not yet due ends the loop. The
    // answer is removed after sending, since SendAnswer works on a reference into it.
    while (!m_answers.empty() && m_answers.front().due <= now) {
        SendAnswer(m_answers.front().report);
        m_answers.pop_front();
    }
    if (m_restartEnds && now >= *m_restartEnds) {
        m_restartEnds.reset();
        ForgetPartialInput();
        m_handshakes = 0;
        m_bootTime = now;
        m_nextTrace = now + std::chrono::milliseconds(m_options.traceMs);
        LogEvent("restarted: answering handshakes again");
    }
    if (m_options.traceMs > 0 && !Restarting() && SwitchedOn(now) && now >= m_nextTrace) {
        // Counted from now, not from the missed moment, so a late call sends one trace instead of
        // a burst. It moves on even with no client or in silence; otherwise NextDeadline would
        // keep naming a moment already past.
        m_nextTrace = now + std::chrono::milliseconds(m_options.traceMs);
        if (m_connected && !m_options.silent) {
            SendTrace(PeriodicTrace(now));
        }
    }
}

std::optional<SimClock::time_point> Unit::NextDeadline() const {
    std::optional<SimClock::time_point> next;
    // No periodic trace goes out during a restart, so the restart's end takes its place here. An
    // empty result means that nothing waits for time to pass.
    if (m_restartEnds) {
        next = m_restartEnds;
    } else if (m_options.traceMs > 0) {
        next = m_nextTrace;
    }
    if (!m_answers.empty() && (!next || m_answers.front().due < *next)) {
        next = m_answers.front().due;
    }
    return next;
}

void Unit::OnHandshake(SimClock::time_point now) {
    // Counted before the silent check and the threshold; with --answer-after 3, handshakes 1 and 2
    // are passed over and the third is answered.
    ++m_handshakes;
    const std::string number = "handshake " + std::to_string(m_handshakes);
    if (m_options.silent) {
        LogEvent(number + " seen; silent, no answer");
        return;
    }
    if (m_handshakes < m_options.answerAfter) {
        LogEvent(number + " seen; answering from handshake " +
                 std::to_string(m_options.answerAfter) + " on");
        return;
    }
    // Without delay or spread the queue stays unused, so sending directly cannot break the order.
    if (m_options.answerDelayMs == 0 && m_options.answerSpreadMs == 0) {
        LogEvent(number + " seen");
        SendAnswer(m_parameters.ReportPayload());
        return;
    }
    std::uniform_int_distribution<int> spread(0, m_options.answerSpreadMs);
    const int delayMs = m_options.answerDelayMs + spread(m_random);
    // In order: an answer never overtakes the one before it.
    SimClock::time_point due = now + std::chrono::milliseconds(delayMs);
    // If the first answer is due at 300 ms and a handshake at 50 ms draws a delay of 100, its 150
    // is raised to 300.
    if (!m_answers.empty()) {
        due = std::max(due, m_answers.back().due);
    }
    m_answers.push_back({m_parameters.ReportPayload(), due});
    LogEvent(number + " seen; answering in " + std::to_string(delayMs) + " ms");
}

// Sends without regard to due times; the queue order alone counts.
void Unit::FlushAnswers() {
    if (!m_answers.empty()) {
        LogEvent("sending " + std::to_string(m_answers.size()) + " pending answers first");
    }
    for (const PendingAnswer& answer : m_answers) {
        SendAnswer(answer.report);
    }
    m_answers.clear();
}

// Both faults go out ahead of the real report, which follows in any case, so a client has to find
// its way back to a good frame.
void Unit::SendAnswer(const std::string& report) {
    if (m_options.oversize) {
        std::uniform_int_distribution<int> extra(1, 64);
        const std::size_t announced = FRAME_MAX_PAYLOAD + static_cast<std::size_t>(extra(m_random));
        // Start byte, then the length with its high byte first: 1030 becomes 0x04 0x06. It goes
        // out as raw bytes, since SendFrame is for real frames.
        std::vector<std::uint8_t> decoy{FRAME_START, static_cast<std::uint8_t>(announced >> 8),
                                        static_cast<std::uint8_t>(announced & 0xFF)};
        // Filler without a start byte, so the decoy ends where it claims to.
        std::uniform_int_distribution<int> filler(0x20, 0x7E);
        for (std::size_t i = 0; i < announced; ++i) {
            decoy.push_back(static_cast<std::uint8_t>(filler(m_random)));
        }
        m_output.SendBytes(std::move(decoy), "fault: oversize frame announcing " +
                                                 std::to_string(announced) + " bytes");
    }
    if (m_options.notJson) {
        // The upper end is included, so with four texts the draw runs from 0 to 4, and 4 picks the
        // cut report.
        std::uniform_int_distribution<std::size_t> pick(0, std::size(kNotJsonTexts));
        const std::size_t choice = pick(m_random);
        // The last choice is a report cut short, the way a glitch would leave it.
        const std::string text = choice < std::size(kNotJsonTexts)
                                     ? std::string(kNotJsonTexts[choice])
                                     : report.substr(0, 40);
        m_output.SendFrame(text, "fault: frame that is not JSON");
    }
    m_output.SendFrame(report, "report");
}

void Unit::OnPayload(const char* payload, SimClock::time_point now) {
    const JsonTree message = ParseDeviceText(payload);
    if (!message) {
        LogEvent("ignored a frame that is not JSON");
        return;
    }
    const std::int32_t cmd = JsonMemberInt(message.get(), "cmd");
    if (cmd != CMD_SAVE) {
        LogEvent("ignored a frame with cmd " + std::to_string(cmd));
        return;
    }
    // A silent unit does not store either, so its parameters stay as they were.
    if (m_options.silent) {
        LogEvent("save request seen; silent, not stored");
        return;
    }
    OnSaveRequest(message.get(), now);
}

void Unit::OnSaveRequest(const cJSON* request, SimClock::time_point now) {
    // Answers to handshakes heard before the request go out before anything it causes, as a
    // transmit queue would send them.
    FlushAnswers();
    const std::vector<std::string> problems =
        m_parameters.ApplySaveRequest(request, {m_options.keepOnSave, m_options.alterOnSave});
    // A rejected request ends here: no state file, no acknowledgement and no restart, just a trace
    // with the reasons.
    if (!problems.empty()) {
        const std::string why = JoinProblems(problems);
        LogEvent("save request rejected: " + why);
        SendTrace("save rejected: " + why);
        return;
    }
    LogEvent("save stored");
    for (const std::string& key : m_options.keepOnSave) {
        LogEvent("fault: kept the old value of " + key);
    }
    for (const std::string& key : m_options.alterOnSave) {
        LogEvent("fault: stored another value of " + key + " than was sent");
    }
    // Written before the acknowledgement goes out. A failed write is only logged; the save still
    // counts and is acknowledged.
    if (!m_options.statePath.empty()) {
        std::string errorText;
        if (!WriteFileAtomically(m_options.statePath, m_parameters.StateJson(), errorText)) {
            LogWarning("cannot write the state file: " + errorText);
        }
    }
    // The trace goes first: the configuring tool stops reading once it has the
    // acknowledgement.
    SendTrace(ExpansionTrace());
    if (m_options.noAck) {
        LogEvent("fault: save not acknowledged");
    } else {
        m_output.SendFrame("{\"cmd\":2}", "save acknowledgement");
    }
    // Also reached without an acknowledgement: --no-ack withholds the frame, not the restart.
    StartRestart(now);
}

// Runs inside the decoder's payload callback, so it leaves the decoder alone; OnTime clears
// partial input when the restart ends. Even with 0 ms the unit stays deaf until the next OnTime.
void Unit::StartRestart(SimClock::time_point now) {
    m_answers.clear();
    m_restartEnds = now + std::chrono::milliseconds(m_options.restartMs);
    LogEvent("restarting for " + std::to_string(m_options.restartMs) + " ms");
}

// Matcher and decoder both carry state from one block to the next. Without the reset, "++KOR" from
// one client and "VAN++" from the next would make a handshake.
void Unit::ForgetPartialInput() {
    m_matcher.Reset();
    m_decoder = FrameDecoder{};
}

void Unit::SendTrace(std::string_view utf8Text) {
    std::u16string text = Utf8ToUtf16(utf8Text);
    // The size in the code page and after JSON escaping is not known from the text's length, so
    // the message is built anew after each cut. The text shrinks every round, and an empty one is
    // sent whatever its size, which ends the loop.
    for (;;) {
        JsonTree trace(cJSON_CreateObject());
        cJSON_AddNumberToObject(trace.get(), "cmd", CMD_TRACE);
        cJSON_AddStringToObject(trace.get(), "trace",
                                WideToAnsi(text, 4 * FRAME_MAX_PAYLOAD).bytes.c_str());
        const MallocText printed(cJSON_PrintUnformatted(trace.get()));
        const std::string payload = printed ? printed.get() : "";
        if (payload.size() <= FRAME_MAX_PAYLOAD || text.empty()) {
            m_output.SendFrame(payload, "trace");
            return;
        }
        // Too long for one frame: shorten, never splitting a surrogate pair.
        std::size_t keep = text.size() > 16 ? text.size() - 16 : 0;
        // The unit at keep is the first one dropped; if it is a low surrogate, its high half just
        // before it has to go too.
        if (keep > 0 && IsLowSurrogate(text[keep])) {
            --keep;
        }
        text.resize(keep);
    }
}

// Reads the parameters after the save, so it shows what was really stored, altered values
// included.
std::string Unit::ExpansionTrace() const {
    const UnitIdentity identity{m_parameters.Text("sn"),
                                m_options.imsi.empty() ? UNIT_IMSI : m_options.imsi,
                                m_options.ccid.empty() ? UNIT_CCID : m_options.ccid};
    return "saved; boot sends \"" +
           VisibleBytes(ExpandEscapes(m_parameters.Text("boot"), identity)) +
           "\", heartbeat sends \"" +
           VisibleBytes(ExpandEscapes(m_parameters.Text("heartbeat"), identity)) + "\" every " +
           std::to_string(m_parameters.Number("hbperiod")) + " s";
}

std::string Unit::PeriodicTrace(SimClock::time_point now) {
    std::uniform_int_distribution<int> step(-2, 2);
    // A random walk of at most 2 per trace, held within 10 to 31: 30 plus 2 gives 31. The draw
    // comes from the generator the faults use too, so traces shift their sequence.
    m_signal = std::clamp(m_signal + step(m_random), 10, 31);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - m_bootTime);
    return "CSQ:" + std::to_string(m_signal) + ",99 uptime:" + std::to_string(uptime.count()) +
           "s server:" + m_parameters.Text("addr0") + ":" +
           std::to_string(m_parameters.Number("port0"));
}
