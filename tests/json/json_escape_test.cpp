// The escaper for outgoing JSON strings: forms, cuts at the capacity and the
// round trip through the reader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/json_invariants.h"
#include "json/json.h"

using namespace std::string_literals;

namespace {

struct EscapeCase {
    const char* src;
    size_t capacity;
    const char* expected;
};

const EscapeCase kEscapeCases[] = {
    {"a\"b", 64, R"(a\"b)"},
    {"line\nbreak", 64, R"(line\nbreak)"},
    {"\x01", 64, R"(\u0001)"},
    {"\x1b[0m", 64, R"(\u001b[0m)"},
    {"\xC3\xA9", 64, "\xC3\xA9"},
    {"\xE4\xB8\xAD\xE6\x96\x87", 64, "\xE4\xB8\xAD\xE6\x96\x87"},
    {"a\\b", 64, R"(a\\b)"},
    {"\r\t", 64, R"(\r\t)"},
    {"\b\f\x0b\x1f", 64, R"(\u0008\u000c\u000b\u001f)"},
    {"/ \x7f", 64, "/ \x7f"},
    {"\xFF\x80", 64, "\xFF\x80"},
    {"", 64, ""},
    // Cuts: the first form that does not fit ends the output.
    {"abc\x01", 6, "abc"},
    {"abc\x01", 10, R"(abc\u0001)"},
    {"\x01", 7, R"(\u0001)"},
    {"\x01", 6, ""},
    {"abc", 3, "ab"},
    {"abc", 4, "abc"},
    {"abc", 1, ""},
    {"a\"", 4, R"(a\")"},
    {"a\"", 3, "a"},
    {"a\"bc", 3, "a"},
    {"\xC3\xA9", 2, ""},
    {"a\xE4\xB8\xAD", 4, "a"},
    {"a\xE4\xB8\xAD", 5, "a\xE4\xB8\xAD"},
    {"\xF0\x9F\x98\x80" "b", 4, ""},
    {"\xF0\x9F\x98\x80" "b", 5, "\xF0\x9F\x98\x80"},
    {"\xE4\xB8" "x", 4, "\xE4\xB8" "x"}, // a short sequence passes as it is
    {"\xC3\xA9", 3, "\xC3\xA9"},
    {"ab\nc", 4, "ab"},
};

TEST(JsonEscape, Table) {
    constexpr char kUnwritten = '\x5A';
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE("src: "s + c.src + "  capacity: " + std::to_string(c.capacity));
        std::vector<char> buffer(c.capacity + 16, kUnwritten);
        // True exactly when nothing was cut: the whole form is what a large buffer gets.
        char whole[256];
        json_escape(c.src, whole, sizeof whole);
        EXPECT_EQ(json_escape(c.src, buffer.data(), c.capacity), std::string(whole) == c.expected);
        EXPECT_STREQ(buffer.data(), c.expected);
        for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUnwritten) << "index " << i;
    }
}

TEST(JsonEscape, ZeroCapacityWritesNothing) {
    char guard = 'G';
    EXPECT_FALSE(json_escape("abc", &guard, 0));
    EXPECT_EQ(guard, 'G');
    EXPECT_TRUE(json_escape("", &guard, 0)) << "nothing to cut";
}

TEST(JsonEscape, EveryByteRoundTripsThroughTheReader) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(check_escape_round_trip(all.c_str()), nullptr);
    for (int c = 1; c < 256; ++c) {
        const std::string one(3, static_cast<char>(c));
        EXPECT_EQ(check_escape_round_trip(one.c_str()), nullptr) << "byte " << c;
    }
}

TEST(JsonEscape, CutsAgreeWithTheUncutEscapeAtEveryCapacity) {
    const std::string text = "a\"\\\n\x01\xE4\xB8\xAD\tz\x1f/";
    for (int cap = 1; cap < 256; ++cap) {
        std::string input(1, static_cast<char>(cap - 1));
        input += text;
        EXPECT_EQ(check_escape_invariants(reinterpret_cast<const uint8_t*>(input.data()), input.size()), nullptr)
            << "capacity " << cap;
    }
}

} // namespace
