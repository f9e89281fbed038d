// The chat panel's channel and safety commands and send target, driven with strings
// against a g_rt set up as a server with (or without) the features left it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blocks.h"
#include "core/chat_commands.h"
#include "core/conn_state.h"
#include "net/features.h"
#include "net/outbox.h"
#include "runtime_fixture.h"

namespace {

// Each test gets its own fixture, so target starts at the room and sent starts empty; within one
// test both carry over from one run to the next.
class ChatCommandsTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        LockedScope hold;
        g_rt.conn_state = kStateConnected;
        g_rt.server_features = kFeatureChannels | kFeatureWhisper | kFeatureBlock | kFeatureReport;
        g_rt.block_count = 2;
        copy_text(g_rt.blocks[0], "bob", kBlockNickSize);
        copy_text(g_rt.blocks[1], "小红", kBlockNickSize);
        g_rt.channel_count = 3;
        // The player is in the first and third channels but not in trade, which can be joined.
        // Numbered commands count just the player's own channels, so /2 means guild:7 and not
        // trade.
        g_rt.channels[0] = ChannelInfo{"team:42", "队伍", 0, 1};
        g_rt.channels[1] = ChannelInfo{"trade", "交易", 1, 0};
        g_rt.channels[2] = ChannelInfo{"guild:7", "公会", 0, 1};
    }

    // Runs line; returns the reply, the lines queued appended to sent.
    std::string run(const char* line) {
        // reply is not initialised here, so run_chat_line has to write it for every line, with an
        // empty string when there is nothing to say. The lock is taken after that call, and the
        // outbox is drained to its end so that no line is left for the next run.
        char reply[kCommandReplySize];
        run_chat_line(line, &target, reply);
        LockedScope hold;
        char out[kOutboxLineSize];
        while (take_outbox_line_locked(out)) sent.emplace_back(out);
        return reply;
    }

    std::string label() {
        char out[128];
        format_send_target(target, out, sizeof out);
        return out;
    }

    SendTarget target{SEND_ROOM, ""};
    std::vector<std::string> sent;
};

// The result is compared byte for byte, key order and closing newline included. Nothing is
// escaped, so the arguments must hold no quote or backslash.
std::string chat(const std::string& text, const std::string& channel) {
    return "{\"type\":\"chat\",\"text\":\"" + text + "\",\"channel\":\"" + channel + "\"}\n";
}
std::string whisper(const std::string& to, const std::string& text) {
    return "{\"type\":\"whisper\",\"to\":\"" + to + "\",\"text\":\"" + text + "\"}\n";
}

TEST_F(ChatCommandsTest, CommandsQueueTheirLines) {
    struct Case {
        const char* line;
        const char* reply;
        std::vector<std::string> sent;
    };
    // The rows run in order against one state. /r finds no peer although the first row whispered
    // to bea, so sending a whisper does not set one. /blocklist still shows bob after /unblock
    // bob, as that command queues its line and leaves the list in g_rt alone. /block takes the
    // whole rest of the line as the name, double space included, while /report ends the name at
    // the first space.
    const Case cases[] = {
        {"/w bea 你好 呀", "", {whisper("bea", "你好 呀")}},
        {"/w bea", "用法：/w 名字 内容", {}},
        {"/r hi", "还没有可以回复的私聊", {}},
        {"/1 集合", "", {chat("集合", "team:42")}},
        {"/2 出发", "", {chat("出发", "guild:7")}}, // the second channel the player is in
        {"/3 x", "没有这个频道", {}},
        {"/c 交易 卖剑", "", {chat("卖剑", "trade")}},
        {"/c team:42 go", "", {chat("go", "team:42")}},
        {"/c 商店 x", "没有这个频道", {}},
        {"/join 交易", "", {"{\"type\":\"join\",\"channel\":\"trade\"}\n"}},
        {"/leave trade", "", {"{\"type\":\"leave\",\"channel\":\"trade\"}\n"}},
        {"/join", "用法：/join 频道", {}},
        {"/channels", "频道：/1 [队伍] team:42 | [交易] trade（可加入） | /2 [公会] guild:7", {}},
        {"plain", "", {"{\"type\":\"chat\",\"text\":\"plain\"}\n"}},
        {"/shrug", "", {"{\"type\":\"chat\",\"text\":\"/shrug\"}\n"}}, // no command: a text
        {"/10 x", "", {"{\"type\":\"chat\",\"text\":\"/10 x\"}\n"}},
        {"/block 小红", "已屏蔽：小红", {"{\"type\":\"block\",\"nick\":\"小红\"}\n"}},
        {"/block bad  guy", "已屏蔽：bad  guy", {"{\"type\":\"block\",\"nick\":\"bad  guy\"}\n"}},
        {"/unblock bob", "已取消屏蔽：bob", {"{\"type\":\"unblock\",\"nick\":\"bob\"}\n"}},
        {"/block", "用法：/block 名字", {}},
        {"/unblock  ", "用法：/unblock 名字", {}},
        {"/blocklist", "屏蔽名单：bob、小红", {}},
        {"/report bob 刷屏 广告", "", {"{\"type\":\"report\",\"nick\":\"bob\",\"reason\":\"刷屏 广告\"}\n"}},
        {"/report bob", "用法：/report 名字 原因", {}},
        {"/blocker", "", {"{\"type\":\"chat\",\"text\":\"/blocker\"}\n"}},
    };
    for (const Case& c : cases) {
        // run appends to sent, so without this a row would also see the lines of the rows before
        // it.
        sent.clear();
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_EQ(sent, c.sent) << c.line;
    }
    {
        // The inner block releases the lock before run takes it again.
        LockedScope hold;
        g_rt.block_count = 0;
    }
    EXPECT_EQ(run("/blocklist"), "屏蔽名单：无");
}

