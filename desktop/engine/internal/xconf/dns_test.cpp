/*
 * Checks the DNS rewrite end to end and step by step. Table cases feed a JSON text and a settings
 * tweak to ApplyDNS with proxy tag "proxy" and compare the whole canonical result. Each case then
 * applies the rewrite again and requires no change, which tests the stripping of the code's own
 * rules. The expected outputs show the defaults in use: a mode that behaves as panel, forcing on
 * and IPv6 on. Step tests call the helpers directly on odd input, such as values of the wrong type
 * and rules that are not objects.
 */
#include "xconf/dns.h"

#include <gtest/gtest.h>

#include <functional>

#include "xconf/configtest.h"

namespace orv::xconf {
namespace {

using configtest::Canon;
using configtest::J;
using configtest::M;

using Tweak = std::function<void(settings::Settings&)>;

// The outbound tags match the "proxy" tag that RunDNS passes and the "direct" outbound that
// forcing treats as going around the tunnel. OUTS_DNS is OUTS after ensureDNSOutbound has appended
// "dns-out" at the end.
#define OUTS                                                                                  \
  R"("outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"freedom","tag":"direct"},)" \
  R"({"protocol":"blackhole","tag":"block"}])"
#define OUTS_DNS                                                                              \
  R"("outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"freedom","tag":"direct"},)" \
  R"({"protocol":"blackhole","tag":"block"},{"tag":"dns-out","protocol":"dns"}])"
// These are the two rules overrideDNS adds for the target "proxy", in the order prepend puts them.
#define UPSTREAM \
  R"({"type":"field","ruleTag":"orv-dns-upstream","inboundTag":["dns-in"],"outboundTag":"proxy"})"
#define HIJACK R"({"type":"field","ruleTag":"orv-dns-hijack","port":53,"outboundTag":"dns-out"})"

struct DNSCase {
  const char* name;
  const char* config;
  // A null tweak leaves settings::Defaults() unchanged.
  Tweak tweak;
  const char* want;  // the whole configuration afterwards
};

void RunDNS(const DNSCase& c) {
  SCOPED_TRACE(c.name);
  auto config = J(c.config);
  settings::Settings s = settings::Defaults();
  if (c.tweak) c.tweak(s);
  ApplyDNS(config, s, "proxy");
  std::string once = M(config);
  EXPECT_EQ(once, Canon(c.want));
  // Rewriting the result again changes nothing.
  ApplyDNS(config, s, "proxy");
  // Compares against the first output rather than against want, so idempotence is checked apart
  // from correctness.
  EXPECT_EQ(M(config), once);
}

// The server's DNS section with a DNS rule around the tunnel and one through it.
#define SERVER_RULES                                                                 \
  R"("routing":{"rules":[)"                                                          \
  R"({"type":"field","ruleTag":"orv-dns-force","port":53,"outboundTag":"dns-out"},)" \
  R"({"type":"field","port":53,"outboundTag":"direct"},)"                            \
  R"({"type":"field","domain":["a.example"],"outboundTag":"proxy"}]})"

