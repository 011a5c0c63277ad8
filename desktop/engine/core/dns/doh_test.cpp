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

struct Unbound {
  TempDir dir;
  uint16_t dns = 0, doh = 0;
  std::unique_ptr<Process> proc;
  Unbound() {
    if (!MakeTestCa(dir.path())) return;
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
remote-control:
  control-enable: no
)",
                                               dns, doh, FreePort(), d));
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

}  // namespace
}  // namespace orv::core
