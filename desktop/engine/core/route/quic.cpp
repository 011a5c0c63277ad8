/*
 * Recovers the server name from a QUIC client's Initial packets of versions 1 and 2.
 * DeriveClientInitialKeys turns the destination connection ID into header and payload keys through
 * HKDF-Extract with a per-version salt and TLS 1.3 Expand-Label. QuicSniffer::Feed checks the long
 * header, removes header protection, decrypts the payload with AES-128-GCM, walks the frames and
 * files CRYPTO data by offset in crypto_. Once the ClientHello is contiguous from offset 0, Feed
 * wraps it in a TLS record and hands it to SniffTls. Later Feed calls on one sniffer must carry
 * the first packet's connection ID and version.
 */
#include "core/route/quic.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

namespace orv::core {

namespace {

// These are the two version numbers that Feed and DeriveClientInitialKeys accept; any other
// version is refused by both.
constexpr uint32_t kV1 = 0x00000001, kV2 = 0x6b3343cf;
// Initial salts, one per version, are given to HkdfExtract as the salt, with the destination
// connection ID as input key material.
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
// A ClientHello larger than this is not waited for.
constexpr size_t kMaxHello = 64 * 1024;
// This is the number of Feed calls allowed per sniffer. The ninth and later calls return kNotThis
// at once, and a hello still lacking its first four bytes on the eighth call stops being waited
// for.
constexpr int kMaxPackets = 8;

// This deleter lets unique_ptr free each OpenSSL context on every early return of the chains
// below.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs HKDF-Extract with SHA-256, producing a 32-byte pseudorandom key. It returns false if any
// OpenSSL step fails or the output size differs from 32.
bool HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, uint8_t out[32]) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t n = 32;
  return c && EVP_PKEY_derive_init(c.get()) > 0 &&
         EVP_PKEY_CTX_hkdf_mode(c.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) > 0 &&
         EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_salt(c.get(), salt.data(), int(salt.size())) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(c.get(), ikm.data(), int(ikm.size())) > 0 &&
         EVP_PKEY_derive(c.get(), out, &n) > 0 && n == 32;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool ExpandLabel(const uint8_t secret[32], std::string_view label, uint8_t* out, size_t len) {
  // The info block is the output length in two bytes, the label length, "tls13 " plus the label,
  // and a zero context length. For "quic key" with len 16 this is 00 10, 0e (6+8), the 14 label
  // bytes, then 00.
  std::vector<uint8_t> info = {uint8_t(len >> 8), uint8_t(len), uint8_t(6 + label.size())};
  for (char ch : std::string_view("tls13 ")) info.push_back(uint8_t(ch));
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t n = len;
  return c && EVP_PKEY_derive_init(c.get()) > 0 &&
         EVP_PKEY_CTX_hkdf_mode(c.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) > 0 &&
         EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(c.get(), secret, 32) > 0 &&
         EVP_PKEY_CTX_add1_hkdf_info(c.get(), info.data(), int(info.size())) > 0 &&
         EVP_PKEY_derive(c.get(), out, &n) > 0 && n == len;
}

// Reads a QUIC variable-length integer at d[p]. The top two bits of the first byte give its size
// of 1, 2, 4 or 8 bytes, and the rest is big-endian. For example, 0x40 0x25 has size 2 and value
// 37. p advances only on success, and the function returns false when the bytes run out.
bool Varint(std::span<const uint8_t> d, size_t& p, uint64_t& v) {
  if (p >= d.size()) return false;
  size_t n = size_t(1) << (d[p] >> 6);
  if (d.size() - p < n) return false;
  v = d[p] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | d[p + i];
  p += n;
  return true;
}

}  // namespace

// Builds the initial secret from the salt and the DCID, then the client secret under "client in",
// then the key, IV and header-protection key under their own labels. For version 2 each label
// carries the quicv2 prefix.
bool DeriveClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid, QuicInitialKeys* k) {
  bool v2 = version == kV2;
  if (version != kV1 && !v2) return false;
  uint8_t initial[32], client[32];
  std::span<const uint8_t> salt = v2 ? std::span<const uint8_t>(kSaltV2) : kSaltV1;
  if (!HkdfExtract(salt, dcid, initial) || !ExpandLabel(initial, "client in", client, 32))
    return false;
  return ExpandLabel(client, v2 ? "quicv2 key" : "quic key", k->key, 16) &&
         ExpandLabel(client, v2 ? "quicv2 iv" : "quic iv", k->iv, 12) &&
         ExpandLabel(client, v2 ? "quicv2 hp" : "quic hp", k->hp, 16);
}

