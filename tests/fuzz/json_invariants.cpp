#include "fuzz/json_invariants.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/text.h"
#include "json/json.h"

#define CHECK(cond, what)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) return what;                                                                                      \
    } while (0)

#define CHECK_OK(expr)                                                                                                 \
    do {                                                                                                               \
        if (const char* broken_ = (expr)) return broken_;                                                              \
    } while (0)

namespace {

constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kGuard = 32;
constexpr int64_t kIntSentinel = 0x5A5A5A5A5A5A5A5ALL;
constexpr uint32_t kHexSentinel = 0xDEADBEEFu;

// Capacities tried on every string; 0 must write nothing at all.
constexpr size_t kCapacities[] = {0, 1, 2, 3, 4, 5, 7, 16, 32, 64, 96};

// Keys looked up in every line, besides the line's own first key.
const char* const kKeys[] = {"type", "nick", "text", "id", "ts", "online", "users", "history", "a", ""};

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The lookup and the skip written the plain way, straight from their rules
// (every string, key or not, decoded with parse_json_string: keys into a
// 64-byte buffer, skipped strings into a 4-byte scratch buffer). The codec's
// own versions take shortcuts and must always agree with these.
const char* reference_skip(const char* p) {
    char scratch[4];
    while (is_space(*p)) ++p;
    if (*p == '\0') return p;
    if (*p == '"') {
        const char* q = p;
        return parse_json_string(&q, scratch, sizeof scratch) ? q : p;
    }
    if (*p == '{' || *p == '[') {
        const char open = *p;
        const char close = open == '{' ? '}' : ']';
        int depth = 1;
        for (++p;;) {
            if (*p == '\0') return p;
            if (*p == '"') {
                const char* q = p;
                if (!parse_json_string(&q, scratch, sizeof scratch)) return p;
                p = q;
                continue;
            }
            if (*p == open) ++depth;
            if (*p == close && --depth == 0) return p + 1;
            ++p;
        }
    }
    while (*p != '\0' && *p != ',' && *p != ']' && *p != '}' && !is_space(*p)) ++p;
    return p;
}

const char* reference_find(const char* text, const char* name) {
    const char* p = text;
    while (is_space(*p)) ++p;
    if (*p != '{' || p[1] == '\0') return nullptr;
    ++p;
    for (;;) {
        while (is_space(*p) || *p == ',') ++p;
        if (*p == '}' || *p == '\0') return nullptr;
        char key[64];
        if (!parse_json_string(&p, key, sizeof key)) return nullptr;
        while (is_space(*p)) ++p;
        if (*p != ':') return nullptr;
        ++p;
        while (is_space(*p)) ++p;
        if (std::strcmp(key, name) == 0) return p;
        p = reference_skip(p);
        if (*p == '\0') return nullptr;
    }
}

// An output buffer of capacity bytes with guard bytes on both sides, all
// preset to kGuardByte.
struct Guarded {
    std::vector<char> bytes;
    size_t capacity;

    explicit Guarded(size_t cap) : bytes(cap + 2 * kGuard, static_cast<char>(kGuardByte)), capacity(cap) {}
    char* out() { return bytes.data() + kGuard; }

    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (static_cast<unsigned char>(bytes[i]) != kGuardByte) return false;
            if (static_cast<unsigned char>(bytes[kGuard + capacity + i]) != kGuardByte) return false;
        }
        return true;
    }
    bool untouched() const {
        for (char b : bytes)
            if (static_cast<unsigned char>(b) != kGuardByte) return false;
        return true;
    }
    // Index of the terminator: the last zero byte inside the capacity, with
    // nothing written after it. -1 when there is none.
    long terminator() const {
        const char* o = bytes.data() + kGuard;
        long last = -1;
        for (size_t i = 0; i < capacity; ++i)
            if (o[i] == '\0') last = static_cast<long>(i);
        if (last < 0) return -1;
        for (size_t i = static_cast<size_t>(last) + 1; i < capacity; ++i)
            if (static_cast<unsigned char>(o[i]) != kGuardByte) return -1;
        return last;
    }
};

// The bytes up to the first zero of data, in an allocation of exactly that
// many bytes plus the terminator.
std::unique_ptr<char[]> copy_line(const uint8_t* data, size_t size, size_t* length) {
    size_t n = 0;
    while (n < size && data[n] != 0) ++n;
    std::unique_ptr<char[]> line(new char[n + 1]);
    if (n) std::memcpy(line.get(), data, n);
    line[n] = '\0';
    *length = n;
    return line;
}

