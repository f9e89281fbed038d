// Every cut of text to a capacity ends on a character boundary: the helper
// itself, and each place that cuts (record fields, event and history texts,
// user names, decoded strings, the escaper behind the chat and nick lines),
// with 1- to 4-byte characters straddling the last byte of the capacity.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn_state.h"
#include "core/text.h"
#include "json/json.h"
#include "net/outbox.h"
#include "runtime_fixture.h"

namespace {

const char* const kChars[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}; // a é 中 😀

// Does a cut to at most limit bytes of the text keep the prefix and drop a
// character that does not fit whole?
struct CutPoint {
    std::string text; // filler, then one character, then more filler
    size_t expected;  // bytes kept at the limit
};

// For a limit of n bytes: a character of each width starting at every
// offset from n - width (fits exactly) to n - 1 (one byte fits).
std::vector<CutPoint> cut_points(size_t limit) {
    std::vector<CutPoint> points;
    for (const char* ch : kChars) {
        const size_t width = std::strlen(ch);
        for (size_t start = limit >= width ? limit - width : 0; start < limit; ++start) {
            std::string text = std::string(start, 'x') + ch + "yz";
            points.push_back({text, start + width <= limit ? start + width : start});
        }
    }
    return points;
}

bool ends_on_boundary(const std::string& s) {
    if (s.empty()) return true;
    size_t i = 0;
    while (i < s.size()) i += utf8_char_size(s.data() + i, s.size() - i);
    return i == s.size();
}

TEST(Utf8Fit, TableOfCutPoints) {
    for (size_t limit : {1u, 2u, 3u, 4u, 5u, 31u, 95u, 255u, 1023u, 1799u}) {
        for (const CutPoint& c : cut_points(limit)) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " text of " + std::to_string(c.text.size()));
            EXPECT_EQ(utf8_fit(c.text.data(), c.text.size(), limit), c.expected);
            std::vector<char> out(limit + 8, '\x5A');
            copy_text(out.data(), c.text.c_str(), static_cast<int>(limit + 1));
            EXPECT_EQ(std::string(out.data()), c.text.substr(0, c.expected));
            EXPECT_EQ(out[limit + 1], '\x5A');
        }
    }
}

