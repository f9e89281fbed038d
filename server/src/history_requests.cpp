#include "history_requests.h"

#include <optional>
#include <utility>

#include "history_protocol.h"

namespace quav_server {

HistoryRequests::HistoryRequests(RoomBus& bus, Send send, Present present, Shown shown)
    : bus_(bus), send_(std::move(send)), present_(std::move(present)), shown_(std::move(shown)) {}

bool HistoryRequests::answer(ClientId id, const json& message) {
    const std::optional<HistoryRequest> request = read_history_request(message);
    if (!request) {
        return false;
    }
    bus_.history_page(request->before, request->after, request->limit,
                      [this, alive = std::weak_ptr<const bool>(alive_), id, request = *request](HistoryPage page) {
                          if (!alive.expired() && present_(id)) {
                              std::erase_if(page.lines, [&](const HistoryEntry& line) { return !shown_(id, line); });
                              send_(id, history_page_line(request, page));
                          }
                      });
    return true;
}

} // namespace quav_server
