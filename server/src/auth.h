// Join tokens: who a connection is, as the game's backend vouches for it.
//
// Contract. A token is two base64url texts joined by a dot:
//   base64url(payload) "." base64url(HMAC-SHA256(key, first part))
// where the MAC is computed over the first part's text exactly as sent, and
// payload is a JSON object with "sub" (the account id, a non-empty string of
// at most 256 bytes), "nick" (a string) and "exp" (expiry in Unix seconds, an
// integer), optionally "channels" (the game channels the player is in: an
// array of channel ids, channel_directory.h; a token with anything else there
// is invalid; past kMaxPlayerChannels the rest are dropped, and repeats);
// other members are ignored. Base64url is the URL-safe alphabet of RFC 4648 (A-Z a-z 0-9 - _), written without "=" padding (padding is
// accepted), in its canonical form (unused bits zero). A token is valid when its MAC matches one of the verifier's keys
// (compared in constant time, CRYPTO_memcmp, before anything of the payload is
// read) and exp is later than now.
//
// Keys come from a key file: one key per line (LF or CRLF), blanks around it
// removed, empty lines skipped; one or two keys (two while rotating: either
// is accepted, the first signs); each at least 32 bytes, used as the bytes of
// the line (a hex text such as `openssl rand -hex 32` prints is 64 key bytes).
//
// Limits: tokens of more than kMaxTokenBytes are refused unread. Neither a
// key nor a token is ever put into an error or log text.
//
// Threads: a verifier does not change after it is made; verify and mint may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav_server {

struct TokenClaims {
    std::string sub;
    std::string nick;
    std::int64_t exp = 0;
    std::vector<std::string> channels; // game channels, ids checked, in token order
};

enum class TokenVerdict {
    valid,
    invalid, // malformed, unsigned, signed with another key, missing fields
    expired, // well signed, exp not later than now
};

class TokenVerifier {
public:
    static constexpr std::size_t kMinKeyBytes = 32;
    static constexpr std::size_t kMaxKeys = 2;
    static constexpr std::size_t kMaxTokenBytes = 4096;
    static constexpr std::size_t kMaxSubBytes = 256;

    // The keys of a key file; nullopt with *error set (unreadable, no key,
    // more than two, a key shorter than 32 bytes).
    static std::optional<TokenVerifier> from_key_file(const std::string& path, std::string* error);
    // keys: one or two, each at least kMinKeyBytes (not checked here).
    explicit TokenVerifier(std::vector<std::string> keys);

    std::size_t key_count() const { return keys_.size(); }

    // Checks token at time now (Unix seconds). For valid, *claims holds the
    // payload's fields; for invalid, *why says what was wrong, for the log.
    TokenVerdict verify(std::string_view token, std::int64_t now, TokenClaims* claims, std::string* why) const;

    // A token of claims, signed with the first key.
    std::string mint(const TokenClaims& claims) const;

private:
    std::vector<std::string> keys_;
};

// Base64url without padding, and its strict reverse (padding accepted;
// nullopt on any byte outside the alphabet, an impossible length, or unused
// low bits of the last character that are not zero, so that a text decodes
// only when it is the one encoding of its bytes).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

} // namespace quav_server
