/*
 * Drives the xcore layer end to end: real cores are started on free ports and exercised with curl,
 * raw sockets and helper servers from core/testing, and interop is checked against spawned
 * microsocks and danted processes. The log sink, log level, hook list and default resolver are
 * process-wide, so tests that change them set them back before they end. Counters are read with
 * Eventually because traffic statistics can lag behind the client seeing its data.
 */
#include "xcore/xcore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "core/testing/testing.h"

extern char** environ;

namespace orv::xcore {
namespace {

using namespace orv::core::testing;

// --socks5-hostname makes the proxy resolve the name, and stderr is discarded, so any failure
// shows up as empty output.
std::string Curl(uint16_t socks, const std::string& url, const std::string& auth = "",
                 int* status = nullptr) {
  std::string cmd = "curl -s --max-time 5 --socks5-hostname 127.0.0.1:" + std::to_string(socks);
  if (!auth.empty()) cmd += " --proxy-user " + auth;
  cmd += " " + url + " 2>/dev/null";
  return Run(cmd, status);
}

std::string SocksIn(uint16_t port, const std::string& tag = "socks-in",
                    const std::string& extra = "") {
  // Doubled braces are fmt escapes. extra is placed inside "settings" after the auth field, so it
  // must begin with a comma.
  return fmt::format(
      R"({{"tag":"{}","protocol":"socks","listen":"127.0.0.1","port":{},"settings":{{"udp":true,"auth":"noauth"{}}}}})",
      tag, port, extra);
}

struct LogCapture {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  LogCapture() {
    // The sink is called from core threads, so every access to lines goes through mu, including in
    // the tests that read lines directly.
    SetLogSink([this](std::string_view level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu);
      lines.emplace_back(std::string(level), std::string(text));
    });
  }
  // Clearing the sink on destruction stops later core lines from calling into a freed capture.
  ~LogCapture() { SetLogSink(nullptr); }
  bool Has(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& [lv, t] : lines)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Waits (bounded) until cond holds.
bool Eventually(std::function<bool()> cond) {
  // 300 tries at 10 ms bound the wait to about 3 s; one last check follows the final sleep.
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A peer process from Debian's packages, stopped with the test.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // a[0] is used as a path with no PATH search, so peers are named by absolute path; a failed
    // spawn leaves pid_ at -1 and ok() false.
    if (posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = -1;
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool WaitListening(uint16_t port) {
  // Ready once a plain TCP connect succeeds.
  return Eventually([port] {
    int fd = Connect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

TEST(Core, NameAndVersion) {
  EXPECT_EQ(CoreName(), "tidecore");
  EXPECT_EQ(CoreVersion(), "1.0.0");
  // Version() is built from the numeric parts, and here it matches the version string.
  EXPECT_EQ(Version(), "1.0.0");
}

TEST(Core, CurlThroughSocksToHttp) {
  HttpServer http("hello through the core");
  uint16_t port = FreePort();
  auto inst = Start(
      fmt::format(R"({{"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", SocksIn(port)));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  EXPECT_TRUE(Running(*inst));
  // "localhost" is resolved by the core, since Curl sends the name, not an address.
  EXPECT_EQ(Curl(port, fmt::format("http://localhost:{}/", http.port())), "hello through the core");
  EXPECT_EQ(Curl(port, fmt::format("http://127.0.0.1:{}/x", http.port())),
            "hello through the core");
  Close(*inst);
}

TEST(Core, PasswordInbound) {
  HttpServer http("secret page");
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},"settings":{{"auth":"password","accounts":[{{"user":"u1","pass":"p1"}}]}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
      port));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  std::string url = fmt::format("http://127.0.0.1:{}/", http.port());
  EXPECT_EQ(Curl(port, url, "u1:p1"), "secret page");
  EXPECT_EQ(Curl(port, url, "u1:wrong"), "");
  EXPECT_EQ(Curl(port, url, "u2:p1"), "");
  EXPECT_EQ(Curl(port, url), "");
  // Only the request with the right credentials reaches the server; the three refused ones stop at
  // the inbound.
  EXPECT_EQ(http.requests(), 1);
}

TEST(Core, CloseReleasesPortsAndIsIdempotent) {
  uint16_t port = FreePort();
  std::string cfg =
      fmt::format(R"({{"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", SocksIn(port));
  auto a = Start(cfg);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // A client connection stays open across the close.
  int held = Connect(port);
  ASSERT_GE(held, 0);
  Close(*a);
  Close(*a);
  EXPECT_FALSE(Running(*a));
  // A closed instance reports 0 for any counter.
  EXPECT_EQ(Counter(*a, "inbound>>>socks-in>>>traffic>>>uplink"), 0u);
  auto b = Start(cfg);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(Running(*b));
  ::close(held);
  Close(*b);
  // The null forms treat a missing instance as not running.
  InstancePtr none;
  Close(none);
  EXPECT_FALSE(Running(none));
  EXPECT_EQ(Counter(none, "x"), 0u);
}

TEST(Core, StartErrorsCarryTheirStage) {
  LogCapture logs;
  // Malformed text fails at load, so the error carries the load-stage prefix.
  auto bad = Start("{not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("конфиг ядра: ", 0), 0u) << bad.error().message();

  uint16_t busy = 0;
  int fd = Listen(SOCK_STREAM, &busy);
  // The port is already held by Listen, so create succeeds and start fails when it binds.
  auto taken = Start(
      fmt::format(R"({{"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", SocksIn(busy)));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message().rfind("старт ядра: ", 0), 0u) << taken.error().message();
  ::close(fd);

  // A rule whose ip entry names an external list file is refused at load, not at start.
  auto geo = Start(
      R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[{"ip":["ext:none.dat:x"],"outboundTag":"nope"}]}})");
  ASSERT_FALSE(geo.ok());
  EXPECT_EQ(geo.error().message().rfind("конфиг ядра: ", 0), 0u) << geo.error().message();

  // The engine's log still receives core lines after the failures.
  SetLogLevel("warning");
  core::Log(core::Severity::kWarning, "still routed");
  EXPECT_TRUE(logs.Has("still routed"));
}

Status ValidateText(std::string_view text) {
  auto tree = jsonx::ParseObject(text);
  if (!tree.ok()) return tree.error();
  return ValidateConfig(*tree);
}

TEST(Core, ValidateConfigRefusesWhatTheCoreCannotRun) {
  struct Case {
    std::string outbound;
    // Each refused case names the text that must appear in the core's message.
    std::string want;  // "" means accepted
  } cases[] = {
      {R"({"protocol":"freedom"})", ""},
      {R"({"protocol":"socks","settings":{"servers":[{"address":"192.0.2.1","port":1080}]},"streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15,"tcpUserTimeout":15000,"tcpNoDelay":true,"happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}}},"mux":{"enabled":false}})",
       ""},
      {R"({"protocol":"wireguard","settings":{}})", "unsupported outbound protocol \"wireguard\""},
      {R"({"protocol":"hysteria"})", "unsupported outbound protocol \"hysteria\""},
      {R"({"protocol":"socks","settings":{"servers":[{"address":"a","port":1}]},"streamSettings":{"network":"ws"}})",
       "unsupported transport \"ws\""},
      {R"({"protocol":"socks","settings":{"servers":[{"address":"a","port":1}]},"streamSettings":{"security":"tls"}})",
       "unsupported security \"tls\""},
      {R"({"protocol":"socks","settings":{"servers":[{"address":"a","port":1}]},"mux":{"enabled":true}})",
       ""},
      {R"({"protocol":"freedom","settings":{"fragment":{"packets":"tlshello"}}})",
       "outbounds[0].settings.fragment"},
      {R"({"protocol":"freedom","proxySettings":{"tag":"x"}})", "proxySettings"},
  };
  uint16_t busy = 0;
  // The busy port would make Start fail; validation must still accept the good cases.
  int fd = Listen(SOCK_STREAM, &busy);
  for (const auto& c : cases) {
    // Validation binds nothing, so a busy port does not matter.
    std::string cfg =
        fmt::format(R"({{"inbounds":[{}],"outbounds":[{}]}})", SocksIn(busy), c.outbound);
    Status s = ValidateText(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.outbound << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.outbound;
      EXPECT_NE(s.error().message().find(c.want), std::string::npos)
          << c.want << " in " << s.error().message();
      // ValidateConfig passes the core's message on without the load-stage prefix that Start adds.
      EXPECT_EQ(s.error().message().find("конфиг"), std::string::npos);
    }
  }
  ::close(fd);
  // Inbound protocols are checked as well as outbound ones.
  Status in = ValidateText(R"({"inbounds":[{"tag":"api","protocol":"dokodemo-door","port":1}]})");
  ASSERT_FALSE(in.ok());
  EXPECT_NE(in.error().message().find("unsupported inbound protocol \"dokodemo-door\""),
            std::string::npos)
      << in.error().message();
}

// Domain lists beside the tree: a list's fault is the configuration's, named by the list; a
// rule naming a list that was not handed over is refused; a good list loads.
TEST(Core, DomainSetsBesideTheTree) {
  auto tree = jsonx::ParseObject(
      R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ruleTag":"orv-direct-domain","domainSet":"orv-direct-domain","outboundTag":"d"}]}})");
  ASSERT_TRUE(tree.ok());
  auto list = [](std::vector<std::string> v) {
    return std::make_shared<const std::vector<std::string>>(std::move(v));
  };
  // A rule's domainSet has to be handed over beside the tree; here it is, and the configuration
  // validates.
  EXPECT_TRUE(ValidateConfig(*tree, {{"orv-direct-domain", list({"domain:a.test"})}}).ok());
  Status missing = ValidateConfig(*tree);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no domain set \"orv-direct-domain\""),
            std::string::npos)
      << missing.error().message();
  // "regexp:(" does not compile, so the list fails and the error carries both the load prefix and
  // the list's name.
  auto bad = Start(*tree, {{"orv-direct-domain", list({"domain:a.test", "regexp:("})}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("конфиг ядра: orv-direct-domain: ", 0), 0u)
      << bad.error().message();
}

TEST(Core, CountersAreByteExact) {
  EchoServer echo;
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"stats":{{}},"policy":{{"system":{{"statsInboundUplink":true,"statsInboundDownlink":true,"statsOutboundUplink":true,"statsOutboundDownlink":true}}}},"inbounds":[{}],"outbounds":[{{"tag":"direct","protocol":"freedom"}}]}})",
      SocksIn(port)));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  int fd = SocksConnect(port, "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  // 12345 bytes and then 100 more are echoed back, so each direction on both sides should total
  // 12445.
  std::string up(12345, 'x');
  ASSERT_TRUE(SendAll(fd, up.data(), up.size()));
  EXPECT_EQ(RecvN(fd, up.size()).size(), up.size());
  std::string more(100, 'y');
  ASSERT_TRUE(SendAll(fd, more.data(), more.size()));
  EXPECT_EQ(RecvN(fd, more.size()), more);
  ::close(fd);
  for (const char* name :
       {"inbound>>>socks-in>>>traffic>>>uplink", "inbound>>>socks-in>>>traffic>>>downlink",
        "outbound>>>direct>>>traffic>>>uplink", "outbound>>>direct>>>traffic>>>downlink"}) {
    // Polled, since the counters may still lag after the client has read its echo.
    EXPECT_TRUE(Eventually([&] { return Counter(*inst, name) == 12445u; }))
        << name << " = " << Counter(*inst, name);
  }
  // A name that no inbound has reads 0.
  EXPECT_EQ(Counter(*inst, "inbound>>>other>>>traffic>>>uplink"), 0u);
}

TEST(Core, RoutingRulesChooseOutbounds) {
  HttpServer http("routed");
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"stats":{{}},"policy":{{"system":{{"statsOutboundDownlink":true}}}},"inbounds":[{}],
          "outbounds":[{{"tag":"a","protocol":"freedom"}},{{"tag":"b","protocol":"freedom"}},{{"tag":"block","protocol":"blackhole"}}],
          "routing":{{"rules":[
            {{"type":"field","domain":["domain:blocked.test"],"outboundTag":"block"}},
            {{"type":"field","domain":["full:localhost"],"port":"{}","network":"tcp","outboundTag":"b"}},
            {{"type":"field","ip":["10.0.0.0/8"],"outboundTag":"block"}}]}}}})",
      SocksIn(port), http.port()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto a = [&] { return Counter(*inst, "outbound>>>a>>>traffic>>>downlink"); };
  auto b = [&] { return Counter(*inst, "outbound>>>b>>>traffic>>>downlink"); };
  // localhost on the server's port over TCP matches the second rule, so outbound b carries it.
  EXPECT_EQ(Curl(port, fmt::format("http://localhost:{}/", http.port())), "routed");
  EXPECT_TRUE(Eventually([&] { return b() > 0; }));
  EXPECT_EQ(a(), 0u);
  // The bare address matches no rule and lands on a, the first outbound.
  EXPECT_EQ(Curl(port, fmt::format("http://127.0.0.1:{}/", http.port())), "routed");
  EXPECT_TRUE(Eventually([&] { return a() > 0; }));
  int before = http.requests();
  // Both requests match a block rule, so the HTTP server's request count must not move.
  EXPECT_EQ(Curl(port, "http://www.blocked.test/"), "");
  EXPECT_EQ(Curl(port, "http://10.1.2.3/"), "");
  EXPECT_EQ(http.requests(), before);
}

TEST(Core, SniffedHostRoutesWithRouteOnly) {
  HttpServer http("sniffed");
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"stats":{{}},"policy":{{"system":{{"statsOutboundDownlink":true}}}},
          "inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},
                        "sniffing":{{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}}}}],
          "outbounds":[{{"tag":"a","protocol":"freedom"}},{{"tag":"b","protocol":"freedom"}}],
          "routing":{{"rules":[{{"domain":["full:site.test"],"protocol":["http"],"outboundTag":"b"}}]}}}})",
      port));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // The target stays the address (route only); the Host header picks the outbound.
  std::string out = orv::core::testing::Run(fmt::format(
      "curl -s --max-time 5 --socks5 127.0.0.1:{} -H 'Host: site.test' http://127.0.0.1:{}/", port,
      http.port()));
  EXPECT_EQ(out, "sniffed");
  EXPECT_TRUE(Eventually([&] { return Counter(*inst, "outbound>>>b>>>traffic>>>downlink") > 0; }));
  EXPECT_EQ(Counter(*inst, "outbound>>>a>>>traffic>>>downlink"), 0u);
}

