// Latency from queue_chat_message to the server's receipt of the line's LF,
// with the worker's wake-up and with it switched off (test seam: the worker
// then sees the line only at the end of its 30 ms wait), in one run.
//
// Run: build/<dir>/bench_net_wake   (prints p50/p99 of both and their ratios)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"
#include "client_harness.h"
#include "net/outbox.h"
#include "seam_platform.h"

namespace {

// Both the bench threads and the receipt thread read this one monotonic clock, so a time taken on
// one may be subtracted from a time taken on the other.
int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A server that answers the hello with a welcome and time-stamps every LF.
struct ReceiptServer {
    int listener = -1;
    uint16_t port = 0;
    // Counts LFs received after the hello. The probe loop spins on it, so a change here announces
    // that last_ns is ready to read.
    std::atomic<long> lines{0};
    std::atomic<int64_t> last_ns{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    bool open() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // The address leaves the port at 0, so the kernel picks a free one; getsockname then reads
        // it back for the client to connect to.
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
        return true;
    }
    void run() {
        const int c = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool welcomed = false;
        char buffer[65536];
        // Spins on a non-blocking receive, so the receipt time is not delayed
        // by this thread's own wake-up.
        while (!stop) {
            // Zero means the peer closed and ends the thread. A negative result, normally just no
            // data yet, goes round again.
            const ssize_t n = recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) break;
            if (n < 0) continue;
            // Taken once, before the scan, so the scan's cost stays out of the latency; lines that
            // arrive in one chunk share this time.
            const int64_t at = now_ns();
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') continue;
                // The first LF ends the client's hello. It is answered and not counted, so lines
                // stays at 0 until something follows it.
                if (!welcomed) {
                    const char welcome[] = "{\"type\":\"welcome\",\"online\":1}\n";
                    // The minus one leaves the string's terminating NUL off the wire.
                    send(c, welcome, sizeof welcome - 1, MSG_NOSIGNAL);
                    welcomed = true;
                    continue;
                }
                // The time must be stored before the count goes up: the bench reads last_ns as
                // soon as it sees lines change, and in the other order it could pick up the
                // previous line's time.
                last_ns = at;
                ++lines;
            }
        }
        close(c);
    }
    ~ReceiptServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

ReceiptServer* g_server = nullptr;
// Filled by the benchmarks and read by main after they have run, for the summary and the rows.
std::map<std::string, std::pair<double, double>> g_percentiles; // name -> p50, p99 in microseconds

void BM_QueuedLineToServer(benchmark::State& state) {
    const bool wake = state.range(0) != 0;
    seam_set_wake(wake);
    // The fixed seed gives both variants the same sequence of gaps, each from 0 to 39999
    // microseconds, so they differ by the wake-up and not by the draw.
    std::mt19937 rng(7);
    std::vector<double> latencies_us;
    for (auto _ : state) {
        // A random gap longer than the worker's 30 ms wait, so the queue time
        // falls anywhere in it.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        // Read before the line is queued; read afterwards, it could already include the receipt,
        // and the loop below would then wait for a line that never comes.
        const long seen = g_server->lines.load();
        const int64_t queued = now_ns();
        queue_chat_message("latency probe");
        while (g_server->lines.load() == seen) {
        }
        const double us = static_cast<double>(g_server->last_ns.load() - queued) / 1000.0;
        latencies_us.push_back(us);
        // Manual time is in seconds. Reporting the latency itself keeps the random sleep out of
        // the benchmark's figure.
        state.SetIterationTime(us / 1e6);
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    const double p50 = latencies_us[latencies_us.size() / 2];
    // An index into the sorted samples: 500 samples give index 495, and 300 give 297.
    const double p99 = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["p50_us"] = p50;
    state.counters["p90_us"] = latencies_us[latencies_us.size() * 9 / 10];
    state.counters["p99_us"] = p99;
    state.counters["max_us"] = latencies_us.back();
    g_percentiles[wake ? "wake" : "no wake"] = {p50, p99};
    // The switch outlives this function, so it is put back on for whatever runs next.
    seam_set_wake(true);
}
BENCHMARK(BM_QueuedLineToServer)->ArgName("wake")->Arg(1)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueuedLineToServer)->ArgName("wake")->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor of this machine: one thread raises an eventfd that another
// waits on with poll (30 ms timeout), as the worker does; the same pattern
// without the network or the library.
void BM_ThreadWakeFloor(benchmark::State& state) {
    const int fd = eventfd(0, EFD_NONBLOCK);
    std::atomic<long> woken{0};
    std::atomic<int64_t> at{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30) > 0) {
                uint64_t v;
                // A successful read resets the eventfd's counter to zero, so the next poll waits
                // for a new write instead of returning at once.
                if (read(fd, &v, sizeof v) > 0) {
                    // Same order as in the server: time first, then the count that releases the
                    // spinning bench thread.
                    at = now_ns();
                    ++woken;
                }
            }
        }
    });
    std::mt19937 rng(7);
    std::vector<double> latencies_us;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        const long seen = woken.load();
        const int64_t raised = now_ns();
        const uint64_t one = 1;
        if (write(fd, &one, sizeof one) < 0) break;
        while (woken.load() == seen) {
        }
        const double us = static_cast<double>(at.load() - raised) / 1000.0;
        latencies_us.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    // Nothing is written to wake the waiter here; it sees the flag when its poll times out, within
    // about 30 ms. The descriptor is closed after the join because the waiter still polls it until
    // then.
    stop = true;
    waiter.join();
    close(fd);
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    g_percentiles["floor"] = {latencies_us[latencies_us.size() / 2], latencies_us[latencies_us.size() * 99 / 100]};
}
BENCHMARK(BM_ThreadWakeFloor)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    ReceiptServer server;
    if (!server.open()) return 1;
    g_server = &server;
    ClientOptions o;
    o.port = server.port;
    start_client(o);
    EventLog log;
    // The benchmarks spin until a line arrives, so they must not start before the connection is
    // up.
    if (log.wait_for("status", "connected", 5000) < 0) {
        std::fprintf(stderr, "bench_net_wake: the client did not connect\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_client();

    // A name whose benchmark did not run, for example because of a filter on the command line,
    // yields a pair of zeros here.
    const auto on = g_percentiles["wake"], off = g_percentiles["no wake"], floor = g_percentiles["floor"];
    std::printf("\nqueued line -> server receipt (microseconds)\n");
    std::printf("  machine floor, eventfd wake of a polling thread: p50 %8.1f   p99 %8.1f\n", floor.first, floor.second);
    std::printf("  with wake-up:    p50 %8.1f   p99 %8.1f\n", on.first, on.second);
    std::printf("  without wake-up: p50 %8.1f   p99 %8.1f\n", off.first, off.second);
    // Guards the divisions below against those zeros. As an example, 15000 us without and 50 us
    // with the wake-up would print 300x.
    if (on.first > 0 && on.second > 0)
        std::printf("  ratio without/with: p50 %.0fx, p99 %.0fx; aim p99 < 1000 us: %s\n", off.first / on.first,
                    off.second / on.second, on.second < 1000.0 ? "met" : "missed");
    std::printf("\n");
    // The same p99 is printed against two anchors: this row carries the 1000 us aim, the next one
    // is for comparison and has none.
    print_bench_row({"wake", "queued line to the server's receipt, p99", on.second, "us",
                     "a thread woken through an eventfd, p99", floor.second, BenchAim::ValueAtMost, 1000});
    print_bench_row({"wake", "queued line to the server's receipt, p99", on.second, "us",
                     "the same with the wake-up switched off, p99", off.second, BenchAim::None, 0});
    return 0;
}
