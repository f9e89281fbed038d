/*
 * Reads one credential line, splits it at the first space and refuses anything ambiguous, after
 * secret_file_private() has accepted the path. error must not be null, since failures write
 * through it.
 */
#include "redis_credentials.h"

#include <fstream>

#include "secret_file.h"

namespace quav_server {

std::optional<RedisCredentials> read_redis_credentials(const std::string& path, std::string* error) {
    if (!secret_file_private(path, error)) {
        return std::nullopt;
    }
    std::ifstream text(path, std::ios::binary);
    if (!text) {
        *error = "cannot read the Redis password file " + path;
        return std::nullopt;
    }
    std::string line;
    std::getline(text, line);
    // Binary mode keeps the carriage return of a CRLF file, which would otherwise become part of
    // the password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::string rest;
    while (std::getline(text, rest)) {
        // Blank lines after the first are tolerated.
        if (!rest.empty() && rest != "\r") {
            *error = "the Redis password file " + path + " has more than one line";
            return std::nullopt;
        }
    }
    RedisCredentials credentials;
    const std::size_t blank = line.find(' ');
    // "app one two" gives user "app" and password "one two"; a leading space gives an empty user,
    // refused below.
    if (blank != std::string::npos) {
        credentials.user = line.substr(0, blank);
        credentials.password = line.substr(blank + 1);
    } else {
        credentials.password = line;
    }
    if (credentials.password.empty() || (blank != std::string::npos && credentials.user.empty())) {
        *error = "the Redis password file " + path + " holds no password (one line: PASSWORD, or USER PASSWORD)";
        return std::nullopt;
    }
    return credentials;
}

} // namespace quav_server
