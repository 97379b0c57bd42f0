#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// True for the names serial devices take in a device folder ("ttyUSB0", "ttyACM1", "ttyS0",
// "rfcomm0"); what else comes and goes there (disks, sound, input) leaves the port list as it is.
[[nodiscard]] inline bool IsPortNodeName(std::string_view name) {
    return (name.starts_with("tty") && name.size() > 3) ||
           (name.starts_with("rfcomm") && name.size() > 6);
}

// Tells when serial device nodes appear in or go from the device folder, without reading the
// folder again and again. Linux: inotify on the folder (not its subfolders), read through a
// descriptor that a front end adds to its event loop. Windows has no such descriptor: the
// window's device-change notification tells instead, and this watch never watches.
//
// Ownership: the watch owns its descriptor and closes it on destruction; a caller that polls
// the descriptor must stop before the watch goes.
class PortWatch {
public:
    // Watches the system's device folder (/dev).
    PortWatch();
    // Watches the given folder instead, so that a test can make and remove nodes of its own.
    explicit PortWatch(const std::filesystem::path& folder);
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // False when the folder could not be watched (missing, no watches left), has gone since,
    // or the platform watches otherwise; ErrorText then says why.
    [[nodiscard]] bool IsWatching() const { return m_watch >= 0; }
    [[nodiscard]] const std::string& ErrorText() const { return m_error; }

    // Becomes readable when notices wait; -1 when the watch could not start. It stays open, and
    // the same, for the watch's whole life, even after the folder has gone. Non-blocking.
    [[nodiscard]] int Descriptor() const { return m_fd; }

    // Reads every notice that waits, without blocking. True when one of them was a port node
    // appearing or going, or notices were lost (the list must then be read again), or the
    // folder itself went (the watch then stops).
    [[nodiscard]] bool TakeChanges();

private:
    int m_fd = -1;
    int m_watch = -1;
    std::string m_error;
};
