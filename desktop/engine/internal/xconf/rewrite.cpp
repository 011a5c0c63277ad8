/*
 * Rewrites a server configuration tree in place for the proxy core and answers questions about it.
 * prepare runs the rewrite steps in a fixed order. It tags the proxy outbound first, so routing
 * and DNS can be pointed at that tag. It then replaces the inbounds with one local SOCKS inbound,
 * gives proxy outbounds socket defaults with mux off, and adds counters and policy defaults before
 * routing, DNS and logging. The readers find the main proxy outbound through proxyOutbound and
 * read its endpoint from one of three layouts.
 */
#include "xconf/rewrite.h"

#include <array>
#include <charconv>
#include <climits>
#include <exception>

#include "base/text.h"
#include "xconf/dns.h"
#include "xconf/routing.h"

namespace orv::xconf {
namespace {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

constexpr std::array<std::string_view, 8> kProxyProtocols = {
    "http", "socks", "vless", "vmess", "trojan", "hysteria", "wireguard", "shadowsocks"};

// A decimal port with an optional sign; 0 when the text is not a number.
int64_t parsePort(std::string_view s) {
  // A leading "+" is dropped because from_chars does not accept it. "+443" gives 443, while
  // "443x", "" and values beyond int64 give 0.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::optional<Endpoint> endpointOf(const std::string& host, int64_t port) {
  // A port beyond int cannot be dialled; it is no endpoint rather than a wrapped number.
  if (host.empty() || port < 1 || port > INT_MAX) return std::nullopt;
  return Endpoint{host, static_cast<int>(port)};
}

Object serverEntry(const Object& settings) {
  // vnext is checked before servers; an empty array of either is skipped, and the first entry of
  // the first non-empty one is used.
  for (std::string_view key : {"vnext", "servers"}) {
    auto list = jsonx::GetArr(settings, key);
    if (list && !list->empty()) return jsonx::Obj(list->front());
  }
  return nullptr;
}

}  // namespace

std::string Endpoint::String() const {
  std::string port = std::to_string(Port);
  // An IPv6 literal is bracketed so the port stays separable: "::1" with port 443 gives
  // "[::1]:443".
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

bool isProxyProtocol(std::string_view protocol) {
  for (auto p : kProxyProtocols) {
    if (p == protocol) return true;
  }
  return false;
}

void setDefault(const Object& o, std::string_view key, const Value& v) {
  if (!jsonx::Has(o, key)) (*o)[std::string(key)] = v;
}

Object outboundByTag(const Array& outbounds, std::string_view tag) {
  if (!outbounds) return nullptr;
  // There are two passes, so an exact tag anywhere wins over a prefix match: "proxy" finds "proxy"
  // even when "proxy-2" comes earlier.
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    if (o && jsonx::Str(o, "tag") == tag) return o;
  }
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    if (o && jsonx::Str(o, "tag").starts_with(tag)) return o;
  }
  return nullptr;
}

std::vector<std::string> mainPathTags(const Object& config) {
  Target t = ResolveProxyTarget(config, "proxy");
  // A direct target is one tag. A balancer yields the selector prefixes of every balancer with
  // that tag, in order, with duplicates kept.
  if (t.Key != kBalancerKey) return {t.Tag};
  std::vector<std::string> tags;
  auto balancers = jsonx::GetArr(jsonx::GetObj(config, "routing"), "balancers");
  if (!balancers) return tags;
  for (const auto& e : *balancers) {
    auto b = jsonx::Obj(e);
    if (!b || jsonx::Str(b, "tag") != t.Tag) continue;
    if (auto selector = jsonx::GetArr(b, "selector")) {
      for (const auto& s : *selector) {
        // Empty selector text is skipped, since an empty prefix would match any outbound in
        // outboundByTag.
        std::string prefix = jsonx::scalarText(s);
        if (!prefix.empty()) tags.push_back(prefix);
      }
    }
  }
  return tags;
}

Object proxyOutbound(const Object& config) {
  auto outbounds = jsonx::GetArr(config, "outbounds");
  if (!outbounds) return nullptr;
  // The main path counts only if it leads to a proxy protocol. Otherwise the first proxy-protocol
  // outbound is used, and last of all an outbound tagged "proxy", whatever its protocol.
  for (const auto& tag : mainPathTags(config)) {
    auto o = outboundByTag(outbounds, tag);
    if (o && isProxyProtocol(jsonx::Str(o, "protocol"))) return o;
  }
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    if (o && isProxyProtocol(jsonx::Str(o, "protocol"))) return o;
  }
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    if (o && jsonx::Str(o, "tag") == "proxy") return o;
  }
  return nullptr;
}

