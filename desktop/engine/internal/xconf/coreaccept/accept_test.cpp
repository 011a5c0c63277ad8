// Every configuration the builders write is one the proxy core accepts: each is loaded and
// created (binding nothing) by the real core, with the routing data files of the build.
#include <gtest/gtest.h>

#include <functional>

#include "xconf/configtest.h"
#include "xconf/rewrite.h"
#include "xconf/tunconfig.h"
#include "xcore/xcore.h"

namespace orv::xconf {
namespace {

using configtest::J;

// The fixture prepares the core's environment once per suite; each case then passes a finished
// configuration object to ExpectAccepted.
class CoreAcceptsTest : public ::testing::Test {
 protected:
  // This runs once, before the first test of the suite, so every ValidateConfig call below shares
  // one environment, set up from the orvd build directory.
  static void SetUpTestSuite() { xcore::InitEnv(ORV_BINARY_DIR "/desktop/engine/cmd/orvd"); }

  // EXPECT rather than ASSERT lets later cases keep running. A failure prints the case name, the
  // core's message and the whole configuration as Marshal text, so a rejected case can be
  // reproduced.
  static void ExpectAccepted(const std::string& name, const jsonx::Object& config) {
    Status st = xcore::ValidateConfig(config);
    EXPECT_TRUE(st.ok()) << name << ": " << st.error().message() << "\n"
                         << jsonx::Marshal(jsonx::Value(config));
  }
};

// Server configurations of the shapes subscriptions deliver, with proxies the core speaks.
const char* const kServers[] = {
    R"({"remarks":"plain","outbounds":[{"protocol":"socks",
        "settings":{"servers":[{"address":"203.0.113.9","port":1080}]}}]})",
    R"({"remarks":"own inbounds, routing and DNS",
        "inbounds":[{"protocol":"http","tag":"http-in","port":8080},{"protocol":"socks","tag":"s5","port":1080}],
        "outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"203.0.113.9",
                       "port":1080,"users":[{"user":"a","pass":"b"}]}]}},
                     {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"},
                     {"protocol":"dns","tag":"dns-out"}],
        "dns":{"servers":["1.0.0.1"]},
        "routing":{"domainStrategy":"AsIs","rules":[
          {"type":"field","inboundTag":["dns-in"],"outboundTag":"proxy"},
          {"type":"field","port":53,"outboundTag":"direct"},
          {"type":"field","port":443,"network":"udp","outboundTag":"block"},
          {"type":"field","domain":["geosite:category-ads-all"],"outboundTag":"block"},
          {"type":"field","outboundTag":"gone","domain":["a.example"]}]}})",
    R"({"remarks":"balancer",
        "outbounds":[{"protocol":"socks","tag":"p-1","settings":{"servers":[{"address":"203.0.113.1","port":1080}]}},
                     {"protocol":"socks","tag":"p-2","settings":{"servers":[{"address":"203.0.113.2","port":1080}]}},
                     {"protocol":"freedom","tag":"direct"}],
        "routing":{"balancers":[{"tag":"lb","selector":["p-"]},{"tag":"dead","selector":["q-"]}],
                   "rules":[{"type":"field","network":"tcp,udp","balancerTag":"lb"}]}})",
};

using Tweak = std::function<void(settings::Settings&)>;

const std::pair<const char*, Tweak> kSettings[] = {
    {"defaults", nullptr},
    {"global, QUIC off, custom DNS by name, IPv4 only",
     [](settings::Settings& s) {
       s.Profile = "global";
       s.Quic = "off";
       s.DnsMode = "custom";
       s.DnsServers = {"https://dns.example/dns-query"};
       s.Ipv6 = false;
     }},
    {"custom lists, system DNS, QUIC on, no LAN bypass",
     [](settings::Settings& s) {
       s.Profile = "custom";
       s.Quic = "on";
       s.DnsMode = "system";
       s.BypassLan = false;
       // The list mixes prefixed entries, a bare domain and a CIDR range, so each kind of list
       // entry goes through the rewrite.
       s.ProxyList = {"geoip:us", "proxy.example", "198.51.100.0/24", "keyword:video"};
       s.DirectList = {"*.direct.example", "full:x.example", "10.0.0.0/8", "fe80::1"};
       s.BlockList = {"geosite:category-ads-all", "regexp:^ads\\.", "203.0.113.0/24"};
     }},
    {"custom lists, panel DNS without forcing, sniffing for routing only",
     [](settings::Settings& s) {
       s.Profile = "custom";
       s.DnsForceThroughVpn = false;
       s.SniffRouteOnly = true;
       s.DirectList = {"geoip:ru", "geosite:category-ru"};
     }},
};

