/*
 * Tests for the xconf rewrite, which turns a server configuration tree into the one the engine
 * runs. PrepareConfig and PrepareCoreConfig are checked end to end by marshalling the result with
 * M and comparing it to expected text passed through Canon, so $-placeholders such as $SOCKOPT,
 * $SNIFF, $POLICY and $LOG appear only in expected values. The lookups the rewrite relies on are
 * tested one by one: the choice of proxy outbound (ConfigProtocol, ensureProxyTag, proxyOutbound,
 * mainPathTags), ConfigName, OutboundEndpoint and ConfigEndpoint, ProxyNodes with addressOk, and
 * ProxyInbound reading the rewritten inbound back. J builds the input trees, and Quiet gives the
 * settings base for most tests.
 */
#include "xconf/rewrite.h"

#include <gtest/gtest.h>

#include "xconf/configtest.h"

namespace orv::xconf {
namespace {

using configtest::Canon;
using configtest::J;
using configtest::M;
using configtest::Quiet;

// A vless outbound tagged "proxy" with one vnext server, spliced into input configurations.
const char* const kVless =
    R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.5","port":443}]}})";
// The same outbound as the rewrite returns it, with sockopt set to the $SOCKOPT text and mux
// disabled; it matches only after going through Canon, like every expected value here.
const char* const kVlessTuned =
    R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.5","port":443}]},
        "streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})";

TEST(PrepareConfigTest, QuietSettingsWriteExactlyTheLocalMembers) {
  auto config = J(std::string(R"({"remarks":"A",
    "inbounds":[{"protocol":"http","tag":"http-in","port":8080},
                {"protocol":"socks","tag":"my-socks","port":1080,"listen":"0.0.0.0"}],
    "outbounds":[)") +
                  kVless + R"(,{"protocol":"freedom","tag":"direct"},
                 {"protocol":"blackhole","tag":"block"}],
    "log":{"loglevel":"debug","access":"/tmp/access.log"}})");
  // PrepareConfig writes into the tree it is given as well as returning it, which the comparison
  // of M(config) below relies on.
  std::string text = M(PrepareConfig(config, Quiet(), SocksInbound{10808, "orv", "secret"}));
  EXPECT_EQ(text, Canon(std::string(R"({"remarks":"A",
    "inbounds":[{"tag":"my-socks","protocol":"socks","listen":"127.0.0.1","port":10808,
                 "settings":{"udp":true,"auth":"password","accounts":[{"user":"orv","pass":"secret"}]},
                 "sniffing":$SNIFF}],
    "outbounds":[)") + kVlessTuned +
                        R"(,{"protocol":"freedom","tag":"direct"},
                 {"protocol":"blackhole","tag":"block"}],
    "stats":{},"policy":$POLICY,"routing":{"rules":[]},"log":$LOG})"));
  // The tree itself is the rewritten one.
  EXPECT_EQ(M(config), text);
}

// No "remarks", inbounds, freedom or blackhole are given, so the rewrite tags the vless outbound
// "proxy" and appends orv-direct, orv-block and dns-out. It then adds socks-in, the DNS routing
// rules and the LAN rule, and a dns member whose tag "dns-in" matches the first rule's inboundTag.
TEST(PrepareConfigTest, DefaultSettingsOnAnUntaggedProxyBuildForProxy) {
  auto config = J(R"({"outbounds":[{"protocol":"vless",
      "settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})");
  // An empty user and password give "auth":"noauth" with no accounts member.
  std::string text = M(PrepareConfig(config, settings::Defaults(), SocksInbound{1080, "", ""}));
  EXPECT_EQ(text, Canon(std::string(R"({
    "outbounds":[)") + kVlessTuned +
                        R"(,{"tag":"orv-direct","protocol":"freedom"},
                 {"tag":"orv-block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":1080,
                 "settings":{"udp":true,"auth":"noauth"},"sniffing":$SNIFF}],
    "stats":{},"policy":$POLICY,
    "routing":{"rules":[{"inboundTag":["dns-in"],"outboundTag":"proxy"},
                        {"port":53,"outboundTag":"dns-out"},
                        {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"orv-direct"}]},
    "dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],"queryStrategy":"UseIPv4","tag":"dns-in"},
    "log":$LOG})"));
}

// The rules reuse the server's own tags: "my-proxy" for the dns-in and orv-all rules, and the
// server's freedom tag "direct" for the LAN rule instead of orv-direct. The orv-all rule sending
// all tcp and udp to the proxy is not present under Defaults and comes with the "global" profile.
TEST(PrepareConfigTest, RoutingAndDNSUseTheServersOwnProxyTag) {
  settings::Settings s = settings::Defaults();
  s.Profile = "global";
  auto config = J(R"({"outbounds":[{"protocol":"trojan","tag":"my-proxy",
      "settings":{"servers":[{"address":"203.0.113.9","port":443}]}},
      {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}]})");
  auto out = PrepareConfig(config, s, SocksInbound{1080, "u", "p"});
  EXPECT_EQ(M(jsonx::Get(jsonx::GetObj(out, "routing"), "rules")), Canon(R"([
    {"inboundTag":["dns-in"],"outboundTag":"my-proxy"},
    {"port":53,"outboundTag":"dns-out"},
    {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"direct"},
    {"type":"field","ruleTag":"orv-all","network":"tcp,udp","outboundTag":"my-proxy"}])"));
}

