// TLS client on OpenSSL. The session's records go through a BIO of our own that
// sends with MSG_NOSIGNAL, so a reset connection never raises SIGPIPE.
// Buffers are kept for the session's life (no SSL_MODE_RELEASE_BUFFERS) and
// the session speaks TLS 1.2, so reading records allocates nothing after the
// handshake.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "platform/platform_tls.h"

namespace {

struct Session {
    SSL_CTX* trust_ctx; // verifies against the system's trust store
    SSL_CTX* pin_ctx;   // verifies nothing itself: the pin is checked after
    BIO_METHOD* method;
    SSL* ssl;
    int socket;
    bool pinned;
    unsigned char pin[kTlsPinSize];
};
Session g_tls;

int bio_write(BIO* bio, const char* data, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(g_tls.socket, data, length, MSG_NOSIGNAL);
    if (n > 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return 0;
}

int bio_read(BIO* bio, char* buffer, size_t capacity, size_t* read) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(g_tls.socket, buffer, capacity, 0);
    if (n > 0) {
        *read = static_cast<size_t>(n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return 0;
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

SSL_CTX* make_context(bool trust_store) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // TLS 1.2 with forward-secret AEAD suites only. OpenSSL 3.0 allocates
    // once per received TLS 1.3 record; its TLS 1.2 record path allocates
    // nothing, which keeps the receive path free of the heap.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (trust_store) {
        // A chain must reach a self-signed root of the store: partial chains
        // (X509_V_FLAG_PARTIAL_CHAIN) stay refused.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

// Contexts and the BIO method are made once and kept for the process.
bool prepare(bool trust_store) {
    if (!g_tls.method) {
        g_tls.method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quav socket");
        if (!g_tls.method) return false;
        BIO_meth_set_write_ex(g_tls.method, bio_write);
        BIO_meth_set_read_ex(g_tls.method, bio_read);
        BIO_meth_set_ctrl(g_tls.method, bio_ctrl);
        BIO_meth_set_create(g_tls.method, bio_create);
    }
    SSL_CTX** ctx = trust_store ? &g_tls.trust_ctx : &g_tls.pin_ctx;
    if (!*ctx) *ctx = make_context(trust_store);
    return *ctx != nullptr;
}

bool is_address_literal(const char* host) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, host, scratch) == 1 || inet_pton(AF_INET6, host, scratch) == 1;
}

// The pin holds when the certificate is current and its digest matches.
bool pin_matches() {
    X509* cert = SSL_get0_peer_certificate(g_tls.ssl);
    if (!cert) return false;
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return false;
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1 || length != kTlsPinSize) return false;
    return std::memcmp(digest, g_tls.pin, kTlsPinSize) == 0;
}

PlatIo io_status(int result) {
    switch (SSL_get_error(g_tls.ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return PLAT_IO_WOULD_BLOCK;
    case SSL_ERROR_ZERO_RETURN:
        return PLAT_IO_CLOSED;
    case SSL_ERROR_SYSCALL:
        // End of stream without close_notify reads as a close; errno says more.
        return errno == 0 ? PLAT_IO_CLOSED : PLAT_IO_FAILED;
    default:
        return PLAT_IO_FAILED;
    }
}

} // namespace

int plat_tls_begin(PlatSocket s, const PlatTlsIdentity* identity) {
    plat_tls_end();
    const bool trust_store = identity->pin == nullptr;
    if (!prepare(trust_store)) return 0;
    g_tls.ssl = SSL_new(trust_store ? g_tls.trust_ctx : g_tls.pin_ctx);
    if (!g_tls.ssl) return 0;
    BIO* bio = BIO_new(g_tls.method);
    if (!bio) {
        plat_tls_end();
        return 0;
    }
    SSL_set_bio(g_tls.ssl, bio, bio);
    g_tls.socket = static_cast<int>(s);
    g_tls.pinned = !trust_store;
    if (g_tls.pinned) std::memcpy(g_tls.pin, identity->pin, kTlsPinSize);
    const char* host = identity->host_name;
    if (host && host[0] && !is_address_literal(host)) SSL_set_tlsext_host_name(g_tls.ssl, host);
    if (trust_store) {
        // An address literal is checked against the certificate's IP entries.
        const int named = is_address_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(g_tls.ssl), host)
                                                   : SSL_set1_host(g_tls.ssl, host);
        if (named != 1) {
            plat_tls_end();
            return 0;
        }
    }
    SSL_set_connect_state(g_tls.ssl);
    return 1;
}

PlatTlsStep plat_tls_handshake() {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(g_tls.ssl);
    if (r == 1) return !g_tls.pinned || pin_matches() ? PLAT_TLS_DONE : PLAT_TLS_UNTRUSTED;
    switch (SSL_get_error(g_tls.ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return PLAT_TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return PLAT_TLS_WANT_WRITE;
    default:
        // A chain or name the trust store did not vouch for.
        if (!g_tls.pinned && SSL_get_verify_result(g_tls.ssl) != X509_V_OK) return PLAT_TLS_UNTRUSTED;
        return PLAT_TLS_FAILED;
    }
}

PlatIo plat_tls_send(const char* data, size_t length, size_t* count) {
    *count = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write_ex(g_tls.ssl, data, length, count);
    return r == 1 ? PLAT_IO_DONE : io_status(r);
}

PlatIo plat_tls_recv(char* buffer, size_t capacity, size_t* count) {
    *count = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(g_tls.ssl, buffer, capacity, count);
    return r == 1 ? PLAT_IO_DONE : io_status(r);
}

int plat_tls_buffered() { return g_tls.ssl && SSL_has_pending(g_tls.ssl) ? 1 : 0; }

void plat_tls_end() {
    if (g_tls.ssl) SSL_free(g_tls.ssl);
    g_tls.ssl = nullptr;
    g_tls.socket = -1;
}
