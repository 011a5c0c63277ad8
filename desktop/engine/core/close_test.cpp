// Closing an instance while its connections are busy: some clients are half way through the
// SOCKS handshake, others have their outbound mid-handshake with a server that never answers,
// others are relaying. Close must return promptly, end every connection, and leave nothing
// that a late completion could reach (the sanitizer builds run this).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPass = "orv-close-password";

std::string Fill(std::string s, uint16_t port) {
  for (size_t p = s.find("{PORT}"); p != std::string::npos; p = s.find("{PORT}", p))
    s.replace(p, 6, std::to_string(port));
  return s;
}

// Accepts, reads and drops whatever comes, answers nothing; ends when the peer does (10 s at most).
class SilentServer {
 public:
  SilentServer()
      : srv_([this](int fd) {
          open_++;
          char b[16384];
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (std::chrono::steady_clock::now() < until) {
            if (!testing::Readable(fd, 100)) continue;
            if (::recv(fd, b, sizeof b, 0) <= 0) break;
          }
          open_--;
        }) {}
  uint16_t port() const { return srv_.port(); }
  // Connections whose peer has not closed yet.
  int open() const { return open_; }

 private:
  std::atomic<int> open_{0};
  testing::TcpServer srv_;
};

// One client of the SOCKS inbound, on its own thread. `partial` stops inside the greeting;
// otherwise it asks for a CONNECT to 127.0.0.1:target and keeps sending and reading.
class Client {
 public:
  Client(uint16_t socks, uint16_t target, bool partial) {
    th_ = std::thread([this, socks, target, partial] {
      int fd = testing::Connect(socks, 2000);
      if (fd < 0) {
        ended_ = true;
        return;
      }
      testing::SetTimeout(fd, 100);
      std::vector<uint8_t> hello{5, 1};
      if (!partial) {
        hello.push_back(0);
        hello.insert(hello.end(),
                     {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)});
      }
      testing::SendAll(fd, hello.data(), hello.size());
      std::vector<char> buf(16384, 'x');
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        if (!partial && ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
          break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n > 0) got_ += size_t(n);
      }
      ::close(fd);
      ended_ = true;
    });
  }
  ~Client() { th_.join(); }
  bool ended() const { return ended_; }
  size_t got() const { return got_; }

 private:
  std::atomic<bool> ended_{false};
  std::atomic<size_t> got_{0};
  std::thread th_;
};

struct Row {
  const char* name;
  std::string outbound;  // {PORT}: the server the outbound talks to
  bool relays;           // the clients' bytes come back (an echo behind a working server)
};

// Runs the clients against an instance with `outbound` (server at `port`), closes it and checks.
void CloseWhileBusy(const Row& row, uint16_t server, uint16_t target) {
  SCOPED_TRACE(row.name);
  uint16_t socks = testing::FreePort();
  auto inst = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"protocol":"socks","listen":"127.0.0.1","port":{},)"
      R"("settings":{{"auth":"noauth"}}}}],"outbounds":[{}]}})",
      socks, Fill(row.outbound, server)));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 12; ++i)
    clients.push_back(std::make_unique<Client>(socks, target, i % 3 == 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (row.relays) {
    size_t got = 0;
    for (auto& c : clients) got += c->got();
    EXPECT_GT(got, 0u) << "nothing was relayed before the close";
  }
  auto t0 = std::chrono::steady_clock::now();
  (*inst)->Close();
  inst->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& c : clients) {
    while (!c->ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(c->ended()) << "a connection outlived the instance";
  }
  clients.clear();
}

std::string Tls() { return R"("security":"tls","tlsSettings":{"serverName":"server.test"})"; }

std::string Vless(const char* stream) {
  return fmt::format(
      R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{{}}}}})",
      kUuid, stream);
}
std::string Vmess(const char* stream) {
  return fmt::format(
      R"({{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},"streamSettings":{{{}}}}})",
      kUuid, stream);
}
std::string Trojan(const std::string& stream) {
  return fmt::format(
      R"({{"protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("password":"{}"}}]}},"streamSettings":{{{}}}}})",
      kPass, stream);
}
std::string Shadowsocks() {
  return fmt::format(
      R"({{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("method":"aes-128-gcm","password":"{}"}}]}}}})",
      kPass);
}
const char* kSocks =
    R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":{PORT}}]}})";

