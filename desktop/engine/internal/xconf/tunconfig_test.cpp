/*
 * Checks the configuration builders by comparing their whole output with expected JSON text.
 * BuildTunConfig builds the TUN core's configuration, BuildBatchProbeConfig puts many nodes behind
 * one core with one local SOCKS inbound each, and BuildSingleNodeProbeConfig builds a
 * configuration for one node. TunWant holds the parts of the TUN configuration that no case
 * changes, so each TUN case supplies only its inbound settings, SOCKS credentials and routing
 * rules. The probe cases share the kNodes fixtures and also check that the builders leave the
 * caller's node objects as they were.
 */
#include "xconf/tunconfig.h"

#include <gtest/gtest.h>

#include "xconf/configtest.h"

namespace orv::xconf {
namespace {

using configtest::Canon;
using configtest::J;
using configtest::M;

// The TUN core's configuration with the inbound settings, outbound credentials and rules
// that vary between cases filled in.
std::string TunWant(const std::string& tunSettings, const std::string& users,
                    const std::string& rules) {
  return Canon(R"({"log":{"loglevel":"warning","access":"none"},"stats":{},
    "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true},
              "levels":{"0":{"handshake":8,"connIdle":300}}},
    "inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":)" +
               tunSettings + R"(}],
    "outbounds":[{"tag":"proxy-core","protocol":"socks","settings":{"servers":[
                   {"address":"127.0.0.1","port":10808,"users":)" +
               users + R"(}]}},
                 {"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":)" +
               rules + "}}");
}

TEST(BuildTunConfigTest, Routes) {
  // whole and ipv6 set WholeRoutes and IPv6. gateway and routes hold the JSON arrays expected for
  // that combination.
  struct Case {
    bool whole, ipv6;
    const char* gateway;
    const char* routes;
  };
  const Case cases[] = {
      {false, false, R"(["198.18.0.1/30"])", R"(["0.0.0.0/1","128.0.0.0/1"])"},
      {false, true, R"(["198.18.0.1/30","fd00:6f72:7661::1/126"])",
       R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])"},
      {true, false, R"(["198.18.0.1/30"])", R"(["0.0.0.0/0"])"},
      {true, true, R"(["198.18.0.1/30","fd00:6f72:7661::1/126"])", R"(["0.0.0.0/0","::/0"])"},
  };
  for (const auto& c : cases) {
    // A failure message names the row, for example "whole 1 ipv6 0".
    SCOPED_TRACE(std::string("whole ") + (c.whole ? "1" : "0") + " ipv6 " + (c.ipv6 ? "1" : "0"));
    TunParams p;
    p.Name = "orvantide0";
    p.MTU = 1500;
    p.IPv6 = c.ipv6;
    p.WholeRoutes = c.whole;
    // The user and password become the outbound's single users entry, for example
    // {"user":"orv","pass":"secret"}.
    p.Proxy = {10808, "orv", "secret"};
    // Every row expects autoOutboundsInterface "auto" and userLevel 0. The rules stay "[]" because
    // BlockV6 is off.
    EXPECT_EQ(M(BuildTunConfig(p)),
              TunWant(std::string(R"({"name":"orvantide0","mtu":1500,"gateway":)") + c.gateway +
                          R"(,"autoSystemRoutingTable":)" + c.routes +
                          R"(,"autoOutboundsInterface":"auto","userLevel":0})",
                      R"([{"user":"orv","pass":"secret"}])", "[]"));
  }
}

// Sets every optional member at once. Desc and DNS appear as "desc" and "dns" after the fixed
// members. BlockV6 together with IPv6 adds one rule that sends ::/0 to "block".
TEST(BuildTunConfigTest, OptionalMembers) {
  TunParams p;
  p.Name = "orvantide0";
  p.Desc = "Orvantide tunnel";
  // A non-default MTU is passed through unchanged.
  p.MTU = 8500;
  p.IPv6 = true;
  p.BlockV6 = true;
  p.DNS = {"1.1.1.1", "2606:4700:4700::1111"};
  // The expected settings have no member for WFPBlock, so it must leave no trace in this
  // configuration.
  p.WFPBlock = {"ignored"};
  // Empty credentials are still written, as a users entry with empty strings.
  p.Proxy = {10808, "", ""};
  EXPECT_EQ(M(BuildTunConfig(p)),
            TunWant(R"({"name":"orvantide0","mtu":8500,
                        "gateway":["198.18.0.1/30","fd00:6f72:7661::1/126"],
                        "autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],
                        "autoOutboundsInterface":"auto","userLevel":0,
                        "desc":"Orvantide tunnel","dns":["1.1.1.1","2606:4700:4700::1111"]})",
                    R"([{"user":"","pass":""}])",
                    R"([{"type":"field","ip":["::/0"],"outboundTag":"block"}])"));
}

// The three nodes differ in shape. The first has a tag, a ws network, its own sockopt and mux. The
// second has no tag and no streamSettings. The third has a tag and a streamSettings that is a
// string rather than an object.
const char* const kNodes[] = {
    R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.1","port":443}]},
        "streamSettings":{"network":"ws","sockopt":{"tcpKeepAliveIdle":60}},"mux":{"enabled":true}})",
    R"({"protocol":"trojan","settings":{"servers":[{"address":"203.0.113.2","port":443}]}})",
    R"({"protocol":"shadowsocks","tag":"ss","streamSettings":"x",
        "settings":{"servers":[{"address":"203.0.113.3","port":8388}]}})",
};

