/*
 * Checks the routing rewrite end to end and step by step. Table-driven ApplyRouting cases compare
 * the whole configuration after one rewrite with an expected text, then rewrite again to show
 * nothing changes. Smaller tests pin the target choice, outbound tag resolution, balancer pruning
 * and the entry, rule-kind and insert helpers. Configurations are parsed with J, printed with M
 * and compared against Canon of the expected text. Most cases share OUTS, whose tagged vless,
 * freedom and blackhole outbounds leave nothing to add.
 */
#include "xconf/routing.h"

#include <gtest/gtest.h>

#include <functional>

#include "xconf/configtest.h"

namespace orv::xconf {
namespace {

using configtest::Canon;
using configtest::J;
using configtest::M;

using Tweak = std::function<void(settings::Settings&)>;

// Starts from the defaults with LAN bypass off, so a LAN rule appears only when a tweak turns it
// on. Cases with no tweak show the default profile ignores the user lists and the default QUIC
// mode leaves QUIC blocks in place.
settings::Settings With(const Tweak& tweak) {
  settings::Settings s = settings::Defaults();
  s.BypassLan = false;
  if (tweak) tweak(s);
  return s;
}

// Outbounds shared by most cases: nothing is added to them.
#define OUTS                                                                                  \
  R"("outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"freedom","tag":"direct"},)" \
  R"({"protocol":"blackhole","tag":"block"}])"

// One ApplyRouting case; the tweak may be null, and proxyTag is passed through as written.
struct RoutingCase {
  const char* name;
  const char* config;
  Tweak tweak;
  const char* proxyTag;
  const char* want;  // the whole configuration afterwards
};

// The second call checks idempotence. It must strip the first call's orv- rules and find the
// outbounds it added or tagged, giving the same text again.
void RunRouting(const RoutingCase& c) {
  SCOPED_TRACE(c.name);
  auto config = J(c.config);
  settings::Settings s = With(c.tweak);
  ApplyRouting(config, s, c.proxyTag);
  std::string once = M(config);
  EXPECT_EQ(once, Canon(c.want));
  // A second rewrite finds its own rules and replaces them: nothing doubles.
  ApplyRouting(config, s, c.proxyTag);
  EXPECT_EQ(M(config), once);
}

