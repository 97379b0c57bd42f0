// Times a program's start the way its user sees it: from the fork to the X server mapping its
// first top-level window, then lets it run for a while and reports its peak resident memory.
// Run it on a display where nothing else opens windows (a private Xvfb).
//   korvan_launch_timer [--hold-ms N] PROGRAM [ARGS...]
// Prints "mapped_ms=<ms> peak_rss_kib=<KiB> cpu_ms=<ms>" on standard output (cpu_ms: the
// program's CPU time over its whole run, which a loaded machine disturbs less than the wall
// clock); exit 1 when no window came.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMapDeadlineMs = 30000;

struct XcbConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbConnectionCloser>;

// Waits for the MapNotify of a top-level window (a child of the root that is not an
// override-redirect popup). False at the deadline or when the connection fails.
bool WaitForTopLevelMap(xcb_connection_t* c, xcb_window_t root, Clock::time_point deadline) {
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(raw);
                if (map->event == root && !map->override_redirect) {
                    return true;
                }
            }
        }
        if (xcb_connection_has_error(c)) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int holdMs = 1500;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--hold-ms") == 0) {
        holdMs = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--hold-ms N] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }

    const XcbConnection connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get())) {
        std::fprintf(stderr, "launch_timer: cannot open the display\n");
        return 1;
    }
    xcb_connection_t* c = connection.get();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Checked, so the mask is in place before the program starts.
    if (xcb_generic_error_t* error = xcb_request_check(
            c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))) {
        std::free(error);
        std::fprintf(stderr, "launch_timer: cannot watch the root window\n");
        return 1;
    }

    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        ::close(xcb_get_file_descriptor(c));
        ::execvp(argv[first], argv + first);
        std::perror(argv[first]);
        ::_exit(127);
    }

    const bool mapped =
        WaitForTopLevelMap(c, root, start + std::chrono::milliseconds(kMapDeadlineMs));
    const double mappedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    // Let it paint and settle, then end it; its peak RSS comes with its end.
    if (mapped) {
        ::usleep(static_cast<useconds_t>(holdMs) * 1000);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!mapped) {
        std::fprintf(stderr, "launch_timer: %s mapped no window\n", argv[first]);
        return 1;
    }
    const double cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    std::printf("mapped_ms=%.1f peak_rss_kib=%ld cpu_ms=%.1f\n", mappedMs, usage.ru_maxrss, cpuMs);
    return 0;
}
