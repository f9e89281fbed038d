// Drives the chat client inside a test process: starts it against a test
// server (the start's binding step points the endpoint at the server, so tests
// can use a free port on 127.0.0.1), collects its events with their arrival
// times, and copies its state under the lock.
//
// Thread rules: one EventLog per process drains the event queue (it is the
// queue's only consumer); all its members run on the test's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rings.h"

struct TimedEvent {
    int64_t at_ms; // when the log drained it (steady clock of now_ms)
    ChatEvent event;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string nick;           // empty: keep the current nick
    std::string token;          // the join token; empty: none
    bool reset_history = true;  // empty the history ring before the start
    // Reset g_rt to its defaults first. Never while a thread of an earlier run
    // may still be running (a stop that gave up on it).
    bool reset_runtime = true;
};

// Stops a previous run, resets g_rt to its defaults (unless told not to), then
// starts the client with the endpoint of options. Returns the start's result.
int start_client(const ClientOptions& options);
void stop_client();

class EventLog {
public:
    // Drains the queue now; returns the number of new events.
    int drain();
    // Drains every 2 ms until an event of type (and state, when given) arrives
    // at index from or later; returns its index or -1 after timeout_ms.
    int wait_for(const char* type, const char* state, int timeout_ms, size_t from = 0);
    // Waits for a chat event with this text.
    int wait_chat(const std::string& text, int timeout_ms);
    const std::vector<TimedEvent>& all() const { return events_; }
    size_t size() const { return events_.size(); }
    const ChatEvent& at(size_t i) const { return events_[i].event; }
    int64_t time_of(size_t i) const { return events_[i].at_ms; }
    // Indexes of the status events with state (any state when null).
    std::vector<size_t> statuses(const char* state) const;
    void clear() { events_.clear(); }

private:
    std::vector<TimedEvent> events_;
};

struct ClientState {
    int32_t conn_state;
    int32_t online;
    std::string nick;
    std::string desired_nick;
    std::string last_error;
    std::vector<std::string> users;
    std::vector<HistoryEntry> history;
    int32_t outbox_count;
};
ClientState client_state();
