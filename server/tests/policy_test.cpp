// The room's policy objects driven with strings and times: UTF-8 repair, text
// cleaning, look-alike keys, token buckets and the log budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address_limits.h"
#include "hygiene.h"
#include "log_budget.h"
#include "nick_keys.h"
#include "token_bucket.h"

namespace quav_server {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// A sequence that starts well and is cut short becomes one replacement, however many of its bytes
// arrived: E4 BD gives one. Where the second byte cannot follow the first, each byte is replaced
// on its own: ED A0 80 gives three and F4 90 80 80 gives four.
TEST(HygieneTest, EachIllFormedSequenceBecomesOneReplacement) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Literals such as "a\x80" "b" are split because a hex escape takes in all hex digits that
    // follow, and b is one. The NUL case passes its length, as the string would otherwise end at
    // the NUL.
    const std::vector<Case> cases = {
        {"ASCII unchanged", "hello", "hello"},
        {"CJK unchanged", "你好", "你好"},
        {"four-byte unchanged", "😀", "😀"},
        {"lone continuation", "a\x80" "b", "a" + kFffd + "b"},
        {"two lone continuations", "\x80\x80", kFffd + kFffd},
        {"truncated three-byte", "\xE4\xBD", kFffd},
        {"truncated then ASCII", "\xE4\xBD" "a", kFffd + "a"},
        {"FF and FE", "\xFF\xFE", kFffd + kFffd},
        {"overlong slash", "\xC0\xAF", kFffd + kFffd},
        {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"truncated four-byte at end", "x\xF0\x9F\x98", "x" + kFffd},
        {"NUL kept for the cleaner", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_utf8(c.in), c.out);
        EXPECT_TRUE(is_utf8(repair_utf8(c.in)));
        // Ties the two functions together: the input counts as valid exactly when the repair
        // leaves it unchanged.
        EXPECT_EQ(is_utf8(c.in), c.in == c.out);
    }
}

// Removed characters leave no blank behind, so "a\tb\rc\nd" becomes "abcd". Ordinary blanks go
// from the ends only, and "a  b" keeps both of its own.
TEST(HygieneTest, InvisibleAndControlCharactersAreRemoved) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "你好 world", "你好 world"},
        {"ends trimmed", " \t你好\r\n ", "你好"},
        {"ideographic and no-break spaces trimmed", "\u3000\u00a0你好\u3000", "你好"},
        {"inner spaces kept", "a  b", "a  b"},
        {"TAB CR LF inside", "a\tb\rc\nd", "abcd"},
        {"NUL and other C0", std::string("a\0b\x01\x1f", 5), "ab"},
        {"DEL", "a\x7f" "b", "ab"},
        {"C1", "a\u0080\u0085\u009fb", "ab"},
        {"line and paragraph separators", "a\u2028b\u2029c", "abc"},
        {"Arabic letter mark", "a\u061cb", "ab"},
        {"LRM RLM", "a\u200e\u200fb", "ab"},
        {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e文字", "文字"},
        {"isolates", "\u2066\u2067\u2068\u2069文字", "文字"},
        {"zero-width space, non-joiner, joiner", "a\u200b\u200c\u200db", "ab"},
        {"word joiner and BOM", "\ufeffa\u2060b", "ab"},
        {"soft hyphen", "a\u00adb", "ab"},
        {"variation selector", "\u2764\ufe0f", "\u2764"},
        {"Hangul filler", "\u3164a", "a"},
        {"Hangul choseong and jungseong fillers", "a\u115f\u1160b", "ab"},
        {"halfwidth Hangul filler", "\uffa0a\uffa0", "a"},
        {"braille blank", "\u2800\u2800\u7ba1\u2800\u7406\u5458\u2800", "\u7ba1\u7406\u5458"},
        {"only braille blanks", "\u2800\u2800\u2800", ""},
        {"musical null notehead", "a\U0001D159", "a"},
        {"tag characters", "a\U000E0041\U000E007Fb", "ab"},
        {"nothing left", "\u200b\u202e\r\n\t", ""},
        {"only blanks", " \u3000 ", ""},
        {"blank inside invisible ends", "\u200b a \u200b", "a"},
        {"replacement kept", kFffd, kFffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_text(c.in), c.out);
    }
}

