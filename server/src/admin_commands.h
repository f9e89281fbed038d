// The operator's commands, as read from the admin socket: one command line
// in, one answer line out, "ok ..." or "error ...". A plain object over the
// room and its moderation state; no sockets. The commands are the rows of
// one table (kCommands in admin_commands.cpp): name, arguments, help and
// handler.
//
// A NICK with blanks is written as a JSON string ("\"老 王\""). An argument
// that reads as an IPv4 or IPv6 address is an ADDRESS, "account:SUB" names
// an account (a join token's sub). With join tokens a NICK online stands for
// the account behind it at that moment, here or (passed on) on the node
// where it is online. Every change is logged
// with what it was applied to; a broadcast's text is not logged. In a cluster
// kick, mute, unmute, ban and unban are applied here and passed to the other
// nodes through the room (Room::share_moderation); a kick of a name only
// another node has is passed on alone.
//
// Threads: not thread-safe; the server's event loop calls it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "counters.h"
#include "logger.h"
#include "room.h"

namespace quav_server {

class Moderation;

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

    struct Command {
        const char* name;
        const char* arguments; // as the usage writes them, "" for none
        const char* help;
        // Takes what follows the name; the answer.
        std::string (AdminCommands::*handler)(std::string_view args);
    };
    // Every command, in the order the usage lists them.
    static std::span<const Command> commands();

private:
    static const Command kCommands[];

    std::string who(std::string_view args);
    std::string kick(std::string_view args);
    std::string mute(std::string_view args);
    std::string unmute(std::string_view args);
    std::string ban(std::string_view args);
    std::string unban(std::string_view args);
    std::string bans(std::string_view args);
    std::string reports(std::string_view args);
    std::string broadcast(std::string_view args);
    std::string delete_line(std::string_view args);
    std::string reload(std::string_view args);
    // How answers and the log name a resolved target.
    std::string subject(const Room::Resolved& target) const;
    // " account \"SUB\"" for an account, else nothing.
    static std::string account_note(const Room::Resolved& target);
    // Hands an action on a target only another node has to the others.
    std::string pass_on(const ModerationEvent& event, const std::string& target);

    Room& room_;
    Moderation& moderation_;
    Counters& counters_;
    Logger log_;
    Reload reload_;
};

} // namespace quav_server
