/*
 * Implements the TLS record layer and the parsing of server handshake messages for TLS 1.3 and
 * 1.2. FindSuite and FindSuite12 map a cipher suite id to its digest, AEAD and lengths, and Hash,
 * Hmac, HkdfExtract, HkdfExpandLabel, DeriveSecret and Prf12 derive keys from it. A RecordCipher
 * built from a traffic secret, or from a TLS 1.2 key and iv, seals and opens records. It advances
 * one sequence number per record, so records must pass through it in wire order. HandshakeBuffer
 * splits decrypted bytes into whole handshake messages, which the Parse functions check strictly
 * and turn into structs.
 */
#include "core/transport/tls13/record.h"

#include <brotli/decode.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orv::core::tls13 {

namespace {

// Caps a decompressed certificate message at 2^18 = 262144 bytes, checked before the output buffer
// is allocated.
constexpr size_t kMaxCertBytes = 1 << 18;

// A server hello whose random equals these 32 bytes is marked as a retry request by
// ParseServerHello.
const uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

}  // namespace

// The fields are id, digest, AEAD, key length and hash length. The hash length also sets the size
// of every secret: 32 for SHA-256 and 48 for SHA-384. Any other id, including every TLS 1.2 id,
// gives nullopt.
std::optional<Suite> FindSuite(uint16_t id) {
  switch (id) {
    case 0x1301:
      return Suite{id, EVP_sha256(), pcrypto::AeadKind::kAes128Gcm, 16, 32};
    case 0x1302:
      return Suite{id, EVP_sha384(), pcrypto::AeadKind::kAes256Gcm, 32, 48};
    case 0x1303:
      return Suite{id, EVP_sha256(), pcrypto::AeadKind::kChacha20Poly1305, 32, 32};
  }
  return std::nullopt;
}

std::optional<Suite12> FindSuite12(uint16_t id) {
  using pcrypto::AeadKind;
  switch (id) {
    case 0xc02b:  // ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    case 0xc02f:  // ECDHE_RSA_WITH_AES_128_GCM_SHA256
      // The flag is set for the ECDSA suite of each pair. The last field is the fixed IV length: 4
      // for GCM, where each record carries an 8-byte explicit nonce, and 12 for ChaCha20-Poly1305,
      // whose nonce is the IV XORed with the sequence number.
      return Suite12{{id, EVP_sha256(), AeadKind::kAes128Gcm, 16, 32}, id == 0xc02b, 4};
    case 0xc02c:  // ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    case 0xc030:  // ECDHE_RSA_WITH_AES_256_GCM_SHA384
      return Suite12{{id, EVP_sha384(), AeadKind::kAes256Gcm, 32, 48}, id == 0xc02c, 4};
    case 0xcca9:  // ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
    case 0xcca8:  // ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      return Suite12{{id, EVP_sha256(), AeadKind::kChacha20Poly1305, 32, 32}, id == 0xcca9, 12};
  }
  return std::nullopt;
}

// Computes the TLS 1.2 PRF through libcrypto's TLS1-PRF KDF with the suite's digest. The seed
// handed to the KDF is label || seed.
Bytes Prf12(const Suite& s, ByteView secret, std::string_view label, ByteView seed, size_t len) {
  Bytes out(len);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  Bytes full(label.begin(), label.end());
  full.insert(full.end(), seed.begin(), seed.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(s.md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
      OSSL_PARAM_construct_end()};
  // Without the KDF (a broken libcrypto) the keys are zeros, and no peer's Finished verifies.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    std::fill(out.begin(), out.end(), 0);
  return out;
}

// Makes a one-shot digest of the whole input; the output length is the suite's hash_len.
Bytes Hash(const Suite& s, ByteView in) {
  Bytes out(s.hash_len);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, s.md, nullptr);
  return out;
}

Bytes Hmac(const Suite& s, ByteView key, ByteView in) {
  Bytes out(s.hash_len);
  unsigned n = 0;
  HMAC(s.md, key.data(), int(key.size()), in.data(), in.size(), out.data(), &n);
  return out;
}

// An empty salt is replaced by hash_len zero bytes, as HKDF-Extract defines. The result is
// HMAC(salt, ikm).
Bytes HkdfExtract(const Suite& s, ByteView salt, ByteView ikm) {
  Bytes zero(s.hash_len, 0);
  if (salt.empty()) salt = zero;
  return Hmac(s, salt, ikm);
}

