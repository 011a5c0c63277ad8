// VMess with AEAD headers: an encrypted auth id, a sealed request header carrying the body
// keys and the target, then chunks sealed with those keys and lengths masked by SHAKE128. The
// server answers with a sealed response header under keys derived from the request's.
#include <openssl/evp.h>

#include <cstring>

#include "core/protocol/protocols.h"

namespace orv::core {

namespace {

using pcrypto::Bytes;
using pcrypto::ByteView;

// This is the chunk payload size used when the encoder splits. The unsplit form used for datagrams
// allows up to 0xffff minus the tag size.
constexpr size_t kMaxChunkPayload = 16 * 1024;
constexpr uint8_t kOptChunkStream = 0x01, kOptChunkMasking = 0x04;

// This is standard CRC-32 (reflected polynomial, all-ones start and final inversion), with the
// 256-entry table built once on first use.
uint32_t Crc32(ByteView in) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (uint8_t b : in) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// This is 32-bit FNV-1a, using its standard offset basis and prime.
uint32_t Fnv1a(ByteView in) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : in) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

void PutBe32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// HMAC over a hash function that is itself the HMAC of the level below; level 0 is SHA-256.
Bytes NestedHash(const std::vector<ByteView>& keys, size_t level, ByteView data) {
  // Level 0 is plain SHA-256. Every level above it is HMAC keyed by keys[level-1] over the level
  // below, so each result is 32 bytes.
  if (level == 0) return pcrypto::Sha256(data);
  ByteView key = keys[level - 1];
  uint8_t k[64] = {};
  // The key is placed in a 64-byte block padded with zeros. It is then XORed with the ipad and
  // opad bytes to form the inner and outer inputs.
  std::memcpy(k, key.data(), std::min<size_t>(key.size(), 64));
  Bytes inner(64 + data.size());
  for (int i = 0; i < 64; ++i) inner[size_t(i)] = k[i] ^ 0x36;
  std::memcpy(inner.data() + 64, data.data(), data.size());
  Bytes ih = NestedHash(keys, level - 1, inner);
  Bytes outer(64 + ih.size());
  for (int i = 0; i < 64; ++i) outer[size_t(i)] = k[i] ^ 0x5c;
  std::memcpy(outer.data() + 64, ih.data(), ih.size());
  return NestedHash(keys, level - 1, outer);
}

// The 32-byte KDF output is cut to its first 16 bytes to serve as an AES-128 key.
Bytes Kdf16(ByteView key, std::initializer_list<ByteView> path) {
  Bytes b = vmess::Kdf(key, path);
  b.resize(16);
  return b;
}

// The command key is MD5 of the 16-byte id followed by a fixed salt string. It feeds every
// request-header key derivation below.
Bytes CmdKey(const std::array<uint8_t, 16>& id) {
  Bytes in(id.begin(), id.end());
  std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  in.insert(in.end(), salt.begin(), salt.end());
  return pcrypto::Md5(in);
}

// The block is one 16-byte AES block; the auth id is 8+4+4 bytes. With padding off, Final writes
// nothing, and the 32-byte buffer is cut back to 16.
Bytes AesEcbBlock(ByteView key, ByteView block) {
  Bytes out(32);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, block.data(), int(block.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(16);
  return out;
}

// AES-128-GCM is applied to the plaintext, and the output is the ciphertext followed by the tag.
Bytes Seal(ByteView key, ByteView nonce, ByteView plain, ByteView ad) {
  pcrypto::Aead a(pcrypto::AeadKind::kAes128Gcm, key);
  Bytes out(plain.size() + pcrypto::kTagSize);
  a.Seal(nonce.data(), plain, ad, out.data());
  return out;
}

// The body cipher of one direction: key, IV (for nonces and the length mask) and counter.
class BodyCipher {
 public:
  // Security "aes-128-gcm" uses the key directly. "chacha20-poly1305" builds a 32-byte key from
  // MD5(key) followed by MD5(MD5(key)). Any other value leaves aead_ null, so chunks are copied
  // without a tag.
  BodyCipher(const std::string& security, ByteView key, ByteView iv)
      : iv_(iv.begin(), iv.end()), shake_(iv) {
    if (security == "aes-128-gcm") {
      aead_ = std::make_unique<pcrypto::Aead>(pcrypto::AeadKind::kAes128Gcm, key);
    } else if (security == "chacha20-poly1305") {
      Bytes k = pcrypto::Md5(key);
      Bytes k2 = pcrypto::Md5(k);
      k.insert(k.end(), k2.begin(), k2.end());
      aead_ = std::make_unique<pcrypto::Aead>(pcrypto::AeadKind::kChacha20Poly1305, k);
    }
  }
  size_t overhead() const { return aead_ ? pcrypto::kTagSize : 0; }
  // Each chunk takes exactly one mask. The encoder and decoder of a direction must draw masks in
  // the same order, or the lengths desynchronise.
  uint16_t NextMask() { return shake_.Next16(); }
  // The nonce is a 2-byte big-endian counter followed by IV bytes 2..11. The uint16 counter wraps
  // after 65536 chunks.
  void Nonce(uint8_t* n) {
    n[0] = uint8_t(count_ >> 8);
    n[1] = uint8_t(count_);
    std::memcpy(n + 2, iv_.data() + 2, 10);
    ++count_;
  }
  void SealTo(ByteView plain, uint8_t* out) {
    if (!aead_) {
      if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
      return;
    }
    uint8_t n[12];
    Nonce(n);
    aead_->Seal(n, plain, {}, out);
  }
  // out may be sealed.data() itself.
  bool OpenTo(ByteView sealed, uint8_t* out) {
    if (!aead_) {
      // The copy is skipped when opening in place. memmove is used because the two ranges may
      // overlap.
      if (!sealed.empty() && out != sealed.data()) std::memmove(out, sealed.data(), sealed.size());
      return true;
    }
    uint8_t n[12];
    Nonce(n);
    return aead_->Open(n, sealed, {}, out);
  }

 private:
  Bytes iv_;
  pcrypto::Shake128 shake_;
  std::unique_ptr<pcrypto::Aead> aead_;
  uint16_t count_ = 0;
};

class RequestEncoder : public Encoder {
 public:
  RequestEncoder(const vmess::Session& s, bool split)
      : c_(s.security, ByteView(s.body_key), ByteView(s.body_iv)), split_(split) {}
  // The bound adds 2 length bytes plus the tag for each chunk. For example, with split on and GCM,
  // n=20000 needs 2 chunks, giving 20000+2*18=20036.
  size_t Bound(size_t n) const override {
    size_t chunk = ChunkPayload();
    return n + (n + chunk - 1) / chunk * (2 + c_.overhead());
  }
  // Input is cut into chunks of at most ChunkPayload bytes. out must hold Bound(in.size()) bytes.
  size_t EncodeTo(std::span<const uint8_t> in, uint8_t* out) override {
    size_t at = 0;
    while (!in.empty()) {
      size_t n = std::min(in.size(), ChunkPayload());
      at += Chunk(in.first(n), out + at);
      in = in.subspan(n);
    }
    return at;
  }
  // The end marker is a chunk with no payload, whose length equals the overhead. The decoder sets
  // ended_ when it opens one.
  void End(std::vector<uint8_t>& out) override {
    size_t at = out.size();
    out.resize(at + 2 + c_.overhead());
    Chunk({}, out.data() + at);
  }

 private:
  // The unsplit limit keeps payload plus tag within 16 bits; for example, 65519+16=65535.
  size_t ChunkPayload() const { return split_ ? kMaxChunkPayload : 0xffff - c_.overhead(); }
  size_t Chunk(std::span<const uint8_t> in, uint8_t* out) {
    size_t size = in.size() + c_.overhead();
    // Each 16-bit length is XORed with the next SHAKE128 mask before it is written.
    uint16_t masked = uint16_t(size) ^ c_.NextMask();
    out[0] = uint8_t(masked >> 8);
    out[1] = uint8_t(masked);
    c_.SealTo(in, out + 2);
    return 2 + size;
  }
  BodyCipher c_;
  bool split_;
};

// Units: the sealed response header, then each chunk (its masked length, then its body once
// all of it is in; a length alone is a unit when the body is still coming).
class ResponseDecoder : public Decoder {
 public:
  // The response key and IV are the first 16 bytes of SHA-256 of the request's body key and IV.
  // Both the header keys and the body cipher come from them.
  explicit ResponseDecoder(const vmess::Session& s) : s_(s) {
    Bytes k = pcrypto::Sha256(s.body_key), iv = pcrypto::Sha256(s.body_iv);
    key_.assign(k.begin(), k.begin() + 16);
    iv_.assign(iv.begin(), iv.begin() + 16);
    c_ = std::make_unique<BodyCipher>(s.security, key_, iv_);
  }

  ProtoParse Next(std::span<uint8_t> in, std::span<uint8_t> to, size_t* used,
                  std::span<const uint8_t>* plain) override {
    *used = 0;
    *plain = {};
    // Nothing after the header is read until Header has consumed it whole.
    if (!header_done_) return Header(in, used);
    if (raw_) {
      if (in.empty()) return ProtoParse::kNeedMore;
      *used = in.size();
      *plain = in;
      return ProtoParse::kOk;
    }
    // Once the empty end chunk has been seen, any further bytes are left unconsumed.
    if (ended_) return ProtoParse::kNeedMore;
    // pending_ keeps the unmasked size across calls. This way the mask is drawn once per chunk
    // even when the body arrives later.
    if (pending_ < 0) {
      if (in.size() < 2) return ProtoParse::kNeedMore;
      uint16_t size = uint16_t(in[0] << 8 | in[1]) ^ c_->NextMask();
      // A size below the tag size cannot hold a sealed chunk. With no AEAD the overhead is 0, so
      // any size is accepted.
      if (size < c_->overhead()) return ProtoParse::kBad;
      pending_ = size;
      *used = 2;
      in = in.subspan(2);
    }
    size_t size = size_t(pending_);
    // If only the length was taken in this call, kOk is returned with used=2 and empty plain,
    // which lets the caller drop those two bytes.
    if (in.size() < size) return *used > 0 ? ProtoParse::kOk : ProtoParse::kNeedMore;
    size_t n = size - c_->overhead();
    // The chunk is decrypted into `to` when that has room. Otherwise it is decrypted in place in
    // the input buffer, which stays valid until the caller consumes it.
    uint8_t* dst = n > 0 && to.size() >= n ? to.data() : in.data();
    if (!c_->OpenTo(in.first(size), dst)) return ProtoParse::kBad;
    *plain = std::span<const uint8_t>(dst, n);
    *used += size;
    pending_ = -1;
    if (n == 0) ended_ = true;
    return ProtoParse::kOk;
  }
  bool ended() const override { return ended_; }
  bool passthrough() const override { return raw_ && header_done_; }

 private:
  // The first 18 bytes are the sealed 2-byte header length. That length is then followed by the
  // header and its tag.
  ProtoParse Header(std::span<const uint8_t> in, size_t* used) {
    constexpr size_t kLen = 2 + pcrypto::kTagSize;
    if (in.size() < kLen) return ProtoParse::kNeedMore;
    // head_len_ is cached so the length block is opened only once while the rest of the header
    // arrives.
    if (head_len_ < 0) {
      Bytes lk = Kdf16(key_, {pcrypto::View("AEAD Resp Header Len Key")});
      Bytes ln = vmess::Kdf(iv_, {pcrypto::View("AEAD Resp Header Len IV")});
      pcrypto::Aead a(pcrypto::AeadKind::kAes128Gcm, lk);
      uint8_t len[2];
      if (!a.Open(ln.data(), in.first(kLen), {}, len)) return ProtoParse::kBad;
      head_len_ = len[0] << 8 | len[1];
      // At least 4 bytes are needed, since the header is read from head[0] onward.
      if (head_len_ < 4) return ProtoParse::kBad;
    }
    size_t need = kLen + size_t(head_len_) + pcrypto::kTagSize;
    if (in.size() < need) return ProtoParse::kNeedMore;
    Bytes hk = Kdf16(key_, {pcrypto::View("AEAD Resp Header Key")});
    Bytes hn = vmess::Kdf(iv_, {pcrypto::View("AEAD Resp Header IV")});
    pcrypto::Aead a(pcrypto::AeadKind::kAes128Gcm, hk);
    Bytes head(static_cast<size_t>(head_len_));
    if (!a.Open(hn.data(), in.subspan(kLen, need - kLen), {}, head.data())) return ProtoParse::kBad;
    // The first header byte must echo the random response_auth byte sent in the request.
    if (head[0] != s_.response_auth) return ProtoParse::kBad;
    // head[1] options, head[2] command, head[3] its length: dynamic ports are not followed.
    header_done_ = true;
    *used = need;
    return ProtoParse::kOk;
  }

  // s_ is declared before raw_, which reads it in its initialiser.
  vmess::Session s_;
  Bytes key_, iv_;
  std::unique_ptr<BodyCipher> c_;
  // "zero": after the header the body comes as it is, without chunks.
  bool raw_ = s_.security == "zero";
  bool header_done_ = false;
  int head_len_ = -1;
  int pending_ = -1;  // size of the chunk whose length was read
  bool ended_ = false;
};

// Each session has a fresh random 16-byte body key and IV and one random response-auth byte.
vmess::Session NewSession(const std::string& security) {
  vmess::Session s;
  pcrypto::Random(s.body_key.data(), 16);
  pcrypto::Random(s.body_iv.data(), 16);
  pcrypto::Random(&s.response_auth, 1);
  s.security = security;
  return s;
}

class VmessPackets : public PacketConn {
 public:
  // Split is off, so each datagram fits in a single chunk.
  VmessPackets(StreamPtr conn, const vmess::Session& s, Destination d)
      : conn_(std::move(conn)), enc_(s, false), dec_(s), d_(std::move(d)) {}
  asio::awaitable<void> Send(const Packet& p, error_code& ec) override {
    // Empty datagrams are dropped silently, since an empty chunk would mark the end. So is
    // anything too large for one chunk.
    if (p.data.empty() || p.data.size() > 0xffff - 16) co_return;
    out_.clear();
    enc_.Encode(p.data, out_);
    co_await conn_->WriteAll(asio::buffer(out_), ec);
  }
  // One chunk is one datagram.
  asio::awaitable<bool> Recv(Packet& p, error_code& ec) override {
    for (;;) {
      while (!in_.empty()) {
        size_t used = 0;
        std::span<const uint8_t> plain;
        // An empty `to` makes the decoder open each chunk in place in in_.
        ProtoParse r = dec_.Next(in_.data(), {}, &used, &plain);
        if (r == ProtoParse::kBad) {
          ec = asio::error::invalid_argument;
          conn_->Close();
          co_return false;
        }
        // kNeedMore means in_ holds only part of a unit, so more bytes are read.
        if (r == ProtoParse::kNeedMore) break;
        if (!plain.empty()) {
          p.addr = d_;
          p.addr.network = Network::kUdp;
          // The payload is copied out before Consume, because plain points into in_.
          p.data.assign(plain.begin(), plain.end());
        }
        in_.Consume(used);
        if (dec_.ended()) {
          ec = asio::error::eof;
          co_return false;
        }
        // A length-only unit or the response header yields empty plain, so the loop keeps parsing.
        if (!plain.empty()) co_return true;
      }
      // Idle flows hold no buffer; a chunk larger than the room doubles it.
      if (in_.empty()) in_.Release();
      auto room = in_.Room(std::max<size_t>(2048, in_.size()), 4096);
      size_t n = co_await conn_->ReadSome(asio::buffer(room.data(), room.size()), ec);
      if (ec) co_return false;
      in_.Commit(n);
    }
  }
  void Close() override { conn_->Close(); }

 private:
  StreamPtr conn_;
  RequestEncoder enc_;
  ResponseDecoder dec_;
  Destination d_;
  ByteQueue in_;
  std::vector<uint8_t> out_;
};

}  // namespace

namespace vmess {

// The key chain starts with the fixed KDF label, followed by the path. The outermost HMAC is keyed
// by the last path element and the innermost by the label.
Bytes Kdf(ByteView key, std::initializer_list<ByteView> path) {
  std::vector<ByteView> keys;
  keys.push_back(pcrypto::View("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  return NestedHash(keys, keys.size(), key);
}

std::optional<Bytes> SealRequest(const std::array<uint8_t, 16>& id, const Session& s, bool udp,
                                 const Destination& d, int64_t unix_time) {
  Bytes cmd_key = CmdKey(id);
  // Plain header.
  Bytes h;
  // The plain header is: version 1, body IV, body key, response auth, options, padding/security
  // byte, a zero byte, command, target, padding, then an FNV-1a checksum of all prior bytes.
  h.push_back(1);
  h.insert(h.end(), s.body_iv.begin(), s.body_iv.end());
  h.insert(h.end(), s.body_key.begin(), s.body_key.end());
  h.push_back(s.response_auth);
  // "zero" sends the body as it is: no chunks, no masks, and the security "none".
  bool raw = s.security == "zero" && !udp;
  // "zero" over TCP sets no options, so the body goes without chunks or masks. Otherwise chunk
  // streaming and length masking are both set.
  h.push_back(raw ? 0 : kOptChunkStream | kOptChunkMasking);
  uint8_t padding = 0;
  pcrypto::Random(&padding, 1);
  // The padding length is 0..15, because it must fit the high nibble beside the security code.
  padding %= 16;
  // aes-128-gcm maps to 3 and chacha20-poly1305 to 4. Any other security, including "none" and
  // "zero", maps to 5.
  uint8_t sec = s.security == "aes-128-gcm" ? 3 : s.security == "chacha20-poly1305" ? 4 : 5;
  h.push_back(uint8_t(padding << 4 | sec));
  h.push_back(0);
  h.push_back(udp ? 2 : 1);
  if (!PutAddress(h, d, kVlessAddress)) return std::nullopt;
  Bytes pad = pcrypto::Random(padding);
  h.insert(h.end(), pad.begin(), pad.end());
  PutBe32(h, Fnv1a(h));

  // Auth id: time, random, CRC32, under AES-128 with a key from the user id.
  Bytes aid;
  // The auth id is an 8-byte big-endian time, 4 random bytes and a CRC-32 of those 12, making
  // exactly one AES block.
  for (int sh = 56; sh >= 0; sh -= 8) aid.push_back(uint8_t(uint64_t(unix_time) >> sh));
  Bytes r = pcrypto::Random(4);
  aid.insert(aid.end(), r.begin(), r.end());
  PutBe32(aid, Crc32(aid));
  Bytes auth_id = AesEcbBlock(Kdf16(cmd_key, {pcrypto::View("AES Auth ID Encryption")}), aid);

  // The 8-byte random nonce and the auth id feed both the length and header key derivations. The
  // auth id is also the associated data of both seals.
  Bytes nonce = pcrypto::Random(8);
  uint8_t len[2] = {uint8_t(h.size() >> 8), uint8_t(h.size())};
  Bytes len_key = Kdf16(cmd_key, {pcrypto::View("VMess Header AEAD Key_Length"), auth_id, nonce});
  Bytes len_nonce = Kdf(cmd_key, {pcrypto::View("VMess Header AEAD Nonce_Length"), auth_id, nonce});
  Bytes sealed_len = Seal(len_key, len_nonce, ByteView(len, 2), auth_id);
  Bytes hdr_key = Kdf16(cmd_key, {pcrypto::View("VMess Header AEAD Key"), auth_id, nonce});
  Bytes hdr_nonce = Kdf(cmd_key, {pcrypto::View("VMess Header AEAD Nonce"), auth_id, nonce});
  Bytes sealed_hdr = Seal(hdr_key, hdr_nonce, h, auth_id);

  // The output is auth id (16), sealed length (18), nonce (8), then the sealed header. For
  // example, a 60-byte header gives 16+18+8+76=118 bytes.
  Bytes out = auth_id;
  out.insert(out.end(), sealed_len.begin(), sealed_len.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed_hdr.begin(), sealed_hdr.end());
  return out;
}

std::unique_ptr<Decoder> NewResponseDecoder(const Session& s) {
  return std::make_unique<ResponseDecoder>(s);
}
std::unique_ptr<Encoder> NewRequestEncoder(const Session& s) {
  return std::make_unique<RequestEncoder>(s, true);
}

asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d) {
  Session s = NewSession(c.security);
  auto h = SealRequest(c.id, s, false, d, std::time(nullptr));
  if (!h) co_return Error("vmess: the target name is too long");
  auto ex = co_await asio::this_coro::executor;
  FirstBytes first{std::move(*h), false};
  // "zero" gets no encoder, so writes go unchunked. The decoder still opens the sealed response
  // header before passing data through.
  co_return NewCodecStream(ex, conn, s.security == "zero" ? nullptr : NewRequestEncoder(s),
                           NewResponseDecoder(s), std::move(first));
}

asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d) {
  // Datagrams need the chunks that mark their bounds: "zero" speaks "none" for them.
  Session s = NewSession(c.security == "zero" ? "none" : c.security);
  auto h = SealRequest(c.id, s, true, d, std::time(nullptr));
  if (!h) co_return Error("vmess: the target name is too long");
  error_code ec;
  co_await conn->WriteAll(asio::buffer(*h), ec);
  if (ec) co_return Errorf("vmess: write: {}", ec.message());
  // The request header has already been written, so VmessPackets starts with the body.
  co_return PacketConnPtr(std::make_shared<VmessPackets>(conn, s, d));
}

}  // namespace vmess

}  // namespace orv::core
