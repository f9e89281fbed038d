// Conversation continuity without sockets: the history window's pages, the
// history file's pages and deletes, the features a connection announces,
// and what a connection of each kind is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "history.h"
#include "history_protocol.h"
#include "error_json.h"
#include "history_window.h"
#include "room_fakes.h"
#include "wire_features.h"

namespace quav_server {
namespace {

namespace fs = std::filesystem;

// Reducing entries to ids, in order, lets a check cover both which lines a page has and how they
// are sorted.
std::vector<std::int64_t> ids_of(const std::vector<HistoryEntry>& entries) {
    std::vector<std::int64_t> out;
    for (const HistoryEntry& entry : entries) {
        out.push_back(entry.id);
    }
    return out;
}

// Used for the window alone and for the store with its file. Both bounds are exclusive; kNewest
// and kOldest leave a side open. The flag more tells whether lines between the bounds were left
// out because of the limit.
struct PageCase {
    const char* name;
    std::int64_t before, after;
    std::size_t limit;
    std::vector<std::int64_t> ids;
    bool more;
};

TEST(HistoryWindowTest, PagesAreTheNewestBetweenTheBoundsOldestFirst) {
    // Twelve ids go into ten places, so 2 and 4 drop out. Using even ids only leaves gaps, so a
    // bound can also fall on an id that was never added.
    HistoryWindow window(10);
    for (std::int64_t id = 2; id <= 24; id += 2) { // 12 added, 6 ... 24 kept
        window.add({id, 0, "n", "t" + std::to_string(id)});
    }
    // In "a gap too large", 10 to 18 lie between 9 and 20; a limit of 2 keeps 16 and 18 and sets
    // more. In "after only", more stays false although 18 and older are held, because lines at or
    // below the after bound do not count.
    const PageCase cases[] = {
        {"newest", kNewest, kOldest, 3, {20, 22, 24}, true},
        {"all", kNewest, kOldest, 100, {6, 8, 10, 12, 14, 16, 18, 20, 22, 24}, false},
        {"before an id held", 12, kOldest, 2, {8, 10}, true},
        {"before an id between", 13, kOldest, 2, {10, 12}, true},
        {"before the oldest", 6, kOldest, 5, {}, false},
        {"after only", kNewest, 19, 100, {20, 22, 24}, false},
        {"a gap that fits", 20, 9, 100, {10, 12, 14, 16, 18}, false},
        {"a gap too large", 20, 9, 2, {16, 18}, true},
        {"bounds crossed", 10, 20, 5, {}, false},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HistoryPage page = window.page(c.before, c.after, c.limit);
        EXPECT_EQ(ids_of(page.lines), c.ids);
        EXPECT_EQ(page.more, c.more);
    }
    // erase tells whether the id was held: the second try at 12 fails, and so does 13, which was
    // never added.
    EXPECT_TRUE(window.erase(12));
    EXPECT_FALSE(window.erase(12));
    EXPECT_FALSE(window.erase(13));
    // An erased line takes no place in the limit: without 12, the three lines before 16 are 8, 10
    // and 14.
    EXPECT_EQ(ids_of(window.page(16, kOldest, 3).lines), (std::vector<std::int64_t>{8, 10, 14}));
}

// Gives each test its own directory and history file path. The tests open the store themselves, so
// they can close it and open the same file again.
class HistoryPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("quav_pages_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same name may have left, since old lines would
        // shift the ids the tests expect.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "history.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    // Reads the raw bytes, so a test can check what is on disk rather than what the store returns.
    std::string file_text() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // ids 1 ... count, text "secret N".
    static void fill(HistoryStore& store, int count) {
        bool ok = false;
        for (int i = 1; i <= count; ++i) {
            store.add(1'700'000'000 + i, "amy", "secret " + std::to_string(i), {}, &ok);
            // A failure here returns from fill only; the calling test goes on.
            ASSERT_TRUE(ok);
        }
    }

    fs::path dir;
    std::string path;
};

// Ten lines with three kept in memory put 8, 9 and 10 in memory and the rest in the file alone.
// The same cases then run on a second store that knows the lines only from the file.
TEST_F(HistoryPagesTest, PagesOlderThanMemoryComeFromTheFileTheSameAfterAReopen) {
    // "a gap with more beyond" has 3 to 9 between its bounds; the limit keeps 7, 8 and 9, and 3 to
    // 6 make more true. In "exactly memory" the after bound of 7 shuts out the file's older lines,
    // so more is false.
    const PageCase cases[] = {
        {"in memory", kNewest, kOldest, 3, {8, 9, 10}, true},
        {"across memory's edge", kNewest, kOldest, 5, {6, 7, 8, 9, 10}, true},
        {"from the file alone", 5, kOldest, 3, {2, 3, 4}, true},
        {"to the first line", 5, kOldest, 100, {1, 2, 3, 4}, false},
        {"a gap across the edge", 10, 5, 100, {6, 7, 8, 9}, false},
        {"a gap with more beyond", 10, 2, 3, {7, 8, 9}, true},
        {"exactly memory", kNewest, 7, 3, {8, 9, 10}, false},
    };
    {
        HistoryStore store(3);
        ASSERT_TRUE(store.open(path).ok);
        fill(store, 10);
        for (const PageCase& c : cases) {
            SCOPED_TRACE(c.name);
            const HistoryPage page = store.page(c.before, c.after, c.limit);
            EXPECT_EQ(ids_of(page.lines), c.ids);
            EXPECT_EQ(page.more, c.more);
        }
        // Checks the text as well as the id, so a line read from the wrong place in the file would
        // be noticed.
        EXPECT_EQ(store.page(4, kOldest, 1).lines.at(0).text, "secret 3");
        // The size counts the lines in the file too, not just the three in memory.
        EXPECT_EQ(store.size(), 10u);
    }
    // The first store has gone out of scope by now, so two stores never have the file open at
    // once.
    HistoryStore reopened(3);
    ASSERT_TRUE(reopened.open(path).ok);
    for (const PageCase& c : cases) {
        SCOPED_TRACE(std::string("reopened: ") + c.name);
        const HistoryPage page = reopened.page(c.before, c.after, c.limit);
        EXPECT_EQ(ids_of(page.lines), c.ids);
        EXPECT_EQ(page.more, c.more);
    }
}

// Deletes one line held only in the file and one held in memory too, adds another line, and then
// checks the store, the bytes on disk and a reopened store.
TEST_F(HistoryPagesTest, ADeletedLineLeavesTheFileAndStaysGoneAfterAReopen) {
    {
        HistoryStore store(3);
        ASSERT_TRUE(store.open(path).ok);
        fill(store, 6);
        bool file_ok = false;
        EXPECT_TRUE(store.erase(2, &file_ok)) << "in the file only";
        EXPECT_TRUE(file_ok);
        EXPECT_TRUE(store.erase(6, &file_ok)) << "in memory and the file";
        EXPECT_TRUE(file_ok);
        // An id already deleted and an id never given out are both answered with false.
        EXPECT_FALSE(store.erase(2, &file_ok));
        EXPECT_FALSE(store.erase(99, &file_ok));
        EXPECT_EQ(ids_of(store.page(kNewest, kOldest, 100).lines), (std::vector<std::int64_t>{1, 3, 4, 5}));
        // The lines around it are still read where they were.
        store.add(1'700'000'100, "bob", "after", {}, &file_ok);
        // The new line gets id 7: the id of the deleted newest line is not given out again.
        EXPECT_EQ(ids_of(store.page(kNewest, kOldest, 100).lines), (std::vector<std::int64_t>{1, 3, 4, 5, 7}));
    }
    const std::string text = file_text();
    // The deleted text must be gone from the bytes themselves, while a short mark with the id
    // stays in its place.
    EXPECT_EQ(text.find("secret 2"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret 6"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"id\":2,\"deleted\":true}"), std::string::npos) << text;
    HistoryStore reopened(3);
    const HistoryStore::OpenReport report = reopened.open(path);
    ASSERT_TRUE(report.ok);
    // Seven ids were given out: five lines load, and the two marks count as deleted, not as
    // skipped.
    EXPECT_EQ(report.loaded, 5u);
    EXPECT_EQ(report.deleted, 2u);
    EXPECT_EQ(report.skipped, 0u);
    // The next id follows the highest one used, which is 7.
    EXPECT_EQ(reopened.next_id(), 8);
    EXPECT_EQ(ids_of(reopened.page(kNewest, kOldest, 100).lines), (std::vector<std::int64_t>{1, 3, 4, 5, 7}));
}

// A limit out of range is moved to the nearest end of 1 to 100, and a missing one means 100. A
// bound or channel that is present but of the wrong type or form makes the whole request
// unreadable instead of falling back to a default.
TEST(HistoryRequestTest, MembersAreReadLeniently) {
    struct Case {
        const char* line;
        bool read;
        std::int64_t before, after;
        std::size_t limit;
    };
    // 5000 becomes 100, while 0 and -3 become 1. An empty channel is accepted, but "Not An Id" and
    // the number 7 are not. The zeros in the refused rows only fill the struct and are not
    // compared.
    const Case cases[] = {
        {R"({"type":"history","before":40,"limit":20})", true, 40, kOldest, 20},
        {R"({"type":"history","before":40,"after":7,"limit":100})", true, 40, 7, 100},
        {R"({"type":"history"})", true, kNewest, kOldest, 100},
        {R"({"type":"history","before":40,"limit":5000})", true, 40, kOldest, 100},
        {R"({"type":"history","before":40,"limit":0})", true, 40, kOldest, 1},
        {R"({"type":"history","before":40,"limit":-3})", true, 40, kOldest, 1},
        {R"({"type":"history","before":40,"channel":""})", true, 40, kOldest, 100},
        {R"({"type":"history","before":"40"})", false, 0, 0, 0},
        {R"({"type":"history","before":40.5})", false, 0, 0, 0},
        {R"({"type":"history","after":null})", false, 0, 0, 0},
        {R"({"type":"history","before":40,"channel":"Not An Id"})", false, 0, 0, 0},
        {R"({"type":"history","before":40,"channel":7})", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<HistoryRequest> request = read_history_request(json::parse(c.line));
        ASSERT_EQ(request.has_value(), c.read);
        if (request) {
            EXPECT_EQ(request->before, c.before);
            EXPECT_EQ(request->after, c.after);
            EXPECT_EQ(request->limit, c.limit);
        }
    }
}

// Names the server does not know, items that are not strings and names in another case are passed
// over without spoiling the rest. A "features" member that is missing or not an array gives the
// empty set.
TEST(FeaturesTest, TheClientsListPicksWhatTheServerOffers) {
    struct Case {
        const char* line;
        std::vector<Feature> features;
    };
    const Case cases[] = {
        {R"({"type":"features","features":["history","delete"]})", {Feature::history, Feature::deletes}},
        {R"({"type":"features","features":["delete","voice",7,null,"HISTORY"]})", {Feature::deletes}},
        {R"({"type":"features","features":["whisper","channels"]})", {Feature::channels, Feature::whisper}},
        {R"({"type":"features","features":[]})", {}},
        {R"({"type":"features","features":"history"})", {}},
        {R"({"type":"features"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Built by adding one feature at a time, so the order in the client's list has no effect
        // on the comparison.
        FeatureSet expected;
        for (const Feature feature : c.features) {
            expected.add(feature);
        }
        EXPECT_TRUE(accepted_features(json::parse(c.line)) == expected);
    }
    // The offer is compared as an array, so its order is fixed here as well as its content.
    EXPECT_EQ(features_array(offered_features()), json({"history", "delete", "channels", "whisper", "report", "block"}));
}

// The room with a history of its own size.
struct SizedRig {
    // Members are built in the order they are declared, and bus, moderation and room are each
    // given earlier ones. Moving history below bus, or room above what it uses, would hand over
    // objects not yet built.
    explicit SizedRig(std::size_t keep) : history(keep) {}
    testing::FakeClock clock;
    testing::RecordingOutlet out;
    HistoryStore history;
    LocalBus bus{history};
    Moderation moderation{clock};
    WordFilter filter;
    Counters counters;
    Room room{RoomConfig{}, {moderation, filter, counters}, bus, clock, out, [](const std::string&) {}};
};

// The welcome built from all 2000 entries is the reference. The welcomes built from what each bus
// returns must match it byte for byte, whether the store keeps 50 lines or all of them.
TEST(WelcomeTest, IsTheSameBytesWhateverTheHistoryKeeps) {
    // Lines of 300 bytes: about 50 fill a welcome.
    SizedRig small(50), large(100000);
    bool ok = false;
    for (int i = 0; i < 2000; ++i) {
        // The leading number makes each text different, so a welcome that began at another entry
        // would not compare equal.
        const std::string text = std::to_string(i) + std::string(300, 'x');
        small.history.add(1'700'000'000 + i, "amy", text, {}, &ok);
        // Both stores get the same calls in the same order, which makes their entries comparable.
        large.history.add(1'700'000'000 + i, "amy", text, {}, &ok);
    }
    const std::vector<HistoryEntry> everything(large.history.recent().begin(), large.history.recent().end());
    const json users = users_array({"amy"});
    const std::string whole = welcome_line("amy", 1, users, everything, json::array());
    EXPECT_EQ(welcome_line("amy", 1, users, large.bus.recent(), json::array()), whole)
        << "the newest entries a welcome can hold are all it reads";
    EXPECT_EQ(welcome_line("amy", 1, users, small.bus.recent(), json::array()), whole);
    // The bus itself limits what it returns; without that, all 2000 entries would be handed over
    // for each welcome.
    EXPECT_LE(large.bus.recent().size(), kWelcomeHistoryMax);
}

// Drives the room with lines as a client would send them and reads the answers from the recording
// outlet, one list per connection.
class ContinuityRoomTest : public ::testing::Test, protected testing::RoomRig {
protected:
    // Joins with a hello; announces features when given.
    void join(ClientId id, const std::string& nick, const std::vector<std::string>& features = {}) {
        room.connect(id);
        room.receive(id, to_line(json{{"type", "hello"}, {"nick", nick}}));
        // take also empties the connection's list, so later checks start after the welcome.
        const std::vector<json> welcome = out.take(id);
        ASSERT_EQ(welcome.size(), 1u);
        EXPECT_EQ(welcome[0]["features"], json({"history", "delete"})) << "offered to every client";
        if (!features.empty()) {
            // Sent only after the hello, because the room ignores a features line that comes
            // before the welcome.
            room.receive(id, to_line(json{{"type", "features"}, {"features", features}}));
        }
    }
    void chat(ClientId id, const std::string& text) {
        // Ten seconds between chats keep a test with many lines clear of the chat rate limit. The
        // ts of the lines does not move with clock.ms, so the expected pages can use one fixed
        // time.
        clock.ms += 10000;
        room.receive(id, to_line(json{{"type", "chat"}, {"text", text}}));
    }
};

// Three connections cover the cases: 1 announces nothing, 2 announces both features, and 3
// announces history without deletes. All send the same request, and each must get only what it
// announced.
TEST_F(ContinuityRoomTest, PagesAndDeletesGoOnlyToTheConnectionsThatAnnouncedThem) {
    join(1, "old");
    join(2, "new", {"history", "delete"});
    join(3, "pages", {"history"});
    for (int i = 1; i <= 5; ++i) {
        chat(2, "第" + std::to_string(i) + "条");
    }
    // Drops the chat lines sent so far, so that what is taken next can only be answers to the
    // requests.
    out.clear();

    const std::string request = R"({"type":"history","before":4,"limit":2})";
    for (const ClientId id : {1, 2, 3}) {
        room.receive(id, request);
    }
    EXPECT_TRUE(out.take(1).empty()) << "a client that did not announce history gets no page";
    const json expected = {
        {"type", "history"},
        {"channel", ""},
        {"before", 4},
        {"lines",
         {{{"id", 2}, {"ts", 1'700'000'000}, {"nick", "new"}, {"text", "第2条"}},
          {{"id", 3}, {"ts", 1'700'000'000}, {"nick", "new"}, {"text", "第3条"}}}},
        {"more", true},
    };
    EXPECT_EQ(out.take(2), std::vector<json>{expected});
    EXPECT_EQ(out.take(3), std::vector<json>{expected});
    EXPECT_EQ(out.lines[2].size(), 0u);

    EXPECT_EQ(room.delete_line(3), RoomBus::Deleted::yes);
    EXPECT_TRUE(out.take(1).empty()) << "an old client never sees a delete";
    EXPECT_EQ(out.take(2), std::vector<json>{json({{"type", "delete"}, {"id", 3}})});
    EXPECT_TRUE(out.take(3).empty()) << "announced history only";
    // The second delete is answered with no_such_line.
    EXPECT_EQ(room.delete_line(3), RoomBus::Deleted::no_such_line);

    room.receive(2, request);
    EXPECT_EQ(out.take(2).at(0)["lines"], json({{{"id", 1}, {"ts", 1'700'000'000}, {"nick", "new"}, {"text", "第1条"}},
                                                 {{"id", 2}, {"ts", 1'700'000'000}, {"nick", "new"}, {"text", "第2条"}}}));
    join(4, "later");
    // The welcome lacks it too.
    room.disconnect(4);
    room.connect(5);
    room.receive(5, to_line(json{{"type", "hello"}, {"nick", "later"}}));
    const json welcome = out.take(5).at(0);
    std::vector<std::int64_t> held;
    for (const json& line : welcome["history"]) {
        held.push_back(line["id"].get<std::int64_t>());
    }
    EXPECT_EQ(held, (std::vector<std::int64_t>{1, 2, 4, 5}));
}

// Early lines and lines with wrong members get no answer, not even an error; the wrong members
// show only in the count of malformed lines.
TEST_F(ContinuityRoomTest, NewLinesBeforeTheWelcomeOrWithWrongMembersAreIgnored) {
    room.connect(1);
    room.receive(1, R"({"type":"features","features":["history"]})");
    room.receive(1, R"({"type":"history","before":9})");
    EXPECT_TRUE(out.take(1).empty());
    join(1, "amy", {"history"});
    // Takes the count as it stands, so the check does not depend on whether the early lines above
    // were counted.
    const std::uint64_t malformed = room.malformed_lines();
    for (const char* line : {R"({"type":"history","before":"9"})", R"({"type":"history","limit":[1]})"}) {
        room.receive(1, line);
    }
    EXPECT_TRUE(out.take(1).empty());
    EXPECT_EQ(room.malformed_lines(), malformed + 2);
    // A second features line replaces the first.
    room.receive(1, R"({"type":"features","features":[]})");
    // An empty list takes history away again, so this well-formed request gets no answer.
    room.receive(1, R"({"type":"history"})");
    EXPECT_TRUE(out.take(1).empty());
}

TEST_F(ContinuityRoomTest, PagesAreRateLimitedWithAnErrorTheClientCanTellApart) {
    join(1, "amy", {"history"});
    // The clock stands still during the loop, so no allowance comes back and exactly kPageBurst
    // requests pass. The history is empty here, and each request still gets a page.
    for (std::int64_t i = 0; i < kPageBurst; ++i) {
        room.receive(1, R"({"type":"history","limit":1})");
    }
    EXPECT_EQ(out.take(1).size(), static_cast<std::size_t>(kPageBurst));
    room.receive(1, R"({"type":"history","limit":1})");
    // The request over the burst gets this one error and no page.
    EXPECT_EQ(out.take(1), std::vector<json>{testing::error_json(kErrHistoryTooFast)});
    // One interval is enough for one more page.
    clock.ms += kPageIntervalMs;
    room.receive(1, R"({"type":"history","limit":1})");
    EXPECT_EQ(out.take(1).at(0)["type"], "history");
}

} // namespace
} // namespace quav_server
