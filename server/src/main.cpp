// quav_chat_server: the reference chat server. See --help.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "history.h"
#include "log.h"
#include "options.h"
#include "room.h"
#include "server.h"

#ifndef QUAV_CHAT_SERVER_VERSION
#define QUAV_CHAT_SERVER_VERSION "0.0.0"
#endif

namespace {

using namespace quav_server;

const Logger log_line = stderr_logger();

// Each connection takes a descriptor; lift the soft limit to the hard one.
void raise_fd_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int run(const Options& options) {
    HistoryStore history(options.history);
    if (!options.history_file.empty()) {
        const HistoryStore::OpenReport report = history.open(options.history_file);
        if (!report.ok) {
            log_line("quav_chat_server: " + report.error);
            return 1;
        }
        log_line("history: " + std::to_string(report.loaded) + " messages from " + options.history_file +
                 (report.skipped != 0 ? ", " + std::to_string(report.skipped) + " damaged lines skipped" : "") +
                 ", next id " + std::to_string(history.next_id()));
    }

    asio::io_context io(1);
    SystemClock clock;
    ServerConfig config;
    config.listen = asio::ip::tcp::endpoint(asio::ip::make_address_v4(options.listen_host), options.listen_port);
    config.max_clients = options.max_clients;
    config.idle_timeout = std::chrono::seconds(options.idle_timeout_s);
    ChatServer server(io, config, RoomConfig{}, history, clock, log_line);
    std::string error;
    if (!server.start(&error)) {
        log_line("quav_chat_server: " + error);
        return 1;
    }
    const asio::ip::tcp::endpoint bound = server.local_endpoint();
    log_line("listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()));

    // Reloads the files an operator may edit while the server runs.
    const auto reload = [&] { log_line("reload: nothing to reload"); };
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    std::function<void()> wait_signal = [&] {
        signals.async_wait([&](const asio::error_code& ec, int signal_number) {
            if (ec) {
                return;
            }
            if (signal_number == SIGHUP) {
                log_line("SIGHUP: reloading");
                reload();
                wait_signal();
                return;
            }
            log_line(std::string("shutting down on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
            server.shutdown();
        });
    };
    wait_signal();
    io.run();
    history.close();
    log_line("stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const ParsedArgs parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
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
    case ParsedArgs::Action::run:
        break;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN); // until the event loop handles it
    raise_fd_limit();
    return run(parsed.options);
}
