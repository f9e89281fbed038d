// The Redis password file: its two forms, and the files it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auth_tokens.h"
#include "redis_credentials.h"
#include "server_fixture.h"

namespace quav_server {
namespace {

// Writes password files into the fixture's scratch folder, reads each back through
// read_redis_credentials, and checks either the parsed user and password or the wording of the
// error. A table covers the file's text; a missing file and one with open permissions follow it.
class RedisCredentialsTest : public testing::ServerFixture {};

TEST_F(RedisCredentialsTest, ReadsAPasswordOrAUserAndPassword) {
    struct Case {
        const char* text;
        const char* user;     // nullptr: refused
        const char* password; // or a part of the error
    };
    // The first blank ends the user, so "quav a pass with blanks" keeps its later blanks in the
    // password. Line ends at the end are dropped, even two of them, but a blank with nothing
    // before or after it is refused.
    const Case cases[] = {
        {"s3cret\n", "", "s3cret"},
        {"s3cret", "", "s3cret"},
        {"quav s3cret\r\n", "quav", "s3cret"},
        {"quav a pass with blanks\n\n", "quav", "a pass with blanks"},
        {"", nullptr, "holds no password"},
        {"\n", nullptr, "holds no password"},
        {" s3cret\n", nullptr, "holds no password"},
        {"quav \n", nullptr, "holds no password"},
        {"one\ntwo\n", nullptr, "more than one line"},
    };
    const std::string path = (dir / "redis.pass").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_key_file(path, c.text);
        std::string error;
        const std::optional<RedisCredentials> read = read_redis_credentials(path, &error);
        if (c.user == nullptr) {
            EXPECT_FALSE(read);
            EXPECT_NE(error.find(c.password), std::string::npos) << error;
            EXPECT_NE(error.find(path), std::string::npos) << error;
        } else {
            // ASSERT, not EXPECT: the lines below dereference read, which must hold a value.
            ASSERT_TRUE(read) << error;
            EXPECT_EQ(read->user, c.user);
            EXPECT_EQ(read->password, c.password);
        }
    }

    std::string error;
    EXPECT_FALSE(read_redis_credentials((dir / "missing.pass").string(), &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    // Valid text again, since the last case left two lines here; only the permission added next
    // can cause the refusal.
    testing::write_key_file(path, "s3cret\n");
    std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    EXPECT_FALSE(read_redis_credentials(path, &error));
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    // The error may name the path but must not repeat the password.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

} // namespace
} // namespace quav_server