TEST(Core, HandshakeTimeLimit) {
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"policy":{{"levels":{{"0":{{"handshake":1}}}}}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})",
      SocksIn(port)));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // One byte opens a SOCKS5 greeting and the method list never follows.
  SendAll(fd, "\x05", 1);  // a greeting that never completes
  auto t0 = std::chrono::steady_clock::now();
  char b;
  ssize_t n = ::recv(fd, &b, 1, 0);  // the receive limit of Connect is 5 s
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(n, 0);
  // A close under 4 s comes from the core's 1 s limit, not from Connect's 5 s receive limit.
  EXPECT_LT(waited, std::chrono::seconds(4));
  ::close(fd);
}

TEST(Core, BalancerPicksByTagPrefix) {
  HttpServer http("balanced");
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"stats":{{}},"policy":{{"system":{{"statsOutboundDownlink":true}}}},"inbounds":[{}],
          "outbounds":[{{"tag":"block","protocol":"blackhole"}},{{"tag":"node-1","protocol":"freedom"}},{{"tag":"node-2","protocol":"freedom"}}],
          "routing":{{"balancers":[{{"tag":"bal","selector":["node-"],"strategy":{{"type":"roundRobin"}}}}],
                      "rules":[{{"type":"field","network":"tcp,udp","balancerTag":"bal"}}]}}}})",
      SocksIn(port)));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // Four round-robin requests, so both nodes should carry at least one.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Curl(port, fmt::format("http://127.0.0.1:{}/", http.port())), "balanced");
  EXPECT_TRUE(Eventually([&] {
    return Counter(*inst, "outbound>>>node-1>>>traffic>>>downlink") > 0 &&
           Counter(*inst, "outbound>>>node-2>>>traffic>>>downlink") > 0;
  }));
}

