#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/serial_device.h"

namespace {

constexpr DWORD kQueueBytes = 1024;
constexpr DWORD kDefaultReadWaitMs = 100;
// An endless wait is made of ReadFile rounds this long, ended early by InterruptWait's
// cancel. Should a driver ignore the cancel, a stop still takes effect within one round.
constexpr DWORD kEndlessRoundMs = 1000;
// Without a handle for the cancel, rounds are short so that a stop takes effect within one.
constexpr DWORD kUncancellableRoundMs = 100;

class OpeningPort {
public:
    explicit OpeningPort(HANDLE handle) : m_handle(handle) {}
    ~OpeningPort() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            (void)CloseHandle(m_handle);
        }
    }
    OpeningPort(const OpeningPort&) = delete;
    OpeningPort& operator=(const OpeningPort&) = delete;
    HANDLE Release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }

private:
    HANDLE m_handle;
};

// ReadFile returns at once with whatever is queued, or waits up to waitMs for the first
// byte when nothing is. Writes have no time-out.
bool SetReadWait(HANDLE handle, DWORD waitMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = waitMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(handle, &timeouts) != FALSE;
}

// Binary 8N1 with no software or hardware flow control: XON/XOFF would swallow CRC bytes
// that happen to be 0x11 or 0x13, and a unit that leaves CTS low would block every write.
void MakeRaw(DCB& dcb) {
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
}

}  // namespace

SerialOpenError SerialOpenErrorFromSystem(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_SUCCESS:
            return SerialOpenError::None;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DEVICE_NOT_CONNECTED:
            return SerialOpenError::NoSuchDevice;
        // Windows reports a port that another program holds as access denied.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return SerialOpenError::Busy;
        case ERROR_PRIVILEGE_NOT_HELD:
            return SerialOpenError::PermissionDenied;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return SerialOpenError::NotSerialDevice;
        default:
            return SerialOpenError::Other;
    }
}

SerialDevice::SerialDevice() : m_wakeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

SerialDevice::~SerialDevice() {
    Close();
    if (m_wakeEvent != nullptr) {
        (void)CloseHandle(m_wakeEvent);
    }
    if (m_waiterThread != nullptr) {
        (void)CloseHandle(m_waiterThread);
    }
}

SerialDevice::SerialDevice(SerialDevice&& other) noexcept : SerialDevice() {
    m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
    m_lookahead = std::exchange(other.m_lookahead, -1);
    m_readTimeoutMs = std::exchange(other.m_readTimeoutMs, 0);
}

SerialDevice& SerialDevice::operator=(SerialDevice&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
        m_lookahead = std::exchange(other.m_lookahead, -1);
        m_readTimeoutMs = std::exchange(other.m_readTimeoutMs, 0);
    }
    return *this;
}

SerialOpenError SerialDevice::Open(std::u16string_view name, std::int32_t baudRate) {
    Close();
    if (name.empty() || name.find(u'\0') != std::u16string_view::npos) {
        return SerialOpenError::NoSuchDevice;
    }
    // wchar_t is UTF-16 here. Without the device prefix COM10 and above do not open.
    std::wstring path(name.begin(), name.end());
    if (path.rfind(L"\\\\", 0) != 0) {
        path.insert(0, L"\\\\.\\");
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return SerialOpenErrorFromSystem(static_cast<int>(GetLastError()));
    }
    OpeningPort opened(handle);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        return SerialOpenError::NotSerialDevice;
    }
    (void)SetupComm(handle, kQueueBytes, kQueueBytes);
    // A read without these time-outs could block for ever and hold up every stop.
    if (!SetReadWait(handle, kDefaultReadWaitMs)) {
        return SerialOpenError::Other;
    }
    m_readTimeoutMs = kDefaultReadWaitMs;

    const DWORD currentRate = dcb.BaudRate;
    MakeRaw(dcb);
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    if (!SetCommState(handle, &dcb)) {
        // The driver refuses the whole block for a rate it cannot set; keep its speed and
        // still apply the line settings.
        dcb.BaudRate = currentRate;
        (void)SetCommState(handle, &dcb);
    }
    (void)PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR);

    m_handle = opened.Release();
    return SerialOpenError::None;
}

bool SerialDevice::IsOpen() const {
    return m_handle != INVALID_HANDLE_VALUE;
}

