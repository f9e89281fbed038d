// Connection state of the chat client (0 disconnected, 1 connecting,
// 2 connected) with its status events.
//
// Lock rule: set_conn_state_locked runs with g_rt.lock held; only the network
// worker calls it.
#pragma once

#include <cstdint>

constexpr int32_t kStateDisconnected = 0;
constexpr int32_t kStateConnecting = 1;
constexpr int32_t kStateConnected = 2;

// Stores state, updates last_error from text (null keeps it, except that
// connected empties it), zeroes online, user_count and greeting_sent unless
// connected, queues
// a "status" event when the state changed or a non-empty text is given, and
// always notifies.
void set_conn_state_locked(int32_t state, const char* text);

// The same, with the reason's code in the status event (null or empty: none).
void set_conn_state_coded_locked(int32_t state, const char* text, const char* code);

// "connected", "connecting", or "disconnected" for any other value.
const char* conn_state_word(int32_t state);
