// No allocation per received line through TLS: after the handshake, 200000
// chat lines arriving in TLS records are decrypted, split and applied by the
// worker without one malloc (the hook of alloc_hook.h counts every thread but
// the test's own). Built without sanitizers only (they own malloc).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "alloc_hook.h"
#include "client_harness.h"
#include "core/runtime.h"
#include "test_server.h"
#include "tls_front.h"

namespace {

constexpr long kLines = 200000;
constexpr int kBlockLines = 2000;

TEST(TlsAlloc, TheWorkerAllocatesNothingPerLineReceivedThroughTls) {
    std::string block;
    for (int i = 0; i < kBlockLines; ++i) {
        block += "{\"type\":\"chat\",\"nick\":\"t\",\"text\":\"through TLS " + std::to_string(i) + "\",\"id\":" +
                 std::to_string(i) + ",\"ts\":1700000000}\n";
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, tls_cert_path("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, tls_cert_path("server.key").c_str(), SSL_FILETYPE_PEM);
    uint16_t port = 0;
    const int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> go{false}, done{false};
    std::thread server([&] {
        t_test_thread = true;
        const int c = accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            const std::string welcome = "{\"type\":\"welcome\",\"online\":2,\"history\":[]}\n";
            SSL_write(ssl, welcome.data(), static_cast<int>(welcome.size()));
            while (!go && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (long sent = 0; sent < kLines && !done; sent += kBlockLines) {
                if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) break;
            }
        }
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SSL_free(ssl);
        close(c);
    });

    ClientOptions o;
    o.port = port;
    ASSERT_EQ(start_client(o), 1);
    EventLog log;
    ASSERT_GE(log.wait_for("status", "connected", 5000), 0) << client_state().last_error;
    bool applied = false;
    const long allocations = allocations_while_applying(kLines, &go, &applied);
    done = true;
    stop_client();
    server.join();
    close(listener);
    SSL_CTX_free(ctx);
    EXPECT_TRUE(applied);
    EXPECT_EQ(allocations, 0) << "allocations by the worker while it applied " << kLines << " lines through TLS";
}

} // namespace

int main(int argc, char** argv) { return alloc_test_main(argc, argv); }
