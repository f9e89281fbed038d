// Table-driven cases of the lenient reader: member lookup, string decoding,
// hex digits, value skipping and integer members.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// The line in an allocation of its exact size, so a sanitizer build catches a
// read past the terminating zero.
std::unique_ptr<char[]> exact_copy(std::string_view text) {
    std::unique_ptr<char[]> line(new char[text.size() + 1]);
    std::memcpy(line.get(), text.data(), text.size());
    line[text.size()] = '\0';
    return line;
}

// ---- json_obj_find ---------------------------------------------------------

struct FindCase {
    std::string_view text;
    const char* name;
    const char* rest; // what the result points at (a suffix of text); null: no match
};

const FindCase kFindCases[] = {
    {R"({"type":"chat","nick":"a"})", "nick", R"("a"})"},
    {R"({"type":"chat","nick":"a"})", "type", R"("chat","nick":"a"})"},
    {R"({"a":{"nick":"x"},"nick":"y"})", "nick", R"("y"})"},
    {R"({"a":["nick",{"nick":1}],"nick":2})", "nick", "2}"},
    {R"({"a":"}\"","nick":"y"})", "nick", R"("y"})"},
    {R"({"a":"{[","nick":"y"})", "nick", R"("y"})"},
    {R"({"n\u0069ck":"z"})", "nick", R"("z"})"},
    {R"({"a\"b":1})", "a\"b", "1}"},
    {"{\"名字\":\"x\"}", "名字", "\"x\"}"},
    {R"({,,"a":1})", "a", "1}"},
    {R"({"b":2 "a":1})", "a", "1}"},
    {R"({"b":2,,, ,"a":1})", "a", "1}"},
    {R"({"a":1,"a":2})", "a", R"(1,"a":2})"},
    {" \t\r\n{ \"a\" \t: \r\n 5 }", "a", "5 }"},
    {R"({"a":})", "a", "}"},
    {R"({"a":)", "a", ""},
    {R"({"a":,"b":1})", "b", "1}"},
    {"{\"a\":tr\x01ue,\"b\":1}", "b", "1}"},
    {"{\"a\":\x0b,\"b\":1}", "a", "\x0b,\"b\":1}"},
    {"{\"a\":\x0b,\"b\":1}", "b", "1}"},
    {R"({"":7})", "", "7}"},
    // Misses.
    {R"({"a":"x"})", "A", nullptr},
    {R"({"a" 1})", "a", nullptr},
    {"[1]", "a", nullptr},
    {"{", "a", nullptr},
    {"{}", "a", nullptr},
    {"", "a", nullptr},
    {"\x0b{\"a\":1}", "a", nullptr},
    {"\x0c{\"a\":1}", "a", nullptr},
    {R"({"x":{"a":1}})", "a", nullptr},
    {R"({"a":1})", "b", nullptr},
    {R"({"a":1}{"b":2})", "b", nullptr},
    {R"({"a":1,"b")", "b", nullptr},
    {R"({"a":[1,2,"b":3)", "b", nullptr},
    {R"({"a":"unterminated,"b":1})", "b", nullptr},
    {R"({"a":]"b":1})", "b", nullptr},
    {R"({a:1})", "a", nullptr},
    {R"({"a)", "a", nullptr},
};

TEST(JsonObjFind, Table) {
    for (const FindCase& c : kFindCases) {
        SCOPED_TRACE("text: "s + std::string(c.text) + "  name: " + c.name);
        const auto line = exact_copy(c.text);
        const char* got = json_obj_find(line.get(), c.name);
        if (!c.rest) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, line.get() + c.text.size() - std::strlen(c.rest));
    }
}

TEST(JsonObjFind, LongKeyIsComparedInItsCutForm) {
    const std::string key(70, 'k');
    const std::string line = "{\"" + key + "\":1,\"nick\":2}";
    EXPECT_EQ(json_obj_find(line.c_str(), key.c_str()), nullptr);
    // The 63 bytes the key buffer keeps are what the name is compared with.
    const char* got = json_obj_find(line.c_str(), key.substr(0, 63).c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, '1');
    EXPECT_EQ(std::string(json_obj_find(line.c_str(), "nick")), "2}");
}

