// The policy objects the room asks at each step: bans and mutes
// (moderation.h), the word filter (word_filter.h) and the totals the metrics
// report (counters.h). The composition root builds them and hands the same
// references to the room, the server and the admin commands; they must
// outlive all three. Threads: the event loop's only.
#pragma once

#include "counters.h"

namespace quav_server {

class Moderation;
class WordFilter;

struct RoomPolicy {
    Moderation& moderation;
    WordFilter& filter;
    Counters& counters;
};

} // namespace quav_server
