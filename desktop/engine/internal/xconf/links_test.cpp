#include "xconf/links.h"

#include <gtest/gtest.h>

namespace orv::xconf {
namespace {

using jsonx::Marshal;

TEST(ParseLink, AcceptsAndDecodes) {
  struct Case {
    std::string link, user, host;
    int port;
  };
  const Case cases[] = {
      {"vless://uuid@example.com:443", "uuid", "example.com", 443},
      {"vless://uu%40id:pass@example.com:8443?a=b#name", "uu@id", "example.com", 8443},
      {"trojan://p%20w@[2001:db8::1]:443", "p w", "2001:db8::1", 443},
      {"trojan://pw@192.0.2.1:0443", "pw", "192.0.2.1", 443},
      {"vless://@example.com:1", "", "example.com", 1},
      {"vless://u@ex%61mple.com:65535", "u", "example.com", 65535},
  };
  for (const auto& c : cases) {
    auto l = parseLink(c.link);
    ASSERT_TRUE(l.ok()) << c.link;
    EXPECT_EQ(l->user, c.user) << c.link;
    EXPECT_EQ(l->host, c.host) << c.link;
    EXPECT_EQ(l->port, c.port) << c.link;
  }
}

TEST(ParseLink, Refusals) {
  const char* bad[] = {
      "vless://uuid@example.com",        // no port
      "vless://uuid@example.com:",       // empty port
      "vless://uuid@example.com:0",      // port 0
      "vless://uuid@example.com:65536",  // out of range
      "vless://uuid@example.com:99999999999999999999",
      "vless://example.com:443",        // no user information
      "vless://uuid@:443",              // empty host
      "vless://uu id@example.com:443",  // not RFC 3986
      "vless://uuid@exa mple.com:443",
      "vless://u%zz@example.com:443",     // bad escape in user information
      "vless://u@example.com:443?a=%zz",  // bad escape in the query
      "vless://uuid@[2001:db8::1:443",    // unclosed literal
      "vless:uuid@example.com:443",
      "",
      "#vless://uuid@example.com:443",
      "vless://uuid@192.0.2.1:443x",  // a port that runs on into a name
      "vless://uuid@[2001:db8::1]x:443",
  };
  for (const char* link : bad) {
    auto l = parseLink(link);
    ASSERT_FALSE(l.ok()) << link;
    EXPECT_EQ(l.error().message(), "Ссылка не разобралась");
  }
}

TEST(ParseLink, Query) {
  auto l = parseLink("vless://u@h.example:1?a=1&b=x%20y+z&flag&a=2&K=v&e=&=nokey&m=%41#frag");
  ASSERT_TRUE(l.ok());
  LinkQuery want = {{"a", "2"}, {"b", "x y z"}, {"K", "v"}, {"e", ""}, {"", "nokey"}, {"m", "A"}};
  EXPECT_EQ(l->query, want);
}

TEST(ParseLink, HugeLinkIsRefusedOrParsed) {
  std::string link = "vless://u@example.com:443?x=" + std::string(1 << 20, 'a');
  auto l = parseLink(link);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->query["x"].size(), size_t{1} << 20);
  std::string longHost = "vless://u@" + std::string(1 << 20, 'a') + ":443";
  EXPECT_TRUE(parseLink(longHost).ok());
  EXPECT_FALSE(parseLink("vless://u@h:" + std::string(1 << 20, '9')).ok());
}

TEST(Unescape, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "a b"},   {"%41%42", "AB"}, {"%e2%9c%93", "\xe2\x9c\x93"},
      {"100%", "100%"}, {"%4", "%4"},     {"%zz+", "%zz+"},
      {"", ""},         {"a%2Bb", "a+b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescape(in), want) << in;
  EXPECT_EQ(unescape("%00"), std::string(1, '\0'));
}

TEST(ServerName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"vless://u@h.example:1#My+Server%21", "My Server!"},
      {"vless://u@h.example:1#Bad%zzName", "Bad%zzName"},
      {"vless://u@h.example:1#", "h.example"},
      {"vless://u@h.example:1", "h.example"},
      {"vless://u@[2001:db8::2]:1", "2001:db8::2"},
      {"vless://u@h.example", "h.example"},
      {"not a url", "Server"},
      {"", "Server"},
      {"#", "Server"},
      {"x#%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80", "Сервер"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ServerName(in), want) << in;
}

