// The byte stream under the framing: plain TCP in a default build, TLS in a
// TLS build. The build links one of transport_plain.cpp and transport_tls.cpp;
// the worker and the outbox read the same either way.
//
// Thread rules: only the network thread calls these; none takes g_rt.lock.
// One connection at a time: transport_open starts it on a connected socket,
// transport_close ends it and closes the socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum TransportOpen : int {
    TRANSPORT_READY = 0,     // the stream carries application bytes
    TRANSPORT_FAILED = 1,    // handshake failed, timed out or a stop was seen
    TRANSPORT_UNTRUSTED = 2, // the server's identity was not proven
};

// Makes s a stream for the chat lines, by deadline (a plat_ticks_ms value) at
// the latest; sees a stop within 100 ms. host is the endpoint's host name or
// address, for the identity check.
TransportOpen transport_open(PlatSocket s, const char* host, uint64_t deadline);
// As plat_send and plat_recv, on the stream.
PlatIo transport_send(PlatSocket s, const char* data, size_t length, size_t* count);
PlatIo transport_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count);
// As plat_wait_readable_or_woken; READY at once while the stream holds bytes
// that a transport_recv can deliver without the socket being readable.
PlatWait transport_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms);
void transport_close(PlatSocket s);
