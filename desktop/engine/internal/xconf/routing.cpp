/*
 * Rewrites the routing section of a proxy-core configuration in place. ApplyRouting strips rules
 * whose ruleTag starts with "orv-" and makes sure freedom and blackhole outbounds exist and are
 * tagged. It then picks where proxied traffic goes (a balancer or an outbound), prunes balancers
 * that reach no outbound and repoints rules whose target is gone. Finally it adds its own rules
 * for the profile, LAN bypass and QUIC, and writes the result back as the rules array. Rules are
 * handled as a vector of object handles, so edits to a rule reach the tree. Added rules go at the
 * first non-infrastructure position, and user lists are split through a small content-keyed cache
 * shared under a mutex.
 */
#include "xconf/routing.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "xconf/errors.h"

namespace orv::xconf {
namespace {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

// Entries of the user's lists written as proxy-core matchers.
constexpr std::array<std::string_view, 6> kMatcherPrefixes = {
    "domain:", "full:", "keyword:", "regexp:", "geosite:", "ext:"};

// Expects text that is already lowercased, so callers lower it first; that is how "Keyword:Video"
// still counts as a matcher.
bool hasMatcherPrefix(std::string_view lowered) {
  return std::any_of(kMatcherPrefixes.begin(), kMatcherPrefixes.end(),
                     [&](std::string_view p) { return lowered.starts_with(p); });
}

// A null array holds nothing, and non-string elements are skipped, so only a string "dns" element
// matches.
bool arrayHoldsString(const Array& a, std::string_view s) {
  if (!a) return false;
  for (const auto& e : *a) {
    if (const auto* str = e.as_string(); str && *str == s) return true;
  }
  return false;
}

Object routingOf(const Object& config) { return jsonx::Child(config, "routing"); }

}  // namespace

// Compares only the member named by Key, so a rule holding the same tag under the other key does
// not match.
bool Target::matches(const Object& r) const { return jsonx::Str(r, Key) == Tag; }

// Writes only Key. Callers that move a rule between outbound and balancer erase the other key
// first, as repairDanglingRules does.
void Target::ApplyTo(const Object& r) const { (*r)[Key] = Tag; }

Array rulesArray(const Rules& rules) {
  auto a = jsonx::MakeArr();
  for (const auto& r : rules) a->push_back(Value(r));
  return a;
}

// A null or non-array input gives an empty list. Strings, numbers and other non-objects are
// dropped, which is how stray entries such as "junk" vanish when the rules are written back.
Rules ruleObjects(const Array& rules) {
  Rules out;
  if (!rules) return out;
  for (const auto& e : *rules) {
    if (auto o = jsonx::Obj(e)) out.push_back(o);
  }
  return out;
}

// Case-sensitive, so "ORV-x" is not own. A non-string ruleTag also reads as not own, as the
// rule-kind tests show.
bool IsOwnRule(const Object& r) { return jsonx::Str(r, "ruleTag").starts_with("orv-"); }

Rules stripOwnRules(const Array& rules) {
  Rules out;
  for (const auto& r : ruleObjects(rules)) {
    if (!IsOwnRule(r)) out.push_back(r);
  }
  return out;
}

// Only the first outbound with this protocol is considered. If it has a tag, that tag is returned;
// otherwise it is given defaultTag, even when a later outbound of the same protocol is tagged.
// When none matches, a {tag, protocol} outbound is appended, and a non-array outbounds is first
// replaced by a fresh array. A second call finds the tag it wrote and adds nothing.
std::string resolveOutboundTag(const Object& config, std::string_view protocol,
                               std::string_view defaultTag) {
  auto outbounds = jsonx::GetArr(config, "outbounds");
  if (outbounds) {
    for (const auto& e : *outbounds) {
      auto o = jsonx::Obj(e);
      if (!o || jsonx::Str(o, "protocol") != protocol) continue;
      std::string tag = jsonx::Str(o, "tag");
      if (!tag.empty()) return tag;
      (*o)["tag"] = std::string(defaultTag);
      return std::string(defaultTag);
    }
  } else {
    outbounds = jsonx::MakeArr();
    (*config)["outbounds"] = outbounds;
  }
  outbounds->push_back(
      jsonx::ObjOf({{"tag", std::string(defaultTag)}, {"protocol", std::string(protocol)}}));
  return std::string(defaultTag);
}

std::string ResolveDirectTag(const Object& config) {
  return resolveOutboundTag(config, "freedom", "orv-direct");
}

std::string ResolveBlockTag(const Object& config) {
  return resolveOutboundTag(config, "blackhole", "orv-block");
}

// Untagged outbounds and non-object entries contribute nothing. An empty result makes pruning and
// repair leave the tree as it is.
std::set<std::string> outboundTags(const Object& config) {
  std::set<std::string> tags;
  if (auto outbounds = jsonx::GetArr(config, "outbounds")) {
    for (const auto& e : *outbounds) {
      std::string tag = jsonx::Str(jsonx::Obj(e), "tag");
      if (!tag.empty()) tags.insert(tag);
    }
  }
  return tags;
}

// Balancer choice, in order: the last rule whose balancerTag names a listed balancer, then the
// first balancer with a non-empty tag not containing "backup" in any case, then the first object
// balancer's non-empty tag. Otherwise the target is outboundTag proxyTag, or "proxy" when proxyTag
// is empty. Example: balancers [Backup-1, main] with no rules gives balancerTag "main".
Target ResolveProxyTarget(const Object& config, const std::string& proxyTag) {
  auto routing = jsonx::GetObj(config, "routing");
  auto balancers = jsonx::GetArr(routing, "balancers");
  if (balancers && !balancers->empty()) {
    // Untagged balancers put "" into names; the emptiness check on bt keeps that from matching.
    std::set<std::string> names;
    std::vector<Object> objs;
    for (const auto& e : *balancers) {
      if (auto b = jsonx::Obj(e)) {
        objs.push_back(b);
        names.insert(jsonx::Str(b, "tag"));
      }
    }
    Rules rules = ruleObjects(jsonx::GetArr(routing, "rules"));
    // Scanning from the end makes the last qualifying rule win.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      std::string bt = jsonx::Str(*it, "balancerTag");
      if (!bt.empty() && names.count(bt)) return {std::string(kBalancerKey), bt};
    }
    for (const auto& b : objs) {
      std::string tag = jsonx::Str(b, "tag");
      if (!tag.empty() && AsciiLower(tag).find("backup") == std::string::npos) {
        return {std::string(kBalancerKey), tag};
      }
    }
    if (!objs.empty()) {
      std::string tag = jsonx::Str(objs.front(), "tag");
      if (!tag.empty()) return {std::string(kBalancerKey), tag};
    }
  }
  return {std::string(kOutboundKey), proxyTag.empty() ? std::string("proxy") : proxyTag};
}

