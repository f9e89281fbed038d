/*
 * Serves operator commands over a Unix-domain socket: a line goes in and the handler's answer
 * comes back. start() claims the path and begins accepting; the accept callback filters peers and
 * puts a Connection into the owner's set. A Connection then cycles through read_next, on_line and
 * a write whose completion reads again, so one command is answered before the next is taken. Its
 * pending handlers keep it alive by shared_ptr, and close() takes it out of the set.
 */
#include "admin_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accept_loop.h"

namespace quav_server {

namespace {

using asio::local::stream_protocol;

constexpr std::size_t kMaxConnections = 8;
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::chrono::seconds kIdleTimeout{60};

// True when a peer of that user may give commands.
bool trusted_peer(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel reports the user the peer had when it connected, not something the client sends;
    // a failed query counts as not trusted.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == 0 || credentials.uid == ::geteuid();
}

} // namespace

class AdminSocket::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(AdminSocket& owner, stream_protocol::socket socket)
        : owner_(owner), socket_(std::move(socket)), idle_(owner.io_) {}

    void start() {
        arm_idle();
        read_next();
    }

    // May run twice: a timeout closes the socket, and the aborted read then arrives through
    // on_line. The second erase finds nothing.
    void close() {
        asio::error_code ignored;
        socket_.close(ignored);
        idle_.cancel();
        owner_.connections_.erase(shared_from_this());
    }

private:
    // Setting a new expiry cancels the pending wait, whose handler then sees an error and does
    // nothing. The clock restarts per command line, not per byte, and runs on during the write, so
    // a client that never reads its answer is closed too.
    void arm_idle() {
        idle_.expires_after(kIdleTimeout);
        idle_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) {
                self->close();
            }
        });
    }

    void read_next() {
        // Room for 4096 bytes and the LF; 4097 bytes without an LF make the read fail, and on_line
        // closes.
        asio::async_read_until(socket_, asio::dynamic_buffer(input_, kMaxCommandBytes + 1), '\n',
                               [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                   self->on_line(ec, n);
                               });
    }

    void on_line(const asio::error_code& ec, std::size_t n) {
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
                owner_.log_("admin socket: connection closed: " + ec.message());
            }
            close();
            return;
        }
        const std::string_view line(input_.data(), n - 1);
        answer_ = owner_.handler_(line);
        answer_.push_back('\n');
        // Bytes after the LF may be a further command, which the next read finds already buffered.
        // This has to follow the handler call, as line points into input_.
        input_.erase(0, n);
        arm_idle();
        asio::async_write(socket_, asio::buffer(answer_),
                          [self = shared_from_this()](const asio::error_code& write_ec, std::size_t) {
                              if (write_ec) {
                                  self->close();
                              } else {
                                  self->read_next();
                              }
                          });
    }

    AdminSocket& owner_;
    stream_protocol::socket socket_;
    asio::steady_timer idle_;
    std::string input_;
    // A member because asio::buffer does not copy: the text has to outlive the write.
    std::string answer_;
};

AdminSocket::AdminSocket(asio::io_context& io, std::string path, Handler handler, Logger log)
    : io_(io),
      path_(std::move(path)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      acceptor_(io),
      retry_(io) {}

AdminSocket::~AdminSocket() {
    stop();
}

bool AdminSocket::start(std::string* error) {
    struct stat info {};
    // lstat looks at the path itself, so a symbolic link is refused even when it leads to a
    // socket.
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *error = "admin socket " + path_ + " exists and is not a socket";
            return false;
        }
        stream_protocol::socket probe(io_);
        asio::error_code ec;
        probe.connect(stream_protocol::endpoint(path_), ec);
        if (!ec) {
            *error = "admin socket " + path_ + " is in use by another server";
            return false;
        }
        ::unlink(path_.c_str()); // left by a server that ended without removing it
    }
    asio::error_code ec;
    acceptor_.open(stream_protocol(), ec);
    if (!ec) {
        // Created with mode 0600 from the start, not changed afterwards.
        const mode_t old_mask = ::umask(0177);
        // bind creates the file, with 0777 & ~0177 = 0600. The mask belongs to the whole process,
        // hence the restore right after.
        acceptor_.bind(stream_protocol::endpoint(path_), ec);
        ::umask(old_mask);
    }
    if (!ec && ::chmod(path_.c_str(), 0600) != 0) {
        ec = asio::error_code(errno, asio::system_category());
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        *error = "cannot create admin socket " + path_ + ": " + ec.message();
        asio::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    // Set only once the socket file is this object's own, so after a failed start stop() does not
    // remove another server's.
    listening_ = true;
    accept_next();
    return true;
}

void AdminSocket::stop() {
    if (listening_) {
        stop_accepting(acceptor_, retry_, listening_, connections_);
        ::unlink(path_.c_str());
    }
}

void AdminSocket::accept_next() {
    accept_forever(acceptor_, retry_, listening_, log_, "admin socket", [this](stream_protocol::socket socket) {
        if (!trusted_peer(socket.native_handle())) {
            log_("admin socket: refused a peer of another user");
            return;
        }
        if (connections_.size() >= kMaxConnections) {
            log_("admin socket: refused a connection, " + std::to_string(kMaxConnections) + " open");
            const std::string busy = "error " + std::to_string(kMaxConnections) + " admin connections open, try later\n";
            asio::error_code ignored;
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(busy), ignored);
            return;
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections_.insert(connection);
        connection->start();
    });
}

} // namespace quav_server