TEST_F(ChatCommandsTest, TargetSwitchesCyclesAndCarriesTexts) {
    EXPECT_EQ(label(), "[世界]");
    EXPECT_EQ(run("/1"), "发送目标：[队伍]");
    EXPECT_EQ(label(), "[队伍]");
    run("进攻");
    // sent has not been cleared since the test began, so this also shows that a bare /1 queued
    // nothing.
    EXPECT_EQ(sent, (std::vector<std::string>{chat("进攻", "team:42")}));
    {
        LockedScope hold;
        copy_text(g_rt.whisper_peer, "bea", sizeof g_rt.whisper_peer);
    }
    std::vector<std::string> labels;
    // From team:42 the four steps are guild:7, bea, the room and team:42 again. trade is skipped
    // because the player is not in it, and the whisper stop needs the whisper_peer set above.
    for (int i = 0; i < 4; ++i) {
        cycle_send_target(&target);
        labels.push_back(label());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"[公会]", "[私聊 bea]", "[世界]", "[队伍]"}));
    sent.clear();
    run("/r 好的");
    EXPECT_EQ(sent, (std::vector<std::string>{whisper("bea", "好的")}));
    // A channel the player left is passed over.
    {
        LockedScope hold;
        g_rt.channels[2].member = 0;
    }
    // The target is still team:42, since /r answered bea without switching to a whisper; from a
    // whisper target the next stop would have been the room.
    cycle_send_target(&target);
    EXPECT_EQ(label(), "[私聊 bea]");
}

TEST_F(ChatCommandsTest, WithoutTheFeaturesEveryCommandSaysSo) {
    {
        LockedScope hold;
        g_rt.server_features = 0;
    }
    for (const char* line : {"/w bea hi", "/r hi", "/1 x", "/c trade x", "/join trade", "/leave trade", "/channels",
                             "/block bob", "/unblock bob", "/blocklist", "/report bob 刷屏"}) {
        EXPECT_EQ(run(line), "服务器不支持该功能") << line;
    }
    // Plain text aimed at a channel is refused too, rather than falling back to the room.
    target = SendTarget{SEND_CHANNEL, "team:42"};
    EXPECT_EQ(run("x"), "服务器不支持该功能");
    // sent is never cleared in this test, so this covers all twelve lines run above.
    EXPECT_TRUE(sent.empty());
}

TEST_F(ChatCommandsTest, LinesAreTaggedByChannel) {
    HistoryEntry h{};
    char tag[96];
    LockedScope hold;
    copy_text(h.type, "chat", sizeof h.type);
    line_tag_locked(h, tag, sizeof tag);
    EXPECT_STREQ(tag, "");
    copy_text(h.channel, "guild:7", sizeof h.channel);
    line_tag_locked(h, tag, sizeof tag);
    EXPECT_STREQ(tag, "[公会]");
    copy_text(h.channel, "party:1", sizeof h.channel);
    line_tag_locked(h, tag, sizeof tag);
    EXPECT_STREQ(tag, "[party:1]"); // not listed: the id
    // h.channel still holds party:1 here, so the type wins over the channel.
    copy_text(h.type, "whisper", sizeof h.type);
    line_tag_locked(h, tag, sizeof tag);
    EXPECT_STREQ(tag, "[私聊]");
}

} // namespace
