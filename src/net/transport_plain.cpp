// Plain TCP: the stream is the socket.
#include "net/transport.h"

// Ready at once: there is no handshake to drive, so host and deadline go unused. The other calls
// hand the socket and their arguments straight to the platform layer.
TransportOpen transport_open(PlatSocket, const char*, uint64_t) { return TRANSPORT_READY; }

PlatIo transport_send(PlatSocket s, const char* data, size_t length, size_t* count) {
    return plat_send(s, data, length, count);
}

PlatIo transport_recv(PlatSocket s, char* buffer, size_t capacity, size_t* count) {
    return plat_recv(s, buffer, capacity, count);
}

PlatWait transport_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms) {
    return plat_wait_readable_or_woken(s, wake, timeout_ms);
}

void transport_close(PlatSocket s) { plat_socket_close(s); }
