#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "link/frame_codec.h"
#include "link/serial_event.h"
#include "platform/serial_device.h"

// What a session needs of a serial port; the channel below is the real one, tests fake it.
class SerialLink {
public:
    virtual ~SerialLink() = default;
    // Starts reading the port; the outcome of the open arrives as a serial event.
    virtual void Start(const std::u16string& portName, std::int32_t baudRate) = 0;
    // Ends the reader and closes the port; returns within about a second.
    virtual void Stop() = 0;
    // Writes the whole block within a deadline that follows from its size and the rate.
    [[nodiscard]] virtual SerialWriteResult Write(const void* bytes, std::size_t count) = 0;
    // Valid once SERIAL_EVENT_OPEN_FAILED has been posted for the last start.
    [[nodiscard]] virtual SerialOpenError LastOpenError() const = 0;
    // Valid once SERIAL_EVENT_PORT_LOST has been posted, or a write failed.
    [[nodiscard]] virtual SerialLossReason LastLossReason() const = 0;
};

// How long a write of count bytes may take at baudRate: twice the time on the line (10 bits a
// byte) and a second for the driver; a rate of 0 or less counts as 1200.
[[nodiscard]] int SerialWriteTimeoutMs(std::size_t count, std::int32_t baudRate);

// One serial port and its reader thread. Several channels may run in one process, each with a
// decoder and an event target of its own. Start, Stop and Write belong to one thread (the
// front end's); the reader only posts events to the target.
class SerialChannel final : public SerialLink {
public:
    // target receives this channel's events on the reader thread; null drops (and frees) them.
    explicit SerialChannel(SerialEventTarget* target);
    ~SerialChannel() override;
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    void Start(const std::u16string& portName, std::int32_t baudRate) override;
    void Stop() override;
    [[nodiscard]] SerialWriteResult Write(const void* bytes, std::size_t count) override;
    [[nodiscard]] SerialOpenError LastOpenError() const override;
    [[nodiscard]] SerialLossReason LastLossReason() const override;
    // Good frames the decoder found inside the bytes a failed frame took (a false start in
    // noise), which it would have lost without searching them again; over the channel's life.
    [[nodiscard]] std::uint64_t FramesRecovered() const;
    // Whether the reader has the port open now (a successful open posts no event).
    [[nodiscard]] bool IsOpen() const { return m_handle.load() != nullptr; }
    // Frames the decoder refused (bad CRC, oversize), over the channel's life.
    [[nodiscard]] std::uint64_t FramesFailed() const;

private:
    void ReaderThread();
    bool OpenPort();
    void LosePort(SerialLossReason reason);
    void ClosePort();
    void Post(int code, char* text);

    SerialEventTarget* m_target;
    std::u16string m_portName;
    bool m_portNameTooLong = false;
    std::int32_t m_baudRate = 0;
    SerialDevice m_device;
    // What Write sees: the open device, or null.
    std::atomic<SerialDevice*> m_handle{nullptr};
    // Writes under way; the close waits for them after hiding the device.
    std::atomic<int> m_writersInside{0};
    std::thread m_reader;
    // Set before the reader starts, so that a stop during a slow open is seen after it.
    std::atomic<bool> m_running{false};
    std::atomic<SerialOpenError> m_lastOpenError{SerialOpenError::None};
    std::atomic<SerialLossReason> m_lastLossReason{SerialLossReason::None};
    FrameDecoder m_decoder;
    std::atomic<std::uint64_t> m_framesRecovered{0};
    std::atomic<std::uint64_t> m_framesFailed{0};
    std::array<std::uint8_t, 1028> m_receiveBuffer{};
};

// The process's default channel, posting to the global serial event target: the free
// functions a single-port program can use.
void StartSerialReader(const std::u16string& portName, std::int32_t baudRate);
void StopSerialReader();
SerialWriteResult WriteSerial(const void* bytes, std::size_t count);
[[nodiscard]] SerialOpenError LastSerialOpenError();
