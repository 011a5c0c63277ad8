// The "routing" section of a rewritten server configuration: the engine's own rules (tagged
// "orv-", removed before every rewrite) for the user's profile, LAN bypass and QUIC policy,
// on top of the server's rules, which stay authoritative for everything else. Pure tree
// transforms over the caller's own tree; any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "settings/settings.h"

namespace orv::xconf {

// Where proxied traffic goes: a rule key ("outboundTag" or "balancerTag") and its tag.
struct Target {
  std::string Key;
  std::string Tag;

  // The rule's member under Key has Tag as its text.
  bool matches(const jsonx::Object& rule) const;
  void ApplyTo(const jsonx::Object& rule) const;
  bool operator==(const Target&) const = default;
};

inline constexpr std::string_view kOutboundKey = "outboundTag";
inline constexpr std::string_view kBalancerKey = "balancerTag";

// User domain lists that travel beside the configuration tree instead of inside it: the rule
// names its list by "domainSet" (its own "ruleTag"), and the entries, in the core's rule forms,
// are shared and never change, so the core builds each list's matcher once.
using DomainSets = std::map<std::string, std::shared_ptr<const std::vector<std::string>>>;

// With sets, the user lists' domain rules carry "domainSet" and their entries go into sets;
// without, the entries stand in the rule's "domain" array.
void ApplyRouting(const jsonx::Object& config, const settings::Settings& s,
                  const std::string& proxyTag, DomainSets* sets = nullptr);

Target ResolveProxyTarget(const jsonx::Object& config, const std::string& proxyTag);
// The tag of the first "freedom" / "blackhole" outbound, tagging or adding one when needed.
std::string ResolveDirectTag(const jsonx::Object& config);
std::string ResolveBlockTag(const jsonx::Object& config);
std::string resolveOutboundTag(const jsonx::Object& config, std::string_view protocol,
                               std::string_view defaultTag);

// A user list entry that names addresses (CIDR, IP literal, "geoip:") rather than domains.
bool LooksLikeIP(std::string_view entry);
// "*.name" and bare names become "domain:name"; core matchers stay as written.
std::string NormalizeDomain(std::string_view entry);
// "ruleTag" begins with "orv-".
bool IsOwnRule(const jsonx::Object& rule);

// Steps of ApplyRouting; rule lists hold objects only.
using Rules = std::vector<jsonx::Object>;

Rules stripOwnRules(const jsonx::Array& rules);
std::set<std::string> outboundTags(const jsonx::Object& config);
// Drops balancers that can reach no outbound; returns the tags of the live ones.
std::set<std::string> pruneDeadBalancers(const jsonx::Object& config,
                                         const std::set<std::string>& tags);
Rules repairDanglingRules(const Rules& rules, const std::set<std::string>& tags,
                          const std::set<std::string>& alive, const Target& target);
std::string firstProxyTag(const jsonx::Object& config);
Rules applyGlobal(const Rules& rules, const Target& target, const std::string& directTag,
                  const std::string& blockTag);
Rules applyCustom(const Rules& rules, const settings::Settings& s, const Target& target,
                  const std::string& directTag, const std::string& blockTag,
                  DomainSets* sets = nullptr);
// Appends the domain rule and the address rule of one user list to own.
void addUserRules(Rules& own, const std::vector<std::string>& list, const std::string& name,
                  const Target& set, DomainSets* sets = nullptr);
// A user list split into domain rules (normalised) and address entries. Lists are remembered
// by content, so the same list is split once and its domain entries are shared.
struct UserList {
  std::shared_ptr<const std::vector<std::string>> Domains;
  std::vector<std::string> IPs;
};
std::shared_ptr<const UserList> splitUserList(const std::vector<std::string>& list);
Rules applyQuic(const Rules& rules, std::string_view mode, const std::string& blockTag);
bool isQuicBlock(const jsonx::Object& rule, const std::string& blockTag);
// DNS handling and inbound-specific rules, which stay ahead of the engine's own rules.
bool isInfra(const jsonx::Object& rule);
size_t firstNonInfraIndex(const Rules& rules);
bool isCatchAll(const jsonx::Object& rule, const Target& target);
// A new rule {"type": "field"}.
jsonx::Object rule();
// "orv-" + name.
std::string tagged(std::string_view name);
void insertAt(Rules& rules, size_t pos, const Rules& add);

// Rules as a JSON array and back (non-objects dropped).
jsonx::Array rulesArray(const Rules& rules);
Rules ruleObjects(const jsonx::Array& rules);

}  // namespace orv::xconf
