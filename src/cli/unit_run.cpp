/*
 * Runs one configuration exchange with a unit on a thread of its own and turns the outcome into a
 * result, a status and notes. Run owns the session: it sleeps until the channel queues an event, a
 * timer deadline passes or a stop is requested, then calls into the session. Callbacks from the
 * session mostly just set flags; TakeSessionNews reads them once the call has returned and moves
 * the phase from Connecting through Saving, for a write, to Done. Queue, status, notes and stop
 * flag are shared under m_mutex, and ChangeSignal wakes the displaying thread after each change.
 */
#include "cli/unit_run.h"

#include <algorithm>

#include "cli/cli_messages.h"
#include "escape/shown_text.h"
#include "link/frame_codec.h"
#include "platform/local_time.h"
#include "platform/utf8_text.h"

namespace {

// Catalogue index of the first item keyed "sn", or 0 when no key matches.
std::size_t SerialNumberItem(const SettingCatalogue& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::string_view(items[i]->key) == "sn") {
            return i;
        }
    }
    return 0;
}

}  // namespace

// The flag outlives the notification, so news that comes while nobody waits makes the next WaitFor
// return at once. Several calls before that wait merge into one wake-up.
void ChangeSignal::Notify() {
    {
        const std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    m_changed.notify_all();
}

void ChangeSignal::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate ignores spurious wake-ups and skips the wait when a notification is already
    // pending.
    m_changed.wait_for(lock, timeout, [this] { return m_pending; });
    m_pending = false;
}

// Rows count from 1 while m_texts counts from 0: with three texts, row 3 sets m_texts[2], and rows
// 0 and 4 return false and change nothing.
bool UnitRun::ValueTexts::SetValueText(int row, const std::u16string& text) {
    const auto index = static_cast<std::size_t>(row - 1);
    if (row < 1 || index >= m_texts.size()) {
        return false;
    }
    m_texts[index] = text;
    return true;
}

// Gives an empty text for a row outside the column, so a caller cannot tell that from an empty
// value.
std::u16string UnitRun::ValueTexts::GetValueText(int row) const {
    const auto index = static_cast<std::size_t>(row - 1);
    return row >= 1 && index < m_texts.size() ? m_texts[index] : std::u16string();
}

UnitRun::UnitRun(const SettingCatalogue& items, UnitPlan plan, ChangeSignal& changes)
    : m_items(items),
      m_plan(std::move(plan)),
      m_changes(changes),
      m_values(items.size()),
      m_channel(this),
      m_session(items, m_values, *this, m_channel) {
    // Taken from m_plan because the parameter has been moved from by now.
    m_result.port = m_plan.port;
}

// The stop must come before the join: without it the thread could sleep in Run with no timer and
// no event, and the join would never return. Joining here also keeps the thread from touching
// members that are being destroyed.
UnitRun::~UnitRun() {
    RequestStop();
    Join();
}

void UnitRun::Start() {
    // Here rather than on the run's thread: the display reads it from the start.
    m_started = Clock::now();
    m_thread = std::thread(&UnitRun::Run, this);
}

// The flag is never cleared, so a stop requested before Run reaches its wait still counts. It is
// set under the mutex so that Run cannot miss it between testing its condition and falling asleep.
void UnitRun::RequestStop() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopRequested = true;
    }
    m_wake.notify_all();
}

// Does nothing when the run was never started or has been joined already, so an explicit Join
// followed by the destructor is fine.
void UnitRun::Join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool UnitRun::Finished() const {
    const std::lock_guard lock(m_mutex);
    return m_finished;
}

// While the run lasts, elapsed is worked out afresh, so the shown time advances between status
// updates; after that the stored final duration stands.
UnitStatus UnitRun::Status() const {
    const std::lock_guard lock(m_mutex);
    UnitStatus status = m_status;
    if (!m_finished) {
        status.elapsed = Clock::now() - m_started;
    }
    return status;
}

// Hands over the notes and leaves the list empty, so each note is delivered once.
std::vector<UnitNote> UnitRun::TakeNotes() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_notes, {});
}

void UnitRun::AddNote(bool sessionLine, std::string text) {
    {
        const std::lock_guard lock(m_mutex);
        m_notes.push_back({sessionLine, std::move(text)});
    }
    m_changes.Notify();
}

