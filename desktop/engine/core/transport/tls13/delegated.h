// Delegated credentials (RFC 9345): a short-lived key that the certificate's owner signs and
// with which a server may then sign its CertificateVerify. Parsing and checks only; pure
// functions, safe from any thread.
#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/transport/tls13/wire.h"

namespace orv::core::tls13 {

struct DelegatedCredential {
  uint32_t valid_time = 0;  // seconds after the certificate's notBefore
  uint16_t scheme = 0;      // the scheme the credential's key signs CertificateVerify with
  std::shared_ptr<EVP_PKEY> key;
  Bytes credential;        // valid_time, scheme and key as they were signed
  uint16_t algorithm = 0;  // the certificate key's scheme for the signature below
  Bytes signature;
};

Result<DelegatedCredential> ParseDelegatedCredential(ByteView body);

// The credential against the leaf: the leaf allows delegation, its key signed the credential
// with one of sig_algs, the credential's scheme is one of dc_algs, and at now it is valid for
// at most seven days more.
Status CheckDelegatedCredential(const DelegatedCredential& dc, const Bytes& leaf_der,
                                const std::vector<uint16_t>& sig_algs,
                                const std::vector<uint16_t>& dc_algs, std::time_t now);

// A signature under a TLS 1.3 signature scheme; the key must be of the scheme's kind (and the
// scheme's curve). The errors call the key key_name and the signature what ("tls: signature
// scheme 0x0403 does not fit the certificate's key", "tls: the server's CertificateVerify
// signature is wrong"). tls12: TLS 1.2's reading of the schemes, which adds RSA PKCS #1 and
// the SHA-1 schemes and leaves an ECDSA key's curve free of the hash.
Status VerifyScheme(EVP_PKEY* key, uint16_t scheme, ByteView sig, ByteView content,
                    std::string_view key_name, std::string_view what, bool tls12 = false);

// The content a server's CertificateVerify signs, for a transcript hash.
Bytes CertificateVerifyContent(ByteView transcript_hash);

}  // namespace orv::core::tls13
