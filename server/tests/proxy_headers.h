// PROXY protocol headers for the tests: a v2 header around a payload, and the
// address payloads the tests send.
#pragma once

#include <initializer_list>
#include <string>

namespace quav_server::testing {

inline const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version 2 with command, family/transport byte, then payload.
inline std::string v2_header(unsigned command, unsigned family_transport, const std::string& payload) {
    std::string header = kV2Signature;
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family_transport);
    header += static_cast<char>(payload.size() >> 8);
    header += static_cast<char>(payload.size() & 0xff);
    return header + payload;
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// 203.0.113.5:41000 to 192.0.2.1:14562.
inline const std::string kInet = bytes({203, 0, 113, 5, 192, 0, 2, 1, 0xa0, 0x28, 0x38, 0xe2});
// 2001:db8::7:41001 to 2001:db8::1:14562.
inline const std::string kInet6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                         0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                         0xa0, 0x29, 0x38, 0xe2});
// A TLV of type 0x04 (NOOP) with three bytes, and an ALPN one.
inline const std::string kTlvs = bytes({0x04, 0, 3, 1, 2, 3, 0x01, 0, 2, 'h', '2'});

} // namespace quav_server::testing
