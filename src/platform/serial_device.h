#pragma once

#include <cstddef>
#include <cstdint>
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
    Ready,    // bytes can be read (or the read will report the failure)
    Timeout,  // nothing arrived within the bound
    Failed,   // the device reports an error or has gone (adapter pulled, pty master closed)
};

// One serial port, opened exclusively and set to raw 8N1 at the asked rate, with no flow
// control. Owns its descriptor and closes it on destruction. Reading and waiting belong to
// one thread; WriteAll may run on another, but never concurrently with Open or Close.
class SerialDevice {
public:
    SerialDevice() = default;
    ~SerialDevice() { Close(); }
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;
    SerialDevice(SerialDevice&& other) noexcept;
    SerialDevice& operator=(SerialDevice&& other) noexcept;

    // A bare name ("ttyUSB0", "COM3") is a device of the system's device folder; a path is
    // used as given. A rate the platform cannot set leaves the port at its current speed,
    // as the platform's own driver would. Closes a port held before. None on success.
    [[nodiscard]] SerialOpenError Open(std::u16string_view name, std::int32_t baudRate);

    [[nodiscard]] bool IsOpen() const;

    // Waits at most timeoutMs for input.
    [[nodiscard]] SerialWaitResult WaitForInput(int timeoutMs);

    // Reads what has arrived, without waiting: the count (0 when nothing was there), or -1
    // when the device failed or has gone.
    [[nodiscard]] std::ptrdiff_t Read(void* buffer, std::size_t capacity);

    // Writes the whole block, continuing after partial writes, with no time-out. False when
    // the device failed before all of it went out.
    bool WriteAll(const void* bytes, std::size_t count);

    void Close();

private:
#ifdef _WIN32
    void* m_handle = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
    // ReadFile is the only way to wait for input on a synchronous handle; the byte that
    // ends such a wait is kept here for the next Read.
    int m_lookahead = -1;
    unsigned long m_readTimeoutMs = 0;
#else
    int m_fd = -1;
#endif
};
