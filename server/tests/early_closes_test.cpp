// The summary of connections ended before their first line: one line per
// period at most, none for a period without any, the rest at stop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio.hpp>

#include "early_closes.h"

namespace quav_server {
namespace {

using std::chrono::milliseconds;

// The loop runs only inside run_for, so the test decides when the timer can fire. It covers a
// period with closes, one without, and a stop with a close still unreported.
TEST(EarlyClosesTest, OneSummaryAPeriodAtMostAndNoneWithoutAny) {
    asio::io_context io;
    // The test owns the total, and count() raises it through a reference.
    std::uint64_t total = 0;
    std::vector<std::string> logs;
    EarlyCloses early(io, total, [&logs](const std::string& text) { logs.push_back(text); }, milliseconds(100));
    const auto run_for = [&io](milliseconds span) {
        // A loop that ran out of work stays stopped, and without restart the next run would return
        // at once.
        io.restart();
        io.run_for(span);
    };
    for (int i = 0; i < 3; ++i) {
        early.count();
    }
    EXPECT_EQ(total, 3u);
    EXPECT_TRUE(logs.empty()) << "not one by one";
    // This spans two periods of 100 ms, yet only the first has anything to report.
    run_for(milliseconds(250));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("closed early: 3 connections in the last ")) << logs[0];
    run_for(milliseconds(250));
    EXPECT_EQ(logs.size(), 1u) << "a period without any says nothing";
    early.count();
    // stop writes the unreported close at once, without the loop running.
    early.stop();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], "closed early: 1 connection since the last summary ended before sending a line "
                       "(health checks, port scans)");
    early.count();
    EXPECT_EQ(total, 5u) << "counted after stop too";
    run_for(milliseconds(250));
    EXPECT_EQ(logs.size(), 2u) << "no timer after stop";
    EXPECT_TRUE(io.stopped()) << "nothing keeps the loop running";
}

} // namespace
} // namespace quav_server