// Every server is crossed with every settings row, giving 3 × 4 = 12 cases. Each case is checked
// twice: once as a single tree and once with its domain sets.
TEST_F(CoreAcceptsTest, RewrittenServerConfigurations) {
  for (const char* server : kServers) {
    for (const auto& [name, tweak] : kSettings) {
      // Fresh defaults on each pass keep one row's tweak from carrying into the next.
      settings::Settings s = settings::Defaults();
      if (tweak) tweak(s);
      // A malformed fixture records a failure and yields an empty object instead of stopping the
      // loop.
      auto config = J(server);
      ExpectAccepted(ConfigName(config) + " / " + name,
                     PrepareConfig(config, s, SocksInbound{10808, "orv", "0123456789abcdef"}));
      // The engine's way: the user's domain lists beside the tree.
      CoreConfig cc =
          PrepareCoreConfig(J(server), s, SocksInbound{10808, "orv", "0123456789abcdef"});
      // This overload validates the tree together with cc.Domains, the user's lists kept beside
      // it.
      Status st = xcore::ValidateConfig(cc.Tree, cc.Domains);
      EXPECT_TRUE(st.ok()) << ConfigName(config) << " / " << name
                           << " with domain sets: " << st.error().message();
    }
  }
}

TEST_F(CoreAcceptsTest, TunConfigurations) {
  // The bits of m pick the options. Bit 0 is IPv6. Bit 1 is whole routes plus a SOCKS proxy
  // without credentials. Bit 2 is MTU 8500 plus description and DNS servers. For example, m = 6
  // gives IPv4 only, whole routes, MTU 8500 and an unauthenticated proxy.
  for (int m = 0; m < 8; ++m) {
    TunParams p;
    p.Name = "orvantide0";
    p.MTU = (m & 4) ? 8500 : 1500;
    p.IPv6 = m & 1;
    p.WholeRoutes = m & 2;
    // This is true only for m = 5 and m = 7, where IPv6 and bit 2 are both set.
    p.BlockV6 = (m & 1) && (m & 4);
    if (m & 4) {
      p.Desc = "Orvantide";
      p.DNS = {"1.1.1.1", "8.8.8.8"};
    }
    p.Proxy = (m & 2) ? SocksInbound{10808, "", ""} : SocksInbound{10808, "orv", "secret"};
    ExpectAccepted("tun " + std::to_string(m), BuildTunConfig(p));
  }
}

TEST_F(CoreAcceptsTest, ProbeConfigurations) {
  std::vector<jsonx::Object> nodes;
  for (const char* server : kServers) {
    for (const auto& n : ProxyNodes(J(server))) nodes.push_back(n);
  }
  // Four equals the number of socks outbounds in kServers: 1 + 1 + 2. The freedom, blackhole and
  // dns outbounds add none.
  ASSERT_EQ(nodes.size(), 4u);
  // Inbounds pair with nodes by position. The third one has empty credentials, so the batch mixes
  // authenticated and open inbounds.
  std::vector<SocksInbound> inbounds = {
      {20000, "probe", "aa"}, {20001, "probe", "bb"}, {20002, "", ""}, {20003, "probe", "dd"}};
  ExpectAccepted("batch", BuildBatchProbeConfig(nodes, inbounds));
  // An empty batch must still produce a configuration the core accepts.
  ExpectAccepted("empty batch", BuildBatchProbeConfig({}, {}));
  for (const auto& n : nodes) ExpectAccepted("single", BuildSingleNodeProbeConfig(n));
}

}  // namespace
}  // namespace orv::xconf
