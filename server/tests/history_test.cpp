// The history store: ids and entries across a reopen, damaged file lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "history.h"

namespace quav_server {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named after the process and the test, so that test
// binaries running side by side do not share a history file. No store is opened here, so a test
// can write the file first.
class HistoryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quav_history_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same process id would otherwise bring its
        // old history into this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "history.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Replaces the whole file. Binary mode keeps the line ends exactly as the test spells them.
    void write_file(const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // Splits at newlines only, so a carriage return stays in its line and a last line without a
    // newline still counts.
    std::vector<std::string> file_lines() {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    static std::vector<std::int64_t> ids(const std::deque<HistoryEntry>& entries) {
        std::vector<std::int64_t> out;
        for (const HistoryEntry& e : entries) {
            out.push_back(e.id);
        }
        return out;
    }

    fs::path dir;
    std::string path;
};

TEST_F(HistoryFileTest, IdsAndEntriesSurviveReopen) {
    {
        // The inner scope destroys this store before the next one opens the same path, so the
        // second store knows only what reached the file.
        HistoryStore store(50);
        ASSERT_TRUE(store.open(path).ok);
        bool file_ok = false;
        for (const char* text : {"一", "二", "三"}) {
            store.add(1'700'000'000, "阿明", text, {}, &file_ok);
            EXPECT_TRUE(file_ok);
        }
    }
    HistoryStore store(2);
    const HistoryStore::OpenReport report = store.open(path);
    ASSERT_TRUE(report.ok);
    // The report counts all three entries read, although a store of size 2 then keeps just the
    // newest two in memory.
    EXPECT_EQ(report.loaded, 3u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(store.recent().back().text, "三");
    EXPECT_EQ(store.recent().back().nick, "阿明");
    EXPECT_EQ(store.recent().back().ts, 1'700'000'000);
    bool file_ok = false;
    EXPECT_EQ(store.add(1'700'000'001, "老王", "四", {}, &file_ok).id, 4);
    // Four adds make four lines, so ids given to room entries cost no extra line in the file.
    EXPECT_EQ(file_lines().size(), 4u);
}

// Ids taken for lines kept elsewhere (channels, whispers) after the newest
// entry are never given again after a restart, and their reservations are
// neither entries nor damaged lines.
TEST_F(HistoryFileTest, IdsTakenForOtherLinesAreNotGivenAgainAfterReopen) {
    std::vector<std::int64_t> taken;
    {
        HistoryStore store(50);
        ASSERT_TRUE(store.open(path).ok);
        bool file_ok = false;
        store.add(10, "a", "一", {}, &file_ok);
        taken.push_back(store.take_id());
        EXPECT_EQ(store.add(11, "b", "二", {}, &file_ok).id, 3);
        for (int i = 0; i < 2; ++i) {
            taken.push_back(store.take_id());
        }
    }
    // Entries and taken ids draw on one counter: the first entry has 1, the first taken id is 2,
    // the second entry has 3, and the loop takes 4 and 5.
    EXPECT_EQ(taken, (std::vector<std::int64_t>{2, 4, 5}));
    HistoryStore store(1); // older pages come from the file, across the reservation line
    const HistoryStore::OpenReport report = store.open(path);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.loaded, 2u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{3}));
    // Asks for a greater id, not for exactly 6, so a gap in the ids after a restart is allowed.
    EXPECT_GT(store.take_id(), taken.back());
    bool file_ok = false;
    EXPECT_GT(store.add(12, "c", "三", {}, &file_ok).id, taken.back());
    // The upper bound lies above every id in this test, so the page starts from the newest line.
    // Its lines come back oldest first.
    const HistoryPage page = store.page(1'000'000, 0, 10);
    ASSERT_EQ(page.lines.size(), 3u);
    EXPECT_EQ(page.lines[0].text, "一");
    EXPECT_EQ(page.lines[1].text, "二");
}

// Channels' lines share the file with the room's: after a reopen a watched
// channel holds its newest lines, its pages read back through the file (here
// across 100 KB of room lines between two of them), a delete stays, and the
// ids go on after every line's.
TEST_F(HistoryFileTest, ChannelLinesSurviveReopenWithoutTheirDeletedLines) {
    const std::string room_text(300, 'r');
    std::vector<std::int64_t> team;
    {
        HistoryStore store(2);
        ASSERT_TRUE(store.open(path).ok);
        store.watch_channel("team:1");
        bool file_ok = false;
        team.push_back(store.add_channel_line("team:1", 10, "amy", "一", "sub-amy", &file_ok).id);
        EXPECT_TRUE(file_ok);
        // 300 lines of 300 characters are 90,000 bytes of text before the JSON around them. They
        // separate the first team line from the later three.
        for (int i = 0; i < 300; ++i) {
            store.add(11, "bob", room_text, {}, &file_ok);
        }
        for (const char* text : {"二", "三", "四"}) {
            team.push_back(store.add_channel_line("team:1", 12, "amy", text, "sub-amy", &file_ok).id);
        }
        // Nobody watches "trade" in this test, yet its line is stored and can be paged after the
        // reopen.
        store.add_channel_line("trade", 13, "cat", "收购木材", "", &file_ok);
        // Four team lines were added, but the store's size of 2 limits a watched channel's memory
        // as well.
        EXPECT_EQ(store.channel_recent("team:1").size(), 2u);
        EXPECT_EQ(store.recent().back().text, room_text) << "the room's memory holds room lines alone";
        // Index 2 is "三": the vector holds the ids of 一, 二, 三 and 四 in that order.
        EXPECT_TRUE(store.erase(team[2], &file_ok));
        EXPECT_TRUE(file_ok);
    }
    HistoryStore store(2);
    const HistoryStore::OpenReport report = store.open(path);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.loaded, 300u);
    // Four team lines and one trade line were written, and the deleted one is counted apart, which
    // leaves four. The room's 300 lines are counted in loaded alone.
    EXPECT_EQ(report.channel_lines, 4u);
    EXPECT_EQ(report.deleted, 1u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_TRUE(store.channel_recent("team:1").empty()) << "nobody watches it yet";
    store.watch_channel("team:1");
    const std::vector<HistoryEntry> recent = store.channel_recent("team:1");
    // The deleted line takes up no place, so the two newest that remain are 二 and 四, not 四 alone.
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].text, "二");
    EXPECT_EQ(recent[1].text, "四");
    EXPECT_EQ(recent[1].account, "sub-amy");
    const HistoryPage page = store.channel_page("team:1", kNewest, kOldest, 10);
    // Memory holds two lines of the channel, so 一 has to come from the file, from before the block
    // of room lines.
    ASSERT_EQ(page.lines.size(), 3u);
    EXPECT_EQ(page.lines[0].id, team[0]);
    EXPECT_EQ(page.lines[0].text, "一");
    EXPECT_EQ(page.lines[1].text, "二");
    EXPECT_FALSE(page.more);
    const HistoryPage trade = store.channel_page("trade", kNewest, kOldest, 10);
    ASSERT_EQ(trade.lines.size(), 1u);
    EXPECT_EQ(trade.lines[0].text, "收购木材");
    EXPECT_EQ(store.page(kNewest, kOldest, 1000).lines.size(), 300u);
    bool file_ok = false;
    // The trade line was added right after the last team line and has the id team.back() + 1. The
    // new entry has to pass that one as well, although it belongs to another channel.
    EXPECT_GT(store.add(14, "bob", "完", {}, &file_ok).id, team.back() + 1);
    // Forgetting a channel drops its lines from memory only, and paging does not depend on the
    // channel being watched.
    store.forget_channel("team:1");
    EXPECT_TRUE(store.channel_recent("team:1").empty());
    EXPECT_EQ(store.channel_page("team:1", kNewest, kOldest, 10).lines.size(), 3u) << "still in the file";
}

// A reader of room entries alone (what a build without channels reads: an
// object with an integer id, an integer ts and string nick and text) finds
// none of a channel's lines in the file, nor in the line a delete leaves.
TEST_F(HistoryFileTest, AReaderOfRoomEntriesAloneSkipsEveryChannelLine) {
    {
        HistoryStore store(50);
        ASSERT_TRUE(store.open(path).ok);
        bool file_ok = false;
        store.add(10, "bob", "房间", {}, &file_ok);
        store.add_channel_line("team:1", 11, "amy", "队伍的话", "sub-amy", &file_ok);
        const HistoryEntry gone = store.add_channel_line("guild:7", 12, "amy", "公会的话", "", &file_ok);
        store.add_channel_line("trade", 13, "amy", "交易的话", "", &file_ok);
        store.take_id();
        store.erase(gone.id, &file_ok);
    }
    std::vector<std::string> room_texts;
    for (const std::string& line : file_lines()) {
        if (const std::optional<HistoryEntry> entry = parse_history_line(line)) {
            room_texts.push_back(entry->text);
        }
    }
    EXPECT_EQ(room_texts, (std::vector<std::string>{"房间"}));
    // One room line, three channel lines and one reservation make five, so erase leaves no
    // additional line behind.
    EXPECT_EQ(file_lines().size(), 5u);
}

TEST_F(HistoryFileTest, DamagedLinesAreSkippedAndAppendsStartOnTheirOwnLine) {
    // The file holds a good entry, junk, an empty line, a good entry ending in CR LF, and an entry
    // broken off without a newline, as an interrupted write would leave it.
    write_file("{\"id\":1,\"ts\":10,\"nick\":\"a\",\"text\":\"一\"}\n"
               "garbage\n"
               "\n"
               "{\"id\":5,\"ts\":11,\"nick\":\"b\",\"text\":\"五\"}\r\n"
               "{\"id\":6,\"ts\":12,\"ni");
    {
        HistoryStore store(50);
        const HistoryStore::OpenReport report = store.open(path);
        ASSERT_TRUE(report.ok);
        EXPECT_EQ(report.loaded, 2u);
        // The junk and the broken tail are the two skipped lines. The empty line is not counted,
        // and the carriage return does no harm to its entry.
        EXPECT_EQ(report.skipped, 2u);
        EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{1, 5}));
        bool file_ok = false;
        // The broken line's id was not read, so the highest known id is 5 and the next entry gets
        // 6.
        EXPECT_EQ(store.add(13, "c", "六", {}, &file_ok).id, 6);
        EXPECT_TRUE(file_ok);
    }
    HistoryStore store(50);
    const HistoryStore::OpenReport report = store.open(path);
    EXPECT_EQ(report.loaded, 3u);
    // The count is still 2. Had the new entry been appended straight to the broken tail, both
    // would form one unreadable line and loaded would stay at 2.
    EXPECT_EQ(report.skipped, 2u);
    EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{1, 5, 6}));
    EXPECT_EQ(store.recent().back().text, "六");
}

