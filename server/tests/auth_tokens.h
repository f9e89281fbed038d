// Join tokens for the tests: the keys they sign with, their key files, and
// tokens built independently of the verifier's own minting.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "auth.h"
#include "protocol.h"

namespace quav_server::testing {

inline const std::string kKey = "0123456789abcdef0123456789abcdef-first-key";
inline const std::string kSecondKey = "fedcba9876543210fedcba9876543210-second-key";
inline const std::string kOtherKey = "an-entirely-different-key-of-enough-bytes!";

// A token over payload_text signed with key.
inline std::string sign(const std::string& key, const std::string& payload_text) {
    const std::string first = base64url_encode(payload_text);
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(first.data()),
         first.size(), mac, &n);
    return first + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// A key file as the server accepts it: text at path, open to its owner alone.
inline void write_key_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline std::string payload(const std::string& sub, const std::string& nick, std::int64_t exp) {
    return json{{"sub", sub}, {"nick", nick}, {"exp", exp}}.dump();
}

} // namespace quav_server::testing
