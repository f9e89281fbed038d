#include "early_closes.h"

#include <string>

#include <asio/ssl.hpp>

namespace quav_server {

bool peer_ended(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

EarlyCloses::EarlyCloses(asio::io_context& io, std::uint64_t& total, Logger log)
    : timer_(io), total_(total), log_(std::move(log)) {}

void EarlyCloses::count() {
    ++total_;
    ++unreported_;
    if (waiting_ || stopped_) {
        return;
    }
    waiting_ = true;
    timer_.expires_after(kSummaryEvery);
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            waiting_ = false;
            summarize("in the last minute");
        }
    });
}

void EarlyCloses::stop() {
    stopped_ = true;
    waiting_ = false;
    timer_.cancel();
    summarize("since the last summary");
}

void EarlyCloses::summarize(const char* span) {
    if (unreported_ == 0) {
        return;
    }
    log_("closed early: " + std::to_string(unreported_) + (unreported_ == 1 ? " connection " : " connections ") +
         span + " ended before sending a line (health checks, port scans)");
    unreported_ = 0;
}

} // namespace quav_server
