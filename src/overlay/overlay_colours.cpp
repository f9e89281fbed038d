// The colours of the texts the overlay draws, shared by the compact bar's
// preview (overlay_paint.cpp) and the chat panel's transcript
// (overlay_transcript.cpp): a line's tag takes the colour of its kind of
// channel, a line naming the player the mention colour.
#include <cstring>

#include "overlay/overlay_internal.h"

namespace {

// The colour of a line's tag, by the kind of channel its id names; other
// channels take the last row's.
struct TagColour {
    const char* prefix; // of the channel id; "" for a whisper
    TextColour colour;
};
const TagColour kTagColours[] = {
    {"", kColourWhisperTag},     // [私聊]
    {"team:", kColourTeamTag},   // [队伍]
    {"guild:", kColourGuildTag}, // [公会]
    {"trade", kColourTradeTag},  // [交易]
    {"*", kColourOtherTag},      // any other channel
};

} // namespace

const COLORREF kTextColours[kTextColourCount] = {
    RGB(226, 232, 240), // kColourChat
    RGB(148, 163, 184), // kColourNotice
    RGB(250, 204, 21),  // kColourMention
    RGB(232, 121, 249), // kColourWhisperTag
    RGB(56, 189, 248),  // kColourTeamTag
    RGB(74, 222, 128),  // kColourGuildTag
    RGB(251, 146, 60),  // kColourTradeTag
    RGB(167, 139, 250), // kColourOtherTag
};

TextColour tag_colour(const HistoryEntry& e) {
    if (std::strcmp(e.type, "whisper") == 0) return kTagColours[0].colour;
    for (const TagColour& t : kTagColours) {
        if (t.prefix[0] && std::strncmp(e.channel, t.prefix, std::strlen(t.prefix)) == 0) return t.colour;
    }
    return kTagColours[sizeof kTagColours / sizeof kTagColours[0] - 1].colour;
}

TextColour body_colour(const HistoryEntry& e) {
    if (std::strcmp(e.type, "whisper") != 0 && std::strcmp(e.type, "chat") != 0) return kColourNotice;
    return e.mention ? kColourMention : kColourChat;
}
