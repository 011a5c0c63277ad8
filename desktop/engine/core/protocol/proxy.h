// The proxy protocols' outbounds ("vless", "trojan", "shadowsocks", "vmess"): their settings,
// read from the outbound's JSON when the configuration is loaded, and the handler that dials
// the server through the transport of its "streamSettings" and speaks the protocol. Handlers
// run on the connection's strand; the settings are immutable once loaded.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/core.h"
#include "core/transport/transport.h"

namespace orv::core {

struct ProxyOutboundConfig {
  std::string protocol;
  Destination server;
  std::array<uint8_t, 16> id{};  // vless, vmess
  std::string flow;              // vless
  std::string security;          // vmess body cipher: "aes-128-gcm", "chacha20-poly1305", "none"
  std::string password;          // trojan, shadowsocks
  std::string method;            // shadowsocks
  StreamConfig stream;
};

bool IsProxyProtocol(std::string_view protocol);

// Reads one outbound object of a proxy protocol (every member, "streamSettings" included)
// into out, with out.proxy set. Errors name the member at fault below path.
Status LoadProxyOutbound(const jsonx::Object& o, const std::string& path, OutboundConfig& out);

OutboundHandlerPtr NewProxyOutbound(Instance* inst, const OutboundConfig& c);

// A datagram flow through a proxy connection or socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual asio::awaitable<void> Send(const Packet& p, error_code& ec) = 0;
  // false with ec set at the end.
  virtual asio::awaitable<bool> Recv(Packet& p, error_code& ec) = 0;
  virtual void Close() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Parses a UUID in its usual text form (hex digits with or without dashes).
std::optional<std::array<uint8_t, 16>> ParseUuid(std::string_view text);

}  // namespace orv::core
