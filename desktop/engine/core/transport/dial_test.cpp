// What a transport's TLS dial offers, the agent its requests name, and how its failures are
// reported. The stories: gRPC and xhttp over TLS sent libssl's default hello whatever
// "fingerprint" said, and always offered only "h2"; WebSocket links with "h2,http/1.1" let a server
// pick h2, which cannot carry an upgrade; a tunnel that failed in its handshake was logged only at
// Info.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>

#include "core/core.h"
#include "core/testing/fronts.h"
#include "core/testing/testing.h"
#include "core/transport/tls13/hello.h"

namespace orv::core {
namespace {

using namespace testing;

// Keeps the first TLS record of each connection, then closes it.
class HelloCatcher {
 public:
  HelloCatcher()
      : srv_([this](int fd) {
          SetTimeout(fd, 3000);
          std::string rec = RecvN(fd, 5);
          if (rec.size() < 5) return;
          size_t n = size_t(uint8_t(rec[3])) << 8 | uint8_t(rec[4]);
          rec += RecvN(fd, n);
          std::lock_guard<std::mutex> l(mu_);
          hellos_.push_back(rec);
        }) {}
  uint16_t port() const { return srv_.port(); }
  std::vector<std::string> hellos() {
    std::lock_guard<std::mutex> l(mu_);
    return hellos_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> hellos_;
  TcpServer srv_;
};

struct Hello {
  std::vector<std::string> alpn;
  size_t ciphers = 0;
  bool grease = false;
  bool ok = false;
};

Hello ParseHello(const std::string& r) {
  Hello h;
  auto u8 = [&](size_t i) { return i < r.size() ? uint8_t(r[i]) : 0; };
  auto u16 = [&](size_t i) { return size_t(u8(i)) << 8 | u8(i + 1); };
  if (u8(0) != 22 || u8(5) != 1) return h;
  size_t p = 5 + 4 + 2 + 32;
  p += 1 + u8(p);
  size_t cs = u16(p);
  for (size_t i = 0; i < cs; i += 2) {
    size_t c = u16(p + 2 + i);
    if ((c & 0x0f0f) == 0x0a0a) h.grease = true;
  }
  h.ciphers = cs / 2;
  p += 2 + cs;
  p += 1 + u8(p);
  size_t end = p + 2 + u16(p);
  p += 2;
  while (p + 4 <= end && end <= r.size()) {
    size_t type = u16(p), len = u16(p + 2);
    if (type == 16) {
      size_t q = p + 6, qe = p + 4 + len;
      while (q < qe) {
        size_t n = u8(q);
        h.alpn.push_back(r.substr(q + 1, n));
        q += 1 + n;
      }
    }
    p += 4 + len;
  }
  h.ok = p == end;
  return h;
}

struct Client {
  InstancePtr inst;
  uint16_t socks = 0;
  explicit Client(const std::string& outbound, const char* level = "warning") {
    socks = FreePort();
    auto r = New(fmt::format(
        R"({{"log":{{"loglevel":"{}"}},"inbounds":[{{"protocol":"socks","listen":"127.0.0.1",)"
        R"("port":{},"settings":{{"auth":"noauth"}}}}],"outbounds":[{}]}})",
        level, socks, outbound));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return;
    inst = *r;
    EXPECT_TRUE(inst->Start().ok());
  }
  ~Client() {
    if (inst) inst->Close();
  }
};

std::string Vless(uint16_t port, const std::string& stream, const char* tag = "proxy") {
  return fmt::format(
      R"({{"tag":"{}","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},)"
      R"("users":[{{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}}]}}]}},)"
      R"("streamSettings":{{{}}}}})",
      tag, port, stream);
}

std::string Stream(const std::string& network, const std::string& tls) {
  std::string settings;
  if (network == "grpc") settings = R"(,"grpcSettings":{"serviceName":"svc"})";
  if (network == "xhttp") settings = R"(,"xhttpSettings":{"path":"/x"})";
  if (network == "ws") settings = R"(,"wsSettings":{"path":"/ws"})";
  if (network == "httpupgrade") settings = R"(,"httpupgradeSettings":{"path":"/up"})";
  return fmt::format(
      R"("network":"{}"{},"security":"tls","tlsSettings":{{"serverName":"server.test"{}}})",
      network, settings, tls);
}

TEST(TransportHello, AlpnAndShapePerTransport) {
  struct {
    const char* network;
    const char* tls;  // members added to tlsSettings
    std::vector<std::string> alpn;
    bool browser;  // the browser-shaped client (GREASE, a browser's cipher list)
  } cases[] = {
      {"grpc", R"(,"fingerprint":"chrome")", {"h2"}, true},
      {"grpc", R"(,"fingerprint":"chrome","alpn":["h2","http/1.1"])", {"h2", "http/1.1"}, true},
      {"grpc", R"(,"alpn":["http/1.1"])", {"h2", "http/1.1"}, false},
      {"xhttp", R"(,"fingerprint":"chrome")", {"h2", "http/1.1"}, true},
      {"xhttp", R"(,"fingerprint":"chrome","alpn":"http/1.1")", {"http/1.1"}, true},
      {"xhttp", R"(,"alpn":["h2","http/1.1"])", {"h2", "http/1.1"}, false},
      {"xhttp", R"(,"fingerprint":"firefox","alpn":["h2"])", {"h2"}, false},
      {"ws", R"(,"fingerprint":"chrome","alpn":"h2,http/1.1")", {"http/1.1"}, true},
      {"ws", R"(,"alpn":["h2","http/1.1"])", {"http/1.1"}, false},
      {"httpupgrade", R"(,"fingerprint":"chrome","alpn":["h2"])", {"http/1.1"}, true},
      {"httpupgrade", R"()", {"http/1.1"}, false},
  };
  HttpServer http;
  for (const auto& k : cases) {
    std::string what = fmt::format("{} {}", k.network, k.tls);
    HelloCatcher catcher;
    Client c(Vless(catcher.port(), Stream(k.network, k.tls)));
    ASSERT_TRUE(c.inst) << what;
    EXPECT_NE(HttpThrough(c.socks, http.port(), 10), "") << what;
    auto hellos = catcher.hellos();
    ASSERT_FALSE(hellos.empty()) << what;
    Hello h = ParseHello(hellos[0]);
    ASSERT_TRUE(h.ok) << what;
    EXPECT_EQ(h.alpn, k.alpn) << what;
    if (std::string(k.tls).find("chrome") != std::string::npos) {
      EXPECT_TRUE(h.grease) << what;
    }
    // libssl's default list is long; a browser's is short.
    if (k.browser) {
      EXPECT_LT(h.ciphers, 20u) << what;
    } else if (std::string(k.tls).find("fingerprint") == std::string::npos) {
      EXPECT_GT(h.ciphers, 20u) << what;
    }
  }
}

class Capture : public LogHandler {
 public:
  void Handle(const LogMessage& m) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!m.access) got_.emplace_back(m.severity, m.content);
  }
  // The severities of the messages that hold text.
  std::vector<Severity> With(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Severity> out;
    for (const auto& [s, c] : got_)
      if (c.find(text) != std::string::npos) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Severity, std::string>> got_;
};

