// Shadowsocks AEAD: a random salt per direction gives the session key (HKDF-SHA1 of the
// password's key); data moves in sealed [length][payload] chunks with counting nonces. The
// first chunk starts with the target address. Datagrams are sealed one by one.
#include <cstring>

#include "core/outbound/dial.h"
#include "core/protocol/protocols.h"

namespace orv::core {

namespace {

using pcrypto::AeadKind;
using pcrypto::Bytes;
using pcrypto::ByteView;
using pcrypto::kTagSize;

// Largest payload in one chunk (16383 bytes); the encoder splits longer input, and the decoder
// refuses a larger length.
constexpr size_t kMaxPayload = 0x3fff;

// Per-salt session key: HKDF-SHA1 of the master key, salted by the key-sized salt, with info
// "ss-subkey" and output of the cipher's key size.
Bytes SubKey(AeadKind kind, ByteView master, ByteView salt) {
  return pcrypto::HkdfSha1(master, salt, pcrypto::View("ss-subkey"), pcrypto::KeySize(kind));
}

// Little-endian counter: bytes {0xff, 0x00, ...} become {0x00, 0x01, ...}.
void Increment(uint8_t* nonce) {
  for (size_t i = 0; i < pcrypto::kNonceSize; ++i)
    if (++nonce[i] != 0) break;
}

class ChunkEncoder : public Encoder {
 public:
  ChunkEncoder(AeadKind kind, ByteView key) : kind_(kind), master_(key.begin(), key.end()) {}
  // A salt of key size before the first encode, then per chunk 2 length bytes and two tags: 20000
  // bytes make 2 chunks, so ks + 20000 + 2*(2 + 2*tag). Input of 0 bytes counts no chunks.
  size_t Bound(size_t n) const override {
    size_t chunks = (n + kMaxPayload - 1) / kMaxPayload;
    return (aead_ ? 0 : pcrypto::KeySize(kind_)) + n + chunks * (2 + 2 * kTagSize);
  }
  size_t EncodeTo(std::span<const uint8_t> in, uint8_t* out) override {
    size_t at = 0;
    // The first call writes a fresh random salt at the front of out and derives the cipher from
    // it; later calls send chunks only.
    if (!aead_) {
      size_t ks = pcrypto::KeySize(kind_);
      pcrypto::Random(out, ks);
      aead_ = std::make_unique<pcrypto::Aead>(kind_, SubKey(kind_, master_, ByteView(out, ks)));
      at = ks;
    }
    while (!in.empty()) {
      size_t n = std::min(in.size(), kMaxPayload);
      uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
      // Each chunk takes two nonces in turn, first for its sealed length and then for its sealed
      // payload; the decoder must open them in the same order.
      aead_->Seal(nonce_, ByteView(len, 2), {}, out + at);
      Increment(nonce_);
      aead_->Seal(nonce_, in.first(n), {}, out + at + 2 + kTagSize);
      Increment(nonce_);
      at += 2 + kTagSize + n + kTagSize;
      in = in.subspan(n);
    }
    return at;
  }