// The cut of a long key keeps whole characters only, raw or escaped: a
// character straddling byte 63 is dropped, and the key is compared without it.
TEST(JsonObjFind, LongKeyIsCutOnACharacterBoundary) {
    for (const std::string ch : {"\xC3\xA9", "\\u00e9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
        for (size_t before : {size_t{60}, size_t{61}, size_t{62}}) {
            SCOPED_TRACE(ch + " after " + std::to_string(before) + " bytes");
            const std::string key = std::string(before, 'k') + ch + "tail";
            const std::string line = "{\"" + key + "\":1}";
            const std::string decoded_ch = ch[0] == '\\' ? "\xC3\xA9" : ch;
            const bool fits = before + decoded_ch.size() <= 63;
            const std::string kept = std::string(before, 'k') + (fits ? decoded_ch : "");
            // After a dropped raw character nothing more of its run is kept;
            // after a dropped escape a later character that fits still is.
            const bool goes_on = fits || ch[0] == '\\';
            const std::string cut = kept + (goes_on ? std::string("tail").substr(0, 63 - kept.size()) : "");
            const char* got = json_obj_find(line.c_str(), cut.c_str());
            ASSERT_NE(got, nullptr) << "looked up " << cut.size() << " bytes";
            EXPECT_EQ(*got, '1');
            EXPECT_EQ(json_obj_find(line.c_str(), (std::string(before, 'k') + decoded_ch.substr(0, 1)).c_str()), nullptr);
        }
    }
}

TEST(JsonObjFind, DeepNestingIsSteppedOverWithoutRecursion) {
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"nick\":\"y\"}";
    const char* got = json_obj_find(deep.c_str(), "nick");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "\"y\"}");
    const std::string open = "{\"a\":" + std::string(100000, '{');
    EXPECT_EQ(json_obj_find(open.c_str(), "nick"), nullptr);
}

// ---- parse_json_string -----------------------------------------------------

struct StringCase {
    std::string_view input;
    size_t capacity;
    bool ok;
    std::string_view expected; // decoded bytes before the terminator (ok only)
    size_t consumed;           // characters consumed on success
};

const StringCase kStringCases[] = {
    {R"("a\qb")", 16, true, "aqb", 6},
    {R"("\u00e9")", 16, true, "\xC3\xA9", 8},
    {R"("\u00C9")", 16, true, "\xC3\x89", 8},
    {R"("\ud83d\ude00")", 16, true, "\xF0\x9F\x98\x80", 14},
    {R"("\uD83D\uDE00")", 16, true, "\xF0\x9F\x98\x80", 14},
    {R"("\udbff\udfff")", 16, true, "\xF4\x8F\xBF\xBF", 14},
    {R"("\ud83d x")", 16, true, "\xED\xA0\xBD\x20\x78", 10},
    {R"("\ud83d\u0041")", 16, true, "\xED\xA0\xBD\x41", 14},
    {R"("\ud83d\ud83d\ude00")", 16, true, "\xED\xA0\xBD\xF0\x9F\x98\x80", 20},
    {R"("\ud83d\uZZZZ")", 16, true, "\xED\xA0\xBDZZZZ", 14},
    {R"("\udc00")", 16, true, "\xED\xB0\x80", 8},
    {R"("\uZZ12")", 16, true, "ZZ12", 8},
    {R"("\u12")", 16, true, "12", 6},
    {R"("\u")", 16, true, "", 4},
    {R"("\u007f\u0080\u07ff\u0800\uffff")", 16, true, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", 32},
    {R"("\"\\\/\b\f\n\r\t")", 16, true, "\"\\/\b\f\n\r\t", 18},
    {"\"\\\xC3\xA9\"", 16, true, "\xC3\xA9", 5},
    {"\"a\x01\tb\x7f\"", 16, true, "a\x01\tb\x7f", 7},
    {R"("ab\u0000cd")", 16, true, "ab\0cd"sv, 12},
    {R"("")", 16, true, "", 2},
    {R"("" tail)", 16, true, "", 2},
    {R"("abcdef")", 4, true, "abc", 8},
    {R"("a\u4e2db")", 4, true, "ab", 10},
    {R"("\u4e2d")", 4, true, "\xE4\xB8\xAD", 8},
    {R"("\u4e2d")", 3, true, "", 8},
    {R"("ab\ud83d\ude00c")", 4, true, "abc", 17},
    {R"("ab\ud83d\ude00c")", 7, true, "ab\xF0\x9F\x98\x80", 17},
    // A raw character that does not fit whole is dropped whole.
    {"\"\xC3\xA9\"", 2, true, "", 4},
    {"\"\xC3\xA9\"", 3, true, "\xC3\xA9", 4},
    {"\"a\xE4\xB8\xAD\"", 4, true, "a", 6},
    {"\"\xF0\x9F\x98\x80" "b\"", 4, true, "", 7},
    {R"("abc")", 1, true, "", 5},
    {R"("a\"b")", 2, true, "a", 6},
    // Failures: no opening quote, or the line ends before the closing one.
    {R"("ab)", 16, false, "", 0},
    {R"("a\)", 16, false, "", 0},
    {R"("\u00)", 16, false, "", 0},
    {R"("\ud83d\ude0)", 16, false, "", 0},
    {"\"", 16, false, "", 0},
    {"abc", 16, false, "", 0},
    {R"( "a")", 16, false, "", 0},
    {"", 16, false, "", 0},
};

