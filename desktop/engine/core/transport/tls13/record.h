// The record protection (TLS 1.3, and TLS 1.2's AEAD records) and the parsers of the server's
// handshake messages, kept free of I/O so that tests and the fuzz target can drive them with any
// bytes. A RecordCipher belongs to one direction of one connection.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/crypto.h"
#include "core/transport/tls13/wire.h"

namespace orv::core::tls13 {

struct Suite {
  uint16_t id = 0;
  const EVP_MD* md = nullptr;
  pcrypto::AeadKind aead{};
  size_t key_len = 0;
  size_t hash_len = 0;
};
// The TLS 1.3 suites this client speaks: 0x1301, 0x1302, 0x1303.
std::optional<Suite> FindSuite(uint16_t id);

// The TLS 1.2 suites this client finishes: ECDHE with AES-GCM (RFC 5288) or ChaCha20-Poly1305
// (RFC 7905). md is the PRF's hash.
struct Suite12 {
  Suite suite;
  bool ecdsa = false;   // the server's certificate key is ECDSA (else RSA)
  size_t fixed_iv = 0;  // 4 for GCM (8 more nonce bytes travel in each record), 12 for ChaCha20
};
std::optional<Suite12> FindSuite12(uint16_t id);

// The TLS 1.2 PRF (RFC 5246, section 5) with the suite's hash.
Bytes Prf12(const Suite& s, ByteView secret, std::string_view label, ByteView seed, size_t len);

Bytes Hash(const Suite& s, ByteView in);
Bytes HkdfExtract(const Suite& s, ByteView salt, ByteView ikm);
Bytes HkdfExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context,
                      size_t len);
Bytes DeriveSecret(const Suite& s, ByteView secret, std::string_view label, ByteView transcript);
Bytes Hmac(const Suite& s, ByteView key, ByteView in);

// Seals or opens records under one traffic secret; the sequence number counts records.
class RecordCipher {
 public:
  RecordCipher(const Suite& s, ByteView secret);
  // TLS 1.2 records under a key and the fixed part of the nonce from the key block.
  static RecordCipher Tls12(const Suite12& s, ByteView key, ByteView iv);
  // Appends one record (header included) carrying content of the given type (TLS 1.3: the
  // inner type; TLS 1.2: the record's own).
  void Seal(uint8_t type, ByteView content, Bytes& out);
  // Opens the body of a record whose 5-byte header is hdr; on success the plaintext replaces
  // body and *type holds the content type.
  bool Open(ByteView hdr, Bytes& body, uint8_t* type);
  // The same for a TLS 1.3 record opened where it lies: on success the plaintext is the first
  // *len bytes of body.
  bool OpenInPlace(ByteView hdr, std::span<uint8_t> body, size_t* len, uint8_t* type);
  const Bytes& secret() const { return secret_; }
  // The next generation of this direction's keys (KeyUpdate).
  RecordCipher Next() const;

 private:
  RecordCipher() = default;
  void Nonce(uint8_t out[12]) const;
  void Seal12(uint8_t type, ByteView content, Bytes& out);
  bool Open12(ByteView hdr, Bytes& body, uint8_t* type);
  Suite suite_;
  bool tls12_ = false;
  size_t explicit_nonce_ = 0;  // TLS 1.2 GCM: the 8 nonce bytes each record carries
  Bytes secret_;
  std::shared_ptr<pcrypto::Aead> aead_;
  uint8_t iv_[12]{};
  uint64_t seq_ = 0;
};

// Splits a handshake byte stream into messages (type, 24-bit length, body).
class HandshakeBuffer {
 public:
  void Add(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // The next whole message with its header, or nothing yet; a message over the limit is an
  // error (set in *bad).
  std::optional<Bytes> Next(bool* bad, size_t limit = 1 << 17);
  bool empty() const { return buf_.empty(); }

 private:
  Bytes buf_;
};

struct ServerHello {
  bool retry = false;  // a HelloRetryRequest
  Bytes random;
  Bytes session_id;
  uint16_t cipher = 0;
  uint16_t version = 0;  // from supported_versions, else the legacy version
  uint16_t group = 0;    // key_share group (or the group asked for by a retry)
  Bytes share;
  Bytes cookie;
  // Every extension in order with its body (TLS 1.2 answers are read from these).
  std::vector<std::pair<uint16_t, Bytes>> extensions;
};
// The body of a ServerHello (after the 4-byte header).
Result<ServerHello> ParseServerHello(ByteView body);

struct EncryptedExtensions {
  std::string alpn;
  uint16_t record_size_limit = 0;
  bool alps = false;
};
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body);

// The body of a Certificate message: the DER certificates in the server's order.
// delegated: where the leaf's delegated credential goes, if it has one.
Result<std::vector<Bytes>> ParseCertificate(ByteView body, Bytes* delegated = nullptr);
// A CompressedCertificate body turned back into a Certificate body (brotli or zlib).
Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered);

// TLS 1.2's Certificate body: the DER certificates in the server's order.
Result<std::vector<Bytes>> ParseCertificate12(ByteView body);

// An ECDHE ServerKeyExchange (RFC 8422, section 5.4) for a named group.
struct ServerKeyExchange {
  uint16_t group = 0;
  Bytes point;
  Bytes params;  // the signed part: curve type, group and point as sent
  uint16_t scheme = 0;
  Bytes signature;
};
Result<ServerKeyExchange> ParseServerKeyExchange(ByteView body);

}  // namespace orv::core::tls13