// Every member of the local inbound, from the server's inbounds and the engine's credentials.
TEST(PrepareConfigTest, LocalSocksInbound) {
  // One row per shape of the server's "inbounds", with the engine's credentials and sniffing flags
  // and the expected "inbounds" array.
  struct Case {
    const char* name;
    const char* inbounds;  // the server's "inbounds" member, or nullptr
    SocksInbound in;
    bool sniffing, routeOnly;
    const char* want;
  };
  // The rows show the rule: the first socks inbound is taken, even when it is untagged, in which
  // case it becomes "socks-in". Every other inbound is dropped, and its settings, including the
  // server's own accounts, are replaced. A non-array "inbounds" counts as none, and non-object
  // entries are skipped. User "u" with an empty password still gets password auth; only the rows
  // with both fields empty get noauth.
  const Case cases[] = {
      {"no inbounds at all",
       nullptr,
       {2000, "u", "p"},
       true,
       false,
       R"([{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":2000,
            "settings":{"udp":true,"auth":"password","accounts":[{"user":"u","pass":"p"}]},
            "sniffing":$SNIFF}])"},
      {"http and tagged socks",
       R"([{"protocol":"http","tag":"h"},{"protocol":"socks","tag":"s5"}])",
       {2000, "u", "p"},
       true,
       false,
       R"([{"tag":"s5","protocol":"socks","listen":"127.0.0.1","port":2000,
            "settings":{"udp":true,"auth":"password","accounts":[{"user":"u","pass":"p"}]},
            "sniffing":$SNIFF}])"},
      {"first socks untagged",
       R"([{"protocol":"socks"},{"protocol":"socks","tag":"second"}])",
       {2000, "u", "p"},
       true,
       false,
       R"([{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":2000,
            "settings":{"udp":true,"auth":"password","accounts":[{"user":"u","pass":"p"}]},
            "sniffing":$SNIFF}])"},
      {"empty credentials",
       R"([{"protocol":"socks","tag":"x","settings":{"auth":"password",
          "accounts":[{"user":"a","pass":"b"}]}}])",
       {2001, "", ""},
       true,
       false,
       R"([{"tag":"x","protocol":"socks","listen":"127.0.0.1","port":2001,
            "settings":{"udp":true,"auth":"noauth"},"sniffing":$SNIFF}])"},
      {"sniffing off, route only",
       R"("not an array")",
       {2002, "u", ""},
       false,
       true,
       R"([{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":2002,
            "settings":{"udp":true,"auth":"password","accounts":[{"user":"u","pass":""}]},
            "sniffing":{"enabled":false,"destOverride":["http","tls","quic"],"routeOnly":true}}])"},
      {"non-object inbound skipped",
       R"([7,{"protocol":"socks","tag":"t"}])",
       {2003, "", ""},
       true,
       false,
       R"([{"tag":"t","protocol":"socks","listen":"127.0.0.1","port":2003,
            "settings":{"udp":true,"auth":"noauth"},"sniffing":$SNIFF}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty outbounds keep the rest of the rewrite to its fixed additions, so only the inbound
    // handling varies between rows.
    auto config = J(R"({"outbounds":[]})");
    // The member is inserted as a parsed value so that non-array and non-object shapes can reach
    // the rewrite.
    if (c.inbounds) (*config)["inbounds"] = *jsonx::Parse(c.inbounds);
    settings::Settings s = Quiet();
    // With sniffing off, the inbound still carries destOverride http, tls and quic, as the
    // route-only row shows.
    s.Sniffing = c.sniffing;
    s.SniffRouteOnly = c.routeOnly;
    auto out = PrepareConfig(config, s, c.in);
    EXPECT_EQ(M(jsonx::Get(out, "inbounds")), Canon(c.want));
  }
}

