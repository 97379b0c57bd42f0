#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/serial_device.h"

// Every operation on the port is overlapped: a wait for input is a WaitCommEvent waited for
// together with the wake event, so a stop ends it at once, and no call can block the thread
// that made it beyond the bound it asked for. Synchronous I/O on one handle is serialised by
// the system, so a blocked read would also hold up every write; overlapped I/O is not.

namespace {

std::atomic<SerialOpenHook> g_openHook{nullptr};

using Clock = std::chrono::steady_clock;

constexpr DWORD kQueueBytes = 4096;
// The input events that end a wait. EV_ERR and EV_BREAK end it too, so that a line error is
// cleared and looked at rather than left pending.
constexpr DWORD kInputEvents = EV_RXCHAR | EV_ERR | EV_BREAK;
// The pause before another look when a wait for input ends with no event (see WaitForInput).
constexpr DWORD kEmptyWaitPauseMs = 10;
// How long Close and the destructor wait for a cancelled operation to be given back.
constexpr DWORD kCancelWaitMs = 2000;
// A read of bytes already queued completes at once; this only bounds a driver that misbehaves.
constexpr DWORD kQueuedReadWaitMs = 1000;

// A manual-reset event for one kind of overlapped operation.
class Event {
public:
    Event() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (m_handle != nullptr) {
            (void)CloseHandle(m_handle);
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    [[nodiscard]] HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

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

// Binary 8N1 with no software or hardware flow control: XON/XOFF would swallow CRC bytes
// that happen to be 0x11 or 0x13, and a unit that leaves CTS or DSR low would block every
// write.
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

// The errors with which the system reports a port that has gone: a USB adapter pulled, its
// driver unloaded, the device removed while an operation was pending.
bool MeansGone(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_REMOVED:
        case ERROR_OPERATION_ABORTED:
        case ERROR_BAD_COMMAND:
        case ERROR_ACCESS_DENIED:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
        // What Wine reports once the other end of the pseudo-terminal has closed.
        case ERROR_NOT_READY:
        case ERROR_BROKEN_PIPE:
            return true;
        default:
            return false;
    }
}

SerialWaitResult WaitFailure(DWORD error) {
    return MeansGone(error) ? SerialWaitResult::HungUp : SerialWaitResult::Failed;
}

// Milliseconds left until deadline, for a wait call; INFINITE without one.
DWORD Remaining(bool endless, Clock::time_point deadline) {
    if (endless) {
        return INFINITE;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

struct SerialDevice::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Event waitEvent;
    Event readEvent;
    Event writeEvent;
    // The WaitCommEvent under way, if any: one that outlived its call is taken up by the next.
    OVERLAPPED waitOverlapped{};
    DWORD waitMask = 0;
    bool waitPending = false;

    explicit Port(HANDLE opened) : handle(opened) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Starts a WaitCommEvent: ERROR_IO_PENDING while it runs, ERROR_SUCCESS when it ended at
    // once (waitMask says with what), or the error.
    DWORD StartWait() {
        (void)ResetEvent(waitEvent.Get());
        waitOverlapped = OVERLAPPED{};
        waitOverlapped.hEvent = waitEvent.Get();
        waitMask = 0;
        if (WaitCommEvent(handle, &waitMask, &waitOverlapped)) {
            return ERROR_SUCCESS;
        }
        const DWORD error = GetLastError();
        waitPending = error == ERROR_IO_PENDING;
        return error;
    }

    // Takes up the pending WaitCommEvent once its event is set: ERROR_SUCCESS or the error.
    DWORD FinishWait() {
        waitPending = false;
        DWORD ignored = 0;
        return GetOverlappedResult(handle, &waitOverlapped, &ignored, FALSE) ? ERROR_SUCCESS
                                                                             : GetLastError();
    }

    [[nodiscard]] bool EventsMade() const {
        return waitEvent.Get() != nullptr && readEvent.Get() != nullptr &&
               writeEvent.Get() != nullptr;
    }

    // Unsent output is discarded, so the close never waits for the line to drain, and a
    // pending wait is ended and given back before its OVERLAPPED goes away. True when nothing
    // of this port is still in the system's hands.
    bool Shut() {
        (void)PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        if (waitPending) {
            // A change of the event mask ends a pending WaitCommEvent; the cancel is for
            // drivers that ignore it.
            (void)SetCommMask(handle, 0);
            (void)CancelIoEx(handle, &waitOverlapped);
        }
        (void)CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
        if (waitPending &&
            WaitForSingleObject(waitOverlapped.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) {
            return false;
        }
        waitPending = false;
        return true;
    }
};

void SetSerialOpenHook(SerialOpenHook hook) {
    g_openHook.store(hook);
}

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
}

// The port moves; the wake event and any interrupt not yet consumed stay with the object.
SerialDevice::SerialDevice(SerialDevice&& other) noexcept : SerialDevice() {
    m_port = std::move(other.m_port);
}

SerialDevice& SerialDevice::operator=(SerialDevice&& other) noexcept {
    if (this != &other) {
        Close();
        m_port = std::move(other.m_port);
    }
    return *this;
}

SerialOpenError SerialDevice::Open(std::u16string_view name, std::int32_t baudRate) {
    Close();
    if (const SerialOpenHook hook = g_openHook.load()) {
        hook(name);
    }
    if (name.empty() || name.find(u'\0') != std::u16string_view::npos) {
        return SerialOpenError::NoSuchDevice;
    }
    // wchar_t is UTF-16 here. Without the device prefix COM10 and above do not open.
    std::wstring path(name.begin(), name.end());
    if (path.rfind(L"\\\\", 0) != 0) {
        path.insert(0, L"\\\\.\\");
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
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
    // A read returns at once with what is queued; writes have no time-out of the driver's,
    // WriteAll bounds them itself. {MAXDWORD, MAXDWORD, n}, the other way to ask for
    // "what is there, or wait n ms for the first byte", is avoided: overlapped reads with it
    // never complete under Wine, and WaitCommEvent does that job here.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(handle, &timeouts)) {
        return SerialOpenError::Other;
    }
    const DWORD currentRate = dcb.BaudRate;
    MakeRaw(dcb);
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    if (!SetCommState(handle, &dcb)) {
        // The driver refuses the whole block for a rate it cannot set; keep its speed and
        // still apply the line settings.
        dcb.BaudRate = currentRate;
        (void)SetCommState(handle, &dcb);
    }
    if (!SetCommMask(handle, kInputEvents)) {
        return SerialOpenError::Other;
    }
    (void)PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR);

    auto port = std::make_unique<Port>(handle);
    if (!port->EventsMade()) {
        return SerialOpenError::Other;
    }
    (void)opened.Release();
    m_port = std::move(port);
    return SerialOpenError::None;
}

bool SerialDevice::IsOpen() const {
    return m_port != nullptr;
}

SerialWaitResult SerialDevice::WaitForInput(int timeoutMs) {
    if (!m_port) {
        return SerialWaitResult::Failed;
    }
    Port& port = *m_port;
    const bool endless = timeoutMs < 0;
    const Clock::time_point deadline =
        endless ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int round = 0;; ++round) {
        if (m_interruptPending.exchange(false)) {
            return SerialWaitResult::Interrupted;
        }
        // The wait is under way before the queue is looked at, so that a byte arriving in
        // between ends it rather than being missed.
        bool empty = false;
        if (!port.waitPending) {
            const DWORD started = port.StartWait();
            if (started == ERROR_SUCCESS || started == ERROR_OPERATION_ABORTED) {
                empty = started != ERROR_SUCCESS || port.waitMask == 0;
            } else if (started != ERROR_IO_PENDING) {
                return WaitFailure(started);
            }
        }
        // Whatever ended the last round, the queue is what counts.
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(port.handle, &errors, &status)) {
            return WaitFailure(GetLastError());
        }
        if (status.cbInQue > 0) {
            return SerialWaitResult::Ready;
        }
        if (round > 0 && !endless && Clock::now() >= deadline) {
            return SerialWaitResult::Timeout;
        }
        if (port.waitPending) {
            const HANDLE handles[2] = {port.waitEvent.Get(), m_wakeEvent};
            const DWORD count = m_wakeEvent != nullptr ? 2 : 1;
            const DWORD woke =
                WaitForMultipleObjects(count, handles, FALSE, Remaining(endless, deadline));
            if (woke == WAIT_TIMEOUT) {
                // The WaitCommEvent stays pending for the next call.
                return SerialWaitResult::Timeout;
            }
            if (woke == WAIT_OBJECT_0 + 1) {
                // The flag says whether this is an interrupt or one an earlier call took.
                continue;
            }
            if (woke != WAIT_OBJECT_0) {
                return SerialWaitResult::Failed;
            }
            const DWORD finished = port.FinishWait();
            if (finished == ERROR_SUCCESS || finished == ERROR_OPERATION_ABORTED) {
                empty = finished != ERROR_SUCCESS || port.waitMask == 0;
            } else {
                return WaitFailure(finished);
            }
        }
        if (empty) {
            // A wait that ends with no event is the driver's way of saying it cannot wait:
            // under Wine a WaitCommEvent on a pseudo-terminal ends at once, empty or
            // aborted, whenever nothing is queued. Look again after a pause that the
            // interrupt ends, so that this never spins; a port that has gone fails the look.
            const DWORD pause = std::min(kEmptyWaitPauseMs, Remaining(endless, deadline));
            if (m_wakeEvent != nullptr) {
                (void)WaitForSingleObject(m_wakeEvent, pause);
            } else {
                Sleep(pause);
            }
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
}

std::ptrdiff_t SerialDevice::Read(void* buffer, std::size_t capacity) {
    if (!m_port) {
        return -1;
    }
    Port& port = *m_port;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port.handle, &errors, &status)) {
        return -1;
    }
    // Asking for no more than is queued keeps the read from waiting.
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(capacity, static_cast<std::size_t>(status.cbInQue)));
    if (want == 0) {
        return 0;
    }
    (void)ResetEvent(port.readEvent.Get());
    OVERLAPPED overlapped{};
    overlapped.hEvent = port.readEvent.Get();
    DWORD got = 0;
    if (!ReadFile(port.handle, buffer, want, &got, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return -1;
        }
        if (WaitForSingleObject(overlapped.hEvent, kQueuedReadWaitMs) != WAIT_OBJECT_0) {
            (void)CancelIoEx(port.handle, &overlapped);
        }
        // Waits for the cancel to be given back, so the OVERLAPPED may go.
        if (!GetOverlappedResult(port.handle, &overlapped, &got, TRUE) && got == 0) {
            return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
        }
    }
    return static_cast<std::ptrdiff_t>(got);
}

