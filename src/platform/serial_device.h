#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Why a port could not be opened, in terms a user can act on.
enum class SerialOpenError {
    None,
    NoSuchDevice,      // the name names nothing (adapter absent, typo, empty name)
    Busy,              // another program holds the port
    PermissionDenied,  // the user may not open it (on Linux: not in the device's group)
    NotSerialDevice,   // it exists but is not a serial port
    Other,
};

// The one place where the operating system's error codes (errno, GetLastError) become the
// program's. Codes it does not know give Other.
[[nodiscard]] SerialOpenError SerialOpenErrorFromSystem(int code);

enum class SerialWaitResult {
    Ready,        // bytes can be read (or the read will report the failure)
    Timeout,      // nothing arrived within the bound
    Failed,       // the device reports an error
    HungUp,       // the device has gone (adapter pulled, unit's cable cut, pty master closed)
    Interrupted,  // InterruptWait was called, during the wait or before it
};

enum class SerialWriteResult {
    Done,      // every byte was handed to the driver
    NotOpen,   // no port is open: nothing was written
    TimedOut,  // the driver stopped taking bytes before the deadline (a stalled adapter)
    Failed,    // the device reported an error or has gone
};

// Why an open port stopped working, for the line that tells the user.
enum class SerialLossReason {
    None,
    Unplugged,     // hang-up or device removed
    Failed,        // an I/O error other than a hang-up
    WriteStalled,  // a write did not complete within its deadline
};

// A wait for input with no bound: it ends with input, a failure or InterruptWait.
constexpr int SERIAL_WAIT_ENDLESS = -1;

// Tests only: called by every SerialDevice::Open on the opening thread, with the name, before
// the system is asked, so that a test can hold an open as a slow driver (a Bluetooth port)
// does. Null, the default, does nothing. Set it while no open runs.
using SerialOpenHook = void (*)(std::u16string_view name);
void SetSerialOpenHook(SerialOpenHook hook);

// One serial port, opened exclusively and set to raw 8N1 at the asked rate, with no flow
// control. Owns its descriptor and closes it on destruction. Reading and waiting belong to
// one thread; WriteAll may run on another, but never concurrently with Open or Close.
// InterruptWait may run on any thread at any time, open or closed: what it signals belongs
// to the object for its whole life, not to the port, so a moved port leaves it behind.
class SerialDevice {
public:
    SerialDevice();
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;
    SerialDevice(SerialDevice&& other) noexcept;
    SerialDevice& operator=(SerialDevice&& other) noexcept;

    // A bare name ("ttyUSB0", "COM3") is a device of the system's device folder; a path is
    // used as given. A rate the platform cannot set leaves the port at its current speed,
    // as the platform's own driver would. Closes a port held before. None on success.
    [[nodiscard]] SerialOpenError Open(std::u16string_view name, std::int32_t baudRate);

    [[nodiscard]] bool IsOpen() const;

    // Waits at most timeoutMs for input, or without bound for SERIAL_WAIT_ENDLESS. Interrupted
    // consumes the interrupt that ended it.
    [[nodiscard]] SerialWaitResult WaitForInput(int timeoutMs);

    // Waits timeoutMs for InterruptWait alone, port or no port: the pause between attempts on a
    // failed line. True, with the interrupt consumed, when one came.
    [[nodiscard]] bool WaitForInterrupt(int timeoutMs);

    // Ends the current wait of either kind, or else the next one. Interrupts that no wait has
    // consumed yet count as one. On POSIX it only writes to a descriptor, so a signal handler
    // may call it too.
    void InterruptWait();

    // Reads what has arrived, without waiting: the count (0 when nothing was there), or -1
    // when the device failed or has gone.
    [[nodiscard]] std::ptrdiff_t Read(void* buffer, std::size_t capacity);

    // Writes the whole block, continuing after partial writes, giving up timeoutMs after the
    // start when the driver stops taking bytes.
    [[nodiscard]] SerialWriteResult WriteAll(const void* bytes, std::size_t count, int timeoutMs);

    // Discards unsent output first, so that the close never waits for the driver to drain.
    void Close();

private:
#ifdef _WIN32
    // The open port: its handle, the events of its overlapped operations and the wait for
    // input that may still be pending from an earlier call. On the heap, so that a pending
    // operation keeps its place when the device moves.
    struct Port;
    std::unique_ptr<Port> m_port;
    // InterruptWait's event: an auto-reset event, waited for beside the port.
    void* m_wakeEvent = nullptr;
    std::atomic<bool> m_interruptPending{false};
#else
    int m_fd = -1;
    // An eventfd (both ends the same) or a pipe, polled beside the port.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
#endif
};