// Only queues the event and wakes the run; the session is left to the run's own thread, which is
// why it needs no lock.
void UnitRun::PostSerialEvent(int code, char* text) {
    {
        const std::lock_guard lock(m_mutex);
        m_events.push_back({code, MallocText(text)});
    }
    m_wake.notify_all();
}

void UnitRun::SessionLog(const SessionLine& line) {
    AddNote(true, Utf16ToUtf8(FormatSessionLine(line)));
}

// Called from inside session calls on the run's thread. The new deadline takes effect at the next
// wait in Run, one full period from now.
void UnitRun::StartSessionTimer(int periodMs) {
    m_timerOn = true;
    m_timerPeriod = std::chrono::milliseconds(periodMs);
    m_nextTick = Clock::now() + m_timerPeriod;
}

void UnitRun::StopSessionTimer() {
    m_timerOn = false;
}

void UnitRun::SessionStateChanged(SessionState) {
    PublishStatus();
}

// Derives the stage from the session's state together with the phase, since Editing means
// different things before and after the save.
void UnitRun::PublishStatus() {
    UnitStage stage = UnitStage::Opening;
    switch (m_session.State()) {
        case SessionState::Handshaking:
            stage = m_session.HandshakeCount() == 0 ? UnitStage::Opening : UnitStage::Asking;
            break;
        case SessionState::Editing:
            // A read ends with the report; only a write has a file to apply; a report while
            // saving is the verify's.
            if (m_phase == Phase::Saving) {
                stage = UnitStage::Verifying;
            } else {
                stage = m_plan.job == UnitJob::Write ? UnitStage::Writing : UnitStage::Asking;
            }
            break;
        case SessionState::Saving:
            stage = UnitStage::Saving;
            break;
        case SessionState::Verifying:
            stage = UnitStage::Verifying;
            break;
        case SessionState::Idle:
            // The session has ended; until the run has taken the outcome, the stage stays.
            break;
    }
    if (m_phase == Phase::Done) {
        stage = UnitStage::Finished;
    }
    {
        const std::lock_guard lock(m_mutex);
        // An idle session gives no stage of its own, so the Opening set above must not overwrite
        // the last one shown.
        if (m_session.State() != SessionState::Idle || m_phase == Phase::Done) {
            m_status.stage = stage;
        }
        m_status.handshakes = m_session.HandshakeCount();
        m_status.elapsed = Clock::now() - m_started;
        if (stage == UnitStage::Finished) {
            m_status.result = m_result.result;
        }
    }
    m_changes.Notify();
}

void UnitRun::Run() {
    m_session.SetVerifyAfterSave(m_plan.verify);
    m_session.Connect(Utf8ToUtf16(m_plan.port), m_plan.baudRate, Clock::now());
    // Connect may already have called back, for instance with an outcome, and the loop below would
    // otherwise wait for an event before noticing.
    TakeSessionNews();
    while (m_phase != Phase::Done) {
        std::deque<Event> events;
        bool stop = false;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [this] { return !m_events.empty() || m_stopRequested; };
            if (m_timerOn) {
                m_wake.wait_until(lock, m_nextTick, ready);
            } else {
                m_wake.wait(lock, ready);
            }
            // Takes the whole queue at once, so the reader can go on posting while the session
            // works without the lock.
            events.swap(m_events);
            stop = m_stopRequested;
        }
        // A stop wins over events taken in the same wake-up; those are dropped.
        if (stop) {
            Interrupt();
            break;
        }
        for (Event& event : events) {
            // An earlier event of this batch may have finished the run; the rest must not reach
            // the session.
            if (m_phase == Phase::Done) {
                break;
            }
            m_session.OnSerialEvent(event.code, event.text.get(), Clock::now());
            TakeSessionNews();
        }
        const Clock::time_point now = Clock::now();
        // Comes after the queued events, so an answer already waiting is handled before the tick.
        // With a 1000 ms period and a deadline at 5000, waking at 5010 sets the next deadline to
        // 6000, waking at 5700 sets it to 6200.
        if (m_phase != Phase::Done && m_timerOn && now >= m_nextTick) {
            // Set before the tick, which may stop or restart the timer itself; a late wake-up
            // does not make the next tick come sooner.
            m_nextTick = std::max(m_nextTick + m_timerPeriod, now + m_timerPeriod / 2);
            m_session.Tick(now);
            PublishStatus();
            TakeSessionNews();
        }
    }
    // Ends the exchange: after a verify the session keeps the port open for more editing.
    m_session.Stop();
    m_result.elapsed = Clock::now() - m_started;
    m_result.finishedAt = IsoLocalTime(std::chrono::system_clock::now());
    {
        // m_result is complete before m_finished is set under the lock. Result() takes no lock and
        // relies on this order: read it only after Finished() has returned true.
        const std::lock_guard lock(m_mutex);
        m_finished = true;
        m_status.stage = UnitStage::Finished;
        m_status.elapsed = m_result.elapsed;
        m_status.result = m_result.result;
    }
    m_changes.Notify();
}

