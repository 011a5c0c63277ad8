/*
 * Rewrites a parsed configuration's "dns" section and its DNS routing rules from the user's
 * settings. ApplyDNS first removes rules tagged "orv-dns…". In custom mode it then installs the
 * user's resolvers with an upstream and a hijack rule. System mode deletes the section and every
 * port-53 or "dns-out" rule. Any other mode keeps the server's section, adding a default one or a
 * missing tag. Forcing then drops DNS rules to the direct outbound and adds a rule unless another
 * DNS rule remains. Added rules go in front through prepend and name the "dns-out" outbound that
 * ensureDNSOutbound provides.
 */
#include "xconf/dns.h"

#include "base/text.h"
#include "xconf/errors.h"

namespace orv::xconf {
namespace {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

// A public DNS-over-HTTPS resolver on an address, so that it needs no lookup of its own.
constexpr std::string_view kDefaultDoH = "https://1.1.1.1/dns-query";
constexpr std::string_view kFallbackResolver = "1.1.1.1";

// The port must equal "53" exactly; the tests show that both a number and a string match. A port
// list or range that contains 53 does not match.
bool isDNSRule(const Object& r) { return jsonx::Str(r, "port") == "53" || hasDNSProtocol(r); }

}  // namespace

std::vector<std::string> DefaultDNSServers() {
  return {std::string(kDefaultDoH), std::string(kFallbackResolver)};
}

bool hasDNSProtocol(const Object& r) {
  auto protocol = jsonx::GetArr(r, "protocol");
  if (!protocol) return false;
  for (const auto& e : *protocol) {
    if (const auto* s = e.as_string(); s && *s == "dns") return true;
  }
  return false;
}

// The returned array is the one in the tree, so inserting into it or erasing from it edits the
// configuration directly.
Array rulesOf(const Object& config) {
  auto routing = jsonx::Child(config, "routing");
  auto rules = jsonx::GetArr(routing, "rules");
  if (!rules) {
    rules = jsonx::MakeArr();
    (*routing)["rules"] = rules;
  }
  return rules;
}

// The rules go in as one block, so their order is kept: adding {upstream, hijack} to [a] gives
// [upstream, hijack, a].
void prepend(const Object& config, const Rules& add) {
  auto rules = rulesOf(config);
  std::vector<Value> head(add.begin(), add.end());
  rules->insert(rules->begin(), head.begin(), head.end());
}

void stripOwnDNSRules(const Object& config) {
  auto rules = jsonx::GetArr(jsonx::GetObj(config, "routing"), "rules");
  if (!rules) return;
  std::erase_if(*rules, [](const Value& v) {
    auto r = jsonx::Obj(v);
    return r && jsonx::Str(r, "ruleTag").starts_with("orv-dns");
  });
}

// An outbound tagged "dns-out" is accepted whatever its protocol or settings, so a rerun never
// adds a second one.
void ensureDNSOutbound(const Object& config) {
  auto outbounds = jsonx::GetArr(config, "outbounds");
  if (outbounds) {
    for (const auto& e : *outbounds) {
      if (jsonx::Str(jsonx::Obj(e), "tag") == kDNSOutTag) return;
    }
  } else {
    outbounds = jsonx::MakeArr();
    (*config)["outbounds"] = outbounds;
  }
  outbounds->push_back(jsonx::ObjOf({{"tag", kDNSOutTag}, {"protocol", "dns"}}));
}

// A "dns" object of any kind, even an empty one, makes this a no-op; a non-object value is
// overwritten. The two added rules carry no ruleTag, so stripOwnDNSRules keeps them on later
// passes.
void EnsureDNS(const Object& config, const std::string& proxyTag) {
  if (jsonx::GetObj(config, "dns")) return;
  (*config)["dns"] = jsonx::ObjOf({{"servers", jsonx::Strings(DefaultDNSServers())},
                                   {"queryStrategy", "UseIPv4"},
                                   {"tag", kDNSInTag}});
  ensureDNSOutbound(config);
  prepend(config,
          {jsonx::ObjOf({{"inboundTag", jsonx::ArrOf({kDNSInTag})}, {"outboundTag", proxyTag}}),
           jsonx::ObjOf({{"port", 53}, {"outboundTag", kDNSOutTag}})});
}

std::string firstDNSInboundTagReference(const Object& config) {
  auto rules = jsonx::GetArr(jsonx::GetObj(config, "routing"), "rules");
  for (const auto& r : ruleObjects(rules)) {
    auto inbound = jsonx::GetArr(r, "inboundTag");
    if (!inbound) continue;
    for (const auto& e : *inbound) {
      const auto* s = e.as_string();
      if (s && AsciiLower(*s).find("dns") != std::string::npos) return *s;
    }
  }
  return "";
}

void ensurePanelDNSUsable(const Object& config, const std::string& proxyTag) {
  auto dns = jsonx::GetObj(config, "dns");
  if (!dns) {
    EnsureDNS(config, proxyTag);
    return;
  }
  if (!jsonx::Str(dns, "tag").empty()) return;
  if (std::string tag = firstDNSInboundTagReference(config); !tag.empty()) (*dns)["tag"] = tag;
}

bool hasLiteralAddress(const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    std::string l = AsciiLower(server);
    if (l.starts_with("https://") || l.starts_with("tcp://") || l.starts_with("quic://")) {
      std::string rest = l.substr(l.find("://") + 3);
      rest = rest.substr(0, rest.find('/'));
      if (IsIPv4Literal(rest) || rest.starts_with("[")) return true;
    } else if (IsIPv4Literal(l) || (l.find(':') != std::string::npos && IsIPv6Like(l))) {
      return true;
    }
  }
  return false;
}

