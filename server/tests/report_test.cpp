// Player reports driven with lines: the record filed for a report by id and
// by nickname (the line, the lines before it, who and why), the answer to
// the reporter, refused and malformed reports, the report file read back,
// and the admin's reports command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin_commands.h"
#include "history.h"
#include "protocol.h"
#include "report_log.h"
#include "room.h"
#include "room_fakes.h"

namespace quav_server {
namespace {

class ReportTest : public ::testing::Test, protected testing::RoomRig {
protected:
    ReportTest() : RoomRig(true) {}
    void SetUp() override {
        std::filesystem::remove(path);
        reports.set_file(path);
    }
    void TearDown() override { std::filesystem::remove(path); }

    // Joins id with nick; with features, announces them after the welcome.
    void join(ClientId id, const std::string& nick, const json& features) {
        room.connect(id);
        room.receive(id, to_line(json{{"type", "hello"}, {"nick", nick}}));
        if (!features.is_null()) {
            room.receive(id, to_line(json{{"type", "features"}, {"features", features}}));
        }
        out.clear();
    }
    void send(ClientId id, const json& message) { room.receive(id, to_line(message)); }
    std::vector<json> filed() {
        std::vector<json> all;
        std::string error;
        EXPECT_TRUE(ReportLog(path_log()).newest(100, &all, &error)) << error;
        return all;
    }
    // A log that reads the same file, as a restarted server's would.
    ReportLog path_log() const {
        ReportLog log;
        log.set_file(path);
        return log;
    }
    std::vector<std::int64_t> ids_of(const json& lines) {
        std::vector<std::int64_t> ids;
        for (const json& line : lines) {
            ids.push_back(line["id"].get<std::int64_t>());
        }
        return ids;
    }

    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quav_reports_" + std::to_string(::getpid()) + ".jsonl"))
                                 .string();
    AdminCommands admin{room, moderation, counters, [](const std::string&) {},
                        [] { return AdminCommands::ReloadResult{}; }};
};

TEST_F(ReportTest, AReportFilesTheLineAndTheTwentyBeforeIt) {
    join(1, "amy", {"report", "history"});
    join(2, "bob", json());
    for (int i = 1; i <= 25; ++i) {
        clock.ms += 2000;
        send(2, {{"type", "chat"}, {"text", "第" + std::to_string(i) + "句"}});
    }
    out.clear();
    clock.ms += 2000;
    send(1, {{"type", "report"}, {"id", 23}, {"reason", " 骂人\u200b "}});
    const std::vector<json> answer = out.take(1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["type"], "system");
    EXPECT_EQ(answer[0]["text"], kReportReceived);
    EXPECT_TRUE(out.take(2).empty());

    clock.ms += 2000;
    send(1, {{"type", "report"}, {"nick", "BOB"}, {"reason", std::string(300, 'x')}});
    clock.ms += 2000;
    send(1, {{"type", "report"}, {"id", 999}});
    const std::vector<json> all = filed();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["reporter"], json({{"nick", "amy"}, {"account", ""}}));
    EXPECT_EQ(all[0]["target"], json({{"nick", "bob"}, {"account", ""}}));
    EXPECT_EQ(all[0]["reason"], "骂人");
    EXPECT_EQ(all[0]["ts"], clock.unix);
    EXPECT_EQ(all[0]["line"], json({{"id", 23}, {"ts", clock.unix}, {"nick", "bob"}, {"text", "第23句"}}));
    std::vector<std::int64_t> before;
    for (std::int64_t id = 3; id <= 22; ++id) {
        before.push_back(id);
    }
    EXPECT_EQ(ids_of(all[0]["before"]), before);
    // By nickname: its newest line; the reason cut to 200 characters.
    EXPECT_EQ(all[1]["line"]["id"], 25);
    EXPECT_EQ(all[1]["line_id"], 25);
    EXPECT_EQ(all[1]["before"].size(), kReportContext);
    EXPECT_EQ(all[1]["reason"], std::string(kReportReasonPoints, 'x'));
    // A line the history does not have: the report is kept all the same.
    EXPECT_TRUE(all[2]["line"].is_null());
    EXPECT_EQ(all[2]["line_id"], 999);
    EXPECT_EQ(all[2]["target"]["nick"], "");
    EXPECT_EQ(counters.reports, 3u);

    const std::string newest = admin.execute("reports 2");
    EXPECT_EQ(newest.rfind("ok 2 reports: {", 0), 0u) << newest;
    EXPECT_NE(newest.find("\"line_id\":999"), std::string::npos) << newest;
    EXPECT_EQ(newest.find("骂人"), std::string::npos) << "only the newest two";
    EXPECT_EQ(admin.execute("reports").rfind("ok 3 reports: ", 0), 0u);
    EXPECT_EQ(admin.execute("reports 0"), "error usage: reports [N] (1 to 100)");
    EXPECT_EQ(admin.execute("reports 101"), "error usage: reports [N] (1 to 100)");
}

TEST_F(ReportTest, ReportsThatDoNotReadAreIgnored) {
    join(1, "amy", {"report"});
    join(2, "bob", json());
    send(2, {{"type", "chat"}, {"text", "你好"}});
    const std::vector<json> bad = {
        {{"type", "report"}},
        {{"type", "report"}, {"id", "1"}},
        {{"type", "report"}, {"id", 0}},
        {{"type", "report"}, {"id", 1}, {"reason", 5}},
        {{"type", "report"}, {"nick", 7}},
    };
    for (const json& line : bad) {
        SCOPED_TRACE(line.dump());
        out.clear();
        clock.ms += 2000;
        send(1, line);
        EXPECT_TRUE(out.take(1).empty());
    }
    // Without the feature announced, a report is not taken either.
    send(2, {{"type", "report"}, {"id", 1}});
    EXPECT_TRUE(out.take(2).empty());
    EXPECT_TRUE(filed().empty());
    EXPECT_EQ(counters.reports, 0u);
}

} // namespace
} // namespace quav_server
