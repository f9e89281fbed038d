// Mentions: a table of texts and nicknames.
#include <gtest/gtest.h>

#include "core/mention.h"

namespace {

struct MentionCase {
    const char* text;
    const char* nick;
    int mentions;
};

const MentionCase kCases[] = {
    {"hi Bob", "Bob", 1},
    {"hi bob!", "Bob", 1},           // case-folded
    {"BOB, come", "bob", 1},
    {"Bobby is here", "Bob", 0},     // inside a longer word
    {"jimbob", "Bob", 0},
    {"bob_2 here", "bob", 0},        // '_' and digits continue a word
    {"bob2", "bob", 0},
    {"@bob:", "bob", 1},
    {"bobé", "bob", 0},              // a Latin letter beyond ASCII continues it
    {"小明你好", "小明", 1},         // no word boundaries for Chinese
    {"找小明玩", "小明", 1},
    {"abc小明def", "小明", 1},
    {"小红", "小明", 0},
    {"Ann小", "ann", 1},             // CJK next to Latin letters is a boundary
    {"hi", "", 0},
    {"", "bob", 0},
    {"bo", "bob", 0},
    {"x-Élise-y", "élise", 0},       // non-ASCII letters compare byte for byte
    {"x-élise-y", "élise", 1},
};

TEST(MentionTest, Table) {
    for (const MentionCase& c : kCases) {
        EXPECT_EQ(text_mentions_nick(c.text, c.nick), c.mentions) << c.text << " / " << c.nick;
    }
}

} // namespace
