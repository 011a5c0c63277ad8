// The "tun" inbound end to end, in network namespaces this test makes: a client namespace
// whose TUN instance (run by a child process of this binary that enters the namespace) owns
// the device with the two half routes, and a server namespace with an HTTP server and a UDP
// echo on documentation addresses, joined by veth. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/inbound/tun.h"
#include "core/outbound/relay.h"
#include "core/testing/testing.h"
#include "core/tun/autoiface.h"
#include "jsonx/jsonx.h"

extern char** environ;

namespace orv::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDev = "orvt0";
constexpr int kHttpPort = 8080, kEchoPort = 5300;
constexpr const char* kBody = "hello from the server namespace";

// ---- the child: runs one instance inside the client namespace ---------------------------

// Not a test of its own: the parent runs this binary again with this filter and the
// environment below. stdout carries "ready", "error <text>", "stats <up> <down>", "closed".
TEST(TunHelper, Run) {
  const char* ns = std::getenv("ORV_TUN_HELPER_NS");
  const char* cfg = std::getenv("ORV_TUN_HELPER_CONFIG");
  if (!ns || !cfg) GTEST_SKIP() << "only run as the namespace helper";
  // Single-threaded here, so the whole process moves; every thread made later stays there.
  int fd = ::open((std::string("/var/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
  ::close(fd);
  auto inst = New(cfg);
  if (!inst.ok()) {
    std::printf("error %s\n", inst.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  Status s = (*inst)->Start();
  if (!s.ok()) {
    std::printf("error %s\n", s.error().message().c_str());
    std::fflush(stdout);
    (*inst)->Close();
    return;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      auto value = [&](const char* name) -> int64_t {
        auto c = (*inst)->Stats() ? (*inst)->Stats()->Get(name) : nullptr;
        return c ? c->Value() : -1;
      };
      std::printf("stats %lld %lld\n", (long long)value("inbound>>>tun-in>>>traffic>>>uplink"),
                  (long long)value("inbound>>>tun-in>>>traffic>>>downlink"));
      std::fflush(stdout);
    } else if (line == "spliced") {
      std::printf("spliced %llu\n", (unsigned long long)RelaySplicedBytes());
      std::fflush(stdout);
    } else if (line == "close") {
      break;
    }
  }
  (*inst)->Close();
  std::printf("closed\n");
  std::fflush(stdout);
  // Stays until the parent lets go, so that it can see what the close alone ended.
  while (std::getline(std::cin, line)) {
  }
}

// ---- the parent's side ------------------------------------------------------------------

int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Output of a command (stdout and stderr), bounded by the command itself.
std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

using orv::core::testing::InNs;

// HTTP and UDP echo servers on sockets made inside the server namespace.
class Servers {
 public:
  bool Start(const std::string& ns) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    bool ok = InNs(ns, [&] {
      for (const char* ip : {"198.51.100.10", "2001:db8:2::10"}) {
        auto a = boost::asio::ip::make_address(ip);
        int fam = a.is_v4() ? AF_INET : AF_INET6;
        int t = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int u = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        boost::asio::ip::tcp::endpoint te(a, kHttpPort);
        boost::asio::ip::udp::endpoint ue(a, kEchoPort);
        if (::bind(t, te.data(), te.size()) != 0 || ::listen(t, 64) != 0 ||
            ::bind(u, ue.data(), ue.size()) != 0)
          return false;
        fds_.push_back(t);
        fds_.push_back(u);
        tcp_.push_back(t);
      }
      return true;
    });
    if (!ok) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~Servers() {
    if (stop_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    if (stop_ >= 0) ::close(stop_);
  }
  std::atomic<int> http_requests{0};
  // The peer of the last request, recorded before it is answered.
  std::string LastPeer() {
    std::lock_guard<std::mutex> l(mu_);
    return last_peer_;
  }

 private:
  void Serve() {
    for (;;) {
      std::vector<pollfd> pf;
      pf.push_back({stop_, POLLIN, 0});
      for (int fd : fds_) pf.push_back({fd, POLLIN, 0});
      if (::poll(pf.data(), pf.size(), 1000) < 0) return;
      if (pf[0].revents) return;
      for (size_t i = 1; i < pf.size(); ++i) {
        if (!pf[i].revents) continue;
        int fd = pf[i].fd;
        if (std::find(tcp_.begin(), tcp_.end(), fd) != tcp_.end()) {
          sockaddr_storage ss{};
          socklen_t sl = sizeof ss;
          int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
          if (c < 0) continue;
          timeval tv{3, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          std::string req;
          char buf[2048];
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
          }
          char host[64] = {};
          if (ss.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
          else
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host,
                        sizeof host);
          {
            std::lock_guard<std::mutex> l(mu_);
            last_peer_ = host;
          }
          std::string body = kBody;
          if (req.find("GET /big") == 0) body = std::string(200000, 'b');
          std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
          size_t off = 0;
          while (off < resp.size()) {
            ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
          }
          http_requests++;
          ::close(c);
        } else {
          sockaddr_storage ss{};
          socklen_t sl = sizeof ss;
          char buf[65536];
          ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
          if (n >= 0) ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&ss), sl);
        }
      }
    }
  }
  int stop_ = -1;
  std::mutex mu_;
  std::string last_peer_;
  std::vector<int> fds_, tcp_;
  std::thread thread_;
};

// The instance in the client namespace, in a child process of this binary.
class Helper {
 public:
  bool Spawn(const std::string& ns, const std::string& config) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_s;
    // A sharded run's settings would make the helper skip its one test.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("GTEST_TOTAL_SHARDS=") || v.starts_with("GTEST_SHARD_INDEX=")) continue;
      env_s.push_back(*e);
    }
    env_s.push_back("ORV_TUN_HELPER_NS=" + ns);
    env_s.push_back("ORV_TUN_HELPER_CONFIG=" + config);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=TunHelper.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    int rc = ::posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return rc == 0;
  }
  // The next line that starts with one of the helper's words, within the limit.
  std::string Line(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        for (const char* w : {"ready", "error ", "stats ", "closed"})
          if (l.rfind(w, 0) == 0) return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return "timeout";
      pollfd pf{from_, POLLIN, 0};
      if (::poll(&pf, 1, int(left)) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return "eof";
      buf_.append(tmp, size_t(n));
    }
  }
  void Send(const std::string& cmd) { (void)!::write(to_, (cmd + "\n").data(), cmd.size() + 1); }
  // Asks the child to close and waits for it (killing it after the limit).
  std::string Close() {
    if (pid_ <= 0) return "";
    Send("close");
    std::string l = Line(std::chrono::seconds(15));
    while (l != "closed" && l != "timeout" && l != "eof") l = Line(std::chrono::seconds(15));
    // A sanitizer report in the child shows as its exit status.
    int status = Reap();
    if (status != 0) l += " (exit status " + std::to_string(status) + ")";
    return l;
  }
  // Waits for the child (killing it after the limit); its exit status, -1 when killed.
  int Reap(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    int status = 0;
    if (pid_ <= 0) return 0;
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    int ws = 0;
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      status = -1;
    }
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    return status;
  }
  ~Helper() { Reap(); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

std::string TunConfig(bool ipv6, int mtu = 1500) {
  using jsonx::ArrOf;
  using jsonx::ObjOf;
  using jsonx::Value;
  jsonx::Array gw = ArrOf({Value("198.18.0.1/30")});
  jsonx::Array routes = ArrOf({Value("0.0.0.0/1"), Value("128.0.0.0/1")});
  if (ipv6) {
    gw->push_back(Value("fd00:6f72:7661::1/126"));
    routes->push_back(Value("::/1"));
    routes->push_back(Value("8000::/1"));
  }
  auto settings = ObjOf({{"name", Value(kDev)},
                         {"mtu", Value(int64_t(mtu))},
                         {"gateway", Value(gw)},
                         {"autoSystemRoutingTable", Value(routes)},
                         {"autoOutboundsInterface", Value("auto")},
                         {"userLevel", Value(int64_t(0))},
                         {"dns", Value(ArrOf({Value("192.0.2.53")}))}});
  auto cfg = ObjOf({
      {"log", Value(ObjOf({{"loglevel",
                            Value(std::getenv("ORV_TUN_TEST_LOG") ? std::getenv("ORV_TUN_TEST_LOG")
                                                                  : "warning")},
                           {"access", Value("none")}}))},
      {"stats", Value(jsonx::MakeObj())},
      {"policy",
       Value(ObjOf({{"system", Value(ObjOf({{"statsInboundUplink", Value(true)},
                                            {"statsInboundDownlink", Value(true)}}))},
                    {"levels",
                     Value(ObjOf({{"0", Value(ObjOf({{"handshake", Value(int64_t(8))},
                                                     {"connIdle", Value(int64_t(300))}}))}}))}}))},
      {"inbounds", Value(ArrOf({Value(ObjOf({{"tag", Value("tun-in")},
                                             {"protocol", Value("tun")},
                                             {"port", Value(int64_t(0))},
                                             {"settings", Value(settings)}}))}))},
      {"outbounds",
       Value(ArrOf({Value(ObjOf({{"tag", Value("direct")}, {"protocol", Value("freedom")}})),
                    Value(ObjOf({{"tag", Value("block")}, {"protocol", Value("blackhole")}}))}))},
  });
  return jsonx::Marshal(Value(cfg));
}

// A UDP datagram from the client namespace and its echo.
std::string UdpEcho(const std::string& ns, const char* ip, const std::string& msg) {
  return InNs(ns, [&]() -> std::string {
    auto a = boost::asio::ip::make_address(ip);
    int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    boost::asio::ip::udp::endpoint ep(a, kEchoPort);
    std::string got;
    if (::connect(fd, ep.data(), ep.size()) == 0) {
      for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
        ::send(fd, msg.data(), msg.size(), 0);
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 1500) > 0) {
          char buf[65536];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) got.assign(buf, size_t(n));
        }
      }
    }
    ::close(fd);
    return got;
  });
}

