#include "core/config.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

// Each configuration either loads or fails naming the member at fault.
TEST(Config, ValidationTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = accepted; else a part of the error
  } cases[] = {
      {"empty object", "{}", ""},
      {"not json", "{", "invalid JSON"},
      {"not an object", "[]", "not a JSON object"},
      {"remarks kept aside", R"({"remarks":"Server 1","outbounds":[{"protocol":"freedom"}]})", ""},
      {"unknown top-level member", R"({"reverse":{}})", "reverse: is not supported"},
      {"log levels", R"({"log":{"loglevel":"debug","access":"none","dnsLog":false}})", ""},
      {"unknown log level", R"({"log":{"loglevel":"loud"}})", "unknown level \"loud\""},
      {"access log file", R"({"log":{"access":"/tmp/a.log"}})", "log files are not supported"},
      {"socks inbound",
       R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":1080,"settings":{"auth":"noauth","udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}}]})",
       ""},
      {"password without accounts",
       R"({"inbounds":[{"protocol":"socks","port":1,"settings":{"auth":"password"}}]})",
       "needs at least one account"},
      {"unknown auth",
       R"({"inbounds":[{"protocol":"socks","port":1,"settings":{"auth":"gssapi"}}]})",
       "unsupported method \"gssapi\""},
      {"inbound without port", R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1"}]})",
       "a listening port is required"},
      {"listen not an address",
       R"({"inbounds":[{"protocol":"socks","port":1,"listen":"localhost"}]})", "not an IP address"},
      {"port out of range", R"({"inbounds":[{"protocol":"socks","port":70000}]})",
       "inbounds[0].port"},
      {"http inbound", R"({"inbounds":[{"protocol":"http","port":1}]})",
       "unsupported inbound protocol \"http\""},
      {"fakedns sniffing",
       R"({"inbounds":[{"protocol":"socks","port":1,"sniffing":{"enabled":true,"destOverride":["fakedns"]}}]})",
       "unsupported protocol \"fakedns\""},
      {"duplicate inbound tag",
       R"({"inbounds":[{"tag":"a","protocol":"socks","port":1},{"tag":"a","protocol":"socks","port":2}]})",
       "duplicate tag \"a\""},
      {"wireguard", R"({"outbounds":[{"protocol":"wireguard"}]})",
       "unsupported outbound protocol \"wireguard\""},
      {"hysteria", R"({"outbounds":[{"protocol":"hysteria"}]})",
       "unsupported outbound protocol \"hysteria\""},
      {"freedom strategy",
       R"({"outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}]})", ""},
      {"freedom unknown strategy",
       R"({"outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"ForceIPv6v4"}}]})",
       "unsupported strategy"},
      {"blackhole http",
       R"({"outbounds":[{"protocol":"blackhole","settings":{"response":{"type":"http"}}}]})", ""},
      {"dns outbound", R"({"outbounds":[{"tag":"dns-out","protocol":"dns"}]})", ""},
      {"socks without servers", R"({"outbounds":[{"protocol":"socks","settings":{"servers":[]}}]})",
       "at least one server"},
      {"socks flat form",
       R"({"outbounds":[{"protocol":"socks","settings":{"address":"127.0.0.1","port":1080}}]})",
       ""},
      {"kcp transport",
       R"({"outbounds":[{"protocol":"socks","settings":{"address":"a","port":1},"streamSettings":{"network":"kcp"}}]})",
       "unsupported transport \"kcp\""},
      {"reality",
       R"({"outbounds":[{"protocol":"socks","settings":{"address":"a","port":1},"streamSettings":{"security":"reality"}}]})",
       "unsupported security \"reality\""},
      {"tcp header http",
       R"({"outbounds":[{"protocol":"freedom","streamSettings":{"tcpSettings":{"header":{"type":"http"}}}}]})",
       "unsupported header \"http\""},
      {"dialer proxy",
       R"({"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"x"}}}]})",
       "dialerProxy"},
      {"tproxy",
       R"({"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"tproxy":"redirect"}}}]})",
       "tproxy"},
      {"mux on", R"({"outbounds":[{"protocol":"freedom","mux":{"enabled":true,"concurrency":8}}]})",
       "multiplexing"},
      {"duplicate outbound tag",
       R"({"outbounds":[{"tag":"x","protocol":"freedom"},{"tag":"x","protocol":"blackhole"}]})",
       "duplicate tag \"x\""},
      {"rule to missing outbound",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"type":"field","port":53,"outboundTag":"gone"}]}})",
       "no outbound \"gone\""},
      {"rule to missing balancer",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"port":53,"balancerTag":"b"}]}})",
       "no balancer \"b\""},
      {"rule with two targets",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"balancers":[{"tag":"b","selector":["d"]}],"rules":[{"port":53,"outboundTag":"d","balancerTag":"b"}]}})",
       "exactly one of"},
      {"rule port forms",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"port":"53,443,1000-2000","outboundTag":"d"},{"port":[80,"8080-8090"],"outboundTag":"d"}]}})",
       ""},
      {"bad port range",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"port":"2000-1000","outboundTag":"d"}]}})",
       "invalid port list"},
      {"unknown network",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"network":"sctp","outboundTag":"d"}]}})",
       "unknown network \"sctp\""},
      {"unknown rule type",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"type":"chinaip","outboundTag":"d"}]}})",
       "unsupported rule type"},
      {"unknown rule member",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"d","process":["x"]}]}})",
       "rules[0].process"},
      {"least ping",
       R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"balancers":[{"tag":"b","selector":["d"],"strategy":{"type":"leastPing"}}]}})",
       "unsupported balancing strategy \"leastPing\""},
      {"routing strategy", R"({"routing":{"domainStrategy":"IPIfNonMatch"}})", ""},
      {"unknown routing strategy", R"({"routing":{"domainStrategy":"Fastest"}})",
       "unsupported strategy"},
      {"dns section",
       R"({"dns":{"servers":["https://dns.example.test/dns-query","1.1.1.1","127.0.0.1:5353",{"address":"192.0.2.1","port":53},"localhost"],"queryStrategy":"UseIPv4","tag":"dns-in","hosts":{"a.test":"192.0.2.7"}}})",
       ""},
      {"dns over quic", R"({"dns":{"servers":["quic+local://192.0.2.1"]}})",
       "DNS over QUIC is not supported by this core"},
      {"dns over quic, capitals", R"({"dns":{"servers":["QUIC://dns.example.test"]}})",
       "DNS over QUIC is not supported by this core"},
      {"dns over tcp and the local forms",
       R"({"dns":{"servers":["tcp://192.0.2.1","tcp://[2001:db8::1]:5353","tcp+local://dns.example.test:53","https+local://192.0.2.2/dns-query","HTTPS://dns.example.test"]}})",
       ""},
      {"dns over tcp with a path", R"({"dns":{"servers":["tcp://192.0.2.1/x"]}})",
       "bad DNS server"},
      {"dns over tcp with a bad port", R"({"dns":{"servers":["tcp://192.0.2.1:99999"]}})",
       "bad DNS server"},
      {"dns client ip", R"({"dns":{"clientIp":"192.0.2.1"}})", "clientIp"},
      {"dns hosts by name", R"({"dns":{"hosts":{"a.test":"b.test"}}})", "only IP addresses"},
      {"policy",
       R"({"stats":{},"policy":{"levels":{"0":{"handshake":8,"connIdle":180,"uplinkOnly":2,"downlinkOnly":5}},"system":{"statsInboundUplink":true,"statsOutboundDownlink":true}}})",
       ""},
      {"policy level not a number", R"({"policy":{"levels":{"x":{}}}})",
       "a level is a decimal number"},
      {"policy wrong type", R"({"policy":{"levels":{"0":{"handshake":"soon"}}}})", "handshake"},
  };
  for (const auto& c : cases) {
    auto r = LoadConfig(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

TEST(Config, TypedValues) {
  auto r = LoadConfig(R"({
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":"1081",
      "settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}],"udp":true},
      "sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}}],
    "outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"192.0.2.1","port":1080,"users":[{"user":"a","pass":"b"}]}]},
      "streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15,"tcpUserTimeout":15000,"tcpNoDelay":true,"happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}}}}],
    "policy":{"levels":{"0":{"connIdle":300}}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const InboundConfig& in = r->inbounds.at(0);
  EXPECT_EQ(in.port, 1081);
  EXPECT_TRUE(in.socks.auth_password);
  EXPECT_EQ(in.socks.accounts.at(0).user, "u");
  EXPECT_TRUE(in.sniffing.route_only);
  const OutboundConfig& out = r->outbounds.at(0);
  EXPECT_EQ(out.servers.at(0).user, "a");
  EXPECT_EQ(out.sockopt.keep_alive_idle, 30);
  EXPECT_EQ(out.sockopt.user_timeout, 15000);
  EXPECT_TRUE(out.sockopt.no_delay);
  EXPECT_EQ(out.sockopt.happy_eyeballs_delay_ms, 250);
  LevelPolicy p = r->policy.Level(0);
  EXPECT_EQ(p.conn_idle, 300);
  EXPECT_EQ(p.handshake, 4);  // untouched members keep the defaults
}

