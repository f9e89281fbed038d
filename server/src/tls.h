// The server's TLS credentials: the certificate chain and private key served
// on the TLS listener, as an Asio SSL context (OpenSSL underneath), TLS 1.2
// and 1.3 only. A reload builds a new context from the files and swaps it in
// only when both load and match; connections already open keep the context
// they began with, new ones get the new one.
//
// Threads: used on the event loop's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/ssl.hpp>
#include <openssl/x509.h>

namespace quav_server {

class TlsCredentials {
public:
    TlsCredentials(std::string cert_path, std::string key_path);
    // Loads (again) from the two files; false with *error set when either
    // does not load or the key does not belong to the certificate, and the
    // context served stays as it was.
    bool load(std::string* error);
    // The context for the next connection; null before a successful load.
    std::shared_ptr<asio::ssl::context> current() const { return current_; }
    const std::string& cert_path() const { return cert_path_; }
    // The Unix time at which the served certificate expires; 0 before a
    // successful load.
    std::int64_t not_after() const { return not_after_; }

private:
    std::string cert_path_;
    std::string key_path_;
    std::shared_ptr<asio::ssl::context> current_;
    std::int64_t not_after_ = 0;
};

// The SHA-256 of the first certificate in the PEM file at path (over its DER
// encoding), as 64 lowercase hex digits: the value a client build pins
// (-DQUAV_SERVER_CERT_SHA256). Empty with *error set when it cannot be read.
std::string certificate_fingerprint(const std::string& path, std::string* error);
// The same for a certificate in hand; empty when it cannot be hashed.
std::string certificate_fingerprint(X509* cert);

} // namespace quav_server
