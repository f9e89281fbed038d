#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <limits>
#include <optional>

namespace quav_server {

namespace {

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

std::string range_text(std::size_t lo, std::size_t hi) {
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

} // namespace

ParsedArgs parse_args(const std::vector<std::string>& args) {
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
        std::optional<std::string> value;
        if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Options whose value is a file's path.
        const std::pair<const char*, std::string*> paths[] = {
            {"--history-file", &parsed.options.history_file},
            {"--admin-socket", &parsed.options.admin_socket},
            {"--ban-file", &parsed.options.ban_file},
            {"--config", &parsed.options.config_file},
        };
        std::string* path = nullptr;
        for (const auto& [path_name, field] : paths) {
            path = name == path_name ? field : path;
        }
        const NumberOption* number = number_option(name);
        if (path == nullptr && number == nullptr && name != "--listen" && name != "--metrics") {
            return fail("unknown argument '" + args[i] + "'");
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return fail(name + " needs a value");
            }
            value = args[++i];
        }
        if (name == "--listen" || name == "--metrics") {
            Options& o = parsed.options;
            const bool listen = name == "--listen";
            if (!read_endpoint(*value, listen ? &o.listen_host : &o.metrics_host,
                               listen ? &o.listen_port : &o.metrics_port)) {
                return fail(name + " wants IPV4:PORT (port 0 to 65535), got '" + *value + "'");
            }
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

std::string usage_text() {
    const Options defaults;
    return "usage: quav_chat_server [options]\n"
           "       quav_chat_server admin --socket PATH COMMAND [ARGUMENTS...]\n"
           "\n"
           "Chat server speaking newline-delimited JSON over TCP: one room, every\n"
           "line sent to everyone connected.\n"
           "\n"
           "  --listen ADDR:PORT   IPv4 address and port to listen on (default " +
           defaults.listen_host + ":" + std::to_string(defaults.listen_port) +
           ");\n"
           "                       port 0 picks a free one\n"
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
           "  --admin-socket PATH  take moderation commands on a Unix socket at PATH,\n"
           "                       mode 0600 (see 'quav_chat_server admin --help')\n"
           "  --ban-file PATH      keep bans in PATH across restarts (default: in memory)\n"
           "  --metrics ADDR:PORT  serve /metrics (Prometheus text) and /healthz over\n"
           "                       HTTP on ADDR:PORT (default: none)\n"
           "  --config PATH        read options from PATH, \"key = value\" lines named\n"
           "                       like the long options; the command line wins\n"
           "  --version            print the version and exit\n"
           "  --help               print this text and exit\n"
           "\n"
           "Logs to stderr, each line after a UTC timestamp, never message texts.\n"
           "Prints \"listening on ADDR:PORT\" once it accepts connections. SIGINT\n"
           "or SIGTERM tell everyone and stop it within 2 s; SIGHUP reloads its\n"
           "files. Bad arguments exit with status 2.\n";
}

} // namespace quav_server
