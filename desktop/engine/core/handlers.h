// The core's inbounds and outbounds and the pieces they share (dialing, relaying).
#pragma once

#include "core/core.h"
#include "core/util.h"

namespace orv::core {

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual Status Start() = 0;
  // Closes the listeners; they are released when it returns.
  virtual void Close() = 0;
};

std::shared_ptr<Inbound> NewSocksInbound(Instance* inst, const InboundConfig& c);

OutboundHandlerPtr NewFreedom(Instance* inst, const OutboundConfig& c);
OutboundHandlerPtr NewBlackhole(const OutboundConfig& c);
OutboundHandlerPtr NewDnsOutbound(Instance* inst, const OutboundConfig& c);
OutboundHandlerPtr NewSocksOutbound(Instance* inst, const OutboundConfig& c);

// Socket options and the process-wide hooks, before connect.
Status PrepareSocket(int fd, bool is_tcp, const SockoptConfig& so, std::string_view address);

// Addresses for a destination: its IP, or its domain resolved by the strategy ("AsIs": the
// process resolver; "UseIP*": the instance's DNS client).
asio::awaitable<Result<std::vector<asio::ip::address>>> Resolve(Instance* inst, const Address& a,
                                                                const std::string& strategy,
                                                                bool prefer_v6);

// A TCP connection to d within the limit, through the options and hooks.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Instance* inst, Destination d,
                                                            const SockoptConfig& so,
                                                            const std::string& strategy,
                                                            std::chrono::milliseconds limit);

// Copies both ways until both ends are done or the policy's timers end it.
asio::awaitable<void> Relay(StreamPtr client, StreamPtr server, LevelPolicy pol);

// Bytes read from inner count as uplink, bytes written as downlink.
StreamPtr Counted(StreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                  std::vector<std::shared_ptr<Counter>> down);
PacketStreamPtr CountedPackets(PacketStreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                               std::vector<std::shared_ptr<Counter>> down);

}  // namespace orv::core
