/*
 * Turns command-line arguments into Options, driven by the table kOptions, whose rows say how a
 * value is read and, through pointers to members, where it is stored. parse_args looks each
 * argument up there and lets apply check and store it; the help text, the settings line and the
 * config file's key check use the same rows, so they follow a change of the table. settle_options
 * then checks options against each other and derives listen_plain, which settings_text reads, so
 * it has to run in between. Bad input comes back as an error action with a message. The token
 * subcommand has its own parser beside the table.
 */
#include "options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

#include "hygiene.h"

namespace quav_server {

namespace {

constexpr std::size_t kMaxTokenTtl = 31536000; // a year

// A decimal number from lo to hi, nothing else.
std::optional<std::size_t> read_number(const std::string& text, std::size_t lo, std::size_t hi) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no blank and no sign for an unsigned type and reports overflow in ec. It
    // stops at the first non-digit, which the test of ptr catches: "12x" reads 12 and leaves ptr
    // at the x. Leading zeros are accepted, so "007" is 7.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) {
        return std::nullopt;
    }
    return value;
}

// "IPV4:PORT" or "[IPV6]:PORT" into *host (without the brackets) and *port.
bool read_endpoint(const std::string& text, std::string* host_out, std::uint16_t* port_out) {
    // The last colon parts host and port, as an IPv6 address has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080". Without brackets "::1:80" gives the host "::1", which is then
    // tried as IPv4 and refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = text.substr(0, colon);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    in_addr address{};
    in6_addr address6{};
    // Only numeric addresses pass; a host name is refused here and never looked up.
    if (bracketed ? inet_pton(AF_INET6, host.c_str(), &address6) != 1
                  : inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return false;
    }
    // Port 0 is accepted, since a listener may ask for a free port; a caller that needs a real
    // port has to refuse 0 itself, as read_redis does. The outputs are written only after this
    // last check, so a failed read leaves them as they were.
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
    // Read into locals, so that a refused value leaves the options untouched.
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
    // Plain ASCII ranges rather than isalnum, so the locale has no say and the bytes of a UTF-8
    // character are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// "ID=NAME" of --channel and --channel-prefix into the row's list; an error
// message, empty when done.
std::string read_channel_name(const OptionRow& row, const std::string& value, Options* options) {
    // The first '=' parts id and name, so a name may hold more of them: "trade=a=b" is the id
    // "trade" with the name "a=b". Without one the entry stays empty and the check below refuses
    // it.
    const std::size_t eq = value.find('=');
    ChannelName entry;
    if (eq != std::string::npos) {
        entry = {value.substr(0, eq), value.substr(eq + 1)};
    }
    // The row decides which rule the id must meet, as --channel and --channel-prefix share this
    // reader.
    const bool id_ok = row.prefix ? is_channel_prefix(entry.id) : is_channel_id(entry.id);
    if (eq == std::string::npos || !id_ok || entry.name.empty() || entry.name.size() > kChannelNameMaxBytes ||
        !is_utf8(entry.name) || clean_text(entry.name) != entry.name) {
        return std::string(row.name) + " wants " + row.value + " (" + (row.prefix ? "PREFIX" : "ID") +
               ": 1 to 64 of a-z 0-9 : _ -; NAME: 1 to 95 bytes of UTF-8 without control characters), got '" +
               value + "'";
    }
    std::vector<ChannelName>& names = options->*row.names;
    // An id given again gets the new name in its old place and adds no row. This comes before the
    // limit check, so that renaming still works when the list is full.
    const auto same = std::find_if(names.begin(), names.end(), [&](const ChannelName& n) { return n.id == entry.id; });
    if (same != names.end()) {
        same->name = std::move(entry.name);
        return {};
    }
    // A row.most of 0 means no limit.
    if (row.most != 0 && names.size() == row.most) {
        return std::string(row.name) + ": at most " + std::to_string(row.most) + " of them";
    }
    names.push_back(std::move(entry));
    return {};
}

std::string range_text(std::size_t lo, std::size_t hi) {
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Splits "--name=VALUE" into name and value; the value is nullopt without "=".
std::optional<std::string> split_value(std::string* name) {
    const std::size_t eq = name->find('=');
    // Only long options are split, so "-h=1" stays whole. "--ttl=60" leaves "--ttl" in *name and
    // returns "60"; "--channel=trade=x" is cut at the first '=' and returns "trade=x". "--sub="
    // returns an empty text, which is a value, unlike nullopt, which sends the caller to the next
    // argument.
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
    // Returns a copy of parsed with what was read so far, its action turned to error; callers go
    // by the action before they use the rest.
    const auto fail = [&parsed](std::string message) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = std::move(message);
        return parsed;
    };
    // Tells whether --ttl was given at all, so that the check at the end need not read a meaning
    // into ttl_s.
    bool has_ttl = false;
    // Starts at 1, as args[0] is the word "token" itself. An option given twice keeps its last
    // value, except --channel, which adds to the list each time.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value = split_value(&name);
        if (name != "--key-file" && name != "--sub" && name != "--nick" && name != "--ttl" && name != "--channel") {
            return fail("token: unknown argument '" + args[i] + "'");
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return fail("token: " + name + " needs a value");
            }
            // The next argument is taken as it is, even when it begins with "--": "--sub --nick"
            // sets the account to "--nick". Moving i keeps it from being read as an option again.
            value = args[++i];
        }
        if (name == "--key-file") {
            parsed.token.key_file = *value;
        } else if (name == "--sub") {
            parsed.token.sub = *value;
        } else if (name == "--nick") {
            parsed.token.nick = *value;
        } else if (name == "--channel") {
            if (!is_channel_id(*value)) {
                return fail("token: --channel wants a channel id (1 to 64 of a-z 0-9 : _ -), got '" + *value + "'");
            }
            parsed.token.channels.push_back(*value);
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


using Kind = OptionRow::Kind;

// Every option of the server's command line, in the order --help lists them.
// "{}" in a help text stands for the option's default.
constexpr OptionRow kOptions[] = {
    {.name = "--listen", .value = "ADDR:PORT", .kind = Kind::endpoint, .host = &Options::listen_host,
     .port = &Options::listen_port, .flag = &Options::listen_set,
     .help = "address and port to listen on (default {});\n"
             "IPv6 in brackets, [::]:PORT for IPv6 and IPv4;\n"
             "port 0 picks a free one"},
    {.name = "--listen-tls", .value = "ADDR:PORT", .kind = Kind::endpoint, .host = &Options::listen_tls_host,
     .port = &Options::listen_tls_port, .flag = &Options::listen_tls,
     .help = "serve TLS 1.2/1.3 on ADDR:PORT too (alone without\n"
             "--listen); SIGHUP reloads the certificate and key"},
    {.name = "--tls-cert", .value = "PATH", .kind = Kind::path, .text = &Options::tls_cert,
     .help = "the TLS certificate chain (PEM), for --listen-tls;\n"
             "'cert-fingerprint PATH' prints the clients' pin"},
    {.name = "--tls-key", .value = "PATH", .kind = Kind::path, .text = &Options::tls_key,
     .help = "the certificate's private key (PEM)"},
    {.name = "--history", .value = "N", .kind = Kind::number, .number = &Options::history, .lo = 0, .hi = 100000,
     .help = "recent messages sent to a joining client (default {})"},
    {.name = "--history-file", .value = "PATH", .kind = Kind::path, .text = &Options::history_file,
     .help = "append every message to PATH as JSON lines and reload\n"
             "it at start, so history and ids survive a restart\n"
             "(default: history kept in memory only)"},
    {.name = "--max-clients", .value = "N", .kind = Kind::number, .number = &Options::max_clients, .lo = 1,
     .hi = 1000000, .help = "connections served at once; more are refused (default {})"},
    {.name = "--max-per-ip", .value = "N", .kind = Kind::number, .number = &Options::max_per_ip, .lo = 1,
     .hi = 1000000, .help = "connections at once from one IP address (default {})"},
    {.name = "--max-new-per-ip", .value = "N", .kind = Kind::number, .number = &Options::max_new_per_ip, .lo = 1,
     .hi = 60000,
     .help = "new connections a minute from one IP address\n"
             "(default {})"},
    {.name = "--ipv6-prefix", .value = "BITS", .kind = Kind::number, .number = &Options::ipv6_prefix, .lo = 32,
     .hi = 128,
     .help = "count an IPv6 client by its /BITS network for\n"
             "--max-per-ip, --max-new-per-ip and address bans,\n"
             "32 to 128 (default {}; 128: each address alone)"},
    {.name = "--hello-timeout", .value = "S", .kind = Kind::number, .number = &Options::hello_timeout_s, .lo = 1,
     .hi = 3600,
     .help = "close a connection that has not sent its hello\n"
             "within S seconds (default {})"},
    {.name = "--idle-timeout", .value = "S", .kind = Kind::number, .number = &Options::idle_timeout_s, .lo = 1,
     .hi = 86400,
     .help = "close a connection after S seconds without a line\n"
             "(default {}; keep it above the client's 15 s ping)"},
    {.name = "--send-threads", .value = "N", .kind = Kind::number, .number = &Options::send_threads, .lo = 0,
     .hi = 64,
     .help = "helper threads that share the sends of a large write\n"
             "round with the loop thread, 0 to 64 (default {})"},
    {.name = "--admin-socket", .value = "PATH", .kind = Kind::path, .text = &Options::admin_socket,
     .help = "take moderation commands on a Unix socket at PATH,\n"
             "mode 0600 (see 'quav_chat_server admin --help')"},
    {.name = "--ban-file", .value = "PATH", .kind = Kind::path, .text = &Options::ban_file,
     .help = "keep bans in PATH across restarts (default: in memory)"},
    {.name = "--filter-file", .value = "PATH", .kind = Kind::path, .text = &Options::filter_file,
     .help = "mask the terms listed in PATH (UTF-8, one a line,\n"
             "# comments) in chat and refuse them in nicknames;\n"
             "a line \"refuse:TERM\" refuses the chat line, one\n"
             "\"shadow:TERM\" shows it to its sender only; SIGHUP\n"
             "reloads it (default: no filter)"},
    {.name = "--filter-allow-file", .value = "PATH", .kind = Kind::path, .text = &Options::filter_allow_file,
     .help = "words that contain a term of --filter-file but are\n"
             "fine (\"然后\" beside the term \"然\"), same format;\n"
             "reloaded with it (default: none)"},
    {.name = "--report-file", .value = "PATH", .kind = Kind::path, .text = &Options::report_file,
     .help = "append player reports to PATH as JSON lines, each\n"
             "synced before it is acknowledged (default: the newest\n"
             "1000 in memory); with --redis those Redis cannot take"},
    {.name = "--block-file", .value = "PATH", .kind = Kind::path, .text = &Options::block_file,
     .help = "keep the players' blocks in PATH across restarts\n"
             "(default: in memory); with --redis this node's copy of\n"
             "the cluster's, which gives an empty Redis its blocks"},
    {.name = "--metrics", .value = "ADDR:PORT", .kind = Kind::endpoint, .host = &Options::metrics_host,
     .port = &Options::metrics_port,
     .help = "serve /metrics (Prometheus text), /healthz and\n"
             "/readyz over HTTP on ADDR:PORT (default: none)"},
    {.name = "--config", .value = "PATH", .kind = Kind::path, .text = &Options::config_file, .in_file = false,
     .help = "read options from PATH, \"key = value\" lines named\n"
             "like the long options; the command line wins"},
    {.name = "--auth-key-file", .value = "PATH", .kind = Kind::path, .text = &Options::auth_key_file,
     .help = "require a join token signed with a key of PATH (one\n"
             "key per line, two while rotating; at least 32 bytes\n"
             "each) in every hello; the nickname comes from it"},
    {.name = "--proxy-protocol", .kind = Kind::flag, .flag = &Options::proxy_protocol,
     .help = "every connection begins with a PROXY protocol header\n"
             "(v1 or v2, HAProxy's send-proxy) from a load balancer;\n"
             "the client's address it names counts for limits,\n"
             "bans and logs. Only the balancer may reach the port"},
    {.name = "--proxy-from", .value = "CIDR", .kind = Kind::network, .networks = &Options::proxy_from,
     .help = "with --proxy-protocol, accept connections (and their\n"
             "PROXY header) only from this range, e.g. 10.0.0.5/32\n"
             "or 2001:db8::/64; repeatable (default: any peer)"},
    {.name = "--redis", .value = "ADDR:PORT", .kind = Kind::redis,
     .help = "join a cluster of nodes sharing one room through the\n"
             "Redis at this IPv4 address and port, or at a Unix\n"
             "socket PATH (a value with a '/'); the history is\n"
             "kept there, so no --history-file (default: none)"},
    {.name = "--redis-password-file", .value = "PATH", .kind = Kind::path, .text = &Options::redis_password_file,
     .help = "authenticate to Redis with the password in PATH,\n"
             "or \"USER PASSWORD\" for an ACL user (AUTH on every\n"
             "connection); one line, readable by the server's\n"
             "user only, reread on SIGHUP (default: none)"},
    {.name = "--node-id", .value = "NAME", .kind = Kind::node_id, .text = &Options::node_id,
     .help = "this node's name in the cluster, for --redis: letters,\n"
             "digits, '.', '_', '-' (default: HOST-PID)"},
    {.name = "--channel", .value = "ID=NAME", .kind = Kind::channel, .names = &Options::public_channels,
     .most = kMaxPublicChannels,
     .help = "a public channel players join and leave, e.g.\n"
             "trade=交易; repeatable, at most 64"},
    {.name = "--channel-prefix", .value = "PREFIX=NAME", .kind = Kind::channel, .names = &Options::channel_prefixes,
     .prefix = true,
     .help = "the name shown for the game channels (from join\n"
             "tokens) whose ids begin with PREFIX, e.g. team:=队伍;\n"
             "repeatable (default: the id itself)"},
    {.name = "--log-format", .value = "FORMAT", .kind = Kind::log_format,
     .help = "text (a timestamp, the level, the event) or json\n"
             "(one object a line) (default text); under journald\n"
             "a line starts with its priority, <6> info, <4>\n"
             "warning, <3> error, and text has no timestamp"},
    {.name = "--version", .kind = Kind::version, .in_file = false, .help = "print the version and exit"},
    {.name = "--help", .alias = "-h", .kind = Kind::help, .in_file = false, .help = "print this text and exit"},
};

// The row named exactly name (or its alias), or null.
const OptionRow* row_named(std::string_view name) {
    // Names are compared whole, so an abbreviation such as "--hist" finds nothing. The pointer
    // returned points into the constant table and stays valid for the whole run.
    for (const OptionRow& row : kOptions) {
        if (name == row.name || (row.alias != nullptr && name == row.alias)) {
            return &row;
        }
    }
    return nullptr;
}

// Reads value into options as row says; an error message, empty when done.
std::string apply(const OptionRow& row, const std::string& value, Options* options) {
    // Each kind checks its value before it stores anything, so a refused value leaves the option
    // as it was. A kind uses only the member pointers its rows fill in: a path or node_id row
    // needs text, a number row number with lo and hi, an endpoint row host and port. A new row
    // without them would be dereferenced as a null member pointer here.
    switch (row.kind) {
    case Kind::endpoint:
        if (!read_endpoint(value, &(options->*row.host), &(options->*row.port))) {
            return std::string(row.name) + " wants IPV4:PORT or [IPV6]:PORT (port 0 to 65535), got '" + value + "'";
        }
        // The flag records that the endpoint was given, which its host cannot tell once there is a
        // default. --metrics has no flag and counts as given when its host is not empty.
        if (row.flag != nullptr) {
            options->*row.flag = true;
        }
        return {};
    case Kind::redis:
        if (!read_redis(value, options)) {
            return "--redis wants IPV4:PORT (port 1 to 65535) or a Unix socket path, got '" + value + "'";
        }
        return {};
    case Kind::node_id:
        if (value.empty() || value.size() > kNodeIdMax || !std::all_of(value.begin(), value.end(), node_id_char)) {
            return "--node-id wants 1 to " + std::to_string(kNodeIdMax) + " letters, digits, '.', '_' or '-', got '" +
                   value + "'";
        }
        options->*row.text = value;
        return {};
    case Kind::channel:
        return read_channel_name(row, value, options);
    case Kind::network: {
        // Every use adds one range, so repeated --proxy-from options widen the set of accepted
        // peers instead of replacing it.
        std::optional<Network> network = parse_network(value);
        if (!network) {
            return std::string(row.name) + " wants an IPv4 or IPv6 ADDRESS/PREFIX without host bits, got '" +
                   value + "'";
        }
        (options->*row.networks).push_back(std::move(*network));
        return {};
    }
    case Kind::log_format:
        if (value != "text" && value != "json") {
            return std::string(row.name) + " wants text or json, got '" + value + "'";
        }
        options->log_format = value == "json" ? LogFormat::json : LogFormat::text;
        return {};
    case Kind::path:
        // An empty path is refused because an empty text means "not set" to settle_options and
        // setting_of.
        if (value.empty()) {
            return std::string(row.name) + " needs a path";
        }
        options->*row.text = value;
        return {};
    case Kind::number: {
        // Both bounds are allowed: --ipv6-prefix takes 32 and 128, while 31 gets "--ipv6-prefix
        // wants a whole number from 32 to 128, got '31'".
        const std::optional<std::size_t> read = read_number(value, row.lo, row.hi);
        if (!read) {
            return std::string(row.name) + " wants " + range_text(row.lo, row.hi) + ", got '" + value + "'";
        }
        options->*row.number = *read;
        return {};
    }
    // parse_args deals with these kinds before it calls apply. They are listed without a default
    // label so that a compiler can warn when a new Kind has no case here.
    case Kind::flag:
    case Kind::help:
    case Kind::version:
        break;
    }
    return {};
}

// What "{}" in the row's help stands for.
std::string default_text(const OptionRow& row, const Options& defaults) {
    // Only numbers and endpoints have a default to show; for other kinds "{}" would be replaced by
    // nothing, so their help texts spell the default out.
    switch (row.kind) {
    case Kind::number:
        return std::to_string(defaults.*row.number);
    case Kind::endpoint:
        return defaults.*row.host + ":" + std::to_string(defaults.*row.port);
    default:
        return {};
    }
}

// A value of the settings line, double-quoted when it holds a blank, a quote
// or a backslash.
std::string setting_value(const std::string& value) {
    // Settings are joined by blanks, so a value with a blank has to be quoted to stay one item:
    // /srv/my bans becomes "/srv/my bans" with the quotes.
    if (value.find_first_of(" \t\"\\") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value) {
        // Quotes and backslashes both get a backslash in front, so a quote inside the value cannot
        // be taken for the closing one: a"b comes out as "a\"b".
        quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    return quoted + "\"";
}

// What row is set to in options, as the settings line shows it.
std::string setting_of(const OptionRow& row, const Options& options) {
    switch (row.kind) {
    case Kind::number:
        return std::to_string(options.*row.number);
    // Three ways to tell whether an endpoint is in use. The --listen row is known by its flag
    // pointer and goes by listen_plain, since its host may hold a default while only TLS is
    // served; --listen-tls goes by its own flag; --metrics, having no flag, by a host that is not
    // empty. With --listen-tls alone the line thus shows listen=none.
    case Kind::endpoint: {
        // --listen serves plain connections unless only --listen-tls was given.
        const bool used = row.flag == &Options::listen_set ? options.listen_plain
                          : row.flag != nullptr         ? options.*row.flag
                                                        : !(options.*row.host).empty();
        return used ? address_port(options.*row.host, options.*row.port) : "none";
    }
    case Kind::path:
    case Kind::node_id:
        return (options.*row.text).empty() ? "none" : setting_value(options.*row.text);
    case Kind::flag:
        return options.*row.flag ? "on" : "off";
    case Kind::redis:
        // At most one of the two is set, as read_redis clears the other, so the order of the tests
        // does not matter.
        return !options.redis_socket.empty() ? setting_value(options.redis_socket)
               : !options.redis_host.empty() ? address_port(options.redis_host, options.redis_port)
                                             : "none";
    case Kind::channel:
        // Only the number of entries is shown, which keeps names out of the line and the line
        // short.
        return std::to_string((options.*row.names).size());
    case Kind::network: {
        // Shows the ranges as they were given, joined by commas. No range means that any peer is
        // accepted, hence "any" and not "none".
        std::string networks;
        for (const Network& network : options.*row.networks) {
            networks += (networks.empty() ? "" : ",") + network.text;
        }
        return networks.empty() ? "any" : networks;
    }
    case Kind::log_format:
        return options.log_format == LogFormat::json ? "json" : "text";
    case Kind::help:
    case Kind::version:
        break;
    }
    return {};
}

// The row's lines of --help: name and value, then the help text from
// column kHelpColumn on (two blanks further when the name is longer).
std::string help_lines(const OptionRow& row, const Options& defaults) {
    constexpr std::size_t kHelpColumn = 23;
    std::string head = std::string("  ") + row.name + (row.value != nullptr ? std::string(" ") + row.value : "");
    // "  --listen ADDR:PORT" is 20 characters long and gets 3 blanks to reach column 23; "
    // --filter-allow-file PATH" has 26, past the column, and gets 2 so that name and help do not
    // run together.
    head += head.size() < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ') : "  ";
    std::string help = row.help;
    // Replaces the first "{}" only; a second one in the same help text would be printed as it
    // stands.
    if (const std::size_t at = help.find("{}"); at != std::string::npos) {
        help.replace(at, 2, default_text(row, defaults));
    }
    std::string out = head;
    for (const char c : help) {
        out += c;
        // Each line break in a help text is followed by 23 blanks, so the next line starts under
        // the first. The texts must therefore not end in a line break themselves; the last one is
        // added below.
        if (c == '\n') {
            out += std::string(kHelpColumn, ' ');
        }
    }
    return out + "\n";
}
} // namespace

std::string default_node_id() {
    char host[256] = {};
    // The buffer starts as zeros and the call gets one byte less than its size, so a host name cut
    // short still ends in a zero byte. A failed call or an empty name falls back to "node".
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "node");
    }
    std::string id = host;
    // Host names may hold bytes that --node-id would refuse; each becomes '_', so the default
    // keeps the same rule: "game srv" with process 4711 gives "game_srv-4711".
    for (char& c : id) {
        c = node_id_char(c) ? c : '_';
    }
    // Cuts the host to 52 characters. The dash and a process id of up to 10 digits then make at
    // most 63, within kNodeIdMax. Cutting the finished id instead could lose the process id, which
    // tells two nodes on one host apart.
    id = id.substr(0, kNodeIdMax - 12);
    return id + "-" + std::to_string(getpid());
}

