/*
 * Turns the arguments into one command line, sends it over a Unix stream socket and prints the
 * first line that comes back. Argument errors are found before the socket is opened and give
 * status 2; failures from then on go through fail() and give 1. Sending and reading share one
 * deadline, with wait_for() called before each send and recv. The usage text is built from the
 * server's own command table, so a row added there shows up here.
 */
#include "admin_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

#include "admin_commands.h"

namespace quav_server {

namespace {

constexpr int kTimeoutMs = 10000;

// Closes the socket on every return path of run_admin_client().
struct Fd {
    int value = -1;
    ~Fd() {
        if (value >= 0) {
            ::close(value);
        }
    }
};

int fail(const std::string& message) {
    std::fprintf(stderr, "quav_chat_server admin: %s\n", message.c_str());
    return 1;
}

// Waits for events on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed each round, so a poll() cut short by a signal does not extend the deadline.
        // Less than a whole millisecond left rounds down to 0 and counts as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        // A hangup or socket error also ends the wait with true; the send() or recv() that follows
        // then reports it.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

std::string admin_usage_text() {
    constexpr std::size_t kWidth = 72;
    std::string text = "usage: quav_chat_server admin --socket PATH COMMAND [ARGUMENTS...]\n"
                       "\n"
                       "Sends one command to a running server's admin socket and prints the\n"
                       "answer. Exit status 0 for an ok answer, 1 for an error answer or no\n";
    // The commands of the server's table, wrapped between them.
    std::string line = "answer, 2 for bad arguments. Commands:";
    const std::span<const AdminCommands::Command> commands = AdminCommands::commands();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string arguments = commands[i].arguments;
        const std::string item = commands[i].name + (arguments.empty() ? "" : " " + arguments) +
                                 (i + 1 < commands.size() ? "," : ".");
        // The 1 is the blank before the item. An item is never split: one that does not fit in 72
        // columns starts the next line.
        if (line.size() + 1 + item.size() > kWidth) {
            text += line + "\n";
            line = item;
        } else {
            line += " " + item;
        }
    }
    return text + line + "\n";
}

int run_admin_client(const std::vector<std::string>& args) {
    std::string socket_path;
    std::string command;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options count only before the first word of the command; after it, "--help" is simply
        // part of the text sent.
        if (command.empty() && (arg == "--help" || arg == "-h")) {
            std::fputs(admin_usage_text().c_str(), stdout);
            return 0;
        }
        if (command.empty() && arg.starts_with("--socket=")) {
            socket_path = arg.substr(9);
        } else if (command.empty() && arg == "--socket") {
            if (i + 1 == args.size()) {
                std::fputs("quav_chat_server admin: --socket needs a path\n", stderr);
                return 2;
            }
            socket_path = args[++i];
        } else {
            // The shell has already removed its quotes, so kick 'Ann Lee' arrives as kick Ann Lee,
            // which means nick Ann with reason Lee. A nick with a blank needs JSON quotes that
            // survive the shell: '"Ann Lee"'.
            command += (command.empty() ? "" : " ") + arg;
        }
    }
    if (socket_path.empty() || command.empty()) {
        std::fputs("quav_chat_server admin: needs --socket PATH and a command\n"
                   "Try 'quav_chat_server admin --help'.\n",
                   stderr);
        return 2;
    }
    if (command.find('\n') != std::string::npos || command.find('\r') != std::string::npos) {
        std::fputs("quav_chat_server admin: the command must be one line\n", stderr);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the copy below includes the terminating NUL.
    if (socket_path.size() >= sizeof address.sun_path) {
        std::fputs("quav_chat_server admin: socket path too long\n", stderr);
        return 2;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd.value < 0 || ::connect(fd.value, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail("cannot connect to " + socket_path + ": " + std::strerror(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    const std::string line = command + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!wait_for(fd.value, POLLOUT, deadline)) {
            return fail("no room to send the command");
        }
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd.value, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return fail(std::string("cannot send the command: ") + std::strerror(errno));
        }
        // send() may take only part of the line; an interrupted call counts as 0 bytes and the
        // loop tries again.
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        if (!wait_for(fd.value, POLLIN, deadline)) {
            return fail("no answer within " + std::to_string(kTimeoutMs / 1000) + " s");
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd.value, chunk, sizeof chunk, 0);
        if (n == 0) {
            return fail("the server closed the connection without an answer");
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return fail(std::string("cannot read the answer: ") + std::strerror(errno));
        }
        answer.append(chunk, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // The loop above ends only once a newline is there, so find() succeeds. Bytes after it are
    // dropped.
    answer.resize(answer.find('\n') + 1);
    std::fputs(answer.c_str(), stdout);
    return answer.starts_with("ok") ? 0 : 1;
}

} // namespace quav_server
