// Whatever a server sends is handled line by line without harm: binary bytes,
// zero bytes, huge and deeply nested lines, unterminated strings, members of
// the wrong kind, and many random mutations of valid lines. After each line
// the record's invariants hold (counts in range, texts terminated).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "net/protocol.h"
#include "runtime_fixture.h"

namespace {

// The search is bounded by the array's size, so a text without a terminator is reported instead of
// being read past its end.
bool terminated(const char* text, size_t capacity) { return std::memchr(text, '\0', capacity) != nullptr; }

// A failed ASSERT returns from this helper only, so the calling test carries on; the scoped lock
// is released on that path too.
void expect_invariants() {
    LockedScope hold;
    ASSERT_GE(g_rt.event_count, 0);
    ASSERT_LE(g_rt.event_count, kEventCapacity);
    ASSERT_GE(g_rt.history_count, 0);
    ASSERT_LE(g_rt.history_count, kHistoryCapacity);
    ASSERT_GE(g_rt.user_count, 0);
    ASSERT_LE(g_rt.user_count, kUserCapacity);
    // The tail is fully determined by the head and the count. With the head in the last slot and 2
    // events queued, they fill the last slot and slot 0, and the tail must be 1.
    ASSERT_EQ(g_rt.event_tail, (g_rt.event_head + g_rt.event_count) % kEventCapacity);
    ASSERT_TRUE(terminated(g_rt.nick, sizeof g_rt.nick));
    ASSERT_TRUE(terminated(g_rt.desired_nick, sizeof g_rt.desired_nick));
    for (int i = 0; i < g_rt.user_count; ++i) ASSERT_TRUE(terminated(g_rt.users[i], kNickSize));
    for (int k = 0; k < g_rt.history_count; ++k) {
        const HistoryEntry* h = history_at_locked(k);
        ASSERT_TRUE(terminated(h->text, sizeof h->text));
        ASSERT_TRUE(terminated(h->nick, sizeof h->nick));
        ASSERT_TRUE(terminated(h->type, sizeof h->type));
    }
    for (int i = 0; i < g_rt.event_count; ++i) {
        // Queued events start at the head and may wrap past the end of the array, so the index is
        // taken modulo the capacity.
        const ChatEvent& e = g_rt.events[(g_rt.event_head + i) % kEventCapacity];
        ASSERT_TRUE(terminated(e.text, sizeof e.text));
        ASSERT_TRUE(terminated(e.nick, sizeof e.nick));
    }
}

using BadInputTest = RuntimeTest;

// A walker that recursed would need a stack frame for each of the million brackets. In the first
// line the nest never closes, so the "text" behind it must not be found and the line adds no
// event, which the count at the end confirms.
TEST_F(BadInputTest, DeepNestingAndHugeLinesAreWalkedWithoutRecursion) {
    const std::string deep(1000000, '[');
    apply_server_line(("{\"type\":\"chat\",\"a\":" + deep + ",\"text\":\"never\"}").c_str());
    apply_server_line(("{\"a\":" + deep + "}").c_str());
    apply_server_line(("{\"type\":\"welcome\",\"history\":" + deep).c_str());
    apply_server_line(("{\"type\":\"welcome\",\"users\":" + deep).c_str());
    apply_server_line(("{\"type\":\"welcome\",\"history\":[" + std::string(1000000, '{')).c_str());
    const std::string huge_text(1 << 20, 'h');
    apply_server_line(("{\"type\":\"chat\",\"text\":\"" + huge_text + "\"}").c_str());
    expect_invariants();
    ASSERT_EQ(g_rt.event_count, 2); // the welcomes' "connected", then the huge chat
    // The text of 1048576 bytes is cut to 1023 and a terminator, not dropped.
    EXPECT_EQ(std::strlen(g_rt.events[1].text), 1023u);
}

// The valid line has 51 bytes, so 51 times 255 gives 13005 lines, each differing from it in at
// most one byte. Zero is left out because the line is passed as a C string and would simply end
// there. The invariants are checked once, after all of them.
TEST_F(BadInputTest, EveryByteValueInEveryPosition) {
    const std::string valid = "{\"type\":\"chat\",\"nick\":\"n\",\"text\":\"t\",\"id\":1,\"ts\":2}";
    for (size_t at = 0; at < valid.size(); ++at) {
        for (int b = 1; b < 256; ++b) {
            std::string line = valid;
            line[at] = static_cast<char>(b);
            apply_server_line(line.c_str());
        }
    }
    expect_invariants();
}

// Seeds are damaged at random and then fed through the receive buffer in small pieces, so the
// splitting into lines is tested together with the handling of each line. The fixed generator seed
// gives the same sequence of draws on every run.
TEST_F(BadInputTest, RandomMutationsOfValidLinesThroughTheFraming) {
    const char* const seeds[] = {
        "{\"type\":\"welcome\",\"nick\":\"w\",\"online\":3,\"users\":[\"a\",\"b\"],\"history\":[{\"nick\":\"x\",\"text\":\"y\",\"id\":1,\"ts\":2}]}",
        "{\"type\":\"chat\",\"nick\":\"a\",\"text\":\"hi \\u4f60 \\ud83d\\ude00\",\"id\":7,\"ts\":1700000000}",
        "{\"type\":\"system\",\"text\":\"s\",\"online\":4,\"users\":[\"u\"]}",
        "{\"type\":\"presence\",\"online\":2,\"users\":[\"a\",[1],{\"x\":\"]\"},null,\"b\"]}",
        "{\"type\":\"nick_ok\",\"nick\":\"n\",\"online\":1}",
        "{\"type\":\"error\",\"text\":\"e\"}",
    };
    std::mt19937 rng(20240601);
    // Static storage keeps the buffer off the stack; the reset puts it into its starting state
    // before the first bytes go in.
    static RecvBuffer rb;
    recv_buffer_reset(&rb);
    for (int round = 0; round < 40000; ++round) {
        std::string line = seeds[rng() % 6];
        // The number of edits, 1 to 4, is drawn once in the loop's initialiser; drawing it in the
        // condition would change the limit on every pass.
        for (int m = 0, edits = 1 + static_cast<int>(rng() % 4); m < edits; ++m) {
            // Needs a line that is not empty, since a remainder by zero is undefined. Cutting or
            // truncating at position 0 can empty the line, which is why it is refilled with "{"
            // after each edit.
            const size_t at = rng() % line.size();
            switch (rng() % 4) {
            case 0: line[at] = static_cast<char>(rng() % 256); break;         // any byte, zero and LF included
            case 1: line.erase(at, 1 + rng() % 8); break;                      // cut
            // Inserts 1 to 3 copies of one of eight characters that carry structure in JSON, to
            // unbalance brackets and strings.
            case 2: line.insert(at, std::string(1 + rng() % 3, "[{\"\\,:}]"[rng() % 8])); break;
            default: line = line.substr(0, at); break;                         // truncated
            }
            if (line.empty()) line = "{";
        }
        // Ends the line for the framing. A line feed put in by a mutation splits the text earlier,
        // so one round may deliver several lines.
        line += "\n";
        size_t at = 0;
        while (at < line.size()) {
            // Pieces of 1 to 64 bytes make most boundaries fall inside a line, and the room limit
            // keeps the copy within the buffer. The loop relies on each commit leaving some room:
            // a piece of 0 bytes would repeat forever.
            const size_t n = std::min({recv_buffer_room(&rb), line.size() - at, size_t{1} + rng() % 64});
            // The bytes go in right behind those still pending, and only the commit then counts
            // them and hands complete lines to apply_server_line.
            std::memcpy(rb.data + rb.pending, line.data() + at, n);
            recv_buffer_commit(&rb, n, apply_server_line);
            at += n;
        }
        // Runs in 40 of the 40000 rounds, which narrows a failure down to about a thousand lines
        // without walking the whole record every time.
        if (round % 1000 == 0) expect_invariants();
    }
    expect_invariants();
}

} // namespace
