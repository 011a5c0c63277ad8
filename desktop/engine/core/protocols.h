// Client sides of the proxy protocols over an established transport stream. Each Open
// sends the request header at once; the server's header (if any) is read with the first
// data. Parsers of server bytes are exposed for tests and fuzzing.
#pragma once

#include <span>

#include "core/proxy.h"

namespace orv::core {

enum class ProtoParse { kOk, kNeedMore, kBad };

namespace vless {
std::vector<uint8_t> RequestHeader(const std::array<uint8_t, 16>& id, bool udp, const Destination& d);
// Version (0) and the addons that the server sends before its data.
ProtoParse ParseResponseHeader(std::span<const uint8_t> in, size_t* used);
asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c, const Destination& d);
asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c, const Destination& d);
}  // namespace vless

namespace trojan {
std::vector<uint8_t> RequestHeader(const std::string& password, bool udp, const Destination& d);
// One UDP packet as the server frames it: address, length, CRLF, payload.
ProtoParse ParseUdpPacket(std::span<const uint8_t> in, Destination* from, size_t* payload_off, size_t* used);
asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c, const Destination& d);
asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c, const Destination& d);
}  // namespace trojan

namespace shadowsocks {
pcrypto_fwd_dummy();
}  // namespace shadowsocks

}  // namespace orv::core
