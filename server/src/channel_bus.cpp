#include "channel_bus.h"

#include <utility>

namespace quav_server {

void LocalChannelBus::publish_channel_line(const std::string& channel, std::int64_t ts, std::string nick,
                                           std::string text, std::string account) {
    HistoryEntry entry{ids_.take_id(), ts, std::move(nick), std::move(text), std::move(account)};
    histories_.try_emplace(channel, keep_).first->second.add(entry);
    if (listener_ != nullptr) {
        listener_->on_channel_line(channel, entry);
    }
}

std::vector<HistoryEntry> entries_of(const ChannelHistories& histories, const std::string& channel) {
    const auto found = histories.find(channel);
    if (found == histories.end()) {
        return {};
    }
    return {found->second.entries().begin(), found->second.entries().end()};
}

std::vector<HistoryEntry> LocalChannelBus::channel_recent(const std::string& channel) const {
    return entries_of(histories_, channel);
}

void LocalChannelBus::channel_page(const std::string& channel, std::int64_t before, std::int64_t after,
                                   std::size_t limit, RoomBus::PageDone done) {
    const auto found = histories_.find(channel);
    done(found != histories_.end() ? found->second.page(before, after, limit) : HistoryPage{});
}

void LocalChannelBus::publish_whisper(Whisper whisper) {
    whisper.id = ids_.take_id();
    if (listener_ != nullptr) {
        listener_->on_whisper(whisper);
    }
}

} // namespace quav_server
