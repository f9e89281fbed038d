// The server's side of the JSON-lines protocol: the limits that keep every
// line readable by the client, and the builders of the messages it sends.
//
// Every built line is one JSON object, UTF-8 unescaped, followed by one LF.
// Strings that are not valid UTF-8 are written with U+FFFD in place of the bad
// bytes, so building never fails. Lines that carry a user list or history are
// cut to the client's limits (see below), never sent longer. No state; callable
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quav_server {

// Members keep their insertion order, so "type" comes first in every line.
using json = nlohmann::ordered_json;

// The client always receives a line of up to this many bytes before its LF
// whole; a longer one loses its beginning.
constexpr std::size_t kClientLineLimit = 16381;
// A welcome holds at most this many history elements: the smallest takes 35
// bytes and a comma.
constexpr std::size_t kWelcomeHistoryMax = kClientLineLimit / 36 + 1;
// The client keeps at most this many user names.
constexpr std::size_t kClientUserNames = 128;
// Bytes a user array may take in one line; leaves room in a welcome for history.
constexpr std::size_t kUsersBudget = 10240;
// The client stores a chat text in 1023 bytes and a nickname in 95 bytes and
// cuts longer values without regard to characters.
constexpr std::size_t kClientTextBytes = 1023;
constexpr std::size_t kClientNickBytes = 95;

struct HistoryEntry {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::string nick;
    std::string text;
    // The sender's account (its join token's sub), empty without one: what
    // blocks match besides the nick. Kept between nodes and in the history
    // file, never sent to clients.
    std::string account{};
};

// One object (or any value) as a protocol line: compact, unescaped UTF-8, LF.
std::string to_line(const json& value);

// The user array sent in lines: the first names in order, at most
// kClientUserNames of them and at most kUsersBudget bytes of JSON.
json users_array(const std::vector<std::string>& names);

// {id, ts, nick, text}: a history element, also one line of the history file.
json history_object(const HistoryEntry& entry);

// The newest history elements whose JSON takes at most budget bytes with
// the commas between them (brackets not counted), oldest first.
json newest_history(const std::vector<HistoryEntry>& history, std::size_t budget);
// The welcome; the history's newest entries that fit the client's line
// limit, and the names of the features the server offers (wire_features.h).
std::string welcome_line(std::string_view nick, std::size_t online, const json& users,
                         const std::vector<HistoryEntry>& history, const json& features);
// A room line; a channel's line carries "channel" (channels.h).
std::string chat_line(const HistoryEntry& entry, std::string_view channel = {});
// Without the user list: presence lines carry it (Room::send_presence).
std::string system_line(std::string_view text, std::int64_t ts, std::size_t online);
std::string presence_line(std::size_t online, const json& users);
std::string nick_ok_line(std::string_view nick, std::size_t online, const json& users);
// {"type":"error","text":..,"code":..}, with "final":true when final;
// errors.h builds these from its table.
std::string error_line(std::string_view text, std::string_view code, bool final);
// The answer to a ping: a type the client reads and ignores, which keeps its
// idle limit from dropping the connection in a quiet room.
std::string pong_line(std::int64_t ts);

} // namespace quav_server
