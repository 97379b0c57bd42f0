#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QIcon>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/device_messages.h"
#include "link/port_enumeration.h"
#include "link/serial_event.h"
#include "settings/catalogue.h"
#include "shell/caret_blink_pause.h"

class CGridCtrl;
class QAction;
class QComboBox;
class QPlainTextEdit;
class QPushButton;

inline constexpr int COL_LABEL = 1;
inline constexpr int COL_VALUE = 2;
inline constexpr int COL_EXPLANATION = 3;

inline constexpr int TIMER_HANDSHAKE = 1;
inline constexpr int TIMER_HANDSHAKE_MS = 500;
// Ticks 1 to 30 write the handshake; tick 31 gives up.
inline constexpr int HANDSHAKE_ATTEMPTS = 30;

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

// The main window: port and baud lists, Connect and Save, the parameter grid and the log.
// The exchange with the unit (OnConnect ... OnSave) lives in link/configuration_exchange.cpp.
class CKorvanDlg : public QDialog, public ValueColumn, public SerialEventTarget {
    Q_OBJECT
public:
    // commandLinePort, when given, goes first in the port list and is selected.
    explicit CKorvanDlg(QString commandLinePort = {},
                        PortEnumerator enumeratePorts = SystemSerialPorts,
                        QWidget* parent = nullptr);
    ~CKorvanDlg() override;

    // One time-stamped line at the end of the log pane, which takes the focus.
    void AppendLog(const QString& text);

    bool SetValueText(int row, const std::u16string& text) override;
    [[nodiscard]] std::u16string GetValueText(int row) const override;
    void RefreshGrid() override;

    // Reader thread: queues the event for this window's thread.
    void PostSerialEvent(int code, char* text) override;

    void OnConnect();
    void OnTimer(int timerId);
    // Owns text (malloc'd or null) and frees it. Returns 0 for every code.
    int OnSerialEvent(int code, char* text);
    // Does not take text.
    void HandlePacket(const char* text);
    void OnSave();
    void OnAbout();

    [[nodiscard]] bool IsHandshakeTimerRunning() const { return m_handshakeTimer.isActive(); }

    // The controls and state the exchange handlers share; tests drive the window through them.
    QIcon m_icon;
    CGridCtrl* m_grid = nullptr;
    SettingCatalogue m_settingItems;
    QComboBox* m_portCombo = nullptr;
    QComboBox* m_baudCombo = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QPlainTextEdit* m_logEdit = nullptr;
    std::int32_t m_handshakeCount = 0;
    QAction* m_aboutAction = nullptr;
    CaretBlinkPause m_caretBlinkPause{CARET_BLINK_IDLE_MS};

public slots:
    void done(int result) override;

protected:
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void CreateControls();
    void OnInitDialog();
    void FillPortList();
    void BuildCatalogue();
    void SetupGrid();
    // Ends the exchange and frees the catalogue; safe to run more than once.
    void OnDestroy();

    QString m_commandLinePort;
    PortEnumerator m_enumeratePorts;
    QString m_exchangePort;  // the port Connect opened, named when the open fails
    QBasicTimer m_handshakeTimer;
};
