// Channels without sockets: the directory's names and ids, and history
// requests that name a channel (channels_socket_test.cpp has the server).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_directory.h"
#include "history_protocol.h"
#include "protocol.h"

namespace quav_server {
namespace {

// One table drives name_of, is_public and has_prefix together, so each id is checked for all three
// answers. "team:red:1" starts with both "team:" and "team:red:" and must take the longer one's
// name. "tradex" shows that a public row matches the whole id, not its beginning.
TEST(ChannelDirectoryTest, NamesComeFromPublicRowsThenTheLongestPrefixThenTheId) {
    const ChannelDirectory directory({{"trade", "交易"}}, {{"team:", "队伍"}, {"team:red:", "红队"}, {"guild:", "公会"}});
    const struct {
        const char* id;
        const char* name;
        bool is_public, has_prefix;
    } cases[] = {
        {"trade", "交易", true, false},     {"team:42", "队伍", false, true}, {"team:red:1", "红队", false, true},
        {"guild:7", "公会", false, true},   {"party:3", "party:3", false, false},
        {"tradex", "tradex", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(directory.name_of(c.id), c.name);
        EXPECT_EQ(directory.is_public(c.id), c.is_public);
        EXPECT_EQ(directory.has_prefix(c.id), c.has_prefix);
    }
    // 64 characters is the longest id accepted; the 65 below are refused.
    for (const std::string& id : {std::string("team:42"), std::string("a"), std::string("0-_:z"), std::string(64, 'x')}) {
        EXPECT_TRUE(is_channel_id(id)) << id;
    }
    // The empty id, an upper-case letter, a space, a non-ASCII character and a line break are each
    // refused.
    for (const std::string& id : {std::string(), std::string("Team"), std::string("a b"), std::string("队"),
                                  std::string(65, 'x'), std::string("a\nb")}) {
        EXPECT_FALSE(is_channel_id(id)) << id;
    }
}

TEST(ChannelHistoryRequestTest, APageNamesItsChannel) {
    // The request has no "after", yet it is still read.
    const std::optional<HistoryRequest> request =
        read_history_request(json::parse(R"({"type":"history","channel":"team:4","before":9,"limit":2})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->channel, "team:4");
    // The channel and "before" in the page come from the request, the lines and "more" from the
    // page value. Both sides are compared as parsed JSON, so member order and spacing do not
    // matter.
    const json page = json::parse(history_page_line(*request, {{{3, 100, "amy", "集合"}}, true}));
    EXPECT_EQ(page, json::parse(R"({"type":"history","channel":"team:4","before":9,
        "lines":[{"id":3,"ts":100,"nick":"amy","text":"集合"}],"more":true})"));
}

} // namespace
} // namespace quav_server
