// The chat server endpoint of a run, written into g_rt.server_host and
// g_rt.server_port by the defaults and by every start.
//
// The built-in endpoint comes from the build (QUAV_SERVER_HOST, an IPv4 or
// IPv6 literal or a DNS name checked at configure time, and
// QUAV_SERVER_PORT). Builds configured with -DQUAV_ALLOW_ENDPOINT_OVERRIDE=ON,
// a development aid that is off by default and in every release package, let
// the environment variable QUAV_CHAT_SERVER=HOST:PORT replace it at each
// start; other builds do not contain that code at all (the build links one of
// src/core/override/*.cpp). A value that does not parse is ignored.
//
// Thread and lock rules: the _locked function runs with g_rt.lock held, on
// the host thread that starts the run; parse_endpoint touches only its
// arguments.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the built-in endpoint into g_rt; with with_override, then the
// override of an override build, when one is set and valid.
void set_endpoint_locked(bool with_override);

// Reads "HOST:PORT" or "[IPV6]:PORT": HOST of letters, digits, dots and
// hyphens, or an IPv6 literal of hex digits, colons and dots inside brackets;
// at most host_capacity - 1 bytes; PORT a decimal 1 to 65535. 1 with host and
// *port set; 0 with both untouched.
int parse_endpoint(const char* text, char* host, size_t host_capacity, int32_t* port);

// The override of this build: 1 with host and *port set when one applies.
// Defined by the one file of src/core/override/ that the build links.
int read_endpoint_override(char* host, size_t host_capacity, int32_t* port);
