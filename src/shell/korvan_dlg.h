#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QIcon>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "link/log_file.h"
#include "link/port_enumeration.h"
#include "link/port_list.h"
#include "link/serial_channel.h"
#include "link/serial_event.h"
#include "link/serial_event_queue.h"
#include "settings/catalogue.h"
#include "shell/caret_blink_pause.h"
#include "shell/parameter_file_actions.h"

class CGridCtrl;
class LogPane;
class PortListWatcher;
class WindowSettings;
class QAction;
class QCheckBox;
class QKeySequence;
class QComboBox;
class QPlainTextEdit;
class QPushButton;

inline constexpr int COL_LABEL = 1;
inline constexpr int COL_VALUE = 2;
inline constexpr int COL_EXPLANATION = 3;

inline constexpr int TIMER_HANDSHAKE = 1;

// After this long without a key, click or log line the carets stop blinking (they stay drawn).
inline constexpr int CARET_BLINK_IDLE_MS = 10000;

// The system-menu command of the about entry; the low four bits are the system's own.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

// Fills the list it is given with this machine's serial ports; may throw PortEnumerationError.
using PortEnumerator = std::function<void(std::vector<SSerInfo>&)>;

// This machine's ports, as the window lists them by default.
inline void SystemSerialPorts(std::vector<SSerInfo>& ports) {
    EnumerateSerialPorts(ports);
}

