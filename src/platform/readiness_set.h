#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace asio {
class io_context;
}

// Many sockets that each receive a few bytes now and then, read only when the system says they
// hold something: one wait on the loop covers all of them, and each wake reports every socket
// that is readable (or closed by its peer) once. It is level-triggered: a socket with bytes left
// after a read is reported again at the next wake, so one read per report is enough. Where the
// system offers no such set, Available() is false and the caller reads each socket with the
// loop's own reads.
class ReadinessSet {
public:
    using Key = std::uint64_t;

    explicit ReadinessSet(asio::io_context& io);
    ~ReadinessSet();
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    [[nodiscard]] bool Available() const;
    // Reports the socket under the key from now on; false when it cannot be watched.
    [[nodiscard]] bool Add(std::uintptr_t socket, Key key);
    // Before the socket is closed: it is never reported again.
    void Remove(std::uintptr_t socket);
    // Calls onReady on the loop with the keys ready at each wake, until Cancel.
    void Watch(std::function<void(std::span<const Key>)> onReady);
    void Cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