// The whole section is replaced, which drops the server's hosts and tag. For example, one DoH URL
// given by host name becomes that URL plus the fallback resolver.
void overrideDNS(const Object& config, const settings::Settings& s, const Target& target) {
  std::vector<std::string> servers = s.DnsServers;
  if (servers.empty()) {
    servers = DefaultDNSServers();
  } else if (!hasLiteralAddress(servers)) {
    // Every server is named by host: the core needs one resolver it can reach by address.
    servers.emplace_back(kFallbackResolver);
  }
  (*config)["dns"] = jsonx::ObjOf({{"servers", jsonx::Strings(servers)},
                                   {"queryStrategy", s.Ipv6 ? "UseIP" : "UseIPv4"},
                                   {"tag", kDNSInTag}});
  ensureDNSOutbound(config);
  auto upstream = rule();
  (*upstream)["ruleTag"] = tagged("dns-upstream");
  (*upstream)["inboundTag"] = jsonx::ArrOf({kDNSInTag});
  target.ApplyTo(upstream);
  auto hijack = rule();
  (*hijack)["ruleTag"] = tagged("dns-hijack");
  (*hijack)["port"] = 53;
  (*hijack)["outboundTag"] = kDNSOutTag;
  prepend(config, {upstream, hijack});
}

void stripDNS(const Object& config) {
  config->erase("dns");
  auto rules = jsonx::GetArr(jsonx::GetObj(config, "routing"), "rules");
  if (!rules) return;
  std::erase_if(*rules, [](const Value& v) {
    auto r = jsonx::Obj(v);
    return r && (jsonx::Str(r, "outboundTag") == kDNSOutTag || jsonx::Str(r, "port") == "53");
  });
}

// A remaining DNS rule that does not go to the direct tag, whether to the proxy, a balancer or
// "dns-out", stops the forced rule from being added. Otherwise the forced rule goes to "dns-out"
// when a section exists, and to the proxy target when none does.
void forceDNSThroughTunnel(const Object& config, const Target& target) {
  std::string directTag = ResolveDirectTag(config);
  auto rules = rulesOf(config);
  bool dnsRuleStays = false;
  std::erase_if(*rules, [&](const Value& v) {
    auto r = jsonx::Obj(v);
    if (!r || !isDNSRule(r)) return false;
    if (jsonx::Str(r, "outboundTag") == directTag) return true;  // DNS around the tunnel
    dnsRuleStays = true;
    return false;
  });
  if (dnsRuleStays) return;
  auto force = rule();
  (*force)["ruleTag"] = tagged("dns-force");
  (*force)["port"] = 53;
  if (jsonx::GetObj(config, "dns")) {
    (*force)["outboundTag"] = kDNSOutTag;
    ensureDNSOutbound(config);
  } else {
    target.ApplyTo(force);
  }
  prepend(config, {force});
}

// Modes are compared as exact strings; an unknown mode takes the panel branch.
void ApplyDNS(const Object& config, const settings::Settings& s, const std::string& proxyTag) {
  Target target = ResolveProxyTarget(config, proxyTag);
  // Clearing rules left by earlier passes keeps reruns stable. Without it, old upstream and hijack
  // rules would pile up, and an old forced rule would count as a remaining DNS rule and stop
  // forcing.
  stripOwnDNSRules(config);
  if (s.DnsMode == "custom") {
    overrideDNS(config, s, target);
  } else if (s.DnsMode == "system") {
    stripDNS(config);
  } else {
    ensurePanelDNSUsable(config, proxyTag);
  }
  if (s.DnsForceThroughVpn && s.DnsMode != "system") forceDNSThroughTunnel(config, target);
}

}  // namespace orv::xconf