Bytes HkdfExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context,
                      size_t len) {
  // Builds HkdfLabel: the 2-byte output length, a 1-byte length of "tls13 " plus the label, the
  // label, then a 1-byte context length and the context. For a 16-byte "key" with an empty context
  // this is 00 10, 09, "tls13 key", 00.
  Writer info;
  info.U16(uint16_t(len));
  info.U8(uint8_t(6 + label.size()));
  info.Put("tls13 ");
  info.Put(label);
  info.U8(uint8_t(context.size()));
  info.Put(context);
  // HKDF-Expand (RFC 5869): T(i) = HMAC(secret, T(i-1) | info | i).
  Bytes out, t;
  // A 12-byte iv under SHA-256 takes one 32-byte block cut to 12 bytes; a 48-byte output under
  // SHA-256 would take two blocks. The counter byte starts at 1.
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.bytes().begin(), info.bytes().end());
    in.push_back(i);
    t = Hmac(s, secret, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// The context is the hash of the transcript, and the output is hash_len bytes long.
Bytes DeriveSecret(const Suite& s, ByteView secret, std::string_view label, ByteView transcript) {
  return HkdfExpandLabel(s, secret, label, Hash(s, transcript), s.hash_len);
}

// key_len bytes labelled "key" and 12 bytes labelled "iv" come from the traffic secret. The secret
// is kept so that Next can derive the following one.
RecordCipher::RecordCipher(const Suite& s, ByteView secret)
    : suite_(s), secret_(secret.begin(), secret.end()) {
  Bytes key = HkdfExpandLabel(s, secret, "key", {}, s.key_len);
  Bytes iv = HkdfExpandLabel(s, secret, "iv", {}, 12);
  std::memcpy(iv_, iv.data(), 12);
  aead_ = std::make_shared<pcrypto::Aead>(s.aead, key);
}

// Performs a key update: the next secret is HKDF-Expand-Label(secret, "traffic upd", "",
// hash_len), and the new cipher derives its own key and iv from it.
RecordCipher RecordCipher::Next() const {
  return RecordCipher(suite_, HkdfExpandLabel(suite_, secret_, "traffic upd", {}, suite_.hash_len));
}

// GCM suites (fixed_iv 4) get an 8-byte explicit nonce per record, while ChaCha20 uses the
// implicit 12-byte nonce. An iv longer than 12 bytes is cut to 12.
RecordCipher RecordCipher::Tls12(const Suite12& s, ByteView key, ByteView iv) {
  RecordCipher c;
  c.suite_ = s.suite;
  c.tls12_ = true;
  c.explicit_nonce_ = s.fixed_iv == 4 ? 8 : 0;
  std::memcpy(c.iv_, iv.data(), std::min<size_t>(iv.size(), 12));
  c.aead_ = std::make_shared<pcrypto::Aead>(s.suite.aead, key);
  return c;
}

// The 64-bit sequence number, big-endian, is XORed into the last 8 bytes of the IV; for sequence
// number 1 only out[11] changes.
void RecordCipher::Nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(seq_ >> (8 * i));
}

void RecordCipher::Seal(uint8_t type, ByteView content, Bytes& out) {
  if (tls12_) return Seal12(type, content, out);
  // The content type byte is appended inside the encryption, and the outer type is always
  // application data with version 3,3. The 5-byte header is the AEAD's additional data, so it must
  // be written before sealing.
  size_t len = content.size() + 1 + pcrypto::kTagSize;
  uint8_t hdr[5] = {kApplicationData, 3, 3, uint8_t(len >> 8), uint8_t(len)};
  size_t at = out.size();
  out.insert(out.end(), hdr, hdr + 5);
  Bytes inner(content.begin(), content.end());
  inner.push_back(type);
  out.resize(at + 5 + len);
  uint8_t nonce[12];
  Nonce(nonce);
  aead_->Seal(nonce, inner, ByteView(out.data() + at, 5), out.data() + at + 5);
  // Every sealed record takes the next nonce; reusing a sequence number would repeat a nonce under
  // one key.
  ++seq_;
}

bool RecordCipher::Open(ByteView hdr, Bytes& body, uint8_t* type) {
  if (tls12_) return Open12(hdr, body, type);
  size_t len = 0;
  if (!OpenInPlace(hdr, body, &len, type)) return false;
  body.resize(len);
  return true;
}