TEST(NickKeysTest, LookAlikesShareAKey) {
    const std::string amy = look_alike_key("amy");
    // Case, full-width forms, invisible characters and Cyrillic twins all fold away. "arny" is
    // here because r and n side by side look like m.
    for (const char* same : {"amy", "AMY", "Amy", "\u0430my" /* Cyrillic a */, "amy\u200b", "a\u200dmy",
                             "\uff41\uff4d\uff59" /* full width */, "arny", "\u0430m\u0443" /* Cyrillic a and u */}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(look_alike_key(same), amy);
    }
    // Folding must not go too far: an added, missing or different letter is still another name.
    for (const char* other : {"amy2", "any", "amyy", "my", "艾米"}) {
        SCOPED_TRACE(other);
        EXPECT_NE(look_alike_key(other), amy);
    }
    EXPECT_EQ(look_alike_key("幸存者"), look_alike_key("幸存者"));
    // Traditional forms are their simplified ones.
    EXPECT_EQ(look_alike_key("管理員"), look_alike_key("管理员"));
    EXPECT_EQ(look_alike_key("GM小紅"), look_alike_key("GM小红"));
    // Case folding and the Traditional to Simplified mapping have to work together in one name.
    EXPECT_EQ(look_alike_key("gm小紅"), look_alike_key("GM小红"));
    EXPECT_NE(look_alike_key("阿明"), look_alike_key("老王"));
    EXPECT_EQ(look_alike_key("\uff12\uff10\uff12\uff16"), look_alike_key("2026"));
    EXPECT_EQ(look_alike_key(std::string(200, 'x')), look_alike_key(std::string(200, 'X')));
}

TEST(TokenBucketTest, BurstThenOnePerInterval) {
    // Room for 3 tokens, one regained each 10000 ms, starting full at time 0.
    TokenBucket bucket(3, 10000, 0);
    EXPECT_TRUE(bucket.full(0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(bucket.take(i));
    }
    EXPECT_FALSE(bucket.take(3));
    // The refusals at 3 and 9999 cost nothing, so the token regained by 10002 is still there to
    // take.
    EXPECT_FALSE(bucket.take(9999));
    EXPECT_TRUE(bucket.take(10002));
    EXPECT_FALSE(bucket.take(10003));
    EXPECT_FALSE(bucket.full(20000));
    // Four tokens were taken in all, which needs 40000 ms of refill; at 20000 the bucket is still
    // short, at 40002 it is full.
    EXPECT_TRUE(bucket.full(40002));
    // A clock that goes back grants nothing.
    TokenBucket back(1, 1000, 5000);
    EXPECT_TRUE(back.take(5000));
    // Time 0 lies before the bucket's start at 5000. If this call moved the bucket's clock back,
    // the one at 5999 would see almost six intervals gone by and succeed too early.
    EXPECT_FALSE(back.take(0));
    EXPECT_FALSE(back.take(5999));
    EXPECT_TRUE(back.take(6000));
}

TEST(LogBudgetTest, FiveLinesPerWindowThenOneCount) {
    struct Step {
        std::int64_t at_ms;
        bool write;
        std::uint64_t suppressed;
    };
    // Five lines pass, then those at 5, 6 and 9999 are swallowed. The line at 10000 falls in a new
    // window and carries the count of 3, which is handed out once: 10001 reports 0 again.
    const std::vector<Step> steps = {
        {0, true, 0},      {1, true, 0},     {2, true, 0},     {3, true, 0},     {4, true, 0},
        {5, false, 0},     {6, false, 0},    {9999, false, 0}, {10000, true, 3}, {10001, true, 0},
        {25000, true, 0},  {25001, true, 0}, {25002, true, 0}, {25003, true, 0}, {25004, true, 0},
        {25005, false, 0}, {35004, true, 1},
    };
    LogBudget budget;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at_ms);
        const LogBudget::Verdict verdict = budget.admit(step.at_ms);
        EXPECT_EQ(verdict.write, step.write);
        EXPECT_EQ(verdict.suppressed, step.suppressed);
    }
    budget.admit(35005);
    budget.admit(35006);
    budget.admit(35007);
    budget.admit(35008);
    // The line at 35004 was the first of this window, so 35008 is the fifth and this one is
    // suppressed.
    budget.admit(35009); // the sixth line of this window
    // Fetches a count that no later line has come to report; reading it resets it to 0.
    EXPECT_EQ(budget.take_suppressed(), 1u);
    EXPECT_EQ(budget.take_suppressed(), 0u);
    EXPECT_EQ(suppressed_text(7), "7 more suppressed");
}

