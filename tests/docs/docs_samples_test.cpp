// The samples of the documentation checked against the library itself:
// - every ```lua events.lua and ```lua state.lua block of file-exchange.md is
//   evaluated with Lua, its values are put into the runtime record, and the
//   library's own writer must produce the block byte for byte;
// - the boot file and cmd.txt samples must be read as the keys and commands
//   they show;
// - every ```json server line of protocol.md is applied as a received line and
//   must have the effect its type is documented to have;
// - every ```json client line must be exactly what the library sends: chat,
//   nick and who as queued, the hello as sent on a real connection, the ping
//   by its template.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "core/conn_state.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "ipc/ipc.h"
#include "json/json.h"
#include "net/outbox.h"
#include "net/protocol.h"
#include "runtime_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Block {
    std::string info; // the fence's info string
    std::string text; // the lines between the fences, each with its LF
    int line;         // of the opening fence
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<Block> blocks_of(const std::string& doc, const std::string& info) {
    std::vector<Block> found;
    std::istringstream in(read_file(fs::path(QUAV_DOCS_DIR) / doc));
    std::string line;
    int number = 0;
    Block* open = nullptr;
    Block current;
    while (std::getline(in, line)) {
        ++number;
        if (!open && line.rfind("```", 0) == 0) {
            current = Block{line.substr(3), "", number};
            open = &current;
        } else if (open && line == "```") {
            if (open->info == info) found.push_back(*open);
            open = nullptr;
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return found;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// A member of a line as the client's own reader decodes it.
std::string string_member(const char* line, const char* key) {
    const char* p = json_obj_find(line, key);
    char out[2048] = {};
    if (!p || *p != '"' || !parse_json_string(&p, out, sizeof out)) return "";
    return out;
}

int64_t integer_member(const char* line, const char* key) {
    int64_t value = 0;
    json_get_int64(line, key, &value);
    return value;
}

// Evaluates Lua text; the chunk's one result is left on the stack.
class LuaValue {
public:
    explicit LuaValue(const std::string& chunk) : L_(luaL_newstate()) {
        ok_ = luaL_loadbuffer(L_, chunk.data(), chunk.size(), "sample") == LUA_OK &&
              lua_pcall(L_, 0, 1, 0) == LUA_OK && lua_istable(L_, -1);
        if (!ok_) error_ = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "not a table";
    }
    ~LuaValue() { lua_close(L_); }
    lua_State* L() const { return L_; }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    lua_State* L_;
    bool ok_;
    std::string error_;
};

std::string field_string(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return value;
}

bool field_true(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    const bool value = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return value;
}

// The strings of the array t[key] into out (at most N entries); returns the count.
template <size_t N, size_t Size>
int32_t field_strings(lua_State* L, int table, const char* key, char (&out)[N][Size]) {
    lua_getfield(L, table, key);
    const int32_t n = static_cast<int32_t>(luaL_len(L, -1));
    for (int32_t i = 0; i < n && static_cast<size_t>(i) < N; ++i) {
        lua_rawgeti(L, -1, i + 1);
        copy_text(out[i], lua_tostring(L, -1), static_cast<int>(Size));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return n;
}

int64_t field_integer(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    const int64_t value = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : -1;
    lua_pop(L, 1);
    return value;
}

// A history record's page, as the host's answered page that its event shows.
void load_host_page(lua_State* L, int record, int64_t before) {
    HistoryPage& page = g_rt.pages[PAGE_OWNER_HOST];
    page.state = PAGE_ANSWERED;
    page.before = before;
    lua_getfield(L, record, "more");
    page.more = lua_toboolean(L, -1);
    lua_pop(L, 1);
    lua_getfield(L, record, "lines");
    const int lines = lua_gettop(L);
    page.count = static_cast<int32_t>(luaL_len(L, lines));
    for (int i = 0; i < page.count && i < kPageLines; ++i) {
        lua_rawgeti(L, lines, i + 1);
        HistoryEntry& h = page.lines[i];
        std::memset(&h, 0, sizeof h);
        copy_text(h.type, field_string(L, lua_gettop(L), "type").c_str(), sizeof h.type);
        h.id = field_integer(L, lua_gettop(L), "id");
        h.ts = field_integer(L, lua_gettop(L), "ts");
        copy_text(h.nick, field_string(L, lua_gettop(L), "nick").c_str(), sizeof h.nick);
        copy_text(h.text, field_string(L, lua_gettop(L), "text").c_str(), sizeof h.text);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

int32_t state_of_word(const std::string& word) {
    if (word == "connected") return kStateConnected;
    if (word == "connecting") return kStateConnecting;
    return kStateDisconnected;
}

class DocsTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        char pattern[] = "/tmp/quav-docs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        g_rt.ipc_mode = 1;
        copy_text(g_rt.ipc_dir, dir_.c_str(), sizeof g_rt.ipc_dir);
    }
    void TearDown() override {
        RuntimeTest::TearDown();
        fs::remove_all(dir_);
    }

    // The runtime as a start leaves it, keeping the exchange directory.
    void fresh_runtime() {
        stop_runtime_internal();
        g_rt.initialized = 0;
        ensure_runtime_init();
        g_rt.ipc_mode = 1;
        copy_text(g_rt.ipc_dir, dir_.c_str(), sizeof g_rt.ipc_dir);
    }

    fs::path dir_;
};

TEST_F(DocsTest, EventsSamplesAreWhatTheLibraryWrites) {
    const std::vector<Block> samples = blocks_of("file-exchange.md", "lua events.lua");
    ASSERT_FALSE(samples.empty()) << "file-exchange.md has no events.lua sample";
    for (const Block& b : samples) {
        SCOPED_TRACE("file-exchange.md:" + std::to_string(b.line));
        LuaValue records("return {" + b.text + "}");
        ASSERT_TRUE(records.ok()) << records.error();
        lua_State* L = records.L();
        const lua_Integer n = luaL_len(L, -1);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, kEventCapacity);
        fs::remove(dir_ / "events.lua");
        {
            LockedScope lock;
            for (lua_Integer i = 1; i <= n; ++i) {
                lua_rawgeti(L, -1, i);
                const int t = lua_gettop(L);
                ChatEvent e;
                std::memset(&e, 0, sizeof e);
                copy_text(e.type, field_string(L, t, "type").c_str(), sizeof e.type);
                e.id = field_integer(L, t, "id");
                e.ts = field_integer(L, t, "ts");
                e.online = static_cast<int32_t>(field_integer(L, t, "online"));
                copy_text(e.nick, field_string(L, t, "nick").c_str(), sizeof e.nick);
                copy_text(e.to, field_string(L, t, "to").c_str(), sizeof e.to);
                copy_text(e.state, field_string(L, t, "state").c_str(), sizeof e.state);
                copy_text(e.text, field_string(L, t, "text").c_str(), sizeof e.text);
                copy_text(e.code, field_string(L, t, "code").c_str(), sizeof e.code);
                copy_text(e.channel, field_string(L, t, "channel").c_str(), sizeof e.channel);
                e.mention = field_true(L, t, "mention");
                if (std::strcmp(e.type, "history") == 0) {
                    e.id = field_integer(L, t, "before");
                    load_host_page(L, t, e.id);
                }
                lua_pop(L, 1);
                push_event_locked(&e);
            }
        }
        ipc_flush_events_file();
        EXPECT_EQ(read_file(dir_ / "events.lua"), b.text);
    }
}

TEST_F(DocsTest, StateSamplesAreWhatTheLibraryWrites) {
    const std::vector<Block> samples = blocks_of("file-exchange.md", "lua state.lua");
    ASSERT_FALSE(samples.empty()) << "file-exchange.md has no state.lua sample";
    for (const Block& b : samples) {
        SCOPED_TRACE("file-exchange.md:" + std::to_string(b.line));
        LuaValue state(b.text);
        ASSERT_TRUE(state.ok()) << state.error();
        lua_State* L = state.L();
        const int t = lua_gettop(L);
        {
            LockedScope lock;
            g_rt.conn_state = state_of_word(field_string(L, t, "state"));
            copy_text(g_rt.nick, field_string(L, t, "nick").c_str(), sizeof g_rt.nick);
            g_rt.online = static_cast<int32_t>(field_integer(L, t, "online"));
            copy_text(g_rt.last_error, field_string(L, t, "last_error").c_str(), sizeof g_rt.last_error);
            g_rt.user_count = field_strings(L, t, "users", g_rt.users);
            lua_getfield(L, t, "channel_list");
            g_rt.channel_count = static_cast<int32_t>(luaL_len(L, -1));
            for (int i = 0; i < g_rt.channel_count; ++i) {
                lua_rawgeti(L, -1, i + 1);
                const int c = lua_gettop(L);
                ChannelInfo& info = g_rt.channels[i];
                copy_text(info.id, field_string(L, c, "id").c_str(), sizeof info.id);
                copy_text(info.name, field_string(L, c, "name").c_str(), sizeof info.name);
                info.joinable = field_true(L, c, "joinable");
                info.member = field_true(L, c, "member");
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
            g_rt.block_count = field_strings(L, t, "blocked", g_rt.blocks);
            clear_history_locked();
            lua_getfield(L, t, "history");
            const lua_Integer n = luaL_len(L, -1);
            for (lua_Integer i = 1; i <= n; ++i) {
                lua_rawgeti(L, -1, i);
                const int h = lua_gettop(L);
                HistoryEntry entry;
                std::memset(&entry, 0, sizeof entry);
                copy_text(entry.type, field_string(L, h, "type").c_str(), sizeof entry.type);
                entry.id = field_integer(L, h, "id");
                entry.ts = field_integer(L, h, "ts");
                copy_text(entry.nick, field_string(L, h, "nick").c_str(), sizeof entry.nick);
                copy_text(entry.to, field_string(L, h, "to").c_str(), sizeof entry.to);
                copy_text(entry.text, field_string(L, h, "text").c_str(), sizeof entry.text);
                copy_text(entry.channel, field_string(L, h, "channel").c_str(), sizeof entry.channel);
                entry.mention = field_true(L, h, "mention");
                push_history_entry_locked(entry);
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }
        ipc_write_state_file();
        EXPECT_EQ(read_file(dir_ / "state.lua"), b.text);
    }
}

TEST_F(DocsTest, BootFileSampleSetsWhatItShows) {
    const std::vector<Block> samples = blocks_of("file-exchange.md", "text quav_chat_boot.txt");
    ASSERT_EQ(samples.size(), 1u);
    const fs::path boot = dir_ / "quav_chat_boot.txt";
    write_file(boot, samples[0].text);
    {
        LockedScope lock;
        ipc_read_boot_file_locked(boot.c_str());
    }
    for (const std::string& line : lines_of(samples[0].text)) {
        SCOPED_TRACE(line);
        const size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos);
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "ipc_dir") EXPECT_EQ(g_rt.ipc_dir, value);
        else if (key == "nick") {
            EXPECT_EQ(g_rt.nick, value);
            EXPECT_EQ(g_rt.desired_nick, value);
        } else if (key == "client") EXPECT_EQ(g_rt.client_name, value);
        else if (key == "version") EXPECT_EQ(g_rt.client_version, value);
        else if (key == "overlay") EXPECT_EQ(g_rt.overlay_enabled, std::atoi(value.c_str()) != 0);
        else if (key == "overlay_start_expanded") EXPECT_EQ(g_rt.overlay_start_expanded, std::atoi(value.c_str()) != 0);
        else if (key == "hotkey") EXPECT_EQ(g_rt.hotkey, std::atoi(value.c_str()));
        else ADD_FAILURE() << "not a boot file key";
    }
}

TEST_F(DocsTest, CommandSampleIsReadAsItsCommands) {
    const std::vector<Block> samples = blocks_of("file-exchange.md", "text cmd.txt");
    ASSERT_EQ(samples.size(), 1u);
    std::string expected_outbox;
    for (const std::string& line : lines_of(samples[0].text)) {
        SCOPED_TRACE(line);
        const IpcCommand c = ipc_parse_command(line.c_str());
        EXPECT_NE(c.kind, IPC_CMD_NONE);
        if (c.kind == IPC_CMD_CHAT) expected_outbox += "{\"type\":\"chat\",\"text\":\"" + line.substr(5) + "\"}\n";
        if (c.kind == IPC_CMD_NICK) expected_outbox += "{\"type\":\"nick\",\"nick\":\"" + line.substr(5) + "\"}\n";
        if (c.kind == IPC_CMD_WHO) expected_outbox += "{\"type\":\"who\"}\n";
    }
    g_rt.conn_state = kStateConnected; // so that NICK is sent, not only remembered
    write_file(dir_ / "cmd.txt", samples[0].text);
    ipc_read_commands_file();
    std::string outbox;
    char line[kOutboxLineSize];
    LockedScope lock;
    while (take_outbox_line_locked(line)) outbox += line;
    EXPECT_EQ(outbox, expected_outbox);
}

// The effect each documented server line must have, by its type.
void check_server_line(const char* line, uint64_t seq_before) {
    const std::string type = string_member(line, "type");
    ChatEvent events[kEventCapacity];
    HistoryEntry history[kHistoryCapacity];
    LockedScope lock;
    const int n_events = drain_events_locked(events);
    const int n_history = copy_history_locked(history);
    EXPECT_NE(g_rt.change_seq, seq_before) << "the line changed nothing";
    const ChatEvent* last = n_events > 0 ? &events[n_events - 1] : nullptr;
    const HistoryEntry* newest = n_history > 0 ? &history[n_history - 1] : nullptr;
    if (type == "welcome") {
        EXPECT_EQ(g_rt.conn_state, kStateConnected);
        EXPECT_EQ(g_rt.nick, string_member(line, "nick"));
        EXPECT_EQ(g_rt.online, integer_member(line, "online"));
        EXPECT_GT(g_rt.user_count, 0);
        ASSERT_EQ(n_events, 1);
        EXPECT_STREQ(last->type, "status");
        EXPECT_STREQ(last->state, "connected");
        ASSERT_GE(n_history, 2) << "the sample's history and the connected line";
        EXPECT_EQ(std::string(newest->text).rfind("已连接到聊天服务器", 0), 0u);
    } else if (type == "chat") {
        ASSERT_EQ(n_events, 1);
        EXPECT_STREQ(last->type, "chat");
        EXPECT_EQ(last->nick, string_member(line, "nick"));
        EXPECT_EQ(last->text, string_member(line, "text"));
        EXPECT_EQ(last->id, integer_member(line, "id"));
        EXPECT_EQ(last->ts, integer_member(line, "ts"));
        ASSERT_EQ(n_history, 1);
        EXPECT_STREQ(newest->type, "chat");
    } else if (type == "system") {
        ASSERT_EQ(n_events, 1);
        EXPECT_STREQ(last->type, "system");
        EXPECT_EQ(last->text, string_member(line, "text"));
        EXPECT_EQ(g_rt.online, integer_member(line, "online"));
        ASSERT_EQ(n_history, 1);
        EXPECT_EQ(newest->text, string_member(line, "text"));
    } else if (type == "presence") {
        EXPECT_EQ(n_events, 0);
        EXPECT_EQ(n_history, 0);
        EXPECT_EQ(g_rt.online, integer_member(line, "online"));
        EXPECT_GT(g_rt.user_count, 0);
    } else if (type == "nick_ok") {
        ASSERT_EQ(n_events, 1);
        EXPECT_STREQ(last->type, "nick_ok");
        EXPECT_EQ(g_rt.nick, string_member(line, "nick"));
        EXPECT_EQ(last->nick, string_member(line, "nick"));
    } else if (type == "error") {
        ASSERT_EQ(n_events, 1);
        EXPECT_STREQ(last->type, "error");
        EXPECT_EQ(last->text, string_member(line, "text"));
        ASSERT_EQ(n_history, 1);
        EXPECT_STREQ(newest->type, "system");
    } else {
        ADD_FAILURE() << "not a type the client reads: " << type;
    }
}

TEST_F(DocsTest, ServerLinesHaveTheirDocumentedEffect) {
    std::set<std::string> types;
    for (const Block& b : blocks_of("protocol.md", "json server")) {
        for (const std::string& line : lines_of(b.text)) {
            SCOPED_TRACE("protocol.md:" + std::to_string(b.line) + ": " + line);
            fresh_runtime();
            {
                LockedScope lock;
                set_conn_state_locked(kStateConnecting, "正在连接聊天服务器...");
                ChatEvent drained[kEventCapacity];
                drain_events_locked(drained);
            }
            const uint64_t seq = g_rt.change_seq;
            apply_server_line(line.c_str());
            check_server_line(line.c_str(), seq);
            types.insert(string_member(line.c_str(), "type"));
        }
    }
    EXPECT_EQ(types, (std::set<std::string>{"welcome", "chat", "system", "presence", "nick_ok", "error"}));
}

// The first line the client sends on a real connection, with the greeting
// settings of hello (a documented hello line).
std::string hello_sent_for(const char* hello) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return "(no listener)";
    }
    struct Greeting {
        int port;
        std::string nick, client, version, token;
    } greeting{ntohs(addr.sin_port), string_member(hello, "nick"), string_member(hello, "client"),
               string_member(hello, "version"), string_member(hello, "token")};
    start_runtime(
        [](void* ctx) {
            const auto* g = static_cast<const Greeting*>(ctx);
            copy_text(g_rt.server_host, "127.0.0.1", sizeof g_rt.server_host);
            g_rt.server_port = g->port;
            copy_text(g_rt.desired_nick, g->nick.c_str(), sizeof g_rt.desired_nick);
            copy_text(g_rt.client_name, g->client.c_str(), sizeof g_rt.client_name);
            copy_text(g_rt.client_version, g->version.c_str(), sizeof g_rt.client_version);
            copy_text(g_rt.token, g->token.c_str(), sizeof g_rt.token);
        },
        nullptr, &greeting);
    std::string received = "(nothing received)";
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
        const int peer = accept(listener, nullptr, nullptr);
        received.clear();
        char c = 0;
        pollfd q{peer, POLLIN, 0};
        while (received.size() < 4096 && poll(&q, 1, 10000) == 1 && read(peer, &c, 1) == 1) {
            received += c;
            if (c == '\n') break;
        }
        close(peer);
    }
    stop_runtime_internal();
    close(listener);
    return received;
}

