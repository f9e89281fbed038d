/*
 * Numbers a single node's channel lines and whispers from the history store and hands them to the
 * listener before the publish call returns.
 */
#include "channel_bus.h"

#include <utility>

namespace quav_server {

void LocalChannelBus::publish_channel_line(const std::string& channel, std::int64_t ts, std::string nick,
                                           std::string text, std::string account) {
    // Set through the pointer by the history store and passed on to the listener.
    bool stored = true;
    const HistoryEntry entry =
        history_.add_channel_line(channel, ts, std::move(nick), std::move(text), std::move(account), &stored);
    if (listener_ != nullptr) {
        listener_->on_channel_line(channel, entry, stored);
    }
}

std::vector<HistoryEntry> entries_of(const ChannelHistories& histories, const std::string& channel) {
    const auto found = histories.find(channel);
    if (found == histories.end()) {
        return {};
    }
    return {found->second.entries().begin(), found->second.entries().end()};
}

void LocalChannelBus::publish_whisper(Whisper whisper) {
    // Replaces any id the caller set, and is taken even when nobody listens.
    whisper.id = history_.take_id();
    if (listener_ != nullptr) {
        listener_->on_whisper(whisper);
    }
}

} // namespace quav_server
