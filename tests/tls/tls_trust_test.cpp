// The client built without a pin, for an endpoint given by host name: the
// system's trust store (here the test CA, through SSL_CERT_FILE) and the host
// name decide. A certificate for the name, signed by the CA, chats; an
// expired one, one for another name and a self-signed one fail cleanly.
#include <gtest/gtest.h>

#include "client_harness.h"
#include "tls_client_checks.h"
#include "tls_front.h"

namespace {

class TlsTrustTest : public ::testing::Test {
protected:
    void TearDown() override { stop_client(); }
};

TEST_F(TlsTrustTest, ChatsThroughACertificateForTheName) {
    TestServer room(run_bursting_room);
    ASSERT_TRUE(room.bind("127.0.0.1", 0));
    TlsFront front(tls_cert_path("server.pem"), tls_cert_path("server.key"), room.port());
    expect_chat_through("localhost", front.port());
}

class TlsUntrustedTest : public TlsTrustTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsUntrustedTest, IsAFailedConnection) {
    TestServer room([](Peer& p) { run_room(p); });
    ASSERT_TRUE(room.bind("127.0.0.1", 0));
    const std::string name = GetParam();
    TlsFront front(tls_cert_path((name + ".pem").c_str()), tls_cert_path((name + ".key").c_str()), room.port());
    expect_failed_attempts("localhost", front.port(), kTextUntrusted);
    // The hello never reaches a server that did not prove its identity.
    EXPECT_TRUE(room.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsUntrustedTest, ::testing::Values("expired", "wrong_name", "other"));

} // namespace
