// TLS client on Schannel (SSPI, secur32.dll; certificates through crypt32.dll).
// Schannel works on buffers: received records collect in g_tls.in, are
// decrypted in place and their plaintext moved to g_tls.plain; an outgoing
// record is encrypted into g_tls.out and sent from there. All three buffers
// are static, so the record path allocates nothing; only the handshake lets
// SSPI allocate its tokens (freed with FreeContextBuffer).
//
// Identity is checked by hand after the handshake (manual credential
// validation), the same way for the pin and for the trust store, so that both
// work alike on every Windows version and under Wine, whose Schannel checks
// no certificate during the handshake.
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS, the structures that reach TLS 1.3.
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <wininet.h> // SECURITY_FLAG_IGNORE_REVOCATION
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <string.h>

#include "platform/platform_tls.h"

namespace {

// A TLS record is at most 16 KiB of plaintext plus header, padding and MAC.
constexpr size_t kRecordRoom = 16384 + 2048;
constexpr size_t kTlsHeaderSize = 5;
constexpr unsigned long kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                        ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                        ISC_REQ_MANUAL_CRED_VALIDATION;

struct Session {
    bool have_cred;
    CredHandle cred;
    bool have_context;
    CtxtHandle context;
    bool handshake_done;
    SecPkgContext_StreamSizes sizes;
    PlatSocket socket;
    bool pinned;
    unsigned char pin[kTlsPinSize];
    char host[256];
    bool sni;
    // Received, not yet decrypted.
    char in[2 * kRecordRoom];
    size_t in_len;
    // Decrypted, not yet handed out.
    char plain[kRecordRoom];
    size_t plain_off;
    size_t plain_len;
    // One encrypted record or handshake token being sent; out_plain is the
    // plaintext it carries, reported once the whole record has left.
    char out[kRecordRoom];
    size_t out_len;
    size_t out_sent;
    size_t out_plain;
};
Session g_tls;

bool acquire_credentials() {
    if (g_tls.have_cred) return true;
    TimeStamp expiry;
    // Current Windows: SCH_CREDENTIALS, everything below TLS 1.2 disabled.
    TLS_PARAMETERS params;
    memset(&params, 0, sizeof params);
    params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS modern;
    memset(&modern, 0, sizeof modern);
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &params;
    SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                  nullptr, &modern, nullptr, nullptr, &g_tls.cred, &expiry);
    if (s != SEC_E_OK) {
        // Older systems know only SCHANNEL_CRED, with the versions enabled.
        SCHANNEL_CRED legacy;
        memset(&legacy, 0, sizeof legacy);
        legacy.dwVersion = SCHANNEL_CRED_VERSION;
        legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        legacy.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        s = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &legacy,
                                      nullptr, nullptr, &g_tls.cred, &expiry);
    }
    g_tls.have_cred = s == SEC_E_OK;
    return g_tls.have_cred;
}

bool is_address_literal(const char* host) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, host, scratch) == 1 || inet_pton(AF_INET6, host, scratch) == 1;
}

// Sends what is left of g_tls.out: DONE once all of it left, WOULD_BLOCK, or
// FAILED.
PlatIo flush_out() {
    while (g_tls.out_sent < g_tls.out_len) {
        size_t count = 0;
        const PlatIo io = plat_send(g_tls.socket, g_tls.out + g_tls.out_sent, g_tls.out_len - g_tls.out_sent, &count);
        if (io != PLAT_IO_DONE) return io;
        g_tls.out_sent += count;
    }
    g_tls.out_len = g_tls.out_sent = 0;
    return PLAT_IO_DONE;
}

// Queues an SSPI output token for sending and frees it.
bool queue_token(SecBuffer* token) {
    bool fits = true;
    if (token->pvBuffer && token->cbBuffer > 0) {
        fits = token->cbBuffer <= sizeof g_tls.out;
        if (fits) {
            memcpy(g_tls.out, token->pvBuffer, token->cbBuffer);
            g_tls.out_len = token->cbBuffer;
            g_tls.out_sent = 0;
        }
    }
    if (token->pvBuffer) FreeContextBuffer(token->pvBuffer);
    token->pvBuffer = nullptr;
    return fits;
}

