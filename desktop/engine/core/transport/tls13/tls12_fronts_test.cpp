// The browser-shaped client against Debian's nginx and haproxy speaking TLS 1.2 only: VLESS
// tunnels through our SOCKS inbound, over WebSocket to v2ray (ALPN http/1.1) and over gRPC to
// grpc_server.py (ALPN h2), carry patterned bytes both ways, each byte checked. A relay in
// front of the server counts the connections and keeps each one's first records: every hello
// must be the recorded browser's and every answer a TLS 1.2 ServerHello with the ALPN asked
// for, one connection for each dial (no second connection with another library's hello).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/core.h"
#include "core/testing/testing.h"
#include "core/transport/tls13/hello.h"
#include "core/transport/tls13/record.h"

namespace orv::core::tls13 {
namespace {

using namespace testing;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool Have(const char* prog) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

std::string SourcePath(const std::string& rel) {
  return std::string(ORV_SOURCE_DIR) + "/desktop/engine/core/" + rel;
}

// One TLS record from fd (header and body), "" when the peer ended first.
std::string RecvRecord(int fd) {
  std::string hdr = RecvN(fd, 5);
  if (hdr.size() < 5) return "";
  size_t n = size_t(uint8_t(hdr[3])) << 8 | uint8_t(hdr[4]);
  std::string body = RecvN(fd, n);
  return body.size() == n ? hdr + body : "";
}

void Pump(int from, int to) {
  char b[65536];
  for (;;) {
    ssize_t r = ::recv(from, b, sizeof b, 0);
    if (r <= 0 || !SendAll(to, b, size_t(r))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Forwards each connection to the front, keeping the client's first record and the server's.
class Relay {
 public:
  explicit Relay(uint16_t to) : to_(to), srv_([this](int fd) { Serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }
  int connections() const { return srv_.accepted(); }
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void Serve(int fd) {
    SetTimeout(fd, 60000);
    std::string hello = RecvRecord(fd);
    int up = hello.empty() ? -1 : Connect(to_);
    if (up < 0) return;
    SetTimeout(up, 60000);
    SendAll(up, hello.data(), hello.size());
    std::string answer = RecvRecord(up);
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.emplace_back(hello, answer);
    }
    if (!answer.empty() && SendAll(fd, answer.data(), answer.size())) {
      std::thread back([up, fd] { Pump(up, fd); });
      Pump(fd, up);
      back.join();
    }
    ::close(up);
  }
  uint16_t to_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  TcpServer srv_;
};

// n patterned bytes up through the SOCKS port to an echo server and back, each one checked.
std::string EchoThroughSocks(uint16_t socks, uint16_t echo, size_t n) {
  int fd = SocksConnect(socks, echo);
  if (fd < 0) return "socks connect failed";
  SetTimeout(fd, 15000);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(BodyByte(i * 3 + 1));
  std::thread w([&] { SendAll(fd, out.data(), out.size()); });
  std::string got;
  char b[65536];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, b, sizeof b, 0);
    if (r <= 0) break;
    got.append(b, size_t(r));
  }
  w.join();
  ::close(fd);
  if (got.size() != n) return fmt::format("echo gave {} of {} bytes", got.size(), n);
  return got == out ? "" : "echo differs";
}

struct Backends {
  TempDir dir;
  bool ca = false;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<EchoServer> echo;
  uint16_t ws = 0, grpc = 0;
  std::unique_ptr<Process> v2ray, grpc_py;
  std::string error;
};

// The servers behind the fronts, started once; destroyed at exit.
Backends& Env() {
  static std::unique_ptr<Backends> b = [] {
    auto e = std::make_unique<Backends>();
    const std::string& d = e->dir.path();
    e->ca = MakeTestCa(d);
    e->http = std::make_unique<HttpServer>();
    e->echo = std::make_unique<EchoServer>();
    e->ws = FreePort();
    WriteFile(
        d + "/v2ray.json",
        fmt::format(
            R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
            R"("protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
            R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/ws"}}}}}}],)"
            R"("outbounds":[{{"protocol":"freedom"}}]}})",
            e->ws, kUuid));
    e->v2ray = std::make_unique<Process>(
        std::vector<std::string>{"v2ray", "-config", d + "/v2ray.json"}, d + "/v2ray.log");
    e->grpc = FreePort();
    e->grpc_py = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3",
                                 SourcePath("testing/grpc_server.py"),
                                 std::to_string(e->grpc), "svc", "vless"},
        d + "/grpc.log");
    if (!WaitPort(e->ws) || !WaitPort(e->grpc))
      e->error =
          "a backend did not start: " + ReadFile(d + "/v2ray.log") + ReadFile(d + "/grpc.log");
    return e;
  }();
  return *b;
}

// A front with TLS 1.2 only: one listener offering h2 and http/1.1, /ws to v2ray and /svc/ to
// the gRPC server.
struct Front {
  uint16_t port = FreePort();
  std::unique_ptr<Process> proc;
  std::string out;
};

std::unique_ptr<Front> StartNginx(const std::string& d, const Backends& b) {
  auto f = std::make_unique<Front>();
  f->out = d + "/nginx-error.log";
  WriteFile(d + "/nginx.conf", fmt::format(R"(
daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;
  ssl_protocols TLSv1.2;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    location /ws {{ proxy_pass http://127.0.0.1:{2}; proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade"; }}
    location /svc/ {{ grpc_pass grpc://127.0.0.1:{3}; grpc_read_timeout 60s; }}
  }}
}}
)",
                                           d, f->port, b.ws, b.grpc));
  f->proc = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
  return f;
}

