// Receive-side costs of the chat client, and the host's costs against a
// pure-Lua client (LuaSocket + lua-cjson) consuming the same room stream.
//
//  - received chat lines applied per second through the real socket, split
//    and apply path of the worker (one connection);
//  - host-thread CPU of poll() from Lua: empty queue, one event, 256 events;
//    of status() with 50 users and history() with 120 lines;
//  - the same polls through the C API (quav_chat_poll into a C array);
//  - host-thread CPU of the pure-Lua client: an idle non-blocking receive,
//    and receive + cjson.decode per line;
//  - both consumers fed the same stream frame by frame (16.7 ms frames).
// Host costs are thread CPU time (CLOCK_THREAD_CPUTIME_ID) of the Lua thread.
//
// Run: build/<dir>/bench_net   (ends with its rows for ./scripts/bench, see
// bench/bench_row.h)
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"
#include "client_harness.h"
#include "core/rings.h"
#include "core/runtime.h"
#include "quav_chat.h"

// The module's own entries (src/lua/lua_api.h declares them with its own
// minimal Lua types, which this file takes from lua.h instead).
int resolve_lua_api(const char** unsupported);
int push_module_table(lua_State* L);
extern int g_lua_resolved;

namespace {

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string room_line(long id) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "{\"type\":\"chat\",\"id\":%ld,\"ts\":1700000000,\"nick\":\"玩家%ld\",\"text\":\"第 %ld 条消息：今晚"
                  "一起打副本吗\"}\n",
                  id, id % 50, id);
    return line;
}

