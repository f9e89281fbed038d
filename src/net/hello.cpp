/*
 * Escapes the settings into local buffers and prints them into one of two templates, chosen by
 * whether a token is set.
 */
#include "net/hello.h"

#include <cstdio>

#include "json/json.h"

size_t format_hello_line(const HelloFields& fields, char* out) {
    char nick[256], client[64], version[64];
    json_escape(fields.nick, nick, sizeof nick);
    json_escape(fields.client, client, sizeof client);
    json_escape(fields.version, version, sizeof version);
    int n = 0;
    if (fields.token[0] == '\0') {
        n = std::snprintf(out, kHelloLineSize, "{\"type\":\"hello\",\"nick\":\"%s\",\"client\":\"%s\",\"version\":\"%s\"}\n",
                          nick, client, version);
    } else {
        char token[kTokenEscapedSize];
        json_escape(fields.token, token, sizeof token);
        n = std::snprintf(out, kHelloLineSize,
                          "{\"type\":\"hello\",\"nick\":\"%s\",\"client\":\"%s\",\"version\":\"%s\",\"token\":\"%s\"}\n",
                          nick, client, version, token);
    }
    // snprintf returns the length wanted, equal to that written because everything fits: fields
    // 381 and template 63 bytes, under the 528 beyond the token's buffer.
    return static_cast<size_t>(n);
}
