#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

// korvan-sim as a child process: started with the given options, it prints the device it
// serves on its first line of output, which Start() waits for.
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess() { Stop(SIGKILL); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // False when the program could not be started or printed no device within 5 s. Its
    // standard error goes to logPath when given, else to ours with showLog, else nowhere.
    bool Start(const std::string& program, const std::vector<std::string>& options,
               bool showLog = false, const std::string& logPath = {}) {
        Stop(SIGKILL);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!logPath.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else if (!showLog) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        std::vector<std::string> args{program};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            m_pid = -1;
            ::close(out[0]);
            return false;
        }
        m_device.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool lineDone = false;
        while (!lineDone && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            if (::read(out[0], &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                lineDone = true;
            } else {
                m_device += c;
            }
        }
        ::close(out[0]);
        if (!lineDone || m_device.empty()) {
            Stop(SIGKILL);
            return false;
        }
        return true;
    }

    // Sends the signal and waits for the end; the exit status, or -1 when none ran.
    int Stop(int signal = SIGTERM) {
        if (m_pid <= 0) {
            return -1;
        }
        ::kill(m_pid, signal);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

    [[nodiscard]] bool Running() const { return m_pid > 0; }
    [[nodiscard]] const std::string& Device() const { return m_device; }

private:
    pid_t m_pid = -1;
    std::string m_device;
};