// Keeps the bytes SSPI did not consume (SECBUFFER_EXTRA) at the front of in.
void keep_extra(const SecBuffer* extra) {
    if (extra->BufferType == SECBUFFER_EXTRA && extra->cbBuffer > 0 && extra->cbBuffer <= g_tls.in_len) {
        memmove(g_tls.in, g_tls.in + (g_tls.in_len - extra->cbBuffer), extra->cbBuffer);
        g_tls.in_len = extra->cbBuffer;
    } else {
        g_tls.in_len = 0;
    }
}

// Reads more of the stream into in: DONE, WOULD_BLOCK, CLOSED or FAILED (also
// when in is full: no record is that long).
PlatIo read_more() {
    if (g_tls.in_len >= sizeof g_tls.in) return PLAT_IO_FAILED;
    size_t count = 0;
    const PlatIo io = plat_recv(g_tls.socket, g_tls.in + g_tls.in_len, sizeof g_tls.in - g_tls.in_len, &count);
    if (io == PLAT_IO_DONE) g_tls.in_len += count;
    return io;
}

// One InitializeSecurityContext call on the bytes in hand (none for the
// first). SEC_E_OK, SEC_I_CONTINUE_NEEDED, SEC_E_INCOMPLETE_MESSAGE or an error.
SECURITY_STATUS advance_context() {
    SecBuffer in_buffers[2];
    in_buffers[0] = {static_cast<unsigned long>(g_tls.in_len), SECBUFFER_TOKEN, g_tls.in};
    in_buffers[1] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in_buffers};
    SecBuffer out_buffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, &out_buffer};
    unsigned long attributes = 0;
    const bool first = !g_tls.have_context;
    SECURITY_STATUS s = InitializeSecurityContextA(
        &g_tls.cred, first ? nullptr : &g_tls.context, g_tls.sni ? g_tls.host : nullptr, kContextFlags, 0, 0,
        first ? nullptr : &in_desc, 0, first ? &g_tls.context : nullptr, &out_desc, &attributes, nullptr);
    if (first && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)) g_tls.have_context = true;
    if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (out_buffer.pvBuffer) FreeContextBuffer(out_buffer.pvBuffer);
        return s;
    }
    if (!queue_token(&out_buffer)) return SEC_E_INTERNAL_ERROR;
    if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
        if (!first) keep_extra(&in_buffers[1]);
    }
    return s;
}

bool digest_matches(PCCERT_CONTEXT cert) {
    BYTE digest[kTlsPinSize];
    DWORD size = sizeof digest;
    if (!CryptHashCertificate2(L"SHA256", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded, digest, &size))
        return false;
    return size == kTlsPinSize && memcmp(digest, g_tls.pin, kTlsPinSize) == 0;
}

// How the chain is built: the handshake must not wait on the network, so
// nothing is fetched while building it (no missing issuer, as OpenSSL fetches
// none either, and no revocation list or OCSP answer); revocation is checked
// against what the system has cached.
constexpr DWORD kChainFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                              CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
// Errors of a chain's trust status that do not refuse it: a certificate whose
// revocation the cache cannot answer reports CERT_TRUST_REVOCATION_STATUS_UNKNOWN
// and CERT_TRUST_IS_OFFLINE_REVOCATION. One the cache knows as revoked
// reports CERT_TRUST_IS_REVOKED and is refused.
constexpr DWORD kToleratedTrustErrors = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// The chain leads to a trusted root, no certificate of it is in error, and
// the leaf names the host. The SSL policy alone is not enough: Wine's passes a
// partial chain (one that stops at an issuer no store holds), so the chain's
// own trust status decides as well.
bool chain_trusted(PCCERT_CONTEXT cert) {
    wchar_t host[256];
    if (!MultiByteToWideChar(CP_UTF8, 0, g_tls.host, -1, host, 256)) return false;
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, kChainFlags, nullptr, &chain))
        return false;
    const bool sound = (chain->TrustStatus.dwErrorStatus & ~kToleratedTrustErrors) == 0;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
    memset(&ssl, 0, sizeof ssl);
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host;
    // The same tolerance for the policy: an unanswered revocation lookup is no
    // verdict. Windows reads it from the policy's flags, Wine from the SSL
    // checks; should either let a revoked chain pass, the trust status has
    // refused it already.
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
    CERT_CHAIN_POLICY_PARA policy;
    memset(&policy, 0, sizeof policy);
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status;
    memset(&status, 0, sizeof status);
    status.cbSize = sizeof status;
    const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    CertFreeCertificateChain(chain);
    return sound && checked && status.dwError == 0;
}