// Socket options and multiplexing of each outbound.
TEST(PrepareConfigTest, ProxyOutboundTuning) {
  struct Case {
    const char* name;
    const char* outbound;
    const char* want;
  };
  // Proxy protocols (vmess, vless, trojan, shadowsocks, http, socks, hysteria, wireguard) get each
  // missing sockopt member filled in, and mux is replaced whole by {"enabled":false}. Enabled mux
  // with concurrency 8 is also replaced. Freedom, blackhole, dns, and "VLESS" in capitals are left
  // unchanged. For example, {"tcpNoDelay":null} keeps its null and gains tcpKeepAliveIdle 30,
  // tcpKeepAliveInterval 15, tcpUserTimeout 15000 and happyEyeballs {tryDelayMs 250,
  // prioritizeIPv6 false}. A present happyEyeballs such as {"tryDelayMs":100} is kept as it is
  // rather than merged, and foreign members like "mark" stay.
  const Case cases[] = {
      {"defaults added", R"({"protocol":"vmess","tag":"p"})",
       R"({"protocol":"vmess","tag":"p","streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})"},
      {"present values stay",
       R"({"protocol":"vless","tag":"p","streamSettings":{"network":"ws","sockopt":{"tcpKeepAliveIdle":60,
           "happyEyeballs":{"tryDelayMs":100},"mark":255}},"mux":{"enabled":true,"concurrency":8}})",
       R"({"protocol":"vless","tag":"p","streamSettings":{"network":"ws","sockopt":{"tcpKeepAliveIdle":60,
           "tcpKeepAliveInterval":15,"tcpUserTimeout":15000,"tcpNoDelay":true,
           "happyEyeballs":{"tryDelayMs":100},"mark":255}},"mux":{"enabled":false}})"},
      {"every member present",
       R"({"protocol":"vless","tag":"p","streamSettings":{"sockopt":{"tcpKeepAliveIdle":1,
           "tcpKeepAliveInterval":2,"tcpUserTimeout":3,"tcpNoDelay":false,"happyEyeballs":null}}})",
       R"({"protocol":"vless","tag":"p","streamSettings":{"sockopt":{"tcpKeepAliveIdle":1,
           "tcpKeepAliveInterval":2,"tcpUserTimeout":3,"tcpNoDelay":false,"happyEyeballs":null}},
           "mux":{"enabled":false}})"},
      {"present null counts as present",
       R"({"protocol":"trojan","tag":"p","streamSettings":{"sockopt":{"tcpNoDelay":null}}})",
       R"({"protocol":"trojan","tag":"p","streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,
           "tcpKeepAliveInterval":15,"tcpUserTimeout":15000,"tcpNoDelay":null,
           "happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}}},"mux":{"enabled":false}})"},
      {"non-object stream settings replaced",
       R"({"protocol":"shadowsocks","tag":"p","streamSettings":"tcp","mux":"on"})",
       R"({"protocol":"shadowsocks","tag":"p","streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})"},
      {"non-object sockopt replaced",
       R"({"protocol":"http","tag":"p","streamSettings":{"sockopt":[1]}})",
       R"({"protocol":"http","tag":"p","streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})"},
      {"socks", R"({"protocol":"socks","tag":"p"})",
       R"({"protocol":"socks","tag":"p","streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})"},
      {"hysteria", R"({"protocol":"hysteria","tag":"p"})",
       R"({"protocol":"hysteria","tag":"p","streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})"},
      {"wireguard", R"({"protocol":"wireguard","tag":"p"})",
       R"({"protocol":"wireguard","tag":"p","streamSettings":{"sockopt":$SOCKOPT},"mux":{"enabled":false}})"},
      {"freedom untouched", R"({"protocol":"freedom","tag":"d","mux":{"enabled":true}})",
       R"({"protocol":"freedom","tag":"d","mux":{"enabled":true}})"},
      {"blackhole untouched", R"({"protocol":"blackhole","tag":"b"})",
       R"({"protocol":"blackhole","tag":"b"})"},
      {"dns untouched", R"({"protocol":"dns","tag":"dns-out"})",
       R"({"protocol":"dns","tag":"dns-out"})"},
      {"protocol compared exactly", R"({"protocol":"VLESS","tag":"v"})",
       R"({"protocol":"VLESS","tag":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The direct and block outbounds follow the tested one; only outbound 0 is compared.
    auto config =
        J(std::string(R"({"outbounds":[)") + c.outbound +
          R"(,{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}]})");
    auto out = PrepareConfig(config, Quiet(), SocksInbound{1, "", ""});
    EXPECT_EQ(M((*jsonx::GetArr(out, "outbounds"))[0]), Canon(c.want));
  }
}