// The first case traces forcing after a custom rewrite. The server's "orv-dns-force" rule is
// stripped and its direct port-53 rule is removed. No forced rule is added, because the new hijack
// rule remains as a DNS rule.
TEST(ApplyDNSTest, CustomMode) {
  const DNSCase cases[] = {
      {"resolvers by host name get 1.1.1.1; force removes DNS around the tunnel",
       "{" OUTS
       R"(,"dns":{"servers":["8.8.8.8"],"hosts":{"a.example":"203.0.113.1"},"tag":"old"},)" SERVER_RULES
       "}",
       [](settings::Settings& s) {
         s.DnsMode = "custom";
         // A resolver named only by host has no literal address, so the fallback is appended.
         s.DnsServers = {"https://dns.example/dns-query"};
         s.Ipv6 = false;
       },
       "{" OUTS_DNS R"(,"dns":{"servers":["https://dns.example/dns-query","1.1.1.1"],
           "queryStrategy":"UseIPv4","tag":"dns-in"},
           "routing":{"rules":[)" UPSTREAM "," HIJACK R"(,
             {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})"},
      {"one address among them: nothing appended; IPv6 on; force off keeps server rules",
       "{" OUTS R"(,"dns":{"servers":["8.8.8.8"]},)" SERVER_RULES "}",
       [](settings::Settings& s) {
         s.DnsMode = "custom";
         // The second entry is a literal address, so nothing is appended.
         s.DnsServers = {"https://dns.example/dns-query", "9.9.9.9"};
         s.Ipv6 = true;
         // With forcing off, the server's direct port-53 rule survives behind the two new rules,
         // while its "orv-dns-force" rule is still removed by its prefix.
         s.DnsForceThroughVpn = false;
       },
       "{" OUTS_DNS R"(,"dns":{"servers":["https://dns.example/dns-query","9.9.9.9"],
           "queryStrategy":"UseIP","tag":"dns-in"},
           "routing":{"rules":[)" UPSTREAM "," HIJACK R"(,
             {"type":"field","port":53,"outboundTag":"direct"},
             {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})"},
      {"an empty list gives the default resolvers", "{" OUTS_DNS "}",
       [](settings::Settings& s) {
         // DnsServers keeps its default, which the expected output shows to be empty, so
         // DefaultDNSServers is used. OUTS_DNS already holds "dns-out", so no second one is added.
         s.DnsMode = "custom";
         s.Ipv6 = false;
       },
       "{" OUTS_DNS R"(,"dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],
           "queryStrategy":"UseIPv4","tag":"dns-in"},
           "routing":{"rules":[)" UPSTREAM "," HIJACK R"(]}})"},
      {"a balancer target carries the resolver's traffic",
       R"({"outbounds":[{"protocol":"vless","tag":"p-1"},{"protocol":"freedom","tag":"direct"}],
           "routing":{"balancers":[{"tag":"lb","selector":["p-"]}],"rules":[]}})",
       [](settings::Settings& s) {
         // No outbound is tagged "proxy" here, and the expected output routes the resolver through
         // the balancer "lb" by balancerTag. Ipv6 keeps its default, which gives "UseIP".
         s.DnsMode = "custom";
         s.DnsServers = {"1.0.0.1"};
       },
       R"({"outbounds":[{"protocol":"vless","tag":"p-1"},{"protocol":"freedom","tag":"direct"},
           {"tag":"dns-out","protocol":"dns"}],
           "dns":{"servers":["1.0.0.1"],"queryStrategy":"UseIP","tag":"dns-in"},
           "routing":{"balancers":[{"tag":"lb","selector":["p-"]}],"rules":[
             {"type":"field","ruleTag":"orv-dns-upstream","inboundTag":["dns-in"],"balancerTag":"lb"},)" HIJACK
       R"(]}})"},
  };
  for (const auto& c : cases) RunDNS(c);
}

