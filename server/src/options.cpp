#include "options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

namespace quav_server {

namespace {

constexpr std::size_t kMaxTokenTtl = 31536000; // a year

// The options that take a whole number, with its bounds.
struct NumberOption {
    const char* name;
    std::size_t lo, hi;
    std::size_t Options::*field;
};
constexpr NumberOption kNumberOptions[] = {
    {"--history", 0, 100000, &Options::history},
    {"--max-clients", 1, 1000000, &Options::max_clients},
    {"--max-per-ip", 1, 1000000, &Options::max_per_ip},
    {"--max-new-per-ip", 1, 60000, &Options::max_new_per_ip},
    {"--hello-timeout", 1, 3600, &Options::hello_timeout_s},
    {"--idle-timeout", 1, 86400, &Options::idle_timeout_s},
    {"--send-threads", 0, 64, &Options::send_threads},
};

const NumberOption* number_option(const std::string& name) {
    for (const NumberOption& option : kNumberOptions) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// A decimal number from lo to hi, nothing else.
std::optional<std::size_t> read_number(const std::string& text, std::size_t lo, std::size_t hi) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) {
        return std::nullopt;
    }
    return value;
}

// "IPV4:PORT" into *host and *port.
bool read_endpoint(const std::string& text, std::string* host_out, std::uint16_t* port_out) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = text.substr(0, colon);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return false;
    }
    const std::optional<std::size_t> port = read_number(text.substr(colon + 1), 0, 65535);
    if (!port) {
        return false;
    }
    *host_out = host;
    *port_out = static_cast<std::uint16_t>(*port);
    return true;
}

// --redis: "IPV4:PORT", or a Unix socket's path (anything with a '/').
bool read_redis(const std::string& text, Options* options) {
    if (text.find('/') != std::string::npos) {
        options->redis_socket = text;
        options->redis_host.clear();
        return true;
    }
    std::string host;
    std::uint16_t port = 0;
    if (!read_endpoint(text, &host, &port) || port == 0) {
        return false;
    }
    options->redis_host = host;
    options->redis_port = port;
    options->redis_socket.clear();
    return true;
}

// A node id names Redis keys and shows in logs: letters, digits, '.', '_'
// and '-'.
constexpr std::size_t kNodeIdMax = 64;
bool node_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::string range_text(std::size_t lo, std::size_t hi) {
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Splits "--name=VALUE" into name and value; the value is nullopt without "=".
std::optional<std::string> split_value(std::string* name) {
    const std::size_t eq = name->find('=');
    if (!name->starts_with("--") || eq == std::string::npos) {
        return std::nullopt;
    }
    std::string value = name->substr(eq + 1);
    name->resize(eq);
    return value;
}

ParsedArgs parse_token_args(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    parsed.action = ParsedArgs::Action::token;
    const auto fail = [&parsed](std::string message) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = std::move(message);
        return parsed;
    };
    bool has_ttl = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value = split_value(&name);
        if (name != "--key-file" && name != "--sub" && name != "--nick" && name != "--ttl") {
            return fail("token: unknown argument '" + args[i] + "'");
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return fail("token: " + name + " needs a value");
            }
            value = args[++i];
        }
        if (name == "--key-file") {
            parsed.token.key_file = *value;
        } else if (name == "--sub") {
            parsed.token.sub = *value;
        } else if (name == "--nick") {
            parsed.token.nick = *value;
        } else {
            const std::optional<std::size_t> ttl = read_number(*value, 1, kMaxTokenTtl);
            if (!ttl) {
                return fail("token: --ttl wants " + range_text(1, kMaxTokenTtl) + " seconds, got '" + *value + "'");
            }
            parsed.token.ttl_s = static_cast<std::int64_t>(*ttl);
            has_ttl = true;
        }
    }
    if (parsed.token.key_file.empty() || parsed.token.sub.empty() || !has_ttl) {
        return fail("token needs --key-file PATH, --sub ID (not empty), --nick NICK and --ttl SECONDS");
    }
    return parsed;
}

} // namespace

std::string default_node_id() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "node");
    }
    std::string id = host;
    for (char& c : id) {
        c = node_id_char(c) ? c : '_';
    }
    id = id.substr(0, kNodeIdMax - 12);
    return id + "-" + std::to_string(getpid());
}

