#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/device_messages.h"
#include "link/owed_answers.h"
#include "link/serial_channel.h"
#include "settings/catalogue.h"

inline constexpr int TIMER_HANDSHAKE_MS = 500;
// Ticks 1 to 30 write the handshake; tick 31 gives up.
inline constexpr int HANDSHAKE_ATTEMPTS = 30;
// After the save frame has had time to go out, the unit has this long to acknowledge: a unit
// stores its values in well under a second, so five seconds mean it did not get the frame or
// could not store it.
inline constexpr int ACK_MARGIN_MS = 5000;
// After the acknowledgement the unit restarts; real units take from about one to tens of
// seconds (a modem that registers on the network first). A minute covers the slow ones
// without leaving the technician waiting on a unit that will not come back.
inline constexpr int VERIFY_RESTART_BOUND_MS = 60000;

enum class SessionState {
    Idle,         // no port open
    Handshaking,  // asking for the report
    Editing,      // the unit has reported; Save is possible
    Saving,       // the save frame is out; waiting for the acknowledgement
    Verifying,    // acknowledged; waiting for the restarted unit's report to compare
};

// How an exchange ended: the port is closed and Connect is enabled again.
enum class SessionOutcome {
    OpenFailed,               // the port could not be opened
    NoAnswer,                 // the handshake timed out
    Saved,                    // acknowledged (verify off)
    SaveNotConfirmed,         // no acknowledgement within the bound
    Verified,                 // acknowledged, and the restarted unit holds every value sent
    VerifyMismatch,           // acknowledged, but the restarted unit holds other values
    NoAnswerAfterSave,        // acknowledged, but the unit did not report within the bound
    AcknowledgedNotVerified,  // acknowledged, then the port was lost before the verify
    PortLost,                 // the port failed or went away while open
    // The texts could not be converted to or from the line's character set: nothing was
    // taken from the unit or sent to it. At Connect, the port was not opened.
    CodePageUnusable,
};

// One log line for the user: a UTF-8 template (the window's own text, with %1, %2 ... for
// the arguments) that a front end may translate before it fills in the arguments.
struct SessionLine {
    const char* text = "";
    std::vector<std::u16string> args;
    // Bit i set: args[i] is the catalogue's own wording (a parameter's label or a choice, or a
    // list of them), which a front end may show in its language. Every other argument (the
    // unit's trace lines and values, file contents, port names) is shown as it is.
    std::uint32_t catalogueTerms = 0;
};

// The bit of catalogueTerms for the argument %<number>.
[[nodiscard]] constexpr std::uint32_t CatalogueTermArg(int number) {
    return std::uint32_t{1} << (number - 1);
}

// The template with its arguments filled in: %1 to %9 are replaced, %% is a percent sign.
[[nodiscard]] std::u16string FormatSessionLine(const SessionLine& line);

// The line's texts cannot be converted on this system (a minimal one without the C library's
// converters): the log line that names the character set and what the system lacks; nothing
// when they can. While there is one, Connect starts no exchange and stays disabled.
[[nodiscard]] std::optional<SessionLine> CodePageProblemLine();

// A parameter whose value after the restart differs from what was sent.
struct VerifyDifference {
    std::size_t item = 0;  // catalogue index
    std::u16string unitValue;
    std::u16string sentValue;
};

// What a session asks of its front end.
class SessionView {
public:
    virtual ~SessionView() = default;
    virtual void SessionLog(const SessionLine& line) = 0;
    virtual void SetConnectEnabled(bool enabled) = 0;
    virtual void SetSaveEnabled(bool enabled) = 0;
    // Call Tick about every periodMs until StopSessionTimer; starting again restarts it.
    virtual void StartSessionTimer(int periodMs) = 0;
    virtual void StopSessionTimer() = 0;
    virtual void SessionStateChanged(SessionState state) { (void)state; }
    // The values now differ from the last report in other cells (a report or a verify).
    virtual void ReportedValuesChanged() {}
    // The exchange ended, and how: called once per exchange, as the session's last act in
    // that exchange (Stop ends one without a word). A front end reads its result here and
    // nowhere else.
    virtual void ExchangeEnded(SessionOutcome outcome) = 0;
    // The unit reported (not a verify's report): its values are in the column and Save is
    // possible. Called after the session has taken the report.
    virtual void UnitReported() {}
    // Save wrote nothing (the request could not be built or is too large); the exchange goes
    // on in Editing.
    virtual void SaveRefused() {}
};

// One configuration exchange with one unit: connect, handshake, report, save, acknowledgement,
// verify, and a way out of every failure. Driven by plain calls on one thread; time comes in
// as arguments, so a test runs it on a fake clock.
class ConfigurationSession {
public:
    using Clock = std::chrono::steady_clock;

