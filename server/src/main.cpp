// quav_chat_server: the reference chat server. See --help.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "admin_client.h"
#include "admin_commands.h"
#include "admin_socket.h"
#include "auth.h"
#include "channel_bus.h"
#include "channel_directory.h"
#include "config_file.h"
#include "history.h"
#include "log.h"
#include "metrics_http.h"
#include "metrics_text.h"
#include "moderation.h"
#include "options.h"
#include "process_metrics.h"
#include "redis_blocks.h"
#include "redis_bus.h"
#include "redis_credentials.h"
#include "redis_reports.h"
#include "block_list.h"
#include "report_log.h"
#include "room.h"
#include "room_bus.h"
#include "server.h"
#include "service_notify.h"
#include "tls.h"
#include "word_filter.h"

#ifndef QUAV_CHAT_SERVER_VERSION
#define QUAV_CHAT_SERVER_VERSION "0.0.0"
#endif

namespace {

using namespace quav_server;

// Text lines until main() has read --log-format.
Logger log_line = stderr_logger();

std::string ban_report(const Moderation::LoadReport& report, const std::string& path) {
    return "bans: " + std::to_string(report.loaded) + " from " + path +
           (report.skipped != 0 ? ", " + std::to_string(report.skipped) + " damaged lines skipped" : "");
}

std::string filter_report(const WordFilter::LoadReport& report, const Options& options) {
    return "filter: " + std::to_string(report.terms) + " terms from " + options.filter_file +
           (options.filter_allow_file.empty()
                ? ""
                : ", " + std::to_string(report.allowed) + " allowed words from " + options.filter_allow_file) +
           (report.skipped != 0
                ? ", " + std::to_string(report.skipped) + " lines without letters or digits, or too long, skipped"
                : "");
}

// Each connection takes a descriptor; lift the soft limit to the hard one.
void raise_fd_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Prints a join token for the request; 1 when the key file is unusable.
int print_token(const TokenRequest& request) {
    std::string error;
    const std::optional<TokenVerifier> verifier = TokenVerifier::from_key_file(request.key_file, &error);
    if (!verifier) {
        std::fprintf(stderr, "quav_chat_server: %s\n", error.c_str());
        return 1;
    }
    TokenClaims claims;
    claims.sub = request.sub;
    claims.nick = request.nick;
    claims.channels = request.channels;
    claims.exp = SystemClock().unix_seconds() + request.ttl_s;
    std::printf("%s\n", verifier->mint(claims).c_str());
    return 0;
}

// Loads the history file, when there is one; false when it cannot be used.
bool open_history(const Options& options, HistoryStore& history) {
    if (options.history_file.empty()) {
        return true;
    }
    const HistoryStore::OpenReport report = history.open(options.history_file);
    if (!report.ok) {
        log_line(LogLevel::error, "quav_chat_server: " + report.error);
        return false;
    }
    log_line("history: " + std::to_string(report.loaded) + " messages" +
             (report.channel_lines != 0 ? " and " + std::to_string(report.channel_lines) + " channel lines" : "") +
             " from " + options.history_file +
             (report.skipped != 0 ? ", " + std::to_string(report.skipped) + " damaged lines skipped" : "") +
             (report.deleted != 0 ? ", " + std::to_string(report.deleted) + " deleted" : "") +
             ", next id " + std::to_string(history.next_id()));
    return true;
}

// The join token keys, when tokens are asked for; false when the key file
// is unusable.
bool load_verifier(const Options& options, std::optional<TokenVerifier>* verifier) {
    if (options.auth_key_file.empty()) {
        return true;
    }
    std::string key_error;
    *verifier = TokenVerifier::from_key_file(options.auth_key_file, &key_error);
    if (!*verifier) {
        log_line(LogLevel::error, "quav_chat_server: " + key_error);
        return false;
    }
    log_line("auth: join tokens required, " + std::to_string((*verifier)->key_count()) + " key(s) from " +
             options.auth_key_file);
    return true;
}

// Certificates this close to their end are warned about at start and reload.
constexpr std::int64_t kExpiryWarningSeconds = 30 * 24 * 3600;

// Logs "TLS certificate PATH expires 2027-03-01T00:00:00Z (58 days)", a
// warning within kExpiryWarningSeconds.
void log_certificate_expiry(const TlsCredentials& tls) {
    const std::int64_t left = tls.not_after() - static_cast<std::int64_t>(std::time(nullptr));
    const std::string text = "TLS certificate " + tls.cert_path() + " expires " + iso_time(tls.not_after()) + " (" +
                             (left < 0 ? "already expired" : std::to_string(left / 86400) + " days") + ")";
    log_line(left < kExpiryWarningSeconds ? LogLevel::warning : LogLevel::info, text);
}

// The listeners and limits of the chat server; with --listen-tls the
// certificate into *tls, false when it does not load.
bool server_config(const Options& options, std::unique_ptr<TlsCredentials>* tls, ServerConfig* config) {
    config->listen = asio::ip::tcp::endpoint(asio::ip::make_address(options.listen_host), options.listen_port);
    config->listen_plain = options.listen_plain;
    if (options.listen_tls) {
        config->listen_tls =
            asio::ip::tcp::endpoint(asio::ip::make_address(options.listen_tls_host), options.listen_tls_port);
        *tls = std::make_unique<TlsCredentials>(options.tls_cert, options.tls_key);
        std::string tls_error;
        if (!(*tls)->load(&tls_error)) {
            log_line(LogLevel::error, "quav_chat_server: " + tls_error);
            return false;
        }
        log_certificate_expiry(**tls);
        config->tls = tls->get();
    }
    config->max_clients = options.max_clients;
    config->max_per_address = options.max_per_ip;
    config->max_new_per_address_minute = options.max_new_per_ip;
    config->ipv6_prefix = static_cast<unsigned>(options.ipv6_prefix);
    config->hello_timeout = std::chrono::seconds(options.hello_timeout_s);
    config->idle_timeout = std::chrono::seconds(options.idle_timeout_s);
    config->write_helpers = options.send_threads;
    config->proxy_protocol = options.proxy_protocol;
    config->proxy_from = options.proxy_from;
    return true;
}

struct ChosenBus {
    std::unique_ptr<RoomBus> bus;
    RedisBus* redis = nullptr; // the bus, when it is Redis's
    std::unique_ptr<LocalChannelBus> local_channels; // a single node's
    ChannelBus* channels = nullptr; // local_channels, or the Redis bus
};

// One node alone shares nothing; with --redis the room is every node's.
// false when the Redis password file is unusable.
bool choose_bus(const Options& options, asio::io_context& io, HistoryStore& history, ChosenBus* out) {
    ChosenBus& chosen = *out;
    if (options.redis_host.empty() && options.redis_socket.empty()) {
        chosen.bus = std::make_unique<LocalBus>(history);
        chosen.local_channels = std::make_unique<LocalChannelBus>(history);
        chosen.channels = chosen.local_channels.get();
        return true;
    }
    RedisBus::Config bus_config;
    if (!options.redis_password_file.empty()) {
        std::string error;
        std::optional<RedisCredentials> credentials = read_redis_credentials(options.redis_password_file, &error);
        if (!credentials) {
            log_line(LogLevel::error, "quav_chat_server: " + error);
            return false;
        }
        bus_config.redis.user = std::move(credentials->user);
        bus_config.redis.password = std::move(credentials->password);
    }
    bus_config.redis.host = options.redis_host;
    bus_config.redis.port = options.redis_port;
    bus_config.redis.unix_path = options.redis_socket;
    bus_config.node_id = options.node_id.empty() ? default_node_id() : options.node_id;
    bus_config.history = options.history;
    auto made = std::make_unique<RedisBus>(io, bus_config, log_line);
    chosen.redis = made.get();
    chosen.channels = made.get();
    chosen.bus = std::move(made);
    return true;
}

// The ban and filter files at start; false when one does not load.
bool load_policy_files(const Options& options, Moderation& moderation, WordFilter& filter) {
    moderation.set_ban_file(options.ban_file);
    if (!options.ban_file.empty()) {
        const Moderation::LoadReport report = moderation.load_bans();
        if (!report.ok) {
            log_line(LogLevel::error, "quav_chat_server: " + report.error);
            return false;
        }
        log_line(ban_report(report, options.ban_file));
    }
    filter.set_file(options.filter_file);
    filter.set_allow_file(options.filter_allow_file);
    if (options.filter_file.empty() && !options.filter_allow_file.empty()) {
        log_line(LogLevel::warning, "filter: no --filter-file, so the allowed words of " + options.filter_allow_file +
                                        " are not used");
    }
    if (!options.filter_file.empty()) {
        const WordFilter::LoadReport report = filter.load();
        if (!report.ok) {
            log_line(LogLevel::error, "quav_chat_server: " + report.error);
            return false;
        }
        log_line(filter_report(report, options));
    }
    return true;
}

// What loading one file again did: ok with what it loaded, or why not and
// what was kept.
struct ReloadPart {
    bool ok;
    std::string summary;
};
// Loads one file again; a file that does not load leaves what was loaded.
using Reloader = std::function<ReloadPart()>;

// The files an operator may edit while the server runs, in the order a
// reload takes them: one row for each that is configured.
std::vector<Reloader> reload_table(const Options& options, Moderation& moderation, WordFilter& filter,
                                   TlsCredentials* tls, std::optional<TokenVerifier>& verifier,
                                   RedisBus* redis_bus) {
    std::vector<Reloader> rows;
    if (!options.ban_file.empty()) {
        rows.push_back([&options, &moderation] {
            const Moderation::LoadReport report = moderation.load_bans();
            return ReloadPart{report.ok,
                              report.ok ? ban_report(report, options.ban_file) : report.error + ", bans kept"};
        });
    }
    if (tls != nullptr) {
        rows.push_back([tls] {
            std::string tls_error;
            const bool loaded = tls->load(&tls_error);
            if (loaded) {
                log_certificate_expiry(*tls);
            }
            return ReloadPart{loaded,
                              loaded ? "TLS certificate from " + tls->cert_path() : tls_error + ", certificate kept"};
        });
    }
    if (!options.filter_file.empty()) {
        rows.push_back([&options, &filter] {
            const WordFilter::LoadReport report = filter.load();
            return ReloadPart{report.ok, report.ok ? filter_report(report, options)
                                                   : report.error + ", " + std::to_string(filter.terms()) +
                                                         " terms kept"};
        });
    }
    if (verifier) {
        // New keys take effect for the next hello; a bad file keeps the old.
        rows.push_back([&options, &verifier] {
            std::string key_error;
            std::optional<TokenVerifier> fresh = TokenVerifier::from_key_file(options.auth_key_file, &key_error);
            if (!fresh) {
                return ReloadPart{false, key_error + ", auth keys kept"};
            }
            *verifier = std::move(*fresh);
            return ReloadPart{true,
                              std::to_string(verifier->key_count()) + " auth key(s) from " + options.auth_key_file};
        });
    }
    if (redis_bus != nullptr && !options.redis_password_file.empty()) {
        // A new password reconnects at once; a bad file keeps the old one.
        rows.push_back([&options, redis_bus] {
            std::string error;
            const std::optional<RedisCredentials> fresh = read_redis_credentials(options.redis_password_file, &error);
            if (!fresh) {
                return ReloadPart{false, error + ", Redis password kept"};
            }
            const bool changed = redis_bus->set_credentials(fresh->user, fresh->password);
            return ReloadPart{true, "Redis password from " + options.redis_password_file +
                                        (changed ? ", changed: reconnecting" : ", unchanged")};
        });
    }
    return rows;
}

// "players online: N", the service manager's status line while serving.
std::string players_status(ChatServer& server) {
    return "players online: " + std::to_string(server.room().online());
}

// Walks the table, for SIGHUP and the admin reload alike, logs what it did,
// and tells the service manager that it reloads and when it is done.
AdminCommands::ReloadResult reload_all(const std::vector<Reloader>& rows, ServiceNotifier& notifier,
                                       ChatServer& server) {
    notifier.reloading();
    AdminCommands::ReloadResult result;
    for (const Reloader& row : rows) {
        const ReloadPart part = row();
        result.ok = result.ok && part.ok;
        result.summary += (result.summary.empty() ? "" : "; ") + part.summary;
    }
    if (result.summary.empty()) {
        result.summary = "nothing to reload";
    }
    log_line(result.ok ? LogLevel::info : LogLevel::warning, "reload: " + result.summary);
    notifier.ready(players_status(server));
    return result;
}

// The admin socket and the metrics endpoint, when configured.
struct SideDoors {
    std::unique_ptr<AdminSocket> admin;
    std::unique_ptr<MetricsEndpoint> metrics;

