/*
 * Reads the start of a connection's bytes as a PROXY protocol header and says whether it is whole,
 * still growing or impossible. parse_proxy_header picks the version by signature and hands the
 * same bytes to parse_v1 or parse_v2, which answer through malformed, incomplete or complete.
 * Nothing is kept between calls, so the caller passes the bytes from the first one again whenever
 * more have come.
 */
#include "proxy_header.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "networks.h"

namespace quav_server {

namespace {

using asio::ip::tcp;

constexpr std::string_view kV1Signature = "PROXY ";
// The length is given because the signature holds a zero byte: built from the bare literal, the
// view would end after four characters.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2Prefix = 16;

ProxyHeader malformed(std::string error) {
    ProxyHeader header;
    header.status = ProxyHeader::Status::malformed;
    header.error = std::move(error);
    return header;
}

ProxyHeader incomplete() { return ProxyHeader{}; }

ProxyHeader complete(std::size_t length, std::optional<tcp::endpoint> source) {
    ProxyHeader header;
    header.status = ProxyHeader::Status::complete;
    header.length = length;
    header.source = source;
    return header;
}

// Compares over the shorter of the two, so it holds for a signature cut short and for one followed
// by more bytes.
bool is_prefix_of(std::string_view bytes, std::string_view signature) {
    return signature.substr(0, bytes.size()) == bytes.substr(0, signature.size());
}

// Splits off the text up to the next space (or the end).
std::string_view next_field(std::string_view* rest) {
    const std::size_t space = rest->find(' ');
    // With no space left, space is npos and substr takes the whole rest; two spaces in a row give
    // an empty field, which the address and port readers refuse.
    const std::string_view field = rest->substr(0, space);
    *rest = space == std::string_view::npos ? std::string_view() : rest->substr(space + 1);
    return field;
}

// A port in decimal, without sign or leading zero.
std::optional<std::uint16_t> read_port(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so ptr != end refuses "80x"; "0"
    // passes, "080" and "65536" do not.
    if (text.empty() || ec != std::errc() || ptr != end || value > 65535 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> read_address(std::string_view text, bool v6) {
    asio::error_code ec;
    const std::string zero_terminated(text);
    asio::ip::address address;
    if (v6) {
        address = asio::ip::make_address_v6(zero_terminated, ec);
    } else {
        address = asio::ip::make_address_v4(zero_terminated, ec);
    }
    if (ec) {
        return std::nullopt;
    }
    return address;
}

// Needs bytes that begin with the whole v1 signature. The line's end is looked for first, and the
// fields are read only once CR and LF are both there.
ProxyHeader parse_v1(std::string_view bytes) {
    const std::size_t cr = bytes.find('\r');
    if (cr == std::string_view::npos || cr + 1 == bytes.size()) {
        // With 107 bytes and no CR, or a CR as the last of them, the line cannot end before byte
        // 108.
        if (bytes.size() >= kMaxProxyV1Bytes) {
            return malformed("v1 header without CRLF in " + std::to_string(kMaxProxyV1Bytes) + " bytes");
        }
        if (bytes.find('\n') != std::string_view::npos) {
            return malformed("v1 header ends in LF without CR");
        }
        return incomplete();
    }
    if (bytes[cr + 1] != '\n') {
        return malformed("v1 header has a CR not followed by LF");
    }
    const std::size_t length = cr + 2;
    if (length > kMaxProxyV1Bytes) {
        return malformed("v1 header over " + std::to_string(kMaxProxyV1Bytes) + " bytes");
    }
    // The signature holds no CR, so cr is at least 6 and the subtraction cannot wrap.
    std::string_view rest = bytes.substr(kV1Signature.size(), cr - kV1Signature.size());
    const std::string_view family = next_field(&rest);
    if (family == "UNKNOWN") {
        return complete(length, std::nullopt); // whatever follows is ignored
    }
    if (family != "TCP4" && family != "TCP6") {
        return malformed("v1 header with protocol '" + std::string(family) + "'");
    }
    const bool v6 = family == "TCP6";
    const std::optional<asio::ip::address> source = read_address(next_field(&rest), v6);
    const std::optional<asio::ip::address> destination = read_address(next_field(&rest), v6);
    const std::optional<std::uint16_t> source_port = read_port(next_field(&rest));
    const std::optional<std::uint16_t> destination_port = read_port(next_field(&rest));
    if (!source || !destination || !source_port || !destination_port || !rest.empty()) {
        return malformed("v1 header with bad " + std::string(family) + " addresses or ports");
    }
    return complete(length, plain_endpoint(*source, *source_port));
}

std::uint16_t big_endian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

ProxyHeader parse_v2(std::string_view bytes) {
    if (bytes.size() < kV2Prefix) {
        return incomplete();
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned version = raw[12] >> 4;
    const unsigned command = raw[12] & 0x0f;
    const unsigned family = raw[13] >> 4;
    const unsigned transport = raw[13] & 0x0f;
    const std::size_t payload = big_endian16(raw + 14);
    // The checks down to the payload's size need the prefix alone, so a header that cannot be
    // accepted is refused at 16 bytes, without waiting for its payload. Bytes 12 and 13 as 0x21
    // 0x11 give version 2, command 1, family 1, transport 1.
    if (version != 2) {
        return malformed("v2 header of version " + std::to_string(version));
    }
    if (command > 1) {
        return malformed("v2 header with command " + std::to_string(command));
    }
    // Also keeps family within the four entries of kAddressBytes.
    if (family > 3 || transport > 2) {
        return malformed("v2 header with family " + std::to_string(family) + ", transport " +
                         std::to_string(transport));
    }
    if (payload > kMaxProxyV2Payload) {
        return malformed("v2 header of " + std::to_string(payload) + " bytes, over " +
                         std::to_string(kMaxProxyV2Payload));
    }
    // INET: two IPv4 addresses and two ports; INET6: two IPv6 ones; UNIX:
    // two 108-byte paths.
    constexpr std::array<std::size_t, 4> kAddressBytes{0, 12, 36, 216};
    if (payload < kAddressBytes[family]) {
        return malformed("v2 header of " + std::to_string(payload) + " bytes, too short for its addresses");
    }
    // IPv4 without TLVs gives 16 + 12 = 28 bytes. Waiting for the whole payload keeps the copies
    // below inside bytes.
    const std::size_t length = kV2Prefix + payload;
    if (bytes.size() < length) {
        return incomplete();
    }
    // LOCAL: the balancer's own connection (a health check), its addresses
    // are to be ignored; UNSPEC and UNIX name no TCP client.
    if (command == 0 || family == 0 || family == 3) {
        return complete(length, std::nullopt);
    }
    if (transport != 1) {
        return malformed("v2 header for a datagram or unspecified transport");
    }
    const unsigned char* addresses = raw + kV2Prefix;
    if (family == 1) {
        asio::ip::address_v4::bytes_type source{};
        std::memcpy(source.data(), addresses, source.size());
        // The source port follows both addresses: at 4 + 4 = 8 here, at 16 + 16 = 32 for IPv6.
        // Port bytes 0xA0 0x28 give 160 * 256 + 40 = 41000.
        return complete(length, plain_endpoint(asio::ip::address_v4(source), big_endian16(addresses + 8)));
    }
    asio::ip::address_v6::bytes_type source{};
    std::memcpy(source.data(), addresses, source.size());
    return complete(length, plain_endpoint(asio::ip::address_v6(source), big_endian16(addresses + 32)));
}

} // namespace

tcp::endpoint plain_endpoint(const asio::ip::address& address, std::uint16_t port) {
    return {canonical_address(address), port};
}

ProxyHeader parse_proxy_header(std::string_view bytes) {
    // The signatures differ in their first byte, so only empty input fits both; it goes to
    // parse_v2 and comes back incomplete.
    if (is_prefix_of(bytes, kV2Signature)) {
        return parse_v2(bytes);
    }
    if (is_prefix_of(bytes, kV1Signature)) {
        return bytes.size() < kV1Signature.size() ? incomplete() : parse_v1(bytes);
    }
    return malformed("no PROXY protocol header");
}

} // namespace quav_server
