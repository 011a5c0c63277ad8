// The DNS client against unbound: DNS over HTTPS (unbound speaks it over HTTP/2 only) and DNS
// over TCP, each through the instance's routing as "dns-in" and in its "+local" form, which
// leaves the routing out.
#include "core/dns/doh.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/dns/dns.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

TEST(DohUrl, Parts) {
  struct {
    const char* url;
    const char* host;
    const char* authority;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"https://dns.test/dns-query", "dns.test", "dns.test", 443, "/dns-query"},
      {"https://dns.test", "dns.test", "dns.test", 443, "/dns-query"},
      {"https://192.0.2.1:8443/q?x=1", "192.0.2.1", "192.0.2.1:8443", 8443, "/q?x=1"},
      {"https://[2001:db8::1]/dns-query", "2001:db8::1", "[2001:db8::1]", 443, "/dns-query"},
      {"https://[2001:db8::1]:853/", "2001:db8::1", "[2001:db8::1]:853", 853, "/dns-query"},
  };
  for (const auto& c : cases) {
    auto u = ParseDohUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  for (const char* bad : {"https://", "https://:443/", "https://a.test:0/", "https://a.test:x/",
                          "https://[::1/", "dns.test"})
    EXPECT_FALSE(ParseDohUrl(bad).ok()) << bad;
}

// A label of 63 bytes and a TXT value of 250, both patterned: a query and its answer carried
// byte for byte through each front.
std::string LongLabel() {
  std::string s;
  for (int i = 0; i < 63; ++i) s += char('a' + (i * 7) % 26);
  return s;
}
std::string TxtValue() {
  std::string s;
  for (int i = 0; i < 250; ++i) s += char('A' + (i * 11) % 26);
  return s;
}

struct Unbound {
  TempDir dir;
  uint16_t dns = 0, doh = 0;
  std::unique_ptr<Process> proc;
  Unbound() {
    // One CA for the process: the DNS client's TLS context loads the roots once.
    static TempDir ca;
    static bool made = MakeTestCa(ca.path());
    if (!made) return;
    for (const char* f : {"ca.pem", "server.pem", "server.key"})
      WriteFile(dir.path() + "/" + f, ReadFile(ca.path() + "/" + f));
    dns = FreePort();
    doh = FreePort();
    const std::string& d = dir.path();
    WriteFile(d + "/unbound.conf", fmt::format(R"(server:
  interface: 127.0.0.1@{0}
  interface: 127.0.0.1@{1}
  port: {0}
  https-port: {1}
  tls-port: {2}
  tls-service-key: "{3}/server.key"
  tls-service-pem: "{3}/server.pem"
  http-endpoint: "/dns-query"
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{3}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  do-ip6: no
  module-config: "iterator"
  local-zone: "example.test." static
  local-data: "a.example.test. 300 IN A 192.0.2.7"
  local-data: "a.example.test. 300 IN AAAA 2001:db8::7"
  local-data: '{4}.example.test. 300 IN TXT "{5}"'

remote-control:
  control-enable: no
)",
                                               dns, doh, FreePort(), d, LongLabel(), TxtValue()));
    proc = std::make_unique<Process>(
        std::vector<std::string>{"unbound", "-d", "-c", d + "/unbound.conf"}, d + "/unbound.log");
    if (!WaitPort(doh) || !WaitPort(dns)) doh = dns = 0;
  }
};

// An instance whose only outbounds are direct and a blackhole; "dns-in" goes to the one named.
InstancePtr WithServer(const std::string& server, const std::string& dns_out) {
  auto r = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"outbounds":[{{"tag":"direct","protocol":"freedom"}},)"
      R"({{"tag":"block","protocol":"blackhole"}}],)"
      R"("dns":{{"servers":["{}"],"tag":"dns-in","queryStrategy":"UseIP","disableCache":true}},)"
      R"("routing":{{"rules":[{{"type":"field","inboundTag":["dns-in"],"outboundTag":"{}"}}]}}}})",
      server, dns_out));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nullptr;
}

std::string Lookup(const InstancePtr& inst) {
  return RunOn<std::string>([inst]() -> asio::awaitable<std::string> {
    auto r = co_await inst->Dns()->Lookup("a.example.test");
    if (!r.ok()) co_return r.error().message();
    std::string out;
    for (const auto& ip : *r) out += (out.empty() ? "" : " ") + ip.to_string();
    co_return out;
  });
}

