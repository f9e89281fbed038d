// The users array walker, which rebuilds g_rt.users under g_rt.lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime.h"
#include "json/json.h"

namespace {

// Starts every test from a known list ("old1", "old2") and applies lines with
// the lock held, as the network worker does.
class UsersArray : public ::testing::Test {
protected:
    // Only the count and the first two slots are set; later slots may still hold names from an
    // earlier line, which the count hides.
    void SetUp() override {
        ensure_runtime_init();
        runtime_lock();
        g_rt.user_count = 2;
        copy_text(g_rt.users[0], "old1", kNickSize);
        copy_text(g_rt.users[1], "old2", kNickSize);
        runtime_unlock();
    }

    // The names are copied out before the lock is released, so the result stays the same whatever
    // later happens to g_rt.users.
    static std::vector<std::string> apply(const std::string& line) {
        runtime_lock();
        parse_users_array_locked(line.c_str());
        std::vector<std::string> names;
        for (int i = 0; i < g_rt.user_count; ++i) names.emplace_back(g_rt.users[i]);
        runtime_unlock();
        return names;
    }
};

using Names = std::vector<std::string>;

struct UsersCase {
    const char* line;
    Names names;
};

// A line without a top-level users array leaves the old names alone, while an opening bracket is
// enough to replace them, even if the array is empty or cut off. Only complete strings become
// names; other elements are stepped over, a broken nested one ends the walk, and a second users
// member is ignored. A vertical tab is not JSON whitespace, so the element it starts is dropped
// and the walk goes on to "c".
const UsersCase kUsersCases[] = {
    {R"({"users":["a",1,{"x":"]"},null,"b"]})", {"a", "b"}},
    {R"({"users":"a"})", {"old1", "old2"}},
    {R"({"type":"presence","online":3})", {"old1", "old2"}},
    {R"({"x":{"users":["a"]}})", {"old1", "old2"}},
    {R"({"users":5})", {"old1", "old2"}},
    {R"([{"users":["a"]}])", {"old1", "old2"}},
    {R"({"users":[]})", {}},
    {R"({"users":[)", {}},
    {R"({"users":[ ]})", {}},
    {R"({"users":["a"})", {"a"}},
    {R"({"users":["a",,"b",]})", {"a", "b"}},
    {R"({"users":[,"a"]})", {"a"}},
    {R"({"users":["", "x"]})", {"", "x"}},
    {R"({"users":["a","b)", {"a"}},
    {R"({"users":["a", 5)", {"a"}},
    {R"({"users":["a",[1,"]"],"b"]})", {"a", "b"}},
    {R"({"users":["a",{"b":[}],"c"]})", {"a"}},
    {R"({"users":["a\u00e9\ud83d\ude00"]})", {"a\xC3\xA9\xF0\x9F\x98\x80"}},
    {R"({"users":["ab\u0000cd","e"]})", {"ab", "e"}},
    {"{\"users\":[\"a\",\x0b\"b\",\"c\"]}", {"a", "c"}},
    {"{\"users\":[\t\"a\"\r\n,\"b\"\n]}", {"a", "b"}},
    {R"({"users":["a"],"users":["b"]})", {"a"}},
    {R"({"type":"presence","users":["x","y"],"online":2})", {"x", "y"}},
};

TEST_F(UsersArray, Table) {
    for (const UsersCase& c : kUsersCases) {
        SCOPED_TRACE(c.line);
        // The fixture runs this once per test, but each row needs the old names back, or a row
        // expecting no change would see the previous row's list.
        SetUp();
        EXPECT_EQ(apply(c.line), c.names);
    }
}

TEST_F(UsersArray, KeepsTheFirst128Names) {
    std::string line = "{\"users\":[";
    // The comma goes in front of every name but the first, so the array has no empty elements.
    for (int i = 0; i < 130; ++i) line += (i ? ",\"u" : "\"u") + std::to_string(i) + "\"";
    line += "]}";
    const Names names = apply(line);
    // Of the names u0 to u129 the last two find no room and are dropped; the earlier ones are not
    // pushed out.
    ASSERT_EQ(names.size(), 128u);
    EXPECT_EQ(names.front(), "u0");
    EXPECT_EQ(names.back(), "u127");
}

// The second name shows that the walker steps past all 120 bytes of the first, not just the 95 it
// keeps; otherwise it would resume inside the string.
TEST_F(UsersArray, CutsALongNameAt95Bytes) {
    const std::string name(120, 'n');
    const Names names = apply("{\"users\":[\"" + name + "\",\"b\"]}");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], name.substr(0, 95));
    EXPECT_EQ(names[1], "b");
}

} // namespace