TEST(PrepareConfigTest, StatsAndPolicy) {
  struct Case {
    const char* name;
    const char* members;  // extra members of the server configuration
    const char* stats;
    const char* policy;
  };
  // A stats object is kept; any other value becomes {}. Policy is filled member by member: in the
  // fourth row statsOutboundUplink false stays and statsOutboundDownlink true is added. Level "0"
  // keeps connIdle 300 and bufferSize 4 and gains handshake 8, uplinkOnly 2 and downlinkOnly 5,
  // while level "1" stays empty. A level "0" that is not an object, together with a null system,
  // ends as the whole default policy.
  const Case cases[] = {
      {"absent", "", "{}", "$POLICY"},
      {"stats not an object, policy a string", R"(,"stats":"yes","policy":"x")", "{}", "$POLICY"},
      {"stats object kept", R"(,"stats":{"keep":1})", R"({"keep":1})", "$POLICY"},
      {"present policy members stay",
       R"(,"policy":{"system":{"statsOutboundUplink":false},"levels":{"0":{"connIdle":300,"bufferSize":4},"1":{}}})",
       "{}",
       R"({"system":{"statsOutboundUplink":false,"statsOutboundDownlink":true},
           "levels":{"0":{"handshake":8,"connIdle":300,"uplinkOnly":2,"downlinkOnly":5,"bufferSize":4},"1":{}}})"},
      {"every policy member present",
       R"(,"policy":{"system":{"statsOutboundUplink":"x","statsOutboundDownlink":false},
           "levels":{"0":{"handshake":1,"connIdle":2,"uplinkOnly":3,"downlinkOnly":4}}})",
       "{}",
       R"({"system":{"statsOutboundUplink":"x","statsOutboundDownlink":false},
           "levels":{"0":{"handshake":1,"connIdle":2,"uplinkOnly":3,"downlinkOnly":4}}})"},
      {"level 0 not an object", R"(,"policy":{"levels":{"0":5},"system":null})", "{}", "$POLICY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = J(std::string(R"({"outbounds":[])") + c.members + "}");
    auto out = PrepareConfig(config, Quiet(), SocksInbound{1, "", ""});
    EXPECT_EQ(M(jsonx::Get(out, "stats")), Canon(c.stats));
    EXPECT_EQ(M(jsonx::Get(out, "policy")), Canon(c.policy));
    // The log is replaced in every row, whatever the server configured.
    EXPECT_EQ(M(jsonx::Get(out, "log")), Canon("$LOG"));
  }
}

// Every member has an unexpected type. Numeric remarks stay as 5, the outbounds object becomes the
// three orv outbounds, and the number, string and array inbounds, routing, dns and policy are
// rebuilt; null stats becomes {}. The custom profile with QUIC "off" adds the orv-quic rule
// blocking udp port 443. The direct list entry "example.com" becomes "domain:example.com" in its
// own rule. The DNS rule still names "proxy" although no such outbound exists.
TEST(PrepareConfigTest, MembersOfUnexpectedTypesGiveAUsableTree) {
  auto config = J(R"({"remarks":5,"outbounds":{"x":1},"inbounds":3,"routing":"r","dns":[1],
      "policy":[],"stats":null,"log":"l"})");
  settings::Settings s = settings::Defaults();
  s.Profile = "custom";
  s.Quic = "off";
  s.DirectList = {"example.com"};
  std::string text = M(PrepareConfig(config, s, SocksInbound{1080, "", ""}));
  EXPECT_EQ(text, Canon(R"({"remarks":5,
    "outbounds":[{"tag":"orv-direct","protocol":"freedom"},{"tag":"orv-block","protocol":"blackhole"},
                 {"tag":"dns-out","protocol":"dns"}],
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":1080,
                 "settings":{"udp":true,"auth":"noauth"},"sniffing":$SNIFF}],
    "routing":{"rules":[{"inboundTag":["dns-in"],"outboundTag":"proxy"},
                        {"port":53,"outboundTag":"dns-out"},
                        {"type":"field","ruleTag":"orv-quic","port":443,"network":"udp","outboundTag":"orv-block"},
                        {"type":"field","ruleTag":"orv-lan","ip":["geoip:private"],"outboundTag":"orv-direct"},
                        {"type":"field","ruleTag":"orv-direct-domain","domain":["domain:example.com"],"outboundTag":"orv-direct"}]},
    "dns":{"servers":["https://1.1.1.1/dns-query","1.1.1.1"],"queryStrategy":"UseIPv4","tag":"dns-in"},
    "policy":$POLICY,"stats":{},"log":$LOG})"));
}