TEST(DnsClientServers, DohAndTcpRoutedAndLocal) {
  if (std::system("command -v unbound >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unbound is not installed (scripts/install-deps)";
  Unbound ub;
  ASSERT_NE(ub.doh, 0) << ReadFile(ub.dir.path() + "/unbound.log");
  ::setenv("SSL_CERT_FILE", (ub.dir.path() + "/ca.pem").c_str(), 1);
  std::string doh = fmt::format("https://127.0.0.1:{}/dns-query", ub.doh);
  std::string local_doh = fmt::format("https+local://127.0.0.1:{}/dns-query", ub.doh);
  std::string tcp = fmt::format("tcp://127.0.0.1:{}", ub.dns);
  std::string local_tcp = fmt::format("tcp+local://127.0.0.1:{}", ub.dns);
  const std::string want = "192.0.2.7 2001:db8::7";
  for (const auto& server : {doh, tcp}) {
    // Routed as "dns-in": answered when that goes direct, not when it is blocked.
    auto ok = WithServer(server, "direct");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Lookup(ok), want) << server;
    EXPECT_EQ(Lookup(ok), want) << server << " (a second query, on the same connection for DoH)";
    auto blocked = WithServer(server, "block");
    ASSERT_TRUE(blocked);
    EXPECT_NE(Lookup(blocked), want) << server;
    ok->Close();
    blocked->Close();
  }
  for (const auto& server : {local_doh, local_tcp}) {
    // The local forms do not enter the routing: blocking "dns-in" changes nothing.
    auto inst = WithServer(server, "block");
    ASSERT_TRUE(inst);
    EXPECT_EQ(Lookup(inst), want) << server;
    inst->Close();
  }
}

// DNS over HTTPS verifies against the roots every TLS client of the process shares (those of
// the default places when it connects), not a store of its own made on its first connection.
TEST(DnsClientServers, DohVerifiesAgainstTheSharedRoots) {
  if (std::system("command -v unbound >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unbound is not installed (scripts/install-deps)";
  Unbound ub;
  ASSERT_NE(ub.doh, 0) << ReadFile(ub.dir.path() + "/unbound.log");
  TempDir other;
  ASSERT_TRUE(MakeTestCa(other.path()));
  std::string doh = fmt::format("https://127.0.0.1:{}/dns-query", ub.doh);
  const std::string want = "192.0.2.7 2001:db8::7";
  struct Case {
    const char* roots;
    std::string file;
    bool answered;
  } cases[] = {
      {"the server's CA", ub.dir.path() + "/ca.pem", true},
      {"another CA of the same name", other.path() + "/ca.pem", false},
      {"the server's CA again", ub.dir.path() + "/ca.pem", true},
  };
  for (const Case& c : cases) {
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    auto inst = WithServer(doh, "direct");
    ASSERT_TRUE(inst);
    std::string got = Lookup(inst);
    EXPECT_EQ(got == want, c.answered) << c.roots << ": " << got;
    inst->Close();
  }
  ::setenv("SSL_CERT_FILE", (ub.dir.path() + "/ca.pem").c_str(), 1);
}

// dnsdist as the DNS-over-HTTPS front, unbound behind it over UDP.
struct Dnsdist {
  TempDir dir;
  uint16_t doh = 0;
  std::unique_ptr<Process> proc;
  Dnsdist(const std::string& cert_dir, uint16_t upstream) {
    doh = FreePort();
    const std::string& d = dir.path();
    WriteFile(d + "/dnsdist.conf", fmt::format(R"(
setSecurityPollSuffix("")
setLocal("127.0.0.1:{0}")
addDOHLocal("127.0.0.1:{1}", "{2}/server.pem", "{2}/server.key", "/dns-query")
setACL({{"127.0.0.0/8"}})
newServer({{address="127.0.0.1:{3}", checkName="a.example.test.", checkInterval=1}})
)",
                                               FreePort(), doh, cert_dir, upstream));
    proc = std::make_unique<Process>(
        std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog", "-C",
                                 d + "/dnsdist.conf"},
        d + "/dnsdist.log");
    if (!WaitPort(doh)) doh = 0;
  }
};

// The TXT query for the long name, answered through the instance's DNS client; "" when the
// answer carries the value intact.
std::string TxtThrough(const InstancePtr& inst) {
  return RunOn<std::string>([inst]() -> asio::awaitable<std::string> {
    std::string name = LongLabel() + ".example.test";
    auto q = BuildQuery(0x1234, name, 16);
    if (!q.ok()) co_return q.error().message();
    auto r = co_await inst->Dns()->Exchange(*q);
    if (!r.ok()) co_return r.error().message();
    std::string wire(r->begin(), r->end());
    if (wire.find(LongLabel()) == std::string::npos) co_return "the name is not in the answer";
    if (wire.find(TxtValue()) == std::string::npos) co_return "the TXT value is not intact";
    co_return "";
  });
}

TEST(DohFronts, UnboundAndDnsdist) {
  for (const char* p : {"unbound", "dnsdist"})
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", p).c_str()) != 0)
      GTEST_SKIP() << p << " is not installed (scripts/install-deps)";
  Unbound ub;
  ASSERT_NE(ub.doh, 0) << ReadFile(ub.dir.path() + "/unbound.log");
  Dnsdist dd(ub.dir.path(), ub.dns);
  ASSERT_NE(dd.doh, 0) << ReadFile(dd.dir.path() + "/dnsdist.log");
  ::setenv("SSL_CERT_FILE", (ub.dir.path() + "/ca.pem").c_str(), 1);
  for (uint16_t port : {ub.doh, dd.doh}) {
    auto inst = WithServer(fmt::format("https://127.0.0.1:{}/dns-query", port), "direct");
    ASSERT_TRUE(inst);
    EXPECT_EQ(Lookup(inst), "192.0.2.7 2001:db8::7") << port;
    EXPECT_EQ(TxtThrough(inst), "") << port;
    inst->Close();
  }
}

// A DNS-over-HTTPS upstream that resets every connection: queries that reach the instance's
// DNS outbound get SERVFAIL at once, so the asker moves on instead of waiting out its own
// time-out (a query for another type than A or AAAA got no answer at all).
TEST(DnsOutbound, ResetUpstreamAnswersServfailAtOnce) {
  TcpServer reset([](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  uint16_t socks = FreePort();
  auto r = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks",)"
      R"("listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth","udp":true}}}}],)"
      R"("outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"dns-out","protocol":"dns","settings":{{"nonIPQuery":"skip"}}}}],)"
      R"("dns":{{"servers":["https://127.0.0.1:{}/dns-query"],"disableCache":true}},)"
      R"("routing":{{"rules":[{{"type":"field","port":"53","outboundTag":"dns-out"}}]}}}})",
      socks, reset.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto inst = *r;
  ASSERT_TRUE(inst->Start().ok());
  sockaddr_in relay{};
  int ctl = UdpAssociate(socks, &relay);
  ASSERT_GE(ctl, 0);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeout(u, 3000);
  for (uint16_t qtype : {uint16_t(1), uint16_t(16)}) {
    auto q = BuildQuery(0x4242, "a.example.test", qtype);
    ASSERT_TRUE(q.ok());
    // To a documentation address: the DNS outbound answers, nothing is sent there.
    std::vector<uint8_t> d = {0, 0, 0, 1, 192, 0, 2, 53, 0, 53};
    d.insert(d.end(), q->begin(), q->end());
    auto start = std::chrono::steady_clock::now();
    ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    uint8_t buf[2048];
    ssize_t n = ::recv(u, buf, sizeof buf, 0);
    ASSERT_GT(n, 10 + 12) << "no answer for type " << qtype;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const uint8_t* m = buf + 10;
    EXPECT_EQ(m[0] << 8 | m[1], 0x4242);
    EXPECT_EQ(m[3] & 0x0f, 2) << "type " << qtype << ": rcode " << (m[3] & 0x0f);
  }
  ::close(u);
  ::close(ctl);
  inst->Close();
}