bool is_ping_line(const std::string& line) {
    const std::string head = "{\"type\":\"ping\",\"ts\":";
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + 2 || line.back() != '}') return false;
    for (size_t i = head.size(); i + 1 < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return true;
}

TEST_F(DocsTest, ClientLinesAreWhatTheLibrarySends) {
    std::set<std::string> types;
    for (const Block& b : blocks_of("protocol.md", "json client")) {
        for (const std::string& line : lines_of(b.text)) {
            SCOPED_TRACE("protocol.md:" + std::to_string(b.line) + ": " + line);
            fresh_runtime();
            const std::string type = string_member(line.c_str(), "type");
            types.insert(type);
            if (type == "hello") {
                EXPECT_EQ(hello_sent_for(line.c_str()), line + "\n");
                continue;
            }
            if (type == "ping") {
                EXPECT_TRUE(is_ping_line(line));
                continue;
            }
            g_rt.conn_state = kStateConnected;
            if (type == "chat") EXPECT_EQ(queue_chat_message(string_member(line.c_str(), "text").c_str()), 1);
            else if (type == "nick") EXPECT_EQ(queue_nick_change(string_member(line.c_str(), "nick").c_str()), 1);
            else if (type == "who") EXPECT_EQ(queue_who_request(), 1);
            else ADD_FAILURE() << "not a line the client sends";
            char queued[kOutboxLineSize] = {};
            LockedScope lock;
            EXPECT_EQ(take_outbox_line_locked(queued), 1);
            EXPECT_EQ(queued, line + "\n");
        }
    }
    EXPECT_EQ(types, (std::set<std::string>{"hello", "ping", "chat", "nick", "who"}));
}

} // namespace
