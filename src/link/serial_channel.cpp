#include "link/serial_channel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "link/owed_answers.h"

namespace {

// Pause between attempts on a line that fails without hanging up, so the reader never spins.
constexpr int FAILED_LINE_PAUSE_MS = 100;
// A line that keeps failing this many times in a row is lost, not just noisy.
constexpr int FAILED_PASSES_BEFORE_LOSS = 10;

}  // namespace

struct SerialChannel::Reader {
    Reader(SerialEventTarget* eventTarget, std::u16string name, std::int32_t rate)
        : portName(std::move(name)), baudRate(rate), target(eventTarget) {}

    void Run();
    bool OpenPort();
    void ClosePort();
    void LosePort(SerialLossReason reason);
    void Post(int code, char* text);
    // After the decoder ran: publishes its counts and tells the target how much of the frame
    // under way is still to come, when that changed.
    void PostFrameProgress();
    // Called by the channel's Stop: from its return on, nothing reaches the target.
    void Detach();
    // Waits up to timeout for the thread to end.
    void WaitForEnd(std::chrono::milliseconds timeout);

    const std::u16string portName;
    const std::int32_t baudRate;
    SerialDevice device;
    // What Write sees: the open device, or null.
    std::atomic<SerialDevice*> handle{nullptr};
    // Writes under way; the close waits for them after hiding the device.
    std::atomic<int> writersInside{0};
    // Set before the thread starts, so that a stop during a slow open is seen after it.
    std::atomic<bool> running{true};
    std::atomic<SerialOpenError> lastOpenError{SerialOpenError::None};
    std::atomic<SerialLossReason> lastLossReason{SerialLossReason::None};
    std::atomic<std::uint64_t> framesRecovered{0};
    std::atomic<std::uint64_t> framesFailed{0};
    FrameDecoder decoder;
    std::array<std::uint8_t, 1028> receiveBuffer{};
    std::size_t bytesToComePosted = 0;

    std::mutex targetMutex;
    SerialEventTarget* target;  // guarded by targetMutex; null once detached

    std::mutex endMutex;
    std::condition_variable endChanged;
    bool ended = false;  // guarded by endMutex
};

void SerialChannel::Reader::Post(int code, char* text) {
    const std::lock_guard lock(targetMutex);
    if (target == nullptr) {
        std::free(text);
        return;
    }
    target->PostSerialEvent(code, text);
}

void SerialChannel::Reader::PostFrameProgress() {
    framesRecovered.store(decoder.framesRecovered);
    framesFailed.store(decoder.framesFailed);
    const std::size_t toCome = FrameBytesToCome(decoder);
    if (toCome == bytesToComePosted) {
        return;
    }
    bytesToComePosted = toCome;
    // A copy that cannot be made is posted as null, which the receiver ignores.
    Post(SERIAL_EVENT_FRAME_ARRIVING, ::strdup(std::to_string(toCome).c_str()));
}

void SerialChannel::Reader::Detach() {
    const std::lock_guard lock(targetMutex);
    target = nullptr;
}

void SerialChannel::Reader::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(endMutex);
    (void)endChanged.wait_for(lock, timeout, [this] { return ended; });
}

bool SerialChannel::Reader::OpenPort() {
    const SerialOpenError error = device.Open(portName, baudRate);
    if (error != SerialOpenError::None) {
        // Stored before the post, which hands it to the front end's thread.
        lastOpenError.store(error);
        // A reader that was stopped while it opened reports nothing: its failure could
        // otherwise reach the front end after a newer connection started.
        if (running.load()) {
            Post(SERIAL_EVENT_OPEN_FAILED, nullptr);
        }
        return false;
    }
    handle.store(&device);
    return true;
}

// Hides the device from Write first, then waits for the writes that already saw it, so that
// no write reaches a closed or reused descriptor.
void SerialChannel::Reader::ClosePort() {
    handle.store(nullptr);
    for (int inside = writersInside.load(); inside != 0; inside = writersInside.load()) {
        writersInside.wait(inside);
    }
    device.Close();
}

void SerialChannel::Reader::LosePort(SerialLossReason reason) {
    lastLossReason.store(reason);
    ClosePort();
    // Once: the reader ends here, and a stop that already came wants no report.
    if (running.exchange(false)) {
        Post(SERIAL_EVENT_PORT_LOST, nullptr);
    }
}

