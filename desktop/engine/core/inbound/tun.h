// The "tun" inbound: owns a TUN device with its addresses and routes, runs the stack behind
// it and hands every TCP connection and UDP session to the instance's dispatcher (inbound
// tag as configured, "tun-in" in the engine's TUN core). With "autoOutboundsInterface"
// "auto" it follows the default route's interface and registers, at each start, the
// socket-control hook that keeps the core's own sockets off the device. Start and Close
// come from the instance; the instance outlives the inbound.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/inbound/inbound.h"
#include "core/tun/device.h"
#include "jsonx/jsonx.h"

namespace orv::core {

struct TunSettings {
  std::string name;
  int mtu = 1500;
  std::vector<tun::Prefix> gateway;  // at most one per family
  std::vector<tun::Prefix> routes;   // "autoSystemRoutingTable"
  bool auto_interface = false;       // "autoOutboundsInterface": "auto"
  int user_level = 0;
  std::string desc;              // accepted; the device has no use for it on Linux
  std::vector<std::string> dns;  // accepted; the engine switches the system DNS itself
};

// Reads the "settings" object of a "tun" inbound; errors name the member at fault and every
// member this core does not know is refused.
Result<TunSettings> ParseTunSettings(const jsonx::Object& settings);

// c.tun holds the parsed settings.
std::shared_ptr<Inbound> NewTunInbound(Instance* inst, const InboundConfig& c);

}  // namespace orv::core
