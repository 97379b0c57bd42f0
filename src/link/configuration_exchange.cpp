/*
 * Runs an exchange with the unit from the dialog: open the port, ask for the settings, fill the
 * grid, send the edited values back. OnConnect starts the reader and a repeating timer, and
 * OnTimer sends a handshake per tick until a report comes or the attempts run out. The reader's
 * events enter through OnSerialEvent, which hands packets to HandlePacket; a report there stops
 * the timer and enables saving. OnSave then writes one frame, and the unit's acknowledgement
 * closes the port.
 */
#include <QComboBox>
#include <QPushButton>
#include <QString>

#include <cstdlib>
#include <vector>

#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_channel.h"
#include "shell/device_access.h"
#include "shell/korvan_dlg.h"

void CKorvanDlg::OnConnect() {
    m_connectButton->setEnabled(false);
    AppendLog(QStringLiteral("正在打开串口..."));

    // Kept in a member because a failed open is reported later, by an event, when the combo box
    // may already show another port.
    m_exchangePort = m_portCombo->currentText();
    const std::int32_t baudRate = ParseDecimal(m_baudCombo->currentText().toStdU16String());
    StartSerialReader(m_exchangePort.toStdU16String(), baudRate);

    // The first handshake goes out on the first tick, not here, which leaves the reader one
    // interval to open the port.
    m_handshakeCount = 0;
    m_handshakeTimer.start(TIMER_HANDSHAKE_MS, Qt::PreciseTimer, this);
}

void CKorvanDlg::OnTimer(int timerId) {
    if (timerId != TIMER_HANDSHAKE) {
        return;
    }
    // The last handshake also gets a full interval for its answer: with 3 attempts, ticks 1 to 3
    // send and tick 4 gives up.
    if (m_handshakeCount < HANDSHAKE_ATTEMPTS) {
        if (m_handshakeCount == 0) {
            AppendLog(QStringLiteral("正在获取参数..."));
        }
        WriteSerial(HANDSHAKE_TEXT, HANDSHAKE_LENGTH);
        ++m_handshakeCount;
    } else {
        m_handshakeTimer.stop();
        AppendLog(QStringLiteral("获取参数超时！"));
        StopSerialReader();
        m_connectButton->setEnabled(true);
    }
}

int CKorvanDlg::OnSerialEvent(int code, char* text) {
    // Owns the text from here on, so it is released on return whichever code came.
    const MallocText payload(text);
    switch (code) {
        case SERIAL_EVENT_OPEN_FAILED: {
            const SerialOpenError why = LastSerialOpenError();
            m_handshakeTimer.stop();
            m_connectButton->setEnabled(true);
            AppendLog(QStringLiteral("串口打开失败！"));
            AppendLog(OpenFailureReason(why, m_exchangePort));
            StopSerialReader();
            break;
        }
        case SERIAL_EVENT_PACKET:
            HandlePacket(payload.get());
            break;
        default:
            break;
    }
    return 0;
}

void CKorvanDlg::HandlePacket(const char* text) {
    const JsonTree message = ParseDeviceText(text);
    // Text that does not parse leaves the timer running, so the handshakes go on.
    if (!message) {
        return;
    }
    switch (JsonMemberInt(message.get(), "cmd")) {
        case CMD_REPORT:
            // Left running, the timer would keep asking and in the end close the port under the
            // user's edits.
            m_handshakeTimer.stop();
            m_saveButton->setEnabled(true);
            ApplyReport(message.get(), m_settingItems, *this);
            break;
        case CMD_SAVE:
            // The acknowledgement ends the exchange; the next one has to start from OnConnect.
            StopSerialReader();
            AppendLog(QStringLiteral("数据已保存，正在重启设备..."));
            m_connectButton->setEnabled(true);
            break;
        case CMD_TRACE:
            AppendLog(QString::fromStdU16String(TraceText(message.get())));
            break;
        default:
            break;
    }
}

void CKorvanDlg::OnSave() {
    m_saveButton->setEnabled(false);

    std::vector<std::size_t> truncatedItems;
    MallocText request = BuildSaveRequest(m_settingItems, *this, &truncatedItems);
    if (!request) {
        return;
    }
    for (std::size_t index : truncatedItems) {
        AppendLog(QString::fromStdU16String(m_settingItems[index]->label) +
                  QStringLiteral("的内容超过63字节，已截断"));
    }

    // The frame holds its own bytes, so the request can be released before the write.
    const std::vector<std::uint8_t> frame = EncodeFrame(request.get());
    request.reset();
    WriteSerial(frame.data(), frame.size());
}