// UDP ASSOCIATE by hand: returns the relay port, keeps the control connection in *ctl.
uint16_t Associate(uint16_t proxy, int* ctl) {
  // Sends a no-auth greeting (version 5, one method, method 0) and expects the reply version 5,
  // method 0.
  int fd = Connect(proxy);
  SendAll(fd, "\x05\x01\x00", 3);
  if (RecvN(fd, 2) != std::string("\x05\x00", 2)) return 0;
  // UDP ASSOCIATE with an IPv4 address and port of all zeros, meaning the client's source is not
  // announced.
  SendAll(fd, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::string r = RecvN(fd, 10);
  if (r.size() != 10 || r[1] != 0) return 0;
  *ctl = fd;
  // The reply's last two bytes are the relay port in network order.
  return uint16_t(uint8_t(r[8]) << 8 | uint8_t(r[9]));
}

std::string UdpVia(uint16_t relay, uint16_t target, const std::string& payload,
                   std::string* from = nullptr) {
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(relay);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string pkt("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  pkt += char(target >> 8);
  pkt += char(target & 0xff);
  pkt += payload;
  std::string out;
  // Up to three sends with a 2 s wait each, to cover a lost datagram.
  for (int attempt = 0; attempt < 3 && out.empty(); ++attempt) {
    ::sendto(u, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (!Readable(u, 2000)) continue;
    char buf[65536];
    ssize_t n = ::recv(u, buf, sizeof buf, 0);
    if (n >= 10) {
      // The 10-byte header of the reply is stripped; *from keeps it so the caller can check the
      // reported source.
      out.assign(buf + 10, size_t(n) - 10);
      if (from) *from = std::string(buf, 10);
    }
  }
  ::close(u);
  return out;
}

TEST(Core, UdpAssociateDirectAndThroughSocksOutbound) {
  UdpServer echo([](const std::string& d) { return "echo:" + d; });
  uint16_t pa = FreePort();
  auto a = Start(fmt::format(R"({{"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})",
                             SocksIn(pa, "a-in")));
  ASSERT_TRUE(a.ok()) << a.error().message();
  int ctl = -1;
  uint16_t relay = Associate(pa, &ctl);
  ASSERT_NE(relay, 0);
  std::string from;
  EXPECT_EQ(UdpVia(relay, echo.port(), "ping", &from), "echo:ping");
  EXPECT_EQ(from.substr(3, 5), std::string("\x01\x7f\x00\x00\x01", 5));
  ::close(ctl);

  // Chained: our SOCKS client outbound (with password) asks the first core for UDP too.
  uint16_t pb = FreePort();
  // Core b's SOCKS outbound points at core a, so b's UDP associate reaches the echo server through
  // a's relay.
  auto b = Start(fmt::format(
      R"({{"inbounds":[{}],"outbounds":[{{"tag":"up","protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"users":[{{"user":"","pass":""}}]}}]}},"streamSettings":{{"sockopt":{{"tcpKeepAliveIdle":30,"tcpNoDelay":true,"tcpUserTimeout":15000}}}}}}]}})",
      SocksIn(pb, "b-in"), pa));
  ASSERT_TRUE(b.ok()) << b.error().message();
  relay = Associate(pb, &ctl);
  ASSERT_NE(relay, 0);
  EXPECT_EQ(UdpVia(relay, echo.port(), "chain"), "echo:chain");
  ::close(ctl);
}

