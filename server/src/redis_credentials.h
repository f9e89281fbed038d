// The password file of --redis-password-file: one line, the password of
// Redis's default user ("requirepass"), or "USER PASSWORD" for an ACL user
// (the first blank separates them; the rest of the line is the password).
// The file is a secret: one that other users may read is refused, as the
// key files are (secret_file.h). What it holds is never logged. No state.
#pragma once

#include <optional>
#include <string>

namespace quav_server {

struct RedisCredentials {
    std::string user; // empty: the default user
    std::string password;
};

// The credentials in path; nullopt with *error naming the file and the fault
// (unreadable, open to others, empty, more than one line).
std::optional<RedisCredentials> read_redis_credentials(const std::string& path, std::string* error);

} // namespace quav_server