TEST(PrepareConfigTest, NoConfigurationGivesAnEmptyObject) {
  // A null configuration gives an empty object rather than a rewritten tree.
  EXPECT_EQ(M(PrepareConfig(nullptr, settings::Defaults(), SocksInbound{1, "", ""})), "{}");
}

// Which outbound the rewrite treats as the server's proxy, seen through its protocol and the
// tag the rewrite settles on.
TEST(ProxyOutboundTest, MainPathFirst) {
  struct Case {
    const char* name;
    const char* config;
    const char* protocol;  // ConfigProtocol
    const char* tag;       // ensureProxyTag
  };
  // The rows trace the choice. Main-path tags are tried in order: "proxy" by default, or balancer
  // selectors. An exact tag is matched before a prefix, and non-proxy outbounds under a matching
  // tag are skipped, so nl-block is passed over for fr-1. If none matches, the first outbound with
  // a proxy protocol is taken, as trojan "t1" shows. A loopback tagged "proxy" is chosen when it
  // is the only candidate. With nothing found, the protocol is empty and the tag falls back to
  // "proxy".
  const Case cases[] = {
      {"no outbounds", R"({})", "", "proxy"},
      {"outbounds not an array", R"({"outbounds":{"protocol":"vless"}})", "", "proxy"},
      {"tagged proxy", R"({"outbounds":[{"protocol":"freedom","tag":"direct"},
          {"protocol":"vmess","tag":"proxy"},{"protocol":"vless","tag":"other"}]})",
       "vmess", "proxy"},
      {"first proxy protocol", R"({"outbounds":[{"protocol":"freedom"},
          {"protocol":"trojan","tag":"t1"},{"protocol":"vless","tag":"t2"}]})",
       "trojan", "t1"},
      {"tag prefix of proxy", R"({"outbounds":[{"protocol":"vless","tag":"a"},
          {"protocol":"vmess","tag":"proxy-2"}]})",
       "vmess", "proxy-2"},
      {"main path not a proxy protocol", R"({"outbounds":[{"protocol":"freedom","tag":"proxy"},
          {"protocol":"shadowsocks","tag":"ss"}]})",
       "shadowsocks", "ss"},
      {"only a tag named proxy", R"({"outbounds":[{"protocol":"freedom","tag":"direct"},
          {"protocol":"loopback","tag":"proxy"}]})",
       "loopback", "proxy"},
      {"no proxy at all", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})", "", "proxy"},
      {"balancer: first prefix is a proxy",
       R"({"outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"vless","tag":"de-1"},
           {"protocol":"trojan","tag":"nl-1"}],
           "routing":{"balancers":[{"tag":"auto","selector":["nl-","de-"]}],
                      "rules":[{"network":"tcp,udp","balancerTag":"auto"}]}})",
       "trojan", "nl-1"},
      {"balancer: first prefix is not a proxy",
       R"({"outbounds":[{"protocol":"vless","tag":"de-1"},{"protocol":"blackhole","tag":"nl-block"},
           {"protocol":"vmess","tag":"fr-1"}],
           "routing":{"balancers":[{"tag":"auto","selector":["nl-","fr-"]}]}})",
       "vmess", "fr-1"},
      {"balancer: exact tag before prefix",
       R"({"outbounds":[{"protocol":"vless","tag":"nl-2"},{"protocol":"vmess","tag":"nl"}],
           "routing":{"balancers":[{"tag":"b","selector":["nl"]}]}})",
       "vmess", "nl"},
      {"untagged proxy gets tagged", R"({"outbounds":[{"protocol":"wireguard"}]})", "wireguard",
       "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = J(c.config);
    EXPECT_EQ(ConfigProtocol(config), c.protocol);
    // ensureProxyTag writes "proxy" into an untagged proxy outbound, which is why proxyOutbound
    // afterwards reads the same tag.
    EXPECT_EQ(ensureProxyTag(config), c.tag);
    // Only checked when an outbound was found; the rows with no proxy still expect the "proxy" tag
    // from ensureProxyTag.
    if (auto po = proxyOutbound(config)) {
      EXPECT_EQ(jsonx::Str(po, "tag"), c.tag);
    }
  }
}

TEST(ProxyOutboundTest, MainPathTags) {
  // Without balancers the main path is just "proxy".
  EXPECT_EQ(mainPathTags(J(R"({})")), std::vector<std::string>{"proxy"});
  // Selectors are collected in balancer order. The empty string and the object entry are dropped,
  // and the number 7 becomes "7". Both balancers tagged "b" contribute, while "z" from balancer
  // "c" does not appear.
  EXPECT_EQ(mainPathTags(J(R"({"routing":{"balancers":[{"tag":"b","selector":["x-","",7,{}]},
      {"tag":"c","selector":["z"]},{"tag":"b","selector":["y-"]}]}})")),
            (std::vector<std::string>{"x-", "7", "y-"}));
}

