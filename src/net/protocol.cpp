#include "net/protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/conn_state.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "json/json.h"

namespace {

constexpr size_t kHistoryElementMax = 4095;

void zero_event(ChatEvent* e, const char* type) {
    std::memset(e, 0, sizeof *e);
    copy_text(e->type, type, sizeof e->type);
}

// Decodes the string member key into out (zeroed first). With complete, a
// string cut off by the end of the line counts as absent. 1 when used.
int read_string(const char* line, const char* key, char* out, size_t capacity, bool complete) {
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

// Stores "online" when it reads as an integer of 0 or more.
void store_nonnegative_online_locked(const char* line) {
    int64_t online = 0;
    if (json_get_int64(line, "online", &online) && online >= 0) g_rt.online = static_cast<int32_t>(online);
}

bool is_json_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Reads one history object of a welcome and adds it as a chat line.
void add_history_element_locked(const char* begin, size_t span) {
    char element[kHistoryElementMax + 1];
    std::memcpy(element, begin, span);
    element[span] = '\0';
    char nick[96], text[1024];
    read_string(element, "nick", nick, sizeof nick, false);
    read_string(element, "text", text, sizeof text, false);
    int64_t id = 0, ts = 0;
    json_get_int64(element, "id", &id);
    json_get_int64(element, "ts", &ts);
    if (text[0]) push_history_locked("chat", id, ts, nick, text);
}

void load_welcome_history_locked(const char* line) {
    const char* p = json_obj_find(line, "history");
    if (!p || *p != '[') return;
    clear_history_locked();
    ++p;
    for (;;) {
        while (is_json_space(*p) || *p == ',') ++p;
        if (*p == ']' || *p == '}' || *p == '\0') return;
        if (*p == '{') {
            const char* end = skip_json_value(p);
            const size_t span = static_cast<size_t>(end - p);
            if (span <= kHistoryElementMax) add_history_element_locked(p, span);
            p = end;
            continue;
        }
        const char* next = skip_json_value(p);
        if (*next == '\0' || next == p) return;
        p = next;
    }
}

void on_welcome_locked(const char* line) {
    char nick[96];
    if (read_string(line, "nick", nick, sizeof nick, true) && nick[0]) copy_text(g_rt.nick, nick, sizeof g_rt.nick);
    int64_t online = 0;
    if (json_get_int64(line, "online", &online)) g_rt.online = static_cast<int32_t>(online);
    parse_users_array_locked(line);
    load_welcome_history_locked(line);
    set_conn_state_locked(kStateConnected, nullptr);
    char notice[256];
    std::snprintf(notice, sizeof notice, "已连接到聊天服务器（当前在线 %d 人，昵称：%s）", g_rt.online, g_rt.nick);
    push_history_locked("system", 0, plat_unix_time(), "", notice);
}

void on_chat_locked(const char* line) {
    ChatEvent e;
    zero_event(&e, "chat");
    read_string(line, "nick", e.nick, sizeof e.nick, false);
    read_string(line, "text", e.text, sizeof e.text, false);
    json_get_int64(line, "id", &e.id);
    json_get_int64(line, "ts", &e.ts);
    if (!e.text[0]) return;
    push_history_locked("chat", e.id, e.ts, e.nick, e.text);
    e.online = g_rt.online;
    push_event_locked(&e);
}

void on_system_locked(const char* line) {
    ChatEvent e;
    zero_event(&e, "system");
    read_string(line, "text", e.text, sizeof e.text, false);
    json_get_int64(line, "ts", &e.ts);
    store_nonnegative_online_locked(line);
    parse_users_array_locked(line);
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

void on_nick_ok_locked(const char* line) {
    char nick[96];
    if (read_string(line, "nick", nick, sizeof nick, true) && nick[0]) {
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

void on_error_locked(const char* line) {
    ChatEvent e;
    zero_event(&e, "error");
    read_string(line, "text", e.text, sizeof e.text, false);
    if (!e.text[0]) return;
    e.ts = plat_unix_time();
    push_history_locked("system", 0, e.ts, "", e.text);
    push_event_locked(&e);
}

struct MessageHandler {
    const char* type;
    void (*apply_locked)(const char* line);
};

const MessageHandler kHandlers[] = {
    {"welcome", on_welcome_locked}, {"chat", on_chat_locked},       {"system", on_system_locked},
    {"presence", on_presence_locked}, {"nick_ok", on_nick_ok_locked}, {"error", on_error_locked},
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

void recv_buffer_reset(RecvBuffer* rb) {
    rb->pending = 0;
    rb->discarding = false;
}

size_t recv_buffer_room(const RecvBuffer* rb) { return kRecvBufferSize - rb->pending; }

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
