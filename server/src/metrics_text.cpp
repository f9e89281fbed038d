#include "metrics_text.h"

namespace quav_server {

namespace {

// A label value with backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void add(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

void add_by_reason(std::string& out, const char* name, const char* help, const ReasonCounts& counts) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
    for (const auto& [reason, count] : counts) {
        out += std::string(name) + "{reason=\"" + label_value(reason) + "\"} " + std::to_string(count) + "\n";
    }
}

} // namespace

std::string render_metrics(const Counters& counters, const Gauges& gauges) {
    std::string out;
    add(out, "quav_chat_connections", "gauge", "Connections open now.", gauges.connections);
    add(out, "quav_chat_connections_accepted_total", "counter", "Connections accepted since the start.",
        counters.connections);
    add_by_reason(out, "quav_chat_connections_refused_total", "Connections turned away at connect, by reason.",
                  counters.connections_refused);
    add(out, "quav_chat_users", "gauge", "Users in the room now.", gauges.users);
    std::uint64_t rejected = 0;
    for (const auto& [reason, count] : counters.lines_rejected) {
        rejected += count;
    }
    add(out, "quav_chat_lines_accepted_total", "counter", "Received lines acted on.",
        counters.lines_received > rejected ? counters.lines_received - rejected : 0);
    add_by_reason(out, "quav_chat_lines_rejected_total", "Received lines refused or ignored, by reason.",
                  counters.lines_rejected);
    add(out, "quav_chat_deliveries_total", "counter", "Lines queued for a connection (counted when queued, not when written).", counters.deliveries);
    add(out, "quav_chat_slow_readers_dropped_total", "counter",
        "Connections closed because their unsent output grew too large.", counters.slow_readers_dropped);
    add(out, "quav_chat_filter_hits_total", "counter", "Texts and nicknames in which the word filter matched.",
        counters.filter_hits);
    add(out, "quav_chat_mutes_total", "counter", "Mutes given by the admin.", counters.mutes);
    add(out, "quav_chat_reports_total", "counter", "Player reports received.", counters.reports);
    add(out, "quav_chat_kicks_total", "counter", "Kicks given by the admin.", counters.kicks);
    add(out, "quav_chat_bans_total", "counter", "Bans given by the admin.", counters.bans);
    out += "# HELP quav_chat_messages_total Chat lines accepted, by kind: the room's, a channel's, whispers.\n"
           "# TYPE quav_chat_messages_total counter\n";
    for (const auto& [kind, count] : {std::pair<const char*, std::uint64_t>{"room", counters.room_lines},
                                      {"channel", counters.channel_lines},
                                      {"whisper", counters.whispers}}) {
        out += std::string("quav_chat_messages_total{kind=\"") + kind + "\"} " + std::to_string(count) + "\n";
    }
    add(out, "quav_chat_history_messages", "gauge", "Messages kept for the welcome history.", gauges.history_messages);
    add(out, "quav_chat_uptime_seconds", "gauge", "Seconds since the server started.",
        static_cast<std::uint64_t>(gauges.uptime_seconds));
    return out;
}

} // namespace quav_server
