// Splitting received bytes into lines: the receive buffer's limit, CR LF,
// blank lines, zero bytes, over-long lines, and the same outcome however the
// bytes are cut into reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "runtime_fixture.h"

namespace {

std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.emplace_back(line); }

// Feeds bytes as the worker's reads would deliver them, in reads of at most
// chunk bytes (and never more than the buffer's room).
void feed(RecvBuffer* rb, const std::string& bytes, size_t chunk, void (*on_line)(const char*)) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t n = std::min({chunk, recv_buffer_room(rb), bytes.size() - at});
        std::memcpy(rb->data + rb->pending, bytes.data() + at, n);
        recv_buffer_commit(rb, n, on_line);
        at += n;
    }
}

class FramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        recv_buffer_reset(&rb);
    }
    static RecvBuffer rb;
};
RecvBuffer FramingTest::rb;

TEST_F(FramingTest, ThreeLinesAndHalfAFourth) {
    feed(&rb, "one\ntwo\nthree\nhal", 64, collect);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(std::string(rb.data, rb.pending), "hal");
    feed(&rb, "f\n", 64, collect);
    EXPECT_EQ(g_lines.back(), "half");
    EXPECT_EQ(rb.pending, 0u);
}

TEST_F(FramingTest, CarriageReturnsAndBlankLines) {
    feed(&rb, "a\r\nb\n\n\r\n\r\r\nc\r\r\n\rd\ne\rf\n", 1000, collect);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"a", "b", "\r", "c\r", "\rd", "e\rf"}));
}

TEST_F(FramingTest, RoomNeverExceedsTheBuffer) {
    EXPECT_EQ(recv_buffer_room(&rb), kRecvLineMax + 1);
    feed(&rb, std::string(100, 'x'), 1000, collect);
    EXPECT_EQ(recv_buffer_room(&rb), kRecvLineMax + 1 - 100);
}

// A zero byte ends the text of its own line only.
TEST_F(FramingTest, ZeroByteSpoilsOnlyItsOwnLine) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}}) {
        g_lines.clear();
        recv_buffer_reset(&rb);
        feed(&rb, std::string("a\nb\0c\nd\n\0\ne\r\0\n", 14) + "f\n", chunk, collect);
        EXPECT_EQ(g_lines, (std::vector<std::string>{"a", "b", "d", "e\r", "f"})) << chunk;
        EXPECT_EQ(rb.pending, 0u) << chunk;
    }
}

// Lines of up to kRecvLineMax bytes before the LF (a CR included) arrive
// whole; one byte more and the line is dropped whole, its tail included, and
// the next line is applied.
TEST_F(FramingTest, LinesUpToTheLimitArriveAndLongerOnesAreDroppedWhole) {
    struct Case {
        std::string line;
        bool applied;
    };
    const Case cases[] = {
        {std::string(16382, 'z'), true},
        {std::string(100000, 'z'), true},
        {std::string(kRecvLineMax, 'z'), true},
        {std::string(kRecvLineMax - 1, 'z') + "\r", true},
        {std::string(kRecvLineMax + 1, 'y'), false},
        {std::string(kRecvLineMax, 'y') + "\r", false},
        {std::string(kRecvLineMax + 5000, 'y'), false},
        {std::string(3 * kRecvLineMax, 'y'), false},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{1000}, size_t{65536}, size_t{1} << 20}) {
            SCOPED_TRACE("line of " + std::to_string(c.line.size()) + " bytes, reads of " + std::to_string(chunk));
            g_lines.clear();
            recv_buffer_reset(&rb);
            feed(&rb, "p\n" + c.line + "\nq\n", chunk, collect);
            std::vector<std::string> expected{"p"};
            if (c.applied) expected.push_back(c.line.back() == '\r' ? c.line.substr(0, c.line.size() - 1) : c.line);
            expected.push_back("q");
            ASSERT_EQ(g_lines.size(), expected.size());
            EXPECT_TRUE(g_lines == expected);
            EXPECT_EQ(rb.pending, 0u);
        }
    }
    // Byte by byte at the edge.
    g_lines.clear();
    recv_buffer_reset(&rb);
    feed(&rb, std::string(kRecvLineMax + 1, 'y') + "\nnext\n" + std::string(kRecvLineMax, 'z') + "\n", 1, collect);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "next");
    EXPECT_EQ(g_lines[1].size(), kRecvLineMax);
}

// The largest welcome the protocol allows: 120 history objects of 4095 bytes
// and 128 user names.
TEST_F(FramingTest, LargestWelcomeIsApplied) {
    g_rt.initialized = 0;
    ensure_runtime_init();
    std::string welcome = "{\"type\":\"welcome\",\"nick\":\"me\",\"online\":128,\"users\":[";
    for (int i = 0; i < 128; ++i) welcome += (i ? ",\"" : "\"") + std::string(95, static_cast<char>('a' + i % 26)) + "\"";
    welcome += "],\"history\":[";
    for (int i = 0; i < 120; ++i) {
        std::string element = "{\"id\":" + std::to_string(i + 1) + ",\"nick\":\"n\",\"text\":\"";
        element += std::string(4095 - element.size() - 2, 'h') + "\"}";
        ASSERT_EQ(element.size(), 4095u);
        welcome += (i ? "," : "") + element;
    }
    welcome += "]}";
    ASSERT_GT(welcome.size(), 16381u);
    ASSERT_LE(welcome.size(), kRecvLineMax);
    feed(&rb, welcome + "\n", 65536, apply_server_line);
    LockedScope hold;
    EXPECT_EQ(g_rt.conn_state, 2);
    EXPECT_EQ(g_rt.user_count, 128);
    EXPECT_EQ(g_rt.history_count, 120); // the 120 objects; the connected notice pushed out the first
    EXPECT_EQ(history_at_locked(0)->id, 2);
    EXPECT_STREQ(history_at_locked(119)->type, "system");
}

