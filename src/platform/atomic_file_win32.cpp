/*
 * Writes the content to a new file beside the target, flushes and closes it, then moves it over
 * the target. The first error is kept in failure and stops the flush and the move that would
 * follow, after which the temporary is deleted.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/atomic_file.h"
#include "platform/system_error_win32.h"

namespace {

// Sole owner of its handle; a copy would close it twice.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { Close(); }

    [[nodiscard]] HANDLE Get() const { return m_handle; }
    [[nodiscard]] bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    // Marking the handle invalid turns a second call, such as the destructor's, into a no-op that
    // reports success.
    bool Close() {
        const bool closed = !Valid() || CloseHandle(m_handle) != 0;
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

void SetWhy(std::string* why, const std::string& path, DWORD code) {
    if (why != nullptr) {
        *why = path + ": " + SystemErrorText(code);
    }
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, std::string* why) {
    static std::atomic<unsigned> counter{0};
    const std::wstring target = WidePath(path);
    std::wstring temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(counter++);
        created = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name already taken is worth another try with the next counter value.
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    FileHandle file(created);
    if (!file.Valid()) {
        SetWhy(why, path, GetLastError());
        return false;
    }
    DWORD failure = 0;
    std::size_t done = 0;
    while (done < content.size() && failure == 0) {
        // WriteFile takes a 32-bit length, so larger content goes out in pieces of at most 1 MiB.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file.Get(), content.data() + done, chunk, &written, nullptr)) {
            failure = GetLastError();
        } else if (written == 0) {
            // Without this, a write that succeeds with no progress would loop for ever.
            failure = ERROR_WRITE_FAULT;
        }
        done += written;
    }
    if (failure == 0 && !FlushFileBuffers(file.Get())) {
        failure = GetLastError();
    }
    // The file was opened without sharing, so it must be closed before it can be moved or deleted.
    if (!file.Close() && failure == 0) {
        failure = GetLastError();
    }
    if (failure == 0 && !MoveFileExW(temporary.c_str(), target.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        failure = GetLastError();
    }
    if (failure != 0) {
        SetWhy(why, path, failure);
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}
