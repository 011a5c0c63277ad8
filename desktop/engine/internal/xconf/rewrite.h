// A server configuration rewritten for the engine's proxy core (one local SOCKS inbound,
// tuned proxy outbounds, counters, the user's routing and DNS), and the readers the engine
// uses to ask about a server configuration. No state: any thread may call these, each on a
// tree of its own (PrepareConfig and ensureProxyTag change the tree they are given).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "settings/settings.h"
#include "xconf/routing.h"

namespace orv::xconf {

// Where a proxy outbound connects.
struct Endpoint {
  std::string Host;
  int Port = 0;

  // "host:port", the host in brackets when it holds ":".
  std::string String() const;
  bool operator==(const Endpoint&) const = default;
};

// Port and credentials of a proxy core's local SOCKS inbound (User empty: no auth).
struct SocksInbound {
  int Port = 0;
  std::string User;
  std::string Pass;
};

// The first inbound of a rewritten configuration, as the in-process bridge must repeat it.
struct ProxyInboundInfo {
  std::string Tag;
  bool Sniffing = false;
  bool RouteOnly = false;
  std::vector<std::string> DestOverride;
  bool operator==(const ProxyInboundInfo&) const = default;
};

// Rewrites config in place and returns it for the proxy core (an empty object for none).
// Never fails: a step that meets a member it cannot handle leaves the tree as far as it got.
jsonx::Object PrepareConfig(const jsonx::Object& config, const settings::Settings& s,
                            const SocksInbound& inbound);

// What the proxy core is started with: the rewritten tree and, beside it, the user's domain
// lists, which the tree's rules name by "domainSet".
struct CoreConfig {
  jsonx::Object Tree;
  DomainSets Domains;
};
// PrepareConfig with the user's domain lists handed over beside the tree.
CoreConfig PrepareCoreConfig(const jsonx::Object& config, const settings::Settings& s,
                             const SocksInbound& inbound);

// "remarks" as text, or "Server".
std::string ConfigName(const jsonx::Object& config);
// The "protocol" of the main proxy outbound, "" when there is none.
std::string ConfigProtocol(const jsonx::Object& config);
std::optional<Endpoint> ConfigEndpoint(const jsonx::Object& config);
// The proxy outbounds with a usable endpoint: the caller's own objects, not copies.
std::vector<jsonx::Object> ProxyNodes(const jsonx::Object& config);
std::optional<Endpoint> OutboundEndpoint(const jsonx::Object& outbound);
// Read from PrepareConfig's result; empty values when anything is missing.
ProxyInboundInfo ProxyInbound(const jsonx::Object& config);

// Steps of the rewrite, shared with the other builders of this package.

// "http", "socks", "vless", "vmess", "trojan", "hysteria", "wireguard", "shadowsocks".
bool isProxyProtocol(std::string_view protocol);
// The tag of the proxy outbound, tagging it "proxy" when it has none ("proxy" without one).
std::string ensureProxyTag(const jsonx::Object& config);
// Replaces "inbounds" by the one local SOCKS inbound with sniffing.
void ensureSocksInbound(const jsonx::Object& config, const settings::Settings& s,
                        const SocksInbound& inbound);
// {"tag", "protocol": "socks", "listen": "127.0.0.1", "port", "settings"}.
jsonx::Object socksInbound(const std::string& tag, const SocksInbound& inbound, bool udp);
void tuneProxyOutbounds(const jsonx::Object& config);
// Keep-alive, user-timeout, no-delay and happy-eyeballs defaults under
// "streamSettings"."sockopt"; members already present stay.
void tuneSockopt(const jsonx::Object& outbound);
// Sets o[key] only when the key is absent.
void setDefault(const jsonx::Object& o, std::string_view key, const jsonx::Value& v);
void ensureStatsAndPolicy(const jsonx::Object& config);
// The outbound proxied traffic leaves by, or nullptr.
jsonx::Object proxyOutbound(const jsonx::Object& config);
// Outbound tags (or tag prefixes) on the main proxy path.
std::vector<std::string> mainPathTags(const jsonx::Object& config);
// Exact tag first, else the first tag with it as prefix; nullptr when neither.
jsonx::Object outboundByTag(const jsonx::Array& outbounds, std::string_view tag);
// A host worth dialling: not empty, not an unspecified or loopback placeholder.
bool addressOk(std::string_view host);

}  // namespace orv::xconf
