// The C API of include/quav_chat.h over the runtime, beside the Lua module:
// the same requests (core/host_requests.h) and the same copies under the
// lock, handed over as records whose texts point into this file's static
// buffers (one set per reading function, valid until its next call).
//
// Thread rules: host threads, one at a time (the header's rule); the buffers
// below are used by that thread only. Every copy is taken under g_rt.lock and
// the records are built after it is released.
#define QUAV_CHAT_BUILD
#include "quav_chat.h"

#include <cstring>

#include "core/blocks.h"
#include "core/channels.h"
#include "core/host_requests.h"
#include "core/pages.h"
#include "core/runtime.h"

namespace {

// Records as API version 1 defines them: the smallest size a caller may pass.
constexpr size_t kOptionsSizeV1 = sizeof(QuavChatOptions);
constexpr size_t kEventSizeV1 = sizeof(QuavChatEvent);
constexpr size_t kLineSizeV1 = sizeof(QuavChatLine);
constexpr size_t kStatusSizeV1 = sizeof(QuavChatStatus);
constexpr size_t kChannelSizeV1 = sizeof(QuavChatChannel);
static_assert(QUAV_CHAT_MAX_CHANNELS == kChannelCapacity && QUAV_CHAT_MAX_BLOCKS == kBlockCapacity,
              "the header's limits are the runtime's");

// The runtime belongs to this API unless the Lua module has it.
bool claimed() { return runtime_claim(kRuntimeUserCApi) != 0; }

template <int N> QuavChatText text_of(const char (&field)[N]) {
    return {field, static_cast<int32_t>(field_length(field))};
}

// Writes record r into a caller's record of size bytes: the members both
// know, and zeros in the members only the caller knows.
template <typename T> void put_record(void* out, size_t size, const T& r) {
    if (size <= sizeof r) {
        std::memcpy(out, &r, size);
    } else {
        std::memcpy(out, &r, sizeof r);
        std::memset(static_cast<char*>(out) + sizeof r, 0, size - sizeof r);
    }
}

// The members a caller's options record has, read from its first size bytes.
QuavChatOptions read_options(const QuavChatOptions* given, size_t size) {
    QuavChatOptions o;
    std::memset(&o, 0, sizeof o);
    std::memcpy(&o, given, size < sizeof o ? size : sizeof o);
    return o;
}

int switch_value(int32_t s) { return s == QUAV_CHAT_ON ? 1 : s == QUAV_CHAT_OFF ? 0 : -1; }

void to_start_options(const QuavChatOptions& given, StartOptions* o) {
    start_options_clear(o);
    if (given.nick) {
        o->has_nick = 1;
        copy_text(o->nick, given.nick, sizeof o->nick);
    }
    if (given.client) {
        o->has_client = 1;
        copy_text(o->client, given.client, sizeof o->client);
    }
    if (given.version) {
        o->has_version = 1;
        copy_text(o->version, given.version, sizeof o->version);
    }
    if (given.token) start_options_set_token(o, given.token, std::strlen(given.token));
    o->overlay = switch_value(given.overlay);
    o->overlay_start_expanded = switch_value(given.overlay_start_expanded);
    if (given.hotkey >= 1 && given.hotkey <= 255) o->hotkey = given.hotkey;
}

int32_t result(int ok) { return ok ? QUAV_CHAT_OK : QUAV_CHAT_REFUSED; }

// poll's copies: the events it moved last, whose texts its records point at,
// and the host's history page with its line records.
ChatEvent g_polled[kEventCapacity];
HistoryPage g_page;
QuavChatLine g_page_lines[kPageLines];

QuavChatLine line_record(const HistoryEntry& h) {
    return {text_of(h.type), h.id, h.ts, text_of(h.nick), text_of(h.text), text_of(h.channel), text_of(h.to),
            h.mention != 0};
}

QuavChatEvent event_record(const ChatEvent& e, bool has_page) {
    QuavChatEvent r;
    std::memset(&r, 0, sizeof r);
    r.type = text_of(e.type);
    r.ts = e.ts;
    r.nick = text_of(e.nick);
    r.state = text_of(e.state);
    r.text = text_of(e.text);
    r.code = text_of(e.code);
    r.channel = text_of(e.channel);
    r.to = text_of(e.to);
    r.mention = e.mention != 0;
    if (std::strcmp(e.type, "history") != 0) {
        r.id = e.id;
        r.online = e.online;
        return r;
    }
    // A page event's id is the id the page was asked before.
    r.before = e.id;
    if (has_page) {
        for (int i = 0; i < g_page.count; ++i) g_page_lines[i] = line_record(g_page.lines[i]);
        r.more = g_page.more != 0;
        r.line_count = g_page.count;
        r.lines = g_page_lines;
    }
    return r;
}

// history's copies.
HistoryEntry g_history[kHistoryCapacity];

// status's copies.
struct StatusCopy {
    int32_t conn_state;
    int32_t online;
    int32_t user_count;
    char nick[kNickSize];
    char last_error[sizeof g_rt.last_error];
    char users[kUserCapacity][kNickSize];
    QuavChatText user_texts[kUserCapacity];
};
StatusCopy g_status;

// channels' and blocked's copies.
ChannelInfo g_channels[kChannelCapacity];
char g_blocks[kBlockCapacity][kBlockNickSize];

// The first capacity records of a list of count.
int32_t first_of(int count, int32_t capacity) { return count < capacity ? count : capacity; }

} // namespace

