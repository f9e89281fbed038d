/*
 * Chooses the server address for a run and parses the HOST:PORT form. parse_endpoint finds the
 * split, checks the host bytes and then the port, and writes its outputs last, so a bad value
 * leaves the caller's endpoint intact.
 */
#include "core/endpoint.h"

#include <cstring>

#include "core/runtime.h"

namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_ipv6_byte(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// The decimal port of text, 1 to 65535; 0 when it is anything else.
int32_t read_port(const char* text) {
    int32_t port = 0;
    if (!*text) return 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        port = port * 10 + (*p - '0');
        // Checked after each digit, so port stays far below the int32_t limit however long the
        // text is. Port 0 also ends up as a failure.
        if (port > 65535) return 0;
    }
    return port;
}

} // namespace

int parse_endpoint(const char* text, char* host, size_t host_capacity, int32_t* port) {
    const char* begin = text;
    const char* end = nullptr;
    const char* port_text = nullptr;
    bool (*allowed)(char) = is_name_byte;
    if (text[0] == '[') {
        begin = text + 1;
        end = std::strchr(begin, ']');
        // end[1] is at worst the terminator, so reading it stays inside the string.
        if (!end || end[1] != ':') return 0;
        port_text = end + 2;
        allowed = is_ipv6_byte;
    } else {
        // Splits at the last colon. An unbracketed "::1:80" gives the host "::1", whose colons
        // is_name_byte refuses, so IPv6 needs brackets.
        end = std::strrchr(text, ':');
        if (!end) return 0;
        port_text = end + 1;
    }
    const size_t length = static_cast<size_t>(end - begin);
    if (length == 0 || length >= host_capacity) return 0;
    for (const char* p = begin; p < end; ++p) {
        if (!allowed(*p)) return 0;
    }
    const int32_t number = read_port(port_text);
    if (number == 0) return 0;
    std::memcpy(host, begin, length);
    host[length] = '\0';
    *port = number;
    return 1;
}

void set_endpoint_locked(bool with_override) {
    ASSERT_LOCKED();
    // The built-in values are written on each call, so an override from an earlier start does not
    // linger.
    copy_text(g_rt.server_host, QUAV_SERVER_HOST, sizeof g_rt.server_host);
    g_rt.server_port = QUAV_SERVER_PORT;
    if (with_override) read_endpoint_override(g_rt.server_host, sizeof g_rt.server_host, &g_rt.server_port);
}
