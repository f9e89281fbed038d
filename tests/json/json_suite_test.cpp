// The JSONTestSuite parsing files (y_ must accept, n_ must reject, i_ either)
// through every entry point of the reader and the escaper. The reader is
// lenient, so what counts is that no file makes it misbehave, that a valid
// value is stepped over whole, and that the members of a valid object read
// as a strict parser reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/json_invariants.h"
#include "json/json.h"

#ifdef QUAV_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace fs = std::filesystem;

namespace {

struct SuiteFile {
    std::string name;
    std::string bytes;
};

fs::path suite_dir() { return fs::path(QUAV_JSONTESTSUITE_DIR) / "test_parsing"; }

// A missing directory gives an empty list, which REQUIRE_SUITE turns into a skip rather than a
// failure. Files are opened in binary mode so that zero bytes and line ends reach the reader
// exactly as stored.
std::vector<SuiteFile> load_suite() {
    std::vector<SuiteFile> files;
    std::error_code ec;
    if (!fs::is_directory(suite_dir(), ec)) return files;
    for (const fs::directory_entry& entry : fs::directory_iterator(suite_dir(), ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files.push_back({entry.path().filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    // Directory iteration has no fixed order; sorting by name makes each run visit the files in
    // the same sequence.
    std::sort(files.begin(), files.end(), [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
    return files;
}

const std::vector<SuiteFile>& suite() {
    // Loaded on the first call and kept for the whole program, so the tests share one copy and
    // references into it stay valid.
    static const std::vector<SuiteFile> files = load_suite();
    return files;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; inside a helper it would end only the helper.
#define REQUIRE_SUITE()                                                                                                \
    if (suite().empty())                                                                                               \
    GTEST_SKIP() << "JSONTestSuite files not found in " << suite_dir().string()                                        \
                 << " (expected beside the project as ../shared/data/jsontestsuite)"

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "y_array.json" passes, "n_y_.json" does not.
bool valid_file(const SuiteFile& f) { return f.name.rfind("y_", 0) == 0; }

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The file's text as the reader sees it: up to its first zero byte.
std::string as_line(const std::string& bytes) { return std::string(bytes.c_str()); }

// Each file goes in three ways: raw with its full length, as the value of a member followed by
// another member, and as input to the escaper at several capacities. The checkers return null when
// all held, otherwise a message that the failure prints.
TEST(JsonTestSuite, EveryFileThroughEveryEntryPoint) {
    REQUIRE_SUITE();
    for (const SuiteFile& f : suite()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(check_reader_invariants(bytes_of(f.bytes), f.bytes.size()), nullptr);
        // A broken value in front of "nick" makes the reader look for a later member across it.
        // The text is cut at its first zero byte so that the rest of the object stays visible to C
        // string code.
        const std::string member = "{\"a\":" + as_line(f.bytes) + ",\"nick\":\"end\"}";
        EXPECT_EQ(check_reader_invariants(bytes_of(member), member.size()), nullptr);
        for (int cap : {1, 8, 64, 256}) {
            // The first byte carries the capacity less one, which lets 256 fit in a byte:
            // capacities 1, 8, 64 and 256 go in as 0, 7, 63 and 255.
            const std::string input = std::string(1, static_cast<char>(cap - 1)) + f.bytes;
            EXPECT_EQ(check_escape_invariants(bytes_of(input), input.size()), nullptr) << "capacity " << cap;
        }
    }
}

TEST(JsonTestSuite, ValidValuesAreSteppedOverWhole) {
    REQUIRE_SUITE();
    int checked = 0;
    for (const SuiteFile& f : suite()) {
        // These calls take C strings, so a file with a zero byte would appear to end early and
        // could not show whether the whole value was stepped over.
        if (!valid_file(f) || f.bytes.find('\0') != std::string::npos) continue;
        SCOPED_TRACE(f.name);
        const char* end = skip_json_value(f.bytes.c_str());
        // The two lengths are equal only when everything left is JSON whitespace. For "[1] \n" the
        // skip must stop after the bracket, leaving 2 bytes, both of them whitespace; leftover
        // value text would make strspn the smaller.
        EXPECT_EQ(std::strspn(end, " \t\r\n"), std::strlen(end)) << "stopped at: " << end;
        const std::string line = "{\"a\":" + f.bytes + ",\"nick\":\"end\"}";
        const char* nick = json_obj_find(line.c_str(), "nick");
        ASSERT_NE(nick, nullptr);
        // The lookup returns a pointer into the line itself, at the value's opening quote, so the
        // compared string also holds the object's closing brace.
        EXPECT_STREQ(nick, "\"end\"}");
        ++checked;
    }
    // Without this the test would pass when the directory holds files but no usable valid one.
    EXPECT_GT(checked, 0);
}

#ifdef QUAV_HAVE_NLOHMANN

// The first top-level occurrence of each member of an object, as a strict
// parser reads it.
struct Member {
    // For kOther, which covers null, booleans, floats and nested containers, the test checks only
    // that the lookup finds the member; strings and integers are compared by value as well.
    enum Kind { kString, kInteger, kOther } kind;
    std::string text;
    int64_t integer;
};

// The parser calls these handlers in document order, and put() keeps a value only when it sits
// directly in a root object. For {"a":[1],"b":2} the array is recorded under "a" at depth 1, the 1
// is ignored at depth 2, and after end_array the 2 is recorded under "b".
struct TopLevelMembers : nlohmann::json_sax<nlohmann::json> {
    int depth = 0;
    // Stays false for a root array, whose elements also arrive at depth 1 but have no key to be
    // recorded under.
    bool object = false;
    std::string current_key;
    std::vector<std::pair<std::string, Member>> members;

    void put(Member m) {
        if (depth != 1 || !object) return;
        // A repeated key keeps its first value, so {"a":1,"a":2} gives 1, the member json_obj_find
        // is expected to return.
        for (const auto& kv : members)
            if (kv.first == current_key) return;
        members.emplace_back(current_key, std::move(m));
    }
    // The comma operator runs put(), which returns nothing, and then yields true, which tells the
    // parser to go on.
    bool null() override { return put({Member::kOther, {}, 0}), true; }
    bool boolean(bool) override { return put({Member::kOther, {}, 0}), true; }
    bool number_integer(number_integer_t v) override { return put({Member::kInteger, {}, v}), true; }
    bool number_unsigned(number_unsigned_t v) override {
        // Values beyond the signed range are held at its top, as json_get_int64 is expected to do:
        // 9223372036854775808 becomes 9223372036854775807. Casting without the check would give a
        // negative number.
        const int64_t clamped = v > static_cast<number_unsigned_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
        return put({Member::kInteger, {}, clamped}), true;
    }
    bool number_float(number_float_t, const string_t&) override { return put({Member::kOther, {}, 0}), true; }
    bool string(string_t& s) override { return put({Member::kString, s, 0}), true; }
    bool binary(binary_t&) override { return put({Member::kOther, {}, 0}), true; }
    bool start_object(std::size_t) override {
        if (depth == 0) object = true;
        // Must come before the depth goes up: a nested object is then recorded as a member of the
        // object around it, while the root, still at depth 0, is not recorded at all.
        put({Member::kOther, {}, 0});
        return ++depth, true;
    }
    bool key(string_t& k) override {
        if (depth == 1) current_key = k;
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override {
        put({Member::kOther, {}, 0});
        return ++depth, true;
    }
    bool end_array() override { return --depth, true; }
    // Returning false stops the parse and makes sax_parse return false, so the test passes over
    // that file.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

TEST(JsonTestSuite, ObjectMembersReadAsAStrictParserReadsThem) {
    REQUIRE_SUITE();
    int compared = 0;
    for (const SuiteFile& f : suite()) {
        if (!valid_file(f)) continue;
        TopLevelMembers sax;
        // Left out here are files the strict parser rejects and those whose root is not an object,
        // since neither has members to compare.
        if (!nlohmann::json::sax_parse(f.bytes, &sax) || !sax.object) continue;
        SCOPED_TRACE(f.name);
        const std::string line = as_line(f.bytes);
        for (const auto& [key, member] : sax.members) {
            // Keys with a zero byte or longer than the key buffer cannot be
            // named in a lookup.
            if (key.find('\0') != std::string::npos || key.size() > 63) continue;
            SCOPED_TRACE("key: " + key);
            const char* value = json_obj_find(line.c_str(), key.c_str());
            ASSERT_NE(value, nullptr);
            if (member.kind == Member::kString) {
                ASSERT_EQ(*value, '"');
                std::vector<char> out(line.size() + 1);
                ASSERT_EQ(parse_json_string(&value, out.data(), out.size()), 1);
                EXPECT_EQ(std::string(out.data()), std::string(member.text.c_str()));
            } else if (member.kind == Member::kInteger) {
                int64_t got = 0;
                ASSERT_EQ(json_get_int64(line.c_str(), key.c_str(), &got), 1);
                EXPECT_EQ(got, member.integer);
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

#endif

} // namespace
