// The chat panel's channel and safety commands and send target, free of any
// window so that tests drive them with strings: where Enter sends (the room,
// a channel the player is in, or the other party of a whisper), Tab's
// cycling of it, its label for the input line, the tag of each transcript
// line, the slash commands /w, /r, /1.../9, /c, /join, /leave and /channels,
// and /block, /unblock, /blocklist and /report.
//
// Against a server without the feature a command needs (channels, whispers,
// blocks, reports) the command answers "服务器不支持该功能" and sends nothing.
//
// Thread and lock rules: the overlay thread calls these without g_rt.lock;
// they take it for their reads and queue through net/channel_requests.h. The
// _locked tag function runs with the lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/channels.h"
#include "core/rings.h"

enum SendTargetKind : int32_t { SEND_ROOM = 0, SEND_CHANNEL = 1, SEND_WHISPER = 2 };

struct SendTarget {
    int32_t kind;
    char name[96]; // the channel id, or the nick whispered to; empty for the room
};

constexpr size_t kCommandReplySize = 512;

// Runs line (trimmed UTF-8, not empty) typed into the panel: a channel
// command, or else a text for target (a slash line of no command here
// included; the panel runs its own /nick, /who, /clear and /help first).
// reply receives a system line to show ("" for none). /1 to /9 and /c
// without a text change target.
void run_chat_line(const char* line, SendTarget* target, char (&reply)[kCommandReplySize]);

// The next target after target: the room, then each channel the player is
// in, then the last whisper's other party, then the room again. Targets that
// went away (a channel left) are passed over.
void cycle_send_target(SendTarget* target);

// "[世界]", "[队伍]" (the channel's display name), "[私聊 NICK]".
void format_send_target(const SendTarget& target, char* out, size_t size);

// The tag of a transcript line: "[队伍]" for a channel's line (its display
// name), "[私聊]" for a whisper, "" for the room's lines.
void line_tag_locked(const HistoryEntry& line, char* out, size_t size);

// The text of /help: every command of the panel.
extern const char kPanelHelpText[];