TEST(Core, SocksOutboundInteropWithMicrosocks) {
  HttpServer http("via microsocks");
  uint16_t ms = FreePort();
  // microsocks is started with a username and password, so the outbound's credentials are
  // exercised.
  Peer peer(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms), "-u", "mu", "-P", "mp"});
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(WaitListening(ms));
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"inbounds":[{}],"outbounds":[{{"protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"users":[{{"user":"mu","pass":"mp"}}]}}]}}}}]}})",
      SocksIn(port), ms));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  EXPECT_EQ(Curl(port, fmt::format("http://localhost:{}/", http.port())), "via microsocks");
}

TEST(Core, SocksOutboundUdpInteropWithDante) {
  UdpServer echo([](const std::string& d) { return "dante:" + d; });
  uint16_t dp = FreePort();
  std::string conf = fmt::format("/tmp/orv-core-danted-{}.conf", ::getpid());
  {
    std::ofstream f(conf);
    // Lets loopback clients connect and associate for UDP and lets replies come back to loopback;
    // the file name includes the pid so parallel runs do not clash.
    f << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dp
      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
         "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n"
         "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
  }
  Peer peer({"/usr/sbin/danted", "-f", conf, "-N", "1"});
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(WaitListening(dp));
  uint16_t port = FreePort();
  auto inst = Start(fmt::format(
      R"({{"inbounds":[{}],"outbounds":[{{"protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}}]}})",
      SocksIn(port), dp));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  int ctl = -1;
  uint16_t relay = Associate(port, &ctl);
  ASSERT_NE(relay, 0);
  EXPECT_EQ(UdpVia(relay, echo.port(), "hi"), "dante:hi");
  ::close(ctl);
  std::remove(conf.c_str());
}

