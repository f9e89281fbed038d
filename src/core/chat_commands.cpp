/*
 * Turns a line typed into the panel into a queued request, a new send target or a system reply.
 * run_chat_line tries the safety commands first, then the whisper commands, then the channel
 * commands, and gives whatever is left to send_to_target. A recognised command checks the server's
 * feature bit before its arguments, so an unsupported command gets that answer even when its
 * arguments are missing. What is needed from g_rt is copied or formatted under the lock, and the
 * lock is released before anything is queued.
 */
#include "core/chat_commands.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/blocks.h"
#include "core/conn_state.h"
#include "core/runtime.h"
#include "net/channel_requests.h"
#include "net/features.h"
#include "net/outbox.h"
#include "net/safety.h"

// Written by hand and not derived from the parsing below, so a new or changed command needs this
// text edited too. A const at namespace scope is internal by default; the extern declaration in
// the header is what lets other files link to it.
const char kPanelHelpText[] =
    "指令：/nick 新昵称（改名）| /who（在线名单）| /clear（清屏）| /w 名字 内容（私聊）| /r 内容（回复私聊）| "
    "/1…/9 内容 或 /c 频道 内容（发到频道，不带内容则切换）| /join 频道 | /leave 频道 | /channels（频道列表）| "
    "/block 名字（屏蔽）| /unblock 名字（取消屏蔽）| /blocklist（屏蔽名单）| /report 名字 原因（举报）| "
    "Tab 切换发送目标 | Esc 返回游戏操作，点击「收起」可缩小为精简条";

namespace {

const char kUnsupported[] = "服务器不支持该功能";
const char kNoChannel[] = "没有这个频道";

// The command word of line ("/w" of "/w bea hi") and what follows it after
// the blanks; false when line does not start with word followed by a blank
// or its end.
bool command_of(const char* line, const char* word, const char** rest) {
    const size_t n = std::strlen(word);
    // The byte after the word must be a blank or the end. This keeps "/w" from matching "/who",
    // "/r" from matching "/report" and "/c" from matching "/channels". On false, *rest is left as
    // it was.
    if (std::strncmp(line, word, n) != 0 || (line[n] != '\0' && line[n] != ' ')) return false;
    const char* p = line + n;
    while (*p == ' ') ++p;
    *rest = p;
    return true;
}

// Splits "FIRST REST" at its first blank into first (a copy) and the rest.
void split_word(const char* text, char* first, size_t size, const char** rest) {
    const char* blank = std::strchr(text, ' ');
    const size_t n = blank ? static_cast<size_t>(blank - text) : std::strlen(text);
    // first stays empty when the word does not fit with its terminator. Callers then see a missing
    // word and answer with the usage text, rather than acting on a shortened name. "bea hi" gives
    // n = 3, first "bea" and rest "hi".
    copy_text(first, "", static_cast<int>(size));
    if (n < size) {
        std::memcpy(first, text, n);
        first[n] = '\0';
    }
    const char* p = blank ? blank : text + n;
    while (*p == ' ') ++p;
    *rest = p;
}

// False also while not connected, whatever feature bits are stored, so a command typed then gets
// the "unsupported" reply.
bool server_has(uint32_t feature) {
    runtime_lock();
    const bool has = g_rt.conn_state == kStateConnected && (g_rt.server_features & feature);
    runtime_unlock();
    return has;
}

// The channel that name means: an id of the list, or a display name of it
// (member channels first). False when the list has none.
bool resolve_channel(const char* name, char (&id)[kChannelIdSize]) {
    runtime_lock();
    // An id match wins over a display name, so a channel whose name equals another channel's id
    // cannot hide that other channel.
    const ChannelInfo* found = find_channel_locked(name);
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (int i = 0; i < g_rt.channel_count && !found; ++i) {
            const ChannelInfo& c = g_rt.channels[i];
            // Pass 0 accepts only member channels and pass 1 only the others. If two channels
            // share a name and the player is in the second, pass 0 skips the first and finds the
            // second.
            if ((pass == 0) == (c.member != 0) && std::strcmp(c.name, name) == 0) found = &c;
        }
    }
    // found points into g_rt.channels, which may be rewritten after the unlock, so the id is
    // copied out before it.
    if (found) copy_text(id, found->id, sizeof id);
    runtime_unlock();
    return found != nullptr;
}

