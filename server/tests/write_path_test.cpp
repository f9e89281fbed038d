// The write path apart from sockets: the queue of shared lines with its
// gathered writes and partial sends, and the pool that spreads a round's
// sends over threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "write_pool.h"
#include "write_queue.h"

namespace quav_server {
namespace {

Line line_of(std::size_t bytes, char fill) {
    return std::make_shared<const std::string>(std::string(bytes - 1, fill) + "\n");
}

std::string bytes_of(const std::vector<asio::const_buffer>& buffers) {
    std::string all;
    for (const auto& b : buffers) {
        all.append(static_cast<const char*>(b.data()), b.size());
    }
    return all;
}

// What a peer receives when the stream takes `takes` bytes at each send.
struct PartialCase {
    std::vector<std::size_t> line_sizes;
    std::vector<std::size_t> takes; // the last one is repeated until done
};

class WriteQueuePartial : public ::testing::TestWithParam<PartialCase> {};

TEST_P(WriteQueuePartial, BytesArriveWholeAndInOrder) {
    const PartialCase c = GetParam();
    WriteQueue q;
    std::string expected;
    for (std::size_t i = 0; i < c.line_sizes.size(); ++i) {
        const Line line = line_of(c.line_sizes[i], static_cast<char>('a' + i % 26));
        ASSERT_TRUE(q.push(line, 1 << 20));
        expected += *line;
    }
    std::string got;
    std::size_t take_index = 0;
    while (q.has_queued()) {
        std::vector<asio::const_buffer> rest = q.start_write();
        EXPECT_LE(rest.size(), WriteQueue::kMaxLinesPerWrite);
        while (!rest.empty()) {
            const std::string pending = bytes_of(rest);
            const std::size_t n = std::min(pending.size(), c.takes[std::min(take_index++, c.takes.size() - 1)]);
            got += pending.substr(0, n);
            rest = q.written(n);
        }
        EXPECT_FALSE(q.writing());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(q.unsent_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteQueuePartial,
    ::testing::Values(PartialCase{{10}, {100}},                          // one line, one send
                      PartialCase{{10, 20, 30}, {1000}},                 // gathered into one send
                      PartialCase{{10, 20, 30}, {7}},                    // cut inside lines
                      PartialCase{{10, 20, 30}, {10, 20, 30}},           // cut at line ends
                      PartialCase{std::vector<std::size_t>(200, 50), {3000}}, // more lines than one write takes
                      PartialCase{{70000, 10}, {65536}},                 // a line above the byte bound goes alone
                      PartialCase{{5, 5, 5}, {0, 15}}));                 // a send that takes nothing

TEST(WriteQueue, RefusesLinesOverTheLimitAndCountsWhatIsInFlight) {
    WriteQueue q;
    EXPECT_TRUE(q.push(line_of(600, 'x'), 1000));
    EXPECT_FALSE(q.push(line_of(600, 'y'), 1000)); // 1200 > 1000: nothing queued
    q.start_write();
    EXPECT_TRUE(q.writing());
    EXPECT_FALSE(q.push(line_of(600, 'y'), 1000)); // still unsent while in flight
    EXPECT_TRUE(q.written(600).empty());
    EXPECT_TRUE(q.push(line_of(600, 'y'), 1000));
    EXPECT_EQ(q.unsent_bytes(), 600u);
}

TEST(WriteQueue, SharesTheLinesItSends) {
    const Line line = line_of(100, 'z');
    WriteQueue a, b;
    ASSERT_TRUE(a.push(line, 1 << 20));
    ASSERT_TRUE(b.push(line, 1 << 20));
    EXPECT_EQ(a.start_write()[0].data(), line->data()); // no copy
    EXPECT_EQ(b.start_write()[0].data(), line->data());
    a.abandon();
    b.written(line->size());
    EXPECT_EQ(line.use_count(), 1);
}

// Lines pushed while earlier ones are in flight, the ring wrapping and
// growing meanwhile, still go out whole and in order.
TEST(WriteQueue, KeepsTheOrderWhilePushingDuringWrites) {
    WriteQueue q;
    std::string expected, got;
    std::size_t next = 0;
    for (std::size_t step = 0; step < 60; ++step) {
        for (std::size_t i = 0; i < step % 7; ++i, ++next) {
            const Line line = line_of(10 + next % 13, static_cast<char>('a' + next % 26));
            ASSERT_TRUE(q.push(line, 1 << 20));
            expected += *line;
        }
        if (!q.writing() && q.has_queued()) {
            q.start_write();
        }
        if (q.writing()) {
            // Half of what is in flight now, the rest at the next step.
            const std::vector<asio::const_buffer> rest = q.written(0);
            const std::string pending = bytes_of(rest);
            got += pending.substr(0, pending.size() / 2 + 1);
            q.written(pending.size() / 2 + 1);
        }
    }
    while (q.writing() || q.has_queued()) {
        const std::string pending = bytes_of(q.writing() ? q.written(0) : q.start_write());
        got += pending;
        q.written(pending.size());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(q.unsent_bytes(), 0u);
}

TEST(WritePool, RunsEveryIndexOnceAcrossRounds) {
    for (const std::size_t helpers : {0u, 1u, 3u}) {
        WritePool pool(helpers);
        for (const std::size_t n : {0u, 1u, 2u, 64u, 1000u}) {
            std::vector<std::atomic<int>> hits(n);
            pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << "helpers " << helpers << " n " << n << " i " << i;
            }
        }
    }
}

// Rounds back to back: a helper still looking for work of a round that has
// ended must not run an index of the next one with the old work.
TEST(WritePool, KeepsRoundsApart) {
    WritePool pool(3);
    for (std::size_t round = 0; round < 3000; ++round) {
        const std::size_t n = 2 + round % 70;
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i].load(), 1) << "round " << round << " i " << i;
        }
    }
}

} // namespace
} // namespace quav_server