// A tunnel that reaches its server but fails in TLS, in the negotiated protocol or in the
// upgrade is logged at warning, with the outbound's tag; one that cannot connect stays at Info.
TEST(TransportLog, HandshakeFailuresAreWarnings) {
  TempDir dir;
  ASSERT_TRUE(MakeTestCa(dir.path()));
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  HttpServer http;
  // Plain HTTP where TLS is expected.
  HttpServer not_tls("not TLS");
  // A TLS server that speaks only HTTP/1.1, for gRPC, which needs h2.
  uint16_t h1 = FreePort();
  Process sserver({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", h1), "-cert",
                   dir.path() + "/server.pem", "-key", dir.path() + "/server.key", "-alpn",
                   "http/1.1", "-www", "-quiet"},
                  dir.path() + "/s_server.log");
  ASSERT_TRUE(WaitPort(h1)) << ReadFile(dir.path() + "/s_server.log");
  uint16_t closed = FreePort();
  struct {
    const char* tag;
    uint16_t port;
    std::string stream;
    bool warning;
  } cases[] = {
      {"tls-on-plain", not_tls.port(), Stream("ws", R"(,"fingerprint":"chrome")"), true},
      {"tls-on-plain-libssl", not_tls.port(), Stream("httpupgrade", ""), true},
      {"grpc-on-h1-only", h1, Stream("grpc", R"(,"fingerprint":"chrome")"), true},
      {"ws-upgrade-refused", h1, Stream("ws", ""), true},
      {"nothing-listens", closed, Stream("grpc", R"(,"fingerprint":"chrome")"), false},
  };
  for (const auto& k : cases) {
    Client c(Vless(k.port, k.stream, k.tag));
    ASSERT_TRUE(c.inst) << k.tag;
    auto cap = std::make_shared<Capture>();
    RegisterLogHandler(cap);
    EXPECT_NE(HttpThrough(c.socks, http.port(), 10), "") << k.tag;
    std::vector<Severity> sev;
    for (int i = 0; i < 100 && sev.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sev = cap->With(std::string(k.tag) + ":");
    }
    ASSERT_FALSE(sev.empty()) << k.tag;
    EXPECT_EQ(sev[0], k.warning ? Severity::kWarning : Severity::kInfo) << k.tag;
  }
}