// Node i is paired with inbound i. The pair gets the tags in-i and out-i and one routing rule, and
// a "direct" freedom outbound comes first.
TEST(BuildBatchProbeConfigTest, OneInboundOutboundAndRulePerNode) {
  std::vector<jsonx::Object> nodes;
  // Each node's text form is kept so that the final loop can show the builder left the caller's
  // objects untouched.
  std::vector<std::string> before;
  for (const char* n : kNodes) {
    nodes.push_back(J(n));
    before.push_back(M(nodes.back()));
  }
  // The empty user of the middle inbound gives auth "noauth" with no accounts. The others get
  // password auth with one account each.
  std::vector<SocksInbound> inbounds = {
      {20000, "probe", "aa"}, {20001, "", ""}, {20002, "probe", "cc"}};
  // The existing tags "proxy" and "ss" are replaced by out-0 and out-2, and the untagged trojan
  // node gets out-1. The vless node keeps its own tcpKeepAliveIdle 60 and gains the other socket
  // options. The shadowsocks node's string streamSettings becomes an object holding sockopt.
  EXPECT_EQ(M(BuildBatchProbeConfig(nodes, inbounds)), Canon(R"({
    "log":{"loglevel":"error","access":"none"},
    "policy":{"levels":{"0":{"handshake":5}}},
    "inbounds":[
      {"tag":"in-0","protocol":"socks","listen":"127.0.0.1","port":20000,
       "settings":{"udp":false,"auth":"password","accounts":[{"user":"probe","pass":"aa"}]}},
      {"tag":"in-1","protocol":"socks","listen":"127.0.0.1","port":20001,
       "settings":{"udp":false,"auth":"noauth"}},
      {"tag":"in-2","protocol":"socks","listen":"127.0.0.1","port":20002,
       "settings":{"udp":false,"auth":"password","accounts":[{"user":"probe","pass":"cc"}]}}],
    "outbounds":[
      {"tag":"direct","protocol":"freedom"},
      {"protocol":"vless","tag":"out-0","settings":{"vnext":[{"address":"203.0.113.1","port":443}]},
       "streamSettings":{"network":"ws","sockopt":{"tcpKeepAliveIdle":60,"tcpKeepAliveInterval":15,
         "tcpUserTimeout":15000,"tcpNoDelay":true,"happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}}},
       "mux":{"enabled":true}},
      {"protocol":"trojan","tag":"out-1","settings":{"servers":[{"address":"203.0.113.2","port":443}]},
       "streamSettings":{"sockopt":$SOCKOPT}},
      {"protocol":"shadowsocks","tag":"out-2","streamSettings":{"sockopt":$SOCKOPT},
       "settings":{"servers":[{"address":"203.0.113.3","port":8388}]}}],
    "routing":{"rules":[
      {"type":"field","inboundTag":["in-0"],"outboundTag":"out-0"},
      {"type":"field","inboundTag":["in-1"],"outboundTag":"out-1"},
      {"type":"field","inboundTag":["in-2"],"outboundTag":"out-2"}]}})"));
  // The caller's nodes are left as they were.
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(M(nodes[i]), before[i]);
}

// With no nodes and no inbounds only the skeleton is left: empty inbounds and rules, and the
// direct outbound alone.
TEST(BuildBatchProbeConfigTest, NoNodes) {
  EXPECT_EQ(M(BuildBatchProbeConfig({}, {})), Canon(R"({
    "log":{"loglevel":"error","access":"none"},"policy":{"levels":{"0":{"handshake":5}}},
    "inbounds":[],"outbounds":[{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[]}})"));
}

// Two nodes but one inbound: only the first node is built, as out-0, and the second is dropped
// without an error.
TEST(BuildBatchProbeConfigTest, NodesWithoutAnInboundAreLeftOut) {
  std::vector<jsonx::Object> nodes = {J(kNodes[1]), J(kNodes[2])};
  EXPECT_EQ(M(BuildBatchProbeConfig(nodes, {{20000, "", ""}})), Canon(R"({
    "log":{"loglevel":"error","access":"none"},"policy":{"levels":{"0":{"handshake":5}}},
    "inbounds":[{"tag":"in-0","protocol":"socks","listen":"127.0.0.1","port":20000,
                 "settings":{"udp":false,"auth":"noauth"}}],
    "outbounds":[{"tag":"direct","protocol":"freedom"},
      {"protocol":"trojan","tag":"out-0","settings":{"servers":[{"address":"203.0.113.2","port":443}]},
       "streamSettings":{"sockopt":$SOCKOPT}}],
    "routing":{"rules":[{"type":"field","inboundTag":["in-0"],"outboundTag":"out-0"}]}})"));
}

// No inbounds or routing are produced. The node becomes the only outbound, its tag "ss" is
// replaced by "proxy", and its string streamSettings is replaced by a sockopt object.
TEST(BuildSingleNodeProbeConfigTest, TheNodeAloneAsProxy) {
  auto node = J(kNodes[2]);
  std::string before = M(node);
  EXPECT_EQ(M(BuildSingleNodeProbeConfig(node)), Canon(R"({
    "log":{"loglevel":"error","access":"none"},"policy":{"levels":{"0":{"handshake":5}}},
    "outbounds":[{"protocol":"shadowsocks","tag":"proxy","streamSettings":{"sockopt":$SOCKOPT},
                  "settings":{"servers":[{"address":"203.0.113.3","port":8388}]}}]})"));
  // The builder must not alter the node it was given.
  EXPECT_EQ(M(node), before);
}

}  // namespace
}  // namespace orv::xconf
