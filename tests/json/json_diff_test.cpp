// Differential test: generated valid protocol lines (random members, member
// order, whitespace, escapes, non-ASCII text, surrogate pairs, nested values)
// are read with this reader and with simdjson, and every member value must
// come out the same, nested objects and arrays included.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "json/json.h"

namespace {

constexpr int kLines = 100000;
constexpr uint64_t kSeed = 0x5EED0F0CAC1E5ULL;

struct Rng {
    uint64_t state;
    uint64_t next() { // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_u_escape(Rng& rng, std::string& out, uint32_t unit) {
    const char* digits = rng.chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

// A random code point, written to decoded as UTF-8 and to literal as the body
// of a JSON string (raw or escaped, as JSON allows). U+0000 only with
// allow_zero, and then rarely.
void add_char(Rng& rng, std::string& decoded, std::string& literal, bool allow_zero) {
    const uint32_t pick = rng.below(100);
    uint32_t cp;
    if (pick < 50) {
        cp = 32 + rng.below(95);
    } else if (pick < 58) {
        cp = allow_zero && rng.below(1000) == 0 ? 0 : 1 + rng.below(31);
    } else if (pick < 72) {
        cp = 0x80 + rng.below(0x800 - 0x80);
    } else if (pick < 88) {
        do cp = 0x800 + rng.below(0x10000 - 0x800);
        while (cp >= 0xD800 && cp <= 0xDFFF);
    } else {
        cp = 0x10000 + rng.below(0x110000 - 0x10000);
    }
    append_utf8(decoded, cp);

    if (cp < 0x80) {
        const char c = static_cast<char>(cp);
        const char* short_form = nullptr;
        switch (c) {
        case '"': short_form = "\\\""; break;
        case '\\': short_form = "\\\\"; break;
        case '/': short_form = rng.chance(50) ? "\\/" : "/"; break;
        case '\b': short_form = "\\b"; break;
        case '\f': short_form = "\\f"; break;
        case '\n': short_form = "\\n"; break;
        case '\r': short_form = "\\r"; break;
        case '\t': short_form = "\\t"; break;
        default: break;
        }
        if (short_form && rng.chance(80)) {
            literal += short_form;
        } else if (cp < 32 || c == '"' || c == '\\' || rng.chance(5)) {
            append_u_escape(rng, literal, cp);
        } else {
            literal += c;
        }
    } else if (rng.chance(50)) {
        append_utf8(literal, cp);
    } else if (cp < 0x10000) {
        append_u_escape(rng, literal, cp);
    } else {
        append_u_escape(rng, literal, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(rng, literal, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
}

void add_space(Rng& rng, std::string& out) {
    if (!rng.chance(20)) return;
    static const char kSpaces[] = {' ', '\t', '\n', '\r'};
    for (uint32_t n = 1 + rng.below(3); n; --n) out += kSpaces[rng.below(4)];
}

// A string literal with up to max_chars characters; its decoded text goes to
// *decoded when given. Decoded texts never contain a zero byte when
// no_zero is set (keys and user names).
void add_string(Rng& rng, std::string& out, uint32_t max_chars, bool no_zero, std::string* decoded = nullptr) {
    std::string text;
    out += '"';
    for (uint32_t n = rng.below(max_chars + 1); n; --n) add_char(rng, text, out, !no_zero);
    out += '"';
    if (decoded) *decoded = std::move(text);
}

void add_integer(Rng& rng, std::string& out) {
    switch (rng.below(6)) {
    case 0: out += std::to_string(static_cast<int64_t>(rng.next())); break;
    case 1: out += rng.chance(50) ? "9223372036854775807" : "-9223372036854775808"; break;
    case 2: out += "-" + std::to_string(rng.below(100000)); break;
    default: out += std::to_string(rng.below(2000000000)); break;
    }
}

void add_value(Rng& rng, std::string& out, int depth);

// An object whose keys (plain names or random escaped texts of at most 63
// bytes) are distinct once decoded.
void add_object(Rng& rng, std::string& out, int depth, std::vector<std::string> names) {
    for (uint32_t n = rng.below(4); n; --n) {
        std::string key_literal, key;
        add_string(rng, key_literal, 8, true, &key);
        if (key.size() <= 63) names.push_back(key_literal);
    }
    // Shuffle, then drop keys that decode like an earlier one.
    for (size_t i = names.size(); i > 1; --i) std::swap(names[i - 1], names[rng.below(static_cast<uint32_t>(i))]);
    std::vector<std::string> seen;
    out += '{';
    bool first = true;
    for (const std::string& literal : names) {
        std::string key = literal;
        if (literal.front() == '"') {
            const char* cursor = literal.c_str();
            char decoded[64];
            parse_json_string(&cursor, decoded, sizeof decoded);
            key = decoded;
        }
        bool duplicate = false;
        for (const std::string& s : seen) duplicate = duplicate || s == key;
        if (duplicate) continue;
        seen.push_back(key);
        if (!first) out += ',';
        first = false;
        add_space(rng, out);
        if (literal.front() == '"') {
            out += literal;
        } else {
            out += '"' + literal + '"';
        }
        add_space(rng, out);
        out += ':';
        add_space(rng, out);
        if (literal == "users") {
            out += '[';
            for (uint32_t u = rng.below(12); u; --u) {
                add_string(rng, out, 20, true);
                if (u > 1) out += ',';
                add_space(rng, out);
            }
            out += ']';
        } else if (literal == "id" || literal == "ts" || literal == "online") {
            add_integer(rng, out);
        } else if (literal == "history") {
            out += '[';
            for (uint32_t h = rng.below(5); h; --h) {
                add_object(rng, out, depth + 1, {"nick", "text", "id", "ts", "type"});
                if (h > 1) out += ',';
            }
            out += ']';
        } else if (literal == "type") {
            static const char* const kTypes[] = {"welcome", "chat", "system", "presence", "nick_ok", "error"};
            out += '"';
            out += kTypes[rng.below(6)];
            out += '"';
        } else {
            add_value(rng, out, depth + 1);
        }
        add_space(rng, out);
    }
    out += '}';
}

void add_value(Rng& rng, std::string& out, int depth) {
    const uint32_t pick = rng.below(depth >= 3 ? 60 : 100);
    if (pick < 35) {
        add_string(rng, out, 40, false);
    } else if (pick < 45) {
        add_integer(rng, out);
    } else if (pick < 50) {
        out += rng.chance(50) ? "-12.5e-3" : "3.25";
    } else if (pick < 60) {
        static const char* const kLiterals[] = {"true", "false", "null"};
        out += kLiterals[rng.below(3)];
    } else if (pick < 80) {
        add_object(rng, out, depth, {});
    } else {
        out += '[';
        for (uint32_t n = rng.below(4); n; --n) {
            add_space(rng, out);
            add_value(rng, out, depth + 1);
            add_space(rng, out);
            if (n > 1) out += ',';
        }
        out += ']';
    }
}

std::string make_line(Rng& rng) {
    static const char* const kMembers[] = {"type", "nick", "text", "id", "ts", "online", "users", "history"};
    std::vector<std::string> names;
    for (const char* m : kMembers)
        if (rng.chance(60)) names.emplace_back(m);
    std::string line;
    add_space(rng, line);
    add_object(rng, line, 0, names);
    add_space(rng, line);
    return line;
}

// Compares the value at p (this reader's view) with v (simdjson's). Returns
// an empty text when they agree, else what differs.
std::string compare(const char* p, simdjson::dom::element v);

std::string compare_object(const char* p, simdjson::dom::object object) {
    if (*p != '{') return "object does not start with {";
    const char* end = skip_json_value(p);
    if (end[-1] != '}') return "object not stepped over to its closing brace";
    const std::string copy(p, end);
    for (simdjson::dom::key_value_pair field : object) {
        const std::string key(field.key);
        const char* value = json_obj_find(copy.c_str(), key.c_str());
        if (!value) return "member " + key + " not found";
        std::string diff = compare(value, field.value);
        if (!diff.empty()) return key + ": " + diff;
        if (field.value.type() == simdjson::dom::element_type::INT64) {
            int64_t got = 0;
            if (!json_get_int64(copy.c_str(), key.c_str(), &got) || got != int64_t(field.value))
                return key + ": json_get_int64 differs";
        }
    }
    return {};
}

std::string compare_array(const char* p, simdjson::dom::array array) {
    if (*p != '[') return "array does not start with [";
    const char* q = p + 1;
    size_t index = 0;
    for (simdjson::dom::element element : array) {
        while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' || *q == ',') ++q;
        std::string diff = compare(q, element);
        if (!diff.empty()) return "[" + std::to_string(index) + "] " + diff;
        q = skip_json_value(q);
        ++index;
    }
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') ++q;
    if (*q != ']') return "array has more elements than simdjson sees";
    return {};
}

std::string compare(const char* p, simdjson::dom::element v) {
    switch (v.type()) {
    case simdjson::dom::element_type::STRING: {
        if (*p != '"') return "string does not start with a quote";
        const std::string_view expected = std::string_view(v);
        std::vector<char> out(expected.size() + 1);
        const char* cursor = p;
        if (!parse_json_string(&cursor, out.data(), out.size())) return "string does not decode";
        if (std::string(out.data()) != std::string(expected.substr(0, expected.find('\0'))))
            return "string differs";
        if (cursor != skip_json_value(p)) return "string not stepped over as decoded";
        return {};
    }
    case simdjson::dom::element_type::INT64:
        if (std::strtoll(p, nullptr, 10) != int64_t(v)) return "integer differs";
        return {};
    case simdjson::dom::element_type::OBJECT: return compare_object(p, simdjson::dom::object(v));
    case simdjson::dom::element_type::ARRAY: return compare_array(p, simdjson::dom::array(v));
    default: {
        const char* end = skip_json_value(p);
        if (end == p) return "scalar not stepped over";
        return {};
    }
    }
}

TEST(JsonDifferential, GeneratedLinesReadAsSimdjsonReadsThem) {
    ensure_runtime_init();
    simdjson::dom::parser parser;
    Rng rng{kSeed};
    int with_users = 0;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = make_line(rng);
        simdjson::dom::element doc;
        ASSERT_EQ(parser.parse(line).get(doc), simdjson::SUCCESS) << "generated line " << i << ": " << line;
        const std::string diff = compare_object(line.c_str() + std::strspn(line.c_str(), " \t\r\n"), doc);
        ASSERT_TRUE(diff.empty()) << "line " << i << ": " << diff << "\n" << line;

        simdjson::dom::array users;
        if (doc["users"].get(users) != simdjson::SUCCESS) continue;
        std::vector<std::string> expected;
        for (simdjson::dom::element name : users) expected.emplace_back(std::string_view(name));
        runtime_lock();
        parse_users_array_locked(line.c_str());
        std::vector<std::string> got(g_rt.users, g_rt.users + g_rt.user_count);
        runtime_unlock();
        ASSERT_EQ(got, expected) << "line " << i << ": " << line;
        ++with_users;
    }
    EXPECT_GT(with_users, kLines / 4);
}

} // namespace