// Creating checks what loading cannot (matchers, geo files) and binds nothing.
TEST(Config, CreateValidatesAndBindsNothing) {
  auto bad_re = New(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"domain":["regexp:("],"outboundTag":"d"}]}})");
  ASSERT_FALSE(bad_re.ok());
  EXPECT_NE(bad_re.error().message().find("invalid regular expression"), std::string::npos);
  auto bad_ip = New(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ip":["300.1.1.1"],"outboundTag":"d"}]}})");
  ASSERT_FALSE(bad_ip.ok());
  EXPECT_NE(bad_ip.error().message().find("invalid IP address"), std::string::npos);
  auto escape = New(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ip":["ext:../etc/x.dat:cn"],"outboundTag":"d"}]}})");
  ASSERT_FALSE(escape.ok());
  EXPECT_NE(escape.error().message().find("asset directory"), std::string::npos);

  // Two instances on one port: creating both works; only the first can start.
  std::string cfg = R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" +
                    std::to_string(testing::FreePort()) +
                    R"(}],"outbounds":[{"protocol":"freedom"}]})";
  auto a = New(cfg);
  auto b = New(cfg);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE((*a)->Start().ok());
  EXPECT_FALSE((*b)->Start().ok());
  (*a)->Close();
  EXPECT_TRUE((*b)->Start().ok());
  (*b)->Close();
  EXPECT_FALSE((*b)->Start().ok());  // never restarted
}

}  // namespace
}  // namespace orv::core
