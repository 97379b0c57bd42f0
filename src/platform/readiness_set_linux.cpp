#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <vector>

#include "platform/readiness_set.h"

namespace {

// Sockets taken per wake. The loop's pause lets about fifty gather; when more are ready, the
// set is still readable and the next wait returns at once.
constexpr int kEventsPerWake = 256;

}  // namespace

// An epoll descriptor of our own, level-triggered, holding the sockets; the loop waits on it as
// on any descriptor. Asio re-arms a descriptor for every wait, but here that is once a wake for
// all the sockets, where a wait per socket costs that for every packet.
struct ReadinessSet::Impl {
    explicit Impl(asio::io_context& io) : set(io) {
        const int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) {
            return;
        }
        asio::error_code ec;
        set.assign(fd, ec);
        if (ec) {
            close(fd);
        }
    }

    void Wait() {
        set.async_wait(
            asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
                if (ec) {
                    return;
                }
                const int n = epoll_wait(set.native_handle(), events.data(), kEventsPerWake, 0);
                ready.clear();
                for (int i = 0; i < n; ++i) {
                    ready.push_back(events[static_cast<std::size_t>(i)].data.u64);
                }
                if (!ready.empty()) {
                    onReady(ready);
                }
                if (set.is_open()) {
                    Wait();
                }
            });
    }

    asio::posix::stream_descriptor set;
    std::function<void(std::span<const Key>)> onReady;
    std::array<epoll_event, kEventsPerWake> events{};
    std::vector<Key> ready;
};

ReadinessSet::ReadinessSet(asio::io_context& io) : m_impl(std::make_unique<Impl>(io)) {}

ReadinessSet::~ReadinessSet() = default;

bool ReadinessSet::Available() const {
    return m_impl->set.is_open();
}

bool ReadinessSet::Add(std::uintptr_t socket, Key key) {
    if (!Available()) {
        return false;
    }
    epoll_event event{};
    // The peer's close is reported too, so the read that finds it ends the connection.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = key;
    return epoll_ctl(m_impl->set.native_handle(), EPOLL_CTL_ADD, static_cast<int>(socket),
                     &event) == 0;
}

void ReadinessSet::Remove(std::uintptr_t socket) {
    if (Available()) {
        epoll_event unused{};  // kernels before 2.6.9 want one even to remove
        epoll_ctl(m_impl->set.native_handle(), EPOLL_CTL_DEL, static_cast<int>(socket), &unused);
    }
}

void ReadinessSet::Watch(std::function<void(std::span<const Key>)> onReady) {
    if (!Available()) {
        return;
    }
    m_impl->onReady = std::move(onReady);
    m_impl->Wait();
}

void ReadinessSet::Cancel() {
    asio::error_code ec;
    m_impl->set.close(ec);
}
