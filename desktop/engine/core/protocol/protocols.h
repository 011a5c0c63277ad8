// Client sides of the proxy protocols over an established transport stream. Each Open hands
// back a stream that sends the request header with the first data (or alone after a short
// wait); the server's header (if any) is read with the first data. The decoders of server bytes
// are exposed for tests and fuzzing. Streams and codecs are used on the connection's executor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "core/crypto.h"
#include "core/protocol/proxy.h"
#include "core/socks/socks.h"

namespace orv::core {

// Turns server bytes into plain data, one unit (a header, a chunk) at a time, in place: Next
// may overwrite in. On kOk it consumed *used bytes of in and *plain holds the unit's plain
// bytes (maybe none), either inside in or at the front of to (where it writes them when they
// fit). kNeedMore: no whole unit yet, nothing consumed; kBad: a protocol or authentication
// fault. Once passthrough() is true the remaining bytes are plain.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual ProtoParse Next(std::span<uint8_t> in, std::span<uint8_t> to, size_t* used,
                          std::span<const uint8_t>* plain) = 0;
  virtual bool passthrough() const { return false; }
  // True once the server has marked the end of its data inside the protocol.
  virtual bool ended() const { return false; }
  // Every whole unit of in, its plain bytes appended to out; kOk when something was consumed.
  ProtoParse Feed(std::span<const uint8_t> in, size_t* used, std::vector<uint8_t>& out);
};

// Turns plain data into protocol bytes.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // The most bytes that n plain bytes become.
  virtual size_t Bound(size_t n) const = 0;
  // Writes the protocol bytes of in at out (room for Bound(in.size())); returns their count.
  virtual size_t EncodeTo(std::span<const uint8_t> in, uint8_t* out) = 0;
  // Appends the protocol bytes of in to out.
  void Encode(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // The protocol's own end-of-data mark, if any.
  virtual void End(std::vector<uint8_t>&) {}
};

// Received bytes [head, tail) of an allocation that is never zero-filled; consumed from the
// front by moving an offset, moved down only to make room.
class ByteQueue {
 public:
  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  std::span<uint8_t> data() { return {p_.get() + head_, tail_ - head_}; }
  void Consume(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Free space for at least n more bytes after the data (moved to the front or into a larger
  // allocation, at least `alloc` bytes, when needed).
  std::span<uint8_t> Room(size_t n, size_t alloc) {
    if (cap_ - tail_ < n) {
      size_t len = size();
      if (cap_ < len + n) {
        size_t c = std::max(alloc, len + n);
        std::unique_ptr<uint8_t[]> q(new uint8_t[c]);
        if (len) std::memcpy(q.get(), p_.get() + head_, len);
        p_ = std::move(q);
        cap_ = c;
      } else if (len) {
        std::memmove(p_.get(), p_.get() + head_, len);
      }
      head_ = 0;
      tail_ = len;
    }
    return {p_.get() + tail_, cap_ - tail_};
  }
  void Commit(size_t n) { tail_ += n; }
  void Append(std::span<const uint8_t> b, size_t alloc) {
    auto r = Room(b.size(), alloc);
    std::memcpy(r.data(), b.data(), b.size());
    Commit(b.size());
  }
  // Gives the allocation back; only when empty.
  void Release() {
    p_.reset();
    cap_ = head_ = tail_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
};

// Bytes that go before the first data: a request header as it is, or (encode) plain bytes that
// start the encoded stream (Shadowsocks' target address). They leave in one write with the
// first data, or alone once kFirstBytesWait passes without any, for servers that speak first.
struct FirstBytes {
  std::vector<uint8_t> bytes;
  bool encode = false;
};
inline constexpr std::chrono::milliseconds kFirstBytesWait{50};

// A stream that encodes writes and decodes reads; a null encoder writes bytes unchanged, a null
// decoder reads them unchanged. With both null and the first bytes sent, it offers the inner
// stream's sockets for splice.
StreamPtr NewCodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec);
StreamPtr NewCodecStream(asio::any_io_executor ex, StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec, FirstBytes first);

// Datagrams framed one after another inside a stream (VLESS, Trojan): `put` appends the frame
// of one packet (false: the packet cannot be framed and is dropped); `parse` finds one frame in
// the bytes received, its payload at [*payload_off, *used), and may fill in the sender.
struct PacketFraming {
  std::function<bool(const Packet& p, std::vector<uint8_t>& out)> put;
  std::function<ProtoParse(std::span<const uint8_t> in, Destination* from, size_t* payload_off,
                           size_t* used)>
      parse;
};
// A packet flow over s; packets whose frame names no sender come from `target`.
PacketConnPtr NewFramedPackets(StreamPtr s, Destination target, PacketFraming f);

namespace vless {
// Nothing when d's name is too long to write (so for every writer of a target below).
std::optional<std::vector<uint8_t>> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                                  const Destination& d);
// With request addons (the flow's, for vision).
std::optional<std::vector<uint8_t>> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                                  const Destination& d,
                                                  std::span<const uint8_t> addons);
// Strips the server's version byte and addons, then passes the data through.
std::unique_ptr<Decoder> NewResponseDecoder();
// Length-prefixed datagrams inside the stream.
ProtoParse ParsePacket(std::span<const uint8_t> in, size_t* payload_off, size_t* used);
asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d);
asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d);
}  // namespace vless