// In the proxy-tag cases "proxy" names no outbound, so "tr", the first trojan-style outbound,
// becomes the target. The global profile then appends orv-all to it. With only an http outbound
// "proxy" stays, and the dangling rule is pointed at it anyway.
TEST(ApplyRoutingTest, OutboundsAndRepairs) {
  // Covers what the rewrite repairs: stale own rules and non-objects dropped, freedom and
  // blackhole tagged or added, non-array outbounds and rules replaced, and rules to gone outbounds
  // or dead balancers repointed.
  const RoutingCase cases[] = {
      {"own rules of an earlier rewrite are removed",
       "{" OUTS R"(,"routing":{"domainStrategy":"AsIs","rules":[
           {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"direct"},
           {"type":"field","ruleTag":"orv-quic","port":443,"network":"udp","outboundTag":"block"},
           "junk",
           {"type":"field","ruleTag":"server-ads","domain":["geosite:ads"],"outboundTag":"block"}]}})",
       [](settings::Settings& s) {
         // The stale orv-lan and orv-quic rules and "junk" are dropped. LAN goes in at index 0,
         // since server-ads is not infrastructure, and the QUIC block at index 0 ahead of it,
         // giving quic, lan, server-ads with domainStrategy untouched.
         s.BypassLan = true;
         s.Quic = "off";
       },
       "proxy", "{" OUTS R"(,"routing":{"domainStrategy":"AsIs","rules":[
           {"type":"field","ruleTag":"orv-quic","port":443,"network":"udp","outboundTag":"block"},
           {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"direct"},
           {"type":"field","ruleTag":"server-ads","domain":["geosite:ads"],"outboundTag":"block"}]}})"},
      {"missing direct is added, untagged blackhole is tagged",
       R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"blackhole"}]})",
       [](settings::Settings& s) { s.BypassLan = true; }, "proxy",
       R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"blackhole","tag":"orv-block"},
           {"tag":"orv-direct","protocol":"freedom"}],
           "routing":{"rules":[{"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"orv-direct"}]}})"},
      {"outbounds not an array", R"({"outbounds":{"protocol":"freedom"},"routing":"x"})", nullptr,
       "proxy",
       R"({"outbounds":[{"tag":"orv-direct","protocol":"freedom"},{"tag":"orv-block","protocol":"blackhole"}],
           "routing":{"rules":[]}})"},
      {"rules not an array", "{" OUTS R"(,"routing":{"rules":{"a":1}}})", nullptr, "proxy",
       "{" OUTS R"(,"routing":{"rules":[]}})"},
      {"only the first freedom and blackhole count",
       R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"freedom"},
           {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"sink"}],
           "routing":{"rules":[{"type":"field","domain":["a.example"],"outboundTag":"direct"}]}})",
       [](settings::Settings& s) { s.BypassLan = true; }, "proxy",
       R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"freedom","tag":"orv-direct"},
           {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"sink"}],
           "routing":{"rules":[
             {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"orv-direct"},
             {"type":"field","domain":["a.example"],"outboundTag":"direct"}]}})"},
      {"rules to missing outbounds and balancers go to the target, other keys stay",
       "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","domain":["a.example"],"outboundTag":"gone"},
           {"type":"field","ip":["203.0.113.0/24"],"balancerTag":"nobal","outboundTag":"direct"},
           {"type":"field","port":"8080","outboundTag":"direct"}]}})",
       nullptr, "proxy", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"},
           {"type":"field","ip":["203.0.113.0/24"],"outboundTag":"proxy"},
           {"type":"field","port":"8080","outboundTag":"direct"}]}})"},
      {"a dead balancer goes, its rules move to the live one",
       R"({"outbounds":[{"protocol":"vless","tag":"nl-1"},{"protocol":"freedom","tag":"direct"},
           {"protocol":"blackhole","tag":"block"}],
           "routing":{"balancers":[{"tag":"dead","selector":["de-"]},"junk",{"tag":"live","selector":["","nl-"]}],
           "rules":[{"type":"field","domain":["a.example"],"balancerTag":"dead"},
                    {"type":"field","network":"tcp,udp","balancerTag":"live"}]}})",
       nullptr, "nl-1",
       R"({"outbounds":[{"protocol":"vless","tag":"nl-1"},{"protocol":"freedom","tag":"direct"},
           {"protocol":"blackhole","tag":"block"}],
           "routing":{"balancers":[{"tag":"live","selector":["","nl-"]}],
           "rules":[{"type":"field","domain":["a.example"],"balancerTag":"live"},
                    {"type":"field","network":"tcp,udp","balancerTag":"live"}]}})"},
      {"the target balancer is dead: the proxy tag takes over",
       "{" OUTS R"(,"routing":{"balancers":[{"tag":"b","selector":["zz"]}],
           "rules":[{"type":"field","network":"tcp","balancerTag":"b"}]}})",
       nullptr, "proxy", "{" OUTS R"(,"routing":{"balancers":[],
           "rules":[{"type":"field","network":"tcp","outboundTag":"proxy"}]}})"},
      {"a proxy tag that names no outbound gives way to the first proxy",
       R"({"outbounds":[{"protocol":"http","tag":"h"},{"protocol":"trojan","tag":"tr"},
           {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],
           "routing":{"rules":[{"type":"field","domain":["x.example"],"outboundTag":"missing"}]}})",
       [](settings::Settings& s) { s.Profile = "global"; }, "proxy",
       R"({"outbounds":[{"protocol":"http","tag":"h"},{"protocol":"trojan","tag":"tr"},
           {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],
           "routing":{"rules":[{"type":"field","domain":["x.example"],"outboundTag":"tr"},
           {"type":"field","ruleTag":"orv-all","network":"tcp,udp","outboundTag":"tr"}]}})"},
      {"no first proxy: the proxy tag stays",
       R"({"outbounds":[{"protocol":"http","tag":"h"},{"protocol":"freedom","tag":"direct"},
           {"protocol":"blackhole","tag":"block"}],
           "routing":{"rules":[{"type":"field","domain":["x.example"],"outboundTag":"missing"}]}})",
       nullptr, "proxy",
       R"({"outbounds":[{"protocol":"http","tag":"h"},{"protocol":"freedom","tag":"direct"},
           {"protocol":"blackhole","tag":"block"}],
           "routing":{"rules":[{"type":"field","domain":["x.example"],"outboundTag":"proxy"}]}})"},
  };
  // In the dead-balancer case the tags are nl-1, direct and block. "de-" prefixes none, so "dead"
  // goes along with "junk", while "live" survives through "nl-" after its "" selector is skipped.
  // The last rule names "live", so the rule to "dead" is moved there.
  for (const auto& c : cases) RunRouting(c);
}