bool identity_proven() {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&g_tls.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
        return false;
    bool ok = CertVerifyTimeValidity(nullptr, cert->pCertInfo) == 0;
    ok = ok && (g_tls.pinned ? digest_matches(cert) : chain_trusted(cert));
    CertFreeCertificateContext(cert);
    return ok;
}

// Whether in starts with a whole record, so a decrypt can make progress.
bool whole_record_in() {
    if (g_tls.in_len < kTlsHeaderSize) return false;
    const size_t body = (static_cast<unsigned char>(g_tls.in[3]) << 8) | static_cast<unsigned char>(g_tls.in[4]);
    return g_tls.in_len >= kTlsHeaderSize + body;
}

// Decrypts the record at the front of in into plain. DONE (possibly with no
// plaintext: a record of another kind), WOULD_BLOCK (incomplete), CLOSED
// (close_notify) or FAILED.
PlatIo decrypt_record() {
    SecBuffer buffers[4];
    buffers[0] = {static_cast<unsigned long>(g_tls.in_len), SECBUFFER_DATA, g_tls.in};
    buffers[1] = {0, SECBUFFER_EMPTY, nullptr};
    buffers[2] = {0, SECBUFFER_EMPTY, nullptr};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS s = DecryptMessage(&g_tls.context, &desc, 0, nullptr);
    if (s == SEC_E_INCOMPLETE_MESSAGE) return PLAT_IO_WOULD_BLOCK;
    if (s == SEC_I_CONTEXT_EXPIRED) return PLAT_IO_CLOSED;
    if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) return PLAT_IO_FAILED;
    const SecBuffer* data = nullptr;
    const SecBuffer* extra = &buffers[1];
    for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA) data = &b;
        if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
    }
    if (data && data->cbBuffer > sizeof g_tls.plain) return PLAT_IO_FAILED;
    if (data && data->cbBuffer > 0) memcpy(g_tls.plain, data->pvBuffer, data->cbBuffer);
    g_tls.plain_off = 0;
    g_tls.plain_len = data ? data->cbBuffer : 0;
    keep_extra(extra);
    if (s == SEC_I_RENEGOTIATE) {
        // TLS 1.3 handshake messages after the handshake (session tickets, key
        // updates): the context takes them from the bytes that follow.
        const SECURITY_STATUS r = advance_context();
        if (r != SEC_E_OK && r != SEC_I_CONTINUE_NEEDED) return PLAT_IO_FAILED;
        if (flush_out() == PLAT_IO_FAILED) return PLAT_IO_FAILED;
    }
    return PLAT_IO_DONE;
}

} // namespace

int plat_tls_begin(PlatSocket s, const PlatTlsIdentity* identity) {
    plat_tls_end();
    if (!acquire_credentials()) return 0;
    g_tls.socket = s;
    g_tls.pinned = identity->pin != nullptr;
    if (g_tls.pinned) memcpy(g_tls.pin, identity->pin, kTlsPinSize);
    const char* host = identity->host_name ? identity->host_name : "";
    if (strlen(host) >= sizeof g_tls.host) return 0;
    strcpy(g_tls.host, host);
    g_tls.sni = host[0] && !is_address_literal(host);
    return 1;
}

