// Address ranges in CIDR form ("10.0.0.0/8", "2001:db8::/32"), as the
// options name the peers trusted to send a PROXY header.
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

struct Network {
    std::array<unsigned char, 16> bytes{}; // the range's first address, host bits zero
    unsigned prefix = 0;                   // leading bits that must match, 0 to 128
    std::string text;                      // as it was given, for messages
};

// "ADDRESS/PREFIX" (PREFIX up to 32 for IPv4, 128 for IPv6) or a lone
// address (the one address); nullopt for anything else, or for host bits
// set beyond the prefix ("10.0.0.1/8").
std::optional<Network> parse_network(std::string_view text);

// Whether the address lies in the range; an IPv4-mapped IPv6 address counts
// as its IPv4 one.
bool network_contains(const Network& network, const asio::ip::address& address);

} // namespace quav_server