void SerialChannel::Reader::Run() {
    if (!OpenPort()) {
        return;
    }
    // A copy that cannot be made is posted as null, which the receiver's JSON reader rejects.
    const FramePayloadHandler onPayload = [this](const char* payload) {
        Post(SERIAL_EVENT_PACKET, ::strdup(payload));
    };
    int failedPasses = 0;
    while (running.load()) {
        // No time-out while no frame is under way: the stop interrupts the wait, so an idle
        // reader never wakes on its own. A frame under way may wait for its remaining bytes'
        // line time and the quiet gap; a line quiet that long is not carrying it.
        const std::size_t toCome = FrameBytesToCome(decoder);
        const SerialWaitResult wait = device.WaitForInput(
            toCome == 0 ? SERIAL_WAIT_ENDLESS : FrameGiveUpMs(toCome, baudRate));
        if (wait == SerialWaitResult::Timeout && toCome != 0) {
            AbandonFrame(decoder, onPayload);
            PostFrameProgress();
            continue;
        }
        if (wait == SerialWaitResult::Interrupted || wait == SerialWaitResult::Timeout) {
            continue;
        }
        if (wait == SerialWaitResult::HungUp) {
            LosePort(SerialLossReason::Unplugged);
            return;
        }
        if (wait == SerialWaitResult::Ready) {
            const std::ptrdiff_t got = device.Read(receiveBuffer.data(), receiveBuffer.size());
            if (got > 0) {
                failedPasses = 0;
                FeedFrameDecoder(decoder, receiveBuffer.data(), static_cast<std::size_t>(got),
                                 onPayload);
                PostFrameProgress();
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
        (void)device.WaitForInterrupt(FAILED_LINE_PAUSE_MS);
    }
    ClosePort();
}

SerialChannel::SerialChannel(SerialEventTarget* target) : m_target(target) {}

SerialChannel::~SerialChannel() {
    Stop();
}

void SerialChannel::Start(const std::u16string& portName, std::int32_t baudRate) {
    // Only ever called after a stop; should a reader still run, it is let go first.
    Stop();
    if (m_reader) {
        m_framesRecoveredBefore += m_reader->framesRecovered.load();
        m_framesFailedBefore += m_reader->framesFailed.load();
    }
    // A fresh reader, decoder included: the open discards unread input, so no frame goes on
    // from the last connection, and a reader still finishing in the background keeps its own.
    auto reader = std::make_shared<Reader>(m_target, portName, baudRate);
    m_reader = reader;
    try {
        // The thread holds the reader until it ends, whatever becomes of the channel.
        std::thread([reader] {
            reader->Run();
            const std::lock_guard lock(reader->endMutex);
            reader->ended = true;
            reader->endChanged.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        reader->running.store(false);
        reader->lastOpenError.store(SerialOpenError::Other);
        reader->Post(SERIAL_EVENT_OPEN_FAILED, nullptr);
    }
}

void SerialChannel::Stop() {
    if (!m_reader) {
        return;
    }
    Reader& reader = *m_reader;
    reader.running.store(false);
    // After the flag: a reader between its look at the flag and its wait finds the interrupt
    // waiting for it.
    reader.device.InterruptWait();
    reader.Detach();
    reader.WaitForEnd(std::chrono::milliseconds(SERIAL_STOP_WAIT_MS));
}

SerialWriteResult SerialChannel::Write(const void* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) {
        return SerialWriteResult::Done;
    }
    // A stopped reader may still hold its port for a moment; nothing more goes to it.
    if (!m_reader || !m_reader->running.load()) {
        return SerialWriteResult::NotOpen;
    }
    Reader& reader = *m_reader;
    reader.writersInside.fetch_add(1);
    SerialWriteResult result = SerialWriteResult::NotOpen;
    if (SerialDevice* device = reader.handle.load()) {
        result = device->WriteAll(bytes, count, SerialWriteTimeoutMs(count, reader.baudRate));
    }
    // Every change wakes the close, which waits for the count it saw to change.
    reader.writersInside.fetch_sub(1);
    reader.writersInside.notify_all();
    if (result == SerialWriteResult::TimedOut) {
        reader.lastLossReason.store(SerialLossReason::WriteStalled);
    } else if (result == SerialWriteResult::Failed) {
        reader.lastLossReason.store(SerialLossReason::Failed);
    }
    return result;
}

SerialOpenError SerialChannel::LastOpenError() const {
    return m_reader ? m_reader->lastOpenError.load() : SerialOpenError::None;
}

SerialLossReason SerialChannel::LastLossReason() const {
    return m_reader ? m_reader->lastLossReason.load() : SerialLossReason::None;
}

std::uint64_t SerialChannel::FramesRecovered() const {
    return m_framesRecoveredBefore + (m_reader ? m_reader->framesRecovered.load() : 0);
}

std::uint64_t SerialChannel::FramesFailed() const {
    return m_framesFailedBefore + (m_reader ? m_reader->framesFailed.load() : 0);
}

bool SerialChannel::IsOpen() const {
    return m_reader && m_reader->handle.load() != nullptr;
}
