#include "core/crypto.h"

#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace orv::core::pcrypto {

namespace {

const EVP_CIPHER* Cipher(AeadKind k) {
  switch (k) {
    case AeadKind::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::kChacha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

Bytes Digest(const EVP_MD* md, ByteView in) {
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

}  // namespace

size_t KeySize(AeadKind k) { return k == AeadKind::kAes128Gcm ? 16 : 32; }

Aead::Aead(AeadKind kind, ByteView key) {
  if (key.size() != KeySize(kind)) return;
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, Cipher(kind), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, Cipher(kind), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = dec_ = nullptr;
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

bool Aead::Seal(const uint8_t* nonce, ByteView plain, ByteView ad, uint8_t* out) {
  int n = 0;
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(enc_, nullptr, &n, ad.data(), int(ad.size())) != 1)
    return false;
  if (!plain.empty() && EVP_EncryptUpdate(enc_, out, &n, plain.data(), int(plain.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(enc_, out + plain.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plain.size()) == 1;
}

bool Aead::Open(const uint8_t* nonce, ByteView sealed, ByteView ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  size_t len = sealed.size() - kTagSize;
  int n = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(dec_, nullptr, &n, ad.data(), int(ad.size())) != 1)
    return false;
  if (len > 0 && EVP_DecryptUpdate(dec_, out, &n, sealed.data(), int(len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize),
                          const_cast<uint8_t*>(sealed.data() + len)) != 1)
    return false;
  return EVP_DecryptFinal_ex(dec_, out + len, &n) == 1;
}

Bytes Md5(ByteView in) { return Digest(EVP_md5(), in); }
Bytes Sha1(ByteView in) { return Digest(EVP_sha1(), in); }
Bytes Sha224(ByteView in) { return Digest(EVP_sha224(), in); }
Bytes Sha256(ByteView in) { return Digest(EVP_sha256(), in); }

Bytes HmacSha256(ByteView key, ByteView in) {
  Bytes out(32);
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), in.data(), in.size(), out.data(), &n);
  return out;
}

Bytes HkdfSha1(ByteView key, ByteView salt, ByteView info, size_t len) {
  Bytes out(len);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), int(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, key.data(), int(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), int(info.size())) == 1 &&
            EVP_PKEY_derive(c, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) throw std::runtime_error("HKDF failed");
  return out;
}

Bytes BytesToKey(std::string_view password, size_t len) {
  Bytes out(len);
  Bytes iv(EVP_MAX_IV_LENGTH);
  // The cipher only fixes the lengths; aes-256-cfb asks for 32 key bytes, and shorter keys
  // are a prefix of the same sequence.
  Bytes full(64);
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr,
                 reinterpret_cast<const uint8_t*>(password.data()), int(password.size()), 1,
                 full.data(), iv.data());
  if (len > 32) throw std::runtime_error("key too long");
  std::memcpy(out.data(), full.data(), len);
  return out;
}

void Random(uint8_t* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) throw std::runtime_error("no random bytes");
}

Bytes Random(size_t n) {
  Bytes b(n);
  Random(b.data(), n);
  return b;
}

Shake128::Shake128(ByteView seed) : seed_(seed.begin(), seed.end()) { ctx_ = EVP_MD_CTX_new(); }

Shake128::~Shake128() { EVP_MD_CTX_free(ctx_); }

// libcrypto's XOF gives one output per context, so the stream is squeezed in growing blocks:
// the first n bytes of a longer output are the same as a shorter output of n bytes.
void Shake128::Refill() {
  size_t want = buf_.empty() ? 512 : buf_.size() * 2;
  Bytes next(want);
  EVP_DigestInit_ex(ctx_, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx_, seed_.data(), seed_.size());
  EVP_DigestFinalXOF(ctx_, next.data(), next.size());
  buf_ = std::move(next);
}

uint16_t Shake128::Next16() {
  if (off_ + 2 > buf_.size()) Refill();
  uint16_t v = uint16_t(buf_[off_] << 8 | buf_[off_ + 1]);
  off_ += 2;
  return v;
}

std::string Hex(ByteView in) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(in.size() * 2);
  for (uint8_t b : in) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace orv::core::pcrypto