SerialWriteResult SerialDevice::WriteAll(const void* bytes, std::size_t count, int timeoutMs) {
    if (!m_port) {
        return SerialWriteResult::NotOpen;
    }
    Port& port = *m_port;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, MAXDWORD));
        (void)ResetEvent(port.writeEvent.Get());
        OVERLAPPED overlapped{};
        overlapped.hEvent = port.writeEvent.Get();
        DWORD written = 0;
        bool timedOut = false;
        if (!WriteFile(port.handle, next, chunk, &written, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                return SerialWriteResult::Failed;
            }
            if (WaitForSingleObject(overlapped.hEvent, Remaining(false, deadline)) !=
                WAIT_OBJECT_0) {
                timedOut = true;
                (void)CancelIoEx(port.handle, &overlapped);
            }
            // Waits for the cancel to be given back, so the OVERLAPPED may go.
            if (!GetOverlappedResult(port.handle, &overlapped, &written, TRUE) && !timedOut) {
                return SerialWriteResult::Failed;
            }
        }
        next += written;
        count -= written;
        if (count > 0 && (timedOut || Clock::now() >= deadline)) {
            return SerialWriteResult::TimedOut;
        }
        if (written == 0 && count > 0) {
            return SerialWriteResult::Failed;
        }
    }
    return SerialWriteResult::Done;
}

void SerialDevice::Close() {
    if (!m_port) {
        return;
    }
    if (!m_port->Shut()) {
        // The system still holds a wait it never gave back: its OVERLAPPED must outlive it,
        // so the port's memory is left to it rather than freed under it.
        (void)m_port.release();
    }
    m_port.reset();
}
