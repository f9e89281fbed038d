// The write path apart from sockets: the queue of shared lines with its
// gathered writes and partial sends, its cursor into the room's broadcast
// log, and the pool that spreads a round's sends over threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broadcast_log.h"
#include "write_pool.h"
#include "write_queue.h"

namespace quav_server {
namespace {

Line line_of(std::size_t bytes, char fill) {
    return std::make_shared<const std::string>(std::string(bytes - 1, fill) + "\n");
}

// The buffers of the queue's next write, as the server's round lists them.
std::vector<asio::const_buffer> start_write(WriteQueue& q) {
    std::vector<asio::const_buffer> buffers;
    q.start_write(buffers);
    return buffers;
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
    BroadcastLog log;
    WriteQueue q(log, 1);
    std::string expected;
    for (std::size_t i = 0; i < c.line_sizes.size(); ++i) {
        const Line line = line_of(c.line_sizes[i], static_cast<char>('a' + i % 26));
        ASSERT_TRUE(q.push(line, 1 << 20));
        expected += *line;
    }
    std::string got;
    std::size_t take_index = 0;
    while (q.has_queued()) {
        std::vector<asio::const_buffer> rest = start_write(q);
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
    BroadcastLog log;
    WriteQueue q(log, 1);
    EXPECT_TRUE(q.push(line_of(600, 'x'), 1000));
    EXPECT_FALSE(q.push(line_of(600, 'y'), 1000)); // 1200 > 1000: nothing queued
    start_write(q);
    EXPECT_TRUE(q.writing());
    EXPECT_FALSE(q.push(line_of(600, 'y'), 1000)); // still unsent while in flight
    EXPECT_TRUE(q.written(600).empty());
    EXPECT_TRUE(q.push(line_of(600, 'y'), 1000));
    EXPECT_EQ(q.unsent_bytes(), 600u);
}

TEST(WriteQueue, SharesTheLinesItSends) {
    const Line line = line_of(100, 'z');
    BroadcastLog log;
    WriteQueue a(log, 1), b(log, 2);
    ASSERT_TRUE(a.push(line, 1 << 20));
    ASSERT_TRUE(b.push(line, 1 << 20));
    EXPECT_EQ(start_write(a)[0].data(), line->data()); // no copy
    EXPECT_EQ(start_write(b)[0].data(), line->data());
    a.abandon();
    b.written(line->size());
    EXPECT_EQ(line.use_count(), 1);
}

// Lines pushed while earlier ones are in flight, the ring wrapping and
// growing meanwhile, still go out whole and in order.
TEST(WriteQueue, KeepsTheOrderWhilePushingDuringWrites) {
    BroadcastLog log;
    WriteQueue q(log, 1);
    std::string expected, got;
    std::size_t next = 0;
    for (std::size_t step = 0; step < 60; ++step) {
        for (std::size_t i = 0; i < step % 7; ++i, ++next) {
            const Line line = line_of(10 + next % 13, static_cast<char>('a' + next % 26));
            ASSERT_TRUE(q.push(line, 1 << 20));
            expected += *line;
        }
        if (!q.writing() && q.has_queued()) {
            start_write(q);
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
        const std::string pending = bytes_of(q.writing() ? q.written(0) : start_write(q));
        got += pending;
        q.written(pending.size());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(q.unsent_bytes(), 0u);
}

// Everything the queue has to send, taking at most `take` bytes per send.
std::string drain(WriteQueue& q, std::size_t take) {
    std::string got;
    while (q.writing() || q.has_queued()) {
        const std::string pending = bytes_of(q.writing() ? q.written(0) : start_write(q));
        got += pending.substr(0, take);
        q.written(std::min(take, pending.size()));
    }
    return got;
}

// Lines for this connection alone among log entries, some of them not for
// it, sent a byte at a time: each goes out where it was queued, and the
// entries passed over are not held.
TEST(WriteQueue, OwnLinesKeepTheirPlaceAmongLogEntriesSentByteByByte) {
    BroadcastLog log;
    WriteQueue q(log, 7);
    q.listen();
    std::string expected;
    const auto broadcast = [&](char fill, ClientId except) {
        const Line line = line_of(4, fill);
        const std::uint64_t seq = log.append(line, except);
        if (except == 7) {
            q.skip(seq);
        } else {
            expected += *line;
        }
    };
    const auto own = [&](char fill) {
        const Line line = line_of(3, fill);
        EXPECT_TRUE(q.push(line, 1 << 20));
        expected += *line;
    };
    own('a');
    broadcast('b', kNobody);
    broadcast('c', 7);
    own('d');
    broadcast('e', 7);
    broadcast('f', kNobody);
    broadcast('g', 7);
    own('h');
    EXPECT_EQ(drain(q, 1), expected);
    EXPECT_EQ(q.needs_from(), log.end());
}

TEST(BroadcastLog, CountsBytesAndSequencesAcrossWrapAround) {
    BroadcastLog log;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < 100; ++i) {
        const Line line = line_of(5 + i % 11, 'a');
        EXPECT_EQ(log.append(line, i % 3), i);
        EXPECT_EQ(log.offset(i), bytes);
        bytes += line->size();
        EXPECT_EQ(log.offset(i + 1), bytes);
        EXPECT_EQ(log.at(i).line, line);
        EXPECT_EQ(log.at(i).except, i % 3);
        log.release_before(i >= 2 ? i - 2 : 0); // three entries kept: the ring's head goes round
        EXPECT_EQ(log.begin(), i >= 2 ? i - 2 : 0);
        EXPECT_EQ(log.end(), i + 1);
    }
    log.release_before(log.end());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.offset(log.end()), bytes);
}

// A connection's own lines keep their place among the broadcasts: a welcome
// before the join it is not told of, an error line between two chats.
TEST(WriteQueue, PutsItsOwnLinesBetweenTheBroadcastsOfTheirTime) {
    BroadcastLog log;
    WriteQueue q(log, 7);
    const auto text = [](std::string s) { return std::make_shared<const std::string>(s + "\n"); };
    log.append(text("before"), kNobody);
    ASSERT_TRUE(q.push(text("hello"), 1 << 20));
    q.listen();
    ASSERT_TRUE(q.push(text("welcome"), 1 << 20));
    q.skip(log.append(text("7 joined"), 7));
    log.append(text("chat 1"), kNobody);
    ASSERT_TRUE(q.push(text("error"), 1 << 20));
    log.append(text("8 joined"), 8);
    q.stop_listening();
    ASSERT_TRUE(q.push(text("last"), 1 << 20));
    log.append(text("after"), kNobody);
    EXPECT_EQ(drain(q, 1 << 20), "hello\nwelcome\nchat 1\nerror\n8 joined\nlast\n");
}

// Several connections read one log at their own pace, with lines of their own
// and entries one of them is skipped for, one joining late and one leaving
// early, while the log frees what they have all passed: each receives what a
// queue of its own would have held, in that order.
TEST(WriteQueue, ReadersOfOneLogEachGetTheirOwnOrder) {
    struct Reader {
        ClientId id;
        std::size_t take; // bytes the stream takes per send
        std::size_t listens_at, stops_at;
        std::string expected = {}, got = {};
    };
    std::vector<Reader> readers{{1, 1 << 20, 0, 1000}, {2, 17, 0, 1000}, {3, 7, 40, 1000}, {4, 50, 0, 300}};
    BroadcastLog log;
    std::vector<std::unique_ptr<WriteQueue>> queues;
    for (const Reader& r : readers) {
        queues.push_back(std::make_unique<WriteQueue>(log, r.id));
    }
    std::uint32_t random = 12345;
    const auto next_random = [&random] { return (random = random * 1103515245 + 12345) >> 16; };
    std::size_t most_kept = 0;
    for (std::size_t step = 0; step < 1000; ++step) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (step == readers[i].listens_at) {
                queues[i]->listen();
            }
            if (step == readers[i].stops_at) {
                queues[i]->stop_listening();
            }
        }
        const std::uint32_t pick = next_random();
        const Line line = line_of(2 + pick % 40, static_cast<char>('a' + step % 26));
        if (pick % 10 < 6) {
            const ClientId except = pick % 10 == 5 ? readers[pick / 10 % readers.size()].id : kNobody;
            const std::uint64_t seq = log.append(line, except);
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (!queues[i]->listening()) {
                    continue;
                }
                if (readers[i].id == except) {
                    queues[i]->skip(seq);
                } else {
                    readers[i].expected += *line;
                }
            }
        } else if (pick % 10 < 8) {
            Reader& r = readers[pick / 10 % readers.size()];
            ASSERT_TRUE(queues[r.id - 1]->push(line, 1 << 30));
            r.expected += *line;
        }
        std::uint64_t oldest = log.end();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            WriteQueue& q = *queues[i];
            if (q.writing() || q.has_queued()) {
                const std::string pending = bytes_of(q.writing() ? q.written(0) : start_write(q));
                EXPECT_LE(pending.size(), std::max(WriteQueue::kMaxBytesPerWrite, std::size_t{41}));
                readers[i].got += pending.substr(0, readers[i].take);
                q.written(std::min(readers[i].take, pending.size()));
            }
            EXPECT_EQ(q.unsent_bytes(), readers[i].expected.size() - readers[i].got.size());
            oldest = std::min(oldest, q.needs_from());
        }
        log.release_before(oldest);
        most_kept = std::max<std::size_t>(most_kept, log.end() - log.begin());
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        readers[i].got += drain(*queues[i], readers[i].take);
        EXPECT_EQ(readers[i].got, readers[i].expected) << "reader " << readers[i].id;
        EXPECT_EQ(queues[i]->unsent_bytes(), 0u);
    }
    std::uint64_t oldest = log.end();
    for (const auto& q : queues) {
        oldest = std::min(oldest, q->needs_from());
    }
    log.release_before(oldest);
    EXPECT_TRUE(log.empty()) << "every entry freed once all have read it";
    EXPECT_LT(most_kept, log.end() / 2) << "the log frees entries as it goes";
}

