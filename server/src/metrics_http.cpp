/*
 * Serves monitoring requests over HTTP, one request per connection. Each admitted socket becomes
 * an Exchange held in exchanges_, which reads a request head, picks an answer by method and path,
 * writes it and takes itself out of the set. Pending handlers share ownership of their Exchange,
 * so it outlives its removal until the last of them has run. Its out_ string doubles as its state:
 * empty while the request is awaited, filled once an answer is under way.
 */
#include "metrics_http.h"

#include "accept_loop.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxExchanges = 16;
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::chrono::seconds kRequestTimeout{2};

// Content-Length is the size of body even when with_body is false, so a HEAD request learns the
// length a GET would have had: for "ok\n" the header says 3 and nothing follows the blank line.
std::string response(const char* status, const char* content_type, const std::string& body, bool with_body) {
    std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + content_type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (std::string_view(status).starts_with("405")) {
        text += "Allow: GET, HEAD\r\n";
    }
    text += "\r\n";
    if (with_body) {
        text += body;
    }
    return text;
}

} // namespace

class MetricsEndpoint::Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(MetricsEndpoint& owner, tcp::socket socket, std::uint64_t serial)
        : owner_(owner), socket_(std::move(socket)), timer_(owner.io_), serial_(serial) {}

    // Accept order, and whether the request is still awaited.
    std::uint64_t serial() const { return serial_; }
    bool waiting() const { return out_.empty(); }

    void start() {
        // The timer isn't cancelled when the head arrives, so the two seconds cover the whole
        // exchange, including a client that is slow to take its answer.
        timer_.expires_after(kRequestTimeout);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) {
                self->close();
            }
        });
        asio::async_read_until(socket_, asio::dynamic_buffer(head_, kMaxHeadBytes), "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                                   self->on_head(ec);
                               });
    }

    // Can run more than once for one exchange: a read cut off here comes back to on_head with an
    // error and closes again, which is harmless because erasing a missing entry does nothing. A
    // cancelled wait reports an error too, so the timer's handler then skips the close.
    void close() {
        asio::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        owner_.exchanges_.erase(shared_from_this());
    }

private:
    void on_head(const asio::error_code& ec) {
        // not_found means the buffer reached kMaxHeadBytes without the blank line that ends a
        // head.
        if (ec == asio::error::not_found) {
            answer(response("431 Request Header Fields Too Large", "text/plain; charset=utf-8", "too large\n", true));
            return;
        }
        if (ec) {
            close();
            return;
        }
        // "METHOD TARGET VERSION" up to the first CR.
        const std::string_view line(head_.data(), head_.find('\r'));
        const std::size_t first = line.find(' ');
        // For "GET /metrics?x=1 HTTP/1.1" first is 3 and second is 16, so the target is the 12
        // characters from 4 on, and cutting at the '?' leaves "/metrics". With no first space,
        // second is npos as well and the request counts as malformed.
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
            answer(response("400 Bad Request", "text/plain; charset=utf-8", "bad request\n", true));
            return;
        }
        const std::string_view method = line.substr(0, first);
        std::string_view path = line.substr(first + 1, second - first - 1);
        path = path.substr(0, path.find('?'));
        const bool head_only = method == "HEAD";
        if (method != "GET" && !head_only) {
            answer(response("405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n", true));
        } else if (path == "/metrics") {
            answer(response("200 OK", "text/plain; version=0.0.4; charset=utf-8", owner_.body_(), !head_only));
        } else if (path == "/healthz") {
            answer(response("200 OK", "text/plain; charset=utf-8", "ok\n", !head_only));
        } else if (path == "/readyz") {
            const std::string why = owner_.readiness_();
            answer(why.empty() ? response("200 OK", "text/plain; charset=utf-8", "ready\n", !head_only)
                               : response("503 Service Unavailable", "text/plain; charset=utf-8", why + "\n",
                                          !head_only));
        } else {
            answer(response("404 Not Found", "text/plain; charset=utf-8", "not found\n", !head_only));
        }
    }

    void answer(std::string text) {
        // async_write only refers to the text, so it has to stay in the member until the write
        // ends. Filling it also turns waiting() false, which keeps drop_oldest_waiting from
        // cutting off an answer.
        out_ = std::move(text);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code&, std::size_t) {
            asio::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->close();
        });
    }

    MetricsEndpoint& owner_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t serial_;
    std::string head_;
    std::string out_;
};

MetricsEndpoint::MetricsEndpoint(asio::io_context& io, tcp::endpoint listen, Body body, Readiness readiness, Logger log)
    : io_(io), listen_(listen), body_(std::move(body)), readiness_(std::move(readiness)), log_(std::move(log)),
      acceptor_(io), retry_(io) {}

MetricsEndpoint::~MetricsEndpoint() {
    stop();
}

bool MetricsEndpoint::start(std::string* error) {
    if (const asio::error_code ec = listen_on(acceptor_, listen_)) {
        *error = "cannot listen for metrics on " + listen_.address().to_string() + ":" +
                 std::to_string(listen_.port()) + ": " + ec.message();
        return false;
    }
    listening_ = true;
    accept_next();
    return true;
}

tcp::endpoint MetricsEndpoint::local_endpoint() const {
    asio::error_code ec;
    // With listen port 0 this gives the port the system chose; on failure the error is swallowed
    // and a default endpoint comes back.
    return acceptor_.local_endpoint(ec);
}

void MetricsEndpoint::stop() {
    if (listening_) {
        stop_accepting(acceptor_, retry_, listening_, exchanges_);
    }
}

void MetricsEndpoint::drop_oldest_waiting() {
    std::shared_ptr<Exchange> oldest;
    for (const std::shared_ptr<Exchange>& exchange : exchanges_) {
        if (exchange->waiting() && (!oldest || exchange->serial() < oldest->serial())) {
            oldest = exchange;
        }
    }
    // Closed only after the loop, because close erases from the set being walked.
    if (oldest) {
        oldest->close();
    }
}

void MetricsEndpoint::accept_next() {
    accept_forever(acceptor_, retry_, listening_, log_, "metrics", [this](tcp::socket socket) {
        if (exchanges_.size() >= kMaxExchanges) {
            drop_oldest_waiting();
        }
        // close erases its exchange at once, so a set that is still full means none was waiting.
        if (exchanges_.size() >= kMaxExchanges) {
            return; // all are being answered: closed unanswered, a scraper tries again
        }
        auto exchange = std::make_shared<Exchange>(*this, std::move(socket), ++accepted_);
        exchanges_.insert(exchange);
        exchange->start();
    });
}

} // namespace quav_server
