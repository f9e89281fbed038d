// The policy objects the room asks at each step: bans and mutes
// (moderation.h), the word filter (word_filter.h), the totals the metrics
// report (counters.h) and where player reports go (report_log.h; none: the
// room does not offer reports). The composition root builds them and hands the same
// references to the room, the server and the admin commands; they must
// outlive all three. Threads: the event loop's only.
#pragma once

#include "counters.h"

namespace quav_server {

class BlockList;
class Moderation;
class ReportLog;
class WordFilter;

struct RoomPolicy {
    Moderation& moderation;
    WordFilter& filter;
    Counters& counters;
    ReportLog* reports = nullptr;
    BlockList* blocks = nullptr; // none: the room does not offer blocks
};

} // namespace quav_server
