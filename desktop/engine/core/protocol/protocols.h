// Client sides of the proxy protocols over an established transport stream. Each Open sends
// the request header at once; the server's header (if any) is read with the first data. The
// decoders of server bytes are exposed for tests and fuzzing.
#pragma once

#include <functional>
#include <span>

#include "core/crypto.h"
#include "core/protocol/proxy.h"
#include "core/protocol/socks.h"

namespace orv::core {

// Turns server bytes into plain data. Feed consumes what it can of in (*used), appends the
// plain bytes to out and returns kBad on a protocol or authentication fault; kNeedMore when
// nothing could be decoded yet. Once passthrough() is true the remaining bytes are plain.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual ProtoParse Feed(std::span<const uint8_t> in, size_t* used, std::vector<uint8_t>& out) = 0;
  virtual bool passthrough() const { return false; }
  // True once the server has marked the end of its data inside the protocol.
  virtual bool ended() const { return false; }
};

// Turns plain data into protocol bytes.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void Encode(std::span<const uint8_t> in, std::vector<uint8_t>& out) = 0;
  // The protocol's own end-of-data mark, if any.
  virtual void End(std::vector<uint8_t>&) {}
};

// A stream that encodes writes and decodes reads; a null encoder writes bytes unchanged.
StreamPtr NewCodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec);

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
std::vector<uint8_t> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                   const Destination& d);
// With request addons (the flow's, for vision).
std::vector<uint8_t> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                   const Destination& d, std::span<const uint8_t> addons);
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
std::vector<uint8_t> RequestHeader(const std::string& password, bool udp, const Destination& d);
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
pcrypto::Bytes SealPacket(pcrypto::AeadKind kind, pcrypto::ByteView key, const Destination& d,
                          std::span<const uint8_t> payload);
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
  std::string security;  // "aes-128-gcm", "chacha20-poly1305", "none"
};
// The sealed request header (auth id, sealed length, nonce, sealed header).
pcrypto::Bytes SealRequest(const std::array<uint8_t, 16>& id, const Session& s, bool udp,
                           const Destination& d, int64_t unix_time);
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