// parse_json_string at p with every capacity: the same result and cursor for
// all, nothing written at or past the capacity, terminated inside it, and the
// uncut result whenever it fits. skip_json_value must stop where it does.
const char* check_string_at(const char* p, const char* end) {
    const size_t rest = static_cast<size_t>(end - p);
    Guarded full(rest + 1);
    const char* full_cursor = p;
    const int full_ok = parse_json_string(&full_cursor, full.out(), full.capacity);
    CHECK(full.guards_intact(), "parse_json_string wrote outside its buffer");
    long full_length = -1;
    if (full_ok) {
        CHECK(full_cursor >= p + 2 && full_cursor <= end && full_cursor[-1] == '"',
              "parse_json_string cursor not just past a closing quote");
        full_length = full.terminator();
        CHECK(full_length >= 0, "parse_json_string result not terminated");
        CHECK(full_length <= full_cursor - p - 2, "decoded string longer than its literal");
    } else {
        CHECK(full_cursor == p, "failed parse_json_string moved the cursor");
        CHECK(*p == '"' || full.untouched(), "parse_json_string wrote although no string starts here");
    }
    const char* skipped = skip_json_value(p);
    if (*p == '"') CHECK(skipped == (full_ok ? full_cursor : p), "skip_json_value disagrees with parse_json_string");

    for (size_t cap : kCapacities) {
        Guarded cut(cap);
        const char* cursor = p;
        const int ok = parse_json_string(&cursor, cut.out(), cap);
        CHECK(ok == full_ok, "parse_json_string result depends on the capacity");
        CHECK(cursor == full_cursor, "parse_json_string cursor depends on the capacity");
        CHECK(cut.guards_intact(), "parse_json_string wrote at or past the capacity");
        if (cap == 0) {
            CHECK(cut.untouched(), "parse_json_string wrote into a buffer of capacity 0");
            continue;
        }
        if (!ok) continue;
        const long t = cut.terminator();
        CHECK(t >= 0, "cut result not terminated inside the capacity");
        if (full_length <= static_cast<long>(cap) - 1) {
            CHECK(t == full_length && std::memcmp(cut.out(), full.out(), static_cast<size_t>(t)) == 0,
                  "result that fits differs from the uncut result");
        } else {
            CHECK(t <= full_length, "cut result longer than the uncut one");
        }
    }
    return nullptr;
}

// skip_json_value at p stays inside the line and stops where its rules say.
const char* check_skip_at(const char* p, const char* end) {
    const char* r = skip_json_value(p);
    CHECK(r >= p && r <= end, "skip_json_value left the line");
    CHECK(r == reference_skip(p), "skip_json_value differs from its rules");
    const char* q = p;
    while (is_space(*q)) ++q;
    CHECK(r >= q, "skip_json_value stopped inside leading whitespace");
    const char c = *q;
    if (c == '\0' || c == ',' || c == ']' || c == '}') {
        CHECK(r == q, "skip_json_value moved over a value end");
    } else if (c == '{' || c == '[') {
        CHECK(r > q, "skip_json_value did not move over a bracket");
        CHECK(*r == '\0' || r[-1] == (c == '{' ? '}' : ']') || *r == '"',
              "skip_json_value ended a container elsewhere than past its closing bracket, at a zero byte or at an "
              "unterminated string");
    } else if (c != '"') {
        CHECK(r > q, "skip_json_value did not move over a scalar");
        CHECK(*r == '\0' || *r == ',' || *r == ']' || *r == '}' || is_space(*r),
              "bare scalar ended at a byte that ends no scalar");
        for (const char* s = q; s < r; ++s)
            CHECK(*s != ',' && *s != ']' && *s != '}' && !is_space(*s), "bare scalar ran over a value end");
    }
    return nullptr;
}

const char* check_member(const char* begin, const char* end, const char* key) {
    const char* v = json_obj_find(begin, key);
    CHECK(v == reference_find(begin, key), "json_obj_find differs from its rules");
    if (v) {
        CHECK(v >= begin && v <= end, "json_obj_find returned a pointer outside the line");
        CHECK(!is_space(*v), "json_obj_find value starts with whitespace");
        const char* q = v;
        while (q > begin && is_space(q[-1])) --q;
        CHECK(q > begin && q[-1] == ':', "json_obj_find value does not follow a colon");
        if (*v == '"') CHECK_OK(check_string_at(v, end));
        CHECK_OK(check_skip_at(v, end));
    }
    int64_t value = kIntSentinel;
    const int ok = json_get_int64(begin, key, &value);
    if (ok) {
        CHECK(v && ((*v >= '0' && *v <= '9') || *v == '-'), "json_get_int64 read a value that is no number");
        CHECK(value == std::strtoll(v, nullptr, 10), "json_get_int64 differs from strtoll");
    } else {
        CHECK(value == kIntSentinel, "failed json_get_int64 changed its output");
    }
    return nullptr;
}

const char* check_users(const char* line) {
    static const char* const kKept[] = {"keep0", "keep1", "keep2"};
    ensure_runtime_init();
    runtime_lock();
    g_rt.user_count = 3;
    for (int i = 0; i < 3; ++i) copy_text(g_rt.users[i], kKept[i], kNickSize);
    parse_users_array_locked(line);
    const int count = g_rt.user_count;
    bool kept = count == 3;
    for (int i = 0; kept && i < 3; ++i) kept = std::strcmp(g_rt.users[i], kKept[i]) == 0;
    bool terminated = true;
    for (int i = 0; i < count && i < kUserCapacity; ++i)
        terminated = terminated && std::memchr(g_rt.users[i], 0, kNickSize) != nullptr;
    runtime_unlock();

    const char* v = json_obj_find(line, "users");
    if (!v || *v != '[') {
        CHECK(kept, "user list changed without a users array");
    } else {
        CHECK(count >= 0 && count <= kUserCapacity, "user count out of range");
        CHECK(terminated, "user name not terminated");
    }
    return nullptr;
}

} // namespace