bool RecordCipher::OpenInPlace(ByteView hdr, std::span<uint8_t> body, size_t* len, uint8_t* type) {
  // A body shorter than the tag plus one type byte cannot hold a valid record.
  if (tls12_ || body.size() < pcrypto::kTagSize + 1 || !aead_->ok()) return false;
  uint8_t nonce[12];
  Nonce(nonce);
  // Decrypts the ciphertext in place, with the header as additional data. seq_ advances only on
  // success.
  if (!aead_->Open(nonce, body, hdr, body.data())) return false;
  ++seq_;
  size_t n = body.size() - pcrypto::kTagSize;
  // The inner type is the last non-zero byte; zeros after it are padding.
  while (n > 0 && body[n - 1] == 0) --n;
  // A record of only zeros has no content type and is refused. Once the tag is removed, the bytes
  // 'h','i',0x17,0,0 give type 0x17 and length 2.
  if (n == 0) return false;
  *type = body[n - 1];
  *len = n - 1;
  return true;
}

namespace {

// TLS 1.2's additional data: sequence number, type, version, plaintext length.
std::array<uint8_t, 13> Aad12(uint64_t seq, uint8_t type, uint8_t v0, uint8_t v1, size_t len) {
  // The additional data is the 8-byte big-endian sequence number, then the type, the version and
  // the 2-byte plaintext length, 13 bytes in all.
  std::array<uint8_t, 13> ad{};
  for (int i = 0; i < 8; ++i) ad[size_t(i)] = uint8_t(seq >> (8 * (7 - i)));
  ad[8] = type;
  ad[9] = v0;
  ad[10] = v1;
  ad[11] = uint8_t(len >> 8);
  ad[12] = uint8_t(len);
  return ad;
}

}  // namespace

