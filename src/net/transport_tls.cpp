// TLS over the socket, with the server's identity fixed by the build:
// QUAV_SERVER_CERT_SHA256 (64 hex digits) pins the certificate; empty, the
// system's trust store and the endpoint's host name decide.
#include "net/transport.h"

#include "core/runtime.h"
#include "platform/platform_tls.h"

#ifndef QUAV_SERVER_CERT_SHA256
#error "QUAV_SERVER_CERT_SHA256 is set by the build (empty for the trust store)"
#endif

namespace {

// Caps each wait of the handshake loop, so a stop request or a passed deadline is noticed even
// while the peer stays silent.
constexpr int kHandshakePollMs = 100;

constexpr int hex_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

struct Pin {
    bool present;
    bool valid;
    unsigned char bytes[kTlsPinSize];
};

// A pin of any other length than 64 digits, or empty, matches no overload.
constexpr Pin parse_pin(const char (&hex)[2 * kTlsPinSize + 1]) {
    Pin pin{true, true, {}};
    for (size_t i = 0; i < kTlsPinSize; ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        pin.valid = pin.valid && high >= 0 && low >= 0;
        // The mask keeps the -1 of a bad digit in range (it becomes 15); valid records the error
        // for the static_assert. "3f" gives 3 * 16 + 15 = 63.
        pin.bytes[i] = static_cast<unsigned char>((high & 15) * 16 + (low & 15));
    }
    return pin;
}
// An empty literal is an array of one char, its terminator. The pin is absent yet valid, so the
// assertion holds and transport_open passes null bytes.
constexpr Pin parse_pin(const char (&)[1]) { return Pin{false, true, {}}; }

constexpr Pin kPin = parse_pin(QUAV_SERVER_CERT_SHA256);
static_assert(kPin.valid, "QUAV_SERVER_CERT_SHA256 holds a non-hex digit");

// A signal that never fires: handshake waits watch the socket alone.
PlatWake g_no_wake;

// A timeout counts as success: transport_open then retries the step and checks its deadline again.
// Only a wait error gives false.
bool wait_for(PlatSocket s, PlatTlsStep step) {
    if (step == PLAT_TLS_WANT_WRITE) {
        const PlatWait w = plat_wait_connected(s, kHandshakePollMs);
        return w == PLAT_WAIT_READY || w == PLAT_WAIT_TIMEOUT;
    }
    return plat_wait_readable_or_woken(s, &g_no_wake, kHandshakePollMs) != PLAT_WAIT_ERROR;
}

} // namespace

TransportOpen transport_open(PlatSocket s, const char* host, uint64_t deadline) {
    const PlatTlsIdentity identity{kPin.present ? kPin.bytes : nullptr, host};
    if (!plat_tls_begin(s, &identity)) return TRANSPORT_FAILED;
    for (;;) {
        const PlatTlsStep step = plat_tls_handshake();
        if (step == PLAT_TLS_DONE) return TRANSPORT_READY;
        if (step == PLAT_TLS_UNTRUSTED) return TRANSPORT_UNTRUSTED;
        if (step == PLAT_TLS_FAILED) return TRANSPORT_FAILED;
        // The deadline is a point on the plat_ticks_ms clock, not a duration. It is tested after
        // the step, so a handshake that has just finished still counts.
        if (runtime_stop_requested() || plat_ticks_ms() >= deadline) return TRANSPORT_FAILED;
        if (!wait_for(s, step)) return TRANSPORT_FAILED;
        if (runtime_stop_requested()) return TRANSPORT_FAILED;
    }
}

PlatIo transport_send(PlatSocket, const char* data, size_t length, size_t* count) {
    return plat_tls_send(data, length, count);
}

PlatIo transport_recv(PlatSocket, char* buffer, size_t capacity, size_t* count) {
    return plat_tls_recv(buffer, capacity, count);
}

PlatWait transport_wait_readable_or_woken(PlatSocket s, PlatWake* wake, int timeout_ms) {
    // Bytes the TLS layer has already taken off the socket no longer make it readable, so waiting
    // on it could stall with data at hand.
    if (plat_tls_buffered()) return PLAT_WAIT_READY;
    return plat_wait_readable_or_woken(s, wake, timeout_ms);
}

void transport_close(PlatSocket s) {
    // The TLS session ends while its socket is still open.
    plat_tls_end();
    plat_socket_close(s);
}
