#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <limits>
#include <optional>

namespace quav_server {

namespace {

constexpr std::size_t kMaxHistory = 100000;
constexpr std::size_t kMaxClients = 1000000;
constexpr std::size_t kMaxIdleTimeout = 86400;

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

bool read_listen(const std::string& text, Options* options) {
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
    options->listen_host = host;
    options->listen_port = static_cast<std::uint16_t>(*port);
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
        if (name != "--listen" && name != "--history" && name != "--history-file" && name != "--max-clients" &&
            name != "--idle-timeout") {
            return fail("unknown argument '" + args[i] + "'");
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return fail(name + " needs a value");
            }
            value = args[++i];
        }
        if (name == "--listen") {
            if (!read_listen(*value, &parsed.options)) {
                return fail("--listen wants IPV4:PORT (port 0 to 65535), got '" + *value + "'");
            }
        } else if (name == "--history-file") {
            if (value->empty()) {
                return fail("--history-file needs a path");
            }
            parsed.options.history_file = *value;
        } else {
            struct Bounds {
                std::size_t lo, hi;
                std::size_t* field;
            };
            const Bounds bounds = name == "--history"       ? Bounds{0, kMaxHistory, &parsed.options.history}
                                  : name == "--max-clients" ? Bounds{1, kMaxClients, &parsed.options.max_clients}
                                                            : Bounds{1, kMaxIdleTimeout, &parsed.options.idle_timeout_s};
            const std::optional<std::size_t> number = read_number(*value, bounds.lo, bounds.hi);
            if (!number) {
                return fail(name + " wants " + range_text(bounds.lo, bounds.hi) + ", got '" + *value + "'");
            }
            *bounds.field = *number;
        }
    }
    return parsed;
}

std::string usage_text() {
    const Options defaults;
    return "usage: quav_chat_server [options]\n"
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
           "  --idle-timeout S     close a connection after S seconds without input\n"
           "                       (default " +
           std::to_string(defaults.idle_timeout_s) +
           "; keep it above the client's 15 s ping)\n"
           "  --version            print the version and exit\n"
           "  --help               print this text and exit\n"
           "\n"
           "Logs to stderr, each line after a UTC timestamp, never message texts.\n"
           "Prints \"listening on ADDR:PORT\" once it accepts connections. SIGINT\n"
           "or SIGTERM tell everyone and stop it within 2 s; SIGHUP reloads its\n"
           "files. Bad arguments exit with status 2.\n";
}

} // namespace quav_server
