#include "link/serial_channel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "link/frame_codec.h"
#include "link/serial_event.h"

namespace {

constexpr std::size_t PORT_NAME_UNITS = 64;  // 63 units and the terminator
constexpr std::size_t RECEIVE_BUFFER_BYTES = 1028;
constexpr int PASS_MS = 100;

// The one channel of the process. The window's thread writes the name and rate before the
// reader thread exists and reads them again only after joining it; the reader alone opens,
// reads and closes the device.
struct Channel {
    std::u16string channelPortName;
    bool portNameTooLong = false;
    std::int32_t channelBaudRate = 0;
    SerialDevice device;
    // What WriteSerial sees: the open device, or null.
    std::atomic<SerialDevice*> channelHandle{nullptr};
    // WriteSerial calls under way; the close waits for them after hiding the device.
    std::atomic<int> writersInside{0};
    std::thread readerThread;
    // Set before the reader starts, so that a stop during a slow open is seen after it.
    std::atomic<bool> readerRunning{false};
    std::atomic<bool> fixedSleep{false};
    std::atomic<SerialOpenError> lastOpenError{SerialOpenError::None};
    std::array<std::uint8_t, RECEIVE_BUFFER_BYTES> receiveBuffer{};

    // A reader still running at exit is stopped, rather than ending the process through a
    // joinable std::thread.
    ~Channel() { StopSerialReader(); }
};

Channel channel;

bool OpenSerialPort() {
    const SerialOpenError error =
        channel.portNameTooLong
            ? SerialOpenError::NoSuchDevice
            : channel.device.Open(channel.channelPortName, channel.channelBaudRate);
    if (error != SerialOpenError::None) {
        // Stored before the post, which hands it to the window's thread.
        channel.lastOpenError.store(error);
        // A reader that was stopped while it opened reports nothing: its failure could
        // otherwise reach the window after a newer connection started.
        if (channel.readerRunning.load()) {
            PostSerialEvent(SERIAL_EVENT_OPEN_FAILED, nullptr);
        }
        return false;
    }
    channel.channelHandle.store(&channel.device);
    return true;
}

// The close runs on the reader thread after StopSerialReader has cleared the flag, while
// the window's thread, which makes every write, waits in the join: no write can be under
// way. Should a write come from elsewhere all the same, hiding the device first and then
// waiting for the writers that already saw it keeps it from writing to a closed or reused
// descriptor.
void ClosePort() {
    channel.channelHandle.store(nullptr);
    for (int inside = channel.writersInside.load(); inside != 0;
         inside = channel.writersInside.load()) {
        channel.writersInside.wait(inside);
    }
    channel.device.Close();
}

void Decode(std::ptrdiff_t count) {
    DecodeFrameBytes(channel.receiveBuffer.data(), static_cast<std::uint16_t>(count));
}

void ReadPass() {
    using Clock = std::chrono::steady_clock;
    if (channel.fixedSleep.load()) {
        const std::ptrdiff_t got =
            channel.device.Read(channel.receiveBuffer.data(), channel.receiveBuffer.size());
        if (got > 0) {
            Decode(got);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PASS_MS));
        return;
    }
    const Clock::time_point passEnd = Clock::now() + std::chrono::milliseconds(PASS_MS);
    if (channel.device.WaitForInput(PASS_MS) == SerialWaitResult::Ready) {
        const std::ptrdiff_t got =
            channel.device.Read(channel.receiveBuffer.data(), channel.receiveBuffer.size());
        if (got > 0) {
            Decode(got);
            return;
        }
    }
    // A line that has hung up or fails polls ready at once for ever; a pass that got
    // nothing therefore lasts its full 100 ms (after a time-out this returns at once).
    std::this_thread::sleep_until(passEnd);
}

void SerialReaderThread() {
    if (!OpenSerialPort()) {
        return;
    }
    while (channel.readerRunning.load()) {
        ReadPass();
    }
    ClosePort();
}

}  // namespace

void StartSerialReader(const std::u16string& portName, std::int32_t baudRate) {
    // Only ever called after a stop; should a reader still run, it must end before its
    // std::thread is replaced.
    StopSerialReader();
    // A longer name is refused rather than cut into the name of some other port.
    channel.portNameTooLong = portName.size() >= PORT_NAME_UNITS;
    channel.channelPortName = channel.portNameTooLong ? std::u16string() : portName;
    channel.channelBaudRate = baudRate;
    channel.lastOpenError.store(SerialOpenError::None);
    channel.readerRunning.store(true);
    try {
        channel.readerThread = std::thread(SerialReaderThread);
    } catch (const std::system_error&) {
        channel.readerRunning.store(false);
        channel.lastOpenError.store(SerialOpenError::Other);
        PostSerialEvent(SERIAL_EVENT_OPEN_FAILED, nullptr);
    }
}

void StopSerialReader() {
    channel.readerRunning.store(false);
    if (channel.readerThread.joinable()) {
        channel.readerThread.join();
    }
}

void WriteSerial(const void* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) {
        return;
    }
    channel.writersInside.fetch_add(1);
    if (SerialDevice* device = channel.channelHandle.load()) {
        (void)device->WriteAll(bytes, count);
    }
    if (channel.writersInside.fetch_sub(1) == 1) {
        channel.writersInside.notify_all();
    }
}

SerialOpenError LastSerialOpenError() {
    return channel.lastOpenError.load();
}

void SetSerialReaderFixedSleep(bool on) {
    channel.fixedSleep.store(on);
}