TEST(ParseJsonString, Table) {
    constexpr char kUnwritten = '\x5A';
    for (const StringCase& c : kStringCases) {
        SCOPED_TRACE("input: "s + std::string(c.input) + "  capacity: " + std::to_string(c.capacity));
        const auto line = exact_copy(c.input);
        std::vector<char> buffer(c.capacity + 16, kUnwritten);
        const char* cursor = line.get();
        const int ok = parse_json_string(&cursor, buffer.data(), c.capacity);
        ASSERT_EQ(ok, c.ok ? 1 : 0);
        for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUnwritten) << "index " << i;
        if (!c.ok) {
            EXPECT_EQ(cursor, line.get());
            continue;
        }
        EXPECT_EQ(cursor, line.get() + c.consumed);
        EXPECT_EQ(std::string_view(buffer.data(), c.expected.size()), c.expected);
        EXPECT_EQ(buffer[c.expected.size()], '\0');
    }
}

TEST(ParseJsonString, FailureKeepsTheBytesDecodedSoFarUnterminated) {
    char out[16];
    std::memset(out, 'X', sizeof out);
    const char* line = "\"ab\\u00e9";
    const char* cursor = line;
    EXPECT_EQ(parse_json_string(&cursor, out, sizeof out), 0);
    EXPECT_EQ(cursor, line);
    EXPECT_EQ(std::string_view(out, 5), "ab\xC3\xA9X");
}

TEST(ParseJsonString, ZeroCapacityWritesNothing) {
    char guard = 'G';
    const char* line = "\"abc\\u4e2d\" rest";
    const char* cursor = line;
    EXPECT_EQ(parse_json_string(&cursor, &guard, 0), 1);
    EXPECT_EQ(guard, 'G');
    EXPECT_STREQ(cursor, " rest");
}

TEST(ParseJsonString, EmbeddedZeroEndsTheTextForItsReaders) {
    char out[16];
    const char* cursor = R"("ab\u0000cd")";
    ASSERT_EQ(parse_json_string(&cursor, out, sizeof out), 1);
    EXPECT_STREQ(out, "ab");
}

// ---- parse_hex4 ------------------------------------------------------------

struct HexCase {
    std::string_view input;
    bool ok;
    uint32_t value;
};

const HexCase kHexCases[] = {
    {"00e9", true, 0xE9},    {"FFFF", true, 0xFFFF}, {"aBcD", true, 0xABCD}, {"0000", true, 0},
    {"12345", true, 0x1234}, {"12G4", false, 0},     {"123", false, 0},      {"", false, 0},
    {" 123", false, 0},      {"-123", false, 0},     {"12\xC3\xA9", false, 0},
};

TEST(ParseHex4, Table) {
    for (const HexCase& c : kHexCases) {
        SCOPED_TRACE("input: "s + std::string(c.input));
        const auto text = exact_copy(c.input); // a read past the zero shows under ASan
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(parse_hex4(text.get(), &out), c.ok ? 1 : 0);
        EXPECT_EQ(out, c.ok ? c.value : 0xDEADBEEF);
    }
}

