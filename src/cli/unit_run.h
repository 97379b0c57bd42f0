#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/exit_code.h"
#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "link/serial_channel.h"
#include "settings/catalogue.h"

// Wakes the thread that shows the runs whenever one of them has news.
class ChangeSignal {
public:
    void Notify();
    // Returns when notified since the last call, or after timeout.
    void WaitFor(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pending = false;
};

enum class UnitJob { Read, Write };

struct UnitPlan {
    std::string port;  // as the user wrote it (UTF-8)
    std::int32_t baudRate = 115200;
    UnitJob job = UnitJob::Read;
    // Write: the file's values as the grid shows them, by catalogue item.
    std::vector<std::pair<std::size_t, std::u16string>> fileValues;
    bool verify = true;
};

// Where a run is, for the live line.
enum class UnitStage { Opening, Asking, Writing, Saving, Verifying, Finished };

struct UnitStatus {
    UnitStage stage = UnitStage::Opening;
    int handshakes = 0;
    std::chrono::steady_clock::duration elapsed{};
    std::string result;  // once finished
};

struct UnitResult {
    std::string port;
    ExitCode code = ExitCode::Failure;
    std::string result;   // one word for the table and the record: "verified", "no-answer", ...
    std::string message;  // what went wrong and what to do; empty when all went well
    std::u16string serialNumber;           // from the unit's report; empty before one came
    std::vector<std::u16string> reported;  // the first report, by catalogue item
    std::vector<std::size_t> changed;      // items the save changed from the report
    bool saveWritten = false;              // the save request went out whole
    std::vector<std::u16string> sent;      // what the save carried (after the 63-byte cut)
    std::vector<std::size_t> truncated;    // texts cut to the unit's 63 bytes
    std::vector<VerifyDifference> differences;
    std::chrono::steady_clock::duration elapsed{};
    std::string finishedAt;  // local time, ISO 8601
};

// A line to show: the session's own log line (the window's words) or a note of the run's.
struct UnitNote {
    bool sessionLine = false;
    std::string text;
};

// One unit on one port: a thread of its own that drives a configuration session over a serial
// channel, with its own event queue that the channel's reader fills. The session's timer is
// the thread's wait with a deadline on the steady clock.
class UnitRun final : private SerialEventTarget, private SessionView {
public:
    UnitRun(const SettingCatalogue& items, UnitPlan plan, ChangeSignal& changes);
    ~UnitRun() override;
    UnitRun(const UnitRun&) = delete;
    UnitRun& operator=(const UnitRun&) = delete;

    void Start();
    // Stops the session at the next step; the result then says whether the save went out.
    void RequestStop();
    void Join();

    [[nodiscard]] bool Finished() const;
    [[nodiscard]] UnitStatus Status() const;
    [[nodiscard]] std::vector<UnitNote> TakeNotes();
    // Valid once Finished.
    [[nodiscard]] const UnitResult& Result() const { return m_result; }
    [[nodiscard]] const UnitPlan& Plan() const { return m_plan; }

private:
    using Clock = ConfigurationSession::Clock;

    struct Event {
        int code = 0;
        MallocText text;
    };

    class ValueTexts final : public ValueColumn {
    public:
        explicit ValueTexts(std::size_t rows) : m_texts(rows) {}
        bool SetValueText(int row, const std::u16string& text) override;
        [[nodiscard]] std::u16string GetValueText(int row) const override;
        void RefreshGrid() override {}
        [[nodiscard]] const std::vector<std::u16string>& Texts() const { return m_texts; }

    private:
        std::vector<std::u16string> m_texts;
    };

    enum class Phase { Connecting, Saving, Done };

    void Run();
    // Acts on what the session said during the last call into it.
    void TakeSessionNews();
    void OnReported();
    void OnExchangeEnded(SessionOutcome outcome);
    void Finish(ExitCode code, std::string result, std::string message = {});
    void Interrupt();
    void PublishStatus();
    void AddNote(bool sessionLine, std::string text);
    [[nodiscard]] std::string SaveOutcomeMessage() const;

    // SerialEventTarget, on the channel's reader thread.
    void PostSerialEvent(int code, char* text) override;

    // SessionView, on the run's thread.
    void SessionLog(const SessionLine& line) override;
    void SetConnectEnabled(bool) override {}
    void SetSaveEnabled(bool) override {}
    void StartSessionTimer(int periodMs) override;
    void StopSessionTimer() override;
    void SessionStateChanged(SessionState state) override;
    void ExchangeEnded(SessionOutcome outcome) override;
    void UnitReported() override { m_reportPending = true; }
    void SaveRefused() override { m_saveRefused = true; }

    const SettingCatalogue& m_items;
    const UnitPlan m_plan;
    ChangeSignal& m_changes;

    // Shared with the reader thread and the display: guarded by m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Event> m_events;
    bool m_stopRequested = false;
    bool m_finished = false;
    UnitStatus m_status;
    std::vector<UnitNote> m_notes;

    // The run's thread alone.
    Phase m_phase = Phase::Connecting;
    // What the session said, kept until the call into it has returned.
    std::optional<SessionOutcome> m_ended;
    bool m_reportPending = false;
    bool m_saveRefused = false;
    bool m_timerOn = false;
    std::chrono::milliseconds m_timerPeriod{0};
    Clock::time_point m_nextTick{};
    Clock::time_point m_started{};
    UnitResult m_result;

    // Declared last: the session stops the channel, the channel stops posting to the queue
    // above, before either goes.
    ValueTexts m_values;
    SerialChannel m_channel;
    ConfigurationSession m_session;
    std::thread m_thread;
};
