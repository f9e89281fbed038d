// Reports in a cluster: every node files its players' reports (report_log.h)
// in one Redis list, so that the admin command `reports` of any node lists
// them all; they are as durable as Redis keeps its data (its append-only
// file). The metric counts each on the node that took it.
//
// Redis holds, under the bus's prefix:
//   reports   a list of reports (JSON objects), oldest first, the newest
//             kKept of them
// and publishes each on the channel reports. A report is pushed and
// published by one script, and its player answered once Redis has it; while
// apart, or when the push fails, the node's own ReportLog keeps it (its
// --report-file, or memory) and `reports` on this node lists it beside
// Redis's. Each node keeps a copy of the newest ReportLog::kListedMax (read
// at each join, then fed by the channel, this node's own reports included),
// which is what `reports` lists.
//
// Threads: the event loop's only, as the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logger.h"
#include "redis_bus.h"
#include "report_log.h"

namespace quav_server {

class RedisReports {
public:
    static constexpr std::size_t kKept = 10000;

    // bus and reports are the caller's and outlive this object.
    RedisReports(RedisBus& bus, ReportLog& reports, Logger log);
    RedisReports(const RedisReports&) = delete;
    RedisReports& operator=(const RedisReports&) = delete;

private:
    void joined();
    void loaded(const RedisReply& reply);
    void on_message(const std::string& payload);

    RedisBus& bus_;
    ReportLog& reports_;
    Logger log_;
    std::uint64_t joins_ = 0;
    bool loading_ = false;
    std::vector<json> since_load_; // reports come while the copy is read
};

} // namespace quav_server