std::string default_listen_host() {
    in_addr address{};
    return inet_pton(AF_INET, QUAV_SERVER_HOST, &address) == 1 ? QUAV_SERVER_HOST : "0.0.0.0";
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "token") {
        return parse_token_args(args);
    }
    ParsedArgs parsed;
    const auto fail = [&parsed](std::string message) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = std::move(message);
        return parsed;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (name == "--help" || name == "-h") {
            parsed.action = ParsedArgs::Action::help;
            return parsed;
        }
        if (name == "--version") {
            parsed.action = ParsedArgs::Action::version;
            return parsed;
        }
        std::optional<std::string> value = split_value(&name);
        if (name == "--proxy-protocol") {
            if (value && *value != "true" && *value != "false") {
                return fail("--proxy-protocol takes no value, or true or false, got '" + *value + "'");
            }
            parsed.options.proxy_protocol = !value || *value == "true";
            continue;
        }
        // Options whose value is a file's path.
        const std::pair<const char*, std::string*> paths[] = {
            {"--history-file", &parsed.options.history_file},
            {"--admin-socket", &parsed.options.admin_socket},
            {"--ban-file", &parsed.options.ban_file},
            {"--filter-file", &parsed.options.filter_file},
            {"--config", &parsed.options.config_file},
            {"--auth-key-file", &parsed.options.auth_key_file},
            {"--tls-cert", &parsed.options.tls_cert},
            {"--tls-key", &parsed.options.tls_key},
        };
        std::string* path = nullptr;
        for (const auto& [path_name, field] : paths) {
            path = name == path_name ? field : path;
        }
        const NumberOption* number = number_option(name);
        const bool cluster = name == "--redis" || name == "--node-id";
        if (path == nullptr && number == nullptr && !cluster && name != "--listen" && name != "--listen-tls" &&
            name != "--metrics") {
            return fail("unknown argument '" + args[i] + "'");
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return fail(name + " needs a value");
            }
            value = args[++i];
        }
        if (name == "--listen" || name == "--listen-tls" || name == "--metrics") {
            Options& o = parsed.options;
            const bool listen = name == "--listen";
            const bool tls = name == "--listen-tls";
            if (!read_endpoint(*value, listen ? &o.listen_host : tls ? &o.listen_tls_host : &o.metrics_host,
                               listen ? &o.listen_port : tls ? &o.listen_tls_port : &o.metrics_port)) {
                return fail(name + " wants IPV4:PORT (port 0 to 65535), got '" + *value + "'");
            }
            o.listen_set = o.listen_set || listen;
            o.listen_tls = o.listen_tls || tls;
        } else if (name == "--redis") {
            if (!read_redis(*value, &parsed.options)) {
                return fail("--redis wants IPV4:PORT (port 1 to 65535) or a Unix socket path, got '" + *value + "'");
            }
        } else if (name == "--node-id") {
            if (value->empty() || value->size() > kNodeIdMax ||
                !std::all_of(value->begin(), value->end(), node_id_char)) {
                return fail("--node-id wants 1 to " + std::to_string(kNodeIdMax) +
                            " letters, digits, '.', '_' or '-', got '" + *value + "'");
            }
            parsed.options.node_id = *value;
        } else if (path != nullptr) {
            if (value->empty()) {
                return fail(name + " needs a path");
            }
            *path = *value;
        } else {
            const std::optional<std::size_t> read = read_number(*value, number->lo, number->hi);
            if (!read) {
                return fail(name + " wants " + range_text(number->lo, number->hi) + ", got '" + *value + "'");
            }
            parsed.options.*number->field = *read;
        }
    }
    return parsed;
}

ParsedArgs settle_options(ParsedArgs parsed) {
    Options& o = parsed.options;
    if (parsed.action != ParsedArgs::Action::run) {
        return parsed;
    }
    const bool credentials = !o.tls_cert.empty() && !o.tls_key.empty();
    const bool any_credential = !o.tls_cert.empty() || !o.tls_key.empty();
    if ((o.listen_tls && !credentials) || (!o.listen_tls && any_credential)) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = o.listen_tls ? "--listen-tls needs --tls-cert and --tls-key"
                                    : "--tls-cert and --tls-key need --listen-tls";
        return parsed;
    }
    const bool redis = !o.redis_host.empty() || !o.redis_socket.empty();
    if (redis && !o.history_file.empty()) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = "--history-file is for a single node; with --redis the history is kept in Redis";
        return parsed;
    }
    if (!redis && !o.node_id.empty()) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = "--node-id names a node of a cluster and needs --redis";
        return parsed;
    }
    // A TLS listener alone serves no plain connections unless asked to.
    o.listen_plain = o.listen_set || !o.listen_tls;
    return parsed;
}