std::string default_listen_host() {
    in_addr address{};
    // The built-in host is used only when it is a numeric IPv4 address, the form read_endpoint
    // demands without brackets; with a host name there the server listens on all IPv4 interfaces.
    return inet_pton(AF_INET, QUAV_SERVER_HOST, &address) == 1 ? QUAV_SERVER_HOST : "0.0.0.0";
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
    // "token" is a subcommand only as the first argument; anywhere later it is an unknown argument
    // or some option's value.
    if (!args.empty() && args[0] == "token") {
        return parse_token_args(args);
    }
    ParsedArgs parsed;
    const auto fail = [&parsed](std::string message) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = std::move(message);
        return parsed;
    };
    // Arguments apply from left to right: a later one overrides an earlier one of the same name,
    // save for the repeatable lists, and the first bad one ends the parse. A --help that comes
    // after a bad argument is therefore not reached.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        // --help and --version only as whole arguments, whatever follows.
        const OptionRow* whole = row_named(name);
        // Looked up before the split, so "--help=x" does not match here and is refused further
        // down as unknown.
        if (whole != nullptr && whole->kind == Kind::help) {
            parsed.action = ParsedArgs::Action::help;
            return parsed;
        }
        if (whole != nullptr && whole->kind == Kind::version) {
            parsed.action = ParsedArgs::Action::version;
            return parsed;
        }
        std::optional<std::string> value = split_value(&name);
        const OptionRow* row = row_named(name);
        // A flag never takes the next argument: "--proxy-protocol false" turns it on and then
        // fails on "false". Only "--proxy-protocol=false" turns it off.
        if (row != nullptr && row->kind == Kind::flag) {
            if (value && *value != "true" && *value != "false") {
                return fail(name + " takes no value, or true or false, got '" + *value + "'");
            }
            parsed.options.*row->flag = !value || *value == "true";
            continue;
        }
        // Catches words without dashes too, as they have no row. The message quotes args[i],
        // because name has lost its "=VALUE" by now.
        if (row == nullptr || row->kind == Kind::help || row->kind == Kind::version) {
            return fail("unknown argument '" + args[i] + "'");
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return fail(name + " needs a value");
            }
            // Taken whatever it looks like, so "--ban-file --help" names a file "--help" and does
            // not print the help.
            value = args[++i];
        }
        if (std::string error = apply(*row, *value, &parsed.options); !error.empty()) {
            return fail(std::move(error));
        }
    }
    return parsed;
}