// The k-th (from 1) channel the player is in.
bool nth_member_channel(int k, char (&id)[kChannelIdSize]) {
    runtime_lock();
    bool found = false;
    for (int i = 0, seen = 0; i < g_rt.channel_count && !found; ++i) {
        // seen grows only on member channels because of the short circuit. With members at indexes
        // 0 and 2, k = 2 selects index 2.
        if (g_rt.channels[i].member && ++seen == k) {
            copy_text(id, g_rt.channels[i].id, sizeof id);
            found = true;
        }
    }
    runtime_unlock();
    return found;
}

// Returns void like run_chat_line, which lets a failed check there answer and leave in one return
// statement.
void set_reply(char (&reply)[kCommandReplySize], const char* text) { copy_text(reply, text, sizeof reply); }

// A text to a channel, or with no text a switch of the target to it.
void to_channel(const char* id, const char* text, SendTarget* target, char (&reply)[kCommandReplySize]) {
    if (*text) {
        queue_channel_chat(text, id);
        return;
    }
    // The target keeps the id and not the display name: sending and membership checks go by id,
    // and the label is looked up again when it is shown.
    target->kind = SEND_CHANNEL;
    copy_text(target->name, id, sizeof target->name);
    char label[128];
    format_send_target(*target, label, sizeof label);
    std::snprintf(reply, sizeof reply, "发送目标：%s", label);
}

// Appends to reply from *n on as snprintf formats, cut on a character
// boundary; false, and nothing added, once reply is full.
[[gnu::format(printf, 3, 4)]] bool append_reply(char (&reply)[kCommandReplySize], int* n, const char* format, ...) {
    // Catches the position left behind by an earlier cut append, before it is used as an offset
    // into reply.
    if (*n < 0 || static_cast<size_t>(*n) >= sizeof reply) return false;
    const size_t room = sizeof reply - static_cast<size_t>(*n);
    va_list args;
    va_start(args, format);
    const int r = std::vsnprintf(reply + *n, room, format, args);
    va_end(args);
    // vsnprintf cuts at a byte count, which can fall inside a multi-byte UTF-8 character; this
    // removes the broken tail.
    drop_cut_character(reply + *n, r, room);
    if (r < 0) return false;
    *n += r;
    // *n has advanced by the full length the text wanted, not by what fitted. With 512 bytes and
    // *n at 500, a text of 20 moves it to 520: this call still returns true, and the next one
    // returns false.
    return true;
}

void list_channels(char (&reply)[kCommandReplySize]) {
    runtime_lock();
    int n = 0;
    append_reply(reply, &n, "频道：");
    int member = 0;
    for (int i = 0; i < g_rt.channel_count; ++i) {
        const ChannelInfo& c = g_rt.channels[i];
        char number[16] = "";
        // Counts members in list order exactly as nth_member_channel does, so the number shown is
        // the one that selects the channel. Change both together.
        if (c.member) std::snprintf(number, sizeof number, "/%d ", ++member);
        if (!append_reply(reply, &n, "%s%s[%s] %s%s", i ? " | " : "", number, c.name, c.id,
                          c.member ? "" : (c.joinable ? "（可加入）" : "")))
            break;
    }
    // Overwrites the heading already written, since the loop added nothing to it.
    if (g_rt.channel_count == 0) copy_text(reply, "频道：无", sizeof reply);
    runtime_unlock();
}

// "屏蔽名单：A、B", "屏蔽名单：无".
void list_blocks(char (&reply)[kCommandReplySize]) {
    runtime_lock();
    int n = 0;
    append_reply(reply, &n, "屏蔽名单：");
    for (int i = 0; i < g_rt.block_count; ++i) {
        if (!append_reply(reply, &n, "%s%s", i ? "、" : "", g_rt.blocks[i])) break;
    }
    if (g_rt.block_count == 0) copy_text(reply, "屏蔽名单：无", sizeof reply);
    runtime_unlock();
}