    // items and values outlive the session; values is the value column the grid shows.
    ConfigurationSession(const SettingCatalogue& items, ValueColumn& values, SessionView& view,
                         SerialLink& link);
    ~ConfigurationSession();
    ConfigurationSession(const ConfigurationSession&) = delete;
    ConfigurationSession& operator=(const ConfigurationSession&) = delete;

    void Connect(const std::u16string& portName, std::int32_t baudRate, Clock::time_point now);
    void Tick(Clock::time_point now);
    // An event of this session's link. Does not take text.
    void OnSerialEvent(int code, const char* text, Clock::time_point now);
    // The frame under way has bytesToCome bytes still to come (0: none is under way); a front
    // end that decodes the line itself calls this after each read, as the channel's
    // SERIAL_EVENT_FRAME_ARRIVING does. While a frame arrives the session neither asks again
    // nor gives up, for as long as the frame could take on the line.
    void OnFrameArriving(std::size_t bytesToCome, Clock::time_point now);
    void Save(Clock::time_point now);
    // Ends whatever runs without a word (the window closes, the command line is interrupted).
    void Stop();

    void SetVerifyAfterSave(bool on) { m_verifyAfterSave = on; }
    [[nodiscard]] bool VerifyAfterSave() const { return m_verifyAfterSave; }

    [[nodiscard]] SessionState State() const { return m_state; }
    [[nodiscard]] int HandshakeCount() const { return m_handshakeCount; }
    // The value texts of the last report, by catalogue item; empty before the first one.
    [[nodiscard]] const std::vector<std::u16string>& ReportedValues() const { return m_reported; }
    // Catalogue items whose value now differs from the last report.
    [[nodiscard]] std::vector<std::size_t> ChangedItems() const;
    // Items changed by the last save request (as Save logged them).
    [[nodiscard]] const std::vector<std::size_t>& SavedChanges() const { return m_savedChanges; }
    [[nodiscard]] const std::vector<VerifyDifference>& VerifyDifferences() const {
        return m_differences;
    }
    // Whether the last save frame went out whole (the unit may have stored it).
    [[nodiscard]] bool SaveWritten() const { return m_saveWritten; }
    // What the last save request carried, by catalogue item, as the unit should report it
    // back (after the cut to 63 bytes and the code page); empty before a save went out.
    [[nodiscard]] const std::vector<std::u16string>& SentValues() const { return m_sent; }
    // Texts the last save request cut to the unit's 63 bytes.
    [[nodiscard]] const std::vector<std::size_t>& TruncatedItems() const { return m_truncated; }
    // Answers to handshakes written before the save that have not come yet: such reports are
    // never taken for the restarted unit's.
    [[nodiscard]] int OwedAnswers() const { return m_owed.Count(); }
    // Whether a frame is arriving now, by the last notice and the time passed since.
    [[nodiscard]] bool FrameArriving(Clock::time_point now) const;

private:
    void Enter(SessionState state);
    void Finish(SessionOutcome outcome);
    void HandlePacket(const char* text);
    void OnReportPacket(const cJSON* report, Clock::time_point began);
    void OnReport(const cJSON* report);
    void OnAcknowledged();
    void OnPortLost(SerialLossReason reason);
    void OnConversionFailed();
    void WriteHandshake();
    void VerifyTick(Clock::time_point now);
    [[nodiscard]] std::vector<std::u16string> ReadValues() const;
    void Log(const char* text, std::vector<std::u16string> args = {},
             std::uint32_t catalogueTerms = 0);

    const SettingCatalogue& m_items;
    ValueColumn& m_values;
    SessionView& m_view;
    SerialLink& m_link;

    SessionState m_state = SessionState::Idle;
    bool m_verifyAfterSave = false;
    std::u16string m_portName;
    std::int32_t m_baudRate = 0;
    std::int32_t m_handshakeCount = 0;
    Clock::time_point m_now{};
    Clock::time_point m_deadline{};  // of the acknowledgement or of the restarted unit
    std::vector<std::u16string> m_reported;
    std::vector<std::u16string> m_sent;  // what the unit should report after the save
    std::vector<std::u16string> m_reportedBeforeSave;
    std::vector<std::size_t> m_savedChanges;
    std::vector<std::size_t> m_truncated;
    std::vector<VerifyDifference> m_differences;
    bool m_saveWritten = false;
    ::OwedAnswers m_owed;
    // The verify's deadline is set once no owed answer can come any more.
    bool m_verifyStarted = false;
    // When the last handshake went out (or the step that asks began).
    Clock::time_point m_lastAsked{};
    // The frame under way: when its start was seen, its last progress, the bytes still to
    // come and the latest it can end.
    bool m_frameUnderWay = false;
    Clock::time_point m_frameBegan{};
    Clock::time_point m_frameProgress{};
    Clock::time_point m_frameLatestEnd{};
    std::size_t m_frameToCome = 0;
};
