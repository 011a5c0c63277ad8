// The httpupgrade transport against a small server of our own, written from the protocol's
// public description (an HTTP/1.1 upgrade, then raw bytes), carrying VLESS. This checks that
// our client and that description agree; it is not an interop test with another product.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/core.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

// The VLESS user id the server checks requests against; Config below gives the same id in text
// form.
constexpr uint8_t kId[16] = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                             0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// Accepts httpupgrade connections on /up, then serves VLESS TCP requests to IPv4 targets.
class UpgradeVlessServer {
 public:
  // With status 101 the server completes the upgrade; any other status is answered with an empty
  // body and the connection is closed. The accept loop ends when accept4 fails.
  explicit UpgradeVlessServer(int status) : status_(status) {
    fd_ = Listen(SOCK_STREAM, &port_);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        std::lock_guard<std::mutex> l(mu_);
        // One thread per connection. It is kept in conns_ so the destructor can join it; mu_
        // guards the vector against the destructor.
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // Shutting down the listening socket makes accept4 fail, which ends the accept thread. Once th_
  // is joined, nothing adds to conns_ any more, so all connection threads can be joined.
  ~UpgradeVlessServer() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Holds the head of the most recent connection, for the tests to inspect.
  std::string request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  void Serve(int c) {
    SetTimeout(c, 5000);
    std::string head;
    char ch;
    // Reads one byte at a time so it stops exactly at the end of the head and leaves the VLESS
    // request unread in the socket. The loop gives up after 8192 bytes or on a failed read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
           ::recv(c, &ch, 1, 0) == 1)
      head += ch;
    {
      std::lock_guard<std::mutex> l(mu_);
      request_ = head;
    }
    if (status_ != 101) {
      std::string r = fmt::format("HTTP/1.1 {} Forbidden\r\nContent-Length: 0\r\n\r\n", status_);
      SendAll(c, r.data(), r.size());
      ::close(c);
      return;
    }
    // The VLESS answer rides in the same segment as the upgrade answer.
    std::string r =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    // These two zero bytes are the VLESS answer. They go out in the same write as the 101 head, so
    // the client must keep bytes that follow the head.
    r.push_back('\0');
    r.push_back('\0');
    SendAll(c, r.data(), r.size());
    // The request is expected as: version, the 16-byte id, an addons length, the command, a 2-byte
    // port, the address type and an IPv4 address, 27 bytes in all. Command 1 and address type 1
    // are required.
    uint8_t req[1 + 16 + 1 + 1 + 2 + 1 + 4];
    if (!RecvAll(c, req, sizeof req) || req[0] != 0 || std::memcmp(req + 1, kId, 16) != 0 ||
        req[18] != 1 || req[21] != 1) {
      ::close(c);
      return;
    }
    // The port is big-endian: bytes 0x1F 0x90 give 8080. Connect is given only the port.
    uint16_t port = uint16_t(req[19] << 8 | req[20]);
    int t = Connect(port);
    // up copies from the client to the target and then half-closes the target. This thread copies
    // the other way.
    std::thread up([c, t] {
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) SendAll(t, buf, size_t(n));
      ::shutdown(t, SHUT_WR);
    });
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(t, buf, sizeof buf, 0)) > 0) SendAll(c, buf, size_t(n));
    ::shutdown(c, SHUT_RDWR);
    up.join();
    ::close(t);
    ::close(c);
  }

  int status_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::string request_;
};

// Builds a config with a SOCKS inbound on socks and a VLESS outbound to server, using httpupgrade
// on path /up with host up.test and the id the server expects.
std::string Config(uint16_t socks, uint16_t server) {
  return fmt::format(
      R"({{"inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth"}}}}],)"
      R"("outbounds":[{{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},)"
      R"("users":[{{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}}]}}]}},)"
      R"("streamSettings":{{"network":"httpupgrade","httpupgradeSettings":{{"path":"/up","host":"up.test"}}}}}}]}})",
      socks, server);
}

TEST(HttpUpgradeConsistency, VlessOverUpgradedConnection) {
  HttpServer http;
  UpgradeVlessServer server(101);
  uint16_t socks = FreePort();
  auto inst = New(Config(socks, server.port()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  // Fetches 200 KiB from the HTTP server through the SOCKS inbound; an empty string means the body
  // arrived intact.
  EXPECT_EQ(HttpThrough(socks, http.port(), 200 * 1024), "");
  std::string req = server.request();
  EXPECT_EQ(req.rfind("GET /up HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: up.test\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << req;
  // The httpupgrade request carries no WebSocket key, which sets it apart from a ws handshake.
  EXPECT_EQ(req.find("Sec-WebSocket-Key"), std::string::npos) << req;
  (*inst)->Close();
}

// When the server answers 403, the upgrade fails and the fetch through the proxy must report an
// error.
TEST(HttpUpgradeConsistency, RefusedUpgradeCarriesNothing) {
  HttpServer http;
  UpgradeVlessServer server(403);
  uint16_t socks = FreePort();
  auto inst = New(Config(socks, server.port()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  EXPECT_NE(HttpThrough(socks, http.port(), 1000), "");
  (*inst)->Close();
}

}  // namespace
}  // namespace orv::core
