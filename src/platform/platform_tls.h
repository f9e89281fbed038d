// TLS client session over a connected non-blocking socket: OpenSSL on Linux
// (posix/tls_openssl.cpp), Schannel through SSPI on Windows
// (win32/tls_schannel.cpp). Only TLS builds link a backend.
//
// Limits: TLS 1.2 or 1.3 (Schannel), TLS 1.2 (OpenSSL, whose TLS 1.3 record
// path allocates). One session at a time, kept in static storage
// inside the backend; the handshake may allocate, the record path after it
// does not (received records are decrypted into fixed buffers).
//
// Identity: with a pin, the server's certificate must be within its validity
// period and its SHA-256 (over the DER encoding) must equal the pin; nothing
// else about it is consulted. Without a pin, the certificate chain must lead
// to a root of the system's trust store with no certificate of it in error
// (out of its validity period, not for server use; on Windows also revoked as
// far as the system's cache knows, OpenSSL consults no revocation), and the
// certificate must name host_name. A chain that stops short of a trusted root
// fails: nothing missing from it is fetched.
//
// Thread rules: only the network thread calls these functions; none of them
// takes g_rt.lock, sleeps or waits. The caller waits on the socket between
// handshake steps and owns (closes) the socket.
#pragma once

#include <cstddef>

#include "platform/platform.h"

constexpr size_t kTlsPinSize = 32;

struct PlatTlsIdentity {
    const unsigned char* pin; // kTlsPinSize bytes, or null: trust store and host name
    const char* host_name;    // the endpoint's host, for SNI and the name check
};

enum PlatTlsStep : int {
    PLAT_TLS_DONE = 0,       // handshake finished and the identity checked
    PLAT_TLS_WANT_READ = 1,  // wait until the socket is readable, then step again
    PLAT_TLS_WANT_WRITE = 2, // wait until the socket is writable, then step again
    PLAT_TLS_FAILED = 3,     // not TLS, a protocol error or the peer closed
    PLAT_TLS_UNTRUSTED = 4,  // TLS, but the server's identity was not proven
};

// Ends any previous session and prepares a new one on s; 0 when the backend
// cannot (no TLS library, out of memory).
int plat_tls_begin(PlatSocket s, const PlatTlsIdentity* identity);
// Runs the handshake as far as the socket allows.
PlatTlsStep plat_tls_handshake();
// Like plat_send and plat_recv, on the session's application data. Either may
// return WOULD_BLOCK when the session needs the other direction first; CLOSED
// is the peer's close_notify or end of stream.
PlatIo plat_tls_send(const char* data, size_t length, size_t* count);
PlatIo plat_tls_recv(char* buffer, size_t capacity, size_t* count);
// 1 when the session holds received bytes that a plat_tls_recv can make
// progress on without the socket being readable.
int plat_tls_buffered();
// Ends the session without a close_notify; the socket stays open.
void plat_tls_end();