 private:
  AeadKind kind_;
  Bytes master_;
  std::unique_ptr<pcrypto::Aead> aead_;
  // Starts at zero for the salt's key and counts up once per sealed piece.
  uint8_t nonce_[pcrypto::kNonceSize] = {};
};

// Units: the salt, then each chunk (its sealed length, then its payload once all of it is in;
// a length alone is a unit when the payload is still coming).
class ChunkDecoder : public Decoder {
 public:
  ChunkDecoder(AeadKind kind, ByteView key) : kind_(kind), master_(key.begin(), key.end()) {}
  ProtoParse Next(std::span<uint8_t> in, std::span<uint8_t> to, size_t* used,
                  std::span<const uint8_t>* plain) override {
    *plain = {};
    *used = 0;
    // First unit: the salt, which is consumed alone to set up the decoder's key.
    if (!aead_) {
      size_t salt = pcrypto::KeySize(kind_);
      if (in.size() < salt) return ProtoParse::kNeedMore;
      aead_ = std::make_unique<pcrypto::Aead>(kind_, SubKey(kind_, master_, in.first(salt)));
      *used = salt;
      return ProtoParse::kOk;
    }
    if (pending_ == 0) {
      if (in.size() < 2 + kTagSize) return ProtoParse::kNeedMore;
      uint8_t len[2];
      if (!aead_->Open(nonce_, in.first(2 + kTagSize), {}, len)) return ProtoParse::kBad;
      Increment(nonce_);
      size_t n = size_t(len[0]) << 8 | len[1];
      // A length of 0 or above kMaxPayload fails the stream.
      if (n == 0 || n > kMaxPayload) return ProtoParse::kBad;
      pending_ = n;
      *used = 2 + kTagSize;
      in = in.subspan(2 + kTagSize);
    }
    // With the payload incomplete, a length opened in this call is still a unit: kOk, 2+tag bytes
    // used, no plain bytes. pending_ keeps the length, so later calls only wait for its payload.
    if (in.size() < pending_ + kTagSize) return *used > 0 ? ProtoParse::kOk : ProtoParse::kNeedMore;
    // Plain bytes go to the front of to when they fit, else they overwrite the ciphertext in place
    // in in.
    uint8_t* dst = to.size() >= pending_ ? to.data() : in.data();
    if (!aead_->Open(nonce_, in.first(pending_ + kTagSize), {}, dst)) return ProtoParse::kBad;
    Increment(nonce_);
    *plain = std::span<const uint8_t>(dst, pending_);
    *used += pending_ + kTagSize;
    pending_ = 0;
    return ProtoParse::kOk;
  }