// The main window: port and baud lists, Connect and Save, the parameter grid and the log. The
// exchange itself is a ConfigurationSession; the window is its view and forwards to it.
// Controls carry object names ("portCombo", "baudCombo", "connectButton", "saveButton",
// "verifyCheck", "exportButton", "importButton", "grid", "logEdit") by which tests and tools find
// them.
class CKorvanDlg : public QDialog,
                   public ValueColumn,
                   public SerialEventTarget,
                   public SessionView {
    Q_OBJECT
public:
    // commandLinePort, when given, goes first in the port list and is selected.
    // settings, when given, is where the last port, rate, verify box and export folder are
    // remembered (it outlives the window); watchedFolder is where ports appear and go (the
    // system's device folder when empty).
    explicit CKorvanDlg(QString commandLinePort = {},
                        PortEnumerator enumeratePorts = SystemSerialPorts,
                        WindowSettings* settings = nullptr, const QString& watchedFolder = {},
                        QWidget* parent = nullptr);
    ~CKorvanDlg() override;

    // One time-stamped line at the end of the log pane, and in the log file when one is kept.
    // The keyboard focus, an open editor and the user's place in the pane stay as they are.
    void AppendLog(const QString& text);
    // "记录日志到文件": every line, stamped to the millisecond, into a file of LogFolder() as
    // it comes (a new file each day and past a size); remembered in the settings.
    void SetLogToFile(bool on);
    [[nodiscard]] bool IsLoggingToFile() const { return m_logFile != nullptr; }
    // The folder chosen by the user, else the program's data folder.
    [[nodiscard]] QString LogFolder() const;
    void SetLogFolder(const QString& folder);
    // The file being written; empty when none is, or before its first line.
    [[nodiscard]] QString LogFilePath() const;
    [[nodiscard]] static QString DefaultLogFolder();
    [[nodiscard]] LogPane& Log() const { return *m_logPane; }
    // How many lines the pane keeps (LogPane::DEFAULT_MAX_LINES unless changed).
    void SetMaxLogLines(int lines);
    // Whether the grid holds values that differ from the unit's last report (the change marks).
    [[nodiscard]] bool HasUnsavedEdits() const;
    // Asks for a file, then saves the log there (the pane's context menu, "保存日志…").
    void OnSaveLog();
    // Writes every line of the log, time stamps as shown, to path as UTF-8, through a
    // temporary file and a rename; false (and a log line) on failure.
    bool SaveLog(const QString& path);

    bool SetValueText(int row, const std::u16string& text) override;
    [[nodiscard]] std::u16string GetValueText(int row) const override;
    void RefreshGrid() override;

    // Reader thread: queues the event for this window's thread, which takes a trace line with
    // the next frame and anything else at once (see SerialEventQueue).
    void PostSerialEvent(int code, char* text) override;

    void SessionLog(const SessionLine& line) override;
    void SetConnectEnabled(bool enabled) override;
    void SetSaveEnabled(bool enabled) override;
    void StartSessionTimer(int periodMs) override;
    void StopSessionTimer() override;
    void SessionStateChanged(SessionState state) override;
    void ReportedValuesChanged() override;
    void ExchangeEnded(SessionOutcome outcome) override;

    // How the last exchange ended, and how many have ended since the window opened.
    [[nodiscard]] std::optional<SessionOutcome> LastExchangeOutcome() const {
        return m_lastOutcome;
    }
    [[nodiscard]] int ExchangesEnded() const { return m_exchangesEnded; }

    void OnConnect();
    void OnTimer(int timerId);
    // Owns text (malloc'd or null) and frees it. Returns 0 for every code.
    int OnSerialEvent(int code, char* text);
    void OnSave();
    void OnAbout();
    // Ask for a file, then export or import; the work itself is in the two below.
    void OnExport();
    void OnImport();
    // The work of the two, by the window's ParameterFileActions (see there).
    bool ExportParameters(const QString& path) { return m_parameterFiles.Export(path); }
    bool ImportParameters(const QString& path) { return m_parameterFiles.Import(path); }

    // While the window is open (HasSession): closing it ends the session and destroys it
    // before the catalogue goes.
    [[nodiscard]] bool HasSession() const { return m_session != nullptr; }
    [[nodiscard]] const ConfigurationSession& Session() const { return *m_session; }
    // The window's port, for its figures (frames its decoder found again after noise).
    [[nodiscard]] const SerialChannel& Channel() const { return m_channel; }
    [[nodiscard]] const SettingCatalogue& SettingItems() const { return m_settingItems; }
    [[nodiscard]] bool IsSessionTimerRunning() const { return m_sessionTimer.isActive(); }

public slots:
    void done(int result) override;
    // Enter and Esc never end the program: only closing the window does (see closeEvent).
    void accept() override {}
    void reject() override {}

protected:
    // Asks first when the grid holds unsaved edits or a save or verify is under way.
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void CreateControls();
    // A window-wide shortcut that clicks button while it is enabled.
    void AddButtonShortcut(QPushButton* button, const QKeySequence& keys);
    // The window's remembered size and place, kept on a screen there is now; the first run's
    // size fitted to the screen.
    void RestoreWindowPlace();
    // Remembers the window's size and place and the grid's column widths.
    void StoreWindowPlace();
    // A log line's argument in the window's language when it is a parameter's label or
    // choice, or a list of them joined by "、"; otherwise as it is.
    [[nodiscard]] std::u16string CatalogueTerms(const std::u16string& argument) const;
    // A line of the core's (the session's, a refused value's) in the window's language.
    [[nodiscard]] QString LineText(const SessionLine& line) const;
    // The log pane's context menu: the editing entries and "保存日志…".
    void ShowLogMenu(const QPoint& position);
    void OnChooseLogFolder();
    void OnOpenLogFolder();
    // Hands the session every event the reader has queued, in order: before the window does
    // anything of its own that logs or drives the exchange, so that lines keep their order.
    // Returns the stamp of a line logged now: after theirs, before any still to come.
    std::chrono::system_clock::time_point TakeSerialEvents();
    void DeliverSerialEvents(std::deque<QueuedSerialEvent> events);
    // Writes the lines waiting for the log file, in one go, just before the pane shows them.
    void WriteWaitingLogFileLines();
    // "09:30:00  ": a log line's stamp in the pane.
    [[nodiscard]] QString PaneStamp(std::chrono::system_clock::time_point t);
    // The pane's first line once it has dropped lines: where the whole log is.
    void UpdateDroppedNotice();
    // Whether the window may close now; asks the user when something would be lost.
    [[nodiscard]] bool ConfirmClose();
    void OnInitDialog();
    void FillPortList();
    // The port to open: the chosen entry's device name.
    [[nodiscard]] std::u16string ChosenPortName() const;
    // Lists the ports again after the hardware changed, keeping the selection by the rules
    // of UpdatePortList.
    void RefreshPortList();
    [[nodiscard]] bool EnumeratePortNames(std::vector<std::u16string>& names, bool logFailure);
    void ShowPortList(const PortListState& state);
    void BuildCatalogue();
    void SetupGrid();
    // Ends the exchange, then the session, then frees the catalogue; safe to run more than
    // once.
    void OnDestroy();
    // Marks the rows whose value differs from the unit's last report: bold value, a mark in
    // the row's fixed cell.
    void UpdateChangeMarks();

    QIcon m_icon;
    CGridCtrl* m_grid = nullptr;
    SettingCatalogue m_settingItems;
    QComboBox* m_portCombo = nullptr;
    QComboBox* m_baudCombo = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QPushButton* m_exportButton = nullptr;
    QPushButton* m_importButton = nullptr;
    QCheckBox* m_verifyCheck = nullptr;
    LogPane* m_logPane = nullptr;
    QPlainTextEdit* m_logEdit = nullptr;  // the pane's text
    std::unique_ptr<LogFileWriter> m_logFile;
    QString m_logFolder;           // chosen by the user; empty for the default
    std::string m_noticedLogPath;  // the file the pane's notice names
    // Logged, not yet written to the file: the lines the pane has not shown yet.
    std::vector<LogRecord> m_waitingFileLines;
    // The pane's stamp of the second last stamped.
    std::chrono::system_clock::time_point m_paneStampSecond{};
    QString m_paneStamp;
    // The user chose to wait for a save or verify: the window closes when it has ended.
    bool m_closeWhenIdle = false;
    QAction* m_aboutAction = nullptr;
    CaretBlinkPause* m_caretBlinkPause = nullptr;

    QString m_commandLinePort;
    PortEnumerator m_enumeratePorts;
    WindowSettings* m_settings = nullptr;
    PortListWatcher* m_portWatcher = nullptr;
    PortListState m_portList;
    // The stable names of the listed ports that have one (the last enumeration's).
    std::map<std::u16string, std::u16string> m_stableNames;
    QBasicTimer m_sessionTimer;
    // The reader's events on their way to this thread; the channel below posts into it.
    SerialEventQueue m_serialEvents;
    // Runs while trace lines stream: takes what came each frame.
    QBasicTimer m_serialFrameTimer;
    // While queued events go to the session: a wake meanwhile (a nested event loop) leaves its
    // events to the delivery under way, which takes them after its own.
    bool m_deliveringSerial = false;
    bool m_moreSerialEvents = false;
    // When the event being delivered came, which stamps the lines it logs.
    std::optional<std::chrono::system_clock::time_point> m_lineTime;
    std::optional<SessionOutcome> m_lastOutcome;
    int m_exchangesEnded = 0;
    ParameterFileActions m_parameterFiles{
        m_settingItems, *this, [this](const QString& text) { AppendLog(text); },
        [this](const SessionLine& line) { SessionLog(line); }, m_settings};
    // The channel's reader posts to this window, which outlives it; once the channel has
    // stopped nothing more arrives.
    SerialChannel m_channel{this};
    // Refers to the catalogue, this window and the channel: made after them and ended before
    // any of them goes (at the close, before the catalogue is freed). Null once closed.
    std::unique_ptr<ConfigurationSession> m_session =
        std::make_unique<ConfigurationSession>(m_settingItems, *this, *this, m_channel);
};