// Runs on the complete set of options, since each rule here concerns two of them and either may
// come later than the other. The first rule broken is the one reported. At the end listen_plain is
// true with neither listener option given, true with both or with --listen alone, and false with
// --listen-tls alone.
ParsedArgs settle_options(ParsedArgs parsed) {
    Options& o = parsed.options;
    // Help, version, token and error results pass through unchanged; their options were never
    // meant to be used.
    if (parsed.action != ParsedArgs::Action::run) {
        return parsed;
    }
    const bool credentials = !o.tls_cert.empty() && !o.tls_key.empty();
    const bool any_credential = !o.tls_cert.empty() || !o.tls_key.empty();
    // The TLS options go together, all three or none. --listen-tls with a certificate but no key
    // fails by the first half, a certificate without --listen-tls by the second, and the message
    // follows the half that failed.
    if ((o.listen_tls && !credentials) || (!o.listen_tls && any_credential)) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = o.listen_tls ? "--listen-tls needs --tls-cert and --tls-key"
                                    : "--tls-cert and --tls-key need --listen-tls";
        return parsed;
    }
    // Either form of --redis counts, so every rule below has to test this and not redis_host
    // alone.
    const bool redis = !o.redis_host.empty() || !o.redis_socket.empty();
    if (redis && !o.history_file.empty()) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = "--history-file is for a single node; with --redis the history is kept in Redis";
        return parsed;
    }
    if (!o.proxy_from.empty() && !o.proxy_protocol) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = "--proxy-from names the balancers of --proxy-protocol and needs it";
        return parsed;
    }
    if (!redis && !o.node_id.empty()) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = "--node-id names a node of a cluster and needs --redis";
        return parsed;
    }
    if (!redis && !o.redis_password_file.empty()) {
        parsed.action = ParsedArgs::Action::error;
        parsed.error = "--redis-password-file is the password of --redis and needs it";
        return parsed;
    }
    // A TLS listener alone serves no plain connections unless asked to.
    o.listen_plain = o.listen_set || !o.listen_tls;
    return parsed;
}