// Only remembers the outcome: the session is still inside its own call, and acting now would call
// back into it.
void UnitRun::ExchangeEnded(SessionOutcome outcome) {
    m_ended = outcome;
}

// An ended exchange outranks a refused save, and that outranks a report. Each flag is cleared
// before it is acted on, except m_ended, whose handling always leads to Done.
void UnitRun::TakeSessionNews() {
    if (m_phase == Phase::Done) {
        return;
    }
    if (m_ended) {
        OnExchangeEnded(*m_ended);
        return;
    }
    if (m_saveRefused) {
        m_saveRefused = false;
        Finish(ExitCode::File, "save-refused",
               m_plan.port + ": nothing was written: the values do not fit the unit's " +
                   std::to_string(FRAME_MAX_PAYLOAD) + "-byte message; shorten the longest texts.");
        return;
    }
    if (m_reportPending) {
        m_reportPending = false;
        // Only the first report starts the job; one that arrives while saving must not trigger a
        // second save.
        if (m_phase == Phase::Connecting) {
            OnReported();
        }
    }
}

void UnitRun::OnExchangeEnded(SessionOutcome outcome) {
    const bool saving = m_phase == Phase::Saving;
    switch (outcome) {
        case SessionOutcome::OpenFailed:
            Finish(ExitCode::OpenFailed, "open-failed",
                   OpenFailureMessage(m_channel.LastOpenError(), m_plan.port));
            return;
        case SessionOutcome::NoAnswer:
            // Multiplies before dividing, so periods under a second are not lost to whole-number
            // division.
            Finish(ExitCode::NoAnswer, "no-answer",
                   m_plan.port + ": the unit did not answer (" +
                       std::to_string(HANDSHAKE_ATTEMPTS) + " requests in " +
                       std::to_string(HANDSHAKE_ATTEMPTS * TIMER_HANDSHAKE_MS / 1000) +
                       " s); check the baud rate (--baud, now " + std::to_string(m_plan.baudRate) +
                       ") and the cable.");
            return;
        case SessionOutcome::PortLost:
            // A write says whether its save went out, also when the port went before it.
            Finish(ExitCode::PortLost, "port-lost",
                   PortLostMessage(m_channel.LastLossReason(), m_plan.port) +
                       (m_plan.job == UnitJob::Write ? " " + SaveOutcomeMessage() : std::string()));
            return;
        case SessionOutcome::Saved:
            // Outside the Saving phase no save of this run can explain the outcome, so it counts
            // as a failure.
            if (!saving) {
                // The unit said it stored values and restarts, though nobody asked it to.
                Finish(ExitCode::NoAnswer, "no-answer",
                       m_plan.port +
                           ": the unit restarted instead of reporting its "
                           "parameters; wait for it and run again.");
                return;
            }
            Finish(ExitCode::Done, "saved");
            return;
        case SessionOutcome::Verified:
            Finish(ExitCode::Done, "verified");
            return;
        case SessionOutcome::VerifyMismatch: {
            m_result.differences = m_session.VerifyDifferences();
            std::string message = m_plan.port + ": after the restart the unit holds other values";
            const char* separator = ": ";
            // Values in the notation: only their controls are escaped.
            ShownTextOptions notation;
            notation.doubleBackslash = false;
            for (const VerifyDifference& d : m_result.differences) {
                message += separator + std::string(m_items[d.item]->key) + " holds \"" +
                           Utf16ToUtf8(ShownText(d.unitValue, notation)) + "\", sent \"" +
                           Utf16ToUtf8(ShownText(d.sentValue, notation)) + "\"";
                separator = "; ";
            }
            Finish(ExitCode::VerifyMismatch, "verify-mismatch",
                   message + ". Check the values against what the unit accepts.");
            return;
        }
        case SessionOutcome::NoAnswerAfterSave:
            Finish(ExitCode::NoAnswerAfterSave, "no-answer-after-save",
                   m_plan.port + ": the unit acknowledged the save but did not answer within " +
                       std::to_string(VERIFY_RESTART_BOUND_MS / 1000) +
                       " s of its restart, so the values were not verified; read it later to "
                       "check.");
            return;
        case SessionOutcome::AcknowledgedNotVerified:
            Finish(ExitCode::NoAnswerAfterSave, "acknowledged-not-verified",
                   m_plan.port +
                       ": acknowledged, not verified: the unit acknowledged the save, "
                       "then the port was lost before it could be read back (" +
                       PortLostMessage(m_channel.LastLossReason(), m_plan.port) +
                       "); read it later to check.");
            return;
        case SessionOutcome::CodePageUnusable:
            Finish(ExitCode::CodePage, "code-page",
                   m_plan.port + ": " + CodePageMessage() +
                       (saving ? " " + SaveOutcomeMessage() : std::string()));
            return;
        case SessionOutcome::SaveNotConfirmed:
            Finish(ExitCode::NotAcknowledged, "not-acknowledged",
                   m_plan.port +
                       ": the unit did not acknowledge the save; the values may not "
                       "have been stored: read the unit to check, then run again.");
            return;
    }
    // Reached only by an outcome that no case above handles.
    Finish(ExitCode::Failure, "failed", m_plan.port + ": the exchange ended unexpectedly.");
}