SniffStatus QuicSniffer::Feed(std::span<const uint8_t> d, Sniffed* out) {
  // The counter is incremented before any check, so rejected datagrams also use up the limit.
  if (++packets_ > kMaxPackets) return SniffStatus::kNotThis;
  // Long header, fixed bit set.
  if (d.size() < 7 || (d[0] & 0xc0) != 0xc0) return SniffStatus::kNotThis;
  uint32_t version = uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4];
  bool v2 = version == kV2;
  if (version != kV1 && !v2) return SniffStatus::kNotThis;
  // Initial: type 0 in version 1, type 1 in version 2.
  if (((d[0] >> 4) & 3) != (v2 ? 1 : 0)) return SniffStatus::kNotThis;
  size_t p = 5;
  // This is the DCID length byte. The size check below also makes sure the source-ID length byte
  // that follows is present.
  size_t dlen = d[p++];
  if (dlen > 20 || d.size() - p < dlen + 1) return SniffStatus::kNotThis;
  std::vector<uint8_t> dcid(d.begin() + long(p), d.begin() + long(p + dlen));
  p += dlen;
  size_t slen = d[p++];
  if (slen > 20 || d.size() - p < slen) return SniffStatus::kNotThis;
  p += slen;
  uint64_t tlen, len;
  // The token length and the token are skipped. Next comes the Length field, which covers the
  // packet number and payload. Requiring at least 20 bytes keeps the 16-byte sample, taken 4 bytes
  // past the packet-number start, inside the packet.
  if (!Varint(d, p, tlen) || tlen > d.size() - p) return SniffStatus::kNotThis;
  p += tlen;
  if (!Varint(d, p, len) || len > d.size() - p || len < 20) return SniffStatus::kNotThis;
  // Each later datagram must share the first one's connection ID and version, because CRYPTO
  // offsets from different connections cannot be joined.
  if (packets_ > 1 && (dcid != dcid_ || version != version_)) return SniffStatus::kNotThis;
  dcid_ = dcid;
  version_ = version;
  QuicInitialKeys k;
  if (!DeriveClientInitialKeys(version, dcid, &k)) return SniffStatus::kNotThis;
  size_t pn_at = p;
  // Header protection: the mask comes from 16 bytes sampled 4 bytes past the packet number.
  uint8_t mask[16];
  {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, k.hp, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
        EVP_EncryptUpdate(c.get(), mask, &n, d.data() + pn_at + 4, 16) != 1 || n != 16)
      return SniffStatus::kNotThis;
  }
  // This copies the header up to the end of the longest possible packet number. In a long header
  // only the low four bits of the first byte are masked, and their low two bits then give the
  // packet-number length.
  std::vector<uint8_t> head(d.begin(), d.begin() + long(pn_at + 4));
  head[0] ^= mask[0] & 0x0f;
  size_t pn_len = (head[0] & 3) + 1;
  // Once trimmed to the real packet number, this unprotected header serves as the AEAD associated
  // data.
  head.resize(pn_at + pn_len);
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) {
    head[pn_at + i] ^= mask[1 + i];
    pn = pn << 8 | head[pn_at + i];
  }
  if (len < pn_len + 16) return SniffStatus::kNotThis;
  // The last 16 bytes covered by Length are the GCM tag; everything between the packet number and
  // the tag is ciphertext.
  size_t ct_len = len - pn_len - 16;
  const uint8_t* ct = d.data() + pn_at + pn_len;
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv, 12);
  // The nonce is the IV with the packet number XORed into its low-order end.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  std::vector<uint8_t> plain(ct_len);
  {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // A failing tag means these bytes are not a client Initial under these keys, so the result is
    // kNotThis rather than an error.
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, k.key, nonce) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &n, head.data(), int(head.size())) != 1 ||
        EVP_DecryptUpdate(c.get(), plain.data(), &n, ct, int(ct_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ct + ct_len)) !=
            1 ||
        EVP_DecryptFinal_ex(c.get(), plain.data() + n, &fin) != 1)
      return SniffStatus::kNotThis;
  }
  // Frames: only what a client's Initial may carry.
  std::span<const uint8_t> f(plain);
  size_t q = 0;
  // Any frame type not handled below rejects the whole packet.
  while (q < f.size()) {
    uint64_t type;
    if (!Varint(f, q, type)) return SniffStatus::kNotThis;
    uint64_t a, b, c, n;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {
        // An ACK frame holds the largest acknowledged, the delay, the range count and the first
        // range, followed by count pairs of gap and length. Type 3 adds three ECN counts. The
        // values are read only to skip them.
        if (!Varint(f, q, a) || !Varint(f, q, b) || !Varint(f, q, n) || !Varint(f, q, c))
          return SniffStatus::kNotThis;
        for (uint64_t i = 0; i < n; ++i)
          if (!Varint(f, q, a) || !Varint(f, q, b)) return SniffStatus::kNotThis;
        if (type == 0x03)
          for (int i = 0; i < 3; ++i)
            if (!Varint(f, q, a)) return SniffStatus::kNotThis;
        break;
      }
      case 0x06: {  // CRYPTO
        // A CRYPTO frame holds an offset and a length. Data running past the plaintext, or past
        // kMaxHello in the crypto stream, is refused.
        if (!Varint(f, q, a) || !Varint(f, q, n) || n > f.size() - q || a + n > kMaxHello)
          return SniffStatus::kNotThis;
        std::vector<uint8_t>& slot = crypto_[a];
        // A retransmission at an offset already stored replaces the stored data only when it is
        // longer.
        if (n > slot.size()) slot.assign(f.begin() + long(q), f.begin() + long(q + n));
        q += n;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        // A CONNECTION_CLOSE frame holds an error code, a frame type and a reason length; the
        // reason bytes are skipped.
        if (!Varint(f, q, a) || !Varint(f, q, b) || !Varint(f, q, n) || n > f.size() - q)
          return SniffStatus::kNotThis;
        q += n;
        break;
      }
      default:
        return SniffStatus::kNotThis;
    }
  }
  // The hello from offset 0 on, as far as it is contiguous.
  std::vector<uint8_t> hello;
  // Pieces are walked in offset order, and only bytes past the current end are appended; a gap
  // stops the walk. For example, pieces at 0 (600 bytes) and 600 (500 bytes) give 1100 bytes,
  // while a lone piece at 600 leaves hello empty.
  for (const auto& [off, bytes] : crypto_) {
    if (off > hello.size()) break;
    if (off + bytes.size() > hello.size())
      hello.insert(hello.end(), bytes.begin() + long(hello.size() - off), bytes.end());
  }
  if (hello.size() < 4)
    return packets_ < kMaxPackets ? SniffStatus::kNeedMore : SniffStatus::kNotThis;
  if (hello[0] != 1) return SniffStatus::kNotThis;  // ClientHello
  // The handshake header is a type byte followed by a three-byte length. kNeedMore is returned
  // until the whole message is present.
  size_t hlen = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
  if (hlen + 4 > kMaxHello) return SniffStatus::kNotThis;
  if (hello.size() < hlen + 4) return SniffStatus::kNeedMore;
  hello.resize(hlen + 4);
  // The TLS sniffer reads a record: give it one around the handshake message.
  std::vector<uint8_t> rec = {0x16, 0x03, 0x01, uint8_t(hello.size() >> 8), uint8_t(hello.size())};
  rec.insert(rec.end(), hello.begin(), hello.end());
  Sniffed t;
  // The record's length field has two bytes, so a hello above 0xffff cannot be wrapped.
  if (hello.size() > 0xffff || SniffTls(rec, &t) != SniffStatus::kFound)
    return SniffStatus::kNotThis;
  // The domain is copied even when empty, and the result still counts as kFound.
  out->protocol = "quic";
  out->domain = t.domain;
  return SniffStatus::kFound;
}

// Each call uses a fresh sniffer, so a hello spread over several datagrams yields kNeedMore here.
SniffStatus SniffQuic(std::span<const uint8_t> datagram, Sniffed* out) {
  QuicSniffer s;
  return s.Feed(datagram, out);
}

}  // namespace orv::core