// What the output limit counts: the log bytes for this connection past its
// cursor (not those it is skipped for, nor those after it stopped), its own
// lines and what is left of the write in flight.
TEST(WriteQueue, CountsTheLogBytesForItAgainstTheLimit) {
    BroadcastLog log;
    WriteQueue q(log, 7);
    q.listen();
    log.append(line_of(600, 'a'), kNobody);
    EXPECT_EQ(q.unsent_bytes(), 600u);
    q.skip(log.append(line_of(300, 'b'), 7));
    EXPECT_EQ(q.unsent_bytes(), 600u);
    EXPECT_FALSE(q.push(line_of(500, 'c'), 1000)); // 1100 > 1000: nothing queued
    EXPECT_TRUE(q.push(line_of(400, 'c'), 1000));
    start_write(q);
    EXPECT_EQ(q.unsent_bytes(), 1000u);
    q.written(100);
    EXPECT_EQ(q.unsent_bytes(), 900u);
    log.append(line_of(200, 'd'), kNobody);
    EXPECT_EQ(q.unsent_bytes(), 1100u); // over 1000: the server closes it at its next round
    q.stop_listening();
    log.append(line_of(200, 'e'), kNobody);
    EXPECT_EQ(q.unsent_bytes(), 1100u);
}

// The log keeps an entry while a write of it is in flight, and no longer
// than that for a connection that has nothing left to send from it (all
// that is left names it as except, or it stopped listening).
TEST(WriteQueue, HoldsLogEntriesOnlyWhileItNeedsThem) {
    BroadcastLog log;
    WriteQueue q(log, 7);
    q.listen();
    const Line chat = line_of(100, 'a');
    log.append(chat, kNobody);
    EXPECT_EQ(q.needs_from(), 0u);
    start_write(q);
    q.written(40);
    log.release_before(q.needs_from());
    EXPECT_EQ(chat.use_count(), 2) << "in flight: still in the log";
    q.written(60);
    EXPECT_EQ(q.needs_from(), 1u);
    log.release_before(q.needs_from());
    EXPECT_EQ(chat.use_count(), 1);

    q.skip(log.append(line_of(50, 'b'), 7));
    EXPECT_FALSE(q.has_queued());
    EXPECT_EQ(q.needs_from(), log.end());

    log.append(line_of(50, 'c'), kNobody);
    q.stop_listening();
    EXPECT_EQ(q.needs_from(), 2u);
    EXPECT_EQ(drain(q, 1 << 20), std::string(49, 'c') + "\n");
    EXPECT_EQ(q.needs_from(), log.end());
    log.append(line_of(50, 'd'), kNobody);
    EXPECT_EQ(q.needs_from(), log.end()) << "stopped: later entries are not for it";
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
