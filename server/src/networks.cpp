/*
 * Reduces addresses to one spelling and compares them by their leading bits. An address to be
 * tested goes through canonical_address, which folds the IPv6 forms of an IPv4 address;
 * as_v6_bytes then widens both families to 16 bytes, so that parse_network's ranges and
 * network_contains's addresses meet in one bit compare. address_key instead cuts an IPv6 address
 * down to its network and returns text for use as a key.
 */
#include "networks.h"

#include <algorithm>
#include <charconv>

namespace quav_server {

namespace {

std::array<unsigned char, 16> as_v6_bytes(const asio::ip::address& address) {
    if (address.is_v4()) {
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    }
    return address.to_v6().to_bytes();
}

// Whether the first `bits` bits of a and b agree.
bool same_prefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned bits) {
    // Whole bytes are compared first, then the high bits of the last one: for 12 bits the masks
    // are 0xff and 0xf0. Zero bits compare nothing and agree; bits may not exceed 128, the size of
    // the arrays.
    for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        const unsigned mask = bits >= 8 ? 0xffU : (0xff00U >> bits) & 0xffU;
        if (((a[i] ^ b[i]) & mask) != 0) {
            return false;
        }
    }
    return true;
}

// bytes with every bit after the first `bits` cleared.
std::array<unsigned char, 16> masked(const std::array<unsigned char, 16>& bytes, unsigned bits) {
    std::array<unsigned char, 16> out{};
    for (unsigned bit = 0; bit < bits; ++bit) {
        out[bit / 8] |= static_cast<unsigned char>(bytes[bit / 8] & (0x80U >> (bit % 8)));
    }
    return out;
}

} // namespace

asio::ip::address canonical_address(const asio::ip::address& address) {
    if (address.is_v4()) {
        return address;
    }
    const asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    constexpr std::array<unsigned char, 12> kNat64 = {0x00, 0x64, 0xff, 0x9b};
    constexpr std::array<unsigned char, 12> kCompatible{};
    const bool mapped = address.to_v6().is_v4_mapped();
    // All twelve bytes count, the eight unlisted ones being zero, so only 64:ff9b::/96 matches and
    // the IPv4 address is in the last four bytes.
    const bool nat64 = std::equal(kNat64.begin(), kNat64.end(), bytes.begin());
    // :: and ::1 are IPv6's own, not IPv4-compatible.
    const bool compatible = std::equal(kCompatible.begin(), kCompatible.end(), bytes.begin()) &&
                            (bytes[12] | bytes[13] | bytes[14]) != 0;
    if (mapped || nat64 || compatible) {
        return asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    }
    // Rebuilding from the bytes alone leaves the scope id at 0.
    return asio::ip::address_v6(bytes);
}

std::optional<std::string> canonical_address(const std::string& text) {
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text.substr(0, text.find('%')), ec);
    // Without a '%', npos + 1 wraps to 0 and equals only an empty text's size; with one, the test
    // refuses an empty scope such as "fe80::1%".
    if (ec || text.empty() || text.find('%') + 1 == text.size()) {
        return std::nullopt;
    }
    return canonical_address(address).to_string();
}

std::optional<Network> parse_network(std::string_view text) {
    const std::size_t slash = text.find('/');
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) {
        return std::nullopt;
    }
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        const auto [ptr, read_ec] = std::from_chars(digits.data(), end, prefix);
        if (digits.empty() || read_ec != std::errc() || ptr != end || prefix > width ||
            (digits.size() > 1 && digits[0] == '0')) {
            return std::nullopt;
        }
    }
    Network network;
    network.bytes = as_v6_bytes(address);
    network.prefix = prefix + (128 - width);
    network.text = std::string(text);
    // Host bits must be zero: the range is then written one way only.
    if (masked(network.bytes, network.prefix) != network.bytes) {
        return std::nullopt;
    }
    return network;
}

bool network_contains(const Network& network, const asio::ip::address& address) {
    return same_prefix(network.bytes, as_v6_bytes(canonical_address(address)), network.prefix);
}

std::string address_key(const std::string& canonical, unsigned ipv6_prefix) {
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(canonical, ec);
    if (ec || !address.is_v6() || ipv6_prefix >= 128) {
        return canonical;
    }
    return asio::ip::address_v6(masked(address.to_v6().to_bytes(), ipv6_prefix)).to_string() + "/" +
           std::to_string(ipv6_prefix);
}

} // namespace quav_server