std::string ensureProxyTag(const Object& config) {
  auto po = proxyOutbound(config);
  // With no outbound to tag, nothing changes, but callers still get "proxy" to route to.
  if (!po) return "proxy";
  std::string tag = jsonx::Str(po, "tag");
  if (!tag.empty()) return tag;
  (*po)["tag"] = "proxy";
  return "proxy";
}

Object socksInbound(const std::string& tag, const SocksInbound& in, bool udp) {
  auto settings = jsonx::ObjOf({{"udp", udp}});
  // When a user is set, the single account carries user and pass. An empty user means no
  // authentication, and Pass is ignored.
  if (!in.User.empty()) {
    (*settings)["auth"] = "password";
    (*settings)["accounts"] = jsonx::ArrOf({jsonx::ObjOf({{"user", in.User}, {"pass", in.Pass}})});
  } else {
    (*settings)["auth"] = "noauth";
  }
  return jsonx::ObjOf({{"tag", tag},
                       {"protocol", "socks"},
                       {"listen", "127.0.0.1"},
                       {"port", in.Port},
                       {"settings", settings}});
}

void ensureSocksInbound(const Object& config, const settings::Settings& s, const SocksInbound& in) {
  std::string tag = "socks-in";
  if (auto inbounds = jsonx::GetArr(config, "inbounds")) {
    for (const auto& e : *inbounds) {
      auto o = jsonx::Obj(e);
      if (!o || jsonx::Str(o, "protocol") != "socks") continue;
      // Only the first SOCKS inbound is looked at. Its tag is kept when non-empty; otherwise
      // "socks-in" is used.
      if (std::string t = jsonx::Str(o, "tag"); !t.empty()) tag = t;
      break;
    }
  }
  auto inbound = socksInbound(tag, in, true);
  (*inbound)["sniffing"] = jsonx::ObjOf({{"enabled", s.Sniffing},
                                         {"destOverride", jsonx::ArrOf({"http", "tls", "quic"})},
                                         {"routeOnly", s.SniffRouteOnly}});
  (*config)["inbounds"] = jsonx::ArrOf({inbound});
}

void tuneSockopt(const Object& outbound) {
  auto sockopt = jsonx::Child(jsonx::Child(outbound, "streamSettings"), "sockopt");
  // Each value is set only where the outbound has none, so a configuration's own socket options
  // win.
  setDefault(sockopt, "tcpKeepAliveIdle", 30);
  setDefault(sockopt, "tcpKeepAliveInterval", 15);
  setDefault(sockopt, "tcpUserTimeout", 15000);
  setDefault(sockopt, "tcpNoDelay", true);
  setDefault(sockopt, "happyEyeballs",
             jsonx::ObjOf({{"tryDelayMs", 250}, {"prioritizeIPv6", false}}));
}

void tuneProxyOutbounds(const Object& config) {
  auto outbounds = jsonx::GetArr(config, "outbounds");
  if (!outbounds) return;
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    if (!o || !isProxyProtocol(jsonx::Str(o, "protocol"))) continue;
    // Unlike the socket defaults, mux is overwritten on each proxy outbound, whatever the
    // configuration asked for.
    tuneSockopt(o);
    (*o)["mux"] = jsonx::ObjOf({{"enabled", false}});
  }
}

void ensureStatsAndPolicy(const Object& config) {
  // A "stats" member that is not an object is replaced by an empty one; an existing object is kept
  // as it is.
  if (!jsonx::GetObj(config, "stats")) (*config)["stats"] = jsonx::MakeObj();
  auto policy = jsonx::Child(config, "policy");
  auto system = jsonx::Child(policy, "system");
  setDefault(system, "statsOutboundUplink", true);
  setDefault(system, "statsOutboundDownlink", true);
  auto level0 = jsonx::Child(jsonx::Child(policy, "levels"), "0");
  setDefault(level0, "handshake", 8);
  setDefault(level0, "connIdle", 180);
  setDefault(level0, "uplinkOnly", 2);
  setDefault(level0, "downlinkOnly", 5);
}

namespace {

Object prepare(const Object& config, const settings::Settings& s, const SocksInbound& inbound,
               DomainSets* sets) {
  // A null tree gets a fresh empty object, which is not rewritten.
  if (!config) return jsonx::MakeObj();
  try {
    // This must run before ApplyRouting and ApplyDNS, which receive the tag it returns.
    std::string proxyTag = ensureProxyTag(config);
    ensureSocksInbound(config, s, inbound);
    tuneProxyOutbounds(config);
    ensureStatsAndPolicy(config);
    ApplyRouting(config, s, proxyTag, sets);
    ApplyDNS(config, s, proxyTag);
    (*config)["log"] =
        jsonx::ObjOf({{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}});
  } catch (const std::exception&) {
    // Whatever was rewritten so far is still the best configuration there is.
  }
  // After an exception the later steps are skipped, so the returned tree may lack routing, DNS or
  // the log block.
  return config;
}

}  // namespace