// Namespaces of this test are named after the branch it came from and the test's PID.
constexpr const char* kNsPrefix = "core20";

// Namespaces left by a run of this test that died before its clean-up (its PID is gone).
void RemoveStaleNamespaces() {
  std::string list = Out("ip netns list");
  size_t at = 0;
  while (at < list.size()) {
    size_t nl = list.find('\n', at);
    std::string name = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? list.size() : nl + 1;
    name = name.substr(0, name.find(' '));
    size_t pre = std::strlen(kNsPrefix);
    if (name.rfind(kNsPrefix, 0) != 0 || name.size() < pre + 2) continue;
    if (name[pre] != 'c' && name[pre] != 's') continue;
    int pid = std::atoi(name.c_str() + pre + 1);
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      Sh("ip netns del " + name);
  }
}

class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    RemoveStaleNamespaces();
    static std::atomic<int> n{0};
    std::string id = std::to_string(::getpid()) + "x" + std::to_string(n++);
    cli_ = std::string(kNsPrefix) + "c" + id;
    srv_ = std::string(kNsPrefix) + "s" + id;
    // Interface names have 15 bytes at most.
    std::string vc = "c20c" + id, vs = "c20s" + id;
    made_ = true;
    ASSERT_EQ(Sh("ip netns add " + cli_), 0);
    ASSERT_EQ(Sh("ip netns add " + srv_), 0);
    ASSERT_EQ(Sh("ip link add " + vc + " type veth peer name " + vs), 0);
    ASSERT_EQ(Sh("ip link set " + vc + " netns " + cli_), 0);
    ASSERT_EQ(Sh("ip link set " + vs + " netns " + srv_), 0);
    for (const std::string& cmd : {
             "ip -n " + cli_ + " link set lo up",
             "ip -n " + srv_ + " link set lo up",
             "ip -n " + cli_ + " addr add 192.0.2.1/24 dev " + vc,
             "ip -n " + cli_ + " addr add 2001:db8:1::1/64 dev " + vc + " nodad",
             "ip -n " + cli_ + " link set " + vc + " up",
             "ip -n " + srv_ + " addr add 192.0.2.2/24 dev " + vs,
             "ip -n " + srv_ + " addr add 2001:db8:1::2/64 dev " + vs + " nodad",
             "ip -n " + srv_ + " link set " + vs + " up",
             "ip -n " + srv_ + " addr add 198.51.100.10/32 dev lo",
             "ip -n " + srv_ + " addr add 2001:db8:2::10/128 dev lo nodad",
             "ip -n " + cli_ + " route add default via 192.0.2.2",
             "ip -n " + cli_ + " -6 route add default via 2001:db8:1::2",
         })
      ASSERT_EQ(Sh(cmd), 0) << cmd;
    veth_ = vc;
    ASSERT_TRUE(servers_.Start(srv_));
  }
  void TearDown() override {
    helper_.Reap();
    if (made_) {
      Sh("ip netns del " + cli_);
      Sh("ip netns del " + srv_);
    }
  }

  std::string StartHelper(const std::string& config) {
    if (!helper_.Spawn(cli_, config)) return "spawn failed";
    return helper_.Line(std::chrono::seconds(20));
  }

  std::string Curl(const std::string& url) {
    return Out("ip netns exec " + cli_ + " curl -sS -g --max-time 5 " + url);
  }

  std::string cli_, srv_, veth_;
  bool made_ = false;
  Servers servers_;
  Helper helper_;
};

