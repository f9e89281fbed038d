// The chat room: what the server does with each received protocol line, kept
// apart from sockets so that it can be driven by feeding lines.
//
// The room knows connections by ClientId. A connection joins the room with its
// hello (nickname assigned, welcome sent, the others told); chat, nick and who
// are answered after that; other lines before the hello are ignored. Lines
// that are not JSON objects with a string "type", or whose members have the
// wrong kind, are counted and ignored. Everything the room sends goes through
// the Outlet; the room ends a connection only by sending it a last line
// (Outlet::send_last), and forgets that client at once.
//
// Limits: nicknames at most 24 code points and 95 bytes, chat texts at most
// 500 code points and 1023 bytes (what the client stores whole), a per-client
// chat rate limit: a burst of RoomConfig::rate_burst lines, then one line per
// rate_interval_ms (a token bucket, so a steady sender at that rate is never
// refused however unevenly its lines arrive).
//
// Threads: not thread-safe; one event loop calls everything. Outlet::send may
// be called from inside connect, receive and disconnect, and must not call
// back into the room (the server defers its own disconnects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "history.h"
#include "protocol.h"

namespace quav_server {

using ClientId = std::uint64_t;
// One complete protocol line with its LF, shared by every recipient.
using Line = std::shared_ptr<const std::string>;
using Logger = std::function<void(const std::string&)>;

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t monotonic_ms() = 0; // for rate limits and timeouts
    virtual std::int64_t unix_seconds() = 0; // for timestamps people see
};

class SystemClock final : public Clock {
public:
    std::int64_t monotonic_ms() override;
    std::int64_t unix_seconds() override;
};

class Outlet {
public:
    virtual ~Outlet() = default;
    virtual void send(ClientId id, const Line& line) = 0;
    // Sends line as the connection's last and closes the connection once it
    // is written (or after a short grace time); reason goes to the log.
    virtual void send_last(ClientId id, const Line& line, const std::string& reason) = 0;
};

struct RoomConfig {
    std::int64_t rate_burst = 5;
    std::int64_t rate_interval_ms = 1000;
};

// Limits and texts of the room, public for tests.
constexpr std::size_t kNickMaxPoints = 24;
constexpr std::size_t kChatMaxPoints = 500;
inline constexpr std::string_view kDefaultNick = "幸存者";
inline constexpr std::string_view kErrChatEmpty = "消息不能为空";
inline constexpr std::string_view kErrChatTooLong = "消息太长了（最多 500 个字）";
inline constexpr std::string_view kErrChatTooFast = "发送太快了，请稍后再试";
inline constexpr std::string_view kErrNickEmpty = "昵称不能为空";
inline constexpr std::string_view kErrNickTooLong = "昵称太长了（最多 24 个字）";
inline constexpr std::string_view kErrNickControl = "昵称不能包含控制字符";
inline constexpr std::string_view kErrNickTaken = "昵称已被占用";

class Room {
public:
    Room(RoomConfig config, HistoryStore& history, Clock& clock, Outlet& outlet, Logger log);

    // A new connection from address:port; it takes part once it has sent
    // its hello.
    void connect(ClientId id, std::string address = {}, std::uint16_t port = 0);
    // One received line without its LF; one CR before the LF is dropped here.
    void receive(ClientId id, std::string_view line);
    // The connection is gone; the room is told if it had joined.
    void disconnect(ClientId id);

    std::size_t online() const { return nicks_.size(); }
    // The nickname of a joined connection, empty otherwise.
    std::string nick_of(ClientId id) const;
    std::uint64_t malformed_lines() const { return malformed_; }
    // "ID ADDRESS:PORT (NICK)", how the log names a connection.
    std::string label_of(ClientId id) const;

    // A system line with text to every joined client.
    void announce(std::string_view text);
    // Sends the error text as the connection's last line and forgets the
    // client now (the others are told it left); false for an unknown id.
    bool expel(ClientId id, std::string_view error_text, const std::string& reason);

private:
    struct Client {
        bool joined = false;
        std::string nick;
        std::string address; // the peer's IP address, "" when unknown
        std::string peer;    // address:port, for the log
        std::int64_t connected_at = 0; // Unix seconds
        // Chat allowance, rate_interval_ms per line, at most rate_burst lines'
        // worth and full at the hello; as of rate_checked_ms.
        std::int64_t rate_credit_ms = 0;
        std::int64_t rate_checked_ms = 0;
    };

    void on_hello(ClientId id, Client& client, const json& message);
    void on_chat(ClientId id, Client& client, const json& message);
    void on_nick(ClientId id, Client& client, const json& message);
    // Charges one chat line to the client's allowance; false when it has none.
    bool take_chat_credit(Client& client);
    void malformed(ClientId id, std::string_view why);
    void reject(ClientId id, std::string_view what, std::string_view reason_text);
    // Takes a joined client out of the user list and tells the others.
    void leave(const std::string& nick);

    std::string unique_nick(std::string_view wanted) const;
    void refresh_users();
    void send(ClientId id, std::string line);
    void broadcast(std::string line, ClientId except);

    RoomConfig config_;
    HistoryStore& history_;
    Clock& clock_;
    Outlet& outlet_;
    Logger log_;
    std::map<ClientId, Client> clients_; // in connection order
    std::unordered_set<std::string> nicks_; // of joined clients
    json users_ = json::array();            // users_array of the joined clients
    std::uint64_t malformed_ = 0;
};

} // namespace quav_server
