/*
 * Signs and checks join tokens and reads the keys for it. verify() narrows step by step: length,
 * split at the dot, signature over the first part's text, and only then JSON, field types, expiry
 * and channels, so a payload without a matching signature never reaches the parser. mint() builds
 * the same shape with the first key. Both rest on the base64url pair and mac_of, and from_key_file
 * enforces the key rules that the constructor leaves to its caller.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "channel_directory.h"
#include "protocol.h"
#include "secret_file.h"

namespace quav_server {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kMacBytes = 32;

// The channel ids of a token's "channels", the first kMaxPlayerChannels
// distinct ones; false when it is not an array of channel ids.
bool read_channels(const json& listed, std::vector<std::string>* out) {
    if (!listed.is_array()) {
        return false;
    }
    for (const json& id : listed) {
        if (!id.is_string() || !is_channel_id(id.get_ref<const std::string&>())) {
            return false;
        }
        const std::string& text = id.get_ref<const std::string&>();
        // Entries past the limit or repeated are dropped but still checked, so a bad id late in
        // the array makes the whole token invalid.
        if (out->size() < kMaxPlayerChannels && std::find(out->begin(), out->end(), text) == out->end()) {
            out->push_back(text);
        }
    }
    return true;
}

// The value of each base64url character, -1 for every other byte.
constexpr std::array<signed char, 256> make_decode_table() {
    std::array<signed char, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}
constexpr std::array<signed char, 256> kDecode = make_decode_table();

std::array<unsigned char, kMacBytes> mac_of(const std::string& key, std::string_view data) {
    std::array<unsigned char, kMacBytes> out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &length);
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    // '\r' is among the blanks because getline leaves it at the end of a CRLF line.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // The exact length: 1 byte needs (4 + 2) / 3 = 2 characters, 2 bytes need 3, and 3 bytes need
    // 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A last group of 1 or 2 bytes is filled up with zero bits and gives 2 or 3 characters.
        // "M" is 0x4D, so v is 0x4D0000 and the indexes are 19 and 16: "TQ".
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) {
            out += kAlphabet[(v >> 6) & 63];
        }
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // Padding is taken off only where it completes a group of four; any other "=" has no value in
    // kDecode and fails below.
    if (text.size() % 4 == 0 && text.ends_with("==")) {
        text.remove_suffix(2);
    } else if (text.size() % 4 == 0 && text.ends_with("=")) {
        text.remove_suffix(1);
    }
    // One character over a multiple of four carries 6 bits, less than a byte, so no encoding has
    // that length.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const int v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) {
            return std::nullopt;
        }
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        held += 6;
        // held counts the low bits not yet written out. "TQ" gives 19 and 16: 19 * 64 + 16 = 1232
        // with 12 bits held, so 1232 >> 4 = 77, "M", and 4 zero bits stay. "TR" would leave a 1
        // among them and be refused. Bits shifted out at the top were written before.
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // The bits left over must be zero: every byte string has one encoding.
    if ((bits & ((1u << held) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<TokenVerifier> TokenVerifier::from_key_file(const std::string& path, std::string* error) {
    if (!secret_file_private(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // An empty file ends here as well, since inserting no characters sets the failbit.
    if (!in || !(text << in.rdbuf())) {
        *error = "cannot read the auth key file " + path;
        return std::nullopt;
    }
    std::vector<std::string> keys;
    std::string line;
    std::size_t number = 0;
    while (std::getline(text, line)) {
        // Blank lines count too, so an error names the line as an editor shows it.
        ++number;
        const std::string_view key = trim_blanks(line);
        if (key.empty()) {
            continue;
        }
        if (key.size() < kMinKeyBytes) {
            *error = "auth key on line " + std::to_string(number) + " of " + path + " is " +
                     std::to_string(key.size()) + " bytes; a key needs at least " + std::to_string(kMinKeyBytes);
            return std::nullopt;
        }
        keys.emplace_back(key);
    }
    if (keys.empty() || keys.size() > kMaxKeys) {
        *error = "the auth key file " + path + " holds " + std::to_string(keys.size()) +
                 " keys; it holds one, or two while rotating";
        return std::nullopt;
    }
    return TokenVerifier(std::move(keys));
}

TokenVerifier::TokenVerifier(std::vector<std::string> keys) : keys_(std::move(keys)) {}

TokenVerdict TokenVerifier::verify(std::string_view token, std::int64_t now, TokenClaims* claims,
                                   std::string* why) const {
    if (token.size() > kMaxTokenBytes) {
        *why = "token too long";
        return TokenVerdict::invalid;
    }
    const std::size_t dot = token.find('.');
    // Exactly one dot, with something before it. An empty second part passes here and fails the
    // MAC size check below.
    if (dot == std::string_view::npos || dot == 0 || token.find('.', dot + 1) != std::string_view::npos) {
        *why = "not two parts";
        return TokenVerdict::invalid;
    }
    const std::string_view first = token.substr(0, dot);
    const std::optional<std::string> mac = base64url_decode(token.substr(dot + 1));
    // The size must be right before the comparison, which reads kMacBytes from both sides.
    if (!mac || mac->size() != kMacBytes) {
        *why = "malformed signature";
        return TokenVerdict::invalid;
    }
    bool signed_ok = false;
    for (const std::string& key : keys_) {
        const auto expected = mac_of(key, first);
        // Every key is tried, so the time taken does not tell which matched.
        signed_ok |= CRYPTO_memcmp(expected.data(), mac->data(), kMacBytes) == 0;
    }
    if (!signed_ok) {
        *why = "bad signature";
        return TokenVerdict::invalid;
    }
    const std::optional<std::string> payload = base64url_decode(first);
    if (!payload) {
        *why = "malformed payload";
        return TokenVerdict::invalid;
    }
    const json object = json::parse(*payload, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        *why = "payload not a JSON object";
        return TokenVerdict::invalid;
    }
    const auto sub = object.find("sub");
    const auto nick = object.find("nick");
    const auto exp = object.find("exp");
    if (sub == object.end() || !sub->is_string() || nick == object.end() || !nick->is_string() ||
        exp == object.end() || !exp->is_number_integer()) {
        *why = "missing or mistyped sub, nick or exp";
        return TokenVerdict::invalid;
    }
    const std::string& sub_text = sub->get_ref<const std::string&>();
    if (sub_text.empty() || sub_text.size() > kMaxSubBytes) {
        *why = "empty or over-long sub";
        return TokenVerdict::invalid;
    }
    // exp may lie above the int64 range, where a plain conversion would turn negative and look
    // expired; it is capped instead.
    const std::int64_t expiry = exp->is_number_unsigned() && exp->get<std::uint64_t>() > INT64_MAX
                                    ? INT64_MAX
                                    : exp->get<std::int64_t>();
    // Checked before the channels, so an expired token with a bad channel list counts as expired.
    if (expiry <= now) {
        *why = "expired";
        return TokenVerdict::expired;
    }
    std::vector<std::string> channels;
    if (const auto listed = object.find("channels"); listed != object.end()) {
        if (!read_channels(*listed, &channels)) {
            *why = "channels not an array of channel ids";
            return TokenVerdict::invalid;
        }
    }
    // Written only after the last check, so with any other verdict the caller's claims are
    // unchanged.
    claims->sub = sub_text;
    claims->channels = std::move(channels);
    claims->nick = nick->get<std::string>();
    claims->exp = expiry;
    return TokenVerdict::valid;
}

std::string TokenVerifier::mint(const TokenClaims& claims) const {
    json payload = json::object();
    payload["sub"] = claims.sub;
    payload["nick"] = claims.nick;
    payload["exp"] = claims.exp;
    if (!claims.channels.empty()) {
        payload["channels"] = claims.channels;
    }
    // Invalid UTF-8 in a claim is replaced, where dump would otherwise throw. Sizes are not
    // checked: an empty sub, or one over kMaxSubBytes, gives a token that verify() refuses.
    const std::string first = base64url_encode(payload.dump(-1, ' ', false, json::error_handler_t::replace));
    const auto mac = mac_of(keys_.front(), first);
    return first + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

} // namespace quav_server