TEST_F(TunNetns, CarriesTcpAndUdpOfBothFamiliesThroughTheDevice) {
  ASSERT_EQ(StartHelper(TunConfig(true)), "ready");
  // The device and its routes are there.
  std::string link = Out("ip -n " + cli_ + " link show " + kDev);
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  std::string r4 = Out("ip -n " + cli_ + " route show"),
              r6 = Out("ip -n " + cli_ + " -6 route show");
  EXPECT_NE(r4.find(std::string("0.0.0.0/1 dev ") + kDev), std::string::npos) << r4;
  EXPECT_NE(r4.find(std::string("128.0.0.0/1 dev ") + kDev), std::string::npos) << r4;
  EXPECT_NE(r6.find(std::string("::/1 dev ") + kDev), std::string::npos) << r6;
  EXPECT_NE(r6.find(std::string("8000::/1 dev ") + kDev), std::string::npos) << r6;
  // The route to the server goes through the device, not the veth.
  std::string via = Out("ip -n " + cli_ + " route get 198.51.100.10");
  EXPECT_NE(via.find(std::string("dev ") + kDev), std::string::npos) << via;

  EXPECT_EQ(Curl("http://198.51.100.10:8080/"), kBody);
  // The freedom outbound left by the veth (bound by the hook), so the server saw the veth's
  // address, not the tunnel's.
  EXPECT_EQ(servers_.LastPeer(), "192.0.2.1");
  EXPECT_EQ(Curl("http://[2001:db8:2::10]:8080/"), kBody);
  EXPECT_EQ(servers_.LastPeer(), "2001:db8:1::1");
  EXPECT_EQ(Curl("http://198.51.100.10:8080/big").size(), 200000u);
  EXPECT_EQ(servers_.http_requests.load(), 3);

  EXPECT_EQ(UdpEcho(cli_, "198.51.100.10", "ping over udp4"), "ping over udp4");
  EXPECT_EQ(UdpEcho(cli_, "2001:db8:2::10", "ping over udp6"), "ping over udp6");
  // A datagram larger than the MTU leaves the client in IPv4 fragments and is put together.
  std::string big(4000, 'f');
  EXPECT_EQ(UdpEcho(cli_, "198.51.100.10", big), big);

  // The counters take a flow's bytes as its relay moves them, which on a busy machine can
  // trail the client's last read: ask until they hold what was carried (bounded).
  const int64_t carried = 200000 + 2 * int64_t(std::strlen(kBody)) + 4000;
  long long up = -1, down = -1;
  std::string stats;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    helper_.Send("stats");
    stats = helper_.Line(std::chrono::seconds(5));
    ASSERT_EQ(std::sscanf(stats.c_str(), "stats %lld %lld", &up, &down), 2) << stats;
    if ((up > 0 && down >= carried) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(up, 0);
  EXPECT_GE(down, carried);

  // A connection still open when the instance closes is ended, not left hanging.
  int idle = InNs(cli_, [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("198.51.100.10"), kHttpPort);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ep.data(), ep.size()) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(idle, 0);

  EXPECT_EQ(helper_.Close(), "closed");
  pollfd pf{idle, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 3000), 1);
  char byte;
  EXPECT_LE(::recv(idle, &byte, 1, MSG_DONTWAIT), 0);
  ::close(idle);
  // Device and routes are gone once close returned.
  EXPECT_NE(Sh("ip -n " + cli_ + " link show " + kDev), 0);
  r4 = Out("ip -n " + cli_ + " route show");
  EXPECT_EQ(r4.find("0.0.0.0/1"), std::string::npos) << r4;
  r6 = Out("ip -n " + cli_ + " -6 route show");
  EXPECT_EQ(r6.find("8000::/1"), std::string::npos) << r6;
}

