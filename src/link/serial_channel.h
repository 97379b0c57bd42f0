#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/frame_codec.h"
#include "link/serial_event.h"
#include "platform/serial_device.h"

// What a session needs of a serial port; the channel below is the real one, tests fake it.
class SerialLink {
public:
    virtual ~SerialLink() = default;
    // Starts reading the port; the outcome of the open arrives as a serial event.
    virtual void Start(const std::u16string& portName, std::int32_t baudRate) = 0;
    // Ends the reader and closes the port, never waiting on a blocking open or a slow driver:
    // returns within a bound, after which no event of this start reaches the target.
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

// How long Stop waits for the reader to close its port and end. That takes microseconds on a
// working driver; an open that blocks (a Bluetooth port takes seconds) or a slow cancel is left
// to finish in the background rather than hold the front end's thread.
inline constexpr int SERIAL_STOP_WAIT_MS = 250;

// One serial port and its reader thread. Several channels may run in one process, each with a
// decoder and an event target of its own. Start, Stop and Write belong to one thread (the
// front end's); the reader only posts events to the target.
//
// The reader thread shares ownership of what it touches (port, decoder, buffers) with the
// channel, and reaches the target only while the channel has not stopped it: once Stop has
// returned, no event of that reader reaches the target, so the target may go at once, and the
// channel may be destroyed while a reader still sits in a blocking open.
class SerialChannel final : public SerialLink {
public:
    // target receives this channel's events on the reader thread; null drops (and frees) them.
    explicit SerialChannel(SerialEventTarget* target);
    ~SerialChannel() override;
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    void Start(const std::u16string& portName, std::int32_t baudRate) override;
    // Returns once the reader has ended, or after SERIAL_STOP_WAIT_MS when it has not (still
    // inside a blocking open or a slow close); it then closes the port when that call returns.
    void Stop() override;
    [[nodiscard]] SerialWriteResult Write(const void* bytes, std::size_t count) override;
    [[nodiscard]] SerialOpenError LastOpenError() const override;
    [[nodiscard]] SerialLossReason LastLossReason() const override;
    // Good frames the decoder found inside the bytes a failed frame took (a false start in
    // noise), which it would have lost without searching them again; over the channel's life.
    [[nodiscard]] std::uint64_t FramesRecovered() const;
    // Whether the reader has the port open now (a successful open posts no event).
    [[nodiscard]] bool IsOpen() const;
    // Frames the decoders refused (bad CRC, oversize), over the channel's life.
    [[nodiscard]] std::uint64_t FramesFailed() const;

    // What one reader thread owns with the channel; defined in the source.
    struct Reader;

private:
    SerialEventTarget* m_target;
    // The reader of the last start, or null before the first.
    std::shared_ptr<Reader> m_reader;
    // Frames recovered by the readers before the current one.
    std::uint64_t m_framesRecoveredBefore = 0;
    std::uint64_t m_framesFailedBefore = 0;
};