// ---- The same outcome however the stream is split ---------------------------

// A recorded room stream with every message type and a few awkward lines.
std::string recorded_stream() {
    std::string s;
    s += "{\"type\":\"welcome\",\"nick\":\"\\u6d4b\\u8bd5\",\"online\":3,\"users\":[\"a\",\"b\"],"
         "\"history\":[{\"nick\":\"x\",\"text\":\"old one\",\"id\":1,\"ts\":100},{\"text\":\"old two\"}]}\n";
    s += "{\"type\":\"chat\",\"nick\":\"a\",\"text\":\"hi \\\"there\\\" \\ud83d\\ude00\",\"id\":7,\"ts\":1700000000}\r\n";
    s += "\n\r\nnot json at all\n[1,2]\n";
    s += "{\"type\":\"system\",\"text\":\"系统消息\",\"ts\":5,\"online\":4,\"users\":[\"a\",\"b\",\"c\"]}\n";
    s += "{\"type\":\"presence\",\"online\":2,\"users\":[\"a\"]}\n";
    s += "{\"type\":\"nick_ok\",\"nick\":\"新\",\"online\":2}\n";
    s += "{\"type\":\"error\",\"text\":\"出错了\"}\n";
    s += "{\"type\":\"chat\",\"nick\":\"b\",\"text\":\"" + std::string(3000, 'L') + "\",\"id\":8}\n";
    s += "{\"type\":\"\\u0063hat\",\"text\":\"escaped type\",\"id\":9,\"ts\":1700000002}\n";
    s += "{\"type\":\"chat\",\"text\":\"cut at the line end\n";
    s += "{\"type\":\"welcome\",\"online\":5,\"history\":[{\"text\":\"again\"}]}\n";
    s += "{\"type\":\"chat\",\"nick\":\"c\",\"text\":\"last\",\"id\":10,\"ts\":1700000003}";
    s += "\n";
    return s;
}

// Events, history and room figures as text; times stamped locally read NOW.
std::string outcome() {
    static ChatEvent events[kEventCapacity];
    static HistoryEntry history[kHistoryCapacity];
    const int64_t now = std::time(nullptr);
    auto ts = [&](int64_t t) { return t > now - 100 && t < now + 100 ? std::string("NOW") : std::to_string(t); };
    std::string out;
    LockedScope hold;
    const int ne = drain_events_locked(events);
    for (int i = 0; i < ne; ++i) {
        const ChatEvent& e = events[i];
        out += std::string("E|") + e.type + "|" + std::to_string(e.id) + "|" + ts(e.ts) + "|" +
               std::to_string(e.online) + "|" + e.nick + "|" + e.state + "|" + e.text + "\n";
    }
    const int nh = copy_history_locked(history);
    for (int i = 0; i < nh; ++i) {
        const HistoryEntry& h = history[i];
        out += std::string("H|") + h.type + "|" + std::to_string(h.id) + "|" + ts(h.ts) + "|" + h.nick + "|" +
               h.text + "\n";
    }
    out += "S|" + std::to_string(g_rt.conn_state) + "|" + std::to_string(g_rt.online) + "|" + g_rt.nick + "|" +
           std::to_string(g_rt.user_count) + "\n";
    return out;
}

std::string run_split(const std::string& stream, size_t split, size_t chunk) {
    g_rt.initialized = 0;
    ensure_runtime_init();
    static RecvBuffer rb;
    recv_buffer_reset(&rb);
    feed(&rb, stream.substr(0, split), chunk, apply_server_line);
    feed(&rb, stream.substr(split), chunk, apply_server_line);
    return outcome();
}

TEST(SplitInvariance, EverySplitOffsetAndOneByteAtATimeGiveTheSameOutcome) {
    const std::string stream = recorded_stream();
    const std::string whole = run_split(stream, stream.size(), 1u << 20);
    // The stream exercises every message type.
    for (const char* mark : {"E|chat|7|", "E|system|", "E|error|0|NOW|0|||出错了", "E|nick_ok|", "E|status|", "H|chat|0|NOW||again",
                             "H|chat|10|1700000003|c|last"}) {
        EXPECT_NE(whole.find(mark), std::string::npos) << mark << "\n" << whole;
    }
    for (size_t split = 1; split < stream.size(); ++split) {
        ASSERT_EQ(run_split(stream, split, 1u << 20), whole) << "split at " << split;
    }
    EXPECT_EQ(run_split(stream, 0, 1), whole);
    EXPECT_EQ(run_split(stream, 0, 7), whole);
    stop_runtime_internal();
}

} // namespace
