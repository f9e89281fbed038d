// The lookups the network client does per received line, with this reader
// and with simdjson on-demand and nlohmann::json doing the same lookups on the
// same lines, plus RapidJSON's Parse of those lines. After the benchmarks it
// prints the time ratios and whether each aim is met:
//   nlohmann / ours >= 3 on both lines, RapidJSON Parse / ours >= 1 on both
//   lines, ours / simdjson on-demand <= 4 on the chat line.
//
//   build/<dir>/bench_json [benchmark flags, e.g. --benchmark_filter=chat]
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_row.h"
#include "core/runtime.h"
#include "json/json.h"

namespace {

// ---- The lines -------------------------------------------------------------

const std::string kChatLine =
    R"({"type":"chat","id":48213,"ts":1700000123,"nick":"夜行的幸存者","text":"今晚八点在北门集合，带上绷带和弹药 \u2014 see you there!"})";

// Assembles the line once from 50 user names and 50 history objects. Raw string literals keep each
// \n as a backslash and an n, so the result has no real line break and every reader has an escape
// to decode.
std::string make_welcome_line() {
    std::string line = R"({"type":"welcome","nick":"幸存者","online":50,"users":[)";
    // The comma goes before every name but the first: i = 0 appends "玩家_1000" and i = 1 appends
    // ,"玩家_1001".
    for (int i = 0; i < 50; ++i) line += (i ? ",\"" : "\"") + std::string("玩家_") + std::to_string(1000 + i) + "\"";
    line += R"(],"history":[)";
    for (int i = 0; i < 50; ++i) {
        if (i) line += ',';
        // The last piece uses the raw string delimiter x because its text contains )" after the
        // coordinates, which would end a plain raw string early. Ids run from 90000 to 90049 and
        // ts grows by 7 per entry, up to 1700000343.
        line += R"({"type":"chat","id":)" + std::to_string(90000 + i) + R"(,"ts":)" + std::to_string(1700000000 + 7 * i) +
                R"(,"nick":"玩家_)" + std::to_string(1000 + i % 50) + R"(","text":"第)" + std::to_string(i) +
                R"x(条消息：有人看到补给箱了吗？\n坐标 (12, 34)"})x";
    }
    line += "]}";
    return line;
}

// Built during static initialization, so no timed loop pays for it.
const std::string kWelcomeLine = make_welcome_line();

// What every contender extracts, into buffers of the client's capacities.
struct ChatFields {
    char type[32];
    char nick[96];
    char text[1024];
    int64_t id;
    int64_t ts;
};

// Truncates by bytes and always terminates: 40 bytes into a 32-byte buffer copy 31 and put the NUL
// at index 31. The capacity must be at least 1, since capacity - 1 would wrap around at 0.
void copy_view(char* dst, size_t capacity, std::string_view s) {
    const size_t n = std::min(s.size(), capacity - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// ---- This reader -------------------------------------------------------------

void read_string(const char* line, const char* key, char* out, size_t capacity) {
    // The output is written only when the key is found and its value opens with a quote; otherwise
    // it keeps what it held before. The parser advances the local v, not the caller's pointer.
    const char* v = json_obj_find(line, key);
    if (v && *v == '"') parse_json_string(&v, out, capacity);
}

// Five independent lookups, each handed the start of the line; no position is carried from one to
// the next.
void quav_chat(const char* line, ChatFields* f) {
    read_string(line, "type", f->type, sizeof f->type);
    read_string(line, "nick", f->nick, sizeof f->nick);
    read_string(line, "text", f->text, sizeof f->text);
    json_get_int64(line, "id", &f->id);
    json_get_int64(line, "ts", &f->ts);
}

// The welcome as the client reads it: type, nick, online, the users array
// under the lock, and each history object copied out and read on its own.
int64_t quav_welcome(const char* line, ChatFields* f) {
    read_string(line, "type", f->type, sizeof f->type);
    read_string(line, "nick", f->nick, sizeof f->nick);
    int64_t online = 0;
    json_get_int64(line, "online", &online);
    // The lock covers the users array alone, so the history walk below runs without it. No return
    // may be added between the two calls.
    runtime_lock();
    parse_users_array_locked(line);
    runtime_unlock();
    int64_t sum = 0;
    const char* p = json_obj_find(line, "history");
    if (!p || *p != '[') return sum;
    ++p;
    // The lookups take a pointer without a length, so each history object is copied here and given
    // its own terminator. That confines a lookup to one element instead of letting it run on into
    // the next.
    char element[4096];
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') ++p;
        // Anything but an opening brace ends the walk: the closing bracket, the end of the string
        // or an element that is not an object.
        if (*p != '{') break;
        const char* end = skip_json_value(p);
        const size_t span = static_cast<size_t>(end - p);
        // The strict comparison leaves room for the terminator, so the longest object read is 4095
        // bytes. A longer one adds nothing to the sum.
        if (span < sizeof element) {
            std::memcpy(element, p, span);
            element[span] = '\0';
            read_string(element, "nick", f->nick, sizeof f->nick);
            read_string(element, "text", f->text, sizeof f->text);
            json_get_int64(element, "id", &f->id);
            json_get_int64(element, "ts", &f->ts);
            sum += f->id + f->ts;
        }
        // Stands outside the size check so that an oversized object is stepped over too; inside
        // it, the loop would stay on that object forever.
        p = end;
    }
    // The sum gives the caller one value that depends on every element read. For kWelcomeLine the
    // ids add up to 4501225 and the times to 85000008575, so with online = 50 the result is
    // 85004509850, which needs 64 bits.
    return sum + online;
}

void BM_chat_quav(benchmark::State& state) {
    ChatFields f{};
    for (auto _ : state) {
        quav_chat(kChatLine.c_str(), &f);
        // Makes the compiler treat f as used; without it the stores into f could be dropped and
        // the loop would time less work.
        benchmark::DoNotOptimize(f);
    }
}

void BM_welcome_quav(benchmark::State& state) {
    // Comes before the loop because quav_welcome takes the runtime lock, and so that the set-up is
    // not timed.
    ensure_runtime_init();
    ChatFields f{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quav_welcome(kWelcomeLine.c_str(), &f));
        benchmark::DoNotOptimize(f);
    }
}

