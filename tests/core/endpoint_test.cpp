// The endpoint of a run: HOST:PORT parsing, and the built-in endpoint that a
// build without the override keeps whatever the environment says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/endpoint.h"
#include "runtime_fixture.h"

namespace {

// For a refused text, host and port are placeholders that the test does not compare.
struct EndpointCase {
    const char* text;
    bool ok;
    const char* host;
    int32_t port;
};

// Ports run from 1 to 65535 in plain digits, with no sign or trailing letters, and the
// twenty-digit port must be refused rather than wrap into range. Brackets are stripped from an
// accepted IPv6 host, and what they enclose has to be a valid literal.
const EndpointCase kEndpointCases[] = {
    {"127.0.0.1:14562", true, "127.0.0.1", 14562},
    {"chat.example.com:1", true, "chat.example.com", 1},
    {"quav-chat.invalid:65535", true, "quav-chat.invalid", 65535},
    {"[::1]:8080", true, "::1", 8080},
    {"[2001:db8::7]:14562", true, "2001:db8::7", 14562},
    {"[::ffff:127.0.0.1]:9", true, "::ffff:127.0.0.1", 9},
    {"localhost:0", false, "", 0},
    {"localhost:65536", false, "", 0},
    {"localhost:", false, "", 0},
    {"localhost:12a", false, "", 0},
    {"localhost:+12", false, "", 0},
    {"localhost", false, "", 0},
    {":14562", false, "", 0},
    {"::1:14562", false, "", 0},      // an IPv6 literal needs its brackets
    {"[::1]14562", false, "", 0},
    {"[::1:14562", false, "", 0},
    {"[]:14562", false, "", 0},
    {"[g::1]:14562", false, "", 0},
    {"bad host:14562", false, "", 0},
    {"bad_host:14562", false, "", 0},
    {"host;rm -rf:1", false, "", 0},
    {"", false, "", 0},
    {"localhost:99999999999999999999", false, "", 0},
};

class EndpointParseTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointParseTest, Parses) {
    const EndpointCase& c = GetParam();
    // These starting values show whether a refusal writes anything: both outputs must come back as
    // they were, not emptied or half filled.
    char host[128] = "untouched";
    int32_t port = -7;
    EXPECT_EQ(parse_endpoint(c.text, host, sizeof host, &port), c.ok ? 1 : 0) << c.text;
    EXPECT_STREQ(host, c.ok ? c.host : "untouched");
    EXPECT_EQ(port, c.ok ? c.port : -7);
}

// With no name generator the cases are numbered by their place in the table, so the text in the
// failure message is what identifies a row.
INSTANTIATE_TEST_SUITE_P(Texts, EndpointParseTest, ::testing::ValuesIn(kEndpointCases));

TEST(EndpointParse, HostLongerThanTheFieldIsRefused) {
    char host[128];
    int32_t port = 0;
    // 127 characters and the closing zero fill the 128-byte field exactly; one more is refused
    // instead of being cut, which would name a different host.
    const std::string longest = std::string(127, 'a') + ":1";
    EXPECT_EQ(parse_endpoint(longest.c_str(), host, sizeof host, &port), 1);
    EXPECT_EQ(std::string(host), std::string(127, 'a'));
    const std::string too_long = std::string(128, 'a') + ":1";
    EXPECT_EQ(parse_endpoint(too_long.c_str(), host, sizeof host, &port), 0);
}

#ifdef _WIN32
void set_env(const char* name, const char* value) { _putenv_s(name, value); }
#else
// The last argument makes setenv replace a value that is already there.
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
#endif

// This program links the library as the build configured it; the product is
// built without the override unless -DQUAV_ALLOW_ENDPOINT_OVERRIDE=ON.
TEST_F(RuntimeTest, StartEndpointFollowsTheBuildsOverrideSetting) {
    set_env("QUAV_CHAT_SERVER", "192.0.2.1:4242");
    {
        LockedScope locked;
        // true asks for the environment to be considered, but the build decides whether it counts,
        // hence the two sets of expectations below.
        set_endpoint_locked(true);
    }
#ifdef QUAV_TEST_OVERRIDE_BUILD
    EXPECT_STREQ(g_rt.server_host, "192.0.2.1");
    EXPECT_EQ(g_rt.server_port, 4242);
#else
    EXPECT_STREQ(g_rt.server_host, QUAV_SERVER_HOST);
    EXPECT_EQ(g_rt.server_port, QUAV_SERVER_PORT);
#endif
    {
        LockedScope locked;
        // The variable is still set here, so the built-in host must come back even in a build that
        // allows the override.
        set_endpoint_locked(false);
    }
    EXPECT_STREQ(g_rt.server_host, QUAV_SERVER_HOST) << "the defaults never read the environment";
    // The environment belongs to the whole process, so the test endpoint must not stay behind for
    // later tests.
    set_env("QUAV_CHAT_SERVER", "");
}

} // namespace