std::string usage_text() {
    const Options defaults;
    return "usage: quav_chat_server [options]\n"
           "       quav_chat_server admin --socket PATH COMMAND [ARGUMENTS...]\n"
           "       quav_chat_server cert-fingerprint PATH\n"
           "\n"
           "Chat server speaking newline-delimited JSON over TCP: one room, every\n"
           "line sent to everyone connected.\n"
           "\n"
           "  --listen ADDR:PORT   IPv4 address and port to listen on (default " +
           defaults.listen_host + ":" + std::to_string(defaults.listen_port) +
           ");\n"
           "                       port 0 picks a free one\n"
           "  --listen-tls ADDR:PORT  serve TLS 1.2/1.3 on ADDR:PORT too (alone without\n"
           "                       --listen); SIGHUP reloads the certificate and key\n"
           "  --tls-cert PATH      the TLS certificate chain (PEM), for --listen-tls;\n"
           "                       'cert-fingerprint PATH' prints the clients' pin\n"
           "  --tls-key PATH       the certificate's private key (PEM)\n"
           "  --history N          recent messages sent to a joining client (default " +
           std::to_string(defaults.history) +
           ")\n"
           "  --history-file PATH  append every message to PATH as JSON lines and reload\n"
           "                       it at start, so history and ids survive a restart\n"
           "                       (default: history kept in memory only)\n"
           "  --max-clients N      connections served at once; more are refused (default " +
           std::to_string(defaults.max_clients) +
           ")\n"
           "  --max-per-ip N       connections at once from one IP address (default " +
           std::to_string(defaults.max_per_ip) +
           ")\n"
           "  --max-new-per-ip N   new connections a minute from one IP address\n"
           "                       (default " +
           std::to_string(defaults.max_new_per_ip) +
           ")\n"
           "  --hello-timeout S    close a connection that has not sent its hello\n"
           "                       within S seconds (default " +
           std::to_string(defaults.hello_timeout_s) +
           ")\n"
           "  --idle-timeout S     close a connection after S seconds without a line\n"
           "                       (default " +
           std::to_string(defaults.idle_timeout_s) +
           "; keep it above the client's 15 s ping)\n"
           "  --send-threads N     helper threads that share the sends of a large write\n"
           "                       round with the loop thread, 0 to 64 (default " +
           std::to_string(defaults.send_threads) +
           ")\n"
           "  --admin-socket PATH  take moderation commands on a Unix socket at PATH,\n"
           "                       mode 0600 (see 'quav_chat_server admin --help')\n"
           "  --ban-file PATH      keep bans in PATH across restarts (default: in memory)\n"
           "  --filter-file PATH   mask the terms listed in PATH (UTF-8, one a line,\n"
           "                       # comments) in chat and refuse them in nicknames;\n"
           "                       SIGHUP reloads it (default: no filter)\n"
           "  --metrics ADDR:PORT  serve /metrics (Prometheus text) and /healthz over\n"
           "                       HTTP on ADDR:PORT (default: none)\n"
           "  --config PATH        read options from PATH, \"key = value\" lines named\n"
           "                       like the long options; the command line wins\n"
           "  --auth-key-file PATH require a join token signed with a key of PATH (one\n"
           "                       key per line, two while rotating; at least 32 bytes\n"
           "                       each) in every hello; the nickname comes from it\n"
           "  --proxy-protocol     every connection begins with a PROXY protocol header\n"
           "                       (v1 or v2, HAProxy's send-proxy) from a load balancer;\n"
           "                       the client's address it names counts for limits,\n"
           "                       bans and logs. Only the balancer may reach the port\n"
           "  --redis ADDR:PORT    join a cluster of nodes sharing one room through the\n"
           "                       Redis at this IPv4 address and port, or at a Unix\n"
           "                       socket PATH (a value with a '/'); the history is\n"
           "                       kept there, so no --history-file (default: none)\n"
           "  --node-id NAME       this node's name in the cluster, for --redis: letters,\n"
           "                       digits, '.', '_', '-' (default: HOST-PID)\n"
           "  --version            print the version and exit\n"
           "  --help               print this text and exit\n"
           "\n"
           "usage: quav_chat_server token --key-file PATH --sub ID --nick NICK --ttl SECONDS\n"
           "\n"
           "Prints a join token for account ID with nickname NICK, valid for SECONDS\n"
           "(1 to 31536000), signed with the first key of PATH.\n"
           "\n"
           "Logs to stderr, each line after a UTC timestamp, never message texts.\n"
           "Prints \"listening on ADDR:PORT\" once it accepts connections. SIGINT\n"
           "or SIGTERM tell everyone and stop it within 2 s; SIGHUP reloads its\n"
           "files. Bad arguments exit with status 2, an unusable key file with 1.\n";
}

} // namespace quav_server
