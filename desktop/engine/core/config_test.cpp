/*
 * Drives LoadConfig and New with JSON text and checks each result against an expected outcome:
 * either it loads or its error message contains a given fragment. Table tests list single cases.
 * Two tests cross each outbound protocol with a set of "mux" or common members, so every protocol
 * must report the same fault in the same words. Further tests check how unhandled top-level
 * sections are dropped or refused, and that dropped ones are logged once on Start. The last test
 * shows that New rejects what only creation can check, and that listeners are bound by Start, not
 * by creation.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

// Each configuration either loads or fails naming the member at fault.
TEST(Config, ValidationTable) {
  // One case per configuration: the name is printed with any failure, so a broken case can be
  // found in the table without counting entries.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = accepted; else a part of the error
  } cases[] = {
      {"empty object", "{}", ""},
      {"not json", "{", "invalid JSON"},
      {"not an object", "[]", "not a JSON object"},
      {"remarks kept aside", R"({"remarks":"Server 1","outbounds":[{"protocol":"freedom"}]})", ""},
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
  // Each text goes through the string overload of LoadConfig, so JSON parsing, the object check
  // and the member checks are all tested together.
  for (const auto& c : cases) {
    auto r = LoadConfig(c.text);
    if (c.want.empty()) {
      // The ternary reads error() only when the result failed; the streamed text would otherwise
      // touch an error that does not exist.
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // ASSERT here, not EXPECT: if a bad case loads, the next line would read error() of a
      // successful result, so the test must stop first.
      ASSERT_FALSE(r.ok()) << c.name;
      // The wants are fragments matched with find. A path such as "inbounds[0].port" therefore
      // passes whatever text follows it, and changing the wording after it does not break the
      // case.
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

// Checks the typed values that loading produces, not only acceptance. The port arrives as the
// string "1081" and must come out as the integer 1081.
TEST(Config, TypedValues) {
  auto r = LoadConfig(R"({
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":"1081",
      "settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}],"udp":true},
      "sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}}],
    "outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"192.0.2.1","port":1080,"users":[{"user":"a","pass":"b"}]}]},
      "streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15,"tcpUserTimeout":15000,"tcpNoDelay":true,"happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}}}}],
    "policy":{"levels":{"0":{"connIdle":300}}}})");
  // The streamed message is evaluated only when the assertion fails, so error() is read only for a
  // failed result.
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

// Shared by two tests. Like the other protocol fragments it has no enclosing braces, so it can be
// spliced into an outbound object.
const char* kVless =
    R"("protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443,"users":[{"id":"0b5b8c2e-1d7a-4c4e-9f0e-3a2b1c0d9e8f"}]}]})";

// "mux" is read alike for every outbound: a client may always connect without multiplexing,
// so "enabled" is accepted and the members' types are checked.
TEST(Config, MuxAlikeForEveryOutbound) {
  // Each fragment is one outbound's members without braces. Socks uses the flat "address"/"port"
  // form, and the others carry their smallest complete settings.
  const std::string outs[] = {
      R"("protocol":"freedom")",
      R"("protocol":"blackhole")",
      R"("protocol":"dns")",
      R"("protocol":"socks","settings":{"address":"192.0.2.1","port":1080})",
      kVless,
      R"("protocol":"trojan","settings":{"servers":[{"address":"192.0.2.1","port":443,"password":"p"}]})",
      R"("protocol":"shadowsocks","settings":{"servers":[{"address":"192.0.2.1","port":8388,"method":"aes-128-gcm","password":"p"}]})",
  };
  struct Case {
    const char* mux;
    const char* want;  // "" = accepted
  } cases[] = {
      {R"({"enabled":true,"concurrency":8})", ""},
      {R"({"enabled":false,"concurrency":-1,"xudpConcurrency":16,"xudpProxyUDP443":"reject"})", ""},
      {R"({"enabled":"yes"})", "outbounds[0].mux.enabled: must be a boolean"},
      {R"({"concurrency":5000})", "outbounds[0].mux.concurrency: must be an integer"},
      {R"({"enabled":true,"padding":true})", "outbounds[0].mux.padding: is not supported"},
      {R"([])", "outbounds[0].mux: must be an object"},
  };
  for (const std::string& o : outs) {
    for (const auto& c : cases) {
      // For example, freedom with the first case gives
      // {"outbounds":[{"protocol":"freedom","mux":{"enabled":true,"concurrency":8}}]}. The
      // outbound is always index 0, which is why every want starts with "outbounds[0].mux".
      std::string text = R"({"outbounds":[{)" + o + R"(,"mux":)" + c.mux + "}]}";
      auto r = LoadConfig(text);
      if (*c.want == 0) {
        EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
      } else {
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().message().find(c.want), std::string::npos)
            << text << ": " << r.error().message();
      }
    }
  }
}

// The socket options and the other common members of an outbound are read by one loader, so a
// fault reads the same whatever the protocol.
TEST(Config, CommonOutboundMembersAlike) {
  // A smaller set than the mux test: freedom, socks and one proxy protocol (vless). Each reads the
  // common members through its own settings.
  const std::string outs[] = {
      R"("protocol":"freedom")",
      R"("protocol":"socks","settings":{"address":"192.0.2.1","port":1080})",
      kVless,
  };
  // An empty want means the text must load. It then also checks the sockopt values, which only the
  // first case sets.
  struct Case {
    const char* members;
    const char* want;
  } cases[] = {
      {R"("streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"mark":7}})", ""},
      {R"("streamSettings":{"sockopt":{"tcpKeepAliveIdle":"x"}})",
       "outbounds[0].streamSettings.sockopt.tcpKeepAliveIdle: must be an integer"},
      {R"("streamSettings":{"sockopt":[]})",
       "outbounds[0].streamSettings.sockopt: must be an object"},
      {R"("streamSettings":{"sockopt":{"dialerProxy":"x"}})",
       "outbounds[0].streamSettings.sockopt.dialerProxy: is not supported"},
      {R"("streamSettings":{"sockopt":{"happyEyeballs":{"tryDelayMs":-1}}})",
       "outbounds[0].streamSettings.sockopt.happyEyeballs.tryDelayMs"},
      {R"("sendThrough":"192.0.2.9")", "outbounds[0].sendThrough: is not supported"},
      {R"("proxySettings":{"tag":"x"})", "outbounds[0].proxySettings: is not supported"},
  };
  for (const std::string& o : outs) {
    for (const auto& c : cases) {
      std::string text = R"({"outbounds":[{)" + o + "," + c.members + "}]}";
      auto r = LoadConfig(text);
      if (*c.want == 0) {
        ASSERT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
        // tcpKeepAliveIdle 30 and mark 7 come from the one accepted case. An accepted case with
        // other members would fail these two checks.
        EXPECT_EQ(r->outbounds.at(0).sockopt.keep_alive_idle, 30) << text;
        EXPECT_EQ(r->outbounds.at(0).sockopt.mark, 7) << text;
      } else {
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().message().find(c.want), std::string::npos)
            << text << ": " << r.error().message();
      }
    }
  }
}

// Top-level sections this core does not do: those that only add something are left out and
// named once in the log when the instance starts; one without which the outbounds would reach
// their servers another way is refused.
TEST(Config, TopLevelSectionsDroppedOrRefused) {
  // dropped is the exact list expected in Config::dropped. refused is an error fragment, and when
  // it is non-empty dropped is not checked.
  struct Case {
    const char* name;
    const char* section;
    std::vector<std::string> dropped;
    const char* refused;  // "" = loads
  } cases[] = {
      {"observatory",
       R"("observatory":{"subjectSelector":["proxy"],"probeInterval":"1m"})",
       {"observatory"},
       ""},
      {"burst observatory",
       R"("burstObservatory":{"subjectSelector":["proxy"]})",
       {"burstObservatory"},
       ""},
      {"fakedns", R"("fakedns":[{"ipPool":"198.18.0.0/15","poolSize":65535}])", {"fakedns"}, ""},
      {"api", R"("api":{"tag":"api","services":["StatsService"]})", {"api"}, ""},
      {"metrics", R"("metrics":{"tag":"metrics"})", {"metrics"}, ""},
      {"reverse",
       R"("reverse":{"bridges":[{"tag":"bridge","domain":"r.example.test"}]})",
       {"reverse"},
       ""},
      {"unknown", R"("somethingNew":{"x":1})", {"somethingNew"}, ""},
      {"several",
       R"("observatory":{},"api":{},"fakedns":null)",
       {"api", "fakedns", "observatory"},
       ""},
      {"global transport",
       R"("transport":{"wsSettings":{"path":"/x"}})",
       {},
       "transport: is not supported by this core"},
      {"dropped beside refused",
       R"("api":{},"transport":{})",
       {},
       "transport: is not supported by this core"},
  };
  for (const auto& c : cases) {
    // Every text carries "remarks" and a freedom outbound. Since no case expects "remarks" in
    // dropped, that member is kept aside rather than counted as a dropped section.
    std::string text = R"({"remarks":"s","outbounds":[{"tag":"d","protocol":"freedom"}],)" +
                       std::string(c.section) + "}";
    auto r = LoadConfig(text);
    // A non-empty refused means a failure is expected. continue skips the dropped check, which
    // needs a successful result.
    if (*c.refused) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.refused), std::string::npos)
          << c.name << ": " << r.error().message();
      continue;
    }
    // The streamed error() runs only when the assertion fails, so a successful result is never
    // asked for its error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // Compared as vectors, so order counts. In the "several" case the input order is observatory,
    // api, fakedns, but the expected list is sorted by name. A null section ("fakedns":null) is
    // still dropped.
    EXPECT_EQ(r->dropped, c.dropped) << c.name;
  }

  // A rule that leads into a dropped section's outbound still refuses the server: dropping it
  // would change where that traffic goes.
  auto portal = LoadConfig(
      R"({"reverse":{"portals":[{"tag":"portal","domain":"r.example.test"}]},"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"domain":["full:r.example.test"],"outboundTag":"portal"}]}})");
  // The reverse section is dropped, so no outbound is tagged "portal". The rule that names it then
  // fails the ordinary tag check, and the whole configuration is refused.
  ASSERT_FALSE(portal.ok());
  EXPECT_NE(portal.error().message().find("no outbound \"portal\""), std::string::npos)
      << portal.error().message();
}

// Collects the configuration warnings that reach the process-wide log handler. It is registered
// only for the duration of one test.
class Lines : public LogHandler {
 public:
  // rfind with position 0 is a prefix test: only messages that begin with "configuration: " are
  // kept.
  void Handle(const LogMessage& m) override {
    std::lock_guard<std::mutex> l(mu);
    // Other instances of the process may log meanwhile; only these lines count.
    if (m.severity == Severity::kWarning && m.content.rfind("configuration: ", 0) == 0)
      warnings.push_back(m.content);
  }
  std::mutex mu;
  std::vector<std::string> warnings;
};

// Two sections are dropped here. Start must log each one exactly once.
TEST(Config, DroppedSectionLoggedOnceOnStart) {
  // New is Load plus Create. Creation installs the instance's own log handler, so Lines must be
  // registered after New; registered before, it would be replaced.
  auto inst = New(
      R"({"observatory":{"subjectSelector":["d"]},"api":{"tag":"api"},"outbounds":[{"tag":"d","protocol":"freedom"}]})");
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto lines = std::make_shared<Lines>();
  // Registered before Start, since the dropped sections are logged when the instance starts.
  RegisterLogHandler(lines);
  ASSERT_TRUE((*inst)->Start().ok());
  (*inst)->Close();
  // Clearing the handler stops further calls into Lines, which the shared_ptr still keeps alive
  // for the checks below.
  RegisterLogHandler(nullptr);
  std::lock_guard<std::mutex> l(lines->mu);
  // Exactly two warnings: one per dropped section, with no repeat. They arrive in name order, api
  // before observatory, as in Config::dropped.
  ASSERT_EQ(lines->warnings.size(), 2u);
  EXPECT_NE(lines->warnings[0].find("\"api\""), std::string::npos) << lines->warnings[0];
  EXPECT_NE(lines->warnings[1].find("\"observatory\""), std::string::npos) << lines->warnings[1];
}

// Creating checks what loading cannot (matchers, geo files) and binds nothing.
TEST(Config, CreateValidatesAndBindsNothing) {
  // These three texts pass LoadConfig, since loading does not compile matchers or read geo files.
  // Each must fail when New creates the instance.
  auto bad_re = New(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"domain":["regexp:("],"outboundTag":"d"}]}})");
  ASSERT_FALSE(bad_re.ok());
  EXPECT_NE(bad_re.error().message().find("invalid regular expression"), std::string::npos);
  auto bad_ip = New(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ip":["300.1.1.1"],"outboundTag":"d"}]}})");
  ASSERT_FALSE(bad_ip.ok());
  EXPECT_NE(bad_ip.error().message().find("invalid IP address"), std::string::npos);
  // An "ext:" file path containing "../" points outside the asset directory and must be refused by
  // name.
  auto escape = New(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ip":["ext:../etc/x.dat:cn"],"outboundTag":"d"}]}})");
  ASSERT_FALSE(escape.ok());
  EXPECT_NE(escape.error().message().find("asset directory"), std::string::npos);

  // Two instances on one port: creating both works; only the first can start.
  std::string cfg = R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" +
                    std::to_string(testing::FreePort()) +
                    R"(}],"outbounds":[{"protocol":"freedom"}]})";
  // Both creations succeed on the same port, because creation binds nothing.
  auto a = New(cfg);
  auto b = New(cfg);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE((*a)->Start().ok());
  // The first instance holds the port, so the second one's Start fails.
  EXPECT_FALSE((*b)->Start().ok());
  (*a)->Close();
  // Close releases the listeners when it returns, so b can now bind. b's earlier failed Start did
  // not prevent this later Start.
  EXPECT_TRUE((*b)->Start().ok());
  (*b)->Close();
  // After Close, Start fails again even though the port is free: a closed instance does not start
  // again.
  EXPECT_FALSE((*b)->Start().ok());  // never restarted
}

}  // namespace
}  // namespace orv::core