    void stop() {
        if (admin) {
            admin->stop();
        }
        if (metrics) {
            metrics->stop();
        }
    }
};

// Opens the side doors the options ask for; false when one cannot listen.
bool open_side_doors(const Options& options, asio::io_context& io, AdminCommands& commands,
                     MetricsEndpoint::Body metrics_body, MetricsEndpoint::Readiness readiness, SideDoors* doors) {
    std::string error;
    if (!options.admin_socket.empty()) {
        doors->admin = std::make_unique<AdminSocket>(
            io, options.admin_socket, [&commands](std::string_view line) { return commands.execute(line); },
            log_line);
        if (!doors->admin->start(&error)) {
            log_line(LogLevel::error, "quav_chat_server: " + error);
            return false;
        }
        log_line("admin socket " + options.admin_socket);
    }
    if (!options.metrics_host.empty()) {
        doors->metrics = std::make_unique<MetricsEndpoint>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address(options.metrics_host), options.metrics_port),
            std::move(metrics_body), std::move(readiness), log_line);
        if (!doors->metrics->start(&error)) {
            log_line(LogLevel::error, "quav_chat_server: " + error);
            return false;
        }
        const asio::ip::tcp::endpoint bound = doors->metrics->local_endpoint();
        log_line("metrics on " + address_port(bound.address().to_string(), bound.port()));
    }
    return true;
}

