// Query functions: poll, status, history, channels, blocked, clear_history,
// platform, has_overlay.
// Each copies what it needs under g_rt.lock and builds Lua values after
// releasing it, so a Lua memory error can never leave the lock held.
#include <cstring>

#include "core/blocks.h"
#include "core/channels.h"
#include "core/conn_state.h"
#include "core/host_requests.h"
#include "core/packed_copies.h"
#include "core/runtime.h"
#include "lua/lua_api.h"

namespace {

// Values go in with their length: lua_pushstring would also look each one up
// in Lua's small cache of C strings, which holds the field names every record
// sets, and push them out of it.
void set_text(lua_State* L, const char* key, TextSpan value) {
    g_lua.pushlstring(L, value.bytes, value.length);
    g_lua.setfield(L, -2, key);
}

void set_integer(lua_State* L, const char* key, lua_Integer value) {
    g_lua.pushinteger(L, value);
    g_lua.setfield(L, -2, key);
}

void set_true(lua_State* L, const char* key) {
    g_lua.pushboolean(L, 1);
    g_lua.setfield(L, -2, key);
}

bool is_whisper(TextSpan type) { return type.length == 7 && std::memcmp(type.bytes, "whisper", 7) == 0; }

// Record tables are created with room for their fields, so filling one never
// rehashes.
// The seven fields of every event; an error's reason adds "code", a
// channel's line "channel", a line that names the player "mention", a
// whisper "from" and "to" (its nick is the sender's too, so a host that reads
// nick of every event keeps working).
void push_event_table(lua_State* L, const PackedEvent& e) {
    const bool whisper = is_whisper(e.type);
    const int extra = (e.code.length != 0) + (e.channel.length != 0) + (e.mention != 0) + 2 * whisper;
    g_lua.createtable(L, 0, 7 + extra);
    set_text(L, "type", e.type);
    set_integer(L, "id", e.id);
    set_integer(L, "ts", e.ts);
    set_integer(L, "online", e.online);
    set_text(L, "nick", e.nick);
    set_text(L, "state", e.state);
    if (whisper) {
        set_text(L, "from", e.nick);
        set_text(L, "to", e.to);
    }
    set_text(L, "text", e.text);
    if (e.code.length) set_text(L, "code", e.code);
    if (e.channel.length) set_text(L, "channel", e.channel);
    if (e.mention) set_true(L, "mention");
}

// {type, id, ts, nick, text}; a channel's line adds channel, a line that
// names the player mention, a whisper from (its nick) and to.
void push_history_table(lua_State* L, const PackedHistoryEntry& h) {
    const bool whisper = is_whisper(h.type);
    g_lua.createtable(L, 0, 5 + 2 * whisper + (h.channel.length != 0) + (h.mention != 0));
    set_text(L, "type", h.type);
    set_integer(L, "id", h.id);
    set_integer(L, "ts", h.ts);
    set_text(L, "nick", h.nick);
    if (whisper) {
        set_text(L, "from", h.nick);
        set_text(L, "to", h.to);
    }
    set_text(L, "text", h.text);
    if (h.channel.length) set_text(L, "channel", h.channel);
    if (h.mention) set_true(L, "mention");
}

TextSpan span_of(const char* text) { return {text, static_cast<uint32_t>(std::strlen(text))}; }

// A "history" event: {type, ts, before, more, lines}, lines as history()
// gives them; with no page (none waited) lines is empty.
void push_page_event_table(lua_State* L, const PackedEvent& e, const HistoryPage* page) {
    g_lua.createtable(L, 0, 5);
    set_text(L, "type", e.type);
    set_integer(L, "ts", e.ts);
    set_integer(L, "before", e.id);
    g_lua.pushboolean(L, page && page->more);
    g_lua.setfield(L, -2, "more");
    const int n = page ? page->count : 0;
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        const HistoryEntry& h = page->lines[i];
        push_history_table(L, PackedHistoryEntry{h.id, h.ts, h.mention, span_of(h.type), span_of(h.nick),
                                                 span_of(h.text), span_of(h.channel), span_of(h.to)});
        lua_set_index(L, i + 1);
    }
    g_lua.setfield(L, -2, "lines");
}

// An array of n strings.
void push_text_list(lua_State* L, const TextSpan* texts, int n) {
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        g_lua.pushlstring(L, texts[i].bytes, texts[i].length);
        lua_set_index(L, i + 1);
    }
}

struct StatusSnapshot {
    int32_t conn_state;
    int32_t online;
    int32_t user_count;
    TextSpan nick;
    TextSpan last_error;
    TextSpan users[kUserCapacity];
    int32_t channel_count; // the channels the player is in
    TextSpan channels[kChannelCapacity];
    char bytes[sizeof g_rt.nick + sizeof g_rt.last_error + sizeof g_rt.users + kChannelCapacity * kChannelIdSize];
};

