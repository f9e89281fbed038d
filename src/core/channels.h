// The channels of the current connection, as its server last listed them:
// every channel the player is in (game channels from the join token, public
// ones joined) and every public channel, at most 80 (16 of the player's own
// and 64 public). The room is the channel "" and never listed. The list is
// emptied when a connection ends; the next server's list replaces it.
//
// Thread and lock rules: channel_id_valid is pure; the _locked functions run
// with g_rt.lock held (the network worker writes the list, the bindings and
// the overlay read it).
#pragma once

#include <cstdint>

constexpr int kChannelCapacity = 80;
constexpr int kChannelIdSize = 72; // ids are at most 64 bytes
constexpr int kChannelNameSize = 64;

struct ChannelInfo {
    char id[kChannelIdSize];
    char name[kChannelNameSize]; // the display name; the server's, else the id
    int32_t joinable;            // a public channel (game channels are not)
    int32_t member;
};

// 1 when id is 1 to 64 bytes of [a-z0-9:_-].
int channel_id_valid(const char* id);

// The listed channel of this id, or null.
const ChannelInfo* find_channel_locked(const char* id);

// The display name of channel id: the listed name, else the id itself.
const char* channel_display_name_locked(const char* id);

// 1 when the player is in channel id according to the list.
int channel_member_locked(const char* id);

// Copies the list into out (80 records); returns the count.
int copy_channels_locked(ChannelInfo* out);