// A room server for two clients: the library's worker and the LuaSocket
// client. Each connection is greeted (when it says hello) and then gets
// whatever batches are asked of it.
class StreamServer {
public:
    bool open() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        return true;
    }
    uint16_t port() const { return port_; }
    // Accepts one connection; with greet, reads the hello and sends a welcome.
    int accept_client(bool greet) {
        const int c = accept(listener_, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (greet) {
            char buffer[1024];
            std::string got;
            while (got.find('\n') == std::string::npos) {
                const ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) return -1;
                got.append(buffer, static_cast<size_t>(n));
            }
            send_all(c, "{\"type\":\"welcome\",\"online\":50,\"history\":[]}\n");
        }
        return c;
    }
    static bool send_all(int c, const std::string& data) {
        size_t at = 0;
        while (at < data.size()) {
            const ssize_t n = send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    ~StreamServer() {
        if (listener_ >= 0) close(listener_);
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
};

StreamServer g_server;
int g_worker_conn = -1; // server side of the library's connection
int g_lua_conn = -1;    // server side of the LuaSocket connection
lua_State* g_L = nullptr;
std::map<std::string, double> g_figures;

uint64_t change_seq() {
    runtime_lock();
    const uint64_t seq = g_rt.change_seq;
    runtime_unlock();
    return seq;
}

// ---- (a) lines applied per second by the worker ------------------------------

void BM_WorkerAppliesReceivedLines(benchmark::State& state) {
    const long lines = state.range(0);
    std::string batch;
    for (long i = 0; i < lines; ++i) batch += room_line(i);
    double total_lines = 0, total_s = 0;
    for (auto _ : state) {
        const uint64_t seq = change_seq();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread sender([&] { StreamServer::send_all(g_worker_conn, batch); });
        // One history entry (one change) per applied chat line.
        while (change_seq() < seq + static_cast<uint64_t>(lines)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sender.join();
        state.SetIterationTime(s);
        total_lines += static_cast<double>(lines);
        total_s += s;
    }
    state.counters["lines_per_s"] = total_lines / total_s;
    g_figures["worker lines/s"] = total_lines / total_s;
    runtime_lock();
    ChatEvent drop[kEventCapacity];
    drain_events_locked(drop);
    runtime_unlock();
}
BENCHMARK(BM_WorkerAppliesReceivedLines)->Arg(200000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Lua host costs -----------------------------------------------------------

// Queues n synthetic chat events, as the worker queues them.
void push_events(long long n) {
    static const ChatEvent event = [] {
        ChatEvent e;
        std::memset(&e, 0, sizeof e);
        std::strcpy(e.type, "chat");
        std::strcpy(e.nick, "玩家7");
        std::strcpy(e.text, "第 7 条消息：今晚一起打副本吗");
        e.ts = 1700000000;
        e.online = 50;
        return e;
    }();
    runtime_lock();
    for (long long i = 0; i < n; ++i) push_event_locked(&event);
    runtime_unlock();
}

int lua_push_events(lua_State* L) {
    push_events(luaL_checkinteger(L, 1));
    return 0;
}

// A full room for status() and history(): 50 users and 120 chat lines.
void fill_room() {
    runtime_lock();
    g_rt.user_count = 50;
    for (int i = 0; i < 50; ++i) std::snprintf(g_rt.users[i], kNickSize, "玩家%d", i);
    for (int i = 0; i < kHistoryCapacity; ++i) {
        char text[128];
        std::snprintf(text, sizeof text, "第 %d 条消息：今晚一起打副本吗", i);
        push_history_locked("chat", i, 1700000000, "玩家7", text);
    }
    runtime_unlock();
}

int lua_cpu_ns(lua_State* L) {
    lua_pushinteger(L, thread_cpu_ns());
    return 1;
}

// What any C function handing a fresh table to Lua costs: the floor under an
// empty poll().
int lua_new_table(lua_State* L) {
    lua_createtable(L, 0, 0);
    return 1;
}

// The floor under a poll() with events: n event tables with the same seven
// fields built through the Lua API from constants, with no queue, lock or copy.
int lua_build_event_tables(lua_State* L) {
    const lua_Integer n = luaL_checkinteger(L, 1);
    static const char text[] = "第 7 条消息：今晚一起打副本吗";
    lua_createtable(L, static_cast<int>(n), 0);
    for (lua_Integer i = 0; i < n; ++i) {
        lua_createtable(L, 0, 7);
        lua_pushlstring(L, "chat", 4);
        lua_setfield(L, -2, "type");
        lua_pushinteger(L, i);
        lua_setfield(L, -2, "id");
        lua_pushinteger(L, 1700000000);
        lua_setfield(L, -2, "ts");
        lua_pushinteger(L, 50);
        lua_setfield(L, -2, "online");
        lua_pushlstring(L, "玩家7", std::strlen("玩家7"));
        lua_setfield(L, -2, "nick");
        lua_pushlstring(L, "", 0);
        lua_setfield(L, -2, "state");
        lua_pushlstring(L, text, sizeof text - 1);
        lua_setfield(L, -2, "text");
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

// Runs a Lua chunk that returns one number (nanoseconds of thread CPU).
double run_lua(const char* chunk) {
    if (luaL_dostring(g_L, chunk) != LUA_OK) {
        std::fprintf(stderr, "lua: %s\n", lua_tostring(g_L, -1));
        lua_pop(g_L, 1);
        return -1;
    }
    const double ns = lua_tonumber(g_L, -1);
    lua_pop(g_L, 1);
    return ns;
}

// Keeps the lowest value seen for a figure: this machine is shared, and the
// minimum over the repetitions is the stable one.
void keep_lowest(const std::string& name, double value) {
    if (value <= 0) return;
    double& best = g_figures[name];
    if (best == 0 || value < best) best = value;
}

// One repetition of a figure: the chunk measures K calls and returns the CPU
// ns. The host-cost benchmarks run as repetitions in random interleaved order
// (see main), so a figure and its anchor see the same machine.
void lua_figure(benchmark::State& state, const std::string& name, const std::string& body, int k) {
    const std::string chunk = "local K = " + std::to_string(k) + "\n" + body;
    for (auto _ : state) {
        const double per = run_lua(chunk.c_str()) / k;
        keep_lowest(name, per);
        state.SetIterationTime(per / 1e9);
    }
    state.counters["cpu_ns"] = g_figures[name];
}

// A Lua function called k times in a row: the cost of one call.
void call_figure(benchmark::State& s, const std::string& name, const std::string& function, int k) {
    lua_figure(s, name, R"(
        local f = )" + function + R"(
        local t0 = cpu_ns()
        for i = 1, K do f() end
        return cpu_ns() - t0)", k);
}
void BM_PollEmpty(benchmark::State& s) { call_figure(s, "poll empty", "chat.poll", 100000); }
void BM_NewTableFloor(benchmark::State& s) { call_figure(s, "new table floor", "new_table", 100000); }
// poll() draining a batch of `events` queued events. Queuing them is measured
// apart and taken off: the lowest cost of queuing and polling less the lowest
// of queuing alone, each over all repetitions. (The lowest difference would be
// that of the repetition whose queuing alone the machine slowed most.)
void poll_batch_figure(benchmark::State& s, const std::string& name, int events, int k) {
    const std::string start = "local K, n, poll, push = " + std::to_string(k) + ", " + std::to_string(events) +
                              ", chat.poll, push_events\nlocal t0 = cpu_ns()\n";
    const std::string with_queuing = start + "for i = 1, K do push(n) poll() end return cpu_ns() - t0";
    const std::string queuing = start + "for i = 1, K do push(n) end local ns = cpu_ns() - t0 poll() return ns";
    for (auto _ : s) {
        keep_lowest(name + ", queuing included", run_lua(with_queuing.c_str()) / k);
        keep_lowest(name + ", queuing alone", run_lua(queuing.c_str()) / k);
        g_figures[name] = g_figures[name + ", queuing included"] - g_figures[name + ", queuing alone"];
        s.SetIterationTime(std::max(g_figures[name], 0.0) / 1e9);
    }
    s.counters["cpu_ns"] = g_figures[name];
}
void BM_PollOneEvent(benchmark::State& s) { poll_batch_figure(s, "poll 1 event", 1, 20000); }
void event_tables_floor(benchmark::State& s, const std::string& name, int events, int k) {
    lua_figure(s, name, R"(
        local build = build_event_tables
        local t0 = cpu_ns()
        for i = 1, K do build()" + std::to_string(events) + R"() end
        return cpu_ns() - t0)", k);
}
void BM_OneEventFloor(benchmark::State& s) { event_tables_floor(s, "one event floor", 1, 20000); }
void BM_256EventsFloor(benchmark::State& s) { event_tables_floor(s, "256 events floor", 256, 100); }
void BM_Poll256Events(benchmark::State& s) { poll_batch_figure(s, "poll 256 events", 256, 100); }
// The C API's poll, measured as poll_batch_figure measures the Lua one: k
// rounds of queuing `events` events and (with poll) polling them into a C
// array; returns the CPU ns of one round.
QuavChatEvent g_capi_events[kEventCapacity];
double capi_rounds(int k, int events, bool poll) {
    const int64_t t0 = thread_cpu_ns();
    for (int i = 0; i < k; ++i) {
        push_events(events);
        if (poll) quav_chat_poll(g_capi_events, kEventCapacity, sizeof g_capi_events[0]);
    }
    const int64_t ns = thread_cpu_ns() - t0;
    quav_chat_poll(g_capi_events, kEventCapacity, sizeof g_capi_events[0]);
    return static_cast<double>(ns) / k;
}
void capi_poll_figure(benchmark::State& s, const std::string& name, int events, int k) {
    for (auto _ : s) {
        if (events == 0) {
            keep_lowest(name, capi_rounds(k, 0, true));
        } else {
            keep_lowest(name + ", queuing included", capi_rounds(k, events, true));
            keep_lowest(name + ", queuing alone", capi_rounds(k, events, false));
            g_figures[name] = g_figures[name + ", queuing included"] - g_figures[name + ", queuing alone"];
        }
        s.SetIterationTime(std::max(g_figures[name], 0.0) / 1e9);
    }
    s.counters["cpu_ns"] = g_figures[name];
}
void BM_CApiPollEmpty(benchmark::State& s) { capi_poll_figure(s, "capi poll empty", 0, 100000); }
void BM_CApiPollOneEvent(benchmark::State& s) { capi_poll_figure(s, "capi poll 1 event", 1, 20000); }
void BM_CApiPoll256Events(benchmark::State& s) { capi_poll_figure(s, "capi poll 256 events", 256, 100); }
void BM_Status(benchmark::State& s) { call_figure(s, "status", "chat.status", 5000); }
void BM_History120(benchmark::State& s) { call_figure(s, "history 120", "chat.history", 200); }
void BM_LuaSocketIdleReceive(benchmark::State& s) {
    lua_figure(s, "luasocket idle receive", R"(
        lua_client:settimeout(0)
        local t0 = cpu_ns()
        for i = 1, K do lua_client:receive("*l") end
        return cpu_ns() - t0)", 20000);
}
void BM_LuaSocketReceiveAndDecode(benchmark::State& s) {
    // The server writes the lines meanwhile; blocking reads sleep off-CPU.
    const int k = 5000;
    std::string batch;
    for (int i = 0; i < k; ++i) batch += room_line(i);
    for (auto _ : s) {
        std::thread sender([&] { StreamServer::send_all(g_lua_conn, batch); });
        const double ns = run_lua(("local K = " + std::to_string(k) + R"(
            local decode = cjson.decode
            lua_client:settimeout(nil)
            local t0 = cpu_ns()
            for i = 1, K do
              local line = lua_client:receive("*l")
              local m = decode(line)
              if m.type ~= "chat" then error("bad line") end
            end
            return cpu_ns() - t0)").c_str());
        sender.join();
        s.SetIterationTime(ns / k / 1e9);
        keep_lowest("luasocket receive+decode per line", ns / k);
        s.counters["cpu_ns"] = g_figures["luasocket receive+decode per line"];
    }
}
// Each repetition is one measurement; main interleaves them.
constexpr int kHostRepetitions = 15;
BENCHMARK(BM_PollEmpty)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NewTableFloor)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PollOneEvent)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OneEventFloor)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_256EventsFloor)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Poll256Events)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CApiPollEmpty)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CApiPollOneEvent)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CApiPoll256Events)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Status)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_History120)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaSocketIdleReceive)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LuaSocketReceiveAndDecode)->Iterations(1)->Repetitions(kHostRepetitions)->UseManualTime()->Unit(benchmark::kNanosecond);