// Upstreams of DNS over HTTPS that fail in each way, reached directly and through a proxy hop
// (as through the tunnel), behind a DNS outbound as the engine writes it (no settings): the
// first query gets SERVFAIL as soon as the exchange fails, and the failing upstream is
// remembered for a few seconds, so the next queries (of any type) are answered at once
// without another connection to it.
TEST(DnsOutbound, FailingUpstreamFailsFastAndIsRemembered) {
  using namespace std::chrono_literals;
  TcpServer reset([](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  TcpServer garbage([](int fd) {
    const char junk[] = "this is not TLS at all\r\n\r\n";
    SendAll(fd, junk, sizeof junk);
  });
  TcpServer ends([](int fd) { ::shutdown(fd, SHUT_WR); });
  uint16_t closed = FreePort();
  // The hop: a SOCKS inbound straight to freedom, in an instance of its own.
  uint16_t hop_port = FreePort();
  auto hop = New(
      fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks",)"
                  R"("listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth"}}}}],)"
                  R"("outbounds":[{{"tag":"direct","protocol":"freedom"}}]}})",
                  hop_port));
  ASSERT_TRUE(hop.ok()) << hop.error().message();
  ASSERT_TRUE((*hop)->Start().ok());
  struct Case {
    const char* name;
    uint16_t port;
    const TcpServer* server;
  } cases[] = {
      {"reset", reset.port(), &reset},
      {"garbage", garbage.port(), &garbage},
      {"ends at once", ends.port(), &ends},
      {"closed port", closed, nullptr},
  };
  for (bool through_hop : {false, true}) {
    for (const Case& c : cases) {
      std::string what = std::string(c.name) + (through_hop ? ", through a proxy" : ", direct");
      uint16_t socks = FreePort();
      auto r = New(fmt::format(
          R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks",)"
          R"("listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth","udp":true}}}}],)"
          R"("outbounds":[{{"tag":"direct","protocol":"freedom"}},)"
          R"({{"tag":"hop","protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}},)"
          R"({{"tag":"dns-out","protocol":"dns"}}],)"
          R"("dns":{{"servers":["https://127.0.0.1:{}/dns-query"],"tag":"dns-in","disableCache":true}},)"
          R"("routing":{{"rules":[{{"type":"field","inboundTag":["dns-in"],"outboundTag":"{}"}},)"
          R"({{"type":"field","port":"53","outboundTag":"dns-out"}}]}}}})",
          socks, hop_port, c.port, through_hop ? "hop" : "direct"));
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto inst = *r;
      ASSERT_TRUE(inst->Start().ok());
      sockaddr_in relay{};
      int ctl = UdpAssociate(socks, &relay);
      ASSERT_GE(ctl, 0);
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      SetTimeout(u, 8000);
      int before = c.server ? c.server->accepted() : 0;
      int n = 0;
      for (uint16_t qtype : {uint16_t(1), uint16_t(16), uint16_t(28), uint16_t(16)}) {
        auto q = BuildQuery(uint16_t(0x4200 + n), "a.example.test", qtype);
        ASSERT_TRUE(q.ok());
        std::vector<uint8_t> d = {0, 0, 0, 1, 192, 0, 2, 53, 0, 53};
        d.insert(d.end(), q->begin(), q->end());
        auto start = std::chrono::steady_clock::now();
        ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        uint8_t buf[2048];
        ssize_t got = ::recv(u, buf, sizeof buf, 0);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_GT(got, 10 + 12) << what << ": no answer for query " << n;
        const uint8_t* m = buf + 10;
        EXPECT_EQ(m[0] << 8 | m[1], 0x4200 + n) << what;
        EXPECT_EQ(m[3] & 0x0f, 2) << what << ", query " << n;
        // The exchange's own limit is 4 s; a failure seen on the wire ends it well before.
        EXPECT_LT(took, 2s) << what << ", query " << n;
        if (n == 0 && c.server) {
          EXPECT_GT(c.server->accepted(), before) << what;
        }
        ++n;
      }
      // Only the first query went to the upstream; the others were answered from memory.
      if (c.server) {
        EXPECT_LE(c.server->accepted(), before + 1) << what;
      }
      ::close(u);
      ::close(ctl);
      inst->Close();
    }
  }
  (*hop)->Close();
}

