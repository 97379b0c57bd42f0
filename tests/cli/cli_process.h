#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

// korvan-cli as a child process: lines can be typed into its standard input, and its standard
// output and error are collected as they come.
class CliProcess {
public:
    CliProcess() = default;
    ~CliProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Reap(true);
        }
        CloseFd(m_in);
        CloseFd(m_out);
        CloseFd(m_err);
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // environment: variables to set (or replace) for the child.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment = {}) {
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        if (::pipe2(err, O_CLOEXEC) != 0) {
            for (const int fd : {in[0], in[1], out[0], out[1]}) {
                ::close(fd);
            }
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (environment.count(name) == 0) {
                envStrings.push_back(entry);
            }
        }
        for (const auto& [name, value] : environment) {
            envStrings.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int spawned =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

    // Writes one line to the program's standard input.
    void Type(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(m_in, text.data(), text.size());
    }

    // Collects output until done() holds; false when the deadline passes or the program
    // closed both outputs first.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (!Pump(deadline)) {
                return done();
            }
        }
        return true;
    }

    // Collects output until standard error holds needle; false when the deadline passes or
    // the program ends first.
    bool WaitForError(const std::string& needle, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_error.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !Pump(deadline)) {
                return m_error.find(needle) != std::string::npos;
            }
        }
        return true;
    }

    // Collects output until standard output holds needle after position from; false when the
    // deadline passes or the program ends first.
    bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                       std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_output.find(needle, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !Pump(deadline)) {
                return m_output.find(needle, from) != std::string::npos;
            }
        }
        return true;
    }

    // Collects everything until the program ends; its exit code, -1 after the deadline (the
    // program is then killed), -2 when a signal ended it.
    int Wait(std::chrono::milliseconds timeout) {
        // The end of its input: a program that reads commands ends on it.
        CloseFd(m_in);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Pump(deadline)) {
        }
        if (m_out >= 0 || m_err >= 0) {
            ::kill(m_pid, SIGKILL);
            Reap(true);
            return -1;
        }
        return Reap(true);
    }

    void Signal(int signal) {
        if (m_pid > 0) {
            ::kill(m_pid, signal);
        }
    }

    // Stops reading standard output, as a reader that has what it wanted (head) does.
    void CloseOutput() { CloseFd(m_out); }
    [[nodiscard]] pid_t Pid() const { return m_pid; }

    [[nodiscard]] const std::string& Output() const { return m_output; }
    // The read end of the program's standard output: left unread, it stalls the program.
    [[nodiscard]] int OutputFd() const { return m_out; }
    [[nodiscard]] const std::string& Error() const { return m_error; }

private:
    static void CloseFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Reads what has come; false once both pipes are closed or the deadline has passed.
    bool Pump(std::chrono::steady_clock::time_point deadline) {
        if (m_out < 0 && m_err < 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        ReadInto(fds[0], m_out, m_output);
        ReadInto(fds[1], m_err, m_error);
        return true;
    }

    static void ReadInto(const pollfd& p, int& fd, std::string& text) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            CloseFd(fd);
        }
    }

    int Reap(bool block) {
        int status = 0;
        pid_t done = 0;
        do {
            done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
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
