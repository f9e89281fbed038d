#include "tls_client_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "client_harness.h"
#include "core/conn_state.h"
#include "net/outbox.h"

const char kTextConnectFailed[] = "连接聊天服务器失败，等待重连...";
const char kTextUntrusted[] = "无法验证聊天服务器的身份";

void run_bursting_room(Peer& peer) {
    RoomOptions options;
    int64_t next_id = 1;
    while (!peer.closed_by_client() && !peer.server_stopping()) {
        std::optional<std::string> line = peer.read_line(100);
        if (!line) continue;
        answer_as_room(peer, *line, options, &next_id);
        if (line->find("\"type\":\"hello\"") == std::string::npos) continue;
        std::string burst;
        char one[128];
        for (int i = 0; i < kBurstLines; ++i) {
            std::snprintf(one, sizeof one, "{\"type\":\"chat\",\"nick\":\"b\",\"text\":\"burst %d\",\"id\":%d,\"ts\":1}\n",
                          i, 100000 + i);
            burst += one;
        }
        peer.send(burst);
    }
}

void expect_chat_through(const std::string& host, uint16_t port) {
    EventLog log;
    ClientOptions o;
    o.host = host;
    o.port = port;
    ASSERT_EQ(start_client(o), 1);
    // The burst overruns the event queue, so the state is read, not its event.
    ASSERT_TRUE(wait_until([] { return client_state().conn_state == kStateConnected; }, 8000))
        << client_state().last_error;
    char last[32];
    std::snprintf(last, sizeof last, "burst %d", kBurstLines - 1);
    EXPECT_TRUE(wait_until([&] {
        const ClientState s = client_state();
        return !s.history.empty() && std::strcmp(s.history.back().text, last) == 0;
    }, 8000));
    ASSERT_EQ(queue_chat_message("你好 through TLS"), 1);
    EXPECT_GE(log.wait_chat("你好 through TLS", 5000), 0);
    EXPECT_EQ(client_state().conn_state, kStateConnected);
    stop_client();
}

void expect_failed_attempts(const std::string& host, uint16_t port, const char* last_error) {
    EventLog log;
    ClientOptions o;
    o.host = host;
    o.port = port;
    ASSERT_EQ(start_client(o), 1);
    // The failure shows within the 5 s connect timeout.
    const int failure = log.wait_for("status", "disconnected", 6000);
    ASSERT_GE(failure, 0);
    EXPECT_EQ(client_state().last_error, last_error);
    EXPECT_STREQ(log.at(failure).text, kTextConnectFailed);
    ASSERT_TRUE(wait_until([&] {
        log.drain();
        return log.statuses("connecting").size() >= 2;
    }, 4000));
    EXPECT_GE(log.time_of(log.statuses("connecting")[1]) - log.time_of(failure), 1900);
    EXPECT_TRUE(log.statuses("connected").empty());
    const int64_t t0 = now_ms();
    stop_client();
    EXPECT_LE(now_ms() - t0, 300);
}