// ---- The same stream, frame by frame --------------------------------------------

void BM_SameStreamPerFrame(benchmark::State& state) {
    const int lines_per_frame = static_cast<int>(state.range(0));
    const int frames = 180; // 3 s of 16.7 ms frames
    for (auto _ : state) {
        std::atomic<bool> done{false};
        // The server streams the same lines to both clients, one frame's worth
        // every 16.7 ms.
        std::thread sender([&] {
            long id = 0;
            for (int f = 0; f < frames + 2 && !done; ++f) {
                std::string chunk;
                for (int i = 0; i < lines_per_frame; ++i) chunk += room_line(id++);
                StreamServer::send_all(g_worker_conn, chunk);
                StreamServer::send_all(g_lua_conn, chunk);
                std::this_thread::sleep_for(std::chrono::microseconds(16667));
            }
        });
        char chunk[1024];
        std::snprintf(chunk, sizeof chunk, R"(
            local frames = %d
            local poll, decode = chat.poll, cjson.decode
            local lib_ns, lua_ns, lib_lines, lua_lines = 0, 0, 0, 0
            lua_client:settimeout(0)
            for f = 1, frames do
              local t0 = cpu_ns()
              local events = poll()
              lib_lines = lib_lines + #events
              local t1 = cpu_ns()
              while true do
                local line = lua_client:receive("*l")
                if not line then break end
                local m = decode(line)
                lua_lines = lua_lines + 1
              end
              local t2 = cpu_ns()
              lib_ns, lua_ns = lib_ns + (t1 - t0), lua_ns + (t2 - t1)
              wait_frame()
            end
            return lib_ns / frames, lua_ns / frames, lib_lines, lua_lines)", frames);
        if (luaL_dostring(g_L, chunk) != LUA_OK) {
            std::fprintf(stderr, "lua: %s\n", lua_tostring(g_L, -1));
            lua_pop(g_L, 1);
        } else {
            g_figures["frame: library"] = lua_tonumber(g_L, -4);
            g_figures["frame: pure Lua"] = lua_tonumber(g_L, -3);
            g_figures["frame: library lines"] = lua_tonumber(g_L, -2);
            g_figures["frame: pure Lua lines"] = lua_tonumber(g_L, -1);
            lua_pop(g_L, 4);
        }
        done = true;
        sender.join();
        state.SetIterationTime(g_figures["frame: library"] / 1e9);
        state.counters["lib_cpu_ns"] = g_figures["frame: library"];
        state.counters["lua_cpu_ns"] = g_figures["frame: pure Lua"];
    }
    // Let the rest of the stream arrive and drop it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_lua("chat.poll() lua_client:settimeout(0) while lua_client:receive('*l') do end return 0");
}
BENCHMARK(BM_SameStreamPerFrame)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

