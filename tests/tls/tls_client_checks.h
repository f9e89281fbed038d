// Checks shared by the TLS client tests (pinned and trust-store builds): a
// room reached through TLS, and a server whose connection must fail cleanly.
// They drive the client of the test program through client_harness.h.
#pragma once

#include <cstdint>
#include <string>

#include "test_server.h"

extern const char kTextConnectFailed[];
extern const char kTextUntrusted[];

// A room that answers like run_room and follows its welcome with a burst of
// lines "burst 0" .. "burst N-1", more than one TLS record and more than the
// receive buffer holds at once.
constexpr int kBurstLines = 3000;
void run_bursting_room(Peer& peer);

// Starts the client at host:port (a TLS front of a bursting room), and checks
// that it connects, receives the whole burst, and that a chat line goes round.
void expect_chat_through(const std::string& host, uint16_t port);

// Starts the client at host:port and checks two failed attempts: status
// "disconnected" with the connect-failure text, last_error as given, never
// connected, and the second attempt at least the 2000 ms back-off after the
// first failure; then that a stop ends the client within 300 ms.
void expect_failed_attempts(const std::string& host, uint16_t port, const char* last_error);
