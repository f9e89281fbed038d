/*
 * Turns a client's history request into a page lookup on the room or channel bus, then filters and
 * sends the page from the completion callback.
 */
#include "history_requests.h"

#include <optional>
#include <utility>

#include "history_protocol.h"

namespace quav_server {

HistoryRequests::HistoryRequests(RoomBus& bus, ChannelBus* channels, Send send, Present present, Shown shown)
    : bus_(bus), channels_(channels), send_(std::move(send)), present_(std::move(present)), shown_(std::move(shown)) {}

bool HistoryRequests::answer(ClientId id, const json& message) {
    const std::optional<HistoryRequest> request = read_history_request(message);
    if (!request || (!request->channel.empty() && channels_ == nullptr)) {
        return false;
    }
    // A late page may find this object destroyed, so alive is tested before present_ or any other
    // member is touched.
    RoomBus::PageDone done = [this, alive = std::weak_ptr<const bool>(alive_), id, request = *request](HistoryPage page) {
        if (!alive.expired() && present_(id)) {
            // Filtering follows the limit, so a page can carry fewer lines than requested, even
            // none, while more is true.
            std::erase_if(page.lines, [&](const HistoryEntry& line) { return !shown_(id, line); });
            send_(id, history_page_line(request, page));
        }
    };
    if (request->channel.empty()) {
        bus_.history_page(request->before, request->after, request->limit, std::move(done));
    } else {
        channels_->channel_page(request->channel, request->before, request->after, request->limit, std::move(done));
    }
    return true;
}

} // namespace quav_server
