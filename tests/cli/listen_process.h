/*
 * Runs a program as a child process over three pipes, for tests that hold a dialogue with it.
 * Start comes first; Type then feeds the child's input, while WaitUntil and Wait drive Pump, the
 * one place where output is read. The collected texts therefore grow only during those two calls.
 * A descriptor or process id of -1 means there is nothing left to close or signal, and Reap resets
 * the id once the child is collected.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

// A program as a child with all three standard streams in the test's hands: lines can be
// typed into it, and what it writes is collected as it comes.
class InteractiveProcess {
public:
    InteractiveProcess() = default;
    // Kills and collects a child that still runs, so a test that stops early leaves no process
    // behind. The check matters: kill with -1 would signal every process it may reach.
    ~InteractiveProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
        for (int* fd : {&m_in, &m_out, &m_err}) {
            Close(*fd);
        }
    }
    InteractiveProcess(const InteractiveProcess&) = delete;
    InteractiveProcess& operator=(const InteractiveProcess&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        int err[2];
        // Close-on-exec keeps the original pipe ends out of the child, which gets only the dup2
        // copies. Were it to inherit the write end of its own input, it would never see end of
        // file there.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // The strings are complete before pointers into them are taken, since growing the vector
        // could move them.
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        // The parent then drops the child's ends; while it held a write end, reading the outputs
        // would never reach end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // The write blocks while the pipe is full, so a long line waits for the child to read.
    void Type(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(m_in, text.data(), text.size());
    }

    // Collects output until done() holds; false when the deadline passes or the program
    // closed both outputs first.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            // After the last round the condition is asked once more, as that round may have
            // brought the awaited text.
            if (!Pump(deadline)) {
                return done();
            }
        }
        return true;
    }

    // Waits for the end; the exit code, -1 after the deadline (then killed).
    int Wait(std::chrono::milliseconds timeout) {
        // Closing the input lets a child that reads to end of file finish.
        Close(m_in);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Pump(deadline)) {
        }
        // An output still open here means the child did not finish in time.
        if (m_out >= 0 || m_err >= 0) {
            ::kill(m_pid, SIGKILL);
            Reap();
            return -1;
        }
        return Reap();
    }

    void Signal(int signal) {
        if (m_pid > 0) {
            ::kill(m_pid, signal);
        }
    }

    [[nodiscard]] const std::string& Output() const { return m_output; }
    [[nodiscard]] const std::string& Error() const { return m_error; }

private:
    static void Close(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    bool Pump(std::chrono::steady_clock::time_point deadline) {
        if (m_out < 0 && m_err < 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // poll skips negative descriptors, so a closed output needs no special case.
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        // Capped at 200 ms so that the caller's condition is looked at again even while the child
        // is silent.
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200))) < 0 &&
            errno != EINTR) {
            return false;
        }
        ReadInto(fds[0], m_out, m_output);
        ReadInto(fds[1], m_err, m_error);
        return true;
    }

    static void ReadInto(const pollfd& p, int& fd, std::string& text) {
        // A hang-up is read too: the pipe may still hold data, and only a read of 0 bytes marks
        // its end.
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            Close(fd);
        }
    }

    // Gives the exit code, -2 when a signal ended the child, or -1 when waitpid failed.
    int Reap() {
        int status = 0;
        pid_t done = 0;
        do {
            done = ::waitpid(m_pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        m_pid = -1;
        if (done <= 0) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_output;
    std::string m_error;
};
