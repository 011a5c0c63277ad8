// The relay's edge cases through every outbound kind: a client that half-closes, a server that
// half-closes, a server that resets mid-flow, a client that reads slowly, and writes of 1 MiB
// at once. freedom and our SOCKS client run against the test's own target; the proxy
// protocols go through Debian's v2ray when it is installed.
#include "core/outbound/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/protocol/protocols.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

namespace pt = testing;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPass = "orv-relay-password";
constexpr size_t kUp = 64 << 10, kDown = 256 << 10, kSlow = 4 << 20, kBig = 1 << 20;
// 3 s of answer in pieces every 100 ms: three times the one-way limit of 1 s.
constexpr size_t kTrickle = 8 << 10, kTrickles = 30;

std::vector<char> Pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = char(pt::BodyByte(i));
  return v;
}

bool Matches(const std::string& got, size_t n) {
  if (got.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(got[i]) != pt::BodyByte(i)) return false;
  return true;
}

// Reads until the end or an error; false when the time ran out first.
bool ReadToEnd(int fd, std::string* out, int slow_ms = 0) {
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    size_t want = slow_ms && i < 64 ? 4096 : sizeof buf;
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    out->append(buf, size_t(n));
    if (slow_ms && i < 64) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  }
  return false;
}

// The target every case talks to; the first byte a client sends names the case.
class Target {
 public:
  Target() : srv_([this](int fd) { Serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }
  // What the last half-closing client's target side saw: bytes, and whether the end came.
  size_t got() const { return got_; }
  bool saw_end() const { return saw_end_; }
  void Reset() {
    got_ = 0;
    saw_end_ = false;
  }

 private:
  void Serve(int fd) {
    pt::SetTimeout(fd, 10000);
    char cmd = 0;
    if (::recv(fd, &cmd, 1, MSG_WAITALL) != 1) return;
    std::vector<char> buf(65536);
    switch (cmd) {
      case 'H': {  // the client sends kUp and half-closes; the count goes back a moment later
        size_t n = 0;
        ssize_t r;
        while (n < kUp && (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) n += size_t(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string reply = std::to_string(n);
        pt::SendAll(fd, reply.data(), reply.size());
        got_ = n;
        saw_end_ = pt::Readable(fd, 1000) && ::recv(fd, buf.data(), 1, 0) == 0;
        break;
      }
      case 'F': {  // kDown, then the end of this side; then whatever the client still sends
        auto p = Pattern(kDown);
        pt::SendAll(fd, p.data(), p.size());
        ::shutdown(fd, SHUT_WR);
        size_t n = 0;
        ssize_t r;
        while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) n += size_t(r);
        got_ = n;
        saw_end_ = r == 0;
        break;
      }
      case 'R': {  // a part of a flow, then a reset
        auto p = Pattern(kDown);
        pt::SendAll(fd, p.data(), p.size() / 2);
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      case 'S': {  // a large body for a slow reader
        auto p = Pattern(kSlow);
        pt::SendAll(fd, p.data(), p.size());
        break;
      }
      case 'L': {  // takes kUp, then answers in small pieces for longer than the one-way limit
        size_t n = 0;
        ssize_t r;
        while (n < kUp && (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) n += size_t(r);
        auto p = Pattern(kTrickle * kTrickles);
        for (size_t i = 0; i < kTrickles; ++i) {
          if (!pt::SendAll(fd, p.data() + i * kTrickle, kTrickle)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        break;
      }
      case 'E': {  // echo until the end
        ssize_t r;
        while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
          if (!pt::SendAll(fd, buf.data(), size_t(r))) break;
        break;
      }
    }
  }

  std::atomic<size_t> got_{0};
  std::atomic<bool> saw_end_{false};
  pt::TcpServer srv_;
};

struct Kind {
  std::string name;
  std::string outbound;  // {PORT}: the server
  uint16_t server = 0;
  // The far side is our own: a half-close or a reset is passed on as it is. v2ray passes
  // neither on (it holds the connection until its own timers end it; v2ray as the client
  // sees the same), so there only what reaches our client is checked.
  bool far_side_ours = false;
};

std::string Fill(std::string s, uint16_t port) {
  for (size_t p = s.find("{PORT}"); p != std::string::npos; p = s.find("{PORT}", p))
    s.replace(p, 6, std::to_string(port));
  return s;
}

InstancePtr Start(const std::string& outbound, uint16_t* socks) {
  *socks = pt::FreePort();
  auto r = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"protocol":"socks","listen":"127.0.0.1","port":{},)"
      R"("settings":{{"auth":"noauth"}}}}],"outbounds":[{}]}})",
      *socks, outbound));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  Status s = (*r)->Start();
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return *r;
}

int Open(uint16_t socks, Target& t, char cmd) {
  int fd = pt::SocksConnect(socks, t.port());
  if (fd < 0) return -1;
  pt::SetTimeout(fd, 10000);
  if (!pt::SendAll(fd, &cmd, 1)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RunCases(const Kind& k, Target& t) {
  SCOPED_TRACE(k.name);
  uint16_t socks = 0;
  InstancePtr inst = Start(Fill(k.outbound, k.server), &socks);
  ASSERT_TRUE(inst);
  {
    SCOPED_TRACE("the client half-closes");
    t.Reset();
    int fd = Open(socks, t, 'H');
    ASSERT_GE(fd, 0);
    auto p = Pattern(kUp);
    ASSERT_TRUE(pt::SendAll(fd, p.data(), p.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    EXPECT_TRUE(ReadToEnd(fd, &reply));
    EXPECT_EQ(reply, std::to_string(kUp)) << "the answer after the half-close was lost";
    ::close(fd);
    if (k.far_side_ours) {
      EXPECT_TRUE(t.saw_end()) << "the target did not see the client's end";
      EXPECT_EQ(t.got(), kUp);
    }
  }
  {
    SCOPED_TRACE("an answer that keeps coming after the client half-closed");
    int fd = Open(socks, t, 'L');
    ASSERT_GE(fd, 0);
    auto p = Pattern(kUp);
    ASSERT_TRUE(pt::SendAll(fd, p.data(), p.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got;
    if (!k.far_side_ours) pt::SetTimeout(fd, 6000);  // v2ray holds the end for its own timers
    ReadToEnd(fd, &got);
    EXPECT_TRUE(Matches(got.substr(0, std::min(got.size(), kTrickle * kTrickles)),
                        std::min(got.size(), kTrickle * kTrickles)));
    EXPECT_EQ(got.size(), kTrickle * kTrickles) << "the answer was cut";
    ::close(fd);
  }
  {
    SCOPED_TRACE("the server half-closes");
    t.Reset();
    int fd = Open(socks, t, 'F');
    ASSERT_GE(fd, 0);
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got));
    EXPECT_TRUE(Matches(got, kDown)) << got.size() << " bytes";
    if (k.far_side_ours) {
      // The way up is still open after the way down ended.
      auto p = Pattern(kUp);
      EXPECT_TRUE(pt::SendAll(fd, p.data(), p.size()));
      ::shutdown(fd, SHUT_WR);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!t.saw_end() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(t.saw_end());
      EXPECT_EQ(t.got(), kUp);
    }
    ::close(fd);
  }
  {
    SCOPED_TRACE("the server resets mid-flow");
    int fd = Open(socks, t, 'R');
    ASSERT_GE(fd, 0);
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    if (!k.far_side_ours) pt::SetTimeout(fd, 1500);
    bool ended = ReadToEnd(fd, &got);
    if (k.far_side_ours) {
      EXPECT_TRUE(ended) << "the reset did not end the client's connection";
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    EXPECT_LE(got.size(), kDown / 2);
    EXPECT_TRUE(Matches(got, got.size()));
    ::close(fd);
  }
  {
    SCOPED_TRACE("a client that reads slowly");
    int fd = Open(socks, t, 'S');
    ASSERT_GE(fd, 0);
    // Everything between the target and us fills up before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 2));
    EXPECT_TRUE(Matches(got, kSlow)) << got.size() << " bytes";
    ::close(fd);
  }
  {
    SCOPED_TRACE("writes of 1 MiB");
    int fd = Open(socks, t, 'E');
    ASSERT_GE(fd, 0);
    // The client does not half-close, so only the large writes are under test here.
    std::thread writer([fd] {
      auto p = Pattern(4 * kBig);
      for (size_t off = 0; off < p.size(); off += kBig) {
        ssize_t n = ::send(fd, p.data() + off, kBig, MSG_NOSIGNAL);  // one call each
        size_t sent = n > 0 ? size_t(n) : 0;
        if (sent < kBig && !pt::SendAll(fd, p.data() + off + sent, kBig - sent)) break;
      }
    });
    std::string got(4 * kBig, '\0');
    EXPECT_TRUE(pt::RecvAll(fd, got.data(), got.size()));
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(Matches(got, 4 * kBig));
    ::close(fd);
  }
  inst->Close();
}

TEST(Relay, EdgeCasesThroughEveryOutbound) {
  Target t;
  RunCases({"freedom", R"({"protocol":"freedom"})", 0, true}, t);
  uint16_t hop = 0;
  InstancePtr second = Start(R"({"protocol":"freedom"})", &hop);
  ASSERT_TRUE(second);
  RunCases(
      {"socks",
       R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":{PORT}}]}})",
       hop, true},
      t);
  second->Close();

  if (std::system("command -v v2ray >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "v2ray is not installed";
  pt::TempDir dir;
  ASSERT_TRUE(pt::MakeTestCa(dir.path()));
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  uint16_t vless = pt::FreePort(), vless_tls = pt::FreePort(), vmess = pt::FreePort(),
           trojan = pt::FreePort(), ss = pt::FreePort();
  std::string tls = fmt::format(
      R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{0}/server.pem","keyFile":"{0}/server.key"}}]}})",
      dir.path());
  pt::WriteFile(
      dir.path() + "/server.json",
      fmt::format(
          R"({{"log":{{"loglevel":"warning"}},"inbounds":[)"
          R"({{"listen":"127.0.0.1","port":{0},"protocol":"vless","settings":{{"clients":[{{"id":"{5}"}}],"decryption":"none"}}}},)"
          R"({{"listen":"127.0.0.1","port":{1},"protocol":"vless","settings":{{"clients":[{{"id":"{5}"}}],"decryption":"none"}},"streamSettings":{{"network":"tcp",{7}}}}},)"
          R"({{"listen":"127.0.0.1","port":{2},"protocol":"vmess","settings":{{"clients":[{{"id":"{5}","alterId":0}}]}}}},)"
          R"({{"listen":"127.0.0.1","port":{3},"protocol":"trojan","settings":{{"clients":[{{"password":"{6}"}}]}},"streamSettings":{{"network":"tcp",{7}}}}},)"
          R"({{"listen":"127.0.0.1","port":{4},"protocol":"shadowsocks","settings":{{"method":"aes-128-gcm","password":"{6}","network":"tcp"}}}}],)"
          R"("outbounds":[{{"protocol":"freedom"}}]}})",
          vless, vless_tls, vmess, trojan, ss, kUuid, kPass, tls));
  pt::Process v2({"v2ray", "-config", dir.path() + "/server.json"}, dir.path() + "/server.log");
  for (uint16_t p : {vless, vless_tls, vmess, trojan, ss})
    ASSERT_TRUE(pt::WaitPort(p)) << pt::ReadFile(dir.path() + "/server.log");
  const std::string tls_out = R"("security":"tls","tlsSettings":{"serverName":"server.test"})";
  auto vless_out = [](const std::string& stream) {
    return fmt::format(
        R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{{PORT}},)"
        R"("users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{{}}}}})",
        kUuid, stream);
  };
  const Kind kinds[] = {
      {"vless", vless_out(R"("network":"tcp")"), vless},
      {"vless over tls", vless_out(R"("network":"tcp",)" + tls_out), vless_tls},
      {"vmess",
       fmt::format(
           R"({{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{{PORT}},)"
           R"("users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}}}})",
           kUuid),
       vmess},
      {"trojan over tls",
       fmt::format(
           R"({{"protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{{PORT}},)"
           R"("password":"{}"}}]}},"streamSettings":{{"network":"tcp",{}}}}})",
           kPass, tls_out),
       trojan},
      {"shadowsocks",
       fmt::format(
           R"({{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{{PORT}},)"
           R"("method":"aes-128-gcm","password":"{}"}}]}}}})",
           kPass),
       ss},
  };
  for (const Kind& k : kinds) RunCases(k, t);
  if (HasFailure()) ADD_FAILURE() << "server log: " << pt::ReadFile(dir.path() + "/server.log");
}

