/*
 * Counts connections that ended early and logs them in batches. count() raises the shared total
 * and a tally of its own; the first count with no wait pending starts the timer, and later ones
 * only add to the tally until it fires. stop() logs what is left, after which count() starts no
 * more timers.
 */
#include "early_closes.h"

#include <utility>

#include <asio/ssl.hpp>

namespace quav_server {

bool peer_ended(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

EarlyCloses::EarlyCloses(asio::io_context& io, std::uint64_t& total, Logger log, std::chrono::milliseconds every)
    : timer_(io), every_(every), total_(total), log_(std::move(log)) {}

void EarlyCloses::count() {
    ++total_;
    ++unreported_;
    if (waiting_ || stopped_) {
        return;
    }
    waiting_ = true;
    timer_.expires_after(every_);
    timer_.async_wait([this](const asio::error_code& ec) {
        // A cancelled wait arrives with an error and touches no member, so it does no harm when
        // the timer's destruction cancelled it.
        if (!ec) {
            waiting_ = false;
            summarize("in the last " + std::to_string(every_.count() / 1000) + " s");
        }
    });
}

void EarlyCloses::stop() {
    stopped_ = true;
    waiting_ = false;
    timer_.cancel();
    summarize("since the last summary");
}

void EarlyCloses::summarize(const std::string& span) {
    if (unreported_ == 0) {
        return;
    }
    log_("closed early: " + std::to_string(unreported_) + (unreported_ == 1 ? " connection " : " connections ") +
         span + " ended before sending a line (health checks, port scans)");
    unreported_ = 0;
}

} // namespace quav_server
