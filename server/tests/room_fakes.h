// Stand-ins for the room's surroundings in tests that drive it with lines: a
// clock the test moves and an outlet that records what each client is sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "history.h"
#include "moderation.h"
#include "protocol.h"
#include "room.h"
#include "room_bus.h"
#include "word_filter.h"

namespace quav_server::testing {

struct FakeClock final : Clock {
    std::int64_t ms = 1'000'000;
    std::int64_t unix = 1'700'000'000;
    std::int64_t monotonic_ms() override { return ms; }
    std::int64_t unix_seconds() override { return unix; }
};

struct RecordingOutlet final : Outlet {
    std::map<ClientId, std::vector<std::string>> lines;
    std::map<ClientId, std::string> closed; // with the reason
    std::set<ClientId> listening;
    std::vector<std::chrono::milliseconds> presence_asked; // each schedule_presence's wait
    void send(ClientId id, const Line& line) override { lines[id].push_back(*line); }
    void send_last(ClientId id, const Line& line, const std::string& reason) override {
        lines[id].push_back(*line);
        closed[id] = reason;
    }
    void listen(ClientId id) override { EXPECT_TRUE(listening.insert(id).second) << "listens twice: " << id; }
    void unlisten(ClientId id) override { EXPECT_EQ(listening.erase(id), 1u) << "was not listening: " << id; }
    void schedule_presence(std::chrono::milliseconds after) override { presence_asked.push_back(after); }
    void broadcast(const Line& line, ClientId except) override {
        for (const ClientId id : listening) {
            if (id != except) {
                lines[id].push_back(*line);
            }
        }
    }

    // Lines sent to id since the last take, parsed.
    std::vector<json> take(ClientId id) {
        std::vector<json> out;
        for (const std::string& raw : lines[id]) {
            EXPECT_EQ(raw.find('\n'), raw.size() - 1) << "one LF, at the end: " << raw;
            out.push_back(json::parse(raw));
        }
        lines[id].clear();
        return out;
    }
    void clear() { lines.clear(); }
};

// A room over the fakes, its log lines collected.
struct RoomRig {
    // offers: a room that takes reports and blocks too.
    explicit RoomRig(bool offers = false) : offers_(offers) {}
    const bool offers_;
    FakeClock clock;
    RecordingOutlet out;
    HistoryStore history{50};
    LocalBus bus{history};
    std::vector<std::string> logs;
    Moderation moderation{clock};
    WordFilter filter;
    Counters counters;
    ReportLog reports;
    BlockList blocks;
    Room room{RoomConfig{},
              {moderation, filter, counters, offers_ ? &reports : nullptr, offers_ ? &blocks : nullptr},
              bus,
              clock,
              out,
              [this](const std::string& text) { logs.push_back(text); }};
};

} // namespace quav_server::testing