// In the global drop case, the port 53 and inboundTag rules to direct are infrastructure and stay,
// and both cn rules to direct go. The last survivor has an ip matcher, so orv-all is appended. A
// last rule with only network counts as catch-all; one with a port does not.
TEST(ApplyRoutingTest, Profiles) {
  // Only "custom" reads the user lists, and only "global" drops direct rules and adds a catch-all.
  // Any other profile name leaves the server's rules alone.
  const RoutingCase cases[] = {
      {"auto adds nothing",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"}]}})",
       [](settings::Settings& s) { s.DirectList = {"a.example"}; }, "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"}]}})"},
      {"unknown profile adds nothing",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"}]}})",
       [](settings::Settings& s) { s.Profile = "weird"; }, "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"}]}})"},
      {"global drops direct rules but infrastructure, keeps block rules",
       "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"},
           {"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
           {"type":"field","inboundTag":["api"],"outboundTag":"direct"},
           {"type":"field","domain":["geosite:ads"],"outboundTag":"block"},
           {"type":"field","ip":["geoip:ru"],"outboundTag":"proxy"},
           {"type":"field","ip":["geoip:cn"],"outboundTag":"direct"}]}})",
       [](settings::Settings& s) { s.Profile = "global"; }, "proxy",
       "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"},
           {"type":"field","inboundTag":["api"],"outboundTag":"direct"},
           {"type":"field","domain":["geosite:ads"],"outboundTag":"block"},
           {"type":"field","ip":["geoip:ru"],"outboundTag":"proxy"},
           {"type":"field","ruleTag":"orv-all","network":"tcp,udp","outboundTag":"proxy"}]}})"},
      {"global keeps a last catch-all to the target", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
           {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})",
       [](settings::Settings& s) { s.Profile = "global"; }, "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})"},
      {"global: a last rule with a port is no catch-all",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","port":"1-65535","outboundTag":"proxy"}]}})",
       [](settings::Settings& s) { s.Profile = "global"; }, "proxy",
       "{" OUTS R"(,"routing":{"rules":[{"type":"field","port":"1-65535","outboundTag":"proxy"},
           {"type":"field","ruleTag":"orv-all","network":"tcp,udp","outboundTag":"proxy"}]}})"},
      {"global with a balancer target",
       R"({"outbounds":[{"protocol":"vless","tag":"p-1"},{"protocol":"vless","tag":"p-2"}],
           "routing":{"balancers":[{"tag":"lb","selector":["p-"]}]}})",
       [](settings::Settings& s) {
         // No freedom or blackhole exists, so orv-direct and orv-block are appended. "lb" reaches
         // both p- outbounds and is the first non-backup balancer, so orv-all carries balancerTag
         // lb while the LAN rule uses outboundTag orv-direct.
         s.Profile = "global";
         s.BypassLan = true;
       },
       "p-1",
       R"({"outbounds":[{"protocol":"vless","tag":"p-1"},{"protocol":"vless","tag":"p-2"},
           {"tag":"orv-direct","protocol":"freedom"},{"tag":"orv-block","protocol":"blackhole"}],
           "routing":{"balancers":[{"tag":"lb","selector":["p-"]}],"rules":[
           {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"orv-direct"},
           {"type":"field","ruleTag":"orv-all","network":"tcp,udp","balancerTag":"lb"}]}})"},
      {"custom: every list, LAN bypass and QUIC off in their places",
       "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","inboundTag":["api-in"],"outboundTag":"direct"},
           {"type":"field","domain":["server.example"],"outboundTag":"proxy"}]}})",
       [](settings::Settings& s) {
         // The CIDR and geoip:cn are addresses and " " is dropped. "*.example.org" becomes
         // domain:example.org, " full:exact.example " is trimmed and kept, and both IP literals
         // are addresses. "Keyword:Video" keeps its case, "Example.com" gets domain:, and no proxy
         // address means no orv-proxy-ip.
         s.Profile = "custom";
         // The api-in rule is infrastructure and stays first. List rules, then LAN, then QUIC each
         // go in at index 1, so each later insert lands ahead of the earlier ones.
         s.BypassLan = true;
         s.Quic = "off";
         s.BlockList = {"geosite:ads", "203.0.113.0/24", " ", "geoip:cn"};
         s.DirectList = {"*.example.org", " full:exact.example ", "10.0.0.1", "fe80::1"};
         s.ProxyList = {"Keyword:Video", "Example.com"};
       },
       "proxy", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","inboundTag":["api-in"],"outboundTag":"direct"},
           {"type":"field","ruleTag":"orv-quic","port":443,"network":"udp","outboundTag":"block"},
           {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"direct"},
           {"type":"field","ruleTag":"orv-block-domain","domain":["geosite:ads"],"outboundTag":"block"},
           {"type":"field","ruleTag":"orv-block-ip","ip":["203.0.113.0/24","geoip:cn"],"outboundTag":"block"},
           {"type":"field","ruleTag":"orv-direct-domain","domain":["domain:example.org","full:exact.example"],"outboundTag":"direct"},
           {"type":"field","ruleTag":"orv-direct-ip","ip":["10.0.0.1","fe80::1"],"outboundTag":"direct"},
           {"type":"field","ruleTag":"orv-proxy-domain","domain":["Keyword:Video","domain:Example.com"],"outboundTag":"proxy"},
           {"type":"field","domain":["server.example"],"outboundTag":"proxy"}]}})"},
      {"custom: proxy addresses go to a balancer target",
       R"({"outbounds":[{"protocol":"vless","tag":"p-1"},{"protocol":"freedom","tag":"direct"},
           {"protocol":"blackhole","tag":"block"}],
           "routing":{"balancers":[{"tag":"lb","selector":["p-"]}]}})",
       [](settings::Settings& s) {
         // The proxy list holds only addresses, so only orv-proxy-ip appears, taking the balancer
         // target lb rather than the outbound p-1. The rules array is created because the input
         // had none.
         s.Profile = "custom";
         s.ProxyList = {"198.51.100.7", "geoip:us"};
       },
       "p-1",
       R"({"outbounds":[{"protocol":"vless","tag":"p-1"},{"protocol":"freedom","tag":"direct"},
           {"protocol":"blackhole","tag":"block"}],
           "routing":{"balancers":[{"tag":"lb","selector":["p-"]}],"rules":[
           {"type":"field","ruleTag":"orv-proxy-ip","ip":["198.51.100.7","geoip:us"],"balancerTag":"lb"}]}})"},
      {"custom with empty lists adds nothing",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})",
       [](settings::Settings& s) {
         // A non-empty list of blank entries still splits to nothing, so no rule is added.
         s.Profile = "custom";
         s.DirectList = {"", "  "};
       },
       "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})"},
  };
  for (const auto& c : cases) RunRouting(c);
}

