// A plain build given a TLS server: its hello is no handshake, the server
// closes, and the client reconnects with the usual wait; it never connects.
#include <gtest/gtest.h>

#include "client_harness.h"
#include "test_server.h"
#include "tls_front.h"

namespace {

TEST(TlsPlainClientTest, NeverConnectsAndBacksOff) {
    TestServer room([](Peer& p) { run_room(p); });
    ASSERT_TRUE(room.bind("127.0.0.1", 0));
    TlsFront front(tls_cert_path("server.pem"), tls_cert_path("server.key"), room.port());
    EventLog log;
    ClientOptions o;
    o.port = front.port();
    ASSERT_EQ(start_client(o), 1);
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        return front.accept_times().size() >= 2;
    }, 8000));
    const auto accepts = front.accept_times();
    EXPECT_GE(accepts[1] - accepts[0], 1900);
    log.drain();
    EXPECT_TRUE(log.statuses("connected").empty());
    EXPECT_EQ(front.handshakes(), 0);
    stop_client();
}

} // namespace