// ---- skip_json_value -------------------------------------------------------

struct SkipCase {
    std::string_view input;
    const char* rest; // what the result points at
};

const SkipCase kSkipCases[] = {
    {"  123 ,x", " ,x"},
    {R"([1,[2],{"x":"]"}]x)", "x"},
    {R"({"a":1)", ""},
    {R"({"a":[1}x)", "x"},
    {R"([{]}]x)", "}]x"},
    {R"([[1],[2]]x)", "x"},
    {R"(["]",1]x)", "x"},
    {R"("abc)", R"("abc)"},
    {R"(  "abc)", R"("abc)"},
    {R"("a\)", R"("a\)"},
    {R"("a\"b"c)", "c"},
    {R"("")", ""},
    {R"({"a":"b})", R"("b})"},
    {R"([1,"x])", R"("x])"},
    {",x", ",x"},
    {"]", "]"},
    {"}", "}"},
    {"", ""},
    {" \t\r\n", ""},
    {"true}", "}"},
    {"null]", "]"},
    {"-1.5e3,", ","},
    {"abc\tdef", "\tdef"},
    {"\xC3\xA9,", ","},
    {"\x0b,", ","},
    {"\x0b\x0c\x01", ""},
    {"12\"34\",", ","},
};

TEST(SkipJsonValue, Table) {
    for (const SkipCase& c : kSkipCases) {
        SCOPED_TRACE("input: "s + std::string(c.input));
        const auto line = exact_copy(c.input);
        EXPECT_EQ(skip_json_value(line.get()), line.get() + c.input.size() - std::strlen(c.rest));
    }
}

// ---- json_get_int64 --------------------------------------------------------

struct IntCase {
    std::string_view text;
    const char* name;
    bool ok;
    int64_t value;
};

const IntCase kIntCases[] = {
    {R"({"ts":1700000000.5})", "ts", true, 1700000000},
    {R"({"ts":1700000000})", "ts", true, 1700000000},
    {R"({"id": 42 })", "id", true, 42},
    {R"({"id":-5})", "id", true, -5},
    {R"({"id":0})", "id", true, 0},
    {R"({"id":-0})", "id", true, 0},
    {R"({"id":007})", "id", true, 7},
    {R"({"id":1e5})", "id", true, 1},
    {R"({"id":12x})", "id", true, 12},
    {R"({"id":9223372036854775807})", "id", true, INT64_MAX},
    {R"({"id":-9223372036854775808})", "id", true, INT64_MIN},
    {R"({"id":9223372036854775808})", "id", true, INT64_MAX},
    {R"({"id":12345678901234567890})", "id", true, INT64_MAX},
    {R"({"id":-12345678901234567890})", "id", true, INT64_MIN},
    {R"({"id":99999999999999999999999999999999999999})", "id", true, INT64_MAX},
    {R"({"online":"5"})", "online", false, 0},
    {R"({"online":-})", "online", false, 0},
    {R"({"online":true})", "online", false, 0},
    {R"({"online":+5})", "online", false, 0},
    {R"({"online":--5})", "online", false, 0},
    {R"({"online":- 5})", "online", false, 0},
    {R"({"online":-x})", "online", false, 0},
    {R"({"online":.5})", "online", false, 0},
    {R"({"online":[1]})", "online", false, 0},
    {R"({"online":})", "online", false, 0},
    {R"({"online":)", "online", false, 0},
    {R"({"a":{"online":3}})", "online", false, 0},
    {R"({"a":1})", "online", false, 0},
};

TEST(JsonGetInt64, Table) {
    constexpr int64_t kUntouched = 0x5A5A5A5A;
    for (const IntCase& c : kIntCases) {
        SCOPED_TRACE("text: "s + std::string(c.text));
        const auto line = exact_copy(c.text);
        int64_t out = kUntouched;
        EXPECT_EQ(json_get_int64(line.get(), c.name, &out), c.ok ? 1 : 0);
        EXPECT_EQ(out, c.ok ? c.value : kUntouched);
    }
}

} // namespace
