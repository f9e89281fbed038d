/*
 * Builds the server's outgoing JSON lines and cuts their variable parts to byte budgets. The
 * builders assemble an object and pass it to to_line, which serializes it and ends the line.
 * users_array and newest_history measure each element in its serialized form before taking it, so
 * the arrays they return are already within their limits.
 */
#include "protocol.h"

namespace quav_server {

namespace {

// Must dump with the same settings as to_line, or the budgets would count other bytes than those
// sent: a replaced bad byte, for one, grows to the three bytes of U+FFFD.
std::size_t dumped_size(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

} // namespace

std::string to_line(const json& value) {
    std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

json users_array(const std::vector<std::string>& names) {
    json users = json::array();
    std::size_t bytes = 2; // the brackets
    for (const std::string& name : names) {
        if (users.size() == kClientUserNames) {
            break;
        }
        // Each name after the first also costs a comma: "ann" and "bob" take 2 + 5 + 6 = 13 bytes,
        // quotes included.
        const std::size_t size = dumped_size(json(name)) + (users.empty() ? 0 : 1);
        if (bytes + size > kUsersBudget) {
            // Stops at the first name that does not fit instead of trying shorter ones, so the
            // result is a prefix of names.
            break;
        }
        bytes += size;
        users.push_back(name);
    }
    return users;
}

json history_object(const HistoryEntry& entry) {
    return json{{"id", entry.id}, {"ts", entry.ts}, {"nick", entry.nick}, {"text", entry.text}};
}

json newest_history(const std::vector<HistoryEntry>& history, std::size_t budget) {
    // Newest entries first until the next would pass the budget, then put
    // them back in oldest-first order.
    std::size_t bytes = 0;
    std::vector<json> kept;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        json element = history_object(*it);
        const std::size_t size = dumped_size(element) + (kept.empty() ? 0 : 1);
        // With a budget of 100 and elements of 40, 50 and 60 bytes, newest first, 40 + 51 = 91
        // fits and the third is left out.
        if (bytes + size > budget) {
            break;
        }
        bytes += size;
        kept.push_back(std::move(element));
    }
    json out = json::array();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        out.push_back(std::move(*it));
    }
    return out;
}

std::string welcome_line(std::string_view nick, std::size_t online, const json& users,
                         const std::vector<HistoryEntry>& history, const json& features) {
    json message{{"type", "welcome"}, {"nick", nick},          {"online", online},
                 {"users", users},    {"history", json::array()}, {"features", features}};
    // Measured with an empty history, so its brackets are already counted and newest_history need
    // not count them. The rest must fit the limit, as the subtraction is unsigned; a user list at
    // kUsersBudget leaves it 6141 bytes.
    const std::size_t bytes = dumped_size(message);
    message["history"] = newest_history(history, kClientLineLimit - bytes);
    return to_line(message);
}

std::string chat_line(const HistoryEntry& entry, std::string_view channel) {
    json message{{"type", "chat"}, {"id", entry.id}, {"ts", entry.ts}, {"nick", entry.nick}, {"text", entry.text}};
    if (!channel.empty()) {
        message["channel"] = channel;
    }
    return to_line(message);
}

std::string system_line(std::string_view text, std::int64_t ts, std::size_t online) {
    return to_line(json{{"type", "system"}, {"text", text}, {"ts", ts}, {"online", online}});
}

std::string presence_line(std::size_t online, const json& users) {
    return to_line(json{{"type", "presence"}, {"online", online}, {"users", users}});
}

std::string nick_ok_line(std::string_view nick, std::size_t online, const json& users) {
    return to_line(json{{"type", "nick_ok"}, {"nick", nick}, {"online", online}, {"users", users}});
}

std::string error_line(std::string_view text, std::string_view code, bool final) {
    json message{{"type", "error"}, {"text", text}, {"code", code}};
    if (final) {
        message["final"] = true;
    }
    return to_line(message);
}

std::string pong_line(std::int64_t ts) { return to_line(json{{"type", "pong"}, {"ts", ts}}); }

} // namespace quav_server