namespace trojan {
std::optional<std::vector<uint8_t>> RequestHeader(const std::string& password, bool udp,
                                                  const Destination& d);
// One UDP packet as the server frames it: address, length, CRLF, payload.
ProtoParse ParseUdpPacket(std::span<const uint8_t> in, Destination* from, size_t* payload_off,
                          size_t* used);
asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d);
asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d);
}  // namespace trojan

namespace shadowsocks {
std::optional<pcrypto::AeadKind> Method(std::string_view name);
pcrypto::Bytes MasterKey(pcrypto::AeadKind kind, std::string_view password);
// The AEAD chunk stream: salt, then [sealed length][sealed payload] chunks.
std::unique_ptr<Encoder> NewEncoder(pcrypto::AeadKind kind, pcrypto::ByteView key);
std::unique_ptr<Decoder> NewDecoder(pcrypto::AeadKind kind, pcrypto::ByteView key);
// One UDP datagram: salt, then the sealed address and payload.
std::optional<pcrypto::Bytes> SealPacket(pcrypto::AeadKind kind, pcrypto::ByteView key,
                                         const Destination& d, std::span<const uint8_t> payload);
std::optional<Packet> OpenPacket(pcrypto::AeadKind kind, pcrypto::ByteView key,
                                 std::span<const uint8_t> in);
asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d);
// Datagrams go over a UDP socket to the server (no transport stream).
asio::awaitable<Result<PacketConnPtr>> OpenPackets(Instance* inst, const ProxyOutboundConfig& c,
                                                   const SockoptConfig& so);
}  // namespace shadowsocks

namespace vmess {
// The keys and options of one VMess connection's request.
struct Session {
  std::array<uint8_t, 16> body_key{}, body_iv{};
  uint8_t response_auth = 0;
  std::string security;  // "aes-128-gcm", "chacha20-poly1305", "none", "zero"
};
// The sealed request header (auth id, sealed length, nonce, sealed header).
std::optional<pcrypto::Bytes> SealRequest(const std::array<uint8_t, 16>& id, const Session& s,
                                          bool udp, const Destination& d, int64_t unix_time);
// Reads the sealed response header, then the body chunks.
std::unique_ptr<Decoder> NewResponseDecoder(const Session& s);
std::unique_ptr<Encoder> NewRequestEncoder(const Session& s);
// The nested-HMAC key derivation of the AEAD header.
pcrypto::Bytes Kdf(pcrypto::ByteView key, std::initializer_list<pcrypto::ByteView> path);
asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d);
asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d);
}  // namespace vmess

}  // namespace orv::core
