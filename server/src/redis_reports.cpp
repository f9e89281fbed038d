/*
 * Files reports into a Redis list through one script that also publishes them, and keeps the
 * ReportLog's copy of the newest in step with that list. The constructor wires three callbacks:
 * forwarding from the ReportLog, messages from the channel, and joins of the bus. A join starts a
 * fresh read of the list, and reports published while it runs wait in since_load_ until loaded()
 * merges them.
 */
#include "redis_reports.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol.h"

namespace quav_server {

namespace {

// KEYS: reports, the channel. ARGV: the report, how many to keep.
constexpr const char* kFileScript = R"lua(
redis.call('RPUSH', KEYS[1], ARGV[1])
redis.call('LTRIM', KEYS[1], -tonumber(ARGV[2]), -1)
redis.call('PUBLISH', KEYS[2], ARGV[1])
return 1
)lua";

} // namespace

RedisReports::RedisReports(RedisBus& bus, ReportLog& reports, Logger log)
    : bus_(bus), reports_(reports), log_(std::move(log)) {
    reports_.forward_to([this](const json& report, std::function<void(bool)> done) {
        // The replace handler keeps dump() from throwing on a string that is not valid UTF-8. A
        // false from command() goes back to ReportLog::file, which then keeps the report itself.
        return bus_.command({"EVAL", kFileScript, "2", bus_.key("reports"), bus_.key("reports"),
                             report.dump(-1, ' ', false, json::error_handler_t::replace), std::to_string(kKept)},
                            [this, done](const RedisReply& reply) {
                                // The script returns 1, so an integer reply means the push went
                                // through; done(false) makes the ReportLog append the report.
                                if (reply.type != RedisReply::Type::integer) {
                                    log_(LogLevel::warning, "redis reports: a report was not kept in Redis (" +
                                         (reply.type == RedisReply::Type::error ? reply.text
                                                                                : std::string("connection lost")) +
                                         "), this node keeps it");
                                }
                                done(reply.type == RedisReply::Type::integer);
                            });
    });
    bus_.subscribe(bus_.key("reports"), [this](const std::string& payload) { on_message(payload); });
    bus_.on_join([this] { joined(); });
}

void RedisReports::joined() {
    ++joins_;
    since_load_.clear();
    loading_ = bus_.command({"LRANGE", bus_.key("reports"), "-" + std::to_string(ReportLog::kListedMax), "-1"},
                            [this, join = joins_](const RedisReply& reply) {
                                // If a second join comes before the first read is answered, joins_
                                // is 2 while that answer carries 1, and it is dropped.
                                if (join == joins_) {
                                    loaded(reply);
                                }
                            });
}

void RedisReports::loaded(const RedisReply& reply) {
    loading_ = false;
    std::vector<json> newest;
    for (const RedisReply& element : reply.elements) {
        json report = json::parse(element.text, nullptr, false);
        if (report.is_object()) {
            newest.push_back(std::move(report));
        }
    }
    // A report can be both in the list read and announced meanwhile, so duplicates are dropped by
    // comparing whole objects.
    std::vector<json> later = std::move(since_load_);
    since_load_.clear();
    // Those that came meanwhile and are not in the list read.
    std::erase_if(later, [&](const json& report) { return std::find(newest.begin(), newest.end(), report) != newest.end(); });
    // A failed read leaves the earlier copy in place; the waiting reports are added either way.
    if (reply.type == RedisReply::Type::array) {
        reports_.take_shared(std::move(newest));
    }
    for (json& report : later) {
        reports_.add_shared(std::move(report));
    }
}

void RedisReports::on_message(const std::string& payload) {
    json report = json::parse(payload, nullptr, false);
    if (report.is_object() && loading_) {
        since_load_.push_back(std::move(report));
    } else if (report.is_object()) {
        reports_.add_shared(std::move(report));
    } else {
        log_(LogLevel::warning, "redis reports: skipped a report from Redis that did not read");
    }
}

} // namespace quav_server
