// Test peers for the socket tests: the real quav_chat_server binary run as a
// child process on an ephemeral loopback port, and a blocking line client.
// Every wait is bounded in time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quav_server::testing {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Reads a whole file; empty when missing.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text's lines, without their LFs.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs the binary with its stderr in a file (a pipe nobody drains could
// block the server's logging).
class ServerProcess {
public:
    ServerProcess(std::vector<std::string> args, std::string log_path)
        : args_(std::move(args)), log_path_(std::move(log_path)) {}
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server and waits up to 5 s for its "listening on" line; the
    // port it reports, or 0.
    std::uint16_t start() {
        std::vector<char*> argv;
        std::string program = QUAV_CHAT_SERVER_PATH;
        argv.push_back(program.data());
        for (std::string& arg : args_) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log_fd < 0) {
            return 0;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(log_fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(log_fd);
        const auto deadline = SteadyClock::now() + Ms(5000);
        while (SteadyClock::now() < deadline) {
            const std::string log = read_text(log_path_);
            std::smatch match;
            if (std::regex_search(log, match, std::regex(R"(listening on (127\.0\.0\.1|\[[0-9a-f:]+\]):(\d+)[^\n]*\n)"))) {
                return static_cast<std::uint16_t>(std::stoi(match[2].str()));
            }
            std::this_thread::sleep_for(Ms(10));
        }
        return 0;
    }

    // Sends sig and waits up to 5 s; the exit status, or -1 if it did not
    // exit normally in time.
    int stop(int sig) {
        signal(sig);
        return wait_exit(Ms(5000));
    }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Waits up to timeout for the process to end; its exit status, or -1 if
    // it did not exit normally in time.
    int wait_exit(Ms timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        return -1;
    }

    // True while the process has not ended (one that ended is reaped).
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1;
        }
        return pid_ > 0;
    }

    std::string log() const { return read_text(log_path_); }

private:
    std::vector<std::string> args_;
    std::string log_path_;
    pid_t pid_ = -1;
};

class LineClient {
public:
    // Connects to 127.0.0.1:port; receive_buffer > 0 shrinks the socket's
    // receive buffer first; source, a loopback address such as "127.0.0.2",
    // is the address to connect from (default 127.0.0.1).
    explicit LineClient(std::uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
        // Not inherited by a server the test starts later, which would keep it open.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LineClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return connected_; }
    // The port this end of the connection is bound to.
    int local_port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

    // Sends all bytes, waiting at most timeout for room; false on error.
    bool send_all(const std::string& data, Ms timeout = Ms(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        std::size_t sent = 0;
        while (sent < data.size()) {
            pollfd p{fd_, POLLOUT, 0};
            const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return true;
    }

    // The next line without its LF, or nothing when none came within timeout
    // or the connection ended.
    std::optional<std::string> read_line(Ms timeout = Ms(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            const std::size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // The next line whose text contains needle, skipping others.
    std::optional<std::string> read_line_with(const std::string& needle, Ms timeout = Ms(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now());
            std::optional<std::string> line = read_line(left > Ms(0) ? left : Ms(0));
            if (!line || line->find(needle) != std::string::npos) {
                return line;
            }
        }
    }

    // True once the peer has closed (end of stream or reset) within timeout;
    // data still arriving is read and dropped.
    bool wait_closed(Ms timeout = Ms(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        while (!closed_) {
            if (!fill(deadline) && !closed_) {
                return false;
            }
            buffer_.clear();
        }
        return true;
    }

private:
    // Reads what is there; false on timeout or when the connection ended.
    bool fill(SteadyClock::time_point deadline) {
        if (closed_) {
            return false;
        }
        const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

} // namespace quav_server::testing
