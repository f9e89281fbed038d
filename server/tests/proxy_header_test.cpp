// The PROXY protocol header parser on a table of headers and on every prefix
// of a good one.
#include <gtest/gtest.h>

#include <string>

#include "proxy_header.h"
#include "proxy_headers.h"

namespace quav_server {
namespace {

using testing::bytes;
using testing::kInet;
using testing::kInet6;
using testing::kTlvs;
using testing::kV2Signature;
using testing::v2_header;

// Runs the parser on both forms of the header, the v1 text line and the v2 binary block. Three
// outcomes matter to a caller: complete with the number of bytes to skip, incomplete when more
// bytes could still make a good header, and malformed as soon as none could.
TEST(ProxyHeader, Table) {
    using Status = ProxyHeader::Status;
    const std::string v1 = "PROXY TCP4 203.0.113.5 192.0.2.1 41000 14562\r\n";
    // Command 1 is PROXY, and 0x11 stands for IPv4 over a stream. The fixed part is 16 bytes and
    // the IPv4 payload 12, which gives the length of 28 in the table.
    const std::string v2 = v2_header(1, 0x11, kInet);
    struct Case {
        const char* name;
        std::string input;
        Status status;
        // Counts the header alone: in the first case the chat line that follows it is not
        // included, so the caller knows where its own data starts.
        std::size_t length; // complete only
        std::string source; // complete only, "" when the header names none
    };
    // A v1 line has at most 107 bytes, CRLF included. "PROXY UNKNOWN " is 14 bytes, so with 93
    // more the limit is reached without a line end, and waiting longer is pointless: malformed,
    // not incomplete. UNKNOWN, LOCAL, UNSPEC and UNIX headers are good but name no source, even if
    // addresses follow. An IPv4-mapped source is reported as plain IPv4. In v2, a payload of
    // exactly kMaxProxyV2Payload passes and one byte more does not.
    const Case cases[] = {
        {"v1 TCP4", v1 + "{\"type\":\"hello\"}\n", Status::complete, v1.size(), "203.0.113.5:41000"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 41001 14562\r\n", Status::complete, 48,
         "2001:db8::7:41001"},
        {"v1 TCP6 with a mapped IPv4 address", "PROXY TCP6 ::ffff:198.51.100.4 ::1 5 6\r\n", Status::complete, 40,
         "198.51.100.4:5"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::complete, 15, ""},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", Status::complete, 31, ""},
        {"v1 longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                       "65535 65535\r\n",
         Status::complete, 104, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535"},
        {"v1 cut in the signature", "PRO", Status::incomplete, 0, ""},
        {"v1 cut before CRLF", v1.substr(0, 30), Status::incomplete, 0, ""},
        {"v1 cut between CR and LF", v1.substr(0, v1.size() - 1), Status::incomplete, 0, ""},
        {"v1 without CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), Status::malformed, 0, ""},
        {"v1 over 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", Status::malformed, 0, ""},
        {"v1 LF alone", "PROXY TCP4 203.0.113.5 192.0.2.1 41000 14562\n", Status::malformed, 0, ""},
        {"v1 CR alone", "PROXY TCP4 203.0.113.5 192.0.2.1 41000 14562\rx", Status::malformed, 0, ""},
        {"v1 lower case", "proxy TCP4 203.0.113.5 192.0.2.1 41000 14562\r\n", Status::malformed, 0, ""},
        {"v1 UDP4", "PROXY UDP4 203.0.113.5 192.0.2.1 41000 14562\r\n", Status::malformed, 0, ""},
        {"v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n", Status::malformed, 0, ""},
        {"v1 TCP6 with IPv4", "PROXY TCP6 203.0.113.5 192.0.2.1 1 2\r\n", Status::malformed, 0, ""},
        {"v1 port over 65535", "PROXY TCP4 203.0.113.5 192.0.2.1 65536 14562\r\n", Status::malformed, 0, ""},
        {"v1 port with a leading zero", "PROXY TCP4 203.0.113.5 192.0.2.1 041000 14562\r\n", Status::malformed, 0,
         ""},
        {"v1 signed port", "PROXY TCP4 203.0.113.5 192.0.2.1 -1 14562\r\n", Status::malformed, 0, ""},
        {"v1 missing port", "PROXY TCP4 203.0.113.5 192.0.2.1 41000\r\n", Status::malformed, 0, ""},
        {"v1 extra field", "PROXY TCP4 203.0.113.5 192.0.2.1 41000 14562 x\r\n", Status::malformed, 0, ""},
        {"v1 double space", "PROXY TCP4  203.0.113.5 192.0.2.1 41000 14562\r\n", Status::malformed, 0, ""},
        {"v1 bad address", "PROXY TCP4 203.0.113.500 192.0.2.1 41000 14562\r\n", Status::malformed, 0, ""},
        {"v2 PROXY IPv4", v2 + "{}\n", Status::complete, 28, "203.0.113.5:41000"},
        {"v2 PROXY IPv6", v2_header(1, 0x21, kInet6), Status::complete, 52, "2001:db8::7:41001"},
        {"v2 PROXY IPv4 with TLVs", v2_header(1, 0x11, kInet + kTlvs), Status::complete, 28 + kTlvs.size(),
         "203.0.113.5:41000"},
        {"v2 LOCAL", v2_header(0, 0x00, ""), Status::complete, 16, ""},
        {"v2 LOCAL with addresses", v2_header(0, 0x11, kInet), Status::complete, 28, ""},
        {"v2 PROXY UNSPEC", v2_header(1, 0x00, kTlvs), Status::complete, 16 + kTlvs.size(), ""},
        {"v2 PROXY UNIX", v2_header(1, 0x31, std::string(216, '\0')), Status::complete, 232, ""},
        {"v2 cut in the signature", kV2Signature.substr(0, 7), Status::incomplete, 0, ""},
        {"v2 cut in the prefix", v2.substr(0, 15), Status::incomplete, 0, ""},
        {"v2 cut in the addresses", v2.substr(0, 20), Status::incomplete, 0, ""},
        {"v2 cut in the TLVs", v2_header(1, 0x11, kInet + kTlvs).substr(0, 30), Status::incomplete, 0, ""},
        {"v2 largest payload", v2_header(1, 0x11, kInet + std::string(kMaxProxyV2Payload - 12, '\0')),
         Status::complete, 16 + kMaxProxyV2Payload, "203.0.113.5:41000"},
        // The length alone refuses it; the payload need not arrive.
        {"v2 oversized", v2_header(1, 0x11, std::string(kMaxProxyV2Payload + 1, '\0')).substr(0, 16),
         Status::malformed, 0, ""},
        {"v2 version 1", v2.substr(0, 12) + bytes({0x11}) + v2.substr(13), Status::malformed, 0, ""},
        {"v2 command 2", v2_header(2, 0x11, kInet), Status::malformed, 0, ""},
        {"v2 family 4", v2_header(1, 0x41, kInet), Status::malformed, 0, ""},
        {"v2 transport 3", v2_header(1, 0x13, kInet), Status::malformed, 0, ""},
        {"v2 DGRAM", v2_header(1, 0x12, kInet), Status::malformed, 0, ""},
        {"v2 IPv4 too short", v2_header(1, 0x11, kInet.substr(0, 11)), Status::malformed, 0, ""},
        {"v2 IPv6 too short", v2_header(1, 0x21, kInet), Status::malformed, 0, ""},
        {"v2 broken signature", "\r\n\r\n\0\r\nQUIX\n" + v2.substr(12), Status::malformed, 0, ""},
        {"a chat line", "{\"type\":\"hello\",\"nick\":\"amy\"}\n", Status::malformed, 0, ""},
        {"TLS", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), Status::malformed, 0, ""},
        {"nothing yet", "", Status::incomplete, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader header = parse_proxy_header(c.input);
        EXPECT_EQ(header.status, c.status) << header.error;
        // Length and source are compared for complete headers only, as the table gives them no
        // meaning in the other rows.
        if (c.status == Status::complete) {
            EXPECT_EQ(header.length, c.length);
            // The source is absent for headers that name no client, which the table writes as an
            // empty string. IPv6 addresses are joined to the port without brackets, so
            // "2001:db8::7:41001" is address 2001:db8::7 and port 41001.
            const std::string source = header.source ? header.source->address().to_string() + ":" +
                                                           std::to_string(header.source->port())
                                                     : "";
            EXPECT_EQ(source, c.source);
        }
        if (c.status == Status::malformed) {
            // A refusal has to come with a reason, though its wording is left open.
            EXPECT_FALSE(header.error.empty());
        }
    }
}

// TCP may deliver a header in pieces of any size, so a parser called after each read sees such
// prefixes. Calling one malformed would drop a good connection, and calling one complete too early
// would leave header bytes to be read as chat.
TEST(ProxyHeader, EveryPrefixOfAGoodHeaderIsIncomplete) {
    // The v2 header carries TLVs after its addresses, so cuts also fall after the addresses are
    // whole but before the announced length has arrived.
    const std::string headers[] = {"PROXY TCP4 203.0.113.5 192.0.2.1 41000 14562\r\n",
                                   v2_header(1, 0x21, kInet6 + kTlvs)};
    for (const std::string& header : headers) {
        // Starts at 0, the empty input, and stops one byte short of the whole header, which is
        // checked separately after the loop.
        for (std::size_t n = 0; n < header.size(); ++n) {
            EXPECT_EQ(parse_proxy_header(header.substr(0, n)).status, ProxyHeader::Status::incomplete) << n;
        }
        EXPECT_EQ(parse_proxy_header(header).status, ProxyHeader::Status::complete);
    }
}

} // namespace
} // namespace quav_server
