// What a transport's TLS dial offers and how its failures are reported. The stories: gRPC and
// xhttp over TLS sent libssl's default hello whatever "fingerprint" said, and always offered
// only "h2"; WebSocket links with "h2,http/1.1" let a server pick h2, which cannot carry an
// upgrade; a tunnel that failed in its handshake was logged only at Info.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/core.h"
#include "core/testing/testing.h"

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

}  // namespace
}  // namespace orv::core
