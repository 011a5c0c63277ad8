// The trusted roots that every verifying TLS client of the process shares: libssl's streams and
// the browser-shaped client alike. They come from OpenSSL's default places (SSL_CERT_FILE and
// SSL_CERT_DIR apply) and are loaded whole, so handshakes on every loop only read one store.
// The store follows the root files: RefreshTrustStore (never on an event loop) builds it again
// when a file's device, inode, size or modification time changed, and a store older than a
// minute has that check run on a helper thread. Any thread may call these.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orv::core {

// The store for the current default places; nullptr with *err when none of them gave a root.
// Loads on the caller's thread only when nothing was loaded for these places yet (the engine
// loads before its first handshake through RefreshTrustStore).
std::shared_ptr<X509_STORE> SharedTrustStore(std::string* err);

// Looks at the root files of the current default places now and loads them again when they
// changed since the store was built (or when there is none); blocks for the reading. True
// when a store with roots is ready afterwards, else false with *err.
bool RefreshTrustStore(std::string* err);

// How many times roots were loaded in this process (for tests and measurements).
int TrustStoreLoads();

}  // namespace orv::core
