// Proxy-core configurations built from scratch: the TUN core, which owns the tunnel device
// and hands every connection to the proxy core through its "proxy-core" outbound, and the
// probe configurations. Pure; the given node objects are copied, never changed; any thread.
#pragma once

#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "xconf/rewrite.h"

namespace orv::xconf {

// The tunnel device and where the TUN core sends its traffic.
struct TunParams {
  std::string Name;  // device name ("orvantide0")
  std::string Desc;  // device description; empty writes nothing
  int MTU = 0;
  bool IPv6 = false;                  // IPv6 address and routes on the device
  bool WholeRoutes = false;           // one default route per family instead of two halves
  bool BlockV6 = false;               // drop every IPv6 destination
  std::vector<std::string> DNS;       // resolvers announced for the device
  std::vector<std::string> WFPBlock;  // kept for the record; never written
  SocksInbound Proxy;                 // the proxy core's local SOCKS inbound
};

// Tags of the TUN core's inbound and of its outbound that the bridge replaces.
inline constexpr std::string_view kTunInTag = "tun-in";
inline constexpr std::string_view kProxyCoreTag = "proxy-core";

jsonx::Object BuildTunConfig(const TunParams& p);
// One local SOCKS inbound per node ("in-j" to "out-j"). A node without an inbound entry is
// left out rather than read past the end of inbounds.
jsonx::Object BuildBatchProbeConfig(const std::vector<jsonx::Object>& nodes,
                                    const std::vector<SocksInbound>& inbounds);
// The node alone as the outbound "proxy": for asking the core whether it accepts the node.
jsonx::Object BuildSingleNodeProbeConfig(const jsonx::Object& node);

}  // namespace orv::xconf