 private:
  AeadKind kind_;
  Bytes master_;
  std::unique_ptr<pcrypto::Aead> aead_;
  uint8_t nonce_[pcrypto::kNonceSize] = {};
  size_t pending_ = 0;  // payload length already opened, its chunk not yet complete
};

class SsPackets : public PacketConn {
 public:
  SsPackets(udp::socket s, AeadKind kind, Bytes key)
      : s_(std::move(s)), kind_(kind), key_(std::move(key)) {}
  asio::awaitable<void> Send(const Packet& p, error_code& ec) override {
    auto b = shadowsocks::SealPacket(kind_, key_, p.addr, p.data);
    // An unsealable packet is skipped with ec untouched, so the caller treats it as sent.
    if (!b) co_return;  // dropped like an oversized datagram
    co_await s_.async_send(asio::buffer(*b), asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<bool> Recv(Packet& p, error_code& ec) override {
    // 65536 bytes hold any UDP datagram.
    buf_.resize(65536);
    for (;;) {
      size_t n = co_await s_.async_receive(asio::buffer(buf_),
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      auto got = shadowsocks::OpenPacket(kind_, key_, std::span<const uint8_t>(buf_.data(), n));
      // Datagrams that fail to open or parse are skipped and the receive repeats.
      if (!got) continue;  // not from the server, or damaged: dropped like any bad datagram
      p = std::move(*got);
      co_return true;
    }
  }
  void Close() override {
    error_code ec;
    s_.shutdown(udp::socket::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  udp::socket s_;
  AeadKind kind_;
  Bytes key_;
  std::vector<uint8_t> buf_;
};

}  // namespace

namespace shadowsocks {

// Both chacha20 names map to one kind; any other name gives nothing, which LoadShadowsocks
// reports.
std::optional<AeadKind> Method(std::string_view name) {
  if (name == "aes-128-gcm") return AeadKind::kAes128Gcm;
  if (name == "aes-256-gcm") return AeadKind::kAes256Gcm;
  if (name == "chacha20-ietf-poly1305" || name == "chacha20-poly1305")
    return AeadKind::kChacha20Poly1305;
  return std::nullopt;
}

Bytes MasterKey(AeadKind kind, std::string_view password) {
  return pcrypto::BytesToKey(password, pcrypto::KeySize(kind));
}

std::unique_ptr<Encoder> NewEncoder(AeadKind kind, ByteView key) {
  return std::make_unique<ChunkEncoder>(kind, key);
}
std::unique_ptr<Decoder> NewDecoder(AeadKind kind, ByteView key) {
  return std::make_unique<ChunkDecoder>(kind, key);
}

// Layout: salt, then address and payload sealed together under a subkey from that salt with an
// all-zero nonce; each packet has a new salt and so a new subkey.
std::optional<Bytes> SealPacket(AeadKind kind, ByteView key, const Destination& d,
                                std::span<const uint8_t> payload) {
  size_t ks = pcrypto::KeySize(kind);
  Bytes salt = pcrypto::Random(ks);
  std::vector<uint8_t> plain;
  plain.reserve(payload.size() + 32);
  // Fails when the address cannot be written, e.g. a name too long for it.
  if (!PutAddress(plain, d, kSocksAddress)) return std::nullopt;
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes out(ks + plain.size() + kTagSize);
  std::memcpy(out.data(), salt.data(), ks);
  pcrypto::Aead a(kind, SubKey(kind, key, salt));
  uint8_t nonce[pcrypto::kNonceSize] = {};
  a.Seal(nonce, plain, {}, out.data() + ks);
  return out;
}

std::optional<Packet> OpenPacket(AeadKind kind, ByteView key, std::span<const uint8_t> in) {
  size_t ks = pcrypto::KeySize(kind);
  // Shorter than salt, tag and one plain byte is refused before any decryption.
  if (in.size() < ks + kTagSize + 1) return std::nullopt;
  pcrypto::Aead a(kind, SubKey(kind, key, in.first(ks)));
  std::vector<uint8_t> plain(in.size() - ks - kTagSize);
  uint8_t nonce[pcrypto::kNonceSize] = {};
  if (!a.Open(nonce, in.subspan(ks), {}, plain.data())) return std::nullopt;
  Packet p;
  size_t used = 0;
  if (ParseAddress(plain, kSocksAddress, &p.addr, &used) != ProtoParse::kOk) return std::nullopt;
  p.addr.network = Network::kUdp;
  // What follows the parsed address is the payload.
  p.data.assign(plain.begin() + long(used), plain.end());
  return p;
}

asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d) {
  // The target address starts the first chunk, the client's first bytes follow it there.
  std::vector<uint8_t> addr;
  // The address is checked before any key work, so a name too long fails the open at once.
  if (!PutAddress(addr, d, kSocksAddress))
    co_return Error("shadowsocks: the target name is too long");
  // Method succeeds here because loading refuses an unknown method.
  AeadKind kind = *Method(c.method);
  Bytes key = MasterKey(kind, c.password);
  // (co_await is kept out of the call: GCC 12 mishandles temporaries around it.)
  auto ex = co_await asio::this_coro::executor;
  // encode=true sends the address through the encoder with the first data, so it opens the first
  // chunk.
  FirstBytes first{std::move(addr), true};
  co_return NewCodecStream(ex, conn, NewEncoder(kind, key), NewDecoder(kind, key),
                           std::move(first));
}

asio::awaitable<Result<PacketConnPtr>> OpenPackets(Instance* inst, const ProxyOutboundConfig& c,
                                                   const SockoptConfig& so) {
  auto ex = co_await asio::this_coro::executor;
  auto ips = co_await Resolve(inst, c.server.address, so.domain_strategy, so.prefer_ipv6);
  if (!ips.ok()) co_return Error::Wrap("shadowsocks", ips.error());
  // Only the first resolved address is used.
  udp::endpoint ep(ips->front(), c.server.port);
  udp::socket s(ex);
  error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return Errorf("shadowsocks: udp: {}", ec.message());
  Destination sd{Network::kUdp, Address{ep.address(), ""}, ep.port()};
  Status ps = PrepareSocket(s.native_handle(), false, so, sd.HostPort());
  if (!ps.ok()) co_return Error::Wrap("shadowsocks", ps.error());
  // Connecting the socket makes its sends go to the server and its receives accept only the
  // server's datagrams.
  s.connect(ep, ec);
  if (ec) co_return Errorf("shadowsocks: udp {}: {}", sd.HostPort(), ec.message());
  AeadKind kind = *Method(c.method);
  co_return PacketConnPtr(
      std::make_shared<SsPackets>(std::move(s), kind, MasterKey(kind, c.password)));
}

}  // namespace shadowsocks

}  // namespace orv::core