// With no known tags, every object balancer is reported alive and the tree is untouched. Otherwise
// a balancer survives only if a non-empty selector entry, read as scalar text, prefixes some
// outbound tag. Balancers without a selector and non-object entries are dropped, and the balancers
// array is replaced. Example: selector [12] with tags {"123"} survives. A missing or non-array
// balancers gives an empty set.
std::set<std::string> pruneDeadBalancers(const Object& config, const std::set<std::string>& tags) {
  std::set<std::string> alive;
  auto routing = jsonx::GetObj(config, "routing");
  auto balancers = jsonx::GetArr(routing, "balancers");
  if (!balancers) return alive;
  if (tags.empty()) {
    for (const auto& e : *balancers) {
      if (auto b = jsonx::Obj(e)) alive.insert(jsonx::Str(b, "tag"));
    }
    return alive;
  }
  auto kept = jsonx::MakeArr();
  for (const auto& e : *balancers) {
    auto b = jsonx::Obj(e);
    if (!b) continue;
    bool reaches = false;
    if (auto selector = jsonx::GetArr(b, "selector")) {
      for (const auto& s : *selector) {
        std::string prefix = jsonx::scalarText(s);
        // An empty prefix would match every tag, so it is skipped instead of keeping the balancer
        // alive.
        if (prefix.empty()) continue;
        reaches = std::any_of(tags.begin(), tags.end(),
                              [&](const std::string& t) { return t.starts_with(prefix); });
        if (reaches) break;
      }
    }
    if (reaches) {
      kept->push_back(Value(b));
      alive.insert(jsonx::Str(b, "tag"));
    }
  }
  (*routing)["balancers"] = kept;
  return alive;
}

