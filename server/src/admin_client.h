// The client side of the admin socket, "quav_chat_server admin --socket PATH
// COMMAND ...": sends one command line and prints the answer. Blocking, with
// a 10 s limit on the whole exchange.
#pragma once

#include <string>
#include <vector>

namespace quav_server {

// args are those after "admin". Returns the exit status: 0 for an "ok"
// answer, 1 for an "error" answer or no answer, 2 for bad arguments.
int run_admin_client(const std::vector<std::string>& args);

// The text printed by "admin --help".
std::string admin_usage_text();

} // namespace quav_server
