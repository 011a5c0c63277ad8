// Settings of the "tun" inbound, the rewrite source of a gateway, the choice of the default
// interface and the socket-control hook's exceptions.
#include "core/inbound/tun.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/tun/autoiface.h"
#include "core/tun/stack.h"

namespace orv::core {
namespace {

Result<TunSettings> ParseText(const std::string& text) {
  auto o = jsonx::ParseObject(text);
  EXPECT_TRUE(o.ok()) << text;
  return ParseTunSettings(*o);
}

// An engine-style settings object maps onto the parsed fields: "gateway" becomes gateway prefixes
// in order, "autoSystemRoutingTable" becomes routes, and "autoOutboundsInterface":"auto" turns on
// auto_interface.
TEST(TunSettings, ReadsWhatTheEngineWrites) {
  auto s = ParseText(
      R"({"name":"orvantide0","mtu":9000,"gateway":["198.18.0.1/30","fd00:6f72:7661::1/126"],
    "autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],"autoOutboundsInterface":"auto",
    "userLevel":0,"desc":"","dns":["1.1.1.1"]})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->name, "orvantide0");
  EXPECT_EQ(s->mtu, 9000);
  ASSERT_EQ(s->gateway.size(), 2u);
  EXPECT_EQ(s->gateway[1].String(), "fd00:6f72:7661::1/126");
  ASSERT_EQ(s->routes.size(), 4u);
  EXPECT_EQ(s->routes[3].String(), "8000::/1");
  EXPECT_TRUE(s->auto_interface);
  EXPECT_EQ(s->dns, std::vector<std::string>{"1.1.1.1"});
}

// Each case pairs a settings object the parser must refuse with a fragment its error message has
// to contain; only a substring is matched, so a message may carry more detail around it.
TEST(TunSettings, RefusesWhatItCannotDo) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"mtu":1500,"gateway":["198.18.0.1/30"]})", "settings.name: a device name is required"},
      {R"({"name":"t","gateway":[]})", "settings.gateway: at least one gateway"},
      {R"({"name":"t","gateway":["198.18.0.1"]})",
       "settings.gateway: \"198.18.0.1\" is not an address"},
      {R"({"name":"t","gateway":["198.18.0.1/33"]})", "bad prefix length"},
      {R"({"name":"t","gateway":["198.18.0.1/31"]})", "leaves no room"},
      {R"({"name":"t","gateway":["198.18.0.1/30","10.0.0.1/24"]})",
       "at most one address per IP family"},
      {R"({"name":"t","gateway":["198.18.0.1/30"],"autoSystemRoutingTable":["::/1"]})",
       "settings.autoSystemRoutingTable: ::/1 needs a gateway of its family"},
      {R"({"name":"t","gateway":["198.18.0.1/30"],"mtu":100})",
       "settings.mtu: must be an integer from 576"},
      {R"({"name":"t","gateway":["198.18.0.1/30"],"mtu":"x"})", "settings.mtu"},
      {R"({"name":"t","gateway":["198.18.0.1/30"],"autoOutboundsInterface":"eth0"})",
       "settings.autoOutboundsInterface: only \"auto\""},
      {R"({"name":"t","gateway":["198.18.0.1/30"],"stack":"gvisor"})",
       "settings.stack: is not supported by this core"},
      {R"({"name":"t","gateway":["198.18.0.1/30"],"dns":[1]})",
       "settings.dns: must be an array of strings"},
  };
  // ASSERT_FALSE stops the whole test at the first case that parses, so later cases are not tried
  // after that.
  for (const Case& c : cases) {
    auto s = ParseText(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos)
        << c.json << " -> " << s.error().message();
  }
}

// A tun inbound missing its gateway makes New fail, and the error names both the inbound's
// position and the field; a valid one builds an instance.
TEST(TunSettings, TunInboundInAConfiguration) {
  // Create validates the settings and binds nothing: no device appears.
  auto bad =
      New(R"({"inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"x"}}],
                    "outbounds":[{"protocol":"freedom"}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("inbounds[0]"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("gateway"), std::string::npos) << bad.error().message();
  auto good =
      New(R"({"inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"orvcreate0",
                     "mtu":1500,"gateway":["198.18.0.1/30"],"autoSystemRoutingTable":["0.0.0.0/1"]}}],
                     "outbounds":[{"protocol":"freedom"}]})");
  ASSERT_TRUE(good.ok()) << good.error().message();
  // if_nametoindex yields 0 for a name with no interface, and the expected empty name for that
  // index shows Create opened no device.
  EXPECT_EQ(tun::InterfaceName(int(if_nametoindex("orvcreate0"))), "");
  (*good)->Close();
}