Object PrepareConfig(const Object& config, const settings::Settings& s,
                     const SocksInbound& inbound) {
  return prepare(config, s, inbound, nullptr);
}

CoreConfig PrepareCoreConfig(const Object& config, const settings::Settings& s,
                             const SocksInbound& inbound) {
  CoreConfig out;
  // out.Domains is handed to the rewrite so the routing step has somewhere to put the domain lists
  // beside the tree.
  out.Tree = prepare(config, s, inbound, &out.Domains);
  return out;
}

std::string ConfigName(const Object& config) {
  std::string name = jsonx::Str(config, "remarks");
  return name.empty() ? "Server" : name;
}

std::string ConfigProtocol(const Object& config) {
  return jsonx::Str(proxyOutbound(config), "protocol");
}

std::optional<Endpoint> ConfigEndpoint(const Object& config) {
  return OutboundEndpoint(proxyOutbound(config));
}

std::optional<Endpoint> OutboundEndpoint(const Object& outbound) {
  auto settings = jsonx::GetObj(outbound, "settings");
  if (!settings) return std::nullopt;
  // When vnext or servers has an entry, its address and port decide alone; an invalid entry gives
  // no endpoint, and the other layouts are not tried.
  if (auto entry = serverEntry(settings)) {
    return endpointOf(jsonx::Str(entry, "address"), jsonx::Int(entry, "port", 0));
  }
  if (auto ep = endpointOf(jsonx::Str(settings, "address"), jsonx::Int(settings, "port", 0))) {
    return ep;
  }
  auto peers = jsonx::GetArr(settings, "peers");
  if (!peers || peers->empty()) return std::nullopt;
  std::string text = jsonx::Str(jsonx::Obj(peers->front()), "endpoint");
  auto colon = text.rfind(':');
  // The last colon splits host from port, so IPv6 hosts keep their colons. "[2001:db8::1]:51820"
  // gives host "2001:db8::1" and port 51820. A text that starts with a colon has no host.
  if (colon == std::string::npos || colon < 1) return std::nullopt;
  std::string host;
  for (char c : std::string_view(text).substr(0, colon)) {
    if (c != '[' && c != ']') host.push_back(c);
  }
  return endpointOf(host, parsePort(std::string_view(text).substr(colon + 1)));
}

bool addressOk(std::string_view host) {
  static constexpr std::array<std::string_view, 6> kUnusable = {
      "", "0", "::", "0.0.0.0", "127.0.0.1", "localhost"};
  // Spaces are trimmed first, so " localhost " is rejected too.
  host = TrimSpace(host);
  for (auto u : kUnusable) {
    if (host == u) return false;
  }
  return true;
}

std::vector<Object> ProxyNodes(const Object& config) {
  std::vector<Object> nodes;
  auto outbounds = jsonx::GetArr(config, "outbounds");
  if (!outbounds) return nodes;
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    if (!o || !isProxyProtocol(jsonx::Str(o, "protocol"))) continue;
    auto ep = OutboundEndpoint(o);
    // Outbounds with a proxy protocol but a missing or placeholder endpoint are left out.
    if (ep && addressOk(ep->Host)) nodes.push_back(o);
  }
  return nodes;
}

ProxyInboundInfo ProxyInbound(const Object& config) {
  ProxyInboundInfo info;
  auto inbounds = jsonx::GetArr(config, "inbounds");
  if (!inbounds || inbounds->empty()) return info;
  // Only the first inbound is read; after PrepareConfig, that is the SOCKS inbound it put there.
  auto first = jsonx::Obj(inbounds->front());
  if (!first) return info;
  info.Tag = jsonx::Str(first, "tag");
  if (auto sniffing = jsonx::GetObj(first, "sniffing")) {
    info.Sniffing = jsonx::Bool(sniffing, "enabled", false);
    info.RouteOnly = jsonx::Bool(sniffing, "routeOnly", false);
    if (auto dest = jsonx::GetArr(sniffing, "destOverride")) {
      for (const auto& d : *dest) {
        if (const auto* s = d.as_string()) info.DestOverride.push_back(*s);
      }
    }
  }
  return info;
}

}  // namespace orv::xconf