// A rule loses both keys and takes the target when its outboundTag names no known outbound, or its
// balancerTag no live balancer. So a dead balancerTag beside a valid outboundTag still sends the
// rule to the target. Rules are edited through their handles and the same list is returned. With
// no known tags nothing is touched.
Rules repairDanglingRules(const Rules& rules, const std::set<std::string>& tags,
                          const std::set<std::string>& alive, const Target& target) {
  if (tags.empty()) return rules;
  for (const auto& r : rules) {
    std::string ot = jsonx::Str(r, "outboundTag");
    std::string bt = jsonx::Str(r, "balancerTag");
    if ((!ot.empty() && !tags.count(ot)) || (!bt.empty() && !alive.count(bt))) {
      r->erase("outboundTag");
      r->erase("balancerTag");
      target.ApplyTo(r);
    }
  }
  return rules;
}

// Only vless, vmess, trojan and shadowsocks outbounds count, so an "http" outbound is passed over.
// Returns "" when none is tagged.
std::string firstProxyTag(const Object& config) {
  auto outbounds = jsonx::GetArr(config, "outbounds");
  if (!outbounds) return "";
  for (const auto& e : *outbounds) {
    auto o = jsonx::Obj(e);
    std::string tag = jsonx::Str(o, "tag");
    std::string p = jsonx::Str(o, "protocol");
    if (!tag.empty() && (p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks")) {
      return tag;
    }
  }
  return "";
}

// Presence of inboundTag is enough, even as null, and "dns" must sit inside a protocol array. The
// port must read as exactly "53", so "53,443" is not infrastructure.
bool isInfra(const Object& r) {
  if (!r) return false;
  return jsonx::Has(r, "inboundTag") || arrayHoldsString(jsonx::GetArr(r, "protocol"), "dns") ||
         jsonx::Str(r, "port") == "53";
}

// Returns rules.size() when every rule is infrastructure, so inserts there append. Only the
// leading run counts: infrastructure rules after the first other rule stay behind it.
size_t firstNonInfraIndex(const Rules& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!isInfra(rules[i])) return i;
  }
  return rules.size();
}

// Requires a rule to the target with none of the matcher keys. "network" is allowed, and a key
// present with a null value still disqualifies the rule.
bool isCatchAll(const Object& r, const Target& target) {
  if (!target.matches(r)) return false;
  for (std::string_view k : {"domain", "ip", "port", "protocol", "inboundTag", "source"}) {
    if (jsonx::Has(r, k)) return false;
  }
  return true;
}

Object rule() { return jsonx::ObjOf({{"type", "field"}}); }

std::string tagged(std::string_view name) { return "orv-" + std::string(name); }

// A pos past the end appends, which callers rely on when firstNonInfraIndex returns size().
void insertAt(Rules& rules, size_t pos, const Rules& add) {
  if (pos >= rules.size()) {
    rules.insert(rules.end(), add.begin(), add.end());
  } else {
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
  }
}

// Drops each non-infrastructure rule whose outboundTag is the direct tag, while block, proxy and
// balancer rules stay. A tcp,udp catch-all to the target is then appended unless the last kept
// rule already is one.
Rules applyGlobal(const Rules& rules, const Target& target, const std::string& directTag,
                  const std::string& blockTag) {
  Rules kept;
  for (const auto& r : rules) {
    std::string ot = jsonx::Str(r, "outboundTag");
    // The blockTag test matters only when it equals directTag; otherwise any rule not naming the
    // direct tag passes anyway.
    if (isInfra(r) || ot == blockTag || ot != directTag) kept.push_back(r);
  }
  if (kept.empty() || !isCatchAll(kept.back(), target)) {
    auto all = rule();
    (*all)["ruleTag"] = tagged("all");
    (*all)["network"] = "tcp,udp";
    target.ApplyTo(all);
    kept.push_back(all);
  }
  return kept;
}

