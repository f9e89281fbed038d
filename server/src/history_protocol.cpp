#include "history_protocol.h"

#include <algorithm>

#include "channel_directory.h"

namespace quav_server {

namespace {

// A page's largest element: a text and a nick of the client's sizes, every
// byte escaped to two, and the members around them.
constexpr std::size_t kLargestElement = 2 * kClientTextBytes + 2 * kClientNickBytes + 96;
// The client reads lines of up to 512 KiB whole.
static_assert(kPageLimit * kLargestElement + 256 < 524288, "a full page fits one line the client reads");

// The integer member, nullopt when absent; false when present with another kind.
bool integer_member(const json& message, const char* name, std::optional<std::int64_t>* value) {
    const auto found = message.find(name);
    if (found == message.end()) {
        return true;
    }
    if (!found->is_number_integer()) {
        return false;
    }
    *value = found->get<std::int64_t>();
    return true;
}

} // namespace

std::optional<HistoryRequest> read_history_request(const json& message) {
    std::optional<std::int64_t> before, after, limit;
    if (!integer_member(message, "before", &before) || !integer_member(message, "after", &after) ||
        !integer_member(message, "limit", &limit)) {
        return std::nullopt;
    }
    HistoryRequest request;
    if (const auto channel = message.find("channel"); channel != message.end()) {
        if (!channel->is_string() || (*channel != "" && !is_channel_id(channel->get_ref<const std::string&>()))) {
            return std::nullopt;
        }
        request.channel = channel->get<std::string>();
    }
    request.before = before.value_or(kNewest);
    request.after = std::max<std::int64_t>(after.value_or(kOldest), kOldest);
    if (limit) {
        request.limit = static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 1, kPageLimit));
    }
    return request;
}

std::string history_page_line(const HistoryRequest& request, const HistoryPage& page) {
    json message{{"type", "history"}, {"channel", request.channel}};
    if (request.before != kNewest) {
        message["before"] = request.before;
    }
    if (request.after != kOldest) {
        message["after"] = request.after;
    }
    json& lines = message["lines"] = json::array();
    for (const HistoryEntry& entry : page.lines) {
        lines.push_back(history_object(entry));
    }
    message["more"] = page.more;
    return to_line(message);
}

std::string delete_line(std::int64_t id) { return to_line(json{{"type", "delete"}, {"id", id}}); }

} // namespace quav_server