// Once the server listens: joins the cluster, and logs where it listens.
void announce_started(const Options& options, ChatServer& server, RedisBus* redis_bus) {
    if (redis_bus != nullptr) {
        // Until it has joined, the node serves its clients as a room of its own.
        redis_bus->start();
        log_line("cluster: node " + redis_bus->node_id() + " through Redis at " +
                 (options.redis_socket.empty() ? options.redis_host + ":" + std::to_string(options.redis_port)
                                               : options.redis_socket));
    }
    if (options.proxy_protocol) {
        std::string from;
        for (const Network& network : options.proxy_from) {
            from += (from.empty() ? " from " : ", ") + network.text;
        }
        log_line("every connection must begin with a PROXY protocol header" +
                 (from.empty() ? std::string(", from any peer (no --proxy-from)") : from));
    }
    if (options.listen_plain) {
        const asio::ip::tcp::endpoint bound = server.local_endpoint();
        log_line("listening on " + address_port(bound.address().to_string(), bound.port()));
    }
    if (options.listen_tls) {
        const asio::ip::tcp::endpoint bound = server.tls_local_endpoint();
        log_line("listening on " + address_port(bound.address().to_string(), bound.port()) + " (TLS)");
    }
}

// What /readyz answers: a node takes players once it listens, until it
// drains, and with --redis only while it is part of the cluster.
struct Readiness {
    bool started = false;
    bool draining = false;