int lua_wait_frame(lua_State*) {
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
    return 0;
}

bool set_up_lua() {
    g_L = luaL_newstate();
    luaL_openlibs(g_L);
    const char* unsupported = nullptr;
    if (!resolve_lua_api(&unsupported)) return false;
    g_lua_resolved = 1;
    push_module_table(g_L);
    lua_setglobal(g_L, "chat");
    lua_register(g_L, "cpu_ns", lua_cpu_ns);
    lua_register(g_L, "push_events", lua_push_events);
    lua_register(g_L, "wait_frame", lua_wait_frame);
    lua_register(g_L, "new_table", lua_new_table);
    lua_register(g_L, "build_event_tables", lua_build_event_tables);
    char chunk[256];
    std::snprintf(chunk, sizeof chunk,
                  "socket = require('socket') cjson = require('cjson') "
                  "lua_client = assert(socket.connect('127.0.0.1', %d)) lua_client:setoption('tcp-nodelay', true)",
                  g_server.port());
    if (luaL_dostring(g_L, chunk) != LUA_OK) {
        std::fprintf(stderr, "lua: %s\n", lua_tostring(g_L, -1));
        return false;
    }
    return true;
}

void print_rows() {
    auto f = [](const char* name) { return g_figures.count(name) ? g_figures[name] : 0.0; };
    const double frame_ns = 16.7e6;
    const char* g = "client";
    // poll()'s aims are against its floor, the same tables built by a C
    // function: the Lua API's own cost, below which no poll() can go.
    const BenchRow rows[] = {
        {g, "worker: received chat lines applied", f("worker lines/s"), "lines/s", "", 0, BenchAim::ValueAtLeast, 300000},
        {g, "poll(), empty queue", f("poll empty"), "ns", "LuaSocket receive, timeout 0, nothing there",
         f("luasocket idle receive"), BenchAim::None, 0},
        {g, "poll(), empty queue", f("poll empty"), "ns", "a C function returning a new table", f("new table floor"),
         BenchAim::RatioAtMost, 1.1},
        {g, "poll(), one chat event", f("poll 1 event"), "ns", "LuaSocket receive + cjson.decode, one line",
         f("luasocket receive+decode per line"), BenchAim::None, 0},
        {g, "poll(), one chat event", f("poll 1 event"), "ns", "the same table built by a C function from constants",
         f("one event floor"), BenchAim::RatioAtMost, 1.1},
        {g, "poll(), 256 chat events", f("poll 256 events"), "ns", "a 16.7 ms frame", frame_ns, BenchAim::RatioAtMost,
         0.005},
        {g, "poll(), 256 chat events", f("poll 256 events"), "ns", "the same tables built by a C function from constants",
         f("256 events floor"), BenchAim::RatioAtMost, 1.1},
        {g, "C API quav_chat_poll(), empty queue", f("capi poll empty"), "ns", "Lua poll(), empty queue",
         f("poll empty"), BenchAim::None, 0},
        {g, "C API quav_chat_poll(), one chat event", f("capi poll 1 event"), "ns", "Lua poll(), one chat event",
         f("poll 1 event"), BenchAim::RatioAtMost, 1},
        {g, "C API quav_chat_poll(), 256 chat events", f("capi poll 256 events"), "ns", "Lua poll(), 256 chat events",
         f("poll 256 events"), BenchAim::RatioAtMost, 1},
        {g, "status(), 50 users", f("status"), "ns", "a 16.7 ms frame", frame_ns, BenchAim::None, 0},
        {g, "history(), 120 lines", f("history 120"), "ns", "a 16.7 ms frame", frame_ns, BenchAim::None, 0},
        {g, "same stream, 10 lines a frame: host CPU per frame", f("frame: library"), "ns",
         "LuaSocket + cjson on the same stream", f("frame: pure Lua"), BenchAim::None, 0},
    };
    std::printf("\n");
    for (const BenchRow& row : rows) print_bench_row(row);
    if (f("frame: library lines") != f("frame: pure Lua lines"))
        std::printf("note: lines consumed in the frame run differ: library %.0f, pure Lua %.0f\n",
                    f("frame: library lines"), f("frame: pure Lua lines"));
}

} // namespace

int main(int argc, char** argv) {
    if (!g_server.open()) return 1;
    ClientOptions o;
    o.port = g_server.port();
    start_client(o);
    g_worker_conn = g_server.accept_client(true);
    EventLog log;
    if (g_worker_conn < 0 || log.wait_for("status", "connected", 5000) < 0) {
        std::fprintf(stderr, "bench_net: the client did not connect\n");
        return 1;
    }
    std::thread lua_accept([] { g_lua_conn = g_server.accept_client(false); });
    if (!set_up_lua()) return 1;
    lua_accept.join();

    // Repetitions run in random interleaved order, so that each figure and its
    // anchor are measured over the same stretch of a shared machine's load.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fill_room();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_rows();
    lua_close(g_L);
    stop_client();
    close(g_worker_conn);
    close(g_lua_conn);
    return 0;
}
