// TLS against plain TCP, in one run: chat lines received and applied per
// second, and the latency from queue_chat_message to the server's receipt
// (p50, p99). The same source builds two programs, one on the TLS library
// (pinned to the tests' certificate) and one on the plain library; the TLS
// program runs the plain one as a child with --raw for the anchor figures,
// then measures itself and prints the rows.
//
// Run: build/<dir>/bench_tls   (needs the tests' certificates: BUILD_TESTING)
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"
#include "client_harness.h"
#include "core/runtime.h"
#include "net/outbox.h"
#include "test_server.h"

namespace {

constexpr bool kTls = QUAV_BENCH_TLS != 0;
constexpr long kLines = 400000;
constexpr int kBlockLines = 4000;
constexpr int kWakeSamples = 2000;

int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

uint64_t change_seq() {
    runtime_lock();
    const uint64_t seq = g_rt.change_seq;
    runtime_unlock();
    return seq;
}

// One accepted connection of the bench's server, plain or TLS like the
// client under measure.
class Link {
public:
    explicit Link(int fd) : fd_(fd) {
        if (!kTls) return;
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, QUAV_TLS_CERT_DIR "/server.pem");
        SSL_CTX_use_PrivateKey_file(ctx_, QUAV_TLS_CERT_DIR "/server.key", SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_accept(ssl_);
    }
    ~Link() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        close(fd_);
    }
    bool send_all(const std::string& data) {
        if (kTls) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    ssize_t receive(char* buffer, size_t capacity) {
        return kTls ? SSL_read(ssl_, buffer, static_cast<int>(capacity)) : recv(fd_, buffer, capacity, 0);
    }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

struct Figures {
    double lines_per_s = 0;
    double wake_p50_us = 0;
    double wake_p99_us = 0;
};

// Welcome, then (on go) kLines chat lines as fast as the link takes them; it
// time-stamps every LF the client sends meanwhile.
Figures measure() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 4);
    std::string block;
    for (int i = 0; i < kBlockLines; ++i) {
        block += "{\"type\":\"chat\",\"nick\":\"b\",\"text\":\"bench line " + std::to_string(i) + " \\u4f60\\u597d\",\"id\":" +
                 std::to_string(i) + ",\"ts\":1700000000}\n";
    }
    std::atomic<bool> go{false}, done{false};
    std::atomic<long> receipts{0};
    std::atomic<int64_t> last_receipt_ns{0};
    std::thread server([&] {
        const int fd = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Link link(fd);
        link.send_all("{\"type\":\"welcome\",\"online\":2,\"history\":[]}\n");
        char buffer[4096];
        // The hello first, then the throughput stream, then time stamps.
        link.receive(buffer, sizeof buffer);
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (long sent = 0; sent < kLines; sent += kBlockLines) {
            if (!link.send_all(block)) break;
        }
        while (!done) {
            const ssize_t n = link.receive(buffer, sizeof buffer);
            if (n <= 0) break;
            const int64_t at = now_ns();
            const long lfs = std::count(buffer, buffer + n, '\n');
            if (lfs > 0) {
                last_receipt_ns = at;
                receipts += lfs;
            }
        }
    });

    Figures f;
    ClientOptions o;
    o.port = ntohs(a.sin_port);
    start_client(o);
    wait_until([] { return client_state().conn_state == 2; }, 5000);
    const uint64_t seq = change_seq();
    const int64_t t0 = now_ns();
    go = true;
    wait_until([&] { return change_seq() >= seq + kLines; }, 60000);
    f.lines_per_s = kLines / ((now_ns() - t0) / 1e9);

    std::vector<double> waits;
    for (int i = 0; i < kWakeSamples; ++i) {
        const long before = receipts.load();
        const int64_t queued = now_ns();
        queue_chat_message("wake");
        while (receipts.load() == before && now_ns() - queued < 1000000000) std::this_thread::yield();
        waits.push_back((last_receipt_ns.load() - queued) / 1e3);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::sort(waits.begin(), waits.end());
    f.wake_p50_us = waits[waits.size() / 2];
    f.wake_p99_us = waits[waits.size() * 99 / 100];
    done = true;
    stop_client();
    server.join();
    close(listener);
    return f;
}

// The plain twin's figures, from its --raw output.
bool anchor_figures(const char* self, Figures* f) {
    std::string program = self;
    program = program.substr(0, program.rfind('/') + 1) + "bench_tls_plain --raw";
    FILE* p = popen(program.c_str(), "r");
    if (!p) return false;
    const int got = std::fscanf(p, "%lf %lf %lf", &f->lines_per_s, &f->wake_p50_us, &f->wake_p99_us);
    return pclose(p) == 0 && got == 3;
}

} // namespace

int main(int, char** argv) {
    if (!kTls) {
        const Figures f = measure();
        std::printf("%.1f %.2f %.2f\n", f.lines_per_s, f.wake_p50_us, f.wake_p99_us);
        return 0;
    }
    Figures plain;
    if (!anchor_figures(argv[0], &plain)) {
        std::fprintf(stderr, "bench_tls: the plain twin did not run\n");
        return 1;
    }
    const Figures tls = measure();
    print_bench_row({"tls", "TLS: chat lines received and applied per second", tls.lines_per_s, "lines/s",
                     "plain TCP, same stream", plain.lines_per_s, BenchAim::RatioAtLeast, 0.5});
    print_bench_row({"tls", "TLS: queued line to the server's receipt, p50", tls.wake_p50_us, "us",
                     "plain TCP", plain.wake_p50_us, BenchAim::None, 0});
    print_bench_row({"tls", "TLS: queued line to the server's receipt, p99", tls.wake_p99_us, "us",
                     "plain TCP", plain.wake_p99_us, BenchAim::ValueAtMost, 1000});
    return 0;
}