// The engine's full TUN configuration loads, and the policy's system flags leave both traffic
// counters of the tagged tun inbound registered.
TEST(TunSettings, TheEnginesTunCoreConfigurationIsAccepted) {
  // Every member the engine writes for its TUN core, IPv6 and the IPv6 block included.
  auto inst = New(R"({"log":{"loglevel":"warning","access":"none"},"stats":{},
    "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true},
              "levels":{"0":{"handshake":8,"connIdle":300}}},
    "inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"orvantide0","mtu":1500,
      "gateway":["198.18.0.1/30","fd00:6f72:7661::1/126"],
      "autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],
      "autoOutboundsInterface":"auto","userLevel":0,"desc":"Orvantide","dns":["1.1.1.1","8.8.8.8"]}}],
    "outbounds":[{"tag":"proxy-core","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1",
      "port":10808,"users":[{"user":"orv","pass":"00112233445566778899aabbccddeeff"}]}]}},
      {"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":[{"type":"field","ip":["::/0"],"outboundTag":"block"}]}})");
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // Stats exist because the configuration has a "stats" member; without it there would be no
  // manager to ask.
  ASSERT_NE((*inst)->Stats(), nullptr);
  EXPECT_NE((*inst)->Stats()->Get("inbound>>>tun-in>>>traffic>>>uplink"), nullptr);
  EXPECT_NE((*inst)->Stats()->Get("inbound>>>tun-in>>>traffic>>>downlink"), nullptr);
  (*inst)->Close();
}

TEST(TunStackAddress, RewriteSourceIsTheNextAddressOfTheGateway) {
  struct Case {
    const char* gw;
    const char* want;  // "" for an error
  } cases[] = {
      {"198.18.0.1/30", "198.18.0.2"},
      {"10.0.0.254/24", ""},  // .255 is the broadcast address
      {"10.0.0.255/16", "10.0.1.0"},
      {"10.0.255.255/16", ""},
      {"fd00:6f72:7661::1/126", "fd00:6f72:7661::2"},
      {"fd00::3/126", ""},
      {"fd00::ffff/64", "fd00::1:0"},
  };
  for (const Case& c : cases) {
    auto p = tun::Prefix::Parse(c.gw);
    ASSERT_TRUE(p.ok());
    auto a = tun::PeerAddress(*p);
    // An empty want string marks a case that must fail.
    if (*c.want == 0) {
      EXPECT_FALSE(a.ok()) << c.gw << " -> " << (a.ok() ? a->String() : "");
    } else {
      ASSERT_TRUE(a.ok()) << c.gw << ": " << a.error().message();
      EXPECT_EQ(a->String(), c.want);
    }
  }
}

// Routes are built from fixed interface indexes named by name_of; going by the case names, the
// lowest metric wins, IPv4 wins before IPv6, and routes through the tunnel, the loopback or an
// index with no name are passed over.
TEST(TunDefaultInterface, PicksThePhysicalInterfaceOfTheBestDefaultRoute) {
  using R = tun::Rtnl::DefaultRoute;
  auto name_of = [](int i) -> std::string {
    switch (i) {
      case 1:
        return "lo";
      case 2:
        return "eth0";
      case 3:
        return "wlan0";
      case 4:
        return "orvantide0";
      default:
        return "";
    }
  };
  auto lo = [](const std::string& n) { return n == "lo"; };
  struct Case {
    const char* name;
    std::vector<R> routes;
    const char* want;
  } cases[] = {
      {"None", {}, ""},
      {"Single", {{4, 2, 100}}, "eth0"},
      {"LowestMetric", {{4, 2, 600}, {4, 3, 100}}, "wlan0"},
      {"Ipv4BeforeIpv6", {{6, 3, 1}, {4, 2, 600}}, "eth0"},
      {"TunnelNeverChosen", {{4, 4, 0}, {4, 2, 600}}, "eth0"},
      {"OnlyTunnelAndLoopback", {{4, 4, 0}, {4, 1, 0}}, ""},
      {"VanishedInterface", {{4, 9, 0}, {6, 3, 1024}}, "wlan0"},
  };
  // The tunnel's own name is passed in so its routes are never chosen; the expected empty result
  // for OnlyTunnelAndLoopback follows from that.
  for (const Case& c : cases)
    EXPECT_EQ(tun::PickDefaultInterface(c.routes, "orvantide0", name_of, lo), c.want) << c.name;
}

// The tracker excludes "lo" and is stopped before use, so it may have found no interface at all.
TEST(TunBindHook, LeavesLoopbackTargetsAlone) {
  // A tracker that excludes loopback and is stopped at once may have no interface at all;
  // loopback targets pass the hook either way, untouched.
  auto t = tun::IfaceTracker::Start("lo");
  ASSERT_TRUE(t.ok()) << t.error().message();
  (*t)->Stop();
  SocketControl hook = tun::BindToInterfaceHook(*t);
  // One socket is reused for every target; an empty SO_BINDTODEVICE name after each call shows
  // that no call bound it to a device.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (const char* a :
       {"127.0.0.1:1080", "[::1]:53", "localhost:80", "127.9.9.9:1", "[::ffff:127.0.0.1]:8"}) {
    EXPECT_TRUE(hook("tcp", a, fd).ok()) << a;
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_EQ(std::string(name), "") << a;
  }
  ::close(fd);
}

}  // namespace
}  // namespace orv::core