SerialWaitResult SerialDevice::WaitForInput(int timeoutMs) {
    if (m_handle == INVALID_HANDLE_VALUE) {
        return SerialWaitResult::Failed;
    }
    if (m_lookahead >= 0) {
        return SerialWaitResult::Ready;
    }
    if (m_interruptPending.exchange(false)) {
        return SerialWaitResult::Interrupted;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(m_handle, &errors, &status)) {
        return SerialWaitResult::Failed;
    }
    if (status.cbInQue > 0) {
        return SerialWaitResult::Ready;
    }
    if (timeoutMs == 0) {
        return SerialWaitResult::Timeout;
    }
    const bool endless = timeoutMs < 0;
    // CancelSynchronousIo needs a handle of the waiting thread; the reader of a later
    // connection is another thread.
    if (m_waiterThreadId != GetCurrentThreadId()) {
        if (m_waiterThread != nullptr) {
            (void)CloseHandle(m_waiterThread);
        }
        m_waiterThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
        m_waiterThreadId = m_waiterThread != nullptr ? GetCurrentThreadId() : 0;
    }
    const DWORD waitMs = !endless                    ? static_cast<DWORD>(timeoutMs)
                         : m_waiterThread != nullptr ? kEndlessRoundMs
                                                     : kUncancellableRoundMs;
    if (waitMs != m_readTimeoutMs) {
        if (!SetReadWait(m_handle, waitMs)) {
            return SerialWaitResult::Failed;
        }
        m_readTimeoutMs = waitMs;
    }
    for (;;) {
        // Announced before the last look at the flag, so that InterruptWait either is seen
        // here or sees this read and cancels it.
        m_inRead.store(true);
        if (m_interruptPending.exchange(false)) {
            m_inRead.store(false);
            return SerialWaitResult::Interrupted;
        }
        unsigned char byte = 0;
        DWORD got = 0;
        const BOOL read = ReadFile(m_handle, &byte, 1, &got, nullptr);
        m_inRead.store(false);
        if (read && got == 1) {
            m_lookahead = byte;
        }
        if (m_interruptPending.exchange(false)) {
            return SerialWaitResult::Interrupted;
        }
        if (!read) {
            return SerialWaitResult::Failed;
        }
        if (got == 1) {
            return SerialWaitResult::Ready;
        }
        if (!endless || m_waiterThread == nullptr) {
            return SerialWaitResult::Timeout;
        }
    }
}

bool SerialDevice::WaitForInterrupt(int timeoutMs) {
    if (m_interruptPending.exchange(false)) {
        return true;
    }
    if (m_wakeEvent != nullptr) {
        (void)WaitForSingleObject(m_wakeEvent, static_cast<DWORD>(timeoutMs));
    } else {
        Sleep(static_cast<DWORD>(timeoutMs));
    }
    return m_interruptPending.exchange(false);
}

void SerialDevice::InterruptWait() {
    m_interruptPending.store(true);
    if (m_wakeEvent != nullptr) {
        (void)SetEvent(m_wakeEvent);
    }
    // The reader may have announced its read without having entered it yet: nothing to cancel
    // then, so try again until the read is under way or over.
    while (m_inRead.load()) {
        if (CancelSynchronousIo(m_waiterThread)) {
            return;
        }
        if (GetLastError() != ERROR_NOT_FOUND) {
            return;
        }
        (void)SwitchToThread();
    }
}

std::ptrdiff_t SerialDevice::Read(void* buffer, std::size_t capacity) {
    if (m_handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    if (capacity > 0 && m_lookahead >= 0) {
        out[total++] = static_cast<unsigned char>(m_lookahead);
        m_lookahead = -1;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(m_handle, &errors, &status)) {
        return total > 0 ? static_cast<std::ptrdiff_t>(total) : -1;
    }
    // Asking for no more than is queued keeps ReadFile from waiting.
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(capacity - total, static_cast<std::size_t>(status.cbInQue)));
    if (want > 0) {
        DWORD got = 0;
        if (!ReadFile(m_handle, out + total, want, &got, nullptr)) {
            return total > 0 ? static_cast<std::ptrdiff_t>(total) : -1;
        }
        total += got;
    }
    return static_cast<std::ptrdiff_t>(total);
}

bool SerialDevice::WriteAll(const void* bytes, std::size_t count) {
    if (m_handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, MAXDWORD));
        DWORD written = 0;
        if (!WriteFile(m_handle, next, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        next += written;
        count -= written;
    }
    return true;
}

void SerialDevice::Close() {
    m_lookahead = -1;
    if (m_handle == INVALID_HANDLE_VALUE) {
        return;
    }
    (void)CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE));
}
