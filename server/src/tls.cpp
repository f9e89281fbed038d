/*
 * Builds a server-side SSL context from a certificate chain and a key file, and turns certificates
 * into hex fingerprints. Loading fills a fresh local context and publishes it only after the last
 * check, so an early return leaves the served context untouched. A stream that shares the previous
 * context keeps it alive after the swap.
 */
#include "tls.h"

#include <cstdio>
#include <ctime>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "secret_file.h"

namespace quav_server {

namespace {

// The newest OpenSSL error as text, for the operator's log.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

TlsCredentials::TlsCredentials(std::string cert_path, std::string key_path)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

bool TlsCredentials::load(std::string* error) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Sessions are not resumed: a chat connection lives long and reconnects
    // rarely, and no ticket key needs guarding.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // OpenSSL queues errors per thread; one left over from an earlier call could otherwise be
    // reported as the reason for a failure below.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path_.c_str()) != 1) {
        *error = "cannot load the TLS certificate " + cert_path_ + ": " + openssl_error();
        return false;
    }
    // Comes before the key is read, so a key file that fails this check is not loaded into the
    // context.
    if (!secret_file_private(key_path_, error)) {
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_path_.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "cannot load the TLS key " + key_path_ + ": " + openssl_error();
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = "the TLS key " + key_path_ + " does not belong to the certificate " + cert_path_;
        ERR_clear_error();
        return false;
    }
    std::tm expiry{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(SSL_CTX_get0_certificate(ctx)), &expiry) == 1) {
        // The broken-down time is in GMT, hence timegm; mktime would read it as local time and
        // shift the expiry by the zone's offset.
        not_after_ = static_cast<std::int64_t>(timegm(&expiry));
    }
    current_ = std::move(context);
    return true;
}

std::string certificate_fingerprint(const std::string& path, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot open " + path;
        return {};
    }
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) {
        *error = "no PEM certificate in " + path;
        ERR_clear_error();
        return {};
    }
    const std::string fingerprint = certificate_fingerprint(cert);
    // PEM_read_X509 hands its result to the caller, so it is freed here on both outcomes, once the
    // hash has been copied into a string.
    X509_free(cert);
    if (fingerprint.empty()) {
        *error = "cannot hash the certificate in " + path;
    }
    return fingerprint;
}

std::string certificate_fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xA3 gives index 10 and then 3, so "a3".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace quav_server