// Bytes that were invalid before a cut pass as they are; only the cut itself
// drops what does not fit.
TEST(Utf8Fit, InvalidBytesAreNotRepaired) {
    struct Case {
        const char* text;
        size_t limit;
        const char* expected;
    };
    const Case cases[] = {
        {"\x80\x80" "abc", 10, "\x80\x80" "abc"}, // stray continuation bytes
        {"\x80\x80" "abc", 1, "\x80"},
        {"\xE4\xB8" "x", 10, "\xE4\xB8" "x"},       // a lead byte short of its last byte
        {"\xE4\xB8" "x", 2, "\xE4\xB8"},
        {"\xE4\xB8" "x", 1, ""},
        {"\xFF\xFE" "a", 2, "\xFF\xFE"},            // bytes that lead nothing
        {"\xC3\xA9\xA9" "a", 3, "\xC3\xA9\xA9"},   // one continuation byte too many
        {"\xF0\x9F\x98\x80\x80", 4, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[16];
        copy_text(out, c.text, static_cast<int>(c.limit + 1));
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(utf8_fit(c.text, std::strlen(c.text), c.limit), std::strlen(c.expected));
    }
}

// A prefix of a number of characters: whole characters, invalid bytes one
// character each, never past the end.
TEST(Utf8Prefix, CountsCharactersNotBytes) {
    struct Case {
        const char* text;
        size_t count;
        const char* expected;
    };
    const Case cases[] = {
        {"骂人abc", 2, "骂人"},
        {"骂人abc", 3, "骂人a"},
        {"ab", 5, "ab"},
        {"ab", 0, ""},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        {"\x80\x80" "a", 2, "\x80\x80"},
        {"\xE4\xB8", 1, "\xE4\xB8"}, // a lead byte short of its last byte, at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_prefix(c.text, c.count), std::strlen(c.expected));
    }
}

// One place of the library that cuts text: stores text through that place
// and returns what it kept. limit is the bytes it keeps at most.
struct CutSite {
    const char* name;
    size_t limit;
    std::string (*store)(const std::string& text);
};

std::string kept_history_text(const std::string& text) {
    LockedScope lock;
    clear_history_locked();
    push_history_locked("chat", 1, 1, "n", text.c_str());
    return history_at_locked(0)->text;
}

std::string kept_history_nick(const std::string& text) {
    LockedScope lock;
    clear_history_locked();
    push_history_locked("chat", 1, 1, text.c_str(), "t");
    return history_at_locked(0)->nick;
}

std::string kept_last_error(const std::string& text) {
    LockedScope lock;
    set_conn_state_locked(kStateDisconnected, text.c_str());
    return g_rt.last_error;
}

std::string kept_status_text(const std::string& text) {
    static ChatEvent events[kEventCapacity];
    LockedScope lock;
    drain_events_locked(events);
    set_conn_state_locked(kStateConnecting, text.c_str());
    const int n = drain_events_locked(events);
    return n > 0 ? events[n - 1].text : "(no event)";
}

std::string kept_user_name(const std::string& text) {
    const std::string line = "{\"users\":[\"" + text + "\"]}";
    LockedScope lock;
    parse_users_array_locked(line.c_str());
    return g_rt.user_count > 0 ? g_rt.users[0] : "(no user)";
}

std::string kept_decoded_1024(const std::string& text) {
    const std::string literal = "\"" + text + "\"";
    const char* cursor = literal.c_str();
    char out[1024];
    return parse_json_string(&cursor, out, sizeof out) ? out : "(failed)";
}

std::string kept_desired_nick(const std::string& text) {
    queue_nick_change(text.c_str());
    LockedScope lock;
    return g_rt.desired_nick;
}

std::string kept_start_field(char* field, int capacity, const std::string& text) {
    copy_text(field, text.c_str(), capacity);
    return field;
}
std::string kept_client_name(const std::string& text) {
    return kept_start_field(g_rt.client_name, sizeof g_rt.client_name, text);
}

// The text inside the quoted member of the newest outbox line.
std::string outbox_member(const char* member) {
    LockedScope lock;
    if (g_rt.outbox_count == 0) return "(nothing queued)";
    const std::string line = g_rt.outbox[(g_rt.outbox_tail + kOutboxCapacity - 1) % kOutboxCapacity];
    const std::string open = std::string("\"") + member + "\":\"";
    const size_t at = line.find(open);
    const size_t end = line.rfind("\"}");
    if (at == std::string::npos || end == std::string::npos) return "(bad line)";
    return line.substr(at + open.size(), end - at - open.size());
}

std::string kept_chat_line_text(const std::string& text) {
    queue_chat_message(text.c_str());
    return outbox_member("text");
}

std::string kept_nick_line_nick(const std::string& text) {
    {
        LockedScope lock;
        g_rt.conn_state = kStateConnected;
    }
    queue_nick_change(text.c_str());
    return outbox_member("nick");
}

std::string kept_escaped_64(const std::string& text) {
    char out[64];
    json_escape(text.c_str(), out, sizeof out);
    return out;
}

const CutSite kSites[] = {
    {"history text", 1023, kept_history_text},
    {"history nick", 95, kept_history_nick},
    {"last_error", 255, kept_last_error},
    {"status event text", 1023, kept_status_text},
    {"user name", 95, kept_user_name},
    {"decoded string", 1023, kept_decoded_1024},
    {"desired_nick", 95, kept_desired_nick},
    {"client name", 31, kept_client_name},
    {"chat line text", 1799, kept_chat_line_text},
    {"nick line nick", 255, kept_nick_line_nick},
    {"escaped client or version", 63, kept_escaped_64},
};

class CutSiteTest : public RuntimeTest, public ::testing::WithParamInterface<CutSite> {};

TEST_P(CutSiteTest, KeepsWholeCharactersOnly) {
    const CutSite& site = GetParam();
    for (const CutPoint& c : cut_points(site.limit)) {
        SCOPED_TRACE(std::string(site.name) + ": text of " + std::to_string(c.text.size()) + " bytes, expected " +
                     std::to_string(c.expected));
        const std::string kept = site.store(c.text);
        EXPECT_EQ(kept.size(), c.expected);
        EXPECT_EQ(kept, c.text.substr(0, kept.size()));
        EXPECT_TRUE(ends_on_boundary(kept));
    }
}

INSTANTIATE_TEST_SUITE_P(EachSite, CutSiteTest, ::testing::ValuesIn(kSites),
                         [](const ::testing::TestParamInfo<CutSite>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (ch == ' ') ch = '_';
                             }
                             return name;
                         });

} // namespace

// A formatted line that snprintf cut loses the character the cut split, and
// only that; an uncut line is left as it is.
TEST(DropCutCharacter, TableOfFormattedCuts) {
    for (const char* ch : kChars) {
        for (size_t size = 2; size < 10; ++size) {
            const std::string text = std::string(3, 'x') + ch + ch + "yz";
            std::vector<char> out(size);
            const int written = snprintf(out.data(), size, "%s", text.c_str());
            drop_cut_character(out.data(), written, size);
            const std::string kept(out.data());
            SCOPED_TRACE(text + " in " + std::to_string(size));
            EXPECT_TRUE(ends_on_boundary(kept));
            EXPECT_EQ(kept.size(), utf8_fit(text.data(), text.size(), size - 1));
        }
    }
    char uncut[8] = "ab\xE4\xB8";
    drop_cut_character(uncut, 4, sizeof uncut);
    EXPECT_STREQ(uncut, "ab\xE4\xB8");
}
