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

class HistoryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quav_history_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "history.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void write_file(const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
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
        HistoryStore store(50);
        ASSERT_TRUE(store.open(path).ok);
        bool file_ok = false;
        for (const char* text : {"一", "二", "三"}) {
            store.add(1'700'000'000, "阿明", text, &file_ok);
            EXPECT_TRUE(file_ok);
        }
    }
    HistoryStore store(2);
    const HistoryStore::OpenReport report = store.open(path);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.loaded, 3u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(store.recent().back().text, "三");
    EXPECT_EQ(store.recent().back().nick, "阿明");
    EXPECT_EQ(store.recent().back().ts, 1'700'000'000);
    bool file_ok = false;
    EXPECT_EQ(store.add(1'700'000'001, "老王", "四", &file_ok).id, 4);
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
        store.add(10, "a", "一", &file_ok);
        taken.push_back(store.take_id());
        EXPECT_EQ(store.add(11, "b", "二", &file_ok).id, 3);
        for (int i = 0; i < 2; ++i) {
            taken.push_back(store.take_id());
        }
    }
    EXPECT_EQ(taken, (std::vector<std::int64_t>{2, 4, 5}));
    HistoryStore store(1); // older pages come from the file, across the reservation line
    const HistoryStore::OpenReport report = store.open(path);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.loaded, 2u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{3}));
    EXPECT_GT(store.take_id(), taken.back());
    bool file_ok = false;
    EXPECT_GT(store.add(12, "c", "三", &file_ok).id, taken.back());
    const HistoryPage page = store.page(1'000'000, 0, 10);
    ASSERT_EQ(page.lines.size(), 3u);
    EXPECT_EQ(page.lines[0].text, "一");
    EXPECT_EQ(page.lines[1].text, "二");
}

TEST_F(HistoryFileTest, DamagedLinesAreSkippedAndAppendsStartOnTheirOwnLine) {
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
        EXPECT_EQ(report.skipped, 2u);
        EXPECT_EQ(ids(store.recent()), (std::vector<std::int64_t>{1, 5}));
        bool file_ok = false;
        EXPECT_EQ(store.add(13, "c", "六", &file_ok).id, 6);
        EXPECT_TRUE(file_ok);
    }
    HistoryStore store(50);
    const HistoryStore::OpenReport report = store.open(path);
    EXPECT_EQ(report.loaded, 3u);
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
    store.add(1, "a", "b", &file_ok);
    EXPECT_EQ(file_lines(), (std::vector<std::string>{R"({"id":1,"ts":1,"nick":"a","text":"b"})"}));
}

TEST_F(HistoryFileTest, UnopenablePathIsReported) {
    HistoryStore store(50);
    const HistoryStore::OpenReport report = store.open((dir / "no" / "such" / "dir.jsonl").string());
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.error.find("dir.jsonl"), std::string::npos);
}

TEST(HistoryLineTest, OnlyCompleteEntriesAreRead) {
    struct Case {
        const char* line;
        bool read;
    };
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
