// A server configuration from a subscription, whatever its shape, never crashes the rewrite or
// the probe builders, and the rewrite always yields an object with exactly the one local
// inbound. The input's last byte picks the settings, so every profile and mode gets fuzzed.
#include <cstdint>
#include <cstdlib>

#include "jsonx/jsonx.h"
#include "settings/settings.h"
#include "xconf/rewrite.h"
#include "xconf/tunconfig.h"

namespace {

orv::settings::Settings Pick(uint8_t b) {
  orv::settings::Settings s = orv::settings::Defaults();
  static const char* const kProfiles[] = {"auto", "global", "custom"};
  static const char* const kQuic[] = {"panel", "on", "off"};
  static const char* const kDns[] = {"panel", "custom", "system"};
  s.Profile = kProfiles[b % 3];
  s.Quic = kQuic[(b / 3) % 3];
  s.DnsMode = kDns[(b / 9) % 3];
  s.BypassLan = b & 0x20;
  s.DnsForceThroughVpn = b & 0x40;
  s.Ipv6 = b & 0x80;
  s.ProxyList = {"geoip:us", "proxy.example"};
  s.DirectList = {"*.direct.example", "10.0.0.0/8"};
  s.BlockList = {"geosite:ads"};
  s.DnsServers = (b & 1) ? std::vector<std::string>{"https://dns.example/dns-query"}
                         : std::vector<std::string>{};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = jsonx::ParseObject(in);
  if (!parsed.ok()) return 0;
  auto config = *parsed;

  (void)xconf::ConfigName(config);
  (void)xconf::ConfigProtocol(config);
  if (auto ep = xconf::ConfigEndpoint(config); ep && (ep->Host.empty() || ep->Port < 1)) {
    std::abort();
  }
  auto nodes = xconf::ProxyNodes(config);
  std::vector<xconf::SocksInbound> inbounds(nodes.size(), xconf::SocksInbound{1, "probe", "p"});
  (void)xconf::BuildBatchProbeConfig(nodes, inbounds);
  for (const auto& n : nodes) (void)xconf::BuildSingleNodeProbeConfig(n);

  std::string text = jsonx::Marshal(
      jsonx::Value(xconf::PrepareConfig(jsonx::CloneObj(config), Pick(size ? data[size - 1] : 0),
                                        xconf::SocksInbound{1080, "orv", "secret"})));
  auto out = jsonx::ParseObject(text);
  if (!out.ok()) std::abort();
  auto ins = jsonx::GetArr(*out, "inbounds");
  if (!ins || ins->size() != 1 || !jsonx::Obj(ins->front())) std::abort();
  if (xconf::ProxyInbound(*out).Tag.empty()) std::abort();
  return 0;
}