TEST_F(TunNetns, StartFailuresAreClearAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string prepare;  // a command run in the client namespace first
    bool ipv6;
    std::string want;  // part of the start error
  } cases[] = {
      {"Ipv6Disabled",
       "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1", true,
       "IPv6 is disabled"},
      {"NameTaken", std::string("ip link add ") + kDev + " type veth peer name orvt0peer", false,
       "already in use"},
      {"FirewallDropsRewrittenPackets", std::string("iptables -A INPUT -i ") + kDev + " -j DROP",
       false, "self-test failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("ip netns exec " + cli_ + " " + c.prepare), 0) << c.prepare;
    std::string got = StartHelper(TunConfig(c.ipv6));
    EXPECT_EQ(got.rfind("error ", 0), 0u) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    helper_.Reap();
    // Nothing of ours stays: no routes through a device of that name.
    std::string r = Out("ip -n " + cli_ + " route show") + Out("ip -n " + cli_ + " -6 route show");
    EXPECT_EQ(r.find("/1 dev"), std::string::npos) << r;
    // Undo for the next case.
    Sh("ip netns exec " + cli_ +
       " sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0");
    Sh("ip -n " + cli_ + " link del " + kDev);
    Sh("ip netns exec " + cli_ + " iptables -F INPUT");
    std::string l = Out("ip -n " + cli_ + " link show " + kDev);
    EXPECT_NE(l.find("does not exist"), std::string::npos) << l;
  }
  // After all that, a start works.
  ASSERT_EQ(StartHelper(TunConfig(false)), "ready");
  EXPECT_EQ(Curl("http://198.51.100.10:8080/"), kBody);
  EXPECT_EQ(helper_.Close(), "closed");
}

