/*
 * Turns one set of counters and gauges into a page of Prometheus text, appended to a single string
 * in a fixed order. render_metrics is the way in; the add helpers each write one metric family,
 * its HELP and TYPE lines first and its samples right after. Counts by free-text reason pass
 * through snake_case and are summed per label. Optional gauges that are unset leave their family
 * out instead of showing a zero.
 */
#include "metrics_text.h"

#include <cstdio>
#include <map>

namespace quav_server {

namespace {

// A reason as a label value: lowercase letters and digits, runs of anything
// else as one '_' ("chat: rate limit" is chat_rate_limit).
std::string snake_case(std::string_view reason) {
    // "Bad-Token (old)" gives bad_token_old: the space and the '(' make a single '_', since one is
    // added only after a letter or digit, and the one left by the ')' is popped at the end. Text
    // without any ASCII letter or digit becomes "other", so a label is never empty.
    std::string out;
    for (const char c : reason) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out.empty() ? "other" : out;
}

// Takes the value as finished text, for figures that add can't carry because it takes unsigned
// integers: fractions and signed times.
void add_number(std::string& out, const char* name, const char* type, const char* help, const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value +
           "\n";
}

void add(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

// Reasons that differ only in spelling share their label's line.
void add_by_reason(std::string& out, const char* name, const char* help, const ReasonCounts& counts) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
    // "rate limit" with 2 and "Rate-limit" with 3 become one rate_limit sample of 5; two samples
    // with the same name and label would make the page invalid. With no counts, only HELP and TYPE
    // are written.
    std::map<std::string, std::uint64_t> by_label;
    for (const auto& [reason, count] : counts) {
        by_label[snake_case(reason)] += count;
    }
    for (const auto& [label, count] : by_label) {
        // The label needs no escaping, as snake_case leaves only a-z, 0-9 and '_'.
        out += std::string(name) + "{reason=\"" + label + "\"} " + std::to_string(count) + "\n";
    }
}

std::string seconds_text(double seconds) {
    // Fixed notation with two decimals keeps a large start time readable in full, as in
    // 1700000000.50; the buffer has room for 28 digits before the point.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

} // namespace

std::string render_metrics(const Counters& counters, const Gauges& gauges) {
    std::string out;
    add(out, "quav_chat_connections", "gauge", "Connections open now.", gauges.connections);
    add(out, "quav_chat_connections_accepted_total", "counter", "Connections accepted since the start.",
        counters.connections);
    add(out, "quav_chat_connections_closed_early_total", "counter",
        "Connections the peer ended before sending a line: health checks, port scans.",
        counters.connections_closed_early);
    add_by_reason(out, "quav_chat_connections_refused_total", "Connections turned away at connect, by reason.",
                  counters.connections_refused);
    add(out, "quav_chat_users", "gauge", "Users in the room now.", gauges.users);
    // Accepted lines are derived: with 100 received, 7 rejected and 3 failed hellos the metric is
    // 90. The comparison below gives 0 when the refusals exceed the received lines, where the
    // difference would reach add as a huge unsigned value.
    std::uint64_t rejected = 0;
    for (const ReasonCounts* counts : {&counters.lines_rejected, &counters.auth_failures}) {
        for (const auto& [reason, count] : *counts) {
            rejected += count;
        }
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
    add_by_reason(out, "quav_chat_auth_failures_total", "Hellos refused for their join token, by reason.",
                  counters.auth_failures);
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
    // The value is a constant 1 and the label carries the information. The version goes in
    // unescaped, so it must hold no quote, backslash or newline.
    out += "# HELP quav_chat_build_info The server's version, as the label version.\n"
           "# TYPE quav_chat_build_info gauge\nquav_chat_build_info{version=\"" +
           gauges.version + "\"} 1\n";
    // Tests whether the optional is set, not the value in it: a node that uses Redis but isn't
    // joined still writes 0, while one without Redis writes neither of the two families.
    if (gauges.redis_up) {
        add(out, "quav_chat_redis_up", "gauge", "1 while the node is joined to the cluster through Redis, else 0.",
            *gauges.redis_up ? 1 : 0);
        add(out, "quav_chat_cluster_nodes", "gauge", "Nodes in the cluster as this one sees it, itself included.",
            gauges.cluster_nodes);
    }
    if (gauges.certificate_expiry) {
        add_number(out, "quav_chat_tls_certificate_expiry_timestamp_seconds", "gauge",
                   "Unix time at which the served TLS certificate expires.",
                   std::to_string(*gauges.certificate_expiry));
    }
    // The names below lack the quav_chat prefix because they are the ones Prometheus client
    // libraries use for a process, so common dashboards find them.
    const ProcessFigures& process = gauges.process;
    add_number(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               seconds_text(process.start_time_seconds));
    add_number(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               seconds_text(process.cpu_seconds));
    add(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.resident_bytes);
    add(out, "process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
    add(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", process.max_fds);
    return out;
}

} // namespace quav_server
