/*
 * Checks the arguments, formats one JSON line and hands it to queue_feature_line, which tests the
 * connection and the announced feature under the lock, so no function here takes the lock itself.
 */
#include "net/channel_requests.h"

#include <cstdio>

#include "core/channels.h"
#include "core/runtime.h"
#include "json/json.h"
#include "net/features.h"
#include "net/outbox.h"

int queue_channel_chat(const char* text, const char* channel) {
    if (!channel || !channel[0]) return queue_chat_message(text);
    // The id goes into the line unescaped, so this check has to come before the formatting.
    if (!text || !text[0] || !channel_id_valid(channel)) return 0;
    char escaped[1800];
    json_escape(text, escaped, sizeof escaped);
    char line[kOutboxLineSize];
    std::snprintf(line, sizeof line, "{\"type\":\"chat\",\"text\":\"%s\",\"channel\":\"%s\"}\n", escaped, channel);
    return queue_feature_line(line, kFeatureChannels);
}

int queue_whisper(const char* nick, const char* text) {
    if (!nick || !nick[0] || !text || !text[0]) return 0;
    // A name that does not fit whole is refused: a cut one may be someone else's.
    char escaped_nick[kEscapedNickSize];
    if (!json_escape(nick, escaped_nick, sizeof escaped_nick)) return 0;
    char escaped[1800];
    // Unlike the nick above, the result is ignored here: a text too long is sent shortened, not
    // refused.
    json_escape(text, escaped, sizeof escaped);
    char line[kOutboxLineSize];
    std::snprintf(line, sizeof line, "{\"type\":\"whisper\",\"to\":\"%s\",\"text\":\"%s\"}\n", escaped_nick, escaped);
    return queue_feature_line(line, kFeatureWhisper);
}

int queue_channel_membership(const char* channel, int join) {
    if (!channel_id_valid(channel)) return 0;
    char line[128];
    // join 1 gives type "join", 0 gives "leave"; any other non-zero value also joins.
    std::snprintf(line, sizeof line, "{\"type\":\"%s\",\"channel\":\"%s\"}\n", join ? "join" : "leave", channel);
    return queue_feature_line(line, kFeatureChannels);
}
