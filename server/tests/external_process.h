// Real components the server tests start and stop themselves (HAProxy,
// redis-server): a child process with its output in a file, free loopback
// ports, and a wait for a port to accept. Every wait is bounded in time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace quav_server::testing {

// A loopback port that was free a moment ago.
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once 127.0.0.1:port accepts a connection, within timeout.
inline bool wait_accepting(std::uint16_t port, Ms timeout = Ms(5000)) {
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(Ms(20));
    }
    return false;
}

class ExternalProcess {
public:
    // argv[0] is looked up in PATH; stdout and stderr go to output_path.
    ExternalProcess(std::vector<std::string> argv, std::string output_path)
        : argv_(std::move(argv)), output_path_(std::move(output_path)) {}
    ~ExternalProcess() { kill(SIGKILL); }
    ExternalProcess(const ExternalProcess&) = delete;
    ExternalProcess& operator=(const ExternalProcess&) = delete;

    bool start() {
        std::vector<char*> argv;
        for (std::string& arg : argv_) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0) {
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        return pid_ > 0;
    }

    // Sends sig and waits up to 5 s for the process to end.
    void kill(int sig) {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, sig);
        const auto deadline = SteadyClock::now() + Ms(5000);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (SteadyClock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        pid_ = -1;
    }

    // Sends sig and returns at once (SIGSTOP, SIGCONT).
    void signal(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }

    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1; // ended and reaped
        }
        return pid_ > 0;
    }
    std::string output() const { return read_text(output_path_); }
    // The running process's id (for /proc), -1 when none runs.
    pid_t pid() const { return pid_; }

private:
    std::vector<std::string> argv_;
    std::string output_path_;
    pid_t pid_ = -1;
};

} // namespace quav_server::testing
