#include "room.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "log.h"
#include "text.h"

namespace quav_server {

namespace {

constexpr ClientId kNobody = 0; // connection ids start at 1

// A member of the wanted kind, or null.
const json* string_member(const json& message, const char* name) {
    const auto it = message.find(name);
    return it != message.end() && it->is_string() ? &*it : nullptr;
}

std::string_view view_of(const json& string_value) {
    return string_value.get_ref<const std::string&>();
}

} // namespace

std::int64_t SystemClock::monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Room::Room(RoomConfig config, HistoryStore& history, Clock& clock, Outlet& outlet, Logger log)
    : config_(config), history_(history), clock_(clock), outlet_(outlet), log_(std::move(log)) {}

void Room::connect(ClientId id, std::string address, std::uint16_t port) {
    Client& client = clients_[id];
    client.peer = address.empty() ? std::string() : address + ":" + std::to_string(port);
    client.address = std::move(address);
    client.connected_at = clock_.unix_seconds();
}

void Room::receive(ClientId id, std::string_view line) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return;
    }
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        malformed(id, "not a JSON object");
        return;
    }
    const json* type_member = string_member(message, "type");
    if (type_member == nullptr) {
        malformed(id, "no string type");
        return;
    }
    const std::string_view type = view_of(*type_member);
    if (type == "hello") {
        if (!client.joined) {
            on_hello(id, client, message);
        }
        return;
    }
    if (type != "chat" && type != "nick" && type != "who" && type != "ping") {
        malformed(id, "unknown type");
        return;
    }
    if (!client.joined) {
        return;
    }
    if (type == "chat") {
        on_chat(id, client, message);
    } else if (type == "nick") {
        on_nick(id, client, message);
    } else if (type == "who") {
        send(id, presence_line(online(), users_));
    } else {
        send(id, pong_line(clock_.unix_seconds()));
    }
}

void Room::disconnect(ClientId id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    const bool joined = found->second.joined;
    const std::string nick = std::move(found->second.nick);
    clients_.erase(found);
    if (joined) {
        leave(nick);
    }
}

void Room::leave(const std::string& nick) {
    nicks_.erase(nick);
    refresh_users();
    broadcast(system_line(nick + " 离开了聊天室", clock_.unix_seconds(), online(), users_), kNobody);
}

std::string Room::nick_of(ClientId id) const {
    const auto found = clients_.find(id);
    return found != clients_.end() && found->second.joined ? found->second.nick : std::string();
}

std::string Room::label_of(ClientId id) const {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return std::to_string(id);
    }
    return connection_label(id, found->second.peer, found->second.joined ? found->second.nick : std::string());
}

void Room::announce(std::string_view text) {
    broadcast(system_line(text, clock_.unix_seconds(), online(), users_), kNobody);
}

bool Room::expel(ClientId id, std::string_view error_text, const std::string& reason) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return false;
    }
    // The outlet may still ask for the nickname while sending.
    outlet_.send_last(id, std::make_shared<const std::string>(error_line(error_text)), reason);
    const bool joined = found->second.joined;
    const std::string nick = std::move(found->second.nick);
    clients_.erase(found);
    if (joined) {
        leave(nick);
    }
    return true;
}

void Room::on_hello(ClientId id, Client& client, const json& message) {
    // A hello cannot be refused, so a requested name is made fit instead.
    std::string wanted;
    if (const json* nick = string_member(message, "nick")) {
        const std::string cleaned = strip_control(view_of(*nick));
        wanted = trim_ws(cut_text(trim_ws(cleaned), kNickMaxPoints, kClientNickBytes));
    }
    if (wanted.empty()) {
        wanted = kDefaultNick;
    }
    client.joined = true;
    client.rate_credit_ms = config_.rate_burst * config_.rate_interval_ms;
    client.rate_checked_ms = clock_.monotonic_ms();
    client.nick = unique_nick(wanted);
    nicks_.insert(client.nick);
    log_("join " + label_of(id));
    refresh_users();
    send(id, welcome_line(client.nick, online(), users_, history_.recent()));
    broadcast(system_line(client.nick + " 加入了聊天室", clock_.unix_seconds(), online(), users_), id);
}

