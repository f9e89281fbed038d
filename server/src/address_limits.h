// Limits per source address: at most max_connections connections at once
// and at most max_new_per_minute new ones a minute (a token bucket: that many
// in a burst, then one per 60 / max_new_per_minute seconds). One address can
// thus not take every slot of the server, nor keep it busy accepting.
//
// The server asks admit() for each accepted connection and calls release()
// exactly once for each admitted one when it closes. A refused attempt takes
// nothing from the allowance. Entries of addresses with no connection and a full
// allowance are dropped from time to time, so the table stays as large as
// the set of recently active addresses.
//
// Addresses are opaque strings (the printed IP address). Times are monotonic
// milliseconds. Not thread-safe; the server's event loop calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "token_bucket.h"

namespace quav_server {

class AddressLimits {
public:
    enum class Verdict { admitted, too_many, too_fast };

    AddressLimits(std::size_t max_connections, std::size_t max_new_per_minute);

    Verdict admit(const std::string& address, std::int64_t now_ms);
    void release(const std::string& address, std::int64_t now_ms);

    // Addresses the table holds, for tests.
    std::size_t tracked() const { return entries_.size(); }

private:
    struct Entry {
        std::size_t connections = 0;
        TokenBucket new_connections;
    };

    void sweep(std::int64_t now_ms);

    std::size_t max_connections_;
    std::int64_t burst_;
    std::int64_t interval_ms_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t sweep_at_ = kFirstSweep; // table size that triggers the next sweep
    static constexpr std::size_t kFirstSweep = 1024;
};

} // namespace quav_server
