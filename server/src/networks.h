// Addresses in one canonical form, and address ranges in CIDR form
// ("10.0.0.0/8", "2001:db8::/32"), as the options name the peers trusted to
// send a PROXY header.
//
// One host has one canonical address, so that limits and bans see it
// whatever spelling reaches them: the IPv6 forms that carry an IPv4 address
// (IPv4-mapped ::ffff:a.b.c.d, NAT64's 64:ff9b::a.b.c.d, the old
// IPv4-compatible ::a.b.c.d) are the IPv4 address, and a scope id
// ("fe80::1%eth0") is dropped.
//
// A range is kept as 16 bytes and a prefix length over them, an IPv4 range
// as its IPv4-mapped IPv6 form, so that one comparison covers both families.
// No state; callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace quav_server {

// The address in its canonical form.
asio::ip::address canonical_address(const asio::ip::address& address);

// The canonical text of an IPv4 or IPv6 address written in any form
// (a scope id after '%' allowed), or nothing when it is none.
std::optional<std::string> canonical_address(const std::string& text);

struct Network {
    std::array<unsigned char, 16> bytes{}; // the range's first address, host bits zero
    unsigned prefix = 0;                   // leading bits that must match, 0 to 128
    std::string text;                      // as it was given, for messages
};

// "ADDRESS/PREFIX" (PREFIX up to 32 for IPv4, 128 for IPv6) or a lone
// address (the one address); nullopt for anything else, or for host bits
// set beyond the prefix ("10.0.0.1/8").
std::optional<Network> parse_network(std::string_view text);

// Whether the address, in its canonical form, lies in the range.
bool network_contains(const Network& network, const asio::ip::address& address);

// What a canonical address counts as for the limits per address and the
// address bans: an IPv6 address's network of its first ipv6_prefix bits
// ("2001:db8:1:2::/64") when ipv6_prefix is below 128, as one subscriber (a
// home, a phone) is given a /64 and picks addresses in it at will; else the
// address itself, as is an IPv4 address always.
std::string address_key(const std::string& canonical, unsigned ipv6_prefix);
// --ipv6-prefix's default.
constexpr unsigned kDefaultIpv6Prefix = 64;

} // namespace quav_server