void RecordCipher::Seal12(uint8_t type, ByteView content, Bytes& out) {
  // The record length counts the explicit nonce, the content and the tag: 8 + 100 + 16 = 124 for
  // 100 bytes under GCM.
  size_t len = explicit_nonce_ + content.size() + pcrypto::kTagSize;
  uint8_t hdr[5] = {type, 3, 3, uint8_t(len >> 8), uint8_t(len)};
  size_t at = out.size();
  out.insert(out.end(), hdr, hdr + 5);
  uint8_t nonce[12];
  if (explicit_nonce_) {
    // The sequence number serves as the record's explicit nonce: never repeated under one key.
    std::memcpy(nonce, iv_, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(seq_ >> (8 * (7 - i)));
    out.insert(out.end(), nonce + 4, nonce + 12);
  } else {
    Nonce(nonce);
  }
  // The additional data uses the plaintext length, not the record length.
  auto ad = Aad12(seq_, type, 3, 3, content.size());
  out.resize(at + 5 + len);
  aead_->Seal(nonce, content, ad, out.data() + at + 5 + explicit_nonce_);
  ++seq_;
}

bool RecordCipher::Open12(ByteView hdr, Bytes& body, uint8_t* type) {
  if (body.size() < explicit_nonce_ + pcrypto::kTagSize || !aead_->ok() || hdr.size() < 5)
    return false;
  // len is the plaintext length, which the additional data needs before decryption. A record whose
  // plaintext would exceed kMaxPlaintext is refused.
  size_t len = body.size() - explicit_nonce_ - pcrypto::kTagSize;
  if (len > kMaxPlaintext) return false;
  uint8_t nonce[12];
  if (explicit_nonce_) {
    std::memcpy(nonce, iv_, 4);
    // The explicit nonce is taken out of body, so what remains is just ciphertext and tag for
    // Open.
    std::memcpy(nonce + 4, body.data(), 8);
    std::memmove(body.data(), body.data() + 8, body.size() - 8);
    body.resize(body.size() - 8);
  } else {
    Nonce(nonce);
  }
  auto ad = Aad12(seq_, hdr[0], hdr[1], hdr[2], len);
  if (!aead_->Open(nonce, body, ad, body.data())) return false;
  ++seq_;
  // Drops the tag. Unlike TLS 1.3, the type comes from the outer header and there is no padding to
  // strip.
  body.resize(len);
  *type = hdr[0];
  return true;
}

// A message needs a 4-byte header (type and 24-bit length). The length is checked against limit as
// soon as the header arrives, so an oversized message is refused without waiting for its body. A
// nullopt with *bad false only means more bytes are needed.
std::optional<Bytes> HandshakeBuffer::Next(bool* bad, size_t limit) {
  *bad = false;
  if (buf_.size() < 4) return std::nullopt;
  size_t n = size_t(buf_[1]) << 16 | size_t(buf_[2]) << 8 | buf_[3];
  if (n > limit) {
    *bad = true;
    return std::nullopt;
  }
  if (buf_.size() < 4 + n) return std::nullopt;
  // Returns the whole message, header included, and removes it from the buffer so the next call
  // starts at the following message.
  Bytes m(buf_.begin(), buf_.begin() + long(4 + n));
  buf_.erase(buf_.begin(), buf_.begin() + long(4 + n));
  return m;
}

Result<ServerHello> ParseServerHello(ByteView body) {
  Reader r(body);
  ServerHello h;
  // This is the legacy version field; a supported_versions extension, if present, replaces it
  // below.
  h.version = r.U16();
  ByteView random = r.Take(32);
  h.random.assign(random.begin(), random.end());
  ByteView sid = r.Block(1).Rest();
  h.session_id.assign(sid.begin(), sid.end());
  h.cipher = r.U16();
  uint8_t compression = r.U8();
  if (!r.ok()) return Error("tls: the server hello is cut short");
  if (compression != 0) return Error("tls: the server chose a compression method");
  // Retry detection happens before the extensions are read, so the key_share branch knows whether
  // a share follows the group.
  h.retry = std::equal(h.random.begin(), h.random.end(), kRetryRandom);
  if (r.empty()) return h;  // no extensions: an older version
  Reader ex = r.Block(2);
  std::vector<uint16_t> seen;
  // Each extension's raw body is kept in h.extensions in order. It is read from a copy of the
  // reader, so the typed parsing below still starts at the extension's beginning. A type seen
  // twice fails the whole hello.
  while (ex.ok() && !ex.empty()) {
    uint16_t t = ex.U16();
    Reader d = ex.Block(2);
    if (std::find(seen.begin(), seen.end(), t) != seen.end())
      return Errorf("tls: the server hello repeats extension {}", t);
    seen.push_back(t);
    {
      Reader copy = d;
      ByteView all = copy.Rest();
      h.extensions.emplace_back(t, Bytes(all.begin(), all.end()));
    }
    if (t == kExtSupportedVersions) {
      h.version = d.U16();
    } else if (t == kExtKeyShare) {
      h.group = d.U16();
      // A retry request's key_share names only the group the client should use; otherwise it also
      // carries the server's share.
      if (!h.retry) {
        ByteView share = d.Block(2).Rest();
        h.share.assign(share.begin(), share.end());
      }
    } else if (t == kExtCookie) {
      ByteView c = d.Block(2).Rest();
      if (c.empty()) return Error("tls: the server sent an empty cookie");
      h.cookie.assign(c.begin(), c.end());
    } else {
      d.Rest();
    }
    // Every extension must be consumed exactly, so trailing bytes inside one are an error.
    if (!d.ok() || !d.empty()) return Errorf("tls: bad server hello extension {}", t);
  }
  if (!ex.ok() || !r.empty()) return Error("tls: bad server hello extensions");
  return h;
}

Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body) {
  Reader r(body);
  Reader ex = r.Block(2);
  EncryptedExtensions e;
  while (ex.ok() && !ex.empty()) {
    uint16_t t = ex.U16();
    Reader d = ex.Block(2);
    // ALPN must be a list holding exactly one non-empty protocol name.
    if (t == kExtAlpn) {
      Reader l = d.Block(2);
      ByteView a = l.Block(1).Rest();
      if (!l.ok() || !l.empty() || a.empty())
        return Error("tls: the server must choose exactly one ALPN protocol");
      e.alpn.assign(a.begin(), a.end());
    } else if (t == kExtRecordSizeLimit) {
      e.record_size_limit = d.U16();
      if (e.record_size_limit < 64) return Error("tls: record size limit under 64");
    } else if (t == kExtAlps || t == kExtAlpsNew) {
      e.alps = true;
      d.Rest();
    } else if (t == kExtKeyShare || t == kExtSupportedVersions || t == kExtPreSharedKey ||
               t == kExtCookie || t == kExtSignatureAlgorithms) {
      return Errorf("tls: extension {} does not belong in encrypted extensions", t);
    } else {
      d.Rest();
    }
    if (!d.ok() || !d.empty()) return Errorf("tls: bad encrypted extension {}", t);
  }
  if (!ex.ok() || !r.empty()) return Error("tls: bad encrypted extensions");
  return e;
}

