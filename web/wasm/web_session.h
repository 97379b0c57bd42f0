#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "link/serial_channel.h"
#include "settings/catalogue.h"

// What the page does for the session: its log, buttons, timer, grid and port. The page
// implements it in JavaScript (web_exports.cpp forwards); tests may implement it in C++.
class PageHost {
public:
    virtual ~PageHost() = default;
    virtual void Log(const SessionLine& line) = 0;
    virtual void SetConnectEnabled(bool enabled) = 0;
    virtual void SetSaveEnabled(bool enabled) = 0;
    virtual void StartTimer(int periodMs) = 0;
    virtual void StopTimer() = 0;
    virtual void StateChanged(SessionState state) = 0;
    virtual void ReportedValuesChanged() = 0;
    virtual void ExchangeEnded(SessionOutcome outcome) = 0;
    virtual void UnitReported() = 0;
    virtual void SaveRefused() = 0;
    virtual void RefreshGrid() = 0;
    // Opens the port asynchronously; a failure comes back through WebSession::OpenFailed.
    virtual void OpenPort(const std::u16string& portName, std::int32_t baudRate) = 0;
    // Closes it; nothing of that open reaches the session afterwards.
    virtual void ClosePort() = 0;
    // Queues the bytes on the open port's writer; false when no port is open.
    virtual bool Write(const std::uint8_t* bytes, std::size_t count) = 0;
};

// The page's session: the catalogue, its value column and a ConfigurationSession whose link is
// the page's port. The page reads the port and hands the bytes to Feed, which decodes them with
// the core's FrameDecoder and gives each frame to the session as the channel's reader would
// post it; the page's timer calls Tick. One thread, no blocking call.
class WebSession final : public SessionView, public ValueColumn, public SerialLink {
public:
    explicit WebSession(PageHost& host);
    ~WebSession() override;
    WebSession(const WebSession&) = delete;
    WebSession& operator=(const WebSession&) = delete;

    [[nodiscard]] const SettingCatalogue& Items() const { return m_items; }
    [[nodiscard]] ConfigurationSession& Session() { return m_session; }

    void Connect(const std::u16string& portName, std::int32_t baudRate);
    void Tick();
    void Save();
    // Bytes read from the open port.
    void Feed(const std::uint8_t* bytes, std::size_t count);
    // The page could not open the port, or lost it.
    void OpenFailed(SerialOpenError error);
    void PortLost(SerialLossReason reason);

    // The value column by catalogue item, as the grid shows it (a choice as its option text).
    [[nodiscard]] std::u16string Value(std::size_t item) const;
    void SetValue(std::size_t item, const std::u16string& text);

    // SessionView
    void SessionLog(const SessionLine& line) override { m_host.Log(line); }
    void SetConnectEnabled(bool enabled) override { m_host.SetConnectEnabled(enabled); }
    void SetSaveEnabled(bool enabled) override { m_host.SetSaveEnabled(enabled); }
    void StartSessionTimer(int periodMs) override { m_host.StartTimer(periodMs); }
    void StopSessionTimer() override { m_host.StopTimer(); }
    void SessionStateChanged(SessionState state) override { m_host.StateChanged(state); }
    void ReportedValuesChanged() override { m_host.ReportedValuesChanged(); }
    void ExchangeEnded(SessionOutcome outcome) override { m_host.ExchangeEnded(outcome); }
    void UnitReported() override { m_host.UnitReported(); }
    void SaveRefused() override { m_host.SaveRefused(); }

    // ValueColumn
    bool SetValueText(int row, const std::u16string& text) override;
    [[nodiscard]] std::u16string GetValueText(int row) const override;
    void RefreshGrid() override { m_host.RefreshGrid(); }

    // SerialLink
    void Start(const std::u16string& portName, std::int32_t baudRate) override;
    void Stop() override;
    [[nodiscard]] SerialWriteResult Write(const void* bytes, std::size_t count) override;
    [[nodiscard]] SerialOpenError LastOpenError() const override { return m_openError; }
    [[nodiscard]] SerialLossReason LastLossReason() const override { return m_lossReason; }

    // Frames the decoder refused and frames it found again inside them, for the page's figures.
    [[nodiscard]] std::uint64_t FramesFailed() const { return m_decoder.framesFailed; }
    [[nodiscard]] std::uint64_t FramesRecovered() const { return m_decoder.framesRecovered; }

private:
    // Runs the decoder (a feed, or giving up a frame) and hands the session what came of it.
    void RunDecoder(const std::function<void(const FramePayloadHandler&)>& step);

    PageHost& m_host;
    SettingCatalogue m_items;
    std::vector<std::u16string> m_values;
    FrameDecoder m_decoder;
    std::size_t m_bytesToComeTold = 0;
    ConfigurationSession::Clock::time_point m_lastFed;
    std::int32_t m_baudRate = 0;
    bool m_portStarted = false;
    // Counts starts and stops, so that frames of a feed that ended its exchange are dropped.
    std::uint64_t m_linkGeneration = 0;
    SerialOpenError m_openError = SerialOpenError::None;
    SerialLossReason m_lossReason = SerialLossReason::None;
    ConfigurationSession m_session;
};

[[nodiscard]] const char* SessionStateName(SessionState state);
[[nodiscard]] const char* SessionOutcomeName(SessionOutcome outcome);
