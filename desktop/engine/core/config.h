// The core's JSON configuration as typed objects. Load parses and checks every member; what
// the core cannot do is refused here with a clear message. Only a top-level section that adds
// nothing to where traffic goes is dropped, and named in the log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "jsonx/jsonx.h"

namespace orv::core {

struct LogConfig {
  int level = 2;  // 0 none, 1 error, 2 warning, 3 info, 4 debug
  bool access = false;
  bool dns_log = false;
};

struct SniffingConfig {
  bool enabled = false;
  std::vector<std::string> dest_override;  // "http", "tls", "quic"
  bool route_only = false;
  bool metadata_only = false;
  std::vector<std::string> domains_excluded;
};

struct Account {
  std::string user, pass;
};

struct SocksInboundConfig {
  bool auth_password = false;
  std::vector<Account> accounts;
  bool udp = false;
  std::string ip;  // address announced for UDP relays
  int user_level = 0;
};

struct TunSettings;  // core/inbound/tun.h

struct InboundConfig {
  std::string tag, protocol;
  std::string listen = "0.0.0.0";
  uint16_t port = 0;
  SniffingConfig sniffing;
  SocksInboundConfig socks;
  // "tun": read by ParseTunSettings
  std::shared_ptr<const TunSettings> tun;
};

struct SockoptConfig {
  int keep_alive_idle = 0;      // s, 0: system default
  int keep_alive_interval = 0;  // s
  int user_timeout = 0;         // ms
  bool no_delay = false;
  int mark = 0;
  std::string interface;
  std::string congestion;
  int happy_eyeballs_delay_ms = 0;  // 0: one address after the other
  bool prefer_ipv6 = false;
  std::string domain_strategy = "AsIs";
};

struct ServerConfig {
  std::string address;
  uint16_t port = 0;
  std::string user, pass;
};

struct ProxyOutboundConfig;  // core/proxy.h

struct OutboundConfig {
  std::string tag, protocol;
  SockoptConfig sockopt;
  // vless, trojan, shadowsocks, vmess: read by LoadProxyOutbound
  std::shared_ptr<const ProxyOutboundConfig> proxy;
  // freedom
  std::string domain_strategy = "AsIs";
  std::string redirect;  // "host:port"
  int user_level = 0;
  // blackhole
  bool http_response = false;
  // socks
  std::vector<ServerConfig> servers;
  // dns
  std::string dns_network, dns_address;
  uint16_t dns_port = 0;
  std::string non_ip_query = "drop";
};

class DomainMatcher;  // core/route/router.h

struct RuleConfig {
  std::string rule_tag;
  std::vector<std::string> domain, ip, source, user, inbound_tag, protocol;
  // "domainSet": a matcher built by the caller and handed over beside the tree
  std::shared_ptr<const DomainMatcher> domain_set;
  std::string port, source_port;  // "53", "1000-2000,443"
  std::string network;            // "tcp", "udp", "tcp,udp"
  bool has_port = false, has_source_port = false, has_network = false;
  std::string outbound_tag, balancer_tag;
};

struct BalancerConfig {
  std::string tag;
  std::vector<std::string> selector;
  std::string strategy = "random";  // "random", "roundRobin"
  std::string fallback_tag;
};

struct RoutingConfig {
  std::string domain_strategy = "AsIs";  // "AsIs", "IPIfNonMatch", "IPOnDemand"
  std::vector<RuleConfig> rules;
  std::vector<BalancerConfig> balancers;
};

struct DnsServerConfig {
  // IP literal (UDP), host of "tcp://", the whole URL of "https://" (a "+local" form is kept
  // as "https://" with local set), "localhost"
  std::string address;
  uint16_t port = 53;
  bool tcp = false;    // "tcp://" and "tcp+local://"
  bool local = false;  // sent directly, around the routing, through the socket-control hooks
};

struct DnsConfig {
  bool present = false;
  std::vector<DnsServerConfig> servers;
  std::string query_strategy = "UseIP";  // "UseIP", "UseIPv4", "UseIPv6"
  std::string tag;
  bool disable_cache = false;
  std::map<std::string, std::vector<std::string>> hosts;
};

struct LevelPolicy {
  int handshake = 4, conn_idle = 300, uplink_only = 1, downlink_only = 1;
};

struct PolicyConfig {
  std::map<int, LevelPolicy> levels;
  bool stats_inbound_uplink = false, stats_inbound_downlink = false;
  bool stats_outbound_uplink = false, stats_outbound_downlink = false;
  LevelPolicy Level(int level) const;
};

struct Config {
  LogConfig log;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  RoutingConfig routing;
  DnsConfig dns;
  PolicyConfig policy;
  bool stats = false;
  // Top-level sections left out because they only add what this core does not do
  // ("observatory", "api", ...); each is logged once when the instance starts.
  std::vector<std::string> dropped;
};

// What travels beside a configuration tree: domain matchers that the caller builds once (a
// long user list, kept across starts), named by the "domainSet" member of the rules using them.
struct LoadOptions {
  std::map<std::string, std::shared_ptr<const DomainMatcher>, std::less<>> domain_sets;
};

// Reads a configuration tree; the tree is only read. Errors name the member at fault.
Result<Config> LoadConfig(const jsonx::Object& root, const LoadOptions& options = {});
// The same from text that comes from outside (a file).
Result<Config> LoadConfig(std::string_view text);

}  // namespace orv::core
