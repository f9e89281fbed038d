// The hello's bytes: without a token exactly the line of a client without
// token support, with one the same plus a "token" member, escaped whole.
#include <gtest/gtest.h>

#include <string>

#include "net/hello.h"

namespace {

// Builds a hello line from its fields and compares it byte for byte with the expected JSON. The
// fields are copied into the fixed arrays of a HelloFields, formatted into a line buffer and
// returned as a string; the table cases cover escaping and the token member, the limit tests the
// longest inputs.
HelloFields fields(const char* nick, const char* client, const char* version, const std::string& token) {
    HelloFields f{};
    copy_text(f.nick, nick, sizeof f.nick);
    copy_text(f.client, client, sizeof f.client);
    copy_text(f.version, version, sizeof f.version);
    copy_text(f.token, token.c_str(), sizeof f.token);
    return f;
}

// The string takes the returned length, so the comparison includes the line end, and as a copy it
// outlives the next call's overwrite of the static buffer.
std::string hello(const HelloFields& f) {
    static char line[kHelloLineSize];
    const size_t n = format_hello_line(f, line);
    return std::string(line, n);
}

struct HelloCase {
    const char* name;
    HelloFields fields;
    std::string line;
};

// Must stand before kHelloCases, which reads it during its own initialization, run in order of
// definition. None of its characters needs a JSON escape.
const std::string kJwtLike = "eyJzdWIiOiI0MiIsIm5pY2siOiLpmL_mmI4iLCJleHAiOjE4OTM0NTYwMDB9.c2lnbmF0dXJlLWJ5dGVz-_0";

const HelloCase kHelloCases[] = {
    {"without_token", fields("幸存者", "windows", "1.0.0", ""),
     "{\"type\":\"hello\",\"nick\":\"幸存者\",\"client\":\"windows\",\"version\":\"1.0.0\"}\n"},
    {"escapes_without_token", fields("a\"b\\c\td", "x\ny", "v\x01", ""),
     "{\"type\":\"hello\",\"nick\":\"a\\\"b\\\\c\\td\",\"client\":\"x\\ny\",\"version\":\"v\\u0001\"}\n"},
    {"with_token", fields("amy", "game", "2.0", kJwtLike),
     "{\"type\":\"hello\",\"nick\":\"amy\",\"client\":\"game\",\"version\":\"2.0\",\"token\":\"" + kJwtLike + "\"}\n"},
    {"token_escaped", fields("amy", "game", "2.0", "a\"b\\c\nd\x1f"),
     "{\"type\":\"hello\",\"nick\":\"amy\",\"client\":\"game\",\"version\":\"2.0\",\"token\":\"a\\\"b\\\\c\\nd\\u001f\"}\n"},
};

class HelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloTest, Bytes) { EXPECT_EQ(hello(GetParam().fields), GetParam().line); }

// The case name ends the test's name, as in Lines/HelloTest.Bytes/with_token, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, HelloTest, ::testing::ValuesIn(kHelloCases),
                         [](const ::testing::TestParamInfo<HelloCase>& info) { return std::string(info.param.name); });

TEST(HelloLimits, LongestTokenIsSentWhole) {
    // One byte of the token array is left for the terminating zero.
    const std::string token(kTokenSize - 1, 'T');
    const std::string line = hello(fields("amy", "game", "2.0", token));
    EXPECT_EQ(line, "{\"type\":\"hello\",\"nick\":\"amy\",\"client\":\"game\",\"version\":\"2.0\",\"token\":\"" + token + "\"}\n");
}

std::string repeat(const char* piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(HelloLimits, LongestFieldsAndATokenOfControlBytesFit) {
    // Every field at its longest, each byte escaped to six: nick, client and
    // version are cut at 255, 63 and 63 escaped bytes as before (42, 10 and 10
    // escapes); the token is sent whole.
    const std::string nick(kNickSize - 1, '\x01'), client(31, '\x02'), version(31, '\x03');
    const std::string token(kTokenSize - 1, '\x04');
    const std::string line = hello(fields(nick.c_str(), client.c_str(), version.c_str(), token));
    // The cuts fall between escapes: 42 * 6 = 252 bytes fit in 255 where a 43rd would need 258,
    // and 10 * 6 = 60 fit in 63.
    EXPECT_EQ(line, "{\"type\":\"hello\",\"nick\":\"" + repeat("\\u0001", 42) + "\",\"client\":\"" +
                        repeat("\\u0002", 10) + "\",\"version\":\"" + repeat("\\u0003", 10) + "\",\"token\":\"" +
                        repeat("\\u0004", kTokenSize - 1) + "\"}\n");
    EXPECT_LT(line.size(), kHelloLineSize);
}

} // namespace