extern "C" {

QUAV_CHAT_API int32_t quav_chat_api_version(void) { return QUAV_CHAT_API_VERSION; }

QUAV_CHAT_API int32_t quav_chat_start(const QuavChatOptions* options, size_t options_size) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (options && options_size < kOptionsSizeV1) return QUAV_CHAT_E_ARGUMENT;
    QuavChatOptions given;
    std::memset(&given, 0, sizeof given);
    if (options) given = read_options(options, options_size);
    StartOptions start;
    to_start_options(given, &start);
    return result(host_start(&start));
}

QUAV_CHAT_API int32_t quav_chat_stop(void) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    stop_runtime_internal();
    return QUAV_CHAT_OK;
}

QUAV_CHAT_API int32_t quav_chat_send_chat(const char* text, const char* channel) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!text) return QUAV_CHAT_E_ARGUMENT;
    return result(channel && channel[0] ? host_send_channel_chat(text, channel) : host_send_chat(text));
}

QUAV_CHAT_API int32_t quav_chat_whisper(const char* nick, const char* text) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!nick || !text) return QUAV_CHAT_E_ARGUMENT;
    return result(host_whisper(nick, text));
}

QUAV_CHAT_API int32_t quav_chat_join_channel(const char* channel) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!channel) return QUAV_CHAT_E_ARGUMENT;
    return result(host_join_channel(channel, 1));
}

QUAV_CHAT_API int32_t quav_chat_leave_channel(const char* channel) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!channel) return QUAV_CHAT_E_ARGUMENT;
    return result(host_join_channel(channel, 0));
}

QUAV_CHAT_API int32_t quav_chat_block(const char* nick) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!nick) return QUAV_CHAT_E_ARGUMENT;
    return result(host_block(nick, 1));
}

QUAV_CHAT_API int32_t quav_chat_unblock(const char* nick) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!nick) return QUAV_CHAT_E_ARGUMENT;
    return result(host_block(nick, 0));
}

QUAV_CHAT_API int32_t quav_chat_report(int64_t line_id, const char* nick, const char* reason) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (line_id <= 0 && !nick) return QUAV_CHAT_E_ARGUMENT;
    return result(host_report(line_id, line_id > 0 ? nullptr : nick, reason));
}

QUAV_CHAT_API int32_t quav_chat_set_nick(const char* nick) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!nick) return QUAV_CHAT_E_ARGUMENT;
    return result(host_set_nick(nick));
}

QUAV_CHAT_API int32_t quav_chat_request_who(void) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    return result(host_request_who());
}

QUAV_CHAT_API int32_t quav_chat_request_history(int64_t before, int32_t limit) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    return result(host_request_history(before, limit));
}

QUAV_CHAT_API int32_t quav_chat_poll(QuavChatEvent* events, int32_t capacity, size_t event_size) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!events || capacity < 0 || event_size < kEventSizeV1) return QUAV_CHAT_E_ARGUMENT;
    // The frame that finds nothing reads the queue's length and returns.
    if (runtime_queued_events() == 0 || capacity == 0) return 0;
    ensure_runtime_init();
    runtime_lock();
    // The page of a "history" event among the drained ones is copied first:
    // the drain frees its slot.
    const bool has_page = copy_host_page_locked(&g_page) != 0;
    const int n = drain_some_events_locked(g_polled, capacity < kEventCapacity ? capacity : kEventCapacity);
    runtime_unlock();
    char* out = reinterpret_cast<char*>(events);
    for (int i = 0; i < n; ++i) {
        put_record(out + static_cast<size_t>(i) * event_size, event_size, event_record(g_polled[i], has_page));
    }
    return n;
}