TEST(ConfigNameTest, RemarksOrServer) {
  struct Case {
    const char* config;
    const char* want;
  };
  // Remarks are used as text; numbers keep their source spelling, so 1.50 stays "1.50", and true
  // becomes "true". Empty, null and object remarks fall back to "Server".
  const Case cases[] = {
      {R"({})", "Server"},
      {R"({"remarks":""})", "Server"},
      {R"({"remarks":null})", "Server"},
      {R"({"remarks":{"a":1}})", "Server"},
      {R"({"remarks":"Нидерланды 1"})", "Нидерланды 1"},
      {R"({"remarks":42})", "42"},
      {R"({"remarks":1.50})", "1.50"},
      {R"({"remarks":true})", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigName(J(c.config)), c.want) << c.config;
  EXPECT_EQ(ConfigName(nullptr), "Server");
}

TEST(EndpointTest, OutboundEndpoint) {
  struct Case {
    const char* name;
    const char* outbound;
    std::optional<Endpoint> want;
  };
  // The sources are read in this order: the first vnext entry, then the first servers entry (only
  // when vnext is empty), then settings' own address and port, then the first wireguard peer. A
  // non-empty vnext with a non-object entry goes straight to settings' own members and skips
  // servers. Ports may be strings, fractions are cut (443.9 gives 443), and 0, missing or
  // 4294967297 give no endpoint. A peer endpoint needs a host, a colon and a numeric port, and the
  // IPv6 host loses its brackets.
  const Case cases[] = {
      {"vnext",
       R"({"settings":{"vnext":[{"address":"203.0.113.1","port":443},{"address":"x","port":1}]}})",
       Endpoint{"203.0.113.1", 443}},
      {"servers", R"({"settings":{"servers":[{"address":"vpn.example","port":"8443"}]}})",
       Endpoint{"vpn.example", 8443}},
      {"empty vnext falls to servers",
       R"({"settings":{"vnext":[],"servers":[{"address":"a.example","port":1}]}})",
       Endpoint{"a.example", 1}},
      {"vnext entry not an object reads settings",
       R"({"settings":{"vnext":["x"],"servers":[{"address":"a.example","port":1}],
           "address":"b.example","port":2}})",
       Endpoint{"b.example", 2}},
      {"port zero", R"({"settings":{"vnext":[{"address":"203.0.113.1","port":0}]}})", std::nullopt},
      {"port missing", R"({"settings":{"vnext":[{"address":"203.0.113.1"}]}})", std::nullopt},
      {"port beyond int", R"({"settings":{"vnext":[{"address":"h","port":4294967297}]}})",
       std::nullopt},
      {"fractional port", R"({"settings":{"vnext":[{"address":"h","port":443.9}]}})",
       Endpoint{"h", 443}},
      {"empty address", R"({"settings":{"vnext":[{"address":"","port":443}]}})", std::nullopt},
      {"numeric address", R"({"settings":{"servers":[{"address":12,"port":443}]}})",
       Endpoint{"12", 443}},
      {"direct members", R"({"settings":{"address":"198.51.100.2","port":1080}})",
       Endpoint{"198.51.100.2", 1080}},
      {"wireguard IPv6 peer",
       R"({"settings":{"secretKey":"k","peers":[{"endpoint":"[2001:db8::1]:51820"},{"endpoint":"x:1"}]}})",
       Endpoint{"2001:db8::1", 51820}},
      {"wireguard IPv4 peer", R"({"settings":{"peers":[{"endpoint":"203.0.113.7:51820"}]}})",
       Endpoint{"203.0.113.7", 51820}},
      {"peer endpoint without host", R"({"settings":{"peers":[{"endpoint":":51820"}]}})",
       std::nullopt},
      {"peer endpoint without colon", R"({"settings":{"peers":[{"endpoint":"host"}]}})",
       std::nullopt},
      {"peer port not a number", R"({"settings":{"peers":[{"endpoint":"host:abc"}]}})",
       std::nullopt},
      {"peer brackets only", R"({"settings":{"peers":[{"endpoint":"[]:51820"}]}})", std::nullopt},
      {"peer not an object", R"({"settings":{"peers":["203.0.113.7:1"]}})", std::nullopt},
      {"direct members win over peers",
       R"({"settings":{"address":"a.example","port":5,"peers":[{"endpoint":"b.example:6"}]}})",
       Endpoint{"a.example", 5}},
      {"settings not an object", R"({"settings":[{"address":"h","port":1}]})", std::nullopt},
      {"no settings", R"({"protocol":"vless"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OutboundEndpoint(J(c.outbound));
    // Presence is compared first, so a wrong nullopt fails without dereferencing.
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // A null outbound yields no endpoint.
  EXPECT_FALSE(OutboundEndpoint(nullptr));
}