// Every outbound kind against a server that accepts and never answers: the protocol handshakes
// (TLS, SOCKS, the protocols' responses) are all pending when the instance closes.
TEST(CloseWhileBusy, OutboundsMidHandshake) {
  SilentServer silent;
  const Row rows[] = {
      {"freedom", R"({"protocol":"freedom"})", false},
      {"blackhole", R"({"protocol":"blackhole"})", false},
      {"socks", kSocks, false},
      {"vless", Vless(R"("network":"tcp")"), false},
      {"vless over tls", Vless(R"("network":"tcp","security":"tls")"), false},
      {"vmess", Vmess(R"("network":"tcp")"), false},
      {"vmess over websocket", Vmess(R"("network":"ws","wsSettings":{"path":"/ws"})"), false},
      {"trojan over tls", Trojan(Tls()), false},
      {"shadowsocks", Shadowsocks(), false},
  };
  for (const Row& r : rows) {
    CloseWhileBusy(r, silent.port(), silent.port());
    // The outbounds' own connections end with the close, not when their handshake times out.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (silent.open() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(silent.open(), 0) << r.name << ": an outbound connection outlived the instance";
  }
}

// Relaying: freedom to an echo server, our SOCKS client into a second instance, and the proxy
// protocols through Debian's v2ray when it is installed.
TEST(CloseWhileBusy, OutboundsMidRelay) {
  testing::EchoServer echo;
  CloseWhileBusy({"freedom", R"({"protocol":"freedom"})", true}, 0, echo.port());
  uint16_t hop = testing::FreePort();
  auto second = New(fmt::format(
      R"({{"inbounds":[{{"protocol":"socks","listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth"}}}}],)"
      R"("outbounds":[{{"protocol":"freedom"}}]}})",
      hop));
  ASSERT_TRUE(second.ok() && (*second)->Start().ok());
  CloseWhileBusy({"socks", kSocks, true}, hop, echo.port());
  (*second)->Close();

  if (std::system("command -v v2ray >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "v2ray is not installed";
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeTestCa(dir.path()));
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  uint16_t vless = testing::FreePort(), vmess = testing::FreePort(), trojan = testing::FreePort(),
           ss = testing::FreePort();
  std::string tls = fmt::format(
      R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{0}/server.pem","keyFile":"{0}/server.key"}}]}})",
      dir.path());
  testing::WriteFile(
      dir.path() + "/server.json",
      fmt::format(
          R"({{"log":{{"loglevel":"warning"}},"inbounds":[)"
          R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}}}},)"
          R"({{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}},)"
          R"({{"listen":"127.0.0.1","port":{},"protocol":"trojan","settings":{{"clients":[{{"password":"{}"}}]}},"streamSettings":{{"network":"tcp",{}}}}},)"
          R"({{"listen":"127.0.0.1","port":{},"protocol":"shadowsocks","settings":{{"method":"aes-128-gcm","password":"{}","network":"tcp"}}}}],)"
          R"("outbounds":[{{"protocol":"freedom"}}]}})",
          vless, kUuid, vmess, kUuid, trojan, kPass, tls, ss, kPass));
  testing::Process v2({"v2ray", "-config", dir.path() + "/server.json"},
                      dir.path() + "/server.log");
  for (uint16_t p : {vless, vmess, trojan, ss})
    ASSERT_TRUE(testing::WaitPort(p)) << testing::ReadFile(dir.path() + "/server.log");
  CloseWhileBusy({"vless", Vless(R"("network":"tcp")"), true}, vless, echo.port());
  CloseWhileBusy({"vmess", Vmess(R"("network":"tcp")"), true}, vmess, echo.port());
  CloseWhileBusy({"trojan over tls", Trojan(std::string(R"("network":"tcp",)") + Tls()), true},
                 trojan, echo.port());
  CloseWhileBusy({"shadowsocks", Shadowsocks(), true}, ss, echo.port());
}

}  // namespace
}  // namespace orv::core
