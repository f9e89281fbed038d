// Requests of the channels and whispers additions: a line to a channel, a
// whisper, joining and leaving a public channel. Each is sent only to a
// server that announced the feature it needs ("channels", "whisper"), and
// only while connected to it; otherwise nothing is queued and the call
// returns 0. Texts are cut as send_chat cuts them (1799 escaped bytes).
//
// Thread and lock rules: any thread, called without g_rt.lock (they queue
// through net/outbox.h, which takes it).
#pragma once

// A chat line to channel (null or "": the room, as queue_chat_message). 0
// for empty text, an invalid channel id (core/channels.h), no "channels"
// feature or a full outbox.
int queue_channel_chat(const char* text, const char* channel);

// A whisper to nick. 0 for an empty nick or text, a nick longer than 199
// bytes once escaped (never cut: a prefix may be someone else's name), no
// "whisper" feature or a full outbox.
int queue_whisper(const char* nick, const char* text);

// Joins (join 1) or leaves (join 0) channel. 0 for an invalid id, no
// "channels" feature or a full outbox. The server's next channels line
// tells the outcome; it refuses game channels either way.
int queue_channel_membership(const char* channel, int join);