Result<std::vector<Bytes>> ParseCertificate(ByteView body, Bytes* delegated) {
  Reader r(body);
  // The server's certificate message must carry an empty request context.
  ByteView context = r.Block(1).Rest();
  if (!context.empty()) return Error("tls: the server's certificate has a request context");
  Reader list = r.Block(3);
  std::vector<Bytes> chain;
  if (delegated) delegated->clear();
  while (list.ok() && !list.empty()) {
    ByteView der = list.Block(3).Rest();
    // Per-certificate extensions: the leaf's delegated credential is used, OCSP and SCT not.
    Reader ext = list.Block(2);
    // Only the first entry's extensions are examined, while chain is still empty; for later
    // entries the block is skipped whole. A second or empty delegated credential fails, and
    // without a delegated pointer the extension is ignored.
    while (chain.empty() && ext.ok() && !ext.empty()) {
      uint16_t t = ext.U16();
      ByteView d = ext.Block(2).Rest();
      if (t != kExtDelegatedCredential || !delegated) continue;
      if (!delegated->empty() || d.empty()) return Error("tls: bad delegated credential extension");
      delegated->assign(d.begin(), d.end());
    }
    if (!ext.ok()) return Error("tls: bad certificate extensions");
    if (der.empty()) return Error("tls: an empty certificate");
    chain.emplace_back(der.begin(), der.end());
    // At most 16 certificates are accepted; a 17th fails.
    if (chain.size() > 16) return Error("tls: the certificate chain is too long");
  }
  if (!list.ok() || !r.ok() || !r.empty()) return Error("tls: bad certificate message");
  if (chain.empty()) return Error("tls: the server sent no certificate");
  return chain;
}

// The body is a 2-byte algorithm, a 24-bit uncompressed length and 24-bit-length-prefixed data.
// The algorithm must be one that appears in offered.
Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered) {
  Reader r(body);
  uint16_t alg = r.U16();
  size_t len = r.U24();
  ByteView data = r.Block(3).Rest();
  if (!r.ok() || !r.empty() || data.empty()) return Error("tls: bad compressed certificate");
  if (std::find(offered.begin(), offered.end(), alg) == offered.end())
    return Errorf("tls: the server compressed its certificate with unoffered method {}", alg);
  // The declared length is checked before allocation, so a claimed size over 262144 bytes never
  // reserves memory.
  if (len == 0 || len > kMaxCertBytes) return Error("tls: compressed certificate too large");
  Bytes out(len);
  // Algorithms 1, 2 and 3 select zlib, brotli and zstd. Each decoder must produce exactly the
  // declared length, no more and no less.
  if (alg == 2) {
    size_t n = len;
    if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        n != len)
      return Error("tls: the compressed certificate does not decompress");
  } else if (alg == 1) {
    uLongf n = len;
    if (uncompress(out.data(), &n, data.data(), uLong(data.size())) != Z_OK || n != len)
      return Error("tls: the compressed certificate does not decompress");
  } else if (alg == 3) {
    size_t n = ZSTD_decompress(out.data(), len, data.data(), data.size());
    if (ZSTD_isError(n) || n != len)
      return Error("tls: the compressed certificate does not decompress");
  } else {
    return Errorf("tls: unknown certificate compression {}", alg);
  }
  return out;
}

// TLS 1.2 certificate lists have no request context and no per-certificate extensions, only
// 24-bit-length-prefixed DER blocks.
Result<std::vector<Bytes>> ParseCertificate12(ByteView body) {
  Reader r(body);
  Reader list = r.Block(3);
  std::vector<Bytes> chain;
  while (list.ok() && !list.empty()) {
    ByteView der = list.Block(3).Rest();
    if (!list.ok()) break;
    if (der.empty()) return Error("tls: an empty certificate");
    chain.emplace_back(der.begin(), der.end());
    if (chain.size() > 16) return Error("tls: the certificate chain is too long");
  }
  if (!list.ok() || !r.ok() || !r.empty()) return Error("tls: bad certificate message");
  if (chain.empty()) return Error("tls: the server sent no certificate");
  return chain;
}

// Expects curve type 3, a 2-byte group and a point with a 1-byte length, then a 2-byte signature
// scheme and a signature with a 2-byte length.
Result<ServerKeyExchange> ParseServerKeyExchange(ByteView body) {
  Reader r(body);
  ServerKeyExchange k;
  uint8_t curve_type = r.U8();
  k.group = r.U16();
  ByteView point = r.Block(1).Rest();
  if (!r.ok()) return Error("tls: bad server key exchange");
  if (curve_type != 3) return Error("tls: the server's key exchange names no curve");
  if (point.empty()) return Error("tls: the server's key exchange has no key");
  k.point.assign(point.begin(), point.end());
  // params keep the first 4 + point size bytes of the body: curve type (1), group (2), point
  // length (1) and the point itself.
  k.params.assign(body.begin(), body.begin() + long(4 + point.size()));
  k.scheme = r.U16();
  ByteView sig = r.Block(2).Rest();
  if (!r.ok() || !r.empty() || sig.empty()) return Error("tls: bad server key exchange");
  k.signature.assign(sig.begin(), sig.end());
  return k;
}

}  // namespace orv::core::tls13