std::string usage_text() {
    // A fresh Options supplies the defaults, so the help shows the built-in values and not those
    // in effect.
    const Options defaults;
    std::string text = "usage: quav_chat_server [options]\n"
                       "       quav_chat_server admin --socket PATH COMMAND [ARGUMENTS...]\n"
                       "       quav_chat_server cert-fingerprint PATH\n"
                       "\n"
                       "Chat server speaking newline-delimited JSON over TCP: one room, every\n"
                       "line sent to everyone connected.\n"
                       "\n";
    for (const OptionRow& row : kOptions) {
        text += help_lines(row, defaults);
    }
    // The token arguments are not in kOptions, so this text is kept by hand: a change to
    // parse_token_args, or to kMaxTokenTtl, whose value is repeated here, needs one here as well.
    return text + "\n"
                  "usage: quav_chat_server token --key-file PATH --sub ID --nick NICK --ttl SECONDS\n"
                  "                        [--channel ID]...\n"
                  "\n"
                  "Prints a join token for account ID with nickname NICK, valid for SECONDS\n"
                  "(1 to 31536000), signed with the first key of PATH, putting the player in\n"
                  "each game channel ID given.\n"
                  "\n"
                  "Logs to stderr, each line with its level, never message texts.\n"
                  "Prints \"listening on ADDR:PORT\" once it accepts connections. SIGINT\n"
                  "or SIGTERM tell everyone and stop it within 2 s; SIGHUP reloads its\n"
                  "files. Bad arguments exit with status 2, an unusable key file with 1.\n";
}

std::string settings_text(const Options& options) {
    std::string text;
    for (const OptionRow& row : kOptions) {
        // Help and version end the parse and leave no setting to show. Every other row appears
        // even when unset, as "none", "off", "any" or 0 by its kind.
        if (row.kind != Kind::help && row.kind != Kind::version) {
            // The + 2 skips the leading "--", so each name in the table has to begin with it:
            // --max-clients set to 500 shows as max-clients=500. For files this prints the path,
            // never the contents, which matters for the key and password files.
            text += (text.empty() ? "" : " ") + std::string(row.name + 2) + "=" + setting_of(row, options);
        }
    }
    return text;
}

bool file_may_set(std::string_view key) {
    // Keys in the file are written without dashes, so "listen" is looked up as "--listen". A key
    // that brings its own dash is refused, and so are "config", "help" and "version", whose rows
    // have in_file false. An unknown key gets true: this answers only whether the file is barred
    // from setting it, and parse_args is what reports a name without a row.
    const OptionRow* row = row_named("--" + std::string(key));
    return !key.empty() && !key.starts_with("-") && (row == nullptr || row->in_file);
}

} // namespace quav_server
