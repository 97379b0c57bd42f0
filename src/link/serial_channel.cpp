#include "link/serial_channel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

constexpr std::size_t PORT_NAME_UNITS = 64;  // 63 units and the terminator
// Pause between attempts on a line that fails without hanging up, so the reader never spins.
constexpr int FAILED_LINE_PAUSE_MS = 100;
// A line that keeps failing this many times in a row is lost, not just noisy.
constexpr int FAILED_PASSES_BEFORE_LOSS = 10;

class GlobalTarget final : public SerialEventTarget {
public:
    void PostSerialEvent(int code, char* text) override { ::PostSerialEvent(code, text); }
};

GlobalTarget g_globalTarget;

SerialChannel& DefaultChannel() {
    static SerialChannel channel(&g_globalTarget);
    return channel;
}

}  // namespace

int SerialWriteTimeoutMs(std::size_t count, std::int32_t baudRate) {
    constexpr std::int64_t kCapMs = 600000;
    // 2^40 bytes take longer than the cap at any 32-bit rate; below that nothing overflows.
    if (static_cast<std::uint64_t>(count) >= (std::uint64_t{1} << 40)) {
        return static_cast<int>(kCapMs);
    }
    const std::int64_t rate = baudRate > 0 ? baudRate : 1200;
    const std::int64_t onLineMs = (static_cast<std::int64_t>(count) * 10 * 1000 + rate - 1) / rate;
    const std::int64_t bound = 2 * onLineMs + 1000;
    return static_cast<int>(std::min(bound, kCapMs));
}

SerialChannel::SerialChannel(SerialEventTarget* target) : m_target(target) {}

SerialChannel::~SerialChannel() {
    Stop();
}

void SerialChannel::Post(int code, char* text) {
    if (m_target == nullptr) {
        std::free(text);
        return;
    }
    m_target->PostSerialEvent(code, text);
}

bool SerialChannel::OpenPort() {
    const SerialOpenError error =
        m_portNameTooLong ? SerialOpenError::NoSuchDevice : m_device.Open(m_portName, m_baudRate);
    if (error != SerialOpenError::None) {
        // Stored before the post, which hands it to the front end's thread.
        m_lastOpenError.store(error);
        // A reader that was stopped while it opened reports nothing: its failure could
        // otherwise reach the front end after a newer connection started.
        if (m_running.load()) {
            Post(SERIAL_EVENT_OPEN_FAILED, nullptr);
        }
        return false;
    }
    m_handle.store(&m_device);
    return true;
}

// Hides the device from Write first, then waits for the writes that already saw it, so that
// no write reaches a closed or reused descriptor.
void SerialChannel::ClosePort() {
    m_handle.store(nullptr);
    for (int inside = m_writersInside.load(); inside != 0; inside = m_writersInside.load()) {
        m_writersInside.wait(inside);
    }
    m_device.Close();
}

void SerialChannel::LosePort(SerialLossReason reason) {
    m_lastLossReason.store(reason);
    ClosePort();
    // Once: the reader ends here, and a stop that already came wants no report.
    if (m_running.exchange(false)) {
        Post(SERIAL_EVENT_PORT_LOST, nullptr);
    }
}