    std::string why_not(const RedisBus* redis_bus) const {
        if (draining) {
            return "draining";
        }
        if (!started) {
            return "starting";
        }
        if (redis_bus != nullptr && !redis_bus->joined()) {
            return "apart from Redis";
        }
        return {};
    }
};

// The side doors stay open while the clients are told and closed, so that
// /readyz answers "draining" meanwhile; closed once the last connection is
// gone, or after kDrainLimit.
constexpr std::chrono::milliseconds kDrainPoll{50};
constexpr std::chrono::milliseconds kDrainLimit{3000};

void close_doors_when_drained(asio::steady_timer& timer, const ChatServer& server, SideDoors& doors,
                              std::chrono::milliseconds left) {
    if (server.connections() == 0 || left <= std::chrono::milliseconds(0)) {
        doors.stop();
        return;
    }
    timer.expires_after(kDrainPoll);
    timer.async_wait([&timer, &server, &doors, left](const asio::error_code& ec) {
        if (!ec) {
            close_doors_when_drained(timer, server, doors, left - kDrainPoll);
        }
    });
}

// The service manager's status line follows the players online, looked at
// every kStatusPeriod and sent when it changed.
constexpr std::chrono::seconds kStatusPeriod{5};

void keep_status_current(asio::steady_timer& timer, ChatServer& server, ServiceNotifier& notifier,
                         std::string sent) {
    timer.expires_after(kStatusPeriod);
    timer.async_wait([&timer, &server, &notifier, sent = std::move(sent)](const asio::error_code& ec) {
        if (ec) {
            return;
        }
        std::string now = players_status(server);
        if (now != sent) {
            notifier.status(now);
        }
        keep_status_current(timer, server, notifier, std::move(now));
    });
}

