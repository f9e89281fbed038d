// The server's lines of the channels and whispers additions, applied to
// g_rt: the channel list ("channels", with each joined channel's newest
// lines), a channel's chat line, and whispers. Each is applied only on a
// connection whose server announced the feature and heard this client
// understand it; from any other server such a line is dropped.
//
// Thread and lock rules: the network worker calls them from
// apply_server_line with g_rt.lock held.
#pragma once

// {"type":"channels","channels":[...]}: replaces the list and merges the
// lines of each joined channel not held yet into the history by id (no
// events for them, as for a welcome's). No event either: a host that hands
// each event to a handler of its type keeps working; it reads channels().
void on_channels_locked(const char* line);

// A chat line that names channel (not the room): into the history and an
// event, both carrying channel.
void on_channel_chat_locked(const char* line, const char* channel);

// {"type":"whisper",...}: into the history and a "whisper" event (nick the
// sender, to the recipient); its other party becomes the whisper peer.
void on_whisper_locked(const char* line);

// 1 when a line of nick with text names the player: another player's line
// that mentions the current nick (core/mention.h).
int line_mentions_player_locked(const char* nick, const char* text);
