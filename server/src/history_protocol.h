// The lines of history pages and deletes (wire_features.h: "history", "delete"):
// reading a client's history request and building the answers. No state;
// callable from any thread.
//
//   client: {"type":"history","before":ID,"limit":N}, "after":ID and
//           "channel":CH optional; without before, the newest lines; limit
//           1 to 100 (larger is 100, smaller 1, absent 100); channel "" or
//           absent for the room
//   server: {"type":"history","channel":CH,"before":ID,"after":ID,
//            "lines":[{id,ts,nick,text},...],"more":true|false}, before and
//           after as the request gave them; lines oldest first
//   server: {"type":"delete","id":ID}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "history_window.h"
#include "protocol.h"

namespace quav_server {

inline constexpr std::size_t kPageLimit = 100;

struct HistoryRequest {
    std::int64_t before = kNewest;
    std::int64_t after = kOldest;
    std::size_t limit = kPageLimit;
    std::string channel; // "": the room
};

// The request of a history line; nothing when a member has the wrong kind
// or channel is neither "" nor a channel id (channel_directory.h).
std::optional<HistoryRequest> read_history_request(const json& message);
std::string history_page_line(const HistoryRequest& request, const HistoryPage& page);
std::string delete_line(std::int64_t id);

} // namespace quav_server