TEST(ApplyRoutingTest, LanAndQuic) {
  // LAN and QUIC both go at the first non-infrastructure index. "on" strips QUIC blocks, while
  // "off" adds one only when none exists.
  const RoutingCase cases[] = {
      {"LAN bypass after every leading infrastructure rule", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","protocol":["dns"],"outboundTag":"proxy"},
           {"type":"field","port":"53","outboundTag":"direct"},
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"},
           {"type":"field","inboundTag":["later"],"outboundTag":"proxy"}]}})",
       [](settings::Settings& s) { s.BypassLan = true; }, "proxy", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","protocol":["dns"],"outboundTag":"proxy"},
           {"type":"field","port":"53","outboundTag":"direct"},
           {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"direct"},
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"},
           {"type":"field","inboundTag":["later"],"outboundTag":"proxy"}]}})"},
      {"only infrastructure rules: own rules go last",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","inboundTag":["dns-in"],"outboundTag":"proxy"}]}})",
       [](settings::Settings& s) {
         // Every rule is infrastructure, so LAN is appended at index 1. The QUIC block then also
         // goes in at index 1, because the LAN rule is not infrastructure, and so lands before it.
         s.BypassLan = true;
         s.Quic = "off";
       },
       "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","inboundTag":["dns-in"],"outboundTag":"proxy"},
           {"type":"field","ruleTag":"orv-quic","port":443,"network":"udp","outboundTag":"block"},
           {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"direct"}]}})"},
      {"QUIC on removes every QUIC block, whoever wrote it", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","port":443,"network":"udp","outboundTag":"block"},
           {"type":"field","port":"443,8443","network":"tcp,udp","outboundTag":"block"},
           {"type":"field","port":443,"network":"udp","outboundTag":"proxy"},
           {"type":"field","port":443,"outboundTag":"block"}]}})",
       [](settings::Settings& s) { s.Quic = "on"; }, "proxy", "{" OUTS R"(,"routing":{"rules":[
           {"type":"field","port":443,"network":"udp","outboundTag":"proxy"},
           {"type":"field","port":443,"outboundTag":"block"}]}})"},
      {"QUIC off with a server QUIC block adds nothing",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","port":"443","network":"udp","outboundTag":"block"}]}})",
       [](settings::Settings& s) { s.Quic = "off"; }, "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","port":"443","network":"udp","outboundTag":"block"}]}})"},
      {"QUIC panel leaves QUIC alone",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","port":443,"network":"udp","outboundTag":"block"}]}})",
       nullptr, "proxy",
       "{" OUTS
       R"(,"routing":{"rules":[{"type":"field","port":443,"network":"udp","outboundTag":"block"}]}})"},
  };
  // In the "on" case the first two rules go, since "443,8443" and "tcp,udp" match as substrings.
  // The rule to proxy and the rule without a network stay.
  for (const auto& c : cases) RunRouting(c);
}

