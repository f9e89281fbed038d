/*
 * Received bytes collect in a RecvBuffer until recv_buffer_commit finds an LF; each finished line
 * then goes to a callback of the shape of apply_server_line. That function decodes the type, takes
 * g_rt.lock and runs the matching handler from kHandlers. Handlers change g_rt before they push an
 * event, so the event carries the state after its line. The features stored by a connection's
 * first welcome decide whether later delete and history lines have an effect.
 */
#include "net/protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/conn_state.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "json/json.h"
#include "net/channel_lines.h"
#include "net/features.h"
#include "net/history_request.h"
#include "net/outbox.h"
#include "net/resume.h"
#include "net/safety.h"

// With complete false, a string that fails to decode still returns 1 and leaves in out what was
// decoded so far. Chat text accepts that, while a channel id or the player's own nick must be
// whole, since a cut one would name something else.
int read_string_member(const char* line, const char* key, char* out, size_t capacity, bool complete) {
    std::memset(out, 0, capacity);
    const char* value = json_obj_find(line, key);
    if (!value || *value != '"') return 0;
    const int ok = parse_json_string(&value, out, capacity);
    if (!ok && complete) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

namespace {

void zero_event(ChatEvent* e, const char* type) {
    std::memset(e, 0, sizeof *e);
    copy_text(e->type, type, sizeof e->type);
}


// An error's "code": a short ASCII name, kept when it fits 31 bytes.
void read_code(const char* line, char (&code)[32]) {
    if (!read_string_member(line, "code", code, sizeof code, true)) code[0] = '\0';
}

// Stores "online" when it reads as an integer of 0 or more.
void store_nonnegative_online_locked(const char* line) {
    int64_t online = 0;
    if (json_get_int64(line, "online", &online) && online >= 0) g_rt.online = static_cast<int32_t>(online);
}

// Nick and online count are stored before the notice is formatted, because its text reads them
// from g_rt. A missing, cut or empty nick keeps the current one.
void on_welcome_locked(const char* line) {
    char nick[96];
    if (read_string_member(line, "nick", nick, sizeof nick, true) && nick[0]) copy_text(g_rt.nick, nick, sizeof g_rt.nick);
    int64_t online = 0;
    if (json_get_int64(line, "online", &online)) g_rt.online = static_cast<int32_t>(online);
    parse_users_array_locked(line);
    // The first welcome of a connection (the state is still connecting).
    const bool first = g_rt.conn_state != kStateConnected;
    uint32_t features = 0;
    // Features are taken once per connection, and before apply_welcome_locked, which reads
    // g_rt.server_features to decide whether it can request history. Queuing the answer here also
    // puts it ahead of that request.
    if (first && read_announced_features(line, &features)) {
        g_rt.server_features = features;
        char answer[kFeaturesLineSize];
        format_features_line(features, answer);
        queue_connection_line_locked(answer);
    }
    // first has to be read before this call; afterwards the state is connected and no welcome
    // would look like the first.
    set_conn_state_locked(kStateConnected, nullptr);
    char notice[256];
    std::snprintf(notice, sizeof notice, "已连接到聊天服务器（当前在线 %d 人，昵称：%s）", g_rt.online, g_rt.nick);
    apply_welcome_locked(line, first, notice);
}

void on_chat_locked(const char* line) {
    char channel[kChannelIdSize];
    if (read_string_member(line, "channel", channel, sizeof channel, true) && channel[0]) {
        on_channel_chat_locked(line, channel);
        return;
    }
    HistoryEntry h;
    std::memset(&h, 0, sizeof h);
    copy_text(h.type, "chat", sizeof h.type);
    read_string_member(line, "nick", h.nick, sizeof h.nick, false);
    read_string_member(line, "text", h.text, sizeof h.text, false);
    json_get_int64(line, "id", &h.id);
    json_get_int64(line, "ts", &h.ts);
    if (!h.text[0]) return;
    // A line a resume has merged from the welcome already.
    if (g_rt.resume.pending && history_holds_id_locked(h.id)) return;
    h.mention = line_mentions_player_locked(h.nick, h.text);
    push_history_entry_locked(h);
    note_room_id_locked(h.id);
    // While a resume is pending, a newer line gets its event from deliver_locked, which finds it
    // in the ring; hence the history push comes before this return. A line with id 0 is not held
    // back, since a resume starts only from an id above 0.
    if (resume_defers_locked(h.id)) return;
    push_line_event_locked(h);
}

void on_system_locked(const char* line) {
    ChatEvent e;
    zero_event(&e, "system");
    read_string_member(line, "text", e.text, sizeof e.text, false);
    json_get_int64(line, "ts", &e.ts);
    store_nonnegative_online_locked(line);
    parse_users_array_locked(line);
    // A system line without text still updates the online count and the user list, but leaves no
    // history line and no event.
    if (!e.text[0]) return;
    push_history_locked("system", 0, e.ts, "", e.text);
    e.online = g_rt.online;
    push_event_locked(&e);
}

void on_presence_locked(const char* line) {
    store_nonnegative_online_locked(line);
    parse_users_array_locked(line);
    notify_overlay_locked();
}

// Unlike a welcome, this also overwrites desired_nick. When the answer carries no usable nick, the
// event still goes out with the name in force.
void on_nick_ok_locked(const char* line) {
    char nick[96];
    if (read_string_member(line, "nick", nick, sizeof nick, true) && nick[0]) {
        copy_text(g_rt.nick, nick, sizeof g_rt.nick);
        copy_text(g_rt.desired_nick, nick, sizeof g_rt.desired_nick);
    }
    store_nonnegative_online_locked(line);
    parse_users_array_locked(line);
    ChatEvent e;
    zero_event(&e, "nick_ok");
    e.ts = plat_unix_time();
    copy_text(e.nick, g_rt.nick, sizeof e.nick);
    push_event_locked(&e);
    notify_overlay_locked();
}

// An error; one marked final also ends the reconnecting for this run (the
// worker reads final_error when the connection ends).
void on_error_locked(const char* line) {
    ChatEvent e;
    zero_event(&e, "error");
    read_string_member(line, "text", e.text, sizeof e.text, false);
    // Without text the whole message is dropped, a final mark included.
    if (!e.text[0]) return;
    read_code(line, e.code);
    e.ts = plat_unix_time();
    push_history_locked("system", 0, e.ts, "", e.text);
    push_event_locked(&e);
    if (json_get_true(line, "final")) {
        copy_text(g_rt.final_error, e.text, sizeof g_rt.final_error);
        copy_text(g_rt.final_code, e.code, sizeof g_rt.final_code);
    }
}

// A room line a moderator removed: gone from the history, the overlay and
// the state file; a "delete" event tells the host.
void on_delete_locked(const char* line) {
    if (!(g_rt.server_features & kFeatureDelete)) return;
    int64_t id = 0;
    if (!json_get_int64(line, "id", &id) || id <= 0) return;
    remove_history_id_locked(id);
    // The remainder picks the slot, so when deleted_total reaches kDeletedIdCapacity the next id
    // lands in slot 0, over the oldest. The total moves on only after the id is written.
    g_rt.deleted_ids[g_rt.deleted_total % kDeletedIdCapacity] = id;
    ++g_rt.deleted_total;
    ChatEvent e;
    zero_event(&e, "delete");
    e.id = id;
    e.ts = plat_unix_time();
    push_event_locked(&e);
    notify_overlay_locked();
}

void on_history_locked(const char* line) {
    if (g_rt.server_features & kFeatureHistory) on_history_page_locked(line);
}

struct MessageHandler {
    const char* type;
    void (*apply_locked)(const char* line);
};

// Searched from the top for an exact match; a new message type needs an entry here and a handler
// that expects the lock to be held.
const MessageHandler kHandlers[] = {
    {"welcome", on_welcome_locked}, {"chat", on_chat_locked},       {"system", on_system_locked},
    {"presence", on_presence_locked}, {"nick_ok", on_nick_ok_locked}, {"error", on_error_locked},
    {"delete", on_delete_locked},     {"history", on_history_locked}, {"channels", on_channels_locked},
    {"whisper", on_whisper_locked},   {"blocks", on_blocks_locked},
};

} // namespace

void apply_server_line(const char* line) {
    const char* value = json_obj_find(line, "type");
    if (!value || *value != '"') return;
    char type[32];
    if (!parse_json_string(&value, type, sizeof type)) return;
    runtime_lock();
    // A worker whose run is over applies nothing.
    for (const MessageHandler& h : kHandlers) {
        if (!runtime_run_current_locked()) break;
        if (std::strcmp(type, h.type) == 0) {
            h.apply_locked(line);
            break;
        }
    }
    runtime_unlock();
}

// Has to run before a connection's first bytes, or the tail of the previous connection's line
// would be joined to them.
void recv_buffer_reset(RecvBuffer* rb) {
    rb->pending = 0;
    rb->discarding = false;
}

// A commit leaves at most 524288 of the 524289 bytes pending, so there is still room for the LF of
// a longest line.
size_t recv_buffer_room(const RecvBuffer* rb) { return kRecvBufferSize - rb->pending; }

// count must stay within recv_buffer_room. With abc pending and the 4 bytes d, CR, LF, x arriving,
// the scan starts at offset 3, finds the LF at 5, hands over abcd and keeps x with pending 1.
// on_line gets a pointer into data, which later reads overwrite, so it must copy what it keeps.
void recv_buffer_commit(RecvBuffer* rb, size_t count, void (*on_line)(const char* line)) {
    char* const end = rb->data + rb->pending + count;
    char* start = rb->data;
    char* scan = rb->data + rb->pending; // the pending bytes hold no LF
    if (rb->discarding) {
        char* lf = static_cast<char*>(std::memchr(scan, '\n', static_cast<size_t>(end - scan)));
        if (!lf) {
            rb->pending = 0;
            return;
        }
        rb->discarding = false;
        start = scan = lf + 1;
    }
    while (char* lf = static_cast<char*>(std::memchr(scan, '\n', static_cast<size_t>(end - scan)))) {
        *lf = '\0';
        // The start check keeps an empty line from touching the byte before it; a line of a lone
        // CR becomes empty and is skipped.
        if (lf > start && lf[-1] == '\r') lf[-1] = '\0';
        if (start[0]) on_line(start);
        start = scan = lf + 1;
    }
    const size_t rest = static_cast<size_t>(end - start);
    if (rest >= kRecvBufferSize) {
        // A full buffer and no LF: the line is longer than any we apply.
        rb->pending = 0;
        rb->discarding = true;
        return;
    }
    // A line still arriving stays where it is: moving it onto itself at every
    // read would copy a long line once per read.
    if (start != rb->data) std::memmove(rb->data, start, rest);
    rb->pending = rest;
}