PlatTlsStep plat_tls_handshake() {
    for (;;) {
        const PlatIo flushed = flush_out();
        if (flushed == PLAT_IO_WOULD_BLOCK) return PLAT_TLS_WANT_WRITE;
        if (flushed != PLAT_IO_DONE) return PLAT_TLS_FAILED;
        if (g_tls.handshake_done) {
            if (!identity_proven()) return PLAT_TLS_UNTRUSTED;
            if (QueryContextAttributesA(&g_tls.context, SECPKG_ATTR_STREAM_SIZES, &g_tls.sizes) != SEC_E_OK)
                return PLAT_TLS_FAILED;
            return PLAT_TLS_DONE;
        }
        SECURITY_STATUS s = SEC_E_INCOMPLETE_MESSAGE;
        if (!g_tls.have_context || g_tls.in_len > 0) s = advance_context();
        if (s == SEC_E_OK) {
            g_tls.handshake_done = true;
            continue;
        }
        if (s == SEC_I_CONTINUE_NEEDED) continue;
        if (s != SEC_E_INCOMPLETE_MESSAGE) return PLAT_TLS_FAILED;
        const PlatIo io = read_more();
        if (io == PLAT_IO_WOULD_BLOCK) return PLAT_TLS_WANT_READ;
        if (io != PLAT_IO_DONE) return PLAT_TLS_FAILED;
    }
}

PlatIo plat_tls_send(const char* data, size_t length, size_t* count) {
    *count = 0;
    if (g_tls.out_len == 0) {
        const size_t chunk = length < g_tls.sizes.cbMaximumMessage ? length : g_tls.sizes.cbMaximumMessage;
        const size_t total = g_tls.sizes.cbHeader + chunk + g_tls.sizes.cbTrailer;
        if (total > sizeof g_tls.out) return PLAT_IO_FAILED;
        memcpy(g_tls.out + g_tls.sizes.cbHeader, data, chunk);
        SecBuffer buffers[4];
        buffers[0] = {g_tls.sizes.cbHeader, SECBUFFER_STREAM_HEADER, g_tls.out};
        buffers[1] = {static_cast<unsigned long>(chunk), SECBUFFER_DATA, g_tls.out + g_tls.sizes.cbHeader};
        buffers[2] = {g_tls.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, g_tls.out + g_tls.sizes.cbHeader + chunk};
        buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&g_tls.context, 0, &desc, 0) != SEC_E_OK) return PLAT_IO_FAILED;
        g_tls.out_len = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        g_tls.out_sent = 0;
        g_tls.out_plain = chunk;
    }
    const PlatIo io = flush_out();
    if (io != PLAT_IO_DONE) return io;
    *count = g_tls.out_plain;
    g_tls.out_plain = 0;
    return PLAT_IO_DONE;
}

PlatIo plat_tls_recv(char* buffer, size_t capacity, size_t* count) {
    *count = 0;
    while (g_tls.plain_len == 0) {
        PlatIo io = PLAT_IO_WOULD_BLOCK;
        if (whole_record_in()) io = decrypt_record();
        if (io == PLAT_IO_DONE) continue;
        if (io != PLAT_IO_WOULD_BLOCK) return io;
        io = read_more();
        if (io != PLAT_IO_DONE) return io;
    }
    const size_t n = g_tls.plain_len < capacity ? g_tls.plain_len : capacity;
    memcpy(buffer, g_tls.plain + g_tls.plain_off, n);
    g_tls.plain_off += n;
    g_tls.plain_len -= n;
    *count = n;
    return PLAT_IO_DONE;
}

int plat_tls_buffered() { return g_tls.plain_len > 0 || whole_record_in() ? 1 : 0; }

void plat_tls_end() {
    if (g_tls.have_context) DeleteSecurityContext(&g_tls.context);
    g_tls.have_context = false;
    g_tls.handshake_done = false;
    g_tls.in_len = g_tls.plain_off = g_tls.plain_len = 0;
    g_tls.out_len = g_tls.out_sent = g_tls.out_plain = 0;
    g_tls.socket = PLAT_NO_SOCKET;
}