TEST(RoutingTargetTest, ResolveProxyTarget) {
  struct Case {
    const char* name;
    const char* config;
    const char* proxyTag;
    Target want;
  };
  // Without usable balancers the target is outboundTag proxyTag, or "proxy" when that is empty.
  // The scan runs from the last rule, so "second" wins and the unknown "nope" gives way to
  // "first". "Backup-1" is skipped case-insensitively for "main"; all-backup tags fall back to the
  // first, and an untagged first gives no balancer.
  const Case cases[] = {
      {"no routing", R"({})", "p", {"outboundTag", "p"}},
      {"empty proxy tag", R"({})", "", {"outboundTag", "proxy"}},
      {"empty balancers", R"({"routing":{"balancers":[]}})", "p", {"outboundTag", "p"}},
      {"last rule naming a balancer wins",
       R"({"routing":{"balancers":[{"tag":"first"},{"tag":"second"}],
           "rules":[{"balancerTag":"first"},{"balancerTag":"second"},{"outboundTag":"x"}]}})",
       "p",
       {"balancerTag", "second"}},
      {"unknown balancer tags are passed over",
       R"({"routing":{"balancers":[{"tag":"first"},{"tag":"second"}],
           "rules":[{"balancerTag":"first"},{"balancerTag":"nope"}]}})",
       "p",
       {"balancerTag", "first"}},
      {"no rule: first without backup",
       R"({"routing":{"balancers":["x",{"tag":"Backup-1"},{"tag":"main"}],"rules":"r"}})",
       "p",
       {"balancerTag", "main"}},
      {"every tag says backup: the first",
       R"({"routing":{"balancers":[{"tag":"backup-a"},{"tag":"BACKUP-b"}]}})",
       "p",
       {"balancerTag", "backup-a"}},
      {"first balancer untagged",
       R"({"routing":{"balancers":[{"selector":[]},{"tag":"backup"}]}})",
       "p",
       {"outboundTag", "p"}},
  };
  // Each config is parsed fresh, and ResolveProxyTarget only reads it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveProxyTarget(J(c.config), c.proxyTag), c.want);
  }
}

// matches reads only the member under Key. The rule holds "lb" under balancerTag, so an
// outboundTag target with that tag does not match.
TEST(RoutingTargetTest, MatchesAndApplyTo) {
  Target t{"balancerTag", "lb"};
  auto r = J(R"({"balancerTag":"lb","outboundTag":"x"})");
  EXPECT_TRUE(t.matches(r));
  EXPECT_FALSE((Target{"outboundTag", "lb"}).matches(r));
  auto fresh = rule();
  // ApplyTo on a fresh rule adds only the Key member beside "type".
  t.ApplyTo(fresh);
  EXPECT_EQ(M(fresh), R"({"balancerTag":"lb","type":"field"})");
}