std::unique_ptr<Front> StartHaproxy(const std::string& d, const Backends& b) {
  auto f = std::make_unique<Front>();
  f->out = d + "/haproxy.out";
  WriteFile(d + "/haproxy.pem", ReadFile(d + "/server.pem") + ReadFile(d + "/server.key"));
  WriteFile(d + "/haproxy.cfg", fmt::format(R"(
global
  maxconn 256
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout tunnel 60s
frontend tls
  bind 127.0.0.1:{0} ssl crt {1}/haproxy.pem alpn h2,http/1.1 ssl-min-ver TLSv1.2 ssl-max-ver TLSv1.2
  use_backend grpc if {{ path_beg /svc/ }}
  default_backend ws
backend grpc
  server g 127.0.0.1:{2} proto h2
backend ws
  server w 127.0.0.1:{3}
)",
                                            f->port, d, b.grpc, b.ws));
  f->proc = std::make_unique<Process>(
      std::vector<std::string>{"haproxy", "-db", "-f", d + "/haproxy.cfg"}, f->out);
  return f;
}

// The hello that Debian's chromium 156 sent (testdata/record_hello.py made it).
HelloSummary RecordedChrome() {
  std::ifstream f(SourcePath("transport/tls13/testdata/chromium156_hello.bin"), std::ios::binary);
  Bytes rec((std::istreambuf_iterator<char>(f)), {});
  auto s = rec.size() > 5 ? SummariseHello(ByteView(rec).subspan(5)) : std::nullopt;
  return s ? *s : HelloSummary{};
}

std::vector<uint16_t> Sorted(std::vector<uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Row {
  std::string name;
  const char* front;
  std::string stream;
  std::vector<std::string> alpn;  // what the hello offers
  std::string chosen;             // the ALPN the front must pick
  int connections;                // for the two tunnels of a row
};

std::vector<Row> Rows() {
  const std::string ws =
      R"("network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"server.test"}},)"
      R"("security":"tls","tlsSettings":{"serverName":"server.test","fingerprint":"chrome",)"
      R"("alpn":["h2","http/1.1"]})";
  const std::string grpc =
      R"("network":"grpc","grpcSettings":{"serviceName":"svc"},)"
      R"("security":"tls","tlsSettings":{"serverName":"server.test","fingerprint":"chrome"})";
  std::vector<Row> rows;
  for (const char* front : {"nginx", "haproxy"}) {
    std::string f = front;
    f[0] = char(std::toupper(f[0]));
    // An upgrade offers http/1.1 alone; each tunnel is a connection of its own.
    rows.push_back({f + "WsHttp11", front, ws, {"http/1.1"}, "http/1.1", 2});
    // gRPC's tunnels share one HTTP/2 connection.
    rows.push_back({f + "GrpcH2", front, grpc, {"h2"}, "h2", 1});
  }
  return rows;
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Tls12Fronts : public ::testing::TestWithParam<Row> {};