TEST(Core, DnsClientResolvesThroughRoutingAndDnsOutboundAnswers) {
  HttpServer http("named");
  core::testing::DnsServer dns(std::map<std::string, std::string>{{"web.test", "127.0.0.1"}});
  uint16_t port = FreePort();
  // The core's own DNS queries go direct, port-53 traffic goes to dns-out, and a block rule sits
  // on the port after the DNS server's.
  auto inst = Start(fmt::format(
      R"({{"inbounds":[{}],
          "outbounds":[{{"tag":"direct","protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}},{{"tag":"dns-out","protocol":"dns"}},{{"tag":"block","protocol":"blackhole"}}],
          "dns":{{"servers":["127.0.0.1:{}"],"queryStrategy":"UseIPv4","tag":"dns-in"}},
          "routing":{{"rules":[{{"inboundTag":["dns-in"],"outboundTag":"direct"}},{{"port":53,"outboundTag":"dns-out"}},
                               {{"type":"field","ip":["127.0.0.0/8"],"port":"{}","outboundTag":"block"}}]}}}})",
      SocksIn(port), dns.port(), dns.port() + 1));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  EXPECT_EQ(Curl(port, fmt::format("http://web.test:{}/", http.port())), "named");
  int asked = dns.count();
  EXPECT_GE(asked, 1);
  EXPECT_EQ(Curl(port, fmt::format("http://web.test:{}/", http.port())), "named");
  // The second request is answered from the cache, so the DNS server sees no new query.
  EXPECT_EQ(dns.count(), asked);  // cached

  // A query sent to port 53 through the inbound is answered by the core's resolver.
  int ctl = -1;
  uint16_t relay = Associate(port, &ctl);
  ASSERT_NE(relay, 0);
  auto q = core::BuildQuery(0x4242, "web.test", core::kTypeA);
  ASSERT_TRUE(q.ok());
  // Sent through the UDP relay to port 53, the query matches the dns-out rule and is answered by
  // the core's resolver.
  std::string ans = UdpVia(relay, 53, std::string(q->begin(), q->end()));
  auto rep = core::ParseReply(std::vector<uint8_t>(ans.begin(), ans.end()), core::kTypeA);
  ASSERT_TRUE(rep.ok()) << rep.error().message();
  // The reply keeps the query's id.
  EXPECT_EQ(rep->id, 0x4242);
  ASSERT_EQ(rep->ips.size(), 1u);
  EXPECT_EQ(rep->ips[0].to_string(), "127.0.0.1");
  ::close(ctl);
}