// With the traffic counters on (as the engine always runs the core) a plain socket to freedom
// still moves its bytes with splice(2), and the counters see every byte it moved.
TEST(Relay, CountedConnectionsSpliceAndCountWhatTheyMove) {
  Target t;
  uint16_t socks = pt::FreePort();
  auto r = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"stats":{{}},)"
      R"("policy":{{"system":{{"statsInboundUplink":true,"statsInboundDownlink":true}}}},)"
      R"("inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},)"
      R"("settings":{{"auth":"noauth"}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
      socks));
  ASSERT_TRUE(r.ok()) << r.error().message();
  InstancePtr inst = *r;
  ASSERT_TRUE(inst->Start().ok());
  uint64_t spliced_before = RelaySplicedBytes();
  int fd = Open(socks, t, 'E');
  ASSERT_GE(fd, 0);
  auto p = Pattern(kBig);
  std::thread sender([&] {
    pt::SendAll(fd, p.data(), p.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::string back;
  EXPECT_TRUE(ReadToEnd(fd, &back));
  sender.join();
  ::close(fd);
  EXPECT_TRUE(Matches(back, kBig));
  EXPECT_GT(RelaySplicedBytes() - spliced_before, uint64_t(0)) << "nothing went through splice";
  auto up = inst->Stats()->Get("inbound>>>in>>>traffic>>>uplink");
  auto down = inst->Stats()->Get("inbound>>>in>>>traffic>>>downlink");
  ASSERT_TRUE(up && down);
  // The case byte goes up with the body.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (up->Value() < int64_t(kBig + 1) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(up->Value(), int64_t(kBig + 1));
  EXPECT_EQ(down->Value(), int64_t(kBig));
  inst->Close();
}

// A socket stream that counts its reads and the relay's waits for readability.
class Watched : public TcpStream {
 public:
  using TcpStream::TcpStream;
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ++reads;
    co_return co_await TcpStream::ReadSome(b, ec);
  }
  asio::awaitable<void> WaitReadable(error_code& ec) override {
    ++waits;
    co_await TcpStream::WaitReadable(ec);
  }
  int reads = 0, waits = 0;
};

// A Shadowsocks download whose bytes are all in the socket already, sealed in 2 KiB chunks as
// v2ray's server sends them (a 16 KiB read ends on a chunk's end): the relay reads on while
// the codec's reads fill what they ask for, in growing reads, and waits for readability only
// when the socket has run dry. The decoded bytes are fewer than were read, so the relay
// cannot tell a full read by its own count.
TEST(Relay, ReadsOnWhileACodecStreamHasMore) {
  constexpr size_t kPlain = 512 << 10;
  auto kind = pcrypto::AeadKind::kAes128Gcm;
  auto key = shadowsocks::MasterKey(kind, kPass);
  pcrypto::Bytes wire;
  auto enc = shadowsocks::NewEncoder(kind, key);
  auto plain = Pattern(kPlain);
  constexpr size_t kPiece = 2048 - 2 * pcrypto::kTagSize - 2;
  for (size_t at = 0; at < kPlain; at += kPiece)
    enc->Encode({reinterpret_cast<const uint8_t*>(plain.data()) + at,
                 std::min<size_t>(kPiece, kPlain - at)},
                wire);

  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto pair = [&](int room) {
    tcp::socket a(io, tcp::v4()), b(io);
    a.set_option(asio::socket_base::receive_buffer_size(room));
    a.connect(acc.local_endpoint());
    acc.accept(b);
    b.set_option(asio::socket_base::send_buffer_size(room));
    return std::pair{std::move(a), std::move(b)};
  };
  // The server's socket gets every byte before the relay starts.
  auto [from_sock, server] = pair(4 << 20);
  ASSERT_TRUE(pt::SendAll(server.native_handle(), wire.data(), wire.size()));
  ::shutdown(server.native_handle(), SHUT_WR);
  auto [to_sock, sink] = pair(1 << 20);
  auto watched = std::make_shared<Watched>(std::move(from_sock));
  StreamPtr from = NewCodecStream(watched, nullptr, shadowsocks::NewDecoder(kind, key));
  StreamPtr to = std::make_shared<TcpStream>(std::move(to_sock));
  std::string got;
  int sink_fd = sink.native_handle();
  std::thread reader([&] {
    pt::SetTimeout(sink_fd, 10000);
    EXPECT_TRUE(ReadToEnd(sink_fd, &got));
    ::shutdown(sink_fd, SHUT_WR);  // the other way ends too
  });
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Relay(from, to, LevelPolicy{});
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  reader.join();
  ASSERT_TRUE(done) << "the relay did not end";
  EXPECT_TRUE(Matches(got, kPlain));
  // Before: one wait and one 16 KiB read per chunk (about 33 of each). A read past the last
  // byte finds the end; a few waits are allowed where the reads outran the socket.
  EXPECT_LE(watched->waits, 4) << watched->reads << " reads";
  EXPECT_LE(watched->reads, 16) << watched->waits << " waits";
}

// The idle limits end a relay: the whole connection after connIdle of silence, and the way
// still open after the one-way limit once the other way has ended.
TEST(Relay, IdleLimitsEndTheConnection) {
  struct Case {
    const char* name;
    LevelPolicy pol;
    bool half_close;  // the client ends its way first
  } cases[] = {
      {"silent both ways", {4, 1, 30, 30}, false},
      {"silent after the client's end", {4, 30, 30, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pair = [&] {
      tcp::socket a(io, tcp::v4()), b(io);
      a.connect(acc.local_endpoint());
      acc.accept(b);
      return std::pair{std::move(a), std::move(b)};
    };
    auto [client_peer, client_sock] = pair();
    auto [server_sock, server_peer] = pair();
    if (c.half_close) client_peer.shutdown(tcp::socket::shutdown_send);
    auto start = std::chrono::steady_clock::now();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await Relay(std::make_shared<TcpStream>(std::move(client_sock)),
                         std::make_shared<TcpStream>(std::move(server_sock)), c.pol);
          done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(done) << "the relay did not end";
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 8.0);
    // Both far ends see their connection end.
    char b;
    for (tcp::socket* s : {&client_peer, &server_peer}) {
      pt::SetTimeout(s->native_handle(), 2000);
      EXPECT_LE(::recv(s->native_handle(), &b, 1, 0), 0);
    }
  }
}

}  // namespace
}  // namespace orv::core