// Panel mode keeps the server's section and rewrites only rules. In the first case, both direct
// DNS rules go, one matched by port and one by protocol. The forced rule points at "dns-out",
// whose outbound is then added.
TEST(ApplyDNSTest, PanelMode) {
  // In the second case, the string port "53" to the proxy counts as a remaining DNS rule, so
  // neither a forced rule nor "dns-out" appears. In the fourth case, the tag is copied in its own
  // casing, past the entries 5 and "api". In the fifth, an "inboundTag" given as a string is
  // ignored and the empty tag stays.
  const DNSCase cases[] = {
      {"server DNS, force on: direct DNS rules go, the forced rule comes first",
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-panel"},"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"},
           {"type":"field","protocol":["dns"],"outboundTag":"direct"},
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})",
       nullptr,
       "{" OUTS_DNS R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-panel"},"routing":{"rules":[
           {"type":"field","ruleTag":"orv-dns-force","port":53,"outboundTag":"dns-out"},
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})"},
      {"server DNS, force on: a server DNS rule through the tunnel is enough",
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-panel"},"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"},
           {"type":"field","port":"53","outboundTag":"proxy"}]}})",
       nullptr, "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-panel"},"routing":{"rules":[
           {"type":"field","port":"53","outboundTag":"proxy"}]}})"},
      {"server DNS, force off: nothing changes",
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-panel"},"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"}]}})",
       [](settings::Settings& s) { s.DnsForceThroughVpn = false; },
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-panel"},"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"}]}})"},
      {"a section without tag takes the first DNS inbound tag of the rules, as written",
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"]},"routing":{"rules":[
           {"type":"field","inboundTag":["api",5,"My-DNS-In"],"outboundTag":"proxy"},
           {"type":"field","inboundTag":["dns2"],"outboundTag":"proxy"}]}})",
       [](settings::Settings& s) { s.DnsForceThroughVpn = false; },
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":"My-DNS-In"},"routing":{"rules":[
           {"type":"field","inboundTag":["api",5,"My-DNS-In"],"outboundTag":"proxy"},
           {"type":"field","inboundTag":["dns2"],"outboundTag":"proxy"}]}})"},
      {"a section without tag and no rule to take one from",
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":""},"routing":{"rules":[
           {"type":"field","inboundTag":"dns-in","outboundTag":"proxy"}]}})",
       [](settings::Settings& s) { s.DnsForceThroughVpn = false; },
       "{" OUTS R"(,"dns":{"servers":["1.0.0.1"],"tag":""},"routing":{"rules":[
           {"type":"field","inboundTag":"dns-in","outboundTag":"proxy"}]}})"},
      {"no server DNS, force on: default section, its two rules, direct DNS removed",
       "{" OUTS R"(,"dns":"none","routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"},
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})",
       nullptr, "{" OUTS_DNS R"(,"dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],
           "queryStrategy":"UseIPv4","tag":"dns-in"},"routing":{"rules":[
           {"inboundTag":["dns-in"],"outboundTag":"proxy"},
           {"port":53,"outboundTag":"dns-out"},
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})"},
      {"no server DNS, force off: the server's DNS rule stays behind the defaults",
       "{" OUTS R"(,"routing":{"rules":[{"type":"field","port":53,"outboundTag":"direct"}]}})",
       [](settings::Settings& s) { s.DnsForceThroughVpn = false; },
       "{" OUTS_DNS R"(,"dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],
           "queryStrategy":"UseIPv4","tag":"dns-in"},"routing":{"rules":[
           {"inboundTag":["dns-in"],"outboundTag":"proxy"},
           {"port":53,"outboundTag":"dns-out"},
           {"type":"field","port":53,"outboundTag":"direct"}]}})"},
      {"an unknown mode is panel", "{" OUTS R"(,"dns":{"tag":"t"},"routing":{"rules":[]}})",
       [](settings::Settings& s) { s.DnsMode = "odd"; },
       "{" OUTS_DNS R"(,"dns":{"tag":"t"},"routing":{"rules":[
           {"type":"field","ruleTag":"orv-dns-force","port":53,"outboundTag":"dns-out"}]}})"},
  };
  // Case six shows a non-object "dns" replaced by the defaults, whose two rules carry no "type" or
  // ruleTag. The default hijack rule then stops forcing from adding a rule of its own.
  for (const auto& c : cases) RunDNS(c);
}

// Both forcing values give the same output, because forcing is skipped in system mode. Every rule
// on port 53, as a number or a string, or to "dns-out" goes whatever its tag. The "dns-in" rule to
// the proxy, the non-object "junk" and the "dns-out" outbound all stay.
TEST(ApplyDNSTest, SystemMode) {
  for (bool force : {true, false}) {
    const DNSCase c{"no section, no rule on port 53 or to dns-out",
                    "{" OUTS_DNS
                    R"(,"dns":{"servers":["1.0.0.1"],"tag":"dns-in"},"routing":{"rules":[
           {"type":"field","port":53,"outboundTag":"direct"},
           {"type":"field","port":"53","outboundTag":"proxy"},
           {"type":"field","inboundTag":["dns-in"],"outboundTag":"dns-out"},
           {"type":"field","ruleTag":"orv-dns-hijack","port":53,"outboundTag":"dns-out"},
           {"type":"field","inboundTag":["dns-in"],"outboundTag":"proxy"},
           "junk",
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})",
                    [force](settings::Settings& s) {
                      s.DnsMode = "system";
                      s.DnsForceThroughVpn = force;
                    },
                    "{" OUTS_DNS R"(,"routing":{"rules":[
           {"type":"field","inboundTag":["dns-in"],"outboundTag":"proxy"},
           "junk",
           {"type":"field","domain":["a.example"],"outboundTag":"proxy"}]}})"};
    RunDNS(c);
  }
}

TEST(DNSStepsTest, EnsureDNS) {
  // An existing empty section stops all changes, even though no "dns-out" outbound exists.
  auto kept = J(R"({"dns":{},"outbounds":[]})");
  EnsureDNS(kept, "proxy");
  EXPECT_EQ(M(kept), R"({"dns":{},"outbounds":[]})");

  // The non-array "outbounds" and "rules" are replaced, while the sibling "balancers" is kept.
  auto made = J(R"({"outbounds":"x","routing":{"rules":"r","balancers":[]}})");
  EnsureDNS(made, "p");
  EXPECT_EQ(M(made), Canon(R"({"outbounds":[{"tag":"dns-out","protocol":"dns"}],
      "dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],"queryStrategy":"UseIPv4","tag":"dns-in"},
      "routing":{"balancers":[],"rules":[{"inboundTag":["dns-in"],"outboundTag":"p"},
                                         {"port":53,"outboundTag":"dns-out"}]}})"));

  // An existing "dns-out" outbound with extra settings is kept as it is and not duplicated, and a
  // missing "routing" is created.
  auto noRouting = J(R"({"outbounds":[{"protocol":"dns","tag":"dns-out","settings":{}}]})");
  EnsureDNS(noRouting, "p");
  EXPECT_EQ(M(noRouting), Canon(R"({"outbounds":[{"protocol":"dns","tag":"dns-out","settings":{}}],
      "dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],"queryStrategy":"UseIPv4","tag":"dns-in"},
      "routing":{"rules":[{"inboundTag":["dns-in"],"outboundTag":"p"},
                          {"port":53,"outboundTag":"dns-out"}]}})"));
}

