/*
 * Answers questions about the channel list in g_rt by scanning its first channel_count records.
 * The name and membership queries both go through find_channel_locked, whose result points into
 * the list itself and so holds only while the lock does.
 */
#include "core/channels.h"

#include <cstring>

#include "core/runtime.h"

int channel_id_valid(const char* id) {
    if (!id) return 0;
    size_t n = 0;
    for (; id[n]; ++n) {
        const char c = id[n];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
        // Byte number 65 fails here, so exactly 64 pass and a longer string is not read further.
        if (!ok || n >= 64) return 0;
    }
    return n > 0;
}

const ChannelInfo* find_channel_locked(const char* id) {
    ASSERT_LOCKED();
    for (int i = 0; i < g_rt.channel_count; ++i) {
        if (std::strcmp(g_rt.channels[i].id, id) == 0) return &g_rt.channels[i];
    }
    return nullptr;
}

// The result is either a pointer into the list or id itself, so use or copy it before unlocking.
const char* channel_display_name_locked(const char* id) {
    const ChannelInfo* c = find_channel_locked(id);
    return c && c->name[0] ? c->name : id;
}

int channel_member_locked(const char* id) {
    const ChannelInfo* c = find_channel_locked(id);
    return c && c->member;
}

int copy_channels_locked(ChannelInfo* out) {
    ASSERT_LOCKED();
    const int n = g_rt.channel_count;
    std::memcpy(out, g_rt.channels, sizeof(ChannelInfo) * static_cast<size_t>(n));
    return n;
}
