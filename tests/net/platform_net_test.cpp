// The platform layer's socket calls that the worker relies on: the combined
// wait for input or the wake-up signal, and sends on a reset connection
// (which must fail without raising SIGPIPE in the host).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "test_server.h"

namespace {

// A client socket connected through the platform calls.
PlatSocket connect_to(const TestServer& server) {
    char port[16];
    std::snprintf(port, sizeof port, "%d", server.port());
    PlatAddrList* list = plat_resolve("127.0.0.1", port);
    if (!list) return PLAT_NO_SOCKET;
    PlatAddr* a = plat_addr_first(list);
    PlatSocket s = plat_socket_open(a);
    PlatIo io = plat_connect_start(s, a);
    while (io == PLAT_IO_WOULD_BLOCK) {
        const PlatWait w = plat_wait_connected(s, 100);
        if (w == PLAT_WAIT_READY) io = PLAT_IO_DONE;
        if (w == PLAT_WAIT_ERROR || w == PLAT_WAIT_REFUSED) io = PLAT_IO_FAILED;
    }
    plat_addr_free(list);
    if (io != PLAT_IO_DONE) {
        plat_socket_close(s);
        return PLAT_NO_SOCKET;
    }
    return s;
}

class PlatformNetTest : public ::testing::Test {
protected:
    static PlatWake* wake() {
        static PlatWake w;
        static const int ok = plat_wake_init(&w);
        EXPECT_EQ(ok, 1);
        return &w;
    }
};

TEST_F(PlatformNetTest, WaitReportsInputTheSignalOrTheTimeout) {
    std::atomic<bool> say{false};
    TestServer server([&](Peer& p) {
        while (!say && !p.server_stopping()) p.pause(1);
        p.send("x\n");
        p.wait_closed(10000);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    PlatSocket s = connect_to(server);
    ASSERT_NE(s, PLAT_NO_SOCKET);
    PlatWake* w = wake();
    while (plat_wait_readable_or_woken(s, w, 0) == PLAT_WAIT_WOKEN) {
    }

    EXPECT_EQ(plat_wait_readable_or_woken(s, w, 30), PLAT_WAIT_TIMEOUT);
    // Raises before a wait count as one, and the wait consumes it.
    plat_wake_signal(w);
    plat_wake_signal(w);
    EXPECT_EQ(plat_wait_readable_or_woken(s, w, 1000), PLAT_WAIT_WOKEN);
    EXPECT_EQ(plat_wait_readable_or_woken(s, w, 30), PLAT_WAIT_TIMEOUT);
    // A raise from another thread ends a wait in progress.
    std::thread raiser([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat_wake_signal(w);
    });
    EXPECT_EQ(plat_wait_readable_or_woken(s, w, 5000), PLAT_WAIT_WOKEN);
    raiser.join();
    // Input: readable; with the signal raised too, both end in one wait.
    say = true;
    ASSERT_EQ(plat_wait_readable_or_woken(s, w, 5000), PLAT_WAIT_READY);
    plat_wake_signal(w);
    EXPECT_EQ(plat_wait_readable_or_woken(s, w, 0), PLAT_WAIT_READY);
    char buffer[16];
    size_t n = 0;
    ASSERT_EQ(plat_recv(s, buffer, sizeof buffer, &n), PLAT_IO_DONE);
    EXPECT_EQ(std::string(buffer, n), "x\n");
    EXPECT_EQ(plat_wait_readable_or_woken(s, w, 30), PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(plat_recv(s, buffer, sizeof buffer, &n), PLAT_IO_WOULD_BLOCK);
    plat_socket_close(s);
}

TEST_F(PlatformNetTest, WaitOnAnUninitialisedSignalSeesOnlyTheSocket) {
    TestServer server([](Peer& p) { p.wait_closed(10000); });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    PlatSocket s = connect_to(server);
    ASSERT_NE(s, PLAT_NO_SOCKET);
    PlatWake none{};
    plat_wake_signal(&none); // does nothing
    EXPECT_EQ(plat_wait_readable_or_woken(s, &none, 30), PLAT_WAIT_TIMEOUT);
    plat_socket_close(s);
}

TEST_F(PlatformNetTest, SendsOnAResetConnectionFailWithoutSigpipe) {
    TestServer server([](Peer& p) {
        p.read_line(5000);
        p.close(/*reset=*/true);
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    PlatSocket s = connect_to(server);
    ASSERT_NE(s, PLAT_NO_SOCKET);
    size_t n = 0;
    ASSERT_EQ(plat_send(s, "hi\n", 3, &n), PLAT_IO_DONE);
    ASSERT_TRUE(wait_until([&] { return server.ended(1); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first send reports the reset; later ones fail with EPIPE, which the
    // default SIGPIPE action would turn into the end of this process.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plat_send(s, "more\n", 5, &n), PLAT_IO_FAILED) << i;
    char buffer[16];
    EXPECT_EQ(plat_recv(s, buffer, sizeof buffer, &n), PLAT_IO_CLOSED);
    plat_socket_close(s);
}

} // namespace
