// ClientHello shapes by fingerprint: the cipher, extension, group and signature-algorithm
// lists of current browsers, and the builder that writes a hello in one of those shapes.
// Pure apart from randomness; a Shape is resolved once per connection and reused for the
// second hello after a HelloRetryRequest, so that both look alike.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/transport/tls13/mlkem.h"
#include "core/transport/tls13/wire.h"

namespace orv::core::tls13 {

// Stands for a GREASE value in the lists below.
inline constexpr uint16_t kGreaseSlot = 0x0a0a;

struct Shape {
  std::string name;
  uint16_t record_version = 0x0301;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> extensions;  // in order; kGreaseSlot marks GREASE extensions
  bool shuffle = false;              // the browser permutes its extensions per connection
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_shares;  // groups that carry a share in the first hello
  bool reuse_x25519 = false;         // the hybrid and the X25519 share use one X25519 key
  std::vector<uint16_t> sig_algs;
  std::vector<uint16_t> dc_sig_algs;  // delegated credentials accepted for these schemes
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
  std::vector<uint16_t> cert_compression;
  uint16_t record_size_limit = 0;
  // GREASE encrypted_client_hello payload sizes, one picked per connection (empty: sized by
  // the server name).
  std::vector<uint16_t> ech_payloads;
  Bytes trust_anchors;          // the trust_anchors body, as the browser sends it
  bool boring_padding = false;  // pad hellos of 256..511 bytes to 512, as BoringSSL does
  // Filled by Resolve: GREASE values (cipher, group, first ext, last ext, version, sig alg).
  std::array<uint16_t, 6> grease{};
  uint16_t ech_payload = 0;
  // The GREASE encrypted_client_hello's config id, key and payload, so that the second hello
  // after a retry request repeats them.
  Bytes ech_random;
};

// The known names: "chrome", "firefox", "safari", "edge", "ios", "android", "random",
// "randomized". Empty means "chrome".
bool KnownFingerprint(const std::string& name);
// The shape of a fingerprint with GREASE values picked and extensions permuted.
Shape Resolve(const std::string& fingerprint);

// One key share: its group and private key. For X25519MLKEM768, key is the X25519 half and
// kem the ML-KEM decapsulation key; public_bytes is the encapsulation key, then X25519's.
struct KeyShare {
  uint16_t group = 0;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<const mlkem::Secret> kem;
  Bytes public_bytes;
};
// x25519: an X25519 share whose key the hybrid share takes over (nullptr: a fresh key).
Result<KeyShare> NewKeyShare(uint16_t group, const KeyShare* x25519 = nullptr);
// The first hello's shares for a shape, GREASE left out.
Result<std::vector<KeyShare>> NewKeyShares(const Shape& shape);

struct HelloParams {
  std::string server_name;        // empty: no server_name extension
  std::vector<std::string> alpn;  // empty: the shape's own list
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> session_id{};
  std::vector<KeyShare> shares;
  Bytes cookie;        // from a HelloRetryRequest
  bool retry = false;  // the second hello, after a HelloRetryRequest
};

struct ClientHello {
  Bytes msg;                 // the handshake message: type, 24-bit length, body
  size_t session_id_at = 0;  // where the 32 session-id bytes sit in msg
};

ClientHello BuildClientHello(const Shape& shape, const HelloParams& p);

// The parts of a ClientHello that shape comparisons look at (GREASE values folded into
// kGreaseSlot). For tests against recorded hellos.
struct HelloSummary {
  std::vector<uint16_t> ciphers, extensions, groups, sig_algs, versions, key_shares;
  std::vector<std::string> alpn;
  std::string server_name;
};
std::optional<HelloSummary> SummariseHello(ByteView handshake_msg);

}  // namespace orv::core::tls13