// Each browser shape sends the agent of the browser version its hello imitates, over every
// HTTP transport, and an agent the configuration names wins. The story: gRPC and xhttp sent a
// Chrome 131 agent beside a Chrome 156 hello, ws and httpupgrade a bare "Mozilla/5.0". nginx,
// which speaks both HTTP versions, logs what each request said (and answers 404).
TEST(TransportAgent, EachShapeSendsItsBrowsersAgent) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
  TempDir dir;
  const std::string& d = dir.path();
  ASSERT_TRUE(MakeTestCa(d));
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  uint16_t port = FreePort();
  auto nginx = StartNginxWith(d, fmt::format(R"(
  log_format agent '$uri "$http_user_agent"';
  access_log {0}/access.log agent;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{ return 404; }}
  }}
)",
                                             d, port));
  ASSERT_TRUE(WaitPort(port)) << ReadFile(d + "/nginx.out") << ReadFile(d + "/nginx-error.log");
  const std::map<std::string, std::string> agents = {
      {"chrome",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/156.0.0.0 Safari/537.36"},
      {"edge",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/156.0.0.0 Safari/537.36 Edg/156.0.0.0"},
      {"firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0"},
      {"safari",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.5 Safari/605.1.15"},
      {"ios",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 18_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/18.5 Mobile/15E148 Safari/604.1"},
      {"android", "okhttp/4.12.0"},
  };
  struct Case {
    std::string path;  // unique to the case: how its requests are found in the log
    std::string stream;
    std::string agent;
  };
  std::vector<Case> cases;
  auto tls = [](const std::string& fp) {
    return fmt::format(R"("security":"tls","tlsSettings":{{"serverName":"server.test"{}}})",
                       fp.empty() ? "" : R"(,"fingerprint":")" + fp + "\"");
  };
  for (std::string fp :
       {"chrome", "firefox", "safari", "edge", "ios", "android", "randomized", "random", ""}) {
    std::string agent = fp == "random"     ? agents.at(tls13::Resolve(fp).name)
                        : agents.count(fp) ? agents.at(fp)
                                           : agents.at("chrome");
    // Tags are no prefix of one another: requests are found by the path's start.
    std::string tag = fp.empty() ? "none" : fp == "random" ? "picked" : fp;
    cases.push_back(
        {"/ws-" + tag,
         fmt::format(R"("network":"ws","wsSettings":{{"path":"/ws-{}"}},{})", tag, tls(fp)),
         agent});
    cases.push_back(
        {"/up-" + tag,
         fmt::format(R"("network":"httpupgrade","httpupgradeSettings":{{"path":"/up-{}"}},{})", tag,
                     tls(fp)),
         agent});
    cases.push_back({"/svc-" + tag + "/",
                     fmt::format(R"("network":"grpc","grpcSettings":{{"serviceName":"svc-{}"}},{})",
                                 tag, tls(fp)),
                     agent});
    cases.push_back(
        {"/x-" + tag + "/",
         fmt::format(R"("network":"xhttp","xhttpSettings":{{"path":"/x-{}"}},{})", tag, tls(fp)),
         agent});
  }
  // An agent the configuration names.
  const std::string named = "named-agent/1.0";
  cases.push_back({"/ws-named",
                   R"("network":"ws","wsSettings":{"path":"/ws-named","headers":{"User-Agent":")" +
                       named + R"("}},)" + tls("firefox"),
                   named});
  cases.push_back(
      {"/up-named",
       R"("network":"httpupgrade","httpupgradeSettings":{"path":"/up-named","headers":{"User-Agent":")" +
           named + R"("}},)" + tls("firefox"),
       named});
  cases.push_back({"/svc-named/",
                   R"("network":"grpc","grpcSettings":{"serviceName":"svc-named","user_agent":")" +
                       named + R"("},)" + tls("firefox"),
                   named});
  cases.push_back(
      {"/x-named/",
       R"("network":"xhttp","xhttpSettings":{"path":"/x-named","headers":{"User-Agent":")" + named +
           R"("}},)" + tls("firefox"),
       named});
  HttpServer http;
  for (const auto& k : cases) {
    Client c(Vless(port, k.stream));
    ASSERT_TRUE(c.inst) << k.stream;
    EXPECT_NE(HttpThrough(c.socks, http.port(), 10), "") << k.stream;
  }
  // nginx writes a request's line when it has answered it; wait for every case's.
  auto seen = [&](const std::string& log, const std::string& path) {
    return log.find("\n" + path) != std::string::npos || log.rfind(path, 0) == 0;
  };
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = ReadFile(d + "/access.log");
    bool all = true;
    for (const auto& k : cases) all = all && seen(log, k.path);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& k : cases) {
    EXPECT_TRUE(seen(log, k.path)) << k.path << " missing:\n" << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(k.path, 0) == 0) {
        EXPECT_EQ(line.substr(line.find(' ') + 1), "\"" + k.agent + "\"") << line;
      }
    }
  }
}

}  // namespace
}  // namespace orv::core