jsonx::Object SS(const std::string& query, const std::string& host = "h.example") {
  auto l = parseLink("vless://u@" + host + ":443?" + query);
  EXPECT_TRUE(l.ok()) << query;
  return buildStreamSettings(l.ok() ? l->query : LinkQuery{}, host);
}

TEST(StreamSettings, EveryRow) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"({"network":"tcp","security":"none"})"},
      {"type=&security=", R"({"network":"tcp","security":"none"})"},
      {"security=xtls", R"({"network":"tcp","security":"xtls"})"},
      {"security=TLS", R"({"network":"tcp","security":"TLS"})"},
      {"security=tls", R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,)"
                       R"("fingerprint":"chrome","serverName":"h.example"}})"},
      {"security=tls&sni=s.example&fp=firefox&allowInsecure=1&alpn=h2,%20http/1.1,,",
       R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,)"
       R"("alpn":["h2","http/1.1","",""],"fingerprint":"firefox","serverName":"s.example"}})"},
      {"security=tls&allowInsecure=true&fp=",
       R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("fingerprint":"chrome","serverName":"h.example"}})"},
      {"security=reality&type=grpc&serviceName=svc&mode=multi",
       R"({"grpcSettings":{"multiMode":true,"serviceName":"svc"},"network":"grpc",)"
       R"("realitySettings":{"fingerprint":"chrome","publicKey":"","serverName":"h.example",)"
       R"("shortId":"","spiderX":"/"},"security":"reality"})"},
      {"security=reality&pbk=KEY&sid=ab&spx=%2Fx&sni=r.example",
       R"({"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":"KEY",)"
       R"("serverName":"r.example","shortId":"ab","spiderX":"/x"},"security":"reality"})"},
      {"type=grpc&mode=gun",
       R"({"grpcSettings":{"multiMode":false,"serviceName":""},"network":"grpc","security":"none"})"},
      {"type=ws",
       R"({"network":"ws","security":"none","wsSettings":{"headers":{"Host":"h.example"},"path":"/"}})"},
      {"type=ws&path=%2Fws%3Fed%3D2048&host=w.example",
       R"({"network":"ws","security":"none","wsSettings":{"headers":{"Host":"w.example"},)"
       R"("path":"/ws?ed=2048"}})"},
      {"type=xhttp",
       R"({"network":"xhttp","security":"none","xhttpSettings":{"host":"h.example","mode":"auto",)"
       R"("path":"/"}})"},
      {"type=xhttp&path=/p&host=x.example&mode=packet-up",
       R"({"network":"xhttp","security":"none","xhttpSettings":{"host":"x.example",)"
       R"("mode":"packet-up","path":"/p"}})"},
      {"type=httpupgrade&path=/u",
       R"({"httpupgradeSettings":{"host":"h.example","path":"/u"},"network":"httpupgrade",)"
       R"("security":"none"})"},
      {"headerType=http",
       R"({"network":"tcp","security":"none","tcpSettings":{"header":{"request":{"path":["/"]},)"
       R"("type":"http"}}})"},
      {"type=tcp&headerType=http&path=/a",
       R"({"network":"tcp","security":"none","tcpSettings":{"header":{"request":{"path":["/a"]},)"
       R"("type":"http"}}})"},
      {"type=kcp&headerType=http",
       R"({"network":"kcp","security":"none","tcpSettings":{"header":{"request":{"path":["/"]},)"
       R"("type":"http"}}})"},
      {"type=ws&headerType=http",
       R"({"network":"ws","security":"none","wsSettings":{"headers":{"Host":"h.example"},"path":"/"}})"},
      {"headerType=HTTP", R"({"network":"tcp","security":"none"})"},
      {"type=WS", R"({"network":"WS","security":"none"})"},
      {"fp=a&fp=b&security=tls",
       R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,)"
       R"("fingerprint":"b","serverName":"h.example"}})"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(Marshal(SS(q)), want) << q;
}