TEST(EndpointTest, String) {
  EXPECT_EQ((Endpoint{"203.0.113.1", 443}).String(), "203.0.113.1:443");
  EXPECT_EQ((Endpoint{"vpn.example", 8443}).String(), "vpn.example:8443");
  // An IPv6 host is written back in brackets, the same form the wireguard peer parsing accepts.
  EXPECT_EQ((Endpoint{"2001:db8::1", 51820}).String(), "[2001:db8::1]:51820");
}

TEST(EndpointTest, ConfigEndpointFollowsTheMainPath) {
  auto config = J(R"({"outbounds":[{"protocol":"freedom","tag":"direct"},
      {"protocol":"vless","tag":"a","settings":{"vnext":[{"address":"203.0.113.1","port":1}]}},
      {"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.2","port":2}]}}]})");
  auto ep = ConfigEndpoint(config);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->String(), "203.0.113.2:2");
  // A freedom outbound without settings has no endpoint, so none is reported.
  EXPECT_FALSE(ConfigEndpoint(J(R"({"outbounds":[{"protocol":"freedom"}]})")));
}

TEST(ProxyNodesTest, UsableProxyOutboundsInOrder) {
  auto config = J(R"({"outbounds":[
      {"protocol":"vless","tag":"a","settings":{"vnext":[{"address":"203.0.113.1","port":443}]}},
      {"protocol":"vless","tag":"loop","settings":{"vnext":[{"address":"127.0.0.1","port":443}]}},
      {"protocol":"vless","tag":"zero","settings":{"vnext":[{"address":"203.0.113.3","port":0}]}},
      {"protocol":"freedom","tag":"direct","settings":{"address":"203.0.113.4","port":1}},
      {"protocol":"trojan","tag":"blank","settings":{"servers":[{"address":" 0.0.0.0 ","port":443}]}},
      {"protocol":"vmess","tag":"local","settings":{"vnext":[{"address":"localhost","port":443}]}},
      {"protocol":"wireguard","tag":"wg","settings":{"peers":[{"endpoint":"[2001:db8::9]:51820"}]}},
      "junk",
      {"protocol":"shadowsocks","tag":"ss","settings":{"servers":[{"address":"ss.example","port":8388}]}}]})");
  auto nodes = ProxyNodes(config);
  std::vector<std::string> tags;
  for (const auto& n : nodes) tags.push_back(jsonx::Str(n, "tag"));
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "wg", "ss"}));
  // The caller's own objects, not copies.
  ASSERT_FALSE(nodes.empty());
  // Each node is the same shared object as the entry in the caller's outbounds, so changes made
  // through a node show in the configuration.
  EXPECT_EQ(nodes[0].get(), jsonx::Obj((*jsonx::GetArr(config, "outbounds"))[0]).get());
  // Outbounds that are not an array give no nodes.
  EXPECT_TRUE(ProxyNodes(J(R"({"outbounds":"x"})")).empty());
}

TEST(ProxyNodesTest, AddressOk) {
  for (const char* bad : {"", "0", "::", "0.0.0.0", "127.0.0.1", "localhost", " localhost\t"}) {
    EXPECT_FALSE(addressOk(bad)) << bad;
  }
  for (const char* good : {"203.0.113.1", "127.0.0.2", "LOCALHOST", "::1", "vpn.example"}) {
    EXPECT_TRUE(addressOk(good)) << good;
  }
}

