#include <windows.h>

#include <string>
#include <string_view>

#include "platform/locked_append.h"
#include "platform/system_error_win32.h"

namespace {

class LockedFile {
public:
    explicit LockedFile(HANDLE handle) : m_handle(handle) {}
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() {
        if (m_locked) {
            OVERLAPPED whole{};
            UnlockFileEx(m_handle, 0, MAXDWORD, MAXDWORD, &whole);
        }
        if (m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
    }
    [[nodiscard]] HANDLE Get() const { return m_handle; }
    bool Lock() {
        OVERLAPPED whole{};
        m_locked =
            LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
        return m_locked;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    bool m_locked = false;
};

bool Fail(std::string* why, const std::string& path, DWORD code) {
    if (why != nullptr) {
        *why = path + ": " + SystemErrorText(code);
    }
    return false;
}

}  // namespace

bool AppendLocked(const std::string& path, std::string_view header, std::string_view row,
                  std::string* why) {
    // LockFileEx wants read or write data access; append access alone is refused with
    // ERROR_ACCESS_DENIED. The write goes to the end, found under the lock.
    LockedFile file(CreateFileW(WidePath(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        return Fail(why, path, GetLastError());
    }
    if (!file.Lock()) {
        return Fail(why, path, GetLastError());
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size)) {
        return Fail(why, path, GetLastError());
    }
    std::string block;
    if (size.QuadPart == 0) {
        block = header;
    }
    block += row;
    if (!SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN)) {
        return Fail(why, path, GetLastError());
    }
    // A full disk can take part of the block: what went in is taken back, so the file holds
    // the whole block or none of it and the caller writes it again later, whole.
    std::string_view rest = block;
    while (!rest.empty()) {
        DWORD written = 0;
        const bool wrote = WriteFile(file.Get(), rest.data(), static_cast<DWORD>(rest.size()),
                                     &written, nullptr) != 0;
        if (!wrote || written == 0) {
            const DWORD code = wrote ? ERROR_DISK_FULL : GetLastError();
            if (SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN)) {
                SetEndOfFile(file.Get());
            }
            return Fail(why, path, code);
        }
        rest.remove_prefix(written);
    }
    return true;
}
