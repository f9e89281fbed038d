// Connections that end before they sent a line: a load balancer's TCP
// checks (after their PROXY header, if any), port scanners, TLS probes. They
// are counted (Counters::connections_closed_early) rather than logged one by
// one; a summary line says how many, at most once per kSummaryEvery and
// only when there were any.
//
// Threads: the event loop's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio.hpp>

#include "logger.h"

namespace quav_server {

// Whether a read's error means the peer ended the connection (end of stream,
// a reset, a TLS stream cut short) rather than sent something bad.
bool peer_ended(const asio::error_code& ec);

class EarlyCloses {
public:
    static constexpr std::chrono::seconds kSummaryEvery{60};

    // total: the metric's count, bumped here; every: the summaries' period.
    EarlyCloses(asio::io_context& io, std::uint64_t& total, Logger log,
                std::chrono::milliseconds every = kSummaryEvery);

    // One more connection that ended before its first line.
    void count();
    // Logs the ones not summarized yet and ends the wait for the next
    // summary, so that the event loop can run out of work.
    void stop();

private:
    void summarize(const std::string& span);

    asio::steady_timer timer_;
    std::chrono::milliseconds every_;
    std::uint64_t& total_;
    Logger log_;
    std::uint64_t unreported_ = 0;
    bool waiting_ = false; // a summary is due when the timer fires
    bool stopped_ = false;
};

} // namespace quav_server