bool LooksLikeIP(std::string_view entry) {
  std::string l = AsciiLower(entry);
  if (l.starts_with("geoip:")) return true;
  if (hasMatcherPrefix(l)) return false;
  if (l.find('/') != std::string::npos) return true;
  if (IsIPv4Literal(l)) return true;
  return l.find(':') != std::string::npos && IsIPv6Like(l);
}

// Strips one leading "*." only, so "*.*.a" becomes "domain:*.a" and "**.a" stays whole after
// "domain:". Matchers are recognised in any case but returned in their original case.
std::string NormalizeDomain(std::string_view entry) {
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  if (hasMatcherPrefix(AsciiLower(entry))) return std::string(entry);
  return "domain:" + std::string(entry);
}

namespace {

// The few lists seen last (block, direct and proxy of one or two settings), by content.
struct SplitCache {
  struct Entry {
    size_t hash;
    std::vector<std::string> list;
    std::shared_ptr<const UserList> split;
  };
  std::mutex mu;
  std::deque<Entry> entries;
};

// Seeded with the size, each element's hash is mixed in by multiply and xor, so the same entries
// in another order hash differently.
size_t listHash(const std::vector<std::string>& list) {
  size_t h = list.size();
  for (const auto& e : list) h = h * 1000003u ^ std::hash<std::string_view>{}(e);
  return h;
}

}  // namespace

// The split is built outside the lock. A hit does not move its entry, so eviction drops the oldest
// insert once more than six are held. Entries are trimmed and blanks dropped; the rest go to IPs
// or, normalised, to Domains.
std::shared_ptr<const UserList> splitUserList(const std::vector<std::string>& list) {
  static SplitCache cache;
  constexpr size_t kKept = 6;
  const size_t h = listHash(list);
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    for (const auto& e : cache.entries) {
      if (e.hash == h && e.list == list) return e.split;
    }
  }
  auto domains = std::make_shared<std::vector<std::string>>();
  auto split = std::make_shared<UserList>();
  for (const auto& raw : list) {
    std::string_view e = TrimSpace(raw);
    if (e.empty()) continue;
    if (LooksLikeIP(e)) {
      split->IPs.emplace_back(e);
    } else {
      domains->push_back(NormalizeDomain(e));
    }
  }
  split->Domains = std::move(domains);
  std::lock_guard<std::mutex> lk(cache.mu);
  cache.entries.push_front(SplitCache::Entry{h, list, split});
  if (cache.entries.size() > kKept) cache.entries.pop_back();
  return split;
}

// A list of only blank entries yields no rule. With sets, the domain rule names its own ruleTag in
// "domainSet" and sets maps that tag to the shared domain vector; without sets, the entries are
// written into "domain". Example: name "block" gives "orv-block-domain" and "orv-block-ip".
void addUserRules(Rules& own, const std::vector<std::string>& list, const std::string& name,
                  const Target& set, DomainSets* sets) {
  if (list.empty()) return;
  auto split = splitUserList(list);
  if (!split->Domains->empty()) {
    auto r = rule();
    std::string tag = tagged(name + "-domain");
    (*r)["ruleTag"] = tag;
    if (sets) {
      (*r)["domainSet"] = tag;
      (*sets)[tag] = split->Domains;
    } else {
      (*r)["domain"] = jsonx::Strings(*split->Domains);
    }
    set.ApplyTo(r);
    own.push_back(r);
  }
  if (!split->IPs.empty()) {
    auto r = rule();
    (*r)["ruleTag"] = tagged(name + "-ip");
    (*r)["ip"] = jsonx::Strings(split->IPs);
    set.ApplyTo(r);
    own.push_back(r);
  }
}

// Block-list rules come first, then direct, then proxy. The whole group goes in at the first
// non-infrastructure position, ahead of the server's other rules, and nothing is inserted when all
// three lists yield no rule.
Rules applyCustom(const Rules& rules, const settings::Settings& s, const Target& target,
                  const std::string& directTag, const std::string& blockTag, DomainSets* sets) {
  Rules own;
  addUserRules(own, s.BlockList, "block", Target{std::string(kOutboundKey), blockTag}, sets);
  addUserRules(own, s.DirectList, "direct", Target{std::string(kOutboundKey), directTag}, sets);
  addUserRules(own, s.ProxyList, "proxy", target, sets);
  Rules out = rules;
  if (!own.empty()) insertAt(out, firstNonInfraIndex(out), own);
  return out;
}

