// quav_history_bench: what a welcome and a history page cost the loop thread
// as the kept history grows.
//
// For 50, 10,000 and 100,000 lines of history it times building a welcome
// from the bus (LocalBus::recent, then welcome_line) and answering a page of
// 100 lines older than the middle of the history, with the history file
// behind a memory of 50 lines (so the larger pages are read from the file).
// The lines are 300 bytes, so that about 50 fill a welcome at every size and
// the welcomes compared carry the same lines. Beside them: the welcome built
// from a copy of the whole history (what every hello paid in 1.1), and the
// same page with every line in memory. Aims: a welcome at 10,000 and 100,000
// lines costs at most 1.5 times the one at 50; a page at 100,000 lines at
// most 1.5 times the one at 10,000.
//
// Each figure is the lowest of many short runs, so that a run on a shared
// machine is likely to find an undisturbed moment. Exit status 0 when every
// aim is met.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_row.h"
#include "history.h"
#include "history_protocol.h"
#include "protocol.h"
#include "room_bus.h"
#include "wire_features.h"

namespace {

using namespace quav_server;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSizes[] = {50, 10000, 100000};
constexpr std::size_t kPage = 100;

// The lowest time of one call of work, in microseconds, over runs of
// `calls` calls each.
double lowest_us(const std::function<void()>& work, int calls) {
    double best = 1e300;
    for (int run = 0; run < 30; ++run) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            work();
        }
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

struct Figures {
    double welcome_us = 0;
    double page_us = 0;           // from the file behind 50 lines of memory
    double memory_page_us = 0;    // the same page with every line in memory
    double copied_welcome_us = 0; // the welcome from a copy of the whole history
};

Figures measure(std::size_t lines, const std::filesystem::path& dir) {
    const std::string path = (dir / ("history-" + std::to_string(lines) + ".jsonl")).string();
    std::filesystem::remove(path);
    HistoryStore memory(lines);
    HistoryStore filed(50);
    filed.open(path);
    bool ok = false;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string text = std::to_string(i) + std::string(300, 'x');
        memory.add(1'700'000'000 + static_cast<std::int64_t>(i), "玩家" + std::to_string(i % 100), text, {}, &ok);
        filed.add(1'700'000'000 + static_cast<std::int64_t>(i), "玩家" + std::to_string(i % 100), text, {}, &ok);
    }
    const LocalBus bus(memory);
    const json users = users_array({"amy", "bob"});
    const json features = features_array(offered_features());
    std::size_t sink = 0;
    Figures figures;
    figures.welcome_us =
        lowest_us([&] { sink += welcome_line("amy", 2, users, bus.recent(), features).size(); }, 20);
    // The page before the middle line (at 50 lines: every line before it).
    const HistoryRequest request{static_cast<std::int64_t>(lines / 2 + 1), kOldest, kPage, ""};
    const auto page_of = [&](const HistoryStore& store) {
        return [&] {
            sink += history_page_line(request, store.page(request.before, request.after, request.limit)).size();
        };
    };
    figures.page_us = lowest_us(page_of(filed), 20);
    figures.memory_page_us = lowest_us(page_of(memory), 20);
    figures.copied_welcome_us = lowest_us(
        [&] {
            const std::vector<HistoryEntry> copy(memory.recent().begin(), memory.recent().end());
            sink += welcome_line("amy", 2, users, copy, features).size();
        },
        2);
    if (sink == 0) {
        std::puts("nothing built");
    }
    filed.close();
    std::filesystem::remove(path);
    return figures;
}

} // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quav_history_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<Figures> all;
    for (const std::size_t lines : kSizes) {
        all.push_back(measure(lines, dir));
    }
    std::filesystem::remove_all(dir);

    static const char* const kWelcome[] = {"welcome, 50 lines kept", "welcome, 10,000 lines kept",
                                           "welcome, 100,000 lines kept"};
    static const char* const kCopied[] = {"", "welcome copying 10,000 lines (1.1)",
                                          "welcome copying 100,000 lines (1.1)"};
    static const char* const kPageRow[] = {"page, 50 lines kept (25 lines)", "page of 100, 10,000 lines kept",
                                           "page of 100, 100,000 lines kept"};
    static const char* const kMemoryPage[] = {"", "page of 100 in memory, 10,000 lines",
                                              "page of 100 in memory, 100,000 lines"};
    bool met = print_bench_row({"history", kWelcome[0], all[0].welcome_us, "us", "", 0, BenchAim::None, 0});
    met &= print_bench_row({"history", kPageRow[0], all[0].page_us, "us", "", 0, BenchAim::None, 0});
    for (std::size_t i = 1; i < std::size(kSizes); ++i) {
        met &= print_bench_row({"history", kWelcome[i], all[i].welcome_us, "us", kWelcome[0], all[0].welcome_us,
                                BenchAim::RatioAtMost, 1.5});
        met &= print_bench_row({"history", kCopied[i], all[i].copied_welcome_us, "us", kWelcome[i], all[i].welcome_us,
                                BenchAim::None, 0});
        // Pages from the file cost the same at every size, a few times
        // what the same page costs from memory.
        const bool later = i > 1;
        met &= print_bench_row({"history", kPageRow[i], all[i].page_us, "us", later ? kPageRow[1] : "",
                                later ? all[1].page_us : 0, later ? BenchAim::RatioAtMost : BenchAim::None, 1.5});
        met &= print_bench_row({"history", kMemoryPage[i], all[i].memory_page_us, "us", kPageRow[i], all[i].page_us,
                                BenchAim::None, 0});
    }
    return met ? 0 : 1;
}