// The freedom outbound is tagged "d" and returned as is. The first blackhole is untagged, so it
// becomes "orv-block" even though a later one is tagged "b2", and the repeated call changes
// nothing. No "dns" outbound exists, so one is appended with its tag.
TEST(RoutingTargetTest, ResolveOutboundTags) {
  auto config = J(R"({"outbounds":[{"protocol":"freedom","tag":"d"},{"protocol":"blackhole"},
      {"protocol":"blackhole","tag":"b2"}]})");
  EXPECT_EQ(ResolveDirectTag(config), "d");
  EXPECT_EQ(ResolveBlockTag(config), "orv-block");
  EXPECT_EQ(ResolveBlockTag(config), "orv-block");
  EXPECT_EQ(resolveOutboundTag(config, "dns", "dns-out"), "dns-out");
  EXPECT_EQ(M(config), Canon(R"({"outbounds":[{"protocol":"freedom","tag":"d"},
      {"protocol":"blackhole","tag":"orv-block"},{"protocol":"blackhole","tag":"b2"},
      {"tag":"dns-out","protocol":"dns"}]})"));
  // The tag set now includes every tag written by the calls above.
  EXPECT_EQ(outboundTags(config), (std::set<std::string>{"d", "orv-block", "b2", "dns-out"}));
}

TEST(RoutingStepsTest, BalancersWithoutTaggedOutbounds) {
  auto config = J(R"({"routing":{"balancers":[{"tag":"a","selector":["x"]},{"tag":"b"}]}})");
  std::string before = M(config);
  // With no known tags every balancer counts as alive, the selector-less "b" included, and the
  // tree stays unchanged.
  EXPECT_EQ(pruneDeadBalancers(config, {}), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(M(config), before);
  // A balancers object that is not an array yields no live balancer.
  EXPECT_TRUE(pruneDeadBalancers(J(R"({"routing":{"balancers":{}}})"), {"x"}).empty());

  auto selectors = J(R"({"routing":{"balancers":[{"tag":"num","selector":[12]},
      {"tag":"empty","selector":[""]},{"tag":"none"}]}})");
  // The numeric selector 12 reads as "12", a prefix of "123", so "num" survives. The "" selector
  // is skipped, so "empty" is dropped, and "none" has no selector at all.
  EXPECT_EQ(pruneDeadBalancers(selectors, {"123"}), (std::set<std::string>{"num"}));
  EXPECT_EQ(M(jsonx::Get(jsonx::GetObj(selectors, "routing"), "balancers")),
            Canon(R"([{"tag":"num","selector":[12]}])"));

  Rules rules = ruleObjects(jsonx::ArrOf({J(R"({"outboundTag":"gone"})")}));
  // Empty tags leave the rules untouched, so a rule to an unknown outbound keeps it.
  repairDanglingRules(rules, {}, {}, Target{"outboundTag", "proxy"});
  EXPECT_EQ(M(rulesArray(rules)), R"([{"outboundTag":"gone"}])");
}

