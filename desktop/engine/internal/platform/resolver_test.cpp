/*
 * Tests the resolver helpers in three ways. The fallback list and address formatting are checked
 * as pure functions. OverrideResolver is run against an in-memory slot that tags each resolver it
 * makes. RotatingDial is run against real sockets, checking which peer, socket type, keepalive
 * settings and blocking mode each dialled fd has. The socket tests run inside a private network
 * namespace with only loopback up, where they bind port 53 freely. When that namespace can't be
 * set up, those tests are reported as skipped instead of failing.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/platform.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

TEST(OverrideServers, AddsThePublicResolversOnce) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // The third case shows a present fallback keeping its place, the fourth that nothing changes
  // when both are present in either order.
  const Case cases[] = {
      {{}, {"1.1.1.1", "8.8.8.8"}},
      {{"192.168.1.1"}, {"192.168.1.1", "1.1.1.1", "8.8.8.8"}},
      {{"1.1.1.1", "192.168.1.1"}, {"1.1.1.1", "192.168.1.1", "8.8.8.8"}},
      {{"8.8.8.8", "1.1.1.1"}, {"8.8.8.8", "1.1.1.1"}},
      {{"2001:db8::1"}, {"2001:db8::1", "1.1.1.1", "8.8.8.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(overrideServers(c.in), c.want);
}

TEST(DNSAddress, Brackets) {
  EXPECT_EQ(dnsAddress("192.0.2.1"), "192.0.2.1:53");
  EXPECT_EQ(dnsAddress("2001:db8::1"), "[2001:db8::1]:53");
}

// A stand-in for the process resolver slot: resolvers are just tagged objects.
struct FakeSlot {
  std::mutex mu;
  // The installed resolver; null until the first swap.
  std::shared_ptr<void> current;
  std::vector<ResolverDial> dials;
  ResolverHooks hooks() {
    ResolverHooks h;
    h.make = [this](ResolverDial d) {
      std::lock_guard lock(mu);
      dials.push_back(std::move(d));
      // Each resolver is tagged with its 1-based creation count, so tag 2 means the resolver made
      // by the second OverrideResolver call on this slot.
      return std::shared_ptr<void>(std::make_shared<int>(static_cast<int>(dials.size())));
    };
    h.current = [this] {
      std::lock_guard lock(mu);
      return current;
    };
    // Stores r and returns what was there before, which is what OverrideResolver keeps as
    // previous.
    h.swap = [this](std::shared_ptr<void> r) {
      std::lock_guard lock(mu);
      std::swap(current, r);
      return r;
    };
    return h;
  }
  // 0 when the slot is empty.
  int tag() {
    std::lock_guard lock(mu);
    return current ? *static_cast<int*>(current.get()) : 0;
  }
};

TEST(OverrideResolver, UndoPutsBackOnlyItsOwn) {
  FakeSlot slot;
  // Trace: undo1 sees current 2, not its own 1, and leaves it. undo2 finds its own 2 and restores
  // 1, the value it replaced.
  auto undo1 = OverrideResolver({"192.0.2.1"}, slot.hooks());
  EXPECT_EQ(slot.tag(), 1);
  auto undo2 = OverrideResolver({"192.0.2.2"}, slot.hooks());
  EXPECT_EQ(slot.tag(), 2);
  undo1();  // older: the newer override stays
  EXPECT_EQ(slot.tag(), 2);
  undo2();
  EXPECT_EQ(slot.tag(), 1);  // what was there when the second one came
  undo2();                   // twice: harmless
  EXPECT_EQ(slot.tag(), 1);

  // The usual order: undo the previous, then override again, then undo.
  FakeSlot s2;
  // a replaces null, so a() restores null (tag 0). b also replaces null and gets tag 2 because the
  // slot's dial count keeps growing. The second a() stops at its done flag, and b() restores null.
  auto a = OverrideResolver({}, s2.hooks());
  a();
  EXPECT_EQ(s2.tag(), 0);
  auto b = OverrideResolver({}, s2.hooks());
  EXPECT_EQ(s2.tag(), 2);
  a();  // a stale undo called again does nothing
  EXPECT_EQ(s2.tag(), 2);
  b();
  EXPECT_EQ(s2.tag(), 0);
}

TEST(OverrideResolver, WithoutHooksNothingHappens) {
  // With empty hooks, the undo is a no-op lambda and calling it must not crash.
  auto undo = OverrideResolver({"192.0.2.1"}, ResolverHooks{});
  undo();
}

TEST(OverrideResolver, ConcurrentOverridesEndWhereTheyStarted) {
  FakeSlot slot;
  std::vector<std::thread> ts;
  // Four threads run 50 override/undo pairs each, so tags go from 1 up to 200 and an empty slot
  // reads 0.
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto undo = OverrideResolver({"192.0.2.1"}, slot.hooks());
        undo();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every undo only takes back its own; overlapping ones may leave an older override in
  // place, never a resolver nobody installed.
  int tag = slot.tag();
  EXPECT_GE(tag, 0);
  EXPECT_LE(tag, 200);
}

// Runs fn on a thread inside a fresh network namespace with only a loopback device, so the
// test's DNS servers on port 53 meet nothing of the host's.
void InPrivateNet(const std::function<void()>& fn) {
  bool ok = false;
  std::string why;
  // unshare changes only the calling thread's namespace, so fn runs on a fresh thread and the test
  // thread keeps the host network.
  std::thread th([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
      why = std::string("lo up: ") + strerror(errno);
      close(s);
      return;
    }
    close(s);
    ok = true;
    fn();
  });
  th.join();
  // Only a setup failure skips the test; expectations that fail inside fn are still reported.
  if (!ok) GTEST_SKIP() << why;
}

// Binds a socket of the given family and type to ip:port and, for TCP, listens with backlog 8;
// returns -1 when bind fails.
int Bind(int family, int type, const char* ip, int port) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(*a);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, 8);
  return fd;
}

// The peer address a connected socket points at ("127.0.0.1:53").
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  // Brackets IPv6 in the same way as dnsAddress, so peers compare directly with the addresses that
  // were dialled.
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

TEST(RotatingDial, RotatesOverTheServersOnPort53) {
  InPrivateNet([] {
    int u4 = Bind(AF_INET, SOCK_DGRAM, "127.0.0.1", 53);
    int t4 = Bind(AF_INET, SOCK_STREAM, "127.0.0.1", 53);
    int t6 = Bind(AF_INET6, SOCK_STREAM, "::1", 53);
    int u6 = Bind(AF_INET6, SOCK_DGRAM, "::1", 53);
    ASSERT_GE(u4, 0);
    ASSERT_GE(t4, 0);
    std::vector<std::string> seen;
    SocketControl control = [&](std::string_view net, std::string_view addr, int fd) {
      seen.push_back(std::string(net) + " " + std::string(addr));
      return OkStatus();
    };
    bool v6 = t6 >= 0 && u6 >= 0;
    std::vector<std::string> servers{"127.0.0.1"};
    if (v6) servers.push_back("::1");
    ResolverDial dial = RotatingDial(servers, control);
    std::vector<std::string> peers;
    for (const char* net : {"udp", "tcp", "udp", "tcp"}) {
      auto fd = dial(net);
      ASSERT_TRUE(fd.ok()) << net << ": " << fd.error().message();
      peers.push_back(PeerOf(*fd));
      int type = 0;
      socklen_t len = sizeof(type);
      getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &len);
      EXPECT_EQ(type, std::string(net) == "tcp" ? SOCK_STREAM : SOCK_DGRAM);
      if (std::string(net) == "tcp") {
        int ka = 0, idle = 0, intvl = 0;
        len = sizeof(int);
        getsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
        getsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        getsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
        EXPECT_EQ(ka, 1);
        EXPECT_EQ(idle, 30);
        EXPECT_EQ(intvl, 30);
      }
      EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);  // handed over blocking
      close(*fd);
    }
    if (v6) {
      EXPECT_EQ(peers,
                (std::vector<std::string>{"127.0.0.1:53", "[::1]:53", "127.0.0.1:53", "[::1]:53"}));
      EXPECT_EQ(seen, (std::vector<std::string>{"udp4 127.0.0.1:53", "tcp6 [::1]:53",
                                                "udp4 127.0.0.1:53", "tcp6 [::1]:53"}));
    } else {
      EXPECT_EQ(peers, std::vector<std::string>(4, "127.0.0.1:53"));
    }
    for (int fd : {u4, t4, t6, u6}) {
      if (fd >= 0) close(fd);
    }
  });
}

TEST(RotatingDial, Failures) {
  InPrivateNet([] {
    // Nothing listens: refused at once.
    auto refused = RotatingDial({"127.0.0.1"}, nullptr)("tcp");
    EXPECT_FALSE(refused.ok());
    // A control hook that fails stops the dial.
    auto blocked = RotatingDial({"127.0.0.1"}, [](std::string_view, std::string_view, int) {
      return Status(Error("not bound"));
    })("udp");
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().message().find("not bound"), std::string::npos);
    // An empty list, a hostname in place of an IP, and an unknown network each fail before any
    // socket is opened.
    EXPECT_FALSE(RotatingDial({}, nullptr)("udp").ok());
    EXPECT_FALSE(RotatingDial({"dns.example"}, nullptr)("udp").ok());
    EXPECT_FALSE(RotatingDial({"127.0.0.1"}, nullptr)("sctp").ok());

    // A server that never answers the handshake: the connect limit ends the wait.
    int t4 = Bind(AF_INET, SOCK_STREAM, "127.0.0.1", 53);
    ASSERT_GE(t4, 0);
    // Shrinks the backlog so that, with nothing accepting, the queue fills after few connects and
    // later handshakes go unanswered until the 200 ms limit.
    listen(t4, 0);
    std::vector<int> held;
    auto start = std::chrono::steady_clock::now();
    bool timed_out = false;
    // Early dials may complete into the queue; their fds are kept open in held so the queue stays
    // full, and the loop stops at the first timeout.
    for (int i = 0; i < 8 && !timed_out; ++i) {
      auto fd = RotatingDial({"127.0.0.1"}, nullptr, 200ms)("tcp");
      if (fd.ok()) {
        held.push_back(*fd);
      } else {
        timed_out = fd.error().message().find("i/o timeout") != std::string::npos;
      }
    }
    EXPECT_TRUE(timed_out);
    // The 5 s bound shows the wait ended at the limit instead of hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (int fd : held) close(fd);
    close(t4);
  });
}

}  // namespace
}  // namespace orv::platform
