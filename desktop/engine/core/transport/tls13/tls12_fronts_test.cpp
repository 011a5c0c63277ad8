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
#include "core/testing/fronts.h"
#include "core/testing/testing.h"
#include "core/transport/tls13/hello.h"
#include "core/transport/tls13/record.h"

namespace orv::core::tls13 {
namespace {

using namespace testing;

// One TLS record from fd (header and body), "" when the peer ended first.
std::string RecvRecord(int fd) {
  std::string hdr = RecvN(fd, 5);
  if (hdr.size() < 5) return "";
  size_t n = size_t(uint8_t(hdr[3])) << 8 | uint8_t(hdr[4]);
  std::string body = RecvN(fd, n);
  return body.size() == n ? hdr + body : "";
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

// A front with TLS 1.2 only: one listener offering h2 and http/1.1, /ws to v2ray and /svc/ to
// the gRPC server.
struct Front {
  uint16_t port = FreePort();
  std::unique_ptr<Process> proc;
  std::string out;
};

std::unique_ptr<Front> StartNginx(const std::string& d, const FrontBackends& b) {
  auto f = std::make_unique<Front>();
  f->out = d + "/nginx-error.log";
  f->proc = StartNginxWith(d, fmt::format(R"(
  access_log off;
  ssl_protocols TLSv1.2;
  server {{
    listen 127.0.0.1:{0} ssl http2;
    location /ws {{ proxy_pass http://127.0.0.1:{1}; proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade"; }}
    location /svc/ {{ grpc_pass grpc://127.0.0.1:{2}; grpc_read_timeout 60s; }}
  }}
)",
                                          f->port, b.ws, b.grpc));
  return f;
}

std::unique_ptr<Front> StartHaproxy(const std::string& d, const FrontBackends& b) {
  auto f = std::make_unique<Front>();
  f->out = d + "/haproxy.out";
  f->proc = StartHaproxyWith(d, fmt::format(R"(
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
  return f;
}

// The hello that Debian's chromium 156 sent (testdata/record_hello.py made it).
HelloSummary RecordedChrome() {
  std::ifstream f(CorePath("transport/tls13/testdata/chromium156_hello.bin"), std::ios::binary);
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
  FrontBackends& b = Backends();
  ASSERT_EQ(b.error, "");
  FrontDir dir(b);
  const std::string& d = dir.path();
  auto front = std::string(row.front) == "nginx" ? StartNginx(d, b) : StartHaproxy(d, b);
  ASSERT_TRUE(WaitPort(front->port)) << row.front << " did not start: " << ReadFile(front->out);
  auto relay = std::make_unique<Relay>(front->port);
  // WaitPort's own probe reached the front directly, not through the relay.
  uint16_t socks = FreePort();
  auto inst = New(SocksToVless(socks, relay->port(), row.stream));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  EXPECT_EQ(HttpThrough(socks, *b.http, 1 << 20), "");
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
    ADD_FAILURE() << "front: " << ReadFile(front->out) << "\nbackends: " << b.Logs();
}

INSTANTIATE_TEST_SUITE_P(Matrix, Tls12Fronts, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace orv::core::tls13