TEST_F(HistoryFileTest, MissingFileIsAnEmptyHistory) {
    HistoryStore store(50);
    const HistoryStore::OpenReport report = store.open(path);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.loaded, 0u);
    EXPECT_EQ(store.next_id(), 1);
    bool file_ok = false;
    store.add(1, "a", "b", {}, &file_ok);
    // Compares the stored line as raw text, which fixes the member order and shows that no further
    // member is written for this entry.
    EXPECT_EQ(file_lines(), (std::vector<std::string>{R"({"id":1,"ts":1,"nick":"a","text":"b"})"}));
}

TEST_F(HistoryFileTest, UnopenablePathIsReported) {
    HistoryStore store(50);
    // The parent directories do not exist and open does not create them. The failure comes back in
    // the report, with the path in its error text.
    const HistoryStore::OpenReport report = store.open((dir / "no" / "such" / "dir.jsonl").string());
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.error.find("dir.jsonl"), std::string::npos);
}

TEST(HistoryLineTest, OnlyCompleteEntriesAreRead) {
    struct Case {
        const char* line;
        bool read;
    };
    // The id must be an integer above zero, while a negative ts and an empty nick are accepted.
    // Member order and unknown members do not matter, but a missing member, a wrong type or a byte
    // that is not UTF-8 rejects the whole line.
    const Case cases[] = {
        {R"({"id":3,"ts":-5,"nick":"","text":"t"})", true},
        {R"({"text":"t","nick":"n","ts":1,"id":9,"extra":true})", true},
        {R"({"id":0,"ts":1,"nick":"n","text":"t"})", false},
        {R"({"id":"3","ts":1,"nick":"n","text":"t"})", false},
        {R"({"id":3.5,"ts":1,"nick":"n","text":"t"})", false},
        {R"({"id":3,"nick":"n","text":"t"})", false},
        {R"({"id":3,"ts":1,"nick":1,"text":"t"})", false},
        {R"({"id":3,"ts":1,"nick":"n","text":null})", false},
        {R"([1,2,3])", false},
        {"{\"id\":3,\"ts\":1,\"nick\":\"\xff\",\"text\":\"t\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_history_line(c.line).has_value(), c.read);
    }
}

} // namespace
} // namespace quav_server
