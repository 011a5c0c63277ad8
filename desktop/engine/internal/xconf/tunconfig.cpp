/*
 * Builds proxy-core configurations as fresh jsonx trees. BuildTunConfig assembles a TUN inbound
 * (name, MTU, gateway, routes, optional DNS), a SOCKS outbound to the local proxy core, a
 * blackhole and an optional IPv6-blocking rule, with per-inbound traffic stats. The probe builders
 * share one quiet log and a short handshake policy, and probeOutbound gives each node a copy that
 * carries a fresh tag.
 */
#include "xconf/tunconfig.h"

#include <algorithm>

namespace orv::xconf {
namespace {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

// Gateway subnets placed on the TUN device: an IPv4 /30, plus the IPv6 /126 only when IPv6 is on.
constexpr std::string_view kGateway4 = "198.18.0.1/30";
constexpr std::string_view kGateway6 = "fd00:6f72:7661::1/126";

// Probes log errors only and write no access log.
Object probeLog() { return jsonx::ObjOf({{"loglevel", "error"}, {"access", "none"}}); }

// Level 0 gets a 5 s handshake limit here, shorter than the 8 s in the TUN config.
Object probePolicy() {
  return jsonx::ObjOf({{"levels", jsonx::ObjOf({{"0", jsonx::ObjOf({{"handshake", 5}})}})}});
}

// A copy of node with its tag replaced and the socket-option defaults applied.
Object probeOutbound(const Object& node, const std::string& tag) {
  // A null node yields an object holding only the tag and the sockopt defaults; a given node is
  // cloned, so the caller's object is not touched.
  auto o = node ? jsonx::CloneObj(node) : jsonx::MakeObj();
  (*o)["tag"] = tag;
  tuneSockopt(o);
  return o;
}

// Whole routes give one /0 per family. Otherwise two /1 halves cover the same space, and as longer
// prefixes they win over an existing /0 default route.
Array routes(bool whole, bool ipv6) {
  if (whole) return ipv6 ? jsonx::ArrOf({"0.0.0.0/0", "::/0"}) : jsonx::ArrOf({"0.0.0.0/0"});
  if (ipv6) return jsonx::ArrOf({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"});
  return jsonx::ArrOf({"0.0.0.0/1", "128.0.0.0/1"});
}

}  // namespace

Object BuildTunConfig(const TunParams& p) {
  auto gateway = jsonx::ArrOf({kGateway4});
  if (p.IPv6) gateway->push_back(Value(kGateway6));
  auto settings = jsonx::ObjOf({{"name", p.Name},
                                {"mtu", p.MTU},
                                {"gateway", gateway},
                                {"autoSystemRoutingTable", routes(p.WholeRoutes, p.IPv6)},
                                {"autoOutboundsInterface", "auto"},
                                {"userLevel", 0}});
  // Empty Desc and empty DNS leave their keys out entirely rather than writing empty values.
  if (!p.Desc.empty()) (*settings)["desc"] = p.Desc;
  if (!p.DNS.empty()) (*settings)["dns"] = jsonx::Strings(p.DNS);
  auto inbound =
      jsonx::ObjOf({{"tag", kTunInTag}, {"protocol", "tun"}, {"port", 0}, {"settings", settings}});

  // Points at the proxy core's SOCKS inbound on loopback with its port, user and password.
  auto server = jsonx::ObjOf(
      {{"address", "127.0.0.1"},
       {"port", p.Proxy.Port},
       {"users", jsonx::ArrOf({jsonx::ObjOf({{"user", p.Proxy.User}, {"pass", p.Proxy.Pass}})})}});
  auto proxyCore =
      jsonx::ObjOf({{"tag", kProxyCoreTag},
                    {"protocol", "socks"},
                    {"settings", jsonx::ObjOf({{"servers", jsonx::ArrOf({server})}})}});
  auto block = jsonx::ObjOf({{"tag", "block"}, {"protocol", "blackhole"}});

  auto rules = jsonx::MakeArr();
  // The rule sends every IPv6 destination to "block"; without BlockV6 the rule list stays empty.
  if (p.BlockV6) {
    rules->push_back(Value(jsonx::ObjOf(
        {{"type", "field"}, {"ip", jsonx::ArrOf({"::/0"})}, {"outboundTag", "block"}})));
  }

  auto policy = jsonx::ObjOf(
      {{"system", jsonx::ObjOf({{"statsInboundUplink", true}, {"statsInboundDownlink", true}})},
       {"levels", jsonx::ObjOf({{"0", jsonx::ObjOf({{"handshake", 8}, {"connIdle", 300}})}})}});
  // proxy-core is listed first, so traffic that no rule matches goes to it as the default
  // outbound.
  auto config = jsonx::ObjOf({{"log", jsonx::ObjOf({{"loglevel", "warning"}, {"access", "none"}})},
                              {"stats", jsonx::MakeObj()},
                              {"policy", policy},
                              {"inbounds", jsonx::ArrOf({inbound})},
                              {"outbounds", jsonx::ArrOf({proxyCore, block})},
                              {"routing", jsonx::ObjOf({{"rules", rules}})}});
  return config;
}

Object BuildBatchProbeConfig(const std::vector<Object>& nodes,
                             const std::vector<SocksInbound>& inbounds) {
  auto ins = jsonx::MakeArr();
  auto outs = jsonx::ArrOf({jsonx::ObjOf({{"tag", "direct"}, {"protocol", "freedom"}})});
  auto rules = jsonx::MakeArr();
  // Pairs nodes and inbounds by index up to the shorter list; with 3 nodes and 2 inbounds, only
  // in-0→out-0 and in-1→out-1 are built.
  size_t n = std::min(nodes.size(), inbounds.size());
  for (size_t j = 0; j < n; ++j) {
    std::string in = "in-" + std::to_string(j);
    std::string out = "out-" + std::to_string(j);
    ins->push_back(Value(socksInbound(in, inbounds[j], false)));
    outs->push_back(Value(probeOutbound(nodes[j], out)));
    rules->push_back(Value(jsonx::ObjOf(
        {{"type", "field"}, {"inboundTag", jsonx::ArrOf({in})}, {"outboundTag", out}})));
  }
  auto config = jsonx::ObjOf({{"log", probeLog()},
                              {"policy", probePolicy()},
                              {"inbounds", ins},
                              {"outbounds", outs},
                              {"routing", jsonx::ObjOf({{"rules", rules}})}});
  return config;
}

// No inbounds or routing: the config only has to be accepted by the core, not carry traffic.
Object BuildSingleNodeProbeConfig(const Object& node) {
  auto config = jsonx::ObjOf({{"log", probeLog()},
                              {"policy", probePolicy()},
                              {"outbounds", jsonx::ArrOf({probeOutbound(node, "proxy")})}});
  return config;
}

}  // namespace orv::xconf