TEST_F(TunNetns, TrackerFollowsTheDefaultRouteAndTheHookBindsToIt) {
  // The tracker reads the namespace it was started in: start it from a thread in there.
  auto t = InNs(cli_, []() -> std::shared_ptr<tun::IfaceTracker> {
    auto r = tun::IfaceTracker::Start(kDev);
    return r.ok() ? *r : nullptr;
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Current(), veth_);
  SocketControl hook = tun::BindToInterfaceHook(t);
  // Sockets made in the namespace, where the interface names mean something.
  auto bound_to = [&](const char* network, const char* target) {
    return InNs(cli_, [&]() -> std::string {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      Status s = hook(network, target, fd);
      char name[IFNAMSIZ] = {};
      socklen_t len = sizeof name;
      ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
      ::close(fd);
      return s.ok() ? std::string("bound:") + name : "error: " + s.error().message();
    });
  };
  EXPECT_EQ(bound_to("udp", "198.51.100.10:53"), "bound:" + veth_);
  EXPECT_EQ(bound_to("tcp", "127.0.0.1:1080"), "bound:");

  auto wait_for = [&](const std::string& want) {
    auto until = Clock::now() + std::chrono::seconds(5);
    while (t->Current() != want && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return t->Current();
  };
  // A default route through another interface takes over; losing every default
  // route leaves none, and the hook then refuses to dial.
  ASSERT_EQ(Sh("ip -n " + cli_ + " link add o8d type veth peer name o8dpeer"), 0);
  ASSERT_EQ(Sh("ip -n " + cli_ + " addr add 203.0.113.1/24 dev o8d"), 0);
  ASSERT_EQ(Sh("ip -n " + cli_ + " link set o8dpeer up"), 0);
  ASSERT_EQ(Sh("ip -n " + cli_ + " link set o8d up"), 0);
  ASSERT_EQ(Sh("ip -n " + cli_ + " route del default via 192.0.2.2"), 0);
  ASSERT_EQ(Sh("ip -n " + cli_ + " route add default via 203.0.113.254 dev o8d"), 0);
  EXPECT_EQ(wait_for("o8d"), "o8d");
  ASSERT_EQ(Sh("ip -n " + cli_ + " route flush table main"), 0);
  ASSERT_EQ(Sh("ip -n " + cli_ + " -6 route flush table main"), 0);
  EXPECT_EQ(wait_for(""), "");
  EXPECT_EQ(
      bound_to("tcp", "198.51.100.10:80").rfind("error: tun: no physical network interface", 0),
      0u);
  EXPECT_EQ(bound_to("tcp", "localhost:1080"), "bound:");
  t->Stop();
}

// ---- closing while flows are busy -------------------------------------------------------

// One TCP flow from the client namespace, on its own thread. kRelay sends without pause and
// reads its echo; kAsk sends a few bytes once and waits for an answer that never comes;
// kQuiet sends nothing. `ended` is set once the far side closes or resets it.
class Flow {
 public:
  enum Kind { kRelay, kAsk, kQuiet };
  Flow(std::string ns, std::string ip, uint16_t port, Kind kind)
      : th_([this, ns, ip, port, kind] { Run(ns, ip, port, kind); }) {}
  ~Flow() {
    stop_ = true;
    th_.join();
  }
  std::atomic<bool> connected{false}, ended{false};
  std::atomic<size_t> echoed{0};

 private:
  void Run(const std::string& ns, const std::string& ip, uint16_t port, Kind kind) {
    int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(ip), port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto until = Clock::now() + std::chrono::seconds(30);
    if (::connect(fd, ep.data(), ep.size()) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    pollfd cp{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (::poll(&cp, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 ||
        err != 0) {
      ::close(fd);
      return;
    }
    connected = true;
    std::string chunk(16384, 'r');
    size_t sent = 0;
    if (kind == kAsk) sent = size_t(::send(fd, "\x01\x02\x03\x04", 4, MSG_NOSIGNAL));
    char buf[65536];
    while (!stop_ && Clock::now() < until) {
      // At most 256 KiB on the way, so a stalled relay does not fill the buffers.
      bool more = kind == kRelay && sent - echoed < 262144;
      pollfd pf{fd, short(POLLIN | (more ? POLLOUT : 0)), 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) echoed += size_t(n);
      }
      if (more && (pf.revents & POLLOUT)) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) sent += size_t(n);
      }
    }
    ended = !stop_ && Clock::now() < until;
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Datagrams to the echo in the server namespace, sent without pause on their own thread.
class UdpFlow {
 public:
  explicit UdpFlow(std::string ns)
      : th_([this, ns] {
          int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
          if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            if (nsfd >= 0) ::close(nsfd);
            return;
          }
          ::close(nsfd);
          boost::asio::ip::udp::endpoint ep(boost::asio::ip::make_address("198.51.100.10"),
                                            kEchoPort);
          int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (::connect(fd, ep.data(), ep.size()) == 0) {
            std::string d(1200, 'u');
            while (!stop_) {
              ::send(fd, d.data(), d.size(), MSG_DONTWAIT);
              pollfd pf{fd, POLLIN, 0};
              char buf[2048];
              if (::poll(&pf, 1, 20) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) echoed++;
            }
          }
          ::close(fd);
        }) {}
  ~UdpFlow() {
    stop_ = true;
    th_.join();
  }
  std::atomic<int> echoed{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A TCP server in the server namespace that counts its open connections; echo answers
// what it reads, otherwise it reads and never answers. A connection ends with its peer
// (30 s at most).
class CountingServer {
 public:
  CountingServer(const std::string& ns, uint16_t port, bool echo) {
    InNs(ns, [&] {
      srv_ = std::make_unique<testing::TcpServer>(
          [this, echo](int fd) {
            open++;
            accepted++;
            char b[65536];
            auto until = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < until) {
              if (!testing::Readable(fd, 100)) continue;
              ssize_t n = ::recv(fd, b, sizeof b, 0);
              if (n <= 0) break;
              if (echo && !testing::SendAll(fd, b, size_t(n))) break;
            }
            open--;
          },
          "198.51.100.10", port);
      return true;
    });
  }
  std::atomic<int> open{0}, accepted{0};

 private:
  std::unique_ptr<testing::TcpServer> srv_;
};

// Waits until done() holds, within the limit; whether it does.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(TunNetns, CloseEndsFlowsMidHandshakeAndMidRelay) {
  constexpr uint16_t kRelayPort = 7000, kStuckPort = 7001, kSilentPort = 7002;
  CountingServer echo(srv_, kRelayPort, true), silent(srv_, kSilentPort, false);
  // Sniffing makes a flow that sends nothing wait in the inbound; port 7001 goes through a
  // SOCKS outbound to a server that never answers its greeting.
  auto cfg = jsonx::ParseObject(TunConfig(false));
  ASSERT_TRUE(cfg.ok());
  jsonx::Object in = jsonx::Obj(jsonx::GetArr(*cfg, "inbounds")->at(0));
  (*in)["sniffing"] =
      *jsonx::Parse(R"({"enabled":true,"destOverride":["http","tls"],"routeOnly":true})");
  jsonx::GetArr(*cfg, "outbounds")
      ->push_back(*jsonx::Parse(fmt::format(
          R"({{"tag":"stuck","protocol":"socks","settings":{{"servers":[{{"address":"198.51.100.10","port":{}}}]}}}})",
          kSilentPort)));
  // The stuck flows stay stuck until the close, however slow the build.
  (**cfg)["policy"] = *jsonx::Parse(R"({"levels":{"0":{"handshake":60,"connIdle":300}}})");
  (**cfg)["routing"] = *jsonx::Parse(fmt::format(
      R"({{"rules":[{{"type":"field","port":"{}","outboundTag":"stuck"}}]}})", kStuckPort));
  ASSERT_EQ(StartHelper(jsonx::Marshal(jsonx::Value(*cfg))), "ready");

  std::vector<std::unique_ptr<Flow>> relay, handshake;
  std::vector<std::unique_ptr<UdpFlow>> udp;
  for (int i = 0; i < 6; ++i)
    relay.push_back(std::make_unique<Flow>(cli_, "198.51.100.10", kRelayPort, Flow::kRelay));
  for (int i = 0; i < 4; ++i) {
    // The outbound stuck in its handshake.
    handshake.push_back(std::make_unique<Flow>(cli_, "198.51.100.10", kStuckPort, Flow::kAsk));
    // The freedom outbound's connect to an address nobody answers (the server namespace
    // drops what is not its own).
    handshake.push_back(std::make_unique<Flow>(cli_, "203.0.113.9", 80, Flow::kAsk));
    // Waiting in the inbound for something to sniff.
    handshake.push_back(std::make_unique<Flow>(cli_, "198.51.100.10", kRelayPort, Flow::kQuiet));
  }
  for (int i = 0; i < 3; ++i) udp.push_back(std::make_unique<UdpFlow>(cli_));

  auto all = [](const auto& flows, auto pred) {
    return std::all_of(flows.begin(), flows.end(), [&](const auto& f) { return pred(*f); });
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return all(relay, [](const Flow& f) { return f.echoed > 65536; }) &&
               all(udp, [](const UdpFlow& f) { return f.echoed > 3; }) && silent.accepted >= 4 &&
               all(handshake, [](const Flow& f) { return f.connected.load(); });
      },
      std::chrono::seconds(15)))
      << "relayed: " << [&] {
           std::string s;
           for (auto& f : relay) s += std::to_string(f->echoed) + " ";
           for (auto& f : udp) s += std::to_string(f->echoed) + " ";
           return s + "silent server accepted " + std::to_string(silent.accepted);
         }();
  for (const auto& f : handshake) EXPECT_FALSE(f->ended) << "a stuck flow ended on its own";

  auto t0 = Clock::now();
  helper_.Send("close");
  std::string l = helper_.Line(std::chrono::seconds(15));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_EQ(l, "closed");
  // The limit holds the close and the round trip to the helper, under a sanitizer's load.
  EXPECT_LT(took.count(), 8000) << "close took " << took.count() << " ms";

  // Every flow is ended on both sides by the close itself: the helper is still running.
  auto ended = [](const Flow& f) { return f.ended.load(); };
  EXPECT_TRUE(
      WaitFor([&] { return all(relay, ended) && all(handshake, ended); }, std::chrono::seconds(5)))
      << "still open: relay "
      << std::count_if(relay.begin(), relay.end(), [](auto& f) { return !f->ended; })
      << ", handshake "
      << std::count_if(handshake.begin(), handshake.end(), [](auto& f) { return !f->ended; });
  EXPECT_TRUE(WaitFor([&] { return echo.open == 0 && silent.open == 0; }, std::chrono::seconds(5)))
      << "server side still open: echo " << echo.open << ", silent " << silent.open;
  // A sanitizer's report (a late completion reaching freed state, a leak) fails the exit.
  EXPECT_EQ(helper_.Reap(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace orv::core
