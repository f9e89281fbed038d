// Mentions: whether a line names the player. The nickname is looked for
// anywhere in the text, ASCII letters compared case-folded; where the
// nickname begins or ends with a Latin letter or digit, a match that
// continues a longer word on that side (a Latin letter, digit or '_' next to
// it) does not count. Letters outside ASCII compare byte for byte.
//
// Thread rules: pure functions on their arguments; any thread.
#pragma once

// 1 when text names nick as above; 0 for an empty nick.
int text_mentions_nick(const char* text, const char* nick);
