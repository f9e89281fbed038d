// The command line of quav_chat_server. Parsing has no side effects: the
// caller prints help, the version or the error and picks the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel_directory.h"
#include "log.h"
#include "networks.h"

// The built-in server endpoint comes from the build (QUAV_SERVER_HOST and
// QUAV_SERVER_PORT in CMake), its one place.
#if !defined(QUAV_SERVER_HOST) || !defined(QUAV_SERVER_PORT)
#error "QUAV_SERVER_HOST and QUAV_SERVER_PORT are set by the build"
#endif

namespace quav_server {

// The client's built-in host when it is an IPv4 literal, else 0.0.0.0 (a
// build whose clients connect by name or IPv6 literal).
std::string default_listen_host();

struct Options {
    std::string listen_host = default_listen_host(); // dotted IPv4 literal
    std::uint16_t listen_port = QUAV_SERVER_PORT; // 0 picks a free port
    std::size_t history = 50;                    // entries in a welcome
    std::string history_file;                    // empty: history in memory only
    std::size_t max_clients = 4096;
    std::size_t max_per_ip = 8;      // connections at once from one address
    std::size_t max_new_per_ip = 20; // new connections a minute from one address
    std::size_t ipv6_prefix = kDefaultIpv6Prefix; // an IPv6 client's network bits, for limits and bans
    std::size_t hello_timeout_s = 10;
    std::size_t idle_timeout_s = 60;
    std::size_t send_threads = 3; // helpers that share the sends of a large write round
    bool listen_set = false;       // --listen given
    bool listen_plain = true;      // false when only --listen-tls was given (settle_options)
    bool listen_tls = false;       // --listen-tls given
    std::string listen_tls_host;   // dotted IPv4 literal
    std::uint16_t listen_tls_port = 0;
    std::string tls_cert;          // PEM certificate chain, with listen_tls
    std::string tls_key;           // PEM private key, with listen_tls
    std::string admin_socket; // empty: no admin socket
    std::string ban_file;     // empty: bans kept in memory only
    std::string filter_file;  // empty: no word filter
    std::string filter_allow_file; // empty: no allowed words
    std::string report_file;  // empty: player reports kept in memory only
    std::string block_file;   // empty: players' blocks kept in memory only
    std::string metrics_host; // empty: no metrics endpoint
    std::uint16_t metrics_port = 0;
    std::string config_file; // read by parse_command_line, not by parse_args
    std::string auth_key_file; // empty: no tokens asked for
    bool proxy_protocol = false; // connections begin with a PROXY header
    std::vector<Network> proxy_from; // --proxy-from: the peers that may send one; empty: any
    // --redis: the cluster's Redis at redis_host:redis_port, or at the Unix
    // socket redis_socket; neither set: a single node.
    std::string redis_host;
    std::uint16_t redis_port = 0;
    std::string redis_socket;
    std::string redis_password_file; // empty: no AUTH
    std::string node_id; // empty: default_node_id() at run time
    std::vector<ChannelName> public_channels; // --channel, in order, ids unique
    std::vector<ChannelName> channel_prefixes; // --channel-prefix, prefixes unique
    LogFormat log_format = LogFormat::text;
};

// One row of the option table (options.cpp), from which the command line,
// --help and the configuration file's keys are all read.
struct OptionRow {
    enum class Kind {
        number,   // a whole number from lo to hi into number
        path,     // a file's path, not empty, into text
        endpoint, // IPV4:PORT into host and port; flag (if any) set
        flag,     // alone, or =true / =false, into flag
        redis,    // --redis: IPV4:PORT or a Unix socket's path
        node_id,  // --node-id: a node's name into text
        channel,  // repeatable ID=NAME into names; a later ID replaces its row
        network,  // repeatable CIDR into networks
        log_format, // --log-format: text or json into log_format
        help,     // --help: only as a whole argument
        version,  // --version: only as a whole argument
    };
    const char* name;            // "--history"
    const char* alias = nullptr; // another name, "-h"
    const char* value = nullptr; // what --help shows after the name, "N"
    Kind kind;
    std::size_t Options::*number = nullptr;
    std::size_t lo = 0, hi = 0;
    std::string Options::*text = nullptr;
    std::string Options::*host = nullptr;
    std::uint16_t Options::*port = nullptr;
    bool Options::*flag = nullptr;
    std::vector<ChannelName> Options::*names = nullptr;
    std::vector<Network> Options::*networks = nullptr;
    std::size_t most = 0; // channel: rows at most; 0 for no limit
    bool prefix = false;  // channel: ID is a prefix of ids
    bool in_file = true; // a configuration file may set it
    const char* help = ""; // lines of --help; "{}" stands for the default
};

// A node's name in the cluster when --node-id is not given: "HOST-PID".
std::string default_node_id();

// "quav_chat_server token ...": a join token to print.
struct TokenRequest {
    std::string key_file;
    std::string sub;
    std::string nick;
    std::int64_t ttl_s = 0;
    std::vector<std::string> channels; // --channel, repeatable
};

struct ParsedArgs {
    enum class Action { run, help, version, error, token };
    Action action = Action::run;
    Options options;
    TokenRequest token; // for Action::token
    std::string error; // for Action::error: what was wrong, one line
};

// Reads "--name VALUE" and "--name=VALUE" forms, and "--proxy-protocol"
// alone or as "--proxy-protocol=true|false"; args excludes the program
// name. A first argument "token" reads the token command's options instead.
ParsedArgs parse_args(const std::vector<std::string>& args);

// Checks the options that only make sense together (--listen-tls with
// --tls-cert and --tls-key; --history-file, --node-id and
// --redis-password-file against --redis;
// --proxy-from with --proxy-protocol)
// and settles listen_plain; run once on the
// final arguments, after any config file was merged.
ParsedArgs settle_options(ParsedArgs parsed);

// The text printed by --help.
std::string usage_text();

// Every option's value in force, "listen=127.0.0.1:14562 history=50 ...", in
// the order of --help: numbers and flags as set, "none" for what is not
// given, a channel list as its count. Options name the files that hold keys
// and secrets, never their content, so the line holds none.
std::string settings_text(const Options& options);

// Whether a configuration file may name key (a long option without "--"):
// not --config, --help or --version, nor an empty key or one with a '-'
// in front. Unknown keys pass, for parse_args to refuse by name.
bool file_may_set(std::string_view key);

} // namespace quav_server
