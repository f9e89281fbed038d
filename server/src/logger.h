// Where the server's log lines go: one line a call, without its LF (log.h
// gives the one that writes to stderr). Called on the event-loop thread.
#pragma once

#include <functional>
#include <string>

namespace quav_server {

using Logger = std::function<void(const std::string&)>;

} // namespace quav_server