QUAV_CHAT_API int32_t quav_chat_status(QuavChatStatus* status, size_t status_size) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!status || status_size < kStatusSizeV1) return QUAV_CHAT_E_ARGUMENT;
    ensure_runtime_init();
    StatusCopy& s = g_status;
    runtime_lock();
    s.conn_state = g_rt.conn_state;
    s.online = g_rt.online;
    s.user_count = g_rt.user_count < 0 ? 0 : g_rt.user_count > kUserCapacity ? kUserCapacity : g_rt.user_count;
    copy_text(s.nick, g_rt.nick, sizeof s.nick);
    copy_text(s.last_error, g_rt.last_error, sizeof s.last_error);
    for (int i = 0; i < s.user_count; ++i) copy_text(s.users[i], g_rt.users[i], sizeof s.users[i]);
    runtime_unlock();
    for (int i = 0; i < s.user_count; ++i) s.user_texts[i] = text_of(s.users[i]);
    const int32_t state = s.conn_state == QUAV_CHAT_CONNECTED || s.conn_state == QUAV_CHAT_CONNECTING
                              ? s.conn_state
                              : QUAV_CHAT_DISCONNECTED;
    const QuavChatStatus r{state, s.online, s.user_count, text_of(s.nick), text_of(s.last_error), s.user_texts};
    put_record(status, status_size, r);
    return QUAV_CHAT_OK;
}

QUAV_CHAT_API int32_t quav_chat_history(QuavChatLine* lines, int32_t capacity, size_t line_size) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!lines || capacity < 0 || line_size < kLineSizeV1) return QUAV_CHAT_E_ARGUMENT;
    ensure_runtime_init();
    runtime_lock();
    const int count = copy_history_locked(g_history);
    runtime_unlock();
    const int n = count < capacity ? count : capacity;
    char* out = reinterpret_cast<char*>(lines);
    for (int i = 0; i < n; ++i) put_record(out + static_cast<size_t>(i) * line_size, line_size, line_record(g_history[count - n + i]));
    return n;
}

QUAV_CHAT_API int32_t quav_chat_channels(QuavChatChannel* channels, int32_t capacity, size_t channel_size) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!channels || capacity < 0 || channel_size < kChannelSizeV1) return QUAV_CHAT_E_ARGUMENT;
    ensure_runtime_init();
    runtime_lock();
    const int n = first_of(copy_channels_locked(g_channels), capacity);
    runtime_unlock();
    char* out = reinterpret_cast<char*>(channels);
    for (int i = 0; i < n; ++i) {
        const ChannelInfo& c = g_channels[i];
        const QuavChatChannel r{text_of(c.id), text_of(c.name), c.joinable != 0, c.member != 0};
        put_record(out + static_cast<size_t>(i) * channel_size, channel_size, r);
    }
    return n;
}

QUAV_CHAT_API int32_t quav_chat_blocked(QuavChatText* nicks, int32_t capacity) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    if (!nicks || capacity < 0) return QUAV_CHAT_E_ARGUMENT;
    ensure_runtime_init();
    runtime_lock();
    const int n = first_of(copy_blocks_locked(g_blocks), capacity);
    runtime_unlock();
    for (int i = 0; i < n; ++i) nicks[i] = text_of(g_blocks[i]);
    return n;
}

QUAV_CHAT_API int32_t quav_chat_clear_history(void) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    host_clear_history();
    return QUAV_CHAT_OK;
}

QUAV_CHAT_API int32_t quav_chat_overlay_show(int32_t expanded) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    host_overlay_show(expanded != 0);
    return QUAV_CHAT_OK;
}

QUAV_CHAT_API int32_t quav_chat_overlay_hide(void) {
    if (!claimed()) return QUAV_CHAT_E_IN_USE;
    host_overlay_hide();
    return QUAV_CHAT_OK;
}

QUAV_CHAT_API const char* quav_chat_platform(void) { return plat_name(); }

QUAV_CHAT_API int32_t quav_chat_has_overlay(void) { return kHasOverlay; }

} // extern "C"
