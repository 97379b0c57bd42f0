#pragma once

#include <memory>
#include <string>

// Whether a serial device can run at this rate.
[[nodiscard]] bool IsSupportedBaud(int baud);

// The rate of a terminal's settings in baud; 0 when it is none a serial device runs at.
[[nodiscard]] int SpeedToBaud(unsigned speed);

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int Get() const { return m_fd; }
    [[nodiscard]] int Release();

private:
    int m_fd = -1;
};

// The unit's end of the serial line: the master side of a pseudo-terminal, or a real serial
// device. Non-blocking.
class Line {
public:
    // A fresh pseudo-terminal in raw mode; its client end starts closed. Null on failure
    // (errorText says why).
    static std::unique_ptr<Line> OpenPseudoTerminal(std::string& errorText);

    // A serial device, raw 8N1 at the rate, held exclusively.
    static std::unique_ptr<Line> OpenDevice(const std::string& path, int baud,
                                            std::string& errorText);

    [[nodiscard]] int Fd() const { return m_fd.Get(); }
    // The path a client opens: the pseudo-terminal's client end, or the device.
    [[nodiscard]] const std::string& Path() const { return m_path; }
    [[nodiscard]] bool IsPseudoTerminal() const { return m_pseudoTerminal; }

    // The rate the line runs at: for a pseudo-terminal the one its client set last (the
    // master reads the client's settings), for a device the one it was opened with; 0 when
    // unknown.
    [[nodiscard]] int Rate() const;

    // Whether a client holds the pseudo-terminal open now (a device is always connected).
    [[nodiscard]] bool ClientPresent() const;

    // Throws away what was written towards a client that has gone, so the next client does
    // not read it: on a real line those bytes would have been lost.
    void DiscardUndelivered() const;

private:
    Line(UniqueFd fd, std::string path, bool pseudoTerminal, int deviceRate = 0)
        : m_fd(std::move(fd)),
          m_path(std::move(path)),
          m_pseudoTerminal(pseudoTerminal),
          m_deviceRate(deviceRate) {}

    UniqueFd m_fd;
    std::string m_path;
    bool m_pseudoTerminal = false;
    int m_deviceRate = 0;
};
