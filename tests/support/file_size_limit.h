#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

// A disk that fills, without root: the process's file-size limit, with SIGXFSZ ignored so a
// write past it fails with EFBIG after writing what fits. Lifted again when it goes, as a
// freed disk would be; children started meanwhile keep the limit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    [[nodiscard]] bool Set() const { return m_set; }
    void Lift() {
        if (m_set) {
            ::setrlimit(RLIMIT_FSIZE, &m_old);
            ::signal(SIGXFSZ, m_oldHandler);
            m_set = false;
        }
    }

private:
    rlimit m_old{};
    sighandler_t m_oldHandler = SIG_DFL;
    bool m_set = false;
};

// Frees the disk of a child started under a FileSizeLimit: its limit becomes this process's.
inline bool LiftFileSizeLimit(pid_t pid) {
    rlimit own{};
    return ::getrlimit(RLIMIT_FSIZE, &own) == 0 && ::prlimit(pid, RLIMIT_FSIZE, &own, nullptr) == 0;
}
