// The exported start/stop pair with real threads. The network worker tries the
// built-in endpoint, where nothing listens during these tests.
#include <string>

#include "core/rings.h"
#include "ipc/ipc.h"
#include "ipc_sandbox.h"
#include "runtime_fixture.h"

namespace {

const std::string kSep(1, plat_path_separator());

class IpcStartTest : public RuntimeTest {
protected:
    TempEnvGuard env;
    Sandbox box;

    void SetUp() override {
        RuntimeTest::SetUp();
        set_env("TEMP", box.root().string().c_str());
        set_env("TMP", nullptr);
    }

    void write_boot(const std::string& text) { write_file(box.path("quav_chat_boot.txt"), text); }
};

// Polls cond every 10 ms for at most 5 s.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        plat_sleep_ms(10);
    }
    return cond();
}

TEST_F(IpcStartTest, StartsFromTheBootFile) {
    const std::string dir = box.path("x");
    const std::string boot = "ipc_dir=" + dir + "\r\nnick=amy\r\noverlay=0\r\nhotkey=9\r\nclient=ipc\r\n";
    write_boot(boot);
    g_rt.cmd_offset = 9;
    g_rt.state_written_seq = 5;
    EXPECT_EQ(ipc_start(), 0);
    EXPECT_EQ(g_rt.running, 1);
    EXPECT_NE(g_rt.net_thread, nullptr);
    EXPECT_EQ(g_rt.overlay_thread, nullptr);
    EXPECT_EQ(g_rt.ipc_mode, 1);
    EXPECT_EQ(std::string(g_rt.ipc_dir), dir);
    EXPECT_EQ(g_rt.cmd_offset, 0) << "no cmd.txt yet, so nothing has moved it";
    EXPECT_STREQ(g_rt.nick, "amy");
    EXPECT_STREQ(g_rt.desired_nick, "amy");
    EXPECT_STREQ(g_rt.client_name, "ipc");
    EXPECT_EQ(g_rt.hotkey, 9);
    EXPECT_EQ(g_rt.overlay_enabled, 0);
    EXPECT_TRUE(fs::is_directory(dir));
    // The first snapshot exists before any worker could write one.
    const std::string state = read_file(dir + kSep + "state.lua");
    EXPECT_EQ(state.rfind("return { state=\"", 0), 0u) << state;
    EXPECT_NE(state.find("nick=\"amy\", online=0,"), std::string::npos) << state;

    EXPECT_EQ(ipc_stop(), 0);
    EXPECT_EQ(g_rt.running, 0);
    EXPECT_EQ(g_rt.net_thread, nullptr);
    EXPECT_EQ(g_rt.ipc_mode, 1) << "stop leaves the exchange settings";
    EXPECT_EQ(std::string(g_rt.ipc_dir), dir);
    EXPECT_TRUE(file_exists(dir + kSep + "state.lua")) << "stop removes no file";
    EXPECT_EQ(read_file(box.path("quav_chat_boot.txt")), boot) << "the boot file is only read";
}

TEST_F(IpcStartTest, WithoutBootFileStartsWithoutExchange) {
    copy_text(g_rt.ipc_dir, "left over", sizeof g_rt.ipc_dir);
    EXPECT_EQ(ipc_start(), 0);
    EXPECT_EQ(g_rt.running, 1);
    EXPECT_NE(g_rt.net_thread, nullptr);
    EXPECT_EQ(g_rt.ipc_mode, 1);
    EXPECT_STREQ(g_rt.ipc_dir, "");
    EXPECT_STREQ(g_rt.nick, "幸存者");
    EXPECT_EQ(ipc_stop(), 0);
    EXPECT_TRUE(box.tree().empty()) << "no state file without an exchange directory";
}

bool history_empty() {
    LockedScope locked;
    return g_rt.history_count == 0;
}

void add_history_line() {
    LockedScope locked;
    push_history_locked("chat", 1, 1, "a", "a line");
}

TEST_F(IpcStartTest, RestartReadsCommandsAgainAndKeepsSettings) {
    const std::string dir = box.path("x");
    write_boot("ipc_dir=" + dir + "\nnick=amy\noverlay=0\n");
    fs::create_directories(dir);
    write_file(dir + kSep + "cmd.txt", "CLEAR\n");
    add_history_line();
    ipc_start();
    ASSERT_TRUE(eventually(history_empty)) << "the first run reads CLEAR";
    ipc_stop();

    add_history_line();
    write_boot("ipc_dir=" + dir + "\n");
    ipc_start();
    EXPECT_TRUE(eventually(history_empty)) << "the new run reads cmd.txt from its start and clears again";
    EXPECT_STREQ(g_rt.nick, "amy") << "settings the boot file does not name are kept";
    EXPECT_EQ(g_rt.overlay_enabled, 0);
    ipc_stop();
}

TEST_F(IpcStartTest, StopWithoutRunDoesNothing) {
    EXPECT_EQ(ipc_stop(), 0);
    EXPECT_EQ(g_rt.running, 0);
    g_rt.initialized = 0;
    EXPECT_EQ(ipc_stop(), 0);
    EXPECT_EQ(g_rt.initialized, 0) << "stop does not initialise";
    ensure_runtime_init();
}

} // namespace