// SIGHUP reloads and waits for the next signal; SIGINT or SIGTERM stop.
// signals, reload and stop must outlive the loop.
void wait_for_signal(asio::signal_set& signals, const std::function<void()>& reload,
                     const std::function<void()>& stop) {
    signals.async_wait([&signals, &reload, &stop](const asio::error_code& ec, int signal_number) {
        if (ec) {
            return;
        }
        if (signal_number == SIGHUP) {
            log_line("SIGHUP: reloading");
            reload();
            wait_for_signal(signals, reload, stop);
            return;
        }
        log_line(std::string("shutting down on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
        stop();
    });
}

// The composition root: builds the history, the policy objects, the bus,
// the server and its side doors, hands each the references it needs, and
// runs the loop until a signal stops it.
int run(const Options& options) {
    log_line("quav_chat_server " QUAV_CHAT_SERVER_VERSION " starting with " + settings_text(options));
    HistoryStore history(options.history);
    std::optional<TokenVerifier> verifier;
    if (!open_history(options, history) || !load_verifier(options, &verifier)) {
        return 1;
    }
    asio::io_context io(1);
    SystemClock clock;
    ServerConfig config;
    std::unique_ptr<TlsCredentials> tls;
    if (!server_config(options, &tls, &config)) {
        return 1;
    }
    RoomConfig room_config;
    room_config.auth = verifier ? &*verifier : nullptr;
    ChosenBus bus;
    if (!choose_bus(options, io, history, &bus)) {
        return 1;
    }
    const ChannelDirectory directory(options.public_channels, options.channel_prefixes);
    room_config.channel_bus = bus.channels;
    room_config.directory = &directory;
    Moderation moderation(clock);
    moderation.set_ipv6_prefix(static_cast<unsigned>(options.ipv6_prefix));
    WordFilter filter;
    Counters counters;
    ReportLog reports;
    reports.set_file(options.report_file);
    BlockList blocks;
    blocks.set_file(options.block_file);
    const RoomPolicy policy{moderation, filter, counters, &reports, &blocks};
    ChatServer server(io, config, room_config, policy, *bus.bus, clock, log_line);
    // In a cluster Redis keeps blocks and reports; the block file is then
    // this node's copy (redis_blocks.h).
    std::optional<RedisBlocks> shared_blocks;
    std::optional<RedisReports> shared_reports;
    if (bus.redis != nullptr) {
        shared_blocks.emplace(
            *bus.redis, blocks, [&server](const std::string& nick) { return server.room().account_identity(nick); },
            log_line);
        shared_reports.emplace(*bus.redis, reports, log_line);
    }
    if (!load_policy_files(options, moderation, filter)) {
        return 1;
    }
    if (const BlockList::LoadReport loaded = blocks.load(); !loaded.ok) {
        log_line(LogLevel::error, "quav_chat_server: " + loaded.error);
        return 1;
    } else if (!options.block_file.empty()) {
        log_line("blocks: " + std::to_string(loaded.loaded) + " from " + options.block_file +
                 (loaded.skipped != 0 ? ", " + std::to_string(loaded.skipped) + " damaged lines skipped" : ""));
    }

    const std::vector<Reloader> reloaders = reload_table(options, moderation, filter, tls.get(), verifier, bus.redis);
    ServiceNotifier notifier(log_line);
    AdminCommands commands(server.room(), moderation, counters, log_line,
                           [&reloaders, &notifier, &server] { return reload_all(reloaders, notifier, server); });
    const std::int64_t started_ms = clock.monotonic_ms();
    const MetricsEndpoint::Body metrics_body = [&, started_ms] {
        Gauges gauges;
        gauges.connections = server.connections();
        gauges.users = server.room().online();
        gauges.history_messages = bus.bus->history_size();
        gauges.uptime_seconds = (clock.monotonic_ms() - started_ms) / 1000;
        gauges.version = QUAV_CHAT_SERVER_VERSION;
        gauges.process = read_process_figures();
        if (bus.redis != nullptr) {
            gauges.redis_up = bus.redis->joined();
            gauges.cluster_nodes = 1 + bus.redis->peer_count();
        }
        if (tls != nullptr) {
            gauges.certificate_expiry = tls->not_after();
        }
        return render_metrics(counters, gauges);
    };
    Readiness readiness;
    SideDoors doors;
    std::string error;
    if (!open_side_doors(options, io, commands, metrics_body,
                         [&readiness, &bus] { return readiness.why_not(bus.redis); }, &doors)) {
        return 1;
    }
    if (!server.start(&error)) {
        log_line(LogLevel::error, "quav_chat_server: " + error);
        return 1;
    }
    announce_started(options, server, bus.redis);
    readiness.started = true;
    // Every listener and the admin socket are up: "systemctl start" returns,
    // and "systemctl reload" finds the socket.
    notifier.ready(players_status(server));
    asio::steady_timer status_timer(io);
    keep_status_current(status_timer, server, notifier, players_status(server));

    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    const std::function<void()> reload = [&reloaders, &notifier, &server] { reload_all(reloaders, notifier, server); };
    asio::steady_timer drain_timer(io);
    const std::function<void()> stop = [&] {
        readiness.draining = true;
        notifier.stopping("draining, " + players_status(server));
        status_timer.cancel();
        server.shutdown();
        if (bus.redis != nullptr) {
            bus.redis->shut_down();
        }
        close_doors_when_drained(drain_timer, server, doors, kDrainLimit);
    };
    wait_for_signal(signals, reload, stop);
    io.run();
    history.close();
    log_line("stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "admin") {
        std::signal(SIGPIPE, SIG_IGN);
        return run_admin_client(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && args.front() == "cert-fingerprint") {
        if (args.size() != 2) {
            std::fprintf(stderr, "usage: quav_chat_server cert-fingerprint PATH\n");
            return 2;
        }
        std::string error;
        const std::string fingerprint = certificate_fingerprint(args[1], &error);
        if (fingerprint.empty()) {
            std::fprintf(stderr, "quav_chat_server: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", fingerprint.c_str());
        return 0;
    }
    const ParsedArgs parsed = parse_command_line(args);
    switch (parsed.action) {
    case ParsedArgs::Action::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case ParsedArgs::Action::version:
        std::printf("quav_chat_server %s\n", QUAV_CHAT_SERVER_VERSION);
        return 0;
    case ParsedArgs::Action::error:
        std::fprintf(stderr, "quav_chat_server: %s\nTry 'quav_chat_server --help'.\n", parsed.error.c_str());
        return 2;
    case ParsedArgs::Action::token:
        return print_token(parsed.token);
    case ParsedArgs::Action::run:
        break;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN); // until the event loop handles it
    raise_fd_limit();
    log_line = stderr_logger(parsed.options.log_format);
    return run(parsed.options);
}