TEST_P(Tls12Fronts, OneConnectionPerDialWithTheBrowsersHello) {
  const Row& row = GetParam();
  if (!Have(row.front)) GTEST_SKIP() << row.front << " is not installed (scripts/install-deps)";
  if (!Have("v2ray")) GTEST_SKIP() << "v2ray is not installed (scripts/install-deps)";
  Backends& b = Env();
  ASSERT_TRUE(b.ca);
  ASSERT_EQ(b.error, "");
  ::setenv("SSL_CERT_FILE", (b.dir.path() + "/ca.pem").c_str(), 1);
  TempDir dir;
  const std::string& d = dir.path();
  for (const char* f : {"server.pem", "server.key"})
    WriteFile(d + "/" + f, ReadFile(b.dir.path() + "/" + f));
  auto front = std::string(row.front) == "nginx" ? StartNginx(d, b) : StartHaproxy(d, b);
  ASSERT_TRUE(WaitPort(front->port)) << row.front << " did not start: " << ReadFile(front->out);
  auto relay = std::make_unique<Relay>(front->port);
  // WaitPort's own probe reached the front directly, not through the relay.
  uint16_t socks = FreePort();
  auto inst = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"protocol":"socks","listen":"127.0.0.1",)"
      R"("port":{},"settings":{{"auth":"noauth"}}}}],"outbounds":[{{"protocol":"vless",)"
      R"("settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}",)"
      R"("encryption":"none"}}]}}]}},"streamSettings":{{{}}}}}]}})",
      socks, relay->port(), kUuid, row.stream));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  EXPECT_EQ(HttpThrough(socks, b.http->port(), 1 << 20), "");
  EXPECT_EQ(EchoThroughSocks(socks, b.echo->port(), 300 * 1024), "");
  (*inst)->Close();
  EXPECT_EQ(relay->connections(), row.connections);
  HelloSummary want = RecordedChrome();
  ASSERT_FALSE(want.ciphers.empty());
  std::erase_if(want.sig_algs, [](uint16_t s) { return s >= 0x0904 && s <= 0x0906; });
  std::vector<uint16_t> want_ext = want.extensions;
  // Without h2 on offer there are no HTTP/2 application settings to offer.
  if (std::find(row.alpn.begin(), row.alpn.end(), "h2") == row.alpn.end())
    std::erase(want_ext, kExtAlpsNew);
  for (const auto& [hello, answer] : relay->Seen()) {
    auto got = hello.size() > 5
                   ? SummariseHello(ByteView(reinterpret_cast<const uint8_t*>(hello.data()) + 5,
                                             hello.size() - 5))
                   : std::nullopt;
    ASSERT_TRUE(got) << "the relay saw no hello";
    EXPECT_EQ(got->ciphers, want.ciphers);
    EXPECT_EQ(got->groups, want.groups);
    EXPECT_EQ(got->versions, want.versions);
    EXPECT_EQ(got->key_shares, want.key_shares);
    EXPECT_EQ(got->sig_algs, want.sig_algs);
    EXPECT_EQ(Sorted(got->extensions), Sorted(want_ext));
    EXPECT_EQ(got->alpn, row.alpn);
    EXPECT_EQ(got->server_name, "server.test");
    // The front's answer: a TLS 1.2 ServerHello with the ALPN the row asks for.
    ASSERT_GT(answer.size(), 9u) << "the front did not answer";
    ASSERT_EQ(answer[0], kHandshake);
    ASSERT_EQ(answer[5], char(kServerHello));
    size_t len =
        size_t(uint8_t(answer[6])) << 16 | size_t(uint8_t(answer[7])) << 8 | uint8_t(answer[8]);
    ASSERT_LE(9 + len, answer.size());
    auto sh = ParseServerHello(ByteView(reinterpret_cast<const uint8_t*>(answer.data()) + 9, len));
    ASSERT_TRUE(sh.ok()) << sh.error().message();
    EXPECT_EQ(sh->version, 0x0303);
    std::string alpn;
    for (const auto& [t, body] : sh->extensions)
      if (t == kExtAlpn && body.size() > 3) alpn.assign(body.begin() + 3, body.end());
    EXPECT_EQ(alpn, row.chosen);
  }
  if (HasFailure())
    ADD_FAILURE() << "front: " << ReadFile(front->out)
                  << "\nbackends: " << ReadFile(b.dir.path() + "/grpc.log")
                  << ReadFile(b.dir.path() + "/v2ray.log");
}

INSTANTIATE_TEST_SUITE_P(Matrix, Tls12Fronts, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace orv::core::tls13
