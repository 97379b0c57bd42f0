/*
 * Joins a configuration session to a serial port that the page owns, standing in for the reader of
 * a native channel. Bytes enter through Feed, pass through the frame decoder in RunDecoder and
 * reach the session as packet events; the session answers by calling back into Start, Stop and
 * Write, which forward to the host. Those calls can arrive while RunDecoder is still delivering,
 * so the started flag and the link generation decide whether the remaining work still belongs to
 * the current link. Values live in one column indexed like the catalogue.
 */
#include "web/wasm/web_session.h"

#include <string>
#include <utility>

const char* SessionStateName(SessionState state) {
    switch (state) {
        case SessionState::Idle:
            return "Idle";
        case SessionState::Handshaking:
            return "Handshaking";
        case SessionState::Editing:
            return "Editing";
        case SessionState::Saving:
            return "Saving";
        case SessionState::Verifying:
            return "Verifying";
    }
    // Reached only by a value outside the listed enumerators; it reads as Idle, whereas an unknown
    // outcome below gives an empty string.
    return "Idle";
}

const char* SessionOutcomeName(SessionOutcome outcome) {
    switch (outcome) {
        case SessionOutcome::OpenFailed:
            return "OpenFailed";
        case SessionOutcome::NoAnswer:
            return "NoAnswer";
        case SessionOutcome::Saved:
            return "Saved";
        case SessionOutcome::SaveNotConfirmed:
            return "SaveNotConfirmed";
        case SessionOutcome::Verified:
            return "Verified";
        case SessionOutcome::VerifyMismatch:
            return "VerifyMismatch";
        case SessionOutcome::NoAnswerAfterSave:
            return "NoAnswerAfterSave";
        case SessionOutcome::AcknowledgedNotVerified:
            return "AcknowledgedNotVerified";
        case SessionOutcome::PortLost:
            return "PortLost";
        case SessionOutcome::CodePageUnusable:
            return "CodePageUnusable";
    }
    return "";
}

// Members are built in declaration order: the catalogue is filled first, the column takes its size
// from it, and the session comes last because it receives the catalogue and this object in three
// roles.
WebSession::WebSession(PageHost& host)
    : m_host(host),
      m_items([] {
          SettingCatalogue items;
          AppendSettingCatalogue(items);
          return items;
      }()),
      m_values(m_items.size()),
      m_session(m_items, *this, *this, *this) {}

// Stopping here, in the destructor's body, lets callbacks from the session still find every member
// and override alive.
WebSession::~WebSession() {
    m_session.Stop();
}

void WebSession::Connect(const std::u16string& portName, std::int32_t baudRate) {
    m_session.Connect(portName, baudRate, ConfigurationSession::Clock::now());
}

void WebSession::Tick() {
    const auto now = ConfigurationSession::Clock::now();
    // As the channel's reader does: a frame whose bytes stopped for its remaining line time and
    // the quiet gap is given up, and what it swallowed is searched again.
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastFed);
    // This runs before the session's own tick, so frames recovered from an abandoned one are
    // delivered before the session looks at the time.
    if (m_portStarted && FrameGivenUp(m_bytesToComeTold, m_baudRate, quiet.count())) {
        RunDecoder(
            [this](const FramePayloadHandler& onPayload) { AbandonFrame(m_decoder, onPayload); });
    }
    m_session.Tick(now);
}

void WebSession::Save() {
    m_session.Save(ConfigurationSession::Clock::now());
}

void WebSession::Feed(const std::uint8_t* bytes, std::size_t count) {
    if (!m_portStarted) {
        return;
    }
    m_lastFed = ConfigurationSession::Clock::now();
    RunDecoder([&](const FramePayloadHandler& onPayload) {
        FeedFrameDecoder(m_decoder, bytes, count, onPayload);
    });
}