// A query for another type than A or AAAA that reaches a DNS outbound without settings is
// answered by the instance's resolver (it used to be dropped, and the asker waited for
// nothing).
TEST(DnsOutbound, OtherTypesAreAnsweredByTheResolver) {
  if (std::system("command -v unbound >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unbound is not installed (scripts/install-deps)";
  Unbound ub;
  ASSERT_NE(ub.doh, 0) << ReadFile(ub.dir.path() + "/unbound.log");
  ::setenv("SSL_CERT_FILE", (ub.dir.path() + "/ca.pem").c_str(), 1);
  uint16_t socks = FreePort();
  auto r = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks",)"
      R"("listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth","udp":true}}}}],)"
      R"("outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"dns-out","protocol":"dns"}}],)"
      R"("dns":{{"servers":["https://127.0.0.1:{}/dns-query"],"tag":"dns-in"}},)"
      R"("routing":{{"rules":[{{"type":"field","inboundTag":["dns-in"],"outboundTag":"direct"}},)"
      R"({{"type":"field","port":"53","outboundTag":"dns-out"}}]}}}})",
      socks, ub.doh));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto inst = *r;
  ASSERT_TRUE(inst->Start().ok());
  sockaddr_in relay{};
  int ctl = UdpAssociate(socks, &relay);
  ASSERT_GE(ctl, 0);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeout(u, 8000);
  auto q = BuildQuery(0x5151, LongLabel() + ".example.test", 16);
  ASSERT_TRUE(q.ok());
  std::vector<uint8_t> d = {0, 0, 0, 1, 192, 0, 2, 53, 0, 53};
  d.insert(d.end(), q->begin(), q->end());
  ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  uint8_t buf[4096];
  ssize_t got = ::recv(u, buf, sizeof buf, 0);
  ASSERT_GT(got, 10 + 12) << "no answer to the TXT query";
  std::string wire(reinterpret_cast<char*>(buf) + 10, size_t(got) - 10);
  EXPECT_EQ(uint8_t(wire[0]) << 8 | uint8_t(wire[1]), 0x5151);
  EXPECT_EQ(wire[3] & 0x0f, 0);
  EXPECT_NE(wire.find(TxtValue()), std::string::npos);
  ::close(u);
  ::close(ctl);
  inst->Close();
}

}  // namespace
}  // namespace orv::core
