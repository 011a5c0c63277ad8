// The TCP/IP stack behind a TUN device, as an interface with one implementation so far: the
// kernel's own TCP behind address rewriting. TCP flows read from the device are rewritten
// to a listener on the gateway address and back; UDP is handled in user space (sessions
// keyed by source). Each queue of the device has its reader on its own event loop, with its
// own flows: a flow belongs to one queue, found from its addresses and ports, and packets
// that the kernel hands to another queue are passed on to it. Super-packets of a device with
// offloads are rewritten whole. Start and Close are called by the owning inbound, which
// must keep the device open until Close returns.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/net.h"
#include "core/tun/device.h"
#include "core/tun/packet.h"

namespace orv::core::tun {

// What the stack hands its flows to. Both calls run as their own coroutines and return
// when the flow is done; the stack closes the flow after.
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  virtual asio::awaitable<void> ServeStream(Destination source, Destination target,
                                            StreamPtr s) = 0;
  virtual asio::awaitable<void> ServeDatagrams(Destination source, Destination first_target,
                                               PacketStreamPtr p) = 0;
};

struct StackOptions {
  std::vector<int> fds;      // the device's queues (non-blocking); duplicated, not owned
  bool vnet_header = false;  // packets carry a virtio-net header (Device::vnet_header)
  int mtu = 1500;
  std::optional<Prefix> v4, v6;        // gateway prefixes; the next address is the rewrite source
  std::chrono::seconds udp_idle{300};  // a UDP session without datagrams either way ends
  std::chrono::seconds handshake{
      8};  // a TCP handshake that never reaches the listener is forgotten
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Binds the listeners and starts reading the device.
  virtual Status Start() = 0;
  // Sends one TCP and one UDP flow per family through the rewriting and back; fails when
  // they do not come through within the limit (a firewall dropping them).
  virtual Status SelfTest(std::chrono::milliseconds limit) = 0;
  // Stops reading and closes every flow; the device is no longer used when it returns.
  virtual void Close() = 0;

  struct Stats {
    uint64_t tcp_flows = 0, udp_sessions = 0, dropped = 0;
    uint64_t routed = 0;  // packets read on one queue and passed to the queue of their flow
    std::vector<uint64_t> queue_flows;  // TCP flows each queue took
    std::vector<uint64_t> queue_live;   // TCP flows in progress on each queue
  };
  virtual Stats GetStats() const = 0;
};

// Queues worth opening on a device: one per event loop of the core.
int DefaultQueues();

// The first address after a gateway within its prefix (the rewrite source), or an error
// when the prefix has no room for it.
Result<IpAddr> PeerAddress(const Prefix& gateway);

Result<std::shared_ptr<Stack>> NewRewriteStack(StackOptions o, std::weak_ptr<StackHandler> h);

}  // namespace orv::core::tun
