// The client built with a pinned certificate: chats through a TLS front that
// shows the pinned certificate; fails cleanly, with the back-off, against
// another certificate, a plain server on the TLS port (silent or talking
// first) and noise inside the TLS stream; ends at once when stopped during
// the handshake.
#include <gtest/gtest.h>

#include "client_harness.h"
#include "core/conn_state.h"
#include "seam_platform.h"
#include "tls_client_checks.h"
#include "tls_front.h"

namespace {

const char kDropped[] = "连接已断开，正在重连...";

class TlsPinTest : public ::testing::Test {
protected:
    void SetUp() override { seam_reset(); }
    void TearDown() override {
        stop_client();
        seam_reset();
    }
};

TEST_F(TlsPinTest, ChatsThroughThePinnedCertificate) {
    TestServer room(run_bursting_room);
    ASSERT_TRUE(room.bind("127.0.0.1", 0));
    TlsFront front(tls_cert_path("server.pem"), tls_cert_path("server.key"), room.port());
    expect_chat_through("127.0.0.1", front.port());
}

TEST_F(TlsPinTest, AnotherCertificateIsAFailedConnection) {
    TestServer room([](Peer& p) { run_room(p); });
    ASSERT_TRUE(room.bind("127.0.0.1", 0));
    TlsFront front(tls_cert_path("other.pem"), tls_cert_path("other.key"), room.port());
    expect_failed_attempts("127.0.0.1", front.port(), kTextUntrusted);
    // The hello never reaches a server that did not prove its identity.
    EXPECT_TRUE(room.lines().empty());
}

// Plain servers on the TLS port: one that waits for a hello line (the
// handshake runs into the connect timeout), one that speaks first.
struct PlainCase {
    const char* name;
    TestServer::Script script;
};

class TlsPlainServerTest : public TlsPinTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(TlsPlainServerTest, IsAFailedConnection) {
    TestServer plain(GetParam().script);
    ASSERT_TRUE(plain.bind("127.0.0.1", 0));
    expect_failed_attempts("127.0.0.1", plain.port(), kTextConnectFailed);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsPlainServerTest,
                         ::testing::Values(PlainCase{"room", [](Peer& p) { run_room(p); }},
                                           PlainCase{"talker",
                                                     [](Peer& p) {
                                                         p.send("{\"type\":\"welcome\",\"online\":1}\n");
                                                         run_room(p);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsPinTest, NoiseInsideTheStreamDropsTheConnection) {
    TestServer room([](Peer& p) { run_room(p); });
    ASSERT_TRUE(room.bind("127.0.0.1", 0));
    TlsFront front(tls_cert_path("server.pem"), tls_cert_path("server.key"), room.port(), true);
    EventLog log;
    ClientOptions o;
    o.port = front.port();
    ASSERT_EQ(start_client(o), 1);
    const int dropped = log.wait_for("status", "disconnected", 8000);
    ASSERT_GE(dropped, 0);
    EXPECT_STREQ(log.at(dropped).text, kDropped);
    EXPECT_GE(front.handshakes(), 1);
    // Reconnects after the usual wait.
    EXPECT_GE(log.wait_for("status", "connecting", 4000, dropped), 0);
}

TEST_F(TlsPinTest, StopDuringTheHandshakeEndsAtOnce) {
    // Accepts and never answers the client's hello of the handshake.
    TestServer silent([](Peer& p) { p.wait_closed(20000); });
    ASSERT_TRUE(silent.bind("127.0.0.1", 0));
    ClientOptions o;
    o.port = silent.port();
    ASSERT_EQ(start_client(o), 1);
    ASSERT_TRUE(silent.wait_connections(1, 3000));
    // The client's first wait for input is the handshake's, for the answer to
    // its hello.
    ASSERT_TRUE(wait_until([] { return seam_calls(kSeamWaitReadable) > 0; }, 3000));
    const int64_t t0 = now_ms();
    stop_client();
    EXPECT_LE(now_ms() - t0, 300);
    EXPECT_EQ(client_state().conn_state, kStateDisconnected);
    EXPECT_TRUE(wait_until([&] { return silent.ended(1); }, 1000));
}

} // namespace
