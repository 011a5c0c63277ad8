// The trusted roots that every verifying TLS client of the process shares: libssl's streams and
// the browser-shaped client alike. They come from OpenSSL's default places (SSL_CERT_FILE and
// SSL_CERT_DIR apply), are loaded whole the first time a place is asked for, and are only read
// after that, so handshakes on every loop verify against one store at once.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orv::core {

// The store for the current default places; nullptr with *err when none of them gave a root.
std::shared_ptr<X509_STORE> SharedTrustStore(std::string* err);

// How many times roots were loaded in this process (for tests and measurements).
int TrustStoreLoads();

}  // namespace orv::core
