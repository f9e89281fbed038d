/*
 * Checks the error table against the values clients see, the exact bytes of the lines built from
 * it, and the reason appended to a refusal. The first test compares a hand-written list of codes
 * and final flags with what error_row and error_line return, so a changed row disagrees with an
 * independent copy. The other two compare whole lines as raw strings and feed with_reason blank,
 * dirty and overlong reasons. The tests share no state and need no running server.
 */
#include "errors.h"

#include <string>

#include <gtest/gtest.h>

#include "protocol.h"
#include "hygiene.h"

namespace quav_server {
namespace {

// The wire values a game tests for: they never change once published.
TEST(ErrorsTest, EveryRefusalHasItsCodeAndTheFiveFinalOnesSayFinal) {
    struct Case {
        Error error;
        const char* code;
        bool final;
    };
    const Case cases[] = {
        {Error::chat_empty, "empty", false},
        {Error::chat_too_long, "too_long", false},
        {Error::chat_too_fast, "rate_limited", false},
        {Error::chat_filtered, "filtered", false},
        {Error::chat_repeated, "duplicate", false},
        {Error::muted, "muted", false},
        {Error::nick_empty, "nick_invalid", false},
        {Error::nick_too_long, "nick_invalid", false},
        {Error::nick_taken, "nick_taken", false},
        {Error::nick_too_fast, "rate_limited", false},
        {Error::nick_filtered, "filtered", false},
        {Error::nick_by_account, "nick_locked", false},
        {Error::auth_failed, "auth_failed", true},
        {Error::auth_expired, "token_expired", true},
        {Error::signed_in_elsewhere, "displaced", true},
        {Error::kicked, "kicked", true},
        {Error::banned, "banned", true},
        {Error::history_too_fast, "rate_limited", false},
        {Error::server_full, "server_full", false},
        {Error::address_full, "too_many_connections", false},
        {Error::address_too_fast, "too_many_connections", false},
        {Error::not_member, "not_member", false},
        {Error::no_channel, "no_channel", false},
        {Error::channel_locked, "channel_locked", false},
        {Error::too_many_channels, "too_many_channels", false},
        {Error::offline, "offline", false},
        {Error::no_whisper, "no_whisper", false},
        {Error::too_many_blocks, "too_many_blocks", false},
    };
    // This runs before the loop because the loop visits only the errors listed above and would
    // pass over a row that was added to kErrors alone.
    ASSERT_EQ(std::size(cases), std::size(kErrors)) << "a row without a case here";
    for (const Case& c : cases) {
        const ErrorRow& row = error_row(c.error);
        SCOPED_TRACE(std::string(row.code));
        const json line = json::parse(error_line(c.error));
        EXPECT_EQ(line["type"], "error");
        EXPECT_EQ(line["text"], row.text);
        EXPECT_EQ(line["code"], c.code);
        // A refusal that is not final has no "final" member at all, so a line carrying
        // "final":false would fail here too.
        EXPECT_EQ(line.contains("final"), c.final);
        if (c.final) {
            EXPECT_EQ(line["final"], true);
        }
    }
}

TEST(ErrorsTest, LinesKeepTheOldMembersFirstAndAddCodeThenFinal) {
    // The comparison is on raw text because parsed JSON would hide the member order. The newline
    // that ends the line is part of the expected value.
    EXPECT_EQ(error_line(Error::nick_taken), "{\"type\":\"error\",\"text\":\"昵称已被占用\",\"code\":\"nick_taken\"}\n");
    EXPECT_EQ(error_line(Error::kicked, "你已被管理员移出聊天室：刷屏"),
              "{\"type\":\"error\",\"text\":\"你已被管理员移出聊天室：刷屏\",\"code\":\"kicked\",\"final\":true}\n");
}

TEST(ErrorsTest, AReasonIsCleanedAndCutToWhatTheClientKeeps) {
    struct Case {
        const char* name;
        std::string reason;
        std::string text;
    };
    const std::string kicked(kErrKicked);
    const Case cases[] = {
        {"none", "", kicked},
        {"blank", " \t ", kicked},
        {"plain", "刷屏", kicked + "：刷屏"},
        {"controls dropped", "刷\x01屏\n", kicked + "：刷屏"},
    };
    // A reason with nothing visible in it adds no "：" either, so " \t " gives the bare refusal
    // text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_reason(Error::kicked, c.reason), c.text);
    }
    std::string long_reason;
    // The character takes three bytes in UTF-8, so the reason is 1800 bytes long and a cut at an
    // arbitrary byte could split one.
    for (int i = 0; i < 600; ++i) {
        long_reason += "长";
    }
    const std::string cut = with_reason(Error::banned, long_reason);
    EXPECT_LE(cut.size(), kClientTextBytes);
    EXPECT_TRUE(is_utf8(cut)) << "whole characters only";
    // With start position 0, rfind matches only at the beginning. The cut therefore has to shorten
    // the reason and leave the refusal text whole.
    EXPECT_EQ(cut.rfind(std::string(kErrBanned) + "：长", 0), 0u);
}

} // namespace
} // namespace quav_server
