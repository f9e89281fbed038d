// What the room sends through: the server implements it over its sockets,
// tests with a recorder. Called on the event-loop thread, from inside the
// room's calls; an Outlet must not call back into the room.
#pragma once

#include <chrono>
#include <string>

#include "client_id.h"
#include "line.h"

namespace quav_server {

class Outlet {
public:
    virtual ~Outlet() = default;
    virtual void send(ClientId id, const Line& line) = 0;
    // Sends line as the connection's last and closes the connection once it
    // is written (or after a short grace time); reason goes to the log.
    virtual void send_last(ClientId id, const Line& line, const std::string& reason) = 0;
    // The client joined: every broadcast from now on is for it too.
    virtual void listen(ClientId id) = 0;
    // The client left: no broadcast from now on is for it.
    virtual void unlisten(ClientId id) = 0;
    // Sends line to every listening client but except (kNobody: none), in
    // the same order with the lines sent to each one alone.
    virtual void broadcast(const Line& line, ClientId except) = 0;
    // The room's user list changed: call Room::send_presence after `after`
    // (zero: on the next turn of the loop). Asked once per presence line.
    virtual void schedule_presence(std::chrono::milliseconds after) = 0;
};

} // namespace quav_server