TEST(Outbounds, VlessAndTrojan) {
  auto v = parseVless("vless://id-1@v.example:443?encryption=&flow=xtls-rprx-vision#n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Marshal(*v),
            R"({"protocol":"vless","settings":{"vnext":[{"address":"v.example","port":443,)"
            R"("users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"id-1"}]}]},)"
            R"("streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})");
  auto v2 = parseVless("vless://id@[2001:db8::1]:8443?encryption=aes&flow=");
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(Marshal(*v2),
            R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":8443,)"
            R"("users":[{"encryption":"aes","id":"id"}]}]},)"
            R"("streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})");
  auto t = parseTrojan("trojan://pa%24s:ignored@t.example:443?security=tls");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(Marshal(*t),
            R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example",)"
            R"("password":"pa$s","port":443}]},"streamSettings":{"network":"tcp",)"
            R"("security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"chrome",)"
            R"("serverName":"t.example"}},"tag":"proxy"})");
  EXPECT_EQ(parseTrojan("trojan://t.example:443").error().message(), "Ссылка не разобралась");
}

// A Trojan link without "security" was built without TLS and never connected: a Trojan
// server always speaks TLS, so no security (or an empty one) means "tls".
TEST(Outbounds, TrojanSecurityDefaultsToTls) {
  struct {
    const char* link;
    const char* security;
    bool tls_settings;
  } cases[] = {
      {"trojan://pw@t.example:443", "tls", true},
      {"trojan://pw@t.example:443?security=", "tls", true},
      {"trojan://pw@t.example:443?type=ws&path=%2Fx", "tls", true},
      {"trojan://pw@t.example:443?security=tls", "tls", true},
      {"trojan://pw@t.example:443?security=none", "none", false},
      {"trojan://pw@t.example:443?security=reality&pbk=k", "reality", false},
  };
  for (const auto& c : cases) {
    auto t = parseTrojan(c.link);
    ASSERT_TRUE(t.ok()) << c.link;
    auto ss = jsonx::GetObj(*t, "streamSettings");
    EXPECT_EQ(jsonx::Str(ss, "security"), c.security) << c.link;
    EXPECT_EQ(jsonx::Has(ss, "tlsSettings"), c.tls_settings) << c.link;
  }
  // A VLESS link keeps "none" as its default.
  EXPECT_EQ(jsonx::Str(jsonx::GetObj(*parseVless("vless://id@v.example:443"), "streamSettings"),
                       "security"),
            "none");
}

TEST(BuildLinkConfig, ShapeAndRefusals) {
  auto c = BuildLinkConfig("trojan://pw@t.example:443#name");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(jsonx::Has(*c, "remarks"));
  EXPECT_EQ(jsonx::Marshal(jsonx::Get(*c, "log")), R"({"loglevel":"warning"})");
  EXPECT_EQ(jsonx::Marshal(jsonx::Get(*c, "inbounds")), "[]");
  auto outs = jsonx::GetArr(*c, "outbounds");
  ASSERT_TRUE(outs);
  ASSERT_EQ(outs->size(), 3u);
  EXPECT_EQ(jsonx::Str(jsonx::Obj((*outs)[0]), "protocol"), "trojan");
  EXPECT_EQ(Marshal((*outs)[1]), R"({"protocol":"freedom","tag":"direct"})");
  EXPECT_EQ(Marshal((*outs)[2]), R"({"protocol":"blackhole","tag":"block"})");

  EXPECT_EQ(BuildLinkConfig("vmess://abcdefghijklmnop").error().message(),
            "Протокол пока не поддержан: vmess://abcd");
  EXPECT_EQ(BuildLinkConfig("ss://x").error().message(), "Протокол пока не поддержан: ss://x");
  EXPECT_EQ(BuildLinkConfig("VLESS://u@h:1").error().message(),
            "Протокол пока не поддержан: VLESS://u@h:");
  EXPECT_EQ(BuildLinkConfig("vless://u@h").error().message(), "Ссылка не разобралась");
}

TEST(IsShareLink, Table) {
  EXPECT_TRUE(isShareLink("vless://"));
  EXPECT_TRUE(isShareLink("trojan://x"));
  EXPECT_FALSE(isShareLink(" vless://x"));
  EXPECT_FALSE(isShareLink("VLESS://x"));
  EXPECT_FALSE(isShareLink("vless:/x"));
  EXPECT_FALSE(isShareLink("vmess://x"));
}

}  // namespace
}  // namespace orv::xconf
