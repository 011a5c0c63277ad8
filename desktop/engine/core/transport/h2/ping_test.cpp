// HTTP/2 pings on a connection whose server has gone quiet. The story: a server that stopped
// answering but kept its connection open stalled every tunnel on that connection for good,
// because nothing ever asked whether it was still there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "core/core.h"
#include "core/testing/testing.h"
#include "core/transport/h2/h2.h"

namespace orv::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The least of an HTTP/2 server: it takes the preface, sends its settings and acknowledges the
// client's, answers pings while `answering`, and otherwise reads and says nothing (a server
// that stopped answering but keeps its connection open).
class QuietH2Server {
 public:
  explicit QuietH2Server(bool answering)
      : answering_(answering), srv_([this](int fd) { Serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }
  int pings() const { return pings_; }
  void Stop() { stop_ = true; }
  ~QuietH2Server() { stop_ = true; }

 private:
  void Frame(int fd, uint8_t type, uint8_t flags, const uint8_t* payload, size_t n) {
    uint8_t h[9] = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), type, flags, 0, 0, 0, 0};
    SendAll(fd, h, 9);
    if (n) SendAll(fd, payload, n);
  }
  void Serve(int fd) {
    SetTimeout(fd, 200);
    std::string preface;
    while (preface.size() < 24 && !stop_) {
      char b[24];
      ssize_t r = ::recv(fd, b, 24 - preface.size(), 0);
      if (r == 0) return;
      if (r > 0) preface.append(b, size_t(r));
    }
    Frame(fd, 4, 0, nullptr, 0);  // our settings: none
    std::vector<uint8_t> in;
    while (!stop_) {
      uint8_t b[4096];
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r == 0) return;
      if (r < 0) continue;
      in.insert(in.end(), b, b + r);
      while (in.size() >= 9) {
        size_t len = size_t(in[0]) << 16 | size_t(in[1]) << 8 | in[2];
        if (in.size() < 9 + len) break;
        uint8_t type = in[3], flags = in[4];
        if (type == 4 && !(flags & 1)) Frame(fd, 4, 1, nullptr, 0);
        if (type == 6 && !(flags & 1)) {
          ++pings_;
          if (answering_) Frame(fd, 6, 1, in.data() + 9, len);
        }
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(9 + len));
      }
    }
  }
  bool answering_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pings_{0};
  TcpServer srv_;
};

h2::ConnectionPtr Dial(uint16_t port, h2::Options o) {
  auto out = std::make_shared<h2::ConnectionPtr>();
  std::string err = RunOn<std::string>([port, o, out]() -> asio::awaitable<std::string> {
    auto s = co_await DialLoopback(port);
    if (!s.ok()) co_return s.error().message();
    *out = h2::Connection::Start(*s, o);
    co_return "";
  });
  EXPECT_EQ(err, "");
  return *out;
}

h2::Options Fast() {
  h2::Options o;
  o.ping_after = 200ms;
  o.ping_timeout = 600ms;
  return o;
}

TEST(H2Ping, AnsweredPingsKeepAQuietConnection) {
  QuietH2Server srv(true);
  auto c = Dial(srv.port(), Fast());
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(c->Usable()) << c->Reason();
  EXPECT_GE(c->PingsSent(), 2u);
  EXPECT_GE(c->PingsAnswered(), 2u);
  EXPECT_GE(srv.pings(), 2);
  c->Close();
  srv.Stop();
}

TEST(H2Ping, UnansweredPingDropsTheConnectionAndEndsItsStreams) {
  QuietH2Server srv(false);
  auto c = Dial(srv.port(), Fast());
  ASSERT_TRUE(c);
  h2::Request req;
  req.authority = "server.test";
  req.path = "/stalled";
  auto rs = c->Open(req);
  ASSERT_TRUE(rs.ok());
  auto s = *rs;
  auto start = std::chrono::steady_clock::now();
  // The read waits on a server that never answers; the dropped connection must end it.
  std::string got = RunOn<std::string>([s]() -> asio::awaitable<std::string> {
    uint8_t b[64];
    error_code ec;
    co_await s->ReadSome(asio::buffer(b), ec);
    co_return ec ? s->Error() : std::string("data");
  });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(got, "data");
  EXPECT_NE(got.find("ping"), std::string::npos) << got;
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(c->Usable());
  EXPECT_NE(c->Reason().find("ping"), std::string::npos) << c->Reason();
  EXPECT_EQ(c->PingsAnswered(), 0u);
  EXPECT_GE(srv.pings(), 1);
  EXPECT_TRUE(s->LostWithConnection());
  srv.Stop();
}

// A connection we close ourselves (the instance ends) loses nothing its tunnels must warn of.
TEST(H2Ping, ClosingTheConnectionHereIsNoLoss) {
  QuietH2Server srv(true);
  auto c = Dial(srv.port(), Fast());
  ASSERT_TRUE(c);
  h2::Request req;
  req.authority = "server.test";
  req.path = "/open";
  auto rs = c->Open(req);
  ASSERT_TRUE(rs.ok());
  c->Close();
  EXPECT_FALSE((*rs)->LostWithConnection());
  EXPECT_FALSE((*rs)->Error().empty());
  srv.Stop();
}