// The part of poll that finds events: drains them all under one hold of the
// lock, then builds their tables. Kept out of l_poll, so the call that finds
// nothing does no more than the check.
[[gnu::noinline]] int push_drained_events(lua_State* L) {
    ensure_runtime_init();
    static thread_local EventPack drained;
    static thread_local HistoryPage page;
    runtime_lock();
    // The page of a "history" event among the drained ones is copied first:
    // the drain frees its slot.
    const int has_page = copy_host_page_locked(&page);
    const int n = drain_events_packed_locked(&drained);
    runtime_unlock();
    // Drained events are gone from the queue even if building the result
    // raises a Lua memory error.
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        const PackedEvent& e = drained.events[i];
        if (e.type.length == 7 && std::memcmp(e.type.bytes, "history", 7) == 0) {
            push_page_event_table(L, e, has_page ? &page : nullptr);
        } else {
            push_event_table(L, e);
        }
        lua_set_index(L, i + 1);
    }
    return 1;
}

} // namespace

// Called every frame, mostly with nothing queued: then it reads the queue's
// length without the lock and returns a fresh empty table.
int l_poll(lua_State* L) {
    if (runtime_queued_events() != 0) return push_drained_events(L);
    g_lua.createtable(L, 0, 0);
    return 1;
}

int l_status(lua_State* L) {
    ensure_runtime_init();
    static thread_local StatusSnapshot s;
    runtime_lock();
    s.conn_state = g_rt.conn_state;
    s.online = g_rt.online;
    s.user_count = g_rt.user_count < 0 ? 0 : g_rt.user_count > kUserCapacity ? kUserCapacity : g_rt.user_count;
    TextPacker texts{s.bytes};
    s.nick = texts.add(g_rt.nick);
    s.last_error = texts.add(g_rt.last_error);
    for (int i = 0; i < s.user_count; ++i) s.users[i] = texts.add(g_rt.users[i]);
    s.channel_count = 0;
    for (int i = 0; i < g_rt.channel_count; ++i) {
        if (g_rt.channels[i].member) s.channels[s.channel_count++] = texts.add(g_rt.channels[i].id);
    }
    runtime_unlock();

    g_lua.createtable(L, 0, 7);
    const char* state = conn_state_word(s.conn_state);
    set_text(L, "state", {state, static_cast<uint32_t>(std::strlen(state))});
    g_lua.pushboolean(L, s.conn_state == kStateConnected);
    g_lua.setfield(L, -2, "connected");
    set_text(L, "nick", s.nick);
    set_integer(L, "online", s.online);
    set_text(L, "last_error", s.last_error);
    push_text_list(L, s.users, s.user_count);
    g_lua.setfield(L, -2, "users");
    push_text_list(L, s.channels, s.channel_count);
    g_lua.setfield(L, -2, "channels");
    return 1;
}

// channels(): {id, name, joinable, member} for each channel of the server's
// list; empty while none is known (no server with the feature).
int l_channels(lua_State* L) {
    ensure_runtime_init();
    static thread_local ChannelInfo copied[kChannelCapacity];
    runtime_lock();
    const int n = copy_channels_locked(copied);
    runtime_unlock();
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        const ChannelInfo& c = copied[i];
        g_lua.createtable(L, 0, 4);
        set_text(L, "id", span_of(c.id));
        set_text(L, "name", span_of(c.name));
        g_lua.pushboolean(L, c.joinable);
        g_lua.setfield(L, -2, "joinable");
        g_lua.pushboolean(L, c.member);
        g_lua.setfield(L, -2, "member");
        lua_set_index(L, i + 1);
    }
    return 1;
}

// blocked(): the nicks of the players blocked, as the server last listed
// them; empty while none is known (no server with the feature).
int l_blocked(lua_State* L) {
    ensure_runtime_init();
    static thread_local char copied[kBlockCapacity][kBlockNickSize];
    static thread_local TextSpan nicks[kBlockCapacity];
    runtime_lock();
    const int n = copy_blocks_locked(copied);
    runtime_unlock();
    for (int i = 0; i < n; ++i) nicks[i] = span_of(copied[i]);
    push_text_list(L, nicks, n);
    return 1;
}

int l_history(lua_State* L) {
    ensure_runtime_init();
    static thread_local HistoryPack copied;
    runtime_lock();
    const int n = copy_history_packed_locked(&copied);
    runtime_unlock();
    g_lua.createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
        push_history_table(L, copied.entries[i]);
        lua_set_index(L, i + 1);
    }
    return 1;
}

int l_clear_history(lua_State* L) {
    host_clear_history();
    g_lua.pushboolean(L, 1);
    return 1;
}

int l_platform(lua_State* L) {
    g_lua.pushstring(L, plat_name());
    return 1;
}

int l_has_overlay(lua_State* L) {
    g_lua.pushboolean(L, kHasOverlay);
    return 1;
}