void SerialChannel::ReaderThread() {
    if (!OpenPort()) {
        return;
    }
    int failedPasses = 0;
    while (m_running.load()) {
        // No time-out: the stop interrupts the wait, so an idle reader never wakes on its own.
        const SerialWaitResult wait = m_device.WaitForInput(SERIAL_WAIT_ENDLESS);
        if (wait == SerialWaitResult::Interrupted || wait == SerialWaitResult::Timeout) {
            continue;
        }
        if (wait == SerialWaitResult::HungUp) {
            LosePort(SerialLossReason::Unplugged);
            return;
        }
        if (wait == SerialWaitResult::Ready) {
            const std::ptrdiff_t got =
                m_device.Read(m_receiveBuffer.data(), m_receiveBuffer.size());
            if (got > 0) {
                failedPasses = 0;
                FeedFrameDecoder(m_decoder, m_receiveBuffer.data(), static_cast<std::size_t>(got),
                                 [this](const char* payload) {
                                     // A copy that cannot be made is posted as null, which the
                                     // receiver's JSON reader rejects.
                                     Post(SERIAL_EVENT_PACKET, ::strdup(payload));
                                 });
                m_framesRecovered.store(m_decoder.framesRecovered);
                m_framesFailed.store(m_decoder.framesFailed);
                continue;
            }
            if (got == 0) {
                continue;
            }
            // A read that fails after the wait said ready: the device has gone.
            LosePort(SerialLossReason::Unplugged);
            return;
        }
        if (++failedPasses >= FAILED_PASSES_BEFORE_LOSS) {
            LosePort(SerialLossReason::Failed);
            return;
        }
        (void)m_device.WaitForInterrupt(FAILED_LINE_PAUSE_MS);
    }
    ClosePort();
}

void SerialChannel::Start(const std::u16string& portName, std::int32_t baudRate) {
    // Only ever called after a stop; should a reader still run, it must end before its
    // std::thread is replaced.
    Stop();
    // A longer name is refused rather than cut into the name of some other port.
    m_portNameTooLong = portName.size() >= PORT_NAME_UNITS;
    m_portName = m_portNameTooLong ? std::u16string() : portName;
    m_baudRate = baudRate;
    m_lastOpenError.store(SerialOpenError::None);
    m_lastLossReason.store(SerialLossReason::None);
    // The open discards unread input, so no frame goes on from the last connection; a
    // leftover header could otherwise hold the first frames until its length had passed.
    RestartFrameDecoder(m_decoder);
    m_running.store(true);
    try {
        m_reader = std::thread(&SerialChannel::ReaderThread, this);
    } catch (const std::system_error&) {
        m_running.store(false);
        m_lastOpenError.store(SerialOpenError::Other);
        Post(SERIAL_EVENT_OPEN_FAILED, nullptr);
    }
}

void SerialChannel::Stop() {
    m_running.store(false);
    if (m_reader.joinable()) {
        // After the flag: a reader between its look at the flag and its wait finds the
        // interrupt waiting for it.
        m_device.InterruptWait();
        m_reader.join();
    }
}

SerialWriteResult SerialChannel::Write(const void* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) {
        return SerialWriteResult::Done;
    }
    m_writersInside.fetch_add(1);
    SerialWriteResult result = SerialWriteResult::NotOpen;
    if (SerialDevice* device = m_handle.load()) {
        result = device->WriteAll(bytes, count, SerialWriteTimeoutMs(count, m_baudRate));
    }
    // Every change wakes the close, which waits for the count it saw to change.
    m_writersInside.fetch_sub(1);
    m_writersInside.notify_all();
    if (result == SerialWriteResult::TimedOut) {
        m_lastLossReason.store(SerialLossReason::WriteStalled);
    } else if (result == SerialWriteResult::Failed) {
        m_lastLossReason.store(SerialLossReason::Failed);
    }
    return result;
}

SerialOpenError SerialChannel::LastOpenError() const {
    return m_lastOpenError.load();
}

SerialLossReason SerialChannel::LastLossReason() const {
    return m_lastLossReason.load();
}

std::uint64_t SerialChannel::FramesFailed() const {
    return m_framesFailed.load();
}

std::uint64_t SerialChannel::FramesRecovered() const {
    return m_framesRecovered.load();
}

void StartSerialReader(const std::u16string& portName, std::int32_t baudRate) {
    DefaultChannel().Start(portName, baudRate);
}

void StopSerialReader() {
    DefaultChannel().Stop();
}

SerialWriteResult WriteSerial(const void* bytes, std::size_t count) {
    return DefaultChannel().Write(bytes, count);
}

SerialOpenError LastSerialOpenError() {
    return DefaultChannel().LastOpenError();
}