TEST(RoutingStepsTest, LooksLikeIP) {
  struct Case {
    const char* entry;
    bool want;
  };
  const Case cases[] = {
      {"geoip:cn", true},       {"GEOIP:private", true},
      {"geosite:cn", false},    {"domain:1.2.3.4", false},
      {"full:10.0.0.1", false}, {"ext:geoip.dat:ru", false},
      {"keyword:a/b", false},   {"regexp:^a$", false},
      {"10.0.0.0/8", true},     {"a.example/path", true},
      {"203.0.113.7", true},    {"203.0.113", false},
      {"1234.1.1.1", false},    {"fe80::1", true},
      {"FE80::1", true},        {"::", true},
      {"dead", false},          {"example.com", false},
      {"2001:db8::g", false},   {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeIP(c.entry), c.want) << c.entry;
}

TEST(RoutingStepsTest, NormalizeDomain) {
  struct Case {
    const char* entry;
    const char* want;
  };
  // Only one leading "*." is removed: "*." leaves an empty name, "**.a" is not stripped and
  // "*.*.a" loses just the first. Matchers keep their case, and "*." before a matcher is dropped
  // while the matcher stays.
  const Case cases[] = {
      {"*.example.com", "domain:example.com"},
      {"Example.COM", "domain:Example.COM"},
      {"full:a.example", "full:a.example"},
      {"*.geosite:cn", "geosite:cn"},
      {"REGEXP:^a", "REGEXP:^a"},
      {"Domain:x.example", "Domain:x.example"},
      {"*.", "domain:"},
      {"**.a", "domain:**.a"},
      {"*.*.a", "domain:*.a"},
      {"ext:site.dat:ads", "ext:site.dat:ads"},
      {"keyword:video", "keyword:video"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.entry), c.want) << c.entry;
}

TEST(RoutingStepsTest, RuleKinds) {
  struct Case {
    const char* rule;
    bool own, infra, quic;  // quic: isQuicBlock with the block tag "block"
  };
  // Own rules need the exact lowercase "orv-" prefix on a string ruleTag. inboundTag counts even
  // as null, "dns" only inside a protocol array, and port 53 as number or string, but not "53,443"
  // or 53.0. QUIC blocks need the exact block tag, "443" in the port text and "udp" in network; a
  // port array does not qualify.
  const Case cases[] = {
      {R"({"ruleTag":"orv-x"})", true, false, false},
      {R"({"ruleTag":"orv-"})", true, false, false},
      {R"({"ruleTag":"ORV-x"})", false, false, false},
      {R"({"ruleTag":"x-orv-"})", false, false, false},
      {R"({"ruleTag":7})", false, false, false},
      {R"({"inboundTag":null})", false, true, false},
      {R"({"protocol":["bittorrent","dns"]})", false, true, false},
      {R"({"protocol":"dns"})", false, false, false},
      {R"({"port":53})", false, true, false},
      {R"({"port":"53"})", false, true, false},
      {R"({"port":"53,443"})", false, false, false},
      {R"({"port":53.0})", false, false, false},
      {R"({"port":443,"network":"udp","outboundTag":"block"})", false, false, true},
      {R"({"port":"8443","network":"tcp,udp","outboundTag":"block"})", false, false, true},
      {R"({"port":443,"network":"tcp","outboundTag":"block"})", false, false, false},
      {R"({"port":443,"network":"udp","outboundTag":"blocked"})", false, false, false},
      {R"({"port":[443],"network":"udp","outboundTag":"block"})", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = J(c.rule);
    EXPECT_EQ(IsOwnRule(r), c.own) << c.rule;
    EXPECT_EQ(isInfra(r), c.infra) << c.rule;
    EXPECT_EQ(isQuicBlock(r, "block"), c.quic) << c.rule;
  }
}

TEST(RoutingStepsTest, CatchAll) {
  Target t{"outboundTag", "proxy"};
  EXPECT_TRUE(isCatchAll(J(R"({"outboundTag":"proxy"})"), t));
  // network is no matcher key, so a target rule with only network is a catch-all. The same tag
  // under balancerTag is not the outbound target.
  EXPECT_TRUE(isCatchAll(J(R"({"network":"tcp","outboundTag":"proxy"})"), t));
  EXPECT_FALSE(isCatchAll(J(R"({"network":"tcp","balancerTag":"proxy"})"), t));
  // Each matcher key makes a rule specific even with a null value, since only presence is tested.
  for (const char* key : {"domain", "ip", "port", "protocol", "inboundTag", "source"}) {
    auto r = J(R"({"outboundTag":"proxy"})");
    (*r)[key] = nullptr;
    EXPECT_FALSE(isCatchAll(r, t)) << key;
  }
}

TEST(RoutingStepsTest, InsertPositions) {
  Rules rules = ruleObjects(jsonx::ArrOf({J(R"({"inboundTag":["a"]})"), J(R"({"port":53})")}));
  // Both starting rules are infrastructure, so the index equals the size, 2; an empty list gives
  // 0.
  EXPECT_EQ(firstNonInfraIndex(rules), 2u);
  EXPECT_EQ(firstNonInfraIndex({}), 0u);
  // Position 9 is past the end, so {n:1} is appended. Position 0 puts {n:0} first, which then
  // becomes the first non-infrastructure rule.
  insertAt(rules, 9, {J(R"({"n":1})")});
  insertAt(rules, 0, {J(R"({"n":0})")});
  EXPECT_EQ(firstNonInfraIndex(rules), 0u);
  EXPECT_EQ(M(rulesArray(rules)), R"([{"n":0},{"inboundTag":["a"]},{"port":53},{"n":1}])");
  EXPECT_EQ(tagged("lan"), "orv-lan");
}

}  // namespace
}  // namespace orv::xconf