void Room::on_chat(ClientId id, Client& client, const json& message) {
    const json* text_member = string_member(message, "text");
    if (text_member == nullptr) {
        malformed(id, "chat without string text");
        return;
    }
    const std::string_view text = trim_ws(view_of(*text_member));
    if (text.empty()) {
        reject(id, "chat: empty", kErrChatEmpty);
        return;
    }
    if (code_points(text) > kChatMaxPoints || text.size() > kClientTextBytes) {
        reject(id, "chat: too long", kErrChatTooLong);
        return;
    }
    if (!take_chat_credit(client)) {
        reject(id, "chat: rate limit", kErrChatTooFast);
        return;
    }
    bool file_ok = true;
    const HistoryEntry entry = history_.add(clock_.unix_seconds(), client.nick, std::string(text), &file_ok);
    if (!file_ok) {
        log_("history file write failed for message " + std::to_string(entry.id));
    }
    broadcast(chat_line(entry), kNobody);
}

bool Room::take_chat_credit(Client& client) {
    const std::int64_t now = clock_.monotonic_ms();
    const std::int64_t full = config_.rate_burst * config_.rate_interval_ms;
    client.rate_credit_ms = std::min(full, client.rate_credit_ms + (now - client.rate_checked_ms));
    client.rate_checked_ms = now;
    if (client.rate_credit_ms < config_.rate_interval_ms) {
        return false;
    }
    client.rate_credit_ms -= config_.rate_interval_ms;
    return true;
}

void Room::on_nick(ClientId id, Client& client, const json& message) {
    const json* nick_member = string_member(message, "nick");
    if (nick_member == nullptr) {
        malformed(id, "nick without string nick");
        return;
    }
    const std::string_view wanted = trim_ws(view_of(*nick_member));
    if (wanted.empty()) {
        reject(id, "nick: empty", kErrNickEmpty);
        return;
    }
    if (code_points(wanted) > kNickMaxPoints || wanted.size() > kClientNickBytes) {
        reject(id, "nick: too long", kErrNickTooLong);
        return;
    }
    if (has_control(wanted)) {
        reject(id, "nick: control character", kErrNickControl);
        return;
    }
    if (wanted == client.nick) {
        send(id, nick_ok_line(client.nick, online(), users_));
        return;
    }
    if (nicks_.count(std::string(wanted)) != 0) {
        reject(id, "nick: in use", kErrNickTaken);
        return;
    }
    log_("rename " + label_of(id) + " to " + std::string(wanted));
    const std::string old_nick = std::move(client.nick);
    nicks_.erase(old_nick);
    client.nick = wanted;
    nicks_.insert(client.nick);
    refresh_users();
    send(id, nick_ok_line(client.nick, online(), users_));
    broadcast(system_line(old_nick + " 改名为 " + client.nick, clock_.unix_seconds(), online(), users_), kNobody);
}

void Room::malformed(ClientId id, std::string_view why) {
    ++malformed_;
    log_("ignored line from " + label_of(id) + ": " + std::string(why));
}

void Room::reject(ClientId id, std::string_view what, std::string_view reason_text) {
    log_("rejected from " + label_of(id) + ": " + std::string(what));
    send(id, error_line(reason_text));
}

std::string Room::unique_nick(std::string_view wanted) const {
    std::string candidate(wanted);
    // At most one candidate per joined client can be taken, so this ends.
    for (std::size_t n = 2; nicks_.count(candidate) != 0; ++n) {
        const std::string suffix = std::to_string(n);
        candidate = std::string(cut_text(wanted, kNickMaxPoints - suffix.size(), kClientNickBytes - suffix.size()));
        candidate += suffix;
    }
    return candidate;
}

void Room::refresh_users() {
    std::vector<std::string> names;
    for (const auto& [id, client] : clients_) {
        if (names.size() == kClientUserNames) {
            break;
        }
        if (client.joined) {
            names.push_back(client.nick);
        }
    }
    users_ = users_array(names);
}

void Room::send(ClientId id, std::string line) {
    outlet_.send(id, std::make_shared<const std::string>(std::move(line)));
}

void Room::broadcast(std::string line, ClientId except) {
    const Line shared = std::make_shared<const std::string>(std::move(line));
    for (const auto& [id, client] : clients_) {
        if (client.joined && id != except) {
            outlet_.send(id, shared);
        }
    }
}

} // namespace quav_server