// Forwards loopback connections to a backend; Freeze() stops moving bytes on the connections
// open at that moment while keeping them open, as a server that hangs would.
class Forwarder {
 public:
  explicit Forwarder(uint16_t backend) : backend_(backend), srv_([this](int fd) { Serve(fd); }) {}
  ~Forwarder() { stop_ = true; }
  uint16_t port() const { return srv_.port(); }
  int accepted() const { return srv_.accepted(); }
  void Freeze() { frozen_gen_ = gen_.load(); }

 private:
  void Serve(int fd) {
    int gen = ++gen_;
    int up = Connect(backend_);
    if (up < 0) return;
    auto pump = [this, gen](int from, int to) {
      char b[65536];
      while (!stop_) {
        if (gen <= frozen_gen_) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        if (!Readable(from, 50)) continue;
        ssize_t r = ::recv(from, b, sizeof b, 0);
        if (r <= 0 || !SendAll(to, b, size_t(r))) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    std::thread t([&] { pump(up, fd); });
    pump(fd, up);
    t.join();
    ::close(up);
  }
  uint16_t backend_;
  std::atomic<bool> stop_{false};
  std::atomic<int> gen_{0}, frozen_gen_{0};
  TcpServer srv_;
};

// GET /n through the SOCKS port within timeout; "" when all n body bytes came intact.
std::string Fetch(uint16_t socks, uint16_t http, size_t n, int timeout_ms) {
  int fd = SocksConnect(socks, http);
  if (fd < 0) return "socks connect failed";
  SetTimeout(fd, timeout_ms);
  std::string req = fmt::format("GET /{} HTTP/1.1\r\nHost: target.test\r\n\r\n", n);
  SendAll(fd, req.data(), req.size());
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, size_t(r));
    size_t h = got.find("\r\n\r\n");
    if (h != std::string::npos && got.size() >= h + 4 + n) break;
  }
  ::close(fd);
  size_t h = got.find("\r\n\r\n");
  if (h == std::string::npos || got.size() != h + 4 + n)
    return fmt::format("got {} bytes", got.size());
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(got[h + 4 + i]) != BodyByte(i)) return "body differs";
  return "";
}

// Counts the warnings that begin with a prefix.
class Warnings : public LogHandler {
 public:
  explicit Warnings(std::string prefix) : prefix_(std::move(prefix)) {}
  void Handle(const LogMessage& m) override {
    if (!m.access && m.severity == Severity::kWarning && m.content.rfind(prefix_, 0) == 0) ++n_;
  }
  int count() const { return n_; }

 private:
  std::string prefix_;
  std::atomic<int> n_{0};
};

// A gRPC server that hangs with its connection open is dropped after one unanswered ping,
// and the next tunnel dials a connection of its own. The tunnel lost with the dropped
// connection is logged as a warning: its own peer did not end it.
TEST(GrpcHealth, HungServerIsDroppedAndTheNextTunnelDialsAfresh) {
  std::string script = std::string(ORV_SOURCE_DIR) + "/desktop/engine/core/testing/grpc_server.py";
  TempDir dir;
  uint16_t port = FreePort();
  Process py({"/usr/bin/python3", script, std::to_string(port), "svc", "vless"},
             dir.path() + "/py.log");
  ASSERT_TRUE(WaitPort(port)) << ReadFile(dir.path() + "/py.log");
  HttpServer http;
  Forwarder fwd(port);
  uint16_t socks = FreePort();
  auto inst = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"protocol":"socks","listen":"127.0.0.1",)"
      R"("port":{},"settings":{{"auth":"noauth"}}}}],"outbounds":[{{"protocol":"vless",)"
      R"("settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{)"
      R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}}]}}]}},)"
      R"("streamSettings":{{"network":"grpc","grpcSettings":{{"serviceName":"svc",)"
      R"("idle_timeout":10,"health_check_timeout":1}}}}}}]}})",
      socks, fwd.port()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  auto warnings = std::make_shared<Warnings>("grpc: ");
  RegisterLogHandler(warnings);
  EXPECT_EQ(Fetch(socks, http.port(), 100000, 10000), "");
  EXPECT_EQ(fwd.accepted(), 1);
  EXPECT_EQ(warnings->count(), 0);
  fwd.Freeze();
  // This tunnel goes onto the hung connection: it must fail once the ping goes unanswered
  // (10 s without a frame, then 1 s), not wait for good.
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Fetch(socks, http.port(), 1000, 30000), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (int i = 0; i < 200 && warnings->count() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(warnings->count(), 1);
  EXPECT_EQ(Fetch(socks, http.port(), 100000, 10000), "");
  EXPECT_EQ(fwd.accepted(), 2);
  (*inst)->Close();
  RegisterLogHandler(nullptr);
}

}  // namespace
}  // namespace orv::core
