// The command line of quav_chat_server. Parsing has no side effects: the
// caller prints help, the version or the error and picks the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The built-in server endpoint comes from the build (QUAV_SERVER_HOST and
// QUAV_SERVER_PORT in CMake), its one place.
#if !defined(QUAV_SERVER_HOST) || !defined(QUAV_SERVER_PORT)
#error "QUAV_SERVER_HOST and QUAV_SERVER_PORT are set by the build"
#endif

namespace quav_server {

struct Options {
    std::string listen_host = QUAV_SERVER_HOST; // dotted IPv4 literal
    std::uint16_t listen_port = QUAV_SERVER_PORT; // 0 picks a free port
    std::size_t history = 50;                    // entries in a welcome
    std::string history_file;                    // empty: history in memory only
    std::size_t max_clients = 4096;
    std::size_t max_per_ip = 8;      // connections at once from one address
    std::size_t max_new_per_ip = 20; // new connections a minute from one address
    std::size_t hello_timeout_s = 10;
    std::size_t idle_timeout_s = 60;
    std::string admin_socket; // empty: no admin socket
    std::string ban_file;     // empty: bans kept in memory only
    std::string metrics_host; // empty: no metrics endpoint
    std::uint16_t metrics_port = 0;
    std::string config_file; // read by parse_command_line, not by parse_args
};

struct ParsedArgs {
    enum class Action { run, help, version, error };
    Action action = Action::run;
    Options options;
    std::string error; // for Action::error: what was wrong, one line
};

// Reads "--name VALUE" and "--name=VALUE" forms; args excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& args);

// The text printed by --help.
std::string usage_text();

} // namespace quav_server
