// Thin wrappers over libcrypto for the proxy protocols: AEAD ciphers, digests, HKDF, SHAKE128
// and random bytes. No primitive is implemented here. An Aead object belongs to one direction
// of one connection and is used from one coroutine at a time.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::core::pcrypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class AeadKind { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
size_t KeySize(AeadKind k);

struct AeadImpl;

// An AEAD cipher with a fixed key; nonces are given per call (12 bytes). The cipher is fetched
// once per process; each way's context is made on its first use and kept.
class Aead {
 public:
  Aead(AeadKind kind, ByteView key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  bool ok() const { return impl_ != nullptr; }
  // Writes plain.size() + kTagSize bytes to out.
  bool Seal(const uint8_t* nonce, ByteView plain, ByteView ad, uint8_t* out);
  // Reads sealed (ciphertext and tag) and writes sealed.size() - kTagSize bytes to out; false
  // when the tag does not match.
  bool Open(const uint8_t* nonce, ByteView sealed, ByteView ad, uint8_t* out);

 private:
  void* Context(bool encrypt);

  const AeadImpl* impl_ = nullptr;
  void* enc_ = nullptr;
  void* dec_ = nullptr;
  std::array<uint8_t, 32> key_{};
};

// How many contexts Aead objects have made in this process (for tests).
uint64_t AeadContextsMade();

Bytes Md5(ByteView in);
Bytes Sha1(ByteView in);
Bytes Sha224(ByteView in);
Bytes Sha256(ByteView in);
Bytes HmacSha256(ByteView key, ByteView in);
// HKDF (RFC 5869) with SHA-1, as Shadowsocks derives its session keys.
Bytes HkdfSha1(ByteView key, ByteView salt, ByteView info, size_t len);
// OpenSSL's EVP_BytesToKey with MD5 and no salt: the Shadowsocks password-to-key rule.
Bytes BytesToKey(std::string_view password, size_t len);
void Random(uint8_t* out, size_t n);
Bytes Random(size_t n);

// An endless SHAKE128 output stream (for VMess length masks).
class Shake128 {
 public:
  explicit Shake128(ByteView seed);
  ~Shake128();
  Shake128(const Shake128&) = delete;
  Shake128& operator=(const Shake128&) = delete;
  uint16_t Next16();

 private:
  void Refill();
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes seed_;
  Bytes buf_;
  size_t off_ = 0;
};

inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string Hex(ByteView in);

}  // namespace orv::core::pcrypto
