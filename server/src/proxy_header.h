// The PROXY protocol header a TCP load balancer (HAProxy's send-proxy and
// send-proxy-v2) puts before a connection's first byte to tell the address
// of the client it relays: version 1, one text line
//   "PROXY TCP4 203.0.113.5 192.0.2.1 41000 14562\r\n"   (TCP6, UNKNOWN)
// of at most 107 bytes, and version 2, a 16-byte binary prefix (12-byte
// signature, version and command, family and transport, payload length)
// followed by the addresses and optional TLVs.
//
// parse_proxy_header looks at the bytes received so far. It says malformed as
// soon as they can no longer begin a header, so a client that speaks the chat
// protocol directly is turned away at its first bytes, not at a timeout.
// TLVs are skipped unread. A v2 payload over kMaxProxyV2Payload bytes is
// refused. Addresses that tell nothing about a TCP client (v1 UNKNOWN, the
// v2 LOCAL command of a balancer's health check, the v2 UNSPEC and UNIX
// families) give a header without a source: the connection's own address
// stands. An IPv4-mapped IPv6 source is given as the IPv4 address.
//
// Threads: none of its own; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace quav_server {

inline constexpr std::size_t kMaxProxyV1Bytes = 107;
inline constexpr std::size_t kMaxProxyV2Payload = 2048;

struct ProxyHeader {
    enum class Status { incomplete, complete, malformed };
    Status status = Status::incomplete;
    // complete: the header's length in bytes; the chat protocol begins after.
    // incomplete: every byte given belongs to the header, none after it.
    std::size_t length = 0;
    // complete: the client's address and port, or nullopt when the header
    // names none (the connection's own address is used).
    std::optional<asio::ip::tcp::endpoint> source;
    std::string error; // malformed: why, for the log
};

ProxyHeader parse_proxy_header(std::string_view bytes);

// The endpoint with its address in canonical form (networks.h: an IPv4
// client of a dual-stack listener, or a header's source, as IPv4), so that
// limits and bans see one form.
asio::ip::tcp::endpoint plain_endpoint(const asio::ip::address& address, std::uint16_t port);

} // namespace quav_server