const char* check_reader_invariants(const uint8_t* data, size_t size) {
    size_t length = 0;
    const std::unique_ptr<char[]> line = copy_line(data, size, &length);
    const char* begin = line.get();
    const char* end = begin + length;

    for (const char* key : kKeys) CHECK_OK(check_member(begin, end, key));

    // The line's own first string as a key, so that lookups also hit: in the
    // cut form the key buffer holds and, for long keys, uncut.
    if (const char* quote = std::strchr(begin, '"')) {
        for (size_t cap : {size_t{64}, size_t{256}}) {
            char key[256];
            const char* cursor = quote;
            if (parse_json_string(&cursor, key, cap)) CHECK_OK(check_member(begin, end, key));
        }
    }

    // Strings and values starting at the first positions of the line.
    for (size_t i = 0; i < length && i < 64; ++i) {
        CHECK_OK(check_skip_at(begin + i, end));
        if (begin[i] == '"') CHECK_OK(check_string_at(begin + i, end));
    }

    uint32_t hex = kHexSentinel;
    if (parse_hex4(begin, &hex)) {
        CHECK(hex <= 0xFFFF && length >= 4, "parse_hex4 accepted fewer than four digits");
    } else {
        CHECK(hex == kHexSentinel, "failed parse_hex4 changed its output");
    }

    CHECK_OK(check_users(begin));
    const std::string wrapped = std::string("{\"users\":") + begin + "}";
    CHECK_OK(check_users(wrapped.c_str()));
    return nullptr;
}

const char* check_escape_round_trip(const char* text) {
    const size_t length = std::strlen(text);
    const size_t capacity = 6 * length + 1;
    std::vector<char> quoted(capacity + 2, '\0');
    quoted[0] = '"';
    json_escape(text, quoted.data() + 1, capacity);
    const size_t escaped = std::strlen(quoted.data() + 1);
    size_t forms = 0;
    for (const char* s = text; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        forms += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 2 : c < 32 ? 6 : 1;
    }
    CHECK(escaped == forms, "escape of a text was cut in a buffer of six bytes per byte");
    quoted[escaped + 1] = '"';
    quoted[escaped + 2] = '\0';

    Guarded out(length + 1);
    const char* cursor = quoted.data();
    CHECK(parse_json_string(&cursor, out.out(), out.capacity), "escaped text does not decode");
    CHECK(cursor == quoted.data() + escaped + 2, "decoding an escaped text stopped early");
    CHECK(out.guards_intact(), "decoding an escaped text overran its buffer");
    CHECK(std::memcmp(out.out(), text, length + 1) == 0, "escape round trip changed the text");
    return nullptr;
}

const char* check_escape_invariants(const uint8_t* data, size_t size) {
    const size_t capacity = 1 + (size ? data[0] : 0);
    size_t length = 0;
    const std::unique_ptr<char[]> text = copy_line(size ? data + 1 : data, size ? size - 1 : 0, &length);

    Guarded full(6 * length + 1);
    json_escape(text.get(), full.out(), full.capacity);
    CHECK(full.guards_intact(), "json_escape wrote outside its buffer");
    const long full_length = full.terminator();
    CHECK(full_length >= 0, "json_escape result not terminated");
    const char* f = full.out();
    for (long i = 0; i < full_length; ++i)
        CHECK(static_cast<unsigned char>(f[i]) >= 32, "json_escape left a control byte unescaped");

    Guarded cut(capacity);
    json_escape(text.get(), cut.out(), capacity);
    CHECK(cut.guards_intact(), "json_escape wrote at or past the capacity");
    const long t = cut.terminator();
    CHECK(t >= 0 && t < static_cast<long>(capacity), "cut escape not terminated inside the capacity");
    CHECK(std::memcmp(cut.out(), f, static_cast<size_t>(t)) == 0, "cut escape is no prefix of the uncut escape");
    // The cut falls between two escaped forms (an escape sequence or a whole
    // UTF-8 character), at the first that does not fit.
    const auto form_at = [&](long at) -> long {
        if (f[at] != '\\') return static_cast<long>(utf8_char_size(f + at, static_cast<size_t>(full_length - at)));
        return f[at + 1] == 'u' ? 6 : 2;
    };
    long at = 0;
    long form = 0;
    while (at < t) {
        form = form_at(at);
        at += form;
    }
    CHECK(at == t, "cut escape ends inside an escape sequence or a character");
    if (t < full_length) {
        form = form_at(t);
        CHECK(static_cast<size_t>(t + form) >= capacity, "json_escape stopped although the next form fits");
    }

    Guarded none(0);
    json_escape(text.get(), none.out(), 0);
    CHECK(none.untouched(), "json_escape wrote into a buffer of capacity 0");

    return check_escape_round_trip(text.get());
}