// /block, /unblock, /blocklist and /report; false when line is none of them.
bool run_safety_command(const char* line, char (&reply)[kCommandReplySize]) {
    const char* rest = nullptr;
    // "/blocklist" does not match "/block" here, because command_of wants a blank or the end after
    // the word.
    const bool block = command_of(line, "/block", &rest);
    const bool unblock = !block && command_of(line, "/unblock", &rest);
    const bool report = !block && !unblock && command_of(line, "/report", &rest);
    const bool list = std::strcmp(line, "/blocklist") == 0;
    if (!block && !unblock && !report && !list) return false;
    // Reporting has a feature bit of its own; the other three commands share the block bit.
    if (!server_has(report ? kFeatureReport : kFeatureBlock)) {
        set_reply(reply, kUnsupported);
        return true;
    }
    if (list) {
        list_blocks(reply);
        return true;
    }
    char nick[kNickSize];
    if (report) {
        // Only the first word is the nickname here, because the reason follows it on the same
        // line. Passing &rest is fine: split_word works on its own copy of the pointer and stores
        // the new one last.
        split_word(rest, nick, sizeof nick, &rest);
        if (!nick[0] || !*rest) set_reply(reply, "用法：/report 名字 原因");
        else queue_report(0, nick, rest);
        return true;
    }
    // The name is all the rest, as /nick takes it: a nickname may hold blanks.
    copy_text(nick, rest, sizeof nick);
    if (!nick[0]) {
        set_reply(reply, block ? "用法：/block 名字" : "用法：/unblock 名字");
    } else if (queue_block(nick, block ? 1 : 0)) {
        std::snprintf(reply, sizeof reply, "%s%s", block ? "已屏蔽：" : "已取消屏蔽：", nick);
    }
    return true;
}

// A channel counts as present only while it is listed with member set; the room needs no check.
bool same_target_present_locked(const SendTarget& t) {
    if (t.kind == SEND_CHANNEL) return channel_member_locked(t.name);
    if (t.kind == SEND_WHISPER) return t.name[0] != '\0';
    return true;
}

// A text for the target.
void send_to_target(const char* text, const SendTarget& target, char (&reply)[kCommandReplySize]) {
    if (target.kind == SEND_CHANNEL) {
        if (!queue_channel_chat(text, target.name)) set_reply(reply, kUnsupported);
    } else if (target.kind == SEND_WHISPER) {
        if (!queue_whisper(target.name, text)) set_reply(reply, kUnsupported);
    } else {
        queue_chat_message(text);
    }
}

} // namespace

