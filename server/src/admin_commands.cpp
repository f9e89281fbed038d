/*
 * Runs the text commands of the admin socket. execute() splits off the first word, finds its row
 * in kCommands and hands the rest of the line to that handler, which takes arguments from the
 * front with next_arg(). Handlers return one answer beginning with "ok" or "error", which the
 * client turns into its exit status. The moderating ones find their target first, then change this
 * node through room_ and moderation_ and share the event with the other nodes, or only pass it on
 * when the target is elsewhere.
 */
#include "admin_commands.h"

#include <charconv>
#include <limits>
#include <optional>

#include "hygiene.h"
#include "log.h"
#include "moderation.h"
#include "protocol.h"
#include "room.h"
#include "text.h"

namespace quav_server {

namespace {

constexpr std::int64_t kMaxMuteMinutes = 525600;  // a year
constexpr std::int64_t kMaxBanMinutes = 5256000; // ten years

// Escapes quotes and control characters, so a name holding a newline cannot break the one-line
// answer. Other characters stay readable as UTF-8, and the replace handler substitutes invalid
// bytes where dump() would otherwise throw.
std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view skip_blanks(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Takes the next argument off *args: a JSON string when it begins with a
// quote, otherwise the text up to the next blank. Nothing when there is no
// argument or the quoted one does not read.
std::optional<std::string> next_arg(std::string_view* args) {
    // Works on a copy: *args moves on only when an argument was read, so after a failure the
    // unread text is still there for the caller to notice.
    std::string_view text = skip_blanks(*args);
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t end = 0;
    std::string value;
    if (text.front() == '"') {
        end = 1;
        // A backslash skips the character after it, so an escaped quote does not end the argument.
        // For "a\"b" the index goes 1, 2, 4, 5 and stops at the last quote.
        while (end < text.size() && text[end] != '"') {
            end += text[end] == '\\' ? 2 : 1;
        }
        // Reached without a closing quote, and also when a final backslash carried the index past
        // the end.
        if (end >= text.size()) {
            return std::nullopt;
        }
        ++end;
        // Exceptions are off: malformed JSON comes back as a discarded value, which is not a
        // string.
        const json parsed = json::parse(text.substr(0, end), nullptr, false);
        if (!parsed.is_string()) {
            return std::nullopt;
        }
        value = parsed.get<std::string>();
    } else {
        // Without a blank, find_first_of() gives npos and min() turns it into the rest of the
        // text.
        end = std::min(text.find_first_of(" \t"), text.size());
        value = std::string(text.substr(0, end));
    }
    *args = text.substr(end);
    return value;
}

// The argument as a decimal integer in [lo, hi].
std::optional<std::int64_t> number_of(const std::optional<std::string>& text, std::int64_t lo, std::int64_t hi) {
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // from_chars() stops quietly at the first character that is not a digit, so "10x" is caught by
    // ptr != end. A number too large for 64 bits sets ec, and a leading plus sign is not accepted.
    if (text->empty() || ec != std::errc() || ptr != end || value < lo || value > hi) {
        return std::nullopt;
    }
    return value;
}

// Only bans can get the first form, as mute() takes no fewer than 1 minute.
std::string duration_text(std::int64_t minutes) {
    return minutes == 0 ? "until unbanned" : "for " + std::to_string(minutes) + " minutes";
}

std::string plural(std::size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

} // namespace

// The one list of commands: execute() dispatches by it and names its rows in the unknown-command
// error, and the client prints it as help, in this order. A new command needs a row here and a
// handler taking the rest of the line.
const AdminCommands::Command AdminCommands::kCommands[] = {
    {"who", "", "joined users: nick, account (with join tokens), address, connected since", &AdminCommands::who},
    {"kick", "NICK|account:SUB [REASON]", "\"你已被管理员移出聊天室\" (\"…：REASON\" with a reason), then closed",
     &AdminCommands::kick},
    {"mute", "NICK|account:SUB MINUTES [shadow]",
     "chats refused with \"你已被禁言（剩余 N 分钟）\"; shadow: shown to their sender only", &AdminCommands::mute},
    {"unmute", "NICK|account:SUB", "chats allowed again", &AdminCommands::unmute},
    {"ban", "NICK|account:SUB|ADDRESS MINUTES [REASON]",
     "0 minutes: until unbanned; the matching connections get \"你已被禁止进入聊天室\" (\"…：REASON\" with a "
     "reason) and are closed",
     &AdminCommands::ban},
    {"unban", "NICK|account:SUB|ADDRESS", "lifts the ban", &AdminCommands::unban},
    {"bans", "", "the bans in effect", &AdminCommands::bans},
    {"reports", "[N]", "the newest N player reports (default 10, at most 100), oldest first", &AdminCommands::reports},
    {"broadcast", "TEXT", "a system line to everyone", &AdminCommands::broadcast},
    {"delete", "ID", "removes chat line ID from the history (memory, file, Redis); clients that take deletes drop it",
     &AdminCommands::delete_line},
    {"reload", "", "the same as SIGHUP", &AdminCommands::reload},
};

std::span<const AdminCommands::Command> AdminCommands::commands() {
    return kCommands;
}

AdminCommands::AdminCommands(Room& room, Moderation& moderation, Counters& counters, Logger log, Reload reload)
    : room_(room), moderation_(moderation), counters_(counters), log_(std::move(log)), reload_(std::move(reload)) {}

std::string AdminCommands::execute(std::string_view line) {
    // Lets a line that was ended with CR LF work like one ended with LF.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::string_view args = skip_blanks(line);
    const std::size_t end = std::min(args.find_first_of(" \t"), args.size());
    const std::string_view command = args.substr(0, end);
    args = args.substr(end);
    std::string names;
    // The names are gathered during the search and used only when no row matches. An empty line
    // gives an empty command, which matches none and ends in the same error.
    for (const Command& row : kCommands) {
        if (command == row.name) {
            return (this->*row.handler)(args);
        }
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return "error unknown command " + json_quoted(command) + " (" + names + ")";
}

std::string AdminCommands::who(std::string_view) {
    const std::vector<Room::Member> members = room_.members();
    std::string answer = "ok " + std::to_string(members.size()) + " online";
    // The first entry follows a colon and later ones a comma, so an empty room leaves just "ok 0
    // online".
    const char* separator = ": ";
    for (const Room::Member& member : members) {
        answer += separator + json_quoted(member.nick) + (member.sub.empty() ? "" : " account " + json_quoted(member.sub)) +
                  " " + member.peer + " since " + iso_time(member.connected_at);
        separator = ", ";
    }
    return answer;
}

// Names a target for answers and logs: a nick as "Ann", an account with nobody here as its kind
// and name, and an account that is connected as "Ann" (account "u1"). The emptiness test must come
// before here.front().
std::string AdminCommands::subject(const Room::Resolved& target) const {
    if (target.kind == Moderation::Kind::nick) {
        return json_quoted(target.name);
    }
    if (target.kind == Moderation::Kind::address || target.here.empty()) {
        return std::string(Moderation::kind_name(target.kind)) + " " + json_quoted(target.name);
    }
    return json_quoted(room_.nick_of(target.here.front())) + " (account " + json_quoted(target.name) + ")";
}

std::string AdminCommands::account_note(const Room::Resolved& target) {
    return target.kind == Moderation::Kind::account ? " account " + json_quoted(target.name) : std::string();
}

// For targets this node cannot act on itself. The answer says only that the event went out, as no
// result comes back here; its action word is the text of describe() up to the first blank.
std::string AdminCommands::pass_on(const ModerationEvent& event, const std::string& target) {
    log_("admin: " + describe(event) + " passed to the other nodes");
    room_.share_moderation(event);
    const std::string action = describe(event);
    return "ok " + action.substr(0, action.find(' ')) + " of " + json_quoted(target) + " passed to the other nodes";
}

std::string AdminCommands::kick(std::string_view args) {
    const std::optional<std::string> target = next_arg(&args);
    if (!target) {
        return "error usage: kick NICK|account:SUB [REASON]";
    }
    // What next_arg() left is the reason, so it may contain blanks and needs no quotes.
    const std::string reason(trim_ws(args));
    const Room::Resolved resolved = room_.resolve(*target);
    if (resolved.kind == Moderation::Kind::address) {
        return "error kick names a nick or account:SUB; ban an address";
    }
    if (resolved.here.empty()) {
        // A nick is looked up among the remote members. For an account the test is only whether
        // the room counts more users than this node: with 7 against 5 the kick is passed on,
        // though the account may not be among the other two; with 5 against 5 it is refused.
        const bool elsewhere = resolved.kind == Moderation::Kind::nick ? room_.remote_member(*target)
                                                                       : room_.room_online() > room_.online();
        if (!elsewhere) {
            return "error nobody online is called " + json_quoted(*target);
        }
        return pass_on({ModerationEvent::Kind::kick, *target, 0, reason}, *target);
    }
    const ClientId id = resolved.here.front();
    // The label and nick are read before expel() ends the connection they describe; the answer
    // still needs the nick.
    const LogText label = room_.label_of(id);
    const std::string nick_now = room_.nick_of(id);
    log_("admin: kick " + label + account_note(resolved) + (reason.empty() ? "" : ": " + reason));
    ++counters_.kicks;
    room_.expel(id, Error::kicked, "kicked by admin", with_reason(Error::kicked, reason));
    // Sends the target as resolved here, kind included, whereas pass_on() above sends the text as
    // the admin typed it.
    room_.share_moderation(
        {ModerationEvent::Kind::kick, Moderation::target_text(resolved.kind, resolved.name), 0, reason});
    return "ok kicked " + json_quoted(nick_now);
}

std::string AdminCommands::mute(std::string_view args) {
    const std::optional<std::string> target = next_arg(&args);
    // Must come after the target is taken, since both calls advance the same args. The lower bound
    // of 1 rules out a mute without end.
    const std::optional<std::int64_t> minutes = number_of(next_arg(&args), 1, kMaxMuteMinutes);
    const std::string rest(trim_ws(args));
    const bool shadow = rest == "shadow";
    // Anything but nothing or exactly "shadow" after the minutes is refused, so a misspelt word
    // cannot turn a shadow mute into an open one.
    if (!target || !minutes || !(rest.empty() || shadow)) {
        return "error usage: mute NICK|account:SUB MINUTES [shadow] (1 to " + std::to_string(kMaxMuteMinutes) + ")";
    }
    const Room::Resolved resolved = room_.resolve(*target);
    if (resolved.kind == Moderation::Kind::address) {
        return "error mute names a nick or account:SUB";
    }
    // Counted before the branch below, so a mute that is only passed on counts on this node too.
    ++counters_.mutes;
    const std::string how = duration_text(*minutes) + (shadow ? ", shadow" : "");
    if (resolved.elsewhere) {
        // The last field is true only in events for a target that resolve() placed elsewhere; the
        // events shared after acting here leave it out.
        return pass_on({ModerationEvent::Kind::mute, *target, *minutes, {}, shadow, true}, *target);
    }
    moderation_.mute(resolved.kind, resolved.name, *minutes, shadow);
    room_.share_moderation({ModerationEvent::Kind::mute, Moderation::target_text(resolved.kind, resolved.name),
                            *minutes, {}, shadow});
    // A target who is not connected is muted all the same; this only changes the wording and
    // guards here.front().
    const bool online = !resolved.here.empty();
    log_("admin: mute " +
         (online ? room_.label_of(resolved.here.front()) + account_note(resolved) : subject(resolved) + " (not online)") +
         " " + how);
    return "ok muted " + subject(resolved) + " " + how + (online ? "" : " (not online)");
}

std::string AdminCommands::unmute(std::string_view args) {
    const std::optional<std::string> target = next_arg(&args);
    if (!target || !trim_ws(args).empty()) {
        return "error usage: unmute NICK|account:SUB";
    }
    const Room::Resolved resolved = room_.resolve(*target);
    if (resolved.kind == Moderation::Kind::address) {
        return "error unmute names a nick or account:SUB";
    }
    if (resolved.elsewhere) {
        return pass_on({ModerationEvent::Kind::unmute, *target, 0, {}, false, true}, *target);
    }
    // Passed on even when not muted here: a node started after the mute
    // does not know it.
    room_.share_moderation({ModerationEvent::Kind::unmute, Moderation::target_text(resolved.kind, resolved.name), 0, {}});
    // The event has already gone out by now, so "is not muted" speaks for this node only.
    if (!moderation_.unmute(resolved.kind, resolved.name)) {
        return "error " + subject(resolved) + " is not muted";
    }
    log_("admin: unmute " + subject(resolved));
    return "ok unmuted " + subject(resolved);
}

std::string AdminCommands::ban(std::string_view args) {
    const std::optional<std::string> target = next_arg(&args);
    // Unlike in mute(), 0 is allowed and means no end.
    const std::optional<std::int64_t> minutes = number_of(next_arg(&args), 0, kMaxBanMinutes);
    if (!target || !minutes) {
        return "error usage: ban NICK|account:SUB|ADDRESS MINUTES [REASON] (0 to " + std::to_string(kMaxBanMinutes) +
               " minutes, 0 until unbanned)";
    }
    const std::string reason(trim_ws(args));
    const Room::Resolved resolved = room_.resolve(*target);
    ++counters_.bans;
    if (resolved.elsewhere) {
        return pass_on({ModerationEvent::Kind::ban, *target, *minutes, reason, false, true}, *target);
    }
    const char* kind_text = Moderation::kind_name(resolved.kind);
    std::string error;
    // The outcome is kept for the end: connections are closed and the event shared even when the
    // file could not be written.
    const bool saved = moderation_.ban(resolved.kind, resolved.name, *minutes, reason, &error);
    log_(std::string("admin: ban ") + kind_text + " " + json_quoted(resolved.name) + " " + duration_text(*minutes) +
         (reason.empty() ? "" : ": " + reason));
    // Closes each matching connection on this node, where kick() takes just the first. The label
    // is logged before expel() for the same reason as there.
    for (const ClientId id : resolved.here) {
        log_("admin: closing " + room_.label_of(id) + ": banned " + kind_text);
        room_.expel(id, Error::banned, std::string("banned ") + kind_text, with_reason(Error::banned, reason));
    }
    room_.share_moderation(
        {ModerationEvent::Kind::ban, Moderation::target_text(resolved.kind, resolved.name), *minutes, reason});
    // Gives, for 60 minutes and two connections, a text ending in "for 60 minutes, 2 connections
    // closed". With nobody here it says 0 connections.
    const std::string done = std::string("banned ") + kind_text + " " + json_quoted(resolved.name) + " " +
                             duration_text(*minutes) + ", " + plural(resolved.here.size(), "connection") + " closed";
    // The answer begins with "error" although the ban was carried out, so that a script sees the
    // failed write in the exit status.
    if (!saved) {
        log_(LogLevel::error, "ban file not written: " + error);
        return "error " + done + ", but the ban file was not written: " + error;
    }
    return "ok " + done;
}

std::string AdminCommands::unban(std::string_view args) {
    const std::optional<std::string> target = next_arg(&args);
    if (!target || !trim_ws(args).empty()) {
        return "error usage: unban NICK|account:SUB|ADDRESS";
    }
    // Reads the kind from the text alone, without asking the room who is online as ban() does
    // through resolve().
    const Moderation::Target named = Moderation::target_of(*target);
    const std::string kind_text = Moderation::kind_name(named.kind);
    std::string error;
    // Passed on even when there is no ban here, as for unmute.
    room_.share_moderation({ModerationEvent::Kind::unban, Moderation::target_text(named.kind, named.name), 0, {}});
    // False has two meanings, told apart by error: empty means there was no such ban, filled means
    // the ban was lifted but the file not written.
    if (!moderation_.unban(named.kind, named.name, &error)) {
        if (error.empty()) {
            return "error no ban on " + kind_text + " " + json_quoted(named.name);
        }
        log_(LogLevel::error, "admin: unban " + kind_text + " " + json_quoted(named.name) + "; ban file not written: " + error);
        return "error unbanned " + kind_text + " " + json_quoted(named.name) +
               ", but the ban file was not written: " + error;
    }
    log_("admin: unban " + kind_text + " " + json_quoted(named.name));
    return "ok unbanned " + kind_text + " " + json_quoted(named.name);
}

std::string AdminCommands::bans(std::string_view) {
    const std::vector<Moderation::Ban> all = moderation_.bans();
    std::string answer = "ok " + plural(all.size(), "ban");
    const char* separator = ": ";
    for (const Moderation::Ban& ban : all) {
        answer += separator;
        answer += std::string(Moderation::kind_name(ban.kind)) + " ";
        // An until of 0 marks a ban without end and must not be printed as a time.
        answer += json_quoted(ban.name) + (ban.until == 0 ? " until unbanned" : " until " + iso_time(ban.until));
        if (!ban.reason.empty()) {
            answer += " (" + escape_control(ban.reason) + ")";
        }
        separator = ", ";
    }
    return answer;
}

std::string AdminCommands::reports(std::string_view args) {
    std::optional<std::int64_t> count = 10;
    // The default of 10 stands only when no argument was read. A bad number replaces it with
    // nothing, and an unclosed quote stays in args; the test below catches both.
    if (const std::optional<std::string> given = next_arg(&args)) {
        count = number_of(given, 1, static_cast<std::int64_t>(ReportLog::kListedMax));
    }
    // The null test also guards the use of reports() further down; a room without a report log
    // gets the usage answer.
    if (!count || !trim_ws(args).empty() || room_.reports() == nullptr) {
        return "error usage: reports [N] (1 to 100)";
    }
    std::vector<json> newest;
    std::string error;
    if (!room_.reports()->newest(static_cast<std::size_t>(*count), &newest, &error)) {
        return "error " + error;
    }
    std::string answer = "ok " + plural(newest.size(), "report");
    const char* separator = ": ";
    for (const json& report : newest) {
        // An indent of -1 prints each report compactly on one line, which keeps the whole answer a
        // single line.
        answer += separator + report.dump(-1, ' ', false, json::error_handler_t::replace);
        separator = ", ";
    }
    return answer;
}

std::string AdminCommands::broadcast(std::string_view args) {
    // Takes the rest of the line as it is, without next_arg(), so quotes are not decoded as JSON.
    // The limits below apply to the cleaned text.
    const std::string text = clean_text(args);
    if (text.empty()) {
        return "error usage: broadcast TEXT";
    }
    // Two limits, because characters differ in size: 100 Chinese characters are 100 code points
    // but usually 300 bytes in UTF-8.
    if (code_points(text) > kChatMaxPoints || text.size() > kClientTextBytes) {
        return "error text over " + std::to_string(kChatMaxPoints) + " characters or " +
               std::to_string(kClientTextBytes) + " bytes";
    }
    room_.announce(text);
    log_("admin: broadcast to " + plural(room_.online(), "user"));
    return "ok sent to " + plural(room_.online(), "user");
}

std::string AdminCommands::delete_line(std::string_view args) {
    // Accepts any positive 64-bit number; whether such a line exists is for the room to say.
    const std::optional<std::int64_t> id = number_of(next_arg(&args), 1, std::numeric_limits<std::int64_t>::max());
    if (!id || !trim_ws(args).empty()) {
        return "error usage: delete ID";
    }
    const std::string line = "line " + std::to_string(*id);
    switch (room_.delete_line(*id)) {
    case RoomBus::Deleted::yes:
        log_("admin: delete " + line);
        return "ok deleted " + line;
    // The line is gone but the file is not up to date, so the answer is an error that still says
    // "deleted".
    case RoomBus::Deleted::file_not_written:
        log_(LogLevel::error, "admin: delete " + line + "; the history file was not written");
        return "error deleted " + line + ", but the history file was not written";
    // Answered with "ok" for the handing on alone; whether the line existed is not known here.
    case RoomBus::Deleted::passed_on:
        log_("admin: delete " + line + " passed to the cluster");
        return "ok delete of " + line + " passed to the cluster";
    case RoomBus::Deleted::no_such_line:
        break;
    }
    return "error no " + line + " in the history";
}

std::string AdminCommands::reload(std::string_view) {
    // The work is done by the callback given to the constructor; its ok flag picks the word that
    // decides the client's exit status.
    const ReloadResult result = reload_();
    return (result.ok ? "ok " : "error ") + result.summary;
}

} // namespace quav_server