std::string UnitRun::SaveOutcomeMessage() const {
    return m_session.SaveWritten()
               ? "The save had been sent: the unit may hold the new values; read it to check."
               : "Nothing was saved: the unit is unchanged.";
}

// Keeps the report, then ends a read or carries a write on into its save.
void UnitRun::OnReported() {
    m_result.reported = m_session.ReportedValues();
    if (!m_result.reported.empty()) {
        m_result.serialNumber = m_result.reported[SerialNumberItem(m_items)];
    }
    if (m_plan.job == UnitJob::Read) {
        Finish(ExitCode::Done, "read");
        return;
    }
    // As the window's import: the file's values over the report, then Save.
    for (const auto& [item, text] : m_plan.fileValues) {
        // Items count from 0 and rows from 1, so item 0 goes to row 1.
        m_values.SetValueText(static_cast<int>(item) + 1, text);
    }
    // Set before Save, because the session may report state changes during that call and
    // PublishStatus reads the phase.
    m_phase = Phase::Saving;
    m_session.Save(Clock::now());
    // What was sent and what changed, as the session built and logged them.
    m_result.changed = m_session.SavedChanges();
    m_result.truncated = m_session.TruncatedItems();
    m_result.sent = m_session.SentValues();
    for (const std::size_t item : m_result.truncated) {
        AddNote(false, m_plan.port + ": " + m_items[item]->key +
                           " is longer than the unit's 63 bytes and was cut to fit.");
    }
    PublishStatus();
    // Comes last because it may end the run, and Finish clears m_result.sent when no save was
    // written; copying the sent values afterwards would bring them back.
    TakeSessionNews();
}

// Settles the result but does not yet make Finished() true; Run does that after stopping the
// session and stamping the time.
void UnitRun::Finish(ExitCode code, std::string result, std::string message) {
    m_result.code = code;
    m_result.result = std::move(result);
    m_result.message = std::move(message);
    // Must be read before the phase becomes Done, or it would always be false.
    m_result.saveWritten = m_phase == Phase::Saving && m_session.SaveWritten();
    if (!m_result.saveWritten) {
        m_result.sent.clear();
    }
    m_phase = Phase::Done;
    PublishStatus();
}

// The result word is chosen while the phase is still the old one, since Finish overwrites it.
void UnitRun::Interrupt() {
    m_session.Stop();
    Finish(ExitCode::Interrupted,
           m_phase == Phase::Saving && m_session.SaveWritten() ? "interrupted-after-save"
                                                               : "interrupted",
           m_plan.port + ": interrupted. " + SaveOutcomeMessage());
}
