// The operator's commands, as read from the admin socket: one command line
// in, one answer line out, "ok ..." or "error ...". A plain object over the
// room and its moderation state; no sockets.
//
//   who                          joined users: nick, address, connected since
//   kick NICK [REASON]           "你已被管理员移出聊天室", then closed
//   mute NICK MINUTES            chats refused with "你已被禁言（剩余 N 分钟）"
//   unmute NICK
//   ban NICK|ADDRESS MINUTES [REASON]   0 minutes: until unbanned; the
//                                matching connections get "你已被禁止进入聊天室"
//                                and are closed
//   unban NICK|ADDRESS
//   bans                         the bans in effect
//   broadcast TEXT               a system line to everyone
//   reload                       the same as SIGHUP
//
// A NICK with blanks is written as a JSON string ("\"老 王\""). An argument
// that reads as an IPv4 or IPv6 address is an ADDRESS. Every change is logged
// with what it was applied to; a broadcast's text is not logged. In a cluster
// kick, mute, unmute, ban and unban are applied here and passed to the other
// nodes through the room (Room::share_moderation); a kick of a name only
// another node has is passed on alone.
//
// Threads: not thread-safe; the server's event loop calls it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "counters.h"
#include "logger.h"

namespace quav_server {

class Moderation;
class Room;

class AdminCommands {
public:
    struct ReloadResult {
        bool ok = true;
        std::string summary; // one line
    };
    using Reload = std::function<ReloadResult()>;

    AdminCommands(Room& room, Moderation& moderation, Counters& counters, Logger log, Reload reload);

    // One command without its LF; the answer without its LF.
    std::string execute(std::string_view line);

private:
    std::string who();
    std::string kick(std::string_view args);
    std::string mute(std::string_view args);
    std::string unmute(std::string_view args);
    std::string ban(std::string_view args);
    std::string unban(std::string_view args);
    std::string bans();
    std::string broadcast(std::string_view args);
    std::string reload();

    Room& room_;
    Moderation& moderation_;
    Counters& counters_;
    Logger log_;
    Reload reload_;
};

} // namespace quav_server