TEST(AddressLimitsTest, ConnectionsAtOnceAndPerMinute) {
    // Two connections at once and three new ones a minute, so an allowance comes back each 60000 /
    // 3 = 20000 ms.
    AddressLimits limits(2, 3);
    using V = AddressLimits::Verdict;
    EXPECT_EQ(limits.admit("10.0.0.1", 0), V::admitted);
    EXPECT_EQ(limits.admit("10.0.0.1", 0), V::admitted);
    // Refused for the number open, and this must not use up the minute's allowance, or the
    // admission at time 2 would fail.
    EXPECT_EQ(limits.admit("10.0.0.1", 0), V::too_many);
    EXPECT_EQ(limits.admit("10.0.0.2", 0), V::admitted); // another address
    limits.release("10.0.0.1", 1);
    EXPECT_EQ(limits.admit("10.0.0.1", 2), V::admitted); // the third of the minute
    limits.release("10.0.0.1", 3);
    EXPECT_EQ(limits.admit("10.0.0.1", 4), V::too_fast);
    EXPECT_EQ(limits.admit("10.0.0.1", 19999), V::too_fast);
    EXPECT_EQ(limits.admit("10.0.0.1", 20000), V::admitted); // one per 20 s
    // A release of an address never admitted changes nothing.
    limits.release("10.9.9.9", 5);
    // Two are open again and the allowance was just spent at 20000, so both limits apply; the one
    // on open connections is reported.
    EXPECT_EQ(limits.admit("10.0.0.1", 20001), V::too_many);
}

// Entries may be dropped once they carry no information, that is, with no connection open and a
// full allowance.
TEST(AddressLimitsTest, QuietAddressesAreForgotten) {
    AddressLimits limits(8, 20);
    for (int i = 0; i < 5000; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ASSERT_EQ(limits.admit(address, i), AddressLimits::Verdict::admitted);
        limits.release(address, i);
    }
    // Each address used one connection of its 20 a minute, so each stays
    // until its allowance is full again, 3 s later; sweeps drop those once
    // the table has grown enough.
    EXPECT_LE(limits.tracked(), 5000u);
    for (int i = 0; i < 3000; ++i) {
        const std::string address = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ASSERT_EQ(limits.admit(address, 100'000), AddressLimits::Verdict::admitted);
    }
    // The 3000 new addresses are still connected and cannot be dropped, so this bound leaves no
    // room for a single one of the first 5000.
    EXPECT_LE(limits.tracked(), 3000u);
    // An address with a connection open is kept whatever the time.
    AddressLimits held(1, 20);
    EXPECT_EQ(held.admit("10.3.0.1", 0), AddressLimits::Verdict::admitted);
    for (int i = 0; i < 3000; ++i) {
        held.admit("10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1'000'000);
    }
    EXPECT_EQ(held.admit("10.3.0.1", 2'000'000), AddressLimits::Verdict::too_many);
}

} // namespace
} // namespace quav_server
