/*
 * Turns server lines about channels and whispers into runtime state. A channel list replaces the
 * one in g_rt and merges the recent lines of the player's channels into the history; a single
 * channel line or whisper becomes a history entry and an event. Each handler ignores its line
 * unless the server has the matching feature. The handlers expect the runtime lock to be held, as
 * they change g_rt and the list handler also works in static buffers.
 */
#include "net/channel_lines.h"

#include <algorithm>
#include <cstring>

#include "core/channels.h"
#include "core/mention.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "json/json.h"
#include "net/features.h"
#include "net/history_lines.h"
#include "net/protocol.h"
#include "net/resume.h"

namespace {

// A channels line's element, copied out of the line so its members can be
// looked up alone; as long as a line may be. Network thread, under the lock.
char g_element[kRecvBufferSize];
// One channel's lines as read, and the new lines of all of them, newest kept.
HistoryEntry g_read[kHistoryCapacity];
// Twice the capacity, because up to kHistoryCapacity lines are kept from earlier channels and one
// more read can add as many again before the trim.
HistoryEntry g_new[2 * kHistoryCapacity];

bool by_id(const HistoryEntry& a, const HistoryEntry& b) { return a.id < b.id; }

// Adds the channel's lines not held yet to g_new (n of them so far), keeping
// the newest kHistoryCapacity; returns the new count.
int collect_new_lines_locked(const char* element, const char* channel, int n) {
    const int read = read_history_array(element, "history", g_read, kHistoryCapacity);
    for (int i = 0; i < read; ++i) {
        HistoryEntry& h = g_read[i];
        // A line without a positive id cannot be matched against the lines held, so it is left out
        // of the merge.
        if (h.id <= 0 || history_holds_id_locked(h.id)) continue;
        copy_text(h.channel, channel, sizeof h.channel);
        h.mention = line_mentions_player_locked(h.nick, h.text);
        g_new[n++] = h;
    }
    // Sorting puts equal ids side by side, which std::unique needs, and the newest lines at the
    // end, which the trim below needs.
    std::sort(g_new, g_new + n, by_id);
    n = static_cast<int>(std::unique(g_new, g_new + n, [](const HistoryEntry& a, const HistoryEntry& b) {
                             return a.id == b.id;
                         }) -
                         g_new);
    if (n <= kHistoryCapacity) return n;
    // With three lines too many, the entries from index 3 on move to the front and the three
    // lowest ids are lost. The ranges may overlap, since the target starts before the source.
    std::move(g_new + n - kHistoryCapacity, g_new + n, g_new);
    return kHistoryCapacity;
}

// Reads one element of the list into *c; false when it is no channel.
bool read_channel(const char* element, ChannelInfo* c) {
    std::memset(c, 0, sizeof *c);
    char id[kChannelIdSize];
    if (!read_string_member(element, "id", id, sizeof id, true) || !channel_id_valid(id)) return false;
    copy_text(c->id, id, sizeof c->id);
    // A missing or empty name falls back to the id, so a channel accepted here has a name to show.
    if (!read_string_member(element, "name", c->name, sizeof c->name, false) || !c->name[0]) {
        copy_text(c->name, id, sizeof c->name);
    }
    c->joinable = json_get_true(element, "joinable");
    c->member = json_get_true(element, "member");
    return true;
}

} // namespace

int line_mentions_player_locked(const char* nick, const char* text) {
    ASSERT_LOCKED();
    // The player's own lines never count as mentions, even when they contain the nick.
    if (std::strcmp(nick, g_rt.nick) == 0) return 0;
    return text_mentions_nick(text, g_rt.nick);
}

void on_channels_locked(const char* line) {
    if (!(g_rt.server_features & kFeatureChannels)) return;
    const char* p = json_obj_find(line, "channels");
    // Without an array the old list stays as it is; an empty array, by contrast, sets the count to
    // 0 below.
    if (!p || *p != '[') return;
    int count = 0;
    int fresh = 0;
    ++p;
    while ((p = json_array_next(p)) != nullptr) {
        const char* end = skip_json_value(p);
        // No progress means the value could not be skipped; stopping here prevents an endless
        // loop. Channels read so far are still kept.
        if (end == p) break;
        if (*p == '{' && count < kChannelCapacity) {
            const size_t span = static_cast<size_t>(end - p);
            std::memcpy(g_element, p, span);
            g_element[span] = '\0';
            ChannelInfo c;
            // A channel listed twice keeps its first entry.
            if (read_channel(g_element, &c) && !std::any_of(g_rt.channels, g_rt.channels + count, [&](const ChannelInfo& o) {
                    return std::strcmp(o.id, c.id) == 0;
                })) {
                // Overwrites the old list in place. The duplicate check looks only at the first
                // count entries, those written from this line, so leftovers of the old list do not
                // interfere.
                g_rt.channels[count++] = c;
                if (c.member) fresh = collect_new_lines_locked(g_element, c.id, fresh);
            }
        }
        p = end;
    }
    g_rt.channel_count = count;
    // Merged once after the loop, when g_new holds the lines of all the joined channels, ordered
    // by id.
    merge_history_by_id_locked(g_new, fresh);
    notify_overlay_locked();
}

void on_channel_chat_locked(const char* line, const char* channel) {
    if (!(g_rt.server_features & kFeatureChannels) || !channel_id_valid(channel)) return;
    HistoryEntry h;
    std::memset(&h, 0, sizeof h);
    copy_text(h.type, "chat", sizeof h.type);
    read_string_member(line, "nick", h.nick, sizeof h.nick, false);
    read_string_member(line, "text", h.text, sizeof h.text, false);
    if (!h.text[0]) return;
    json_get_int64(line, "id", &h.id);
    json_get_int64(line, "ts", &h.ts);
    // A line already held, for example from a channel list, raises no second event. Lines without
    // a positive id skip this check and are added each time.
    if (h.id > 0 && history_holds_id_locked(h.id)) return;
    copy_text(h.channel, channel, sizeof h.channel);
    h.mention = line_mentions_player_locked(h.nick, h.text);
    push_history_entry_locked(h);
    push_line_event_locked(h);
}

void on_whisper_locked(const char* line) {
    if (!(g_rt.server_features & kFeatureWhisper)) return;
    HistoryEntry h;
    std::memset(&h, 0, sizeof h);
    copy_text(h.type, "whisper", sizeof h.type);
    read_string_member(line, "from", h.nick, sizeof h.nick, true);
    read_string_member(line, "to", h.to, sizeof h.to, true);
    read_string_member(line, "text", h.text, sizeof h.text, false);
    // Both nicks are required here, whereas a channel line is accepted without one.
    if (!h.text[0] || !h.nick[0] || !h.to[0]) return;
    json_get_int64(line, "id", &h.id);
    json_get_int64(line, "ts", &h.ts);
    h.mention = line_mentions_player_locked(h.nick, h.text);
    // The peer is the other party in either direction: if the player is Ann, a whisper from Ann to
    // Bob and one from Bob to Ann both give Bob.
    const char* peer = std::strcmp(h.nick, g_rt.nick) == 0 ? h.to : h.nick;
    copy_text(g_rt.whisper_peer, peer, sizeof g_rt.whisper_peer);
    push_history_entry_locked(h);
    push_line_event_locked(h);
}