void run_chat_line(const char* line, SendTarget* target, char (&reply)[kCommandReplySize]) {
    reply[0] = '\0';
    const char* rest = nullptr;
    // Holds a nickname for a whisper or a channel word, which may be a display name rather than an
    // id.
    char first[kChannelIdSize + 32];
    char id[kChannelIdSize];
    if (line[0] != '/') return send_to_target(line, *target, reply);
    if (run_safety_command(line, reply)) return;
    if (command_of(line, "/w", &rest) || command_of(line, "/r", &rest)) {
        if (!server_has(kFeatureWhisper)) return set_reply(reply, kUnsupported);
        // Both commands are one letter long, so this byte tells which of them matched.
        if (line[1] == 'w') {
            split_word(rest, first, sizeof first, &rest);
            if (!first[0] || !*rest) return set_reply(reply, "用法：/w 名字 内容");
            queue_whisper(first, rest);
            return;
        }
        runtime_lock();
        // Copied under the lock because the peer is used after the unlock.
        copy_text(first, g_rt.whisper_peer, sizeof first);
        runtime_unlock();
        if (!first[0]) return set_reply(reply, "还没有可以回复的私聊");
        if (!*rest) return set_reply(reply, "用法：/r 内容");
        queue_whisper(first, rest);
        return;
    }
    // Takes "/3" and "/3 hi" but not "/35", which goes on to the target as ordinary text.
    const bool numbered = line[1] >= '1' && line[1] <= '9' && (line[2] == '\0' || line[2] == ' ');
    const bool named = command_of(line, "/c", &rest);
    const bool join = !named && command_of(line, "/join", &rest);
    const bool leave = !named && !join && command_of(line, "/leave", &rest);
    const bool list = std::strcmp(line, "/channels") == 0;
    // Any other slash line is a text like any other.
    if (!numbered && !named && !join && !leave && !list) return send_to_target(line, *target, reply);
    if (!server_has(kFeatureChannels)) return set_reply(reply, kUnsupported);
    if (list) return list_channels(reply);
    if (numbered) {
        // Skips the slash and the digit. "/2 hi" leaves "hi" as the text and 2 as the member
        // number; a bare "/2" leaves an empty text, which makes to_channel switch the target.
        rest = line + 2;
        while (*rest == ' ') ++rest;
        if (!nth_member_channel(line[1] - '0', id)) return set_reply(reply, kNoChannel);
        return to_channel(id, rest, target, reply);
    }
    split_word(rest, first, sizeof first, &rest);
    // first is empty for a missing word and also for one too long for the buffer.
    if (!first[0]) return set_reply(reply, named ? "用法：/c 频道 内容" : join ? "用法：/join 频道" : "用法：/leave 频道");
    // Joining and leaving use this lookup too, so they accept a display name but reach only listed
    // channels.
    if (!resolve_channel(first, id)) return set_reply(reply, kNoChannel);
    if (named) to_channel(id, rest, target, reply);
    else queue_channel_membership(id, join ? 1 : 0);
}

void cycle_send_target(SendTarget* target) {
    runtime_lock();
    // The sequence: room, member channels in list order, the whisper peer.
    SendTarget sequence[kChannelCapacity + 2];
    int n = 0;
    // The room is always entry 0, so n is at least 1 and the modulo below is valid. The array has
    // room for it, a full channel list and one whisper peer.
    sequence[n++] = SendTarget{SEND_ROOM, ""};
    for (int i = 0; i < g_rt.channel_count; ++i) {
        if (!g_rt.channels[i].member) continue;
        sequence[n] = SendTarget{SEND_CHANNEL, ""};
        copy_text(sequence[n++].name, g_rt.channels[i].id, sizeof target->name);
    }
    if (g_rt.whisper_peer[0] && (g_rt.server_features & kFeatureWhisper)) {
        sequence[n] = SendTarget{SEND_WHISPER, ""};
        copy_text(sequence[n++].name, g_rt.whisper_peer, sizeof target->name);
    }
    // A target no longer in the sequence counts as the room, so the next Tab goes to the entry
    // after it.
    int at = 0;
    for (int i = 0; i < n; ++i) {
        if (sequence[i].kind == target->kind && std::strcmp(sequence[i].name, target->name) == 0) at = i;
    }
    // With the room, two channels and a peer, n is 4: from the peer, (3 + 1) % 4 returns to the
    // room.
    SendTarget next = sequence[(at + 1) % n];
    if (!same_target_present_locked(next)) next = sequence[0];
    *target = next;
    runtime_unlock();
}

// Takes the lock itself for the name lookup, unlike line_tag_locked, whose caller already holds
// it.
void format_send_target(const SendTarget& target, char* out, size_t size) {
    if (target.kind == SEND_CHANNEL) {
        runtime_lock();
        std::snprintf(out, size, "[%s]", channel_display_name_locked(target.name));
        runtime_unlock();
    } else if (target.kind == SEND_WHISPER) {
        std::snprintf(out, size, "[私聊 %s]", target.name);
    } else {
        std::snprintf(out, size, "[世界]");
    }
}

void line_tag_locked(const HistoryEntry& line, char* out, size_t size) {
    ASSERT_LOCKED();
    // The type is tested first, so a whisper gets its own tag whatever its channel field holds.
    if (std::strcmp(line.type, "whisper") == 0) std::snprintf(out, size, "[私聊]");
    else if (line.channel[0]) std::snprintf(out, size, "[%s]", channel_display_name_locked(line.channel));
    else out[0] = '\0';
}