// With no "dns" section, the forced rule takes the balancer target, and the string "routing"
// becomes an object. The expected text shows that resolving the direct tag added an "orv-direct"
// freedom outbound.
TEST(DNSStepsTest, ForceWithoutSectionUsesTheTarget) {
  auto config = J(R"({"outbounds":[{"protocol":"vless","tag":"p"}],"routing":"x"})");
  forceDNSThroughTunnel(config, Target{"balancerTag", "lb"});
  EXPECT_EQ(M(config), Canon(R"({"outbounds":[{"protocol":"vless","tag":"p"},
      {"tag":"orv-direct","protocol":"freedom"}],
      "routing":{"rules":[{"type":"field","ruleTag":"orv-dns-force","port":53,"balancerTag":"lb"}]}})"));
}

TEST(DNSStepsTest, StripOwnDNSRules) {
  // The prefix test removes "orv-dnsx" as well. The number 3, "orv-lan" and a bare "dns" tag stay.
  auto config = J(R"({"routing":{"rules":[{"ruleTag":"orv-dns-upstream"},{"ruleTag":"orv-dnsx"},
      {"ruleTag":"orv-lan"},3,{"ruleTag":"dns"}]}})");
  stripOwnDNSRules(config);
  EXPECT_EQ(M(config),
            Canon(R"({"routing":{"rules":[{"ruleTag":"orv-lan"},3,{"ruleTag":"dns"}]}})"));
  // A rules object given in place of an array is left as it was.
  auto none = J(R"({"routing":{"rules":{}}})");
  stripOwnDNSRules(none);
  EXPECT_EQ(M(none), R"({"routing":{"rules":{}}})");
}

TEST(DNSStepsTest, HasLiteralAddress) {
  struct Case {
    std::vector<std::string> servers;
    bool want;
  };
  // The host check stops at '/' but not at ':', so a literal address with a port fails.
  // "https+local" and "h3" are not recognised schemes, so they are tested whole and fail.
  // Uppercase input passes because it is lowercased first.
  const Case cases[] = {
      {{}, false},
      {{"https://dns.example/dns-query"}, false},
      {{"https://1.1.1.1/dns-query"}, true},
      {{"HTTPS://1.1.1.1/dns-query"}, true},
      {{"https://[2606:4700::1111]/dns-query"}, true},
      {{"tcp://8.8.8.8"}, true},
      {{"tcp://8.8.8.8:53"}, false},
      {{"quic://dns.example"}, false},
      {{"quic://9.9.9.9"}, true},
      {{"https+local://1.1.1.1/dns-query"}, false},
      {{"h3://1.1.1.1"}, false},
      {{"8.8.8.8"}, true},
      {{"2001:db8::1"}, true},
      {{"FE80::1"}, true},
      {{"dns.example"}, false},
      {{"localhost"}, false},
      {{"dns.example", "https://dns2.example/q", "9.9.9.9"}, true},
  };
  for (const auto& c : cases) {
    // Prints the first server so that a failing row can be found.
    EXPECT_EQ(hasLiteralAddress(c.servers), c.want) << (c.servers.empty() ? "" : c.servers[0]);
  }
}

// Only an array entry spelled exactly "dns" counts, and a null object gives false.
TEST(DNSStepsTest, HasDNSProtocol) {
  EXPECT_TRUE(hasDNSProtocol(J(R"({"protocol":["http","dns"]})")));
  EXPECT_FALSE(hasDNSProtocol(J(R"({"protocol":"dns"})")));
  EXPECT_FALSE(hasDNSProtocol(J(R"({"protocol":["DNS"]})")));
  EXPECT_FALSE(hasDNSProtocol(nullptr));
}

}  // namespace
}  // namespace orv::xconf