// The engine hands the user's domain lists to the core beside the tree: each domain rule names
// its list by "domainSet"; put back inline, the tree is exactly the one PrepareConfig writes.
// A list is split once by content, so the same list gives the same shared entries.
TEST(PrepareCoreConfigTest, UserDomainListsTravelBesideTheTree) {
  const char* server =
      R"({"outbounds":[)"
      R"({"protocol":"trojan","tag":"p","settings":{"servers":[{"address":"203.0.113.9","port":443}]}},
      {"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}]})";
  settings::Settings s = Quiet();
  s.Profile = "custom";
  // The wildcard becomes "domain:direct.example", the padded "full:" entry is trimmed and keeps
  // its prefix, "Plain.example" keeps its case, and the CIDR entries stay out of the domain sets.
  s.DirectList = {"*.direct.example", " full:x.example ", "10.0.0.0/8", "Plain.example"};
  s.BlockList = {"regexp:^ads\\.", "203.0.113.0/24"};
  s.ProxyList = {"198.51.100.7"};  // addresses only: no domain rule, no set

  CoreConfig cc = PrepareCoreConfig(J(server), s, SocksInbound{1080, "", ""});
  // The proxy list has only an address, so no proxy domain set is made and just two sets exist.
  ASSERT_EQ(cc.Domains.size(), 2u);
  ASSERT_TRUE(cc.Domains.count("orv-direct-domain") && cc.Domains.count("orv-block-domain"));
  EXPECT_EQ(*cc.Domains["orv-direct-domain"],
            (std::vector<std::string>{"domain:direct.example", "full:x.example",
                                      "domain:Plain.example"}));
  EXPECT_EQ(*cc.Domains["orv-block-domain"], (std::vector<std::string>{"regexp:^ads\\."}));

  int named = 0;
  // Each rule naming a set must carry the same ruleTag and no inline domain array. Writing the set
  // back inline must reproduce PrepareConfig's tree exactly.
  for (const auto& v : *jsonx::GetArr(jsonx::GetObj(cc.Tree, "routing"), "rules")) {
    auto r = jsonx::Obj(v);
    std::string set = jsonx::Str(r, "domainSet");
    if (set.empty()) continue;
    ++named;
    EXPECT_EQ(set, jsonx::Str(r, "ruleTag"));
    EXPECT_FALSE(jsonx::Get(r, "domain").is_array()) << set;
    r->erase("domainSet");
    (*r)["domain"] = jsonx::Strings(*cc.Domains[set]);
  }
  EXPECT_EQ(named, 2);
  EXPECT_EQ(M(cc.Tree), M(PrepareConfig(J(server), s, SocksInbound{1080, "", ""})));

  CoreConfig again = PrepareCoreConfig(J(server), s, SocksInbound{1080, "", ""});
  // The same list content on a new call yields the very same shared vector, not an equal copy.
  EXPECT_EQ(again.Domains["orv-direct-domain"].get(), cc.Domains["orv-direct-domain"].get());
  s.DirectList.push_back("new.example");
  CoreConfig changed = PrepareCoreConfig(J(server), s, SocksInbound{1080, "", ""});
  // Appending to the direct list makes a new vector ending in "domain:new.example", while the
  // unchanged block list is still shared.
  EXPECT_NE(changed.Domains["orv-direct-domain"].get(), cc.Domains["orv-direct-domain"].get());
  EXPECT_EQ(changed.Domains["orv-direct-domain"]->back(), "domain:new.example");
  EXPECT_EQ(changed.Domains["orv-block-domain"].get(), cc.Domains["orv-block-domain"].get());
}

TEST(ProxyInboundTest, ReadsTheRewrittenInbound) {
  settings::Settings s = Quiet();
  s.SniffRouteOnly = true;
  // Reads back what the rewrite wrote. The expected value has tag "in", both flags true, and
  // destOverride http, tls and quic.
  auto out = PrepareConfig(J(R"({"inbounds":[{"protocol":"socks","tag":"in"}],"outbounds":[]})"), s,
                           SocksInbound{1080, "u", "p"});
  EXPECT_EQ(ProxyInbound(out), (ProxyInboundInfo{"in", true, true, {"http", "tls", "quic"}}));
}

TEST(ProxyInboundTest, EmptyValuesOnOddInput) {
  struct Case {
    const char* text;
    ProxyInboundInfo want;
  };
  // Text that is not JSON, a non-object, no inbounds, or a first entry that is not an object all
  // give empty values, even when a later entry has a tag. A numeric tag reads as "7", non-string
  // destOverride entries are dropped, and a non-object sniffing member gives false flags and no
  // list.
  const Case cases[] = {
      {"not json", {}},
      {"[1]", {}},
      {R"({"inbounds":[]})", {}},
      {R"({"inbounds":["x",{"tag":"second"}]})", {}},
      {R"({"inbounds":[{"tag":7}]})", {"7", false, false, {}}},
      {R"({"inbounds":[{"tag":"t","sniffing":{"enabled":"TRUE","routeOnly":1,
          "destOverride":["tls",5,null,"quic"]}}]})",
       {"t", true, false, {"tls", "quic"}}},
      {R"({"inbounds":[{"tag":"t","sniffing":true}]})", {"t", false, false, {}}},
  };
  for (const auto& c : cases) {
    auto tree = jsonx::ParseObject(c.text);
    // A failed parse is passed as a null tree, which must also give the empty value.
    EXPECT_EQ(ProxyInbound(tree.ok() ? *tree : nullptr), c.want) << c.text;
  }
}

}  // namespace
}  // namespace orv::xconf
