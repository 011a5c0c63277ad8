// The "dns" section of a rewritten server configuration and the rules that route DNS: the
// server's own section made usable ("panel"), the user's resolvers ("custom") or none
// ("system"), and DNS forced through the tunnel. Pure tree transforms; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "settings/settings.h"
#include "xconf/routing.h"

namespace orv::xconf {

// The tag under which the core's own resolver traffic enters routing, and the outbound that
// hands intercepted queries to that resolver.
inline constexpr std::string_view kDNSInTag = "dns-in";
inline constexpr std::string_view kDNSOutTag = "dns-out";

// Resolvers used when neither the server nor the user names any.
std::vector<std::string> DefaultDNSServers();

void ApplyDNS(const jsonx::Object& config, const settings::Settings& s,
              const std::string& proxyTag);
// A configuration without a "dns" object gets the default section and its two rules.
void EnsureDNS(const jsonx::Object& config, const std::string& proxyTag);

// Steps of ApplyDNS.
void ensurePanelDNSUsable(const jsonx::Object& config, const std::string& proxyTag);
// The first "inboundTag" string of the rules that contains "dns" in any case, or "".
std::string firstDNSInboundTagReference(const jsonx::Object& config);
void overrideDNS(const jsonx::Object& config, const settings::Settings& s, const Target& target);
void stripDNS(const jsonx::Object& config);
void forceDNSThroughTunnel(const jsonx::Object& config, const Target& target);
// At least one server names its resolver by address rather than by host name.
bool hasLiteralAddress(const std::vector<std::string>& servers);
bool hasDNSProtocol(const jsonx::Object& rule);
void ensureDNSOutbound(const jsonx::Object& config);
// "routing"."rules", made (with "routing") when absent or of the wrong type.
jsonx::Array rulesOf(const jsonx::Object& config);
// Puts rules ahead of every existing rule.
void prepend(const jsonx::Object& config, const Rules& rules);
void stripOwnDNSRules(const jsonx::Object& config);

}  // namespace orv::xconf