// These are substring tests, so port "8443" and network "tcp,udp" both qualify. A port given as an
// array reads as no text and does not.
bool isQuicBlock(const Object& r, const std::string& blockTag) {
  return jsonx::Str(r, "outboundTag") == blockTag &&
         jsonx::Str(r, "port").find("443") != std::string::npos &&
         jsonx::Str(r, "network").find("udp") != std::string::npos;
}

// "panel" leaves the rules as they are, and "off" adds orv-quic unless some rule already blocks
// QUIC. Any other mode removes every QUIC block, server-written ones included.
Rules applyQuic(const Rules& rules, std::string_view mode, const std::string& blockTag) {
  if (mode == "panel") return rules;
  if (mode == "off") {
    if (std::any_of(rules.begin(), rules.end(),
                    [&](const Object& r) { return isQuicBlock(r, blockTag); })) {
      return rules;
    }
    auto q = rule();
    (*q)["ruleTag"] = tagged("quic");
    (*q)["port"] = 443;
    (*q)["network"] = "udp";
    (*q)["outboundTag"] = blockTag;
    Rules out = rules;
    insertAt(out, firstNonInfraIndex(out), {q});
    return out;
  }
  Rules out;
  for (const auto& r : rules) {
    if (!isQuicBlock(r, blockTag)) out.push_back(r);
  }
  return out;
}

// Own rules are stripped and written back before anything reads routing, so ResolveProxyTarget
// never picks a balancer from an earlier rewrite's rules. Direct and block tags are resolved
// before outboundTags, so the tag set includes any outbound they add. Each insert goes at the
// first non-infrastructure index, so the last inserted ends up first: QUIC, then LAN, then list
// rules.
void ApplyRouting(const Object& config, const settings::Settings& s, const std::string& proxyTag,
                  DomainSets* sets) {
  auto routing = routingOf(config);
  Rules rules = stripOwnRules(jsonx::GetArr(routing, "rules"));
  (*routing)["rules"] = rulesArray(rules);

  std::string directTag = ResolveDirectTag(config);
  std::string blockTag = ResolveBlockTag(config);
  std::set<std::string> tags = outboundTags(config);
  Target target = ResolveProxyTarget(config, proxyTag);
  std::set<std::string> alive = pruneDeadBalancers(config, tags);

  // A balancer removed by pruning cannot serve as target, so the outbound proxyTag takes over.
  if (target.Key == kBalancerKey && !alive.count(target.Tag)) {
    target = {std::string(kOutboundKey), proxyTag};
  }
  // Applies only when outbound tags are known. If no vless, vmess, trojan or shadowsocks outbound
  // is tagged, the unknown tag is kept.
  if (target.Key == kOutboundKey && !tags.empty() && !tags.count(target.Tag)) {
    if (std::string first = firstProxyTag(config); !first.empty()) {
      target = {std::string(kOutboundKey), first};
    }
  }
  // Runs once the target is final, so repaired rules point at the destination the engine's rules
  // use.
  rules = repairDanglingRules(rules, tags, alive, target);

  if (s.Profile == "custom") {
    rules = applyCustom(rules, s, target, directTag, blockTag, sets);
  } else if (s.Profile == "global") {
    rules = applyGlobal(rules, target, directTag, blockTag);
  }
  if (s.BypassLan) {
    auto lan = rule();
    (*lan)["ruleTag"] = tagged("lan");
    (*lan)["ip"] = jsonx::ArrOf({"geoip:private"});
    (*lan)["outboundTag"] = directTag;
    insertAt(rules, firstNonInfraIndex(rules), {lan});
  }
  rules = applyQuic(rules, s.Quic, blockTag);
  (*routing)["rules"] = rulesArray(rules);
}

}  // namespace orv::xconf