// ---- simdjson on-demand ------------------------------------------------------

void BM_chat_simdjson_ondemand(benchmark::State& state) {
    // Kept across iterations so that its internal buffers are reused rather than allocated for
    // each line.
    simdjson::ondemand::parser parser;
    // simdjson may read beyond the end of its input and needs padding there. The padded copy is
    // made once, outside the timed loop.
    const simdjson::padded_string line(kChatLine);
    ChatFields f{};
    for (auto _ : state) {
        simdjson::ondemand::document doc = parser.iterate(line);
        std::string_view s;
        // The view points into memory the parser reuses on the next iterate, so the bytes are
        // copied out at once, which also matches the work of the other readers.
        if (doc["type"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.type, sizeof f.type, s);
        if (doc["nick"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.nick, sizeof f.nick, s);
        if (doc["text"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.text, sizeof f.text, s);
        // In the line id and ts come before nick and text, so this lookup has to wrap around to
        // the start of the object. operator[] allows that; find_field, which expects document
        // order, would not.
        if (doc["id"].get_int64().get(f.id) != simdjson::SUCCESS) f.id = 0;
        if (doc["ts"].get_int64().get(f.ts) != simdjson::SUCCESS) f.ts = 0;
        benchmark::DoNotOptimize(f);
    }
}

void BM_welcome_simdjson_ondemand(benchmark::State& state) {
    simdjson::ondemand::parser parser;
    const simdjson::padded_string line(kWelcomeLine);
    ChatFields f{};
    static char users[128][96];
    for (auto _ : state) {
        simdjson::ondemand::document doc = parser.iterate(line);
        std::string_view s;
        if (doc["type"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.type, sizeof f.type, s);
        if (doc["nick"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.nick, sizeof f.nick, s);
        int64_t online = 0;
        if (doc["online"].get_int64().get(online) != simdjson::SUCCESS) online = 0;
        // Serves both arrays in turn. On-demand values are read from one forward-moving position,
        // so the users loop must finish before history is looked up.
        simdjson::ondemand::array list;
        int count = 0;
        if (doc["users"].get_array().get(list) == simdjson::SUCCESS) {
            // Each name is decoded before the count is tested, so names past the 128th still cost
            // their decoding but are not stored.
            for (auto name : list)
                if (name.get_string().get(s) == simdjson::SUCCESS && count < 128) copy_view(users[count++], 96, s);
        }
        // Starts from online + count, where quav_welcome adds only online, so on the same line
        // this total is 50 higher. The sums keep the reads alive and are not compared with each
        // other.
        int64_t sum = online + count;
        if (doc["history"].get_array().get(list) == simdjson::SUCCESS) {
            for (auto element : list) {
                simdjson::ondemand::object o;
                if (element.get_object().get(o) != simdjson::SUCCESS) continue;
                if (o["nick"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.nick, sizeof f.nick, s);
                if (o["text"].get_string().get(s) == simdjson::SUCCESS) copy_view(f.text, sizeof f.text, s);
                if (o["id"].get_int64().get(f.id) != simdjson::SUCCESS) f.id = 0;
                if (o["ts"].get_int64().get(f.ts) != simdjson::SUCCESS) f.ts = 0;
                sum += f.id + f.ts;
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(users);
    }
}

// ---- nlohmann::json ----------------------------------------------------------

void nlohmann_string(const nlohmann::json& j, const char* key, char* out, size_t capacity) {
    // find returns end() on a value that is not an object, so a failed parse leaves the output
    // unchanged instead of throwing. get_ref then lends the stored string without a temporary
    // copy.
    const auto it = j.find(key);
    if (it != j.end() && it->is_string()) copy_view(out, capacity, it->get_ref<const std::string&>());
}

void nlohmann_int(const nlohmann::json& j, const char* key, int64_t* out) {
    const auto it = j.find(key);
    // True for signed and unsigned integers but not for floating-point numbers, which leave the
    // output as it was.
    if (it != j.end() && it->is_number_integer()) *out = it->get<int64_t>();
}

void BM_chat_nlohmann(benchmark::State& state) {
    ChatFields f{};
    for (auto _ : state) {
        // The null is the absent callback, and false turns exceptions off, so malformed text
        // yields a discarded value. The tree is built and destroyed inside the loop, so its
        // allocations and their release are part of the measured time.
        const nlohmann::json j = nlohmann::json::parse(kChatLine, nullptr, false);
        nlohmann_string(j, "type", f.type, sizeof f.type);
        nlohmann_string(j, "nick", f.nick, sizeof f.nick);
        nlohmann_string(j, "text", f.text, sizeof f.text);
        nlohmann_int(j, "id", &f.id);
        nlohmann_int(j, "ts", &f.ts);
        benchmark::DoNotOptimize(f);
    }
}

void BM_welcome_nlohmann(benchmark::State& state) {
    ChatFields f{};
    static char users[128][96];
    for (auto _ : state) {
        const nlohmann::json j = nlohmann::json::parse(kWelcomeLine, nullptr, false);
        nlohmann_string(j, "type", f.type, sizeof f.type);
        nlohmann_string(j, "nick", f.nick, sizeof f.nick);
        int64_t online = 0;
        nlohmann_int(j, "online", &online);
        int count = 0;
        const auto u = j.find("users");
        if (u != j.end() && u->is_array()) {
            for (const auto& name : *u)
                if (name.is_string() && count < 128) copy_view(users[count++], 96, name.get_ref<const std::string&>());
        }
        int64_t sum = online + count;
        const auto h = j.find("history");
        if (h != j.end() && h->is_array()) {
            for (const auto& o : *h) {
                if (!o.is_object()) continue;
                nlohmann_string(o, "nick", f.nick, sizeof f.nick);
                nlohmann_string(o, "text", f.text, sizeof f.text);
                nlohmann_int(o, "id", &f.id);
                nlohmann_int(o, "ts", &f.ts);
                sum += f.id + f.ts;
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(users);
    }
}

// ---- RapidJSON Parse -----------------------------------------------------------

using PoolDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>;

// Parse alone, into a document whose allocators start on the stack (the
// library's recommended fast set-up), no lookups.
void rapidjson_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // Buffers and allocators are made anew in each iteration, so every parse starts with empty
        // pools. A pool that outgrows its buffer takes further chunks from the heap.
        char value_buffer[65536];
        char parse_buffer[4096];
        rapidjson::MemoryPoolAllocator<> value_allocator(value_buffer, sizeof value_buffer);
        rapidjson::MemoryPoolAllocator<> parse_allocator(parse_buffer, sizeof parse_buffer);
        // Declared after both allocators and therefore destroyed before them; it holds pointers to
        // them and must not outlive them.
        PoolDocument doc(&value_allocator, sizeof parse_buffer, &parse_allocator);
        doc.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(doc.HasParseError());
        benchmark::ClobberMemory();
    }
}

void BM_chat_rapidjson_parse(benchmark::State& state) { rapidjson_parse(state, kChatLine); }
void BM_welcome_rapidjson_parse(benchmark::State& state) { rapidjson_parse(state, kWelcomeLine); }

// print_ratios rebuilds these names from "BM_", the line's name and a suffix. A renamed function
// must be changed there too, or its figure reads as 0 and the whole line is left out of the
// ratios.
BENCHMARK(BM_chat_quav);
BENCHMARK(BM_chat_simdjson_ondemand);
BENCHMARK(BM_chat_nlohmann);
BENCHMARK(BM_chat_rapidjson_parse);
BENCHMARK(BM_welcome_quav);
BENCHMARK(BM_welcome_simdjson_ondemand);
BENCHMARK(BM_welcome_nlohmann);
BENCHMARK(BM_welcome_rapidjson_parse);

// ---- Ratios --------------------------------------------------------------------

// The console report, keeping each benchmark's CPU time per iteration: the
// median when repetitions are run, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // OO_Tabular without OO_Color keeps colour codes out of the printed table.
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // The bare function name carries no suffix for arguments or repetitions, so it matches
            // the keys print_ratios looks up.
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                // Of the aggregates only the median is kept, and it replaces any single run stored
                // earlier. The time is per iteration in the benchmark's unit, which is nanoseconds
                // as none of the registrations sets another.
                if (r.aggregate_name == "median") ns[name] = r.GetAdjustedCPUTime();
            } else if (!ns.count(name) || r.repetitions <= 1) {
                // With several repetitions a plain run is stored only while the name has no value,
                // so it can never overwrite a median.
                ns[name] = r.GetAdjustedCPUTime();
            }
        }
    }
};

void print_ratios(const RatioReporter& rep) {
    auto get = [&](const std::string& name) {
        const auto it = rep.ns.find(name);
        // Zero stands for "no figure" and is what the check on all four contenders tests for.
        return it == rep.ns.end() ? 0.0 : it->second;
    };
    std::printf("\nRatios (CPU time per line; ours = this reader):\n");
    struct Row {
        // Owns its text, because the figure names are built in the loop and must still exist when
        // the rows are printed after it.
        std::string figure;
        double ns;
        const char* anchor;
        double anchor_ns;
        BenchAim aim;
        double bound;
    };
    std::vector<Row> rows;
    bool all = true;
    auto line = [&](const char* what, double ratio, const char* aim, bool met) {
        all = all && met;
        std::printf("  %-44s %6.2f   aim %-6s %s\n", what, ratio, aim, met ? "met" : "NOT met");
    };
    for (const char* msg : {"chat", "welcome"}) {
        const std::string m = msg;
        const double ours = get("BM_" + m + "_quav");
        const double simd = get("BM_" + m + "_simdjson_ondemand");
        const double nl = get("BM_" + m + "_nlohmann");
        const double rj = get("BM_" + m + "_rapidjson_parse");
        // One missing contender skips the whole line, which also keeps zero out of the divisions
        // below. With --benchmark_filter=chat the welcome line is skipped here.
        if (ours <= 0 || simd <= 0 || nl <= 0 || rj <= 0) continue; // filtered out
        std::printf(" %s line (%zu bytes): ours %.0f ns, simdjson on-demand %.0f ns, nlohmann %.0f ns, RapidJSON Parse %.0f ns\n",
                    msg, (m == "chat" ? kChatLine : kWelcomeLine).size(), ours, simd, nl, rj);
        line((m + ": nlohmann / ours").c_str(), nl / ours, ">= 3", nl / ours >= 3.0);
        line((m + ": RapidJSON Parse / ours").c_str(), rj / ours, ">= 1", rj / ours >= 1.0);
        if (m == "chat") {
            line((m + ": ours / simdjson on-demand").c_str(), ours / simd, "<= 4", ours / simd <= 4.0);
        } else {
            std::printf("  %-44s %6.2f   (no aim)\n", (m + ": ours / simdjson on-demand").c_str(), ours / simd);
        }
        // print_bench_row divides value by anchor, the inverse of the ratio printed above, so "at
        // least 3" becomes "at most 1/3". With ours at 1000 ns and nlohmann at 3500 ns the two
        // forms give 3.50 and 0.286, and both are met.
        rows.push_back({m + " line: this reader, CPU per line", ours, "nlohmann::json", nl, BenchAim::RatioAtMost, 1.0 / 3});
        rows.push_back({m + " line: this reader, CPU per line", ours, "RapidJSON Parse", rj, BenchAim::RatioAtMost, 1});
        // The bound of 4 counts only for the chat line; with BenchAim::None it is ignored and the
        // row shows "-".
        rows.push_back({m + " line: this reader, CPU per line", ours, "simdjson on-demand", simd,
                        m == "chat" ? BenchAim::RatioAtMost : BenchAim::None, 4});
    }
    std::printf(" all aims %s\n\n", all ? "met" : "NOT met");
    for (const Row& r : rows) {
        // The returned verdict is dropped, so a missed aim shows in the output but does not change
        // the exit status.
        print_bench_row({"json", r.figure.c_str(), r.ns, "ns", r.anchor, r.anchor_ns, r.aim, r.bound});
    }
}

} // namespace

int main(int argc, char** argv) {
    // Defaults for a shared, noisy machine: repetitions run interleaved in
    // random order, ratios from the medians. Flags given later override them.
    std::vector<char*> args(argv, argv + argc);
    // Writable arrays, since argv holds char* and not const char*. They live in main's scope
    // because args keeps pointers to them.
    char repetitions[] = "--benchmark_repetitions=9";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    // Placed right after the program name and ahead of the user's flags, which is what lets those
    // override the defaults.
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    // Taken before the closing null is appended, so the null is not counted: one user flag gives
    // argc = 5 and six entries in args.
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    // Points into the vector's storage, so args must not grow from here on.
    argv = args.data();
    // Removes the flags it recognizes from argc and argv; whatever is left is reported as unknown
    // and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Needs the medians the reporter collected, so it can only follow the run.
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