void WebSession::RunDecoder(const std::function<void(const FramePayloadHandler&)>& step) {
    // The frames are taken after the decoder has run over the whole block, as the channel's
    // reader posts them: a frame that ends the exchange stops the port, which must not pull
    // the decoder out from under its own loop.
    std::vector<std::string> payloads;
    step([&payloads](const char* payload) { payloads.emplace_back(payload); });
    // The flag alone would miss a stop followed by a new start inside one event: the port is
    // started again, but the generation has gone from 1 to 3, so payloads left from the old link
    // are dropped.
    const std::uint64_t generation = m_linkGeneration;
    for (const std::string& payload : payloads) {
        if (!m_portStarted || generation != m_linkGeneration) {
            return;
        }
        m_session.OnSerialEvent(SERIAL_EVENT_PACKET, payload.c_str(),
                                ConfigurationSession::Clock::now());
    }
    // Checked again because the last payload may also have ended the link, and a restart resets
    // the decoder.
    if (!m_portStarted || generation != m_linkGeneration) {
        return;
    }
    // As the channel's reader does: the session hears how much of a frame is still to come
    // whenever that changed, so it neither asks again nor gives up while an answer arrives.
    const std::size_t toCome = FrameBytesToCome(m_decoder);
    if (toCome != m_bytesToComeTold) {
        // Stored before the call, so that a Start made from within it keeps its own reset to zero.
        m_bytesToComeTold = toCome;
        m_session.OnFrameArriving(toCome, ConfigurationSession::Clock::now());
    }
}

void WebSession::OpenFailed(SerialOpenError error) {
    if (!m_portStarted) {
        return;
    }
    // Recorded before the event, so the session can read it through LastOpenError while handling
    // the failure.
    m_openError = error;
    m_session.OnSerialEvent(SERIAL_EVENT_OPEN_FAILED, nullptr, ConfigurationSession::Clock::now());
}

void WebSession::PortLost(SerialLossReason reason) {
    if (!m_portStarted) {
        return;
    }
    m_lossReason = reason;
    m_session.OnSerialEvent(SERIAL_EVENT_PORT_LOST, nullptr, ConfigurationSession::Clock::now());
}

std::u16string WebSession::Value(std::size_t item) const {
    return item < m_values.size() ? m_values[item] : std::u16string();
}

void WebSession::SetValue(std::size_t item, const std::u16string& text) {
    if (item < m_values.size()) {
        m_values[item] = text;
    }
}

bool WebSession::SetValueText(int row, const std::u16string& text) {
    // Rows count from 1: with 5 items, row 5 is index 4 and row 6 is refused. Row 0 would wrap to
    // a huge index and is refused too.
    const auto index = static_cast<std::size_t>(row - 1);
    if (row < 1 || index >= m_values.size()) {
        return false;
    }
    m_values[index] = text;
    return true;
}

std::u16string WebSession::GetValueText(int row) const {
    const auto index = static_cast<std::size_t>(row - 1);
    return row >= 1 && index < m_values.size() ? m_values[index] : std::u16string();
}

void WebSession::Start(const std::u16string& portName, std::int32_t baudRate) {
    ++m_linkGeneration;
    // Set before the asynchronous open completes, because OpenFailed and Feed ignore calls while
    // it is false.
    m_portStarted = true;
    m_openError = SerialOpenError::None;
    m_lossReason = SerialLossReason::None;
    RestartFrameDecoder(m_decoder);
    m_bytesToComeTold = 0;
    m_baudRate = baudRate;
    m_host.OpenPort(portName, baudRate);
}

// A repeated call does nothing, so the host is asked to close once per start. The error and loss
// reasons stay readable until the next Start.
void WebSession::Stop() {
    if (!m_portStarted) {
        return;
    }
    ++m_linkGeneration;
    m_portStarted = false;
    m_host.ClosePort();
}

SerialWriteResult WebSession::Write(const void* bytes, std::size_t count) {
    if (!m_portStarted || !m_host.Write(static_cast<const std::uint8_t*>(bytes), count)) {
        return SerialWriteResult::NotOpen;
    }
    // Done means the host accepted the bytes into its queue, not that they have left the port.
    return SerialWriteResult::Done;
}