TEST(Bridge, HandsConnectionsToTheProxyCore) {
  LogCapture logs;
  // The bridge logs its refusals at info level, so the threshold is raised to see them.
  SetLogLevel("info");
  HttpServer http("bridged");
  uint16_t pp = FreePort();
  auto proxy = Start(fmt::format(
      R"({{"stats":{{}},"policy":{{"system":{{"statsInboundDownlink":true}}}},"inbounds":[{}],"outbounds":[{{"tag":"direct","protocol":"freedom"}}]}})",
      SocksIn(pp, "socks-in")));
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  // The stand-in TUN core's SOCKS outbound points at a dead port: only the bridge can carry.
  uint16_t dead = FreePort();
  uint16_t tp = FreePort();
  auto tun = Start(fmt::format(
      R"({{"stats":{{}},"policy":{{"system":{{"statsInboundUplink":true,"statsInboundDownlink":true}}}},"inbounds":[{}],
          "outbounds":[{{"tag":"proxy-core","protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"users":[{{"user":"","pass":""}}]}}]}}}},{{"tag":"block","protocol":"blackhole"}}]}})",
      SocksIn(tp, "tun-in"), dead));
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  std::string url = fmt::format("http://127.0.0.1:{}/", http.port());
  EXPECT_EQ(Curl(tp, url), "");

  auto missing = InstallBridge(*tun, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no outbound nope");
  // Installed with no target, so the next request fails and logs "bridge: no proxy core".
  auto b = InstallBridge(*tun, "proxy-core");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->Tag(), "proxy-core");

  EXPECT_EQ(Curl(tp, url), "");
  EXPECT_TRUE(Eventually([&] { return logs.Has("bridge: no proxy core"); }));

  auto target = std::make_shared<BridgeTarget>();
  target->Core = *proxy;
  target->InboundTag = "socks-in";
  target->Sniffing = true;
  target->DestOverride = {"http", "tls", "quic"};
  (*b)->Set(target);
  EXPECT_EQ(Curl(tp, url), "bridged");
  EXPECT_TRUE(
      Eventually([&] { return Counter(*proxy, "inbound>>>socks-in>>>traffic>>>downlink") > 0; }));
  EXPECT_GT(Counter(*tun, "inbound>>>tun-in>>>traffic>>>downlink"), 0u);

  Close(*proxy);
  // With the proxy closed the target is still set, but Prepare finds it down.
  EXPECT_EQ(Curl(tp, url), "");
  EXPECT_TRUE(Eventually([&] { return logs.Has("bridge: proxy core is down"); }));
  Close(*tun);
  auto stopped = InstallBridge(*tun, "proxy-core");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "core is not running");
  // Restored because the level is process-wide.
  SetLogLevel("warning");
}

TEST(Log, LevelsAndUrlScrubbing) {
  LogCapture logs;
  // Start re-registers the handler; the LogCapture sink set just before is kept.
  auto inst = Start(R"({"outbounds":[{"protocol":"freedom"}]})");  // re-registers the handler
  ASSERT_TRUE(inst.ok());
  // The empty word falls back to warning: the warning and error lines pass, while the info line
  // and the access line do not.
  SetLogLevel("");
  core::Log(core::Severity::kWarning, "fetch https://sub.example.test/path?token=abc&x=1 failed");
  core::Log(core::Severity::kInfo, "an info line");
  core::Log(core::Severity::kError, "HTTP://A.TEST/x broke");
  core::AccessLog("from 127.0.0.1:1 accepted tcp:x:1");
  SetLogLevel("info");
  // Debug (4) is above the info threshold (3) and is dropped; under "debug" it passes with the
  // "info" label.
  core::Log(core::Severity::kDebug, "debug dropped");
  SetLogLevel("debug");
  core::Log(core::Severity::kDebug, "debug shown");
  SetLogLevel("warning");
  std::lock_guard<std::mutex> l(logs.mu);
  std::vector<std::pair<std::string, std::string>> want = {
      {"warning", "fetch <url> failed"}, {"error", "<url> broke"}, {"info", "debug shown"}};
  // The error line's uppercase scheme is scrubbed as well, since the pattern ignores case.
  EXPECT_EQ(logs.lines, want);
}

TEST(Hooks, MarkResetAndBoundControl) {
  // Starts from an empty hook list, so an earlier test's hooks cannot leak in.
  ControllersReset(0);
  EXPECT_EQ(ControllersMark(), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With no hooks the call succeeds.
  EXPECT_TRUE(BoundControl("tcp", "127.0.0.1:1", fd).ok());
  std::vector<std::string> calls;
  std::mutex mu;
  RegisterController([&](std::string_view net, std::string_view addr, int) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(fmt::format("1 {} {}", net, addr));
    return OkStatus();
  });
  int mark = ControllersMark();
  EXPECT_EQ(mark, 1);
  RegisterController([&](std::string_view, std::string_view addr, int) -> Status {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("2");
    // Refuses any address containing ":9", so the chain stops here and hook 3 never runs.
    if (addr.find(":9") != std::string_view::npos) return Error("hook refused");
    return OkStatus();
  });
  RegisterController([&](std::string_view, std::string_view, int) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("3");
    return OkStatus();
  });
  EXPECT_EQ(ControllersMark(), 3);
  // Out-of-range marks, too high or negative, leave the list alone.
  ControllersReset(7);
  ControllersReset(-1);
  EXPECT_EQ(ControllersMark(), 3);
  Status s = BoundControl("tcp", "127.0.0.1:9", fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "hook refused");
  EXPECT_EQ(calls, (std::vector<std::string>{"1 tcp 127.0.0.1:9", "2"}));
  ::close(fd);

  // The engine's dialer and the core's dialers both run the hooks.
  calls.clear();
  EchoServer echo;
  auto conn =
      MakeDialer(std::chrono::seconds(2)).Dial("tcp", fmt::format("127.0.0.1:{}", echo.port()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ::close(*conn);
  EXPECT_EQ(calls.front(), fmt::format("1 tcp 127.0.0.1:{}", echo.port()));
  auto refused = MakeDialer(std::chrono::seconds(2)).Dial("tcp", "127.0.0.1:9");
  ASSERT_FALSE(refused.ok());
  // The hook's refusal comes back as it is, and connect is never tried.
  EXPECT_EQ(refused.error().message(), "hook refused");

  calls.clear();
  uint16_t port = FreePort();
  auto inst = Start(
      fmt::format(R"({{"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", SocksIn(port)));
  ASSERT_TRUE(inst.ok());
  // The freedom outbound's own dial also goes through the hooks.
  int c = SocksConnect(port, "127.0.0.1", echo.port());
  ASSERT_GE(c, 0);
  SendAll(c, "x", 1);
  EXPECT_EQ(RecvN(c, 1), "x");
  ::close(c);
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), fmt::format("1 tcp 127.0.0.1:{}", echo.port()));
  }
  // Cutting back to the mark removes hooks 2 and 3; the final reset also drops hook 1, whose
  // captures are locals of this test.
  ControllersReset(mark);
  EXPECT_EQ(ControllersMark(), 1);
  ControllersReset(0);
}

TEST(Dialer, TimesOutAndRefusesBadInput) {
  // Unknown network, then an address with no port.
  EXPECT_FALSE(MakeDialer(std::chrono::seconds(1)).Dial("sctp", "127.0.0.1:1").ok());
  EXPECT_FALSE(MakeDialer(std::chrono::seconds(1)).Dial("tcp", "127.0.0.1").ok());
  auto closed =
      MakeDialer(std::chrono::seconds(1)).Dial("tcp", fmt::format("127.0.0.1:{}", FreePort()));
  EXPECT_FALSE(closed.ok());
  // A UDP connect sends nothing, so it succeeds with no server on the port.
  auto u = MakeDialer(std::chrono::seconds(1)).Dial("udp", "127.0.0.1:53");
  ASSERT_TRUE(u.ok());
  ::close(*u);
}

// The process resolver is one object for as long as it is installed: an override asks whether
// the default is still the one it put there before it takes it back.
TEST(Resolver, DefaultKeepsItsIdentity) {
  ResolverPtr before = DefaultResolver();
  ASSERT_TRUE(before);
  // Asking twice gives the same face, since FaceOf reuses it while it is held.
  EXPECT_EQ(DefaultResolver(), before);
  ResolverPtr mine =
      NewResolver([](std::string_view) -> Result<int> { return Error("no server"); });
  ResolverPtr previous = SetDefaultResolver(mine);
  EXPECT_EQ(previous, before);
  EXPECT_EQ(DefaultResolver(), mine);
  EXPECT_EQ(DefaultResolver(), mine);
  // Installing the previous resolver returns mine, and the default is before again: both wrappings
  // are undone to their original objects.
  EXPECT_EQ(SetDefaultResolver(previous), mine);
  EXPECT_EQ(DefaultResolver(), before);
  EXPECT_NE(DefaultResolver(), mine);
}

}  // namespace
}  // namespace orv::xcore
