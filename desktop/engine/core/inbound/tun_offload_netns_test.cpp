// The TUN device and its stack at speed, in a network namespace this test makes: large TCP
// transfers both ways compared by hash, IPv6, UDP echoes (one of them a segmented send), with
// offloads, with the header but no offloads (a kernel that grants none), with plain packets,
// and with a steering program that spreads every flow's packets over all queues. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/testing/testing.h"
#include "core/tun/device.h"
#include "core/tun/stack.h"

namespace orv::core::tun {
namespace {

constexpr uint16_t kSinkPort = 9001, kSourcePort = 9002, kEchoPort = 9003;
constexpr size_t kBig = 24 << 20;

int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

using orv::core::testing::InNs;

// The bytes the source sends: a fixed pseudo-random sequence.
void Pattern(uint64_t& state, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out + i, &state, std::min<size_t>(8, n - i));
  }
}

class Hash {
 public:
  Hash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string PatternHash(size_t n) {
  Hash h;
  std::vector<uint8_t> buf(1 << 16);
  uint64_t st = 0x9e3779b97f4a7c15ull;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(buf.size(), n - done);
    Pattern(st, buf.data(), k);
    h.Add(buf.data(), k);
    done += k;
  }
  return h.Hex();
}

// What the stack hands flows to: a sink that answers with the hash of what it got, a source
// of pattern bytes (as many as the first 8 bytes ask for), and a UDP echo.
class Peer : public StackHandler {
 public:
  asio::awaitable<void> ServeStream(Destination, Destination target, StreamPtr s) override {
    open_streams++;
    co_await Serve(target, s);
    open_streams--;
  }
  asio::awaitable<void> Serve(Destination target, StreamPtr s) {
    error_code ec;
    std::vector<uint8_t> buf(1 << 16);
    if (target.port == kSinkPort) {
      Hash h;
      for (;;) {
        size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
        if (ec) break;
        h.Add(buf.data(), n);
      }
      std::string hex = h.Hex();
      co_await s->WriteAll(asio::buffer(hex), ec);
    } else if (target.port == kSourcePort) {
      uint64_t want = 0;
      size_t got = 0;
      while (got < 8 && !ec)
        got += co_await s->ReadSome(asio::buffer(buf.data() + got, 8 - got), ec);
      if (ec) co_return;
      std::memcpy(&want, buf.data(), 8);
      uint64_t st = 0x9e3779b97f4a7c15ull;
      for (uint64_t done = 0; done < want && !ec;) {
        size_t k = size_t(std::min<uint64_t>(buf.size(), want - done));
        Pattern(st, buf.data(), k);
        co_await s->WriteAll(asio::buffer(buf.data(), k), ec);
        done += k;
      }
    }
    s->ShutdownWrite();
  }
  asio::awaitable<void> ServeDatagrams(Destination, Destination, PacketStreamPtr p) override {
    Packet pk;
    error_code ec;
    while (co_await p->Read(pk, ec)) {
      datagrams++;
      co_await p->Write(pk, ec);
    }
  }
  std::atomic<int> datagrams{0};
  std::atomic<int> open_streams{0};
};

// A connected TCP socket from inside the namespace, with time limits, or -1.
int Dial(const char* ip, uint16_t port) {
  auto a = boost::asio::ip::make_address(ip);
  int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  boost::asio::ip::tcp::endpoint ep(a, port);
  if (::connect(fd, ep.data(), ep.size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd, Hash* h = nullptr, size_t* total = nullptr) {
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (h) {
      h->Add(buf.data(), size_t(n));
      *total += size_t(n);
    } else {
      out.append(buf.data(), size_t(n));
    }
  }
  return out;
}

// Sends n pattern bytes to the sink and returns its answer (the hash it computed).
std::string Upload(const char* ip, size_t n) {
  int fd = Dial(ip, kSinkPort);
  if (fd < 0) return "connect failed";
  std::vector<uint8_t> buf(1 << 16);
  uint64_t st = 0x9e3779b97f4a7c15ull;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(buf.size(), n - done);
    Pattern(st, buf.data(), k);
    if (::send(fd, buf.data(), k, MSG_NOSIGNAL) != ssize_t(k)) {
      ::close(fd);
      return "send failed at " + std::to_string(done);
    }
    done += k;
  }
  ::shutdown(fd, SHUT_WR);
  std::string got = ReadAll(fd);
  ::close(fd);
  return got;
}

// Asks the source for n bytes; returns the hash of what came, or a failure.
std::string Download(const char* ip, size_t n) {
  int fd = Dial(ip, kSourcePort);
  if (fd < 0) return "connect failed";
  uint64_t want = n;
  ::send(fd, &want, 8, MSG_NOSIGNAL);
  Hash h;
  size_t total = 0;
  ReadAll(fd, &h, &total);
  ::close(fd);
  if (total != n) return "got " + std::to_string(total) + " bytes";
  return h.Hex();
}

// Sends pieces of 1,000 bytes in one segmented send (UDP_SEGMENT) or one by one, and counts
// the echoes that come back intact.
int UdpEchoes(const char* ip, int pieces, bool segmented) {
  auto a = boost::asio::ip::make_address(ip);
  int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  boost::asio::ip::udp::endpoint ep(a, kEchoPort);
  if (::connect(fd, ep.data(), ep.size()) != 0) {
    ::close(fd);
    return -1;
  }
  std::vector<uint8_t> all(size_t(pieces) * 1000);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i / 1000 + 1);
  if (segmented) {
    int seg = 1000;
    if (::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) != 0 ||
        ::send(fd, all.data(), all.size(), 0) != ssize_t(all.size())) {
      ::close(fd);
      return -2;
    }
  } else {
    for (int i = 0; i < pieces; ++i) ::send(fd, all.data() + i * 1000, 1000, 0);
  }
  int good = 0;
  std::vector<bool> seen(size_t(pieces), false);
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 3000) <= 0) break;
    uint8_t buf[2000];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n != 1000) continue;
    size_t which = size_t(buf[0]) - 1;
    if (which >= seen.size() || seen[which]) continue;
    if (std::memcmp(buf, all.data() + which * 1000, 1000) != 0) continue;
    seen[which] = true;
    if (++good == pieces) break;
  }
  ::close(fd);
  return good;
}

// A socket-filter program that sends every packet to a random queue.
int RandomSteering() {
  bpf_insn insns[2] = {};
  insns[0].code = BPF_JMP | BPF_CALL;
  insns[0].imm = BPF_FUNC_get_prandom_u32;
  insns[1].code = BPF_JMP | BPF_EXIT;
  static const char license[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<uint64_t>(insns);
  attr.insn_cnt = 2;
  attr.license = reinterpret_cast<uint64_t>(license);
  return int(::syscall(__NR_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

struct Case {
  const char* name;
  bool offload;  // ask for the header and offloads
  bool strip;    // then take every offload away again, as a kernel granting none
  bool steer;    // spread every flow's packets over the queues
  int queues;
};

class TunOffload : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    static std::atomic<int> n{0};
    ns_ = "orv27t" + std::to_string(::getpid() % 100000) + "x" + std::to_string(n++);
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    made_ = true;
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set lo up"), 0);
  }
  void TearDown() override {
    if (made_) Sh("ip netns del " + ns_);
  }
  std::string ns_;
  bool made_ = false;
};

TEST_P(TunOffload, CarriesLargeTransfersAndDatagramsIntact) {
  const Case& c = GetParam();
  auto peer = std::make_shared<Peer>();
  std::string big = PatternHash(kBig), small = PatternHash(kBig / 4);
  InNs(ns_, [&] {
    DeviceConfig dc;
    dc.name = "orv27t0";
    dc.mtu = 1500;
    dc.offload = c.offload;
    dc.queues = c.queues;
    for (const char* a : {"198.18.0.1/30", "fd00:27::1/126"})
      dc.addresses.push_back(*Prefix::Parse(a));
    auto dev = Device::Open(dc);
    EXPECT_TRUE(dev.ok()) << dev.error().message();
    if (!dev.ok()) return 0;
    EXPECT_EQ((*dev)->vnet_header(), c.offload);
    EXPECT_EQ(int((*dev)->fds().size()), c.queues);
    if (c.offload && !c.strip) {
      EXPECT_TRUE(((*dev)->offloads() & (kOffloadCsum | kOffloadTso4 | kOffloadTso6)) ==
                  (kOffloadCsum | kOffloadTso4 | kOffloadTso6))
          << (*dev)->OffloadText();
    }
    if (c.strip) {
      EXPECT_EQ(::ioctl((*dev)->fd(), TUNSETOFFLOAD, 0u), 0);
    }
    if (c.steer) {
      int prog = RandomSteering();
      if (prog < 0 || ::ioctl((*dev)->fd(), TUNSETSTEERINGEBPF, &prog) != 0) {
        ADD_FAILURE() << "cannot load a steering program: " << std::strerror(errno);
        return 0;
      }
      ::close(prog);
    }
    EXPECT_TRUE(
        (*dev)
            ->AddRoutes({*Prefix::Parse("203.0.113.0/24"), *Prefix::Parse("2001:db8:27::/64")})
            .ok());
    StackOptions so;
    so.fds = (*dev)->fds();
    so.vnet_header = (*dev)->vnet_header();
    so.v4 = *Prefix::Parse("198.18.0.1/30");
    so.v6 = *Prefix::Parse("fd00:27::1/126");
    auto st = NewRewriteStack(so, peer);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return 0;
    EXPECT_TRUE((*st)->Start().ok());
    Status self = (*st)->SelfTest(std::chrono::seconds(5));
    EXPECT_TRUE(self.ok()) << self.error().message();

    EXPECT_EQ(Upload("203.0.113.5", kBig), big);
    EXPECT_EQ(Download("203.0.113.5", kBig), big);
    EXPECT_EQ(Upload("2001:db8:27::5", kBig / 4), small);
    EXPECT_EQ(Download("2001:db8:27::5", kBig / 4), small);
    // Several flows at once keep apart.
    std::vector<std::thread> many;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i)
      many.emplace_back([&] {
        if (Upload("203.0.113.6", kBig / 4) == small) good++;
      });
    for (auto& t : many) t.join();
    EXPECT_EQ(good.load(), 4);

    EXPECT_EQ(UdpEchoes("203.0.113.5", 8, false), 8);
    EXPECT_EQ(UdpEchoes("2001:db8:27::5", 8, false), 8);
    EXPECT_EQ(UdpEchoes("203.0.113.7", 8, true), 8);
    EXPECT_EQ(UdpEchoes("2001:db8:27::7", 8, true), 8);

    Stack::Stats s = (*st)->GetStats();
    EXPECT_GE(s.tcp_flows, 8u);
    EXPECT_GE(s.udp_sessions, 4u);
    // Spread packets reach their flow's queue by the mailbox.
    if (c.steer) {
      EXPECT_GT(s.routed, 100u);
    }
    (*st)->Close();
    (*dev)->Close();
    return 0;
  });
}

// Flows that start together land on different queues, whatever their addresses: a queue's
// reader is one core, so flows sharing one share that core.
class TunSpread : public TunOffload {};

TEST_F(TunSpread, FlowsStartingTogetherGoToDifferentQueues) {
  constexpr int kQueues = 4, kFlows = 12;
  constexpr size_t kEach = 1 << 20;
  auto peer = std::make_shared<Peer>();
  std::string each = PatternHash(kEach);
  InNs(ns_, [&] {
    DeviceConfig dc;
    dc.name = "orv27t0";
    dc.queues = kQueues;
    dc.addresses.push_back(*Prefix::Parse("198.18.0.1/30"));
    auto dev = Device::Open(dc);
    EXPECT_TRUE(dev.ok()) << dev.error().message();
    if (!dev.ok()) return 0;
    EXPECT_EQ(int((*dev)->fds().size()), kQueues);
    EXPECT_TRUE((*dev)->AddRoutes({*Prefix::Parse("203.0.113.0/24")}).ok());
    StackOptions so;
    so.fds = (*dev)->fds();
    so.vnet_header = (*dev)->vnet_header();
    so.v4 = *Prefix::Parse("198.18.0.1/30");
    auto st = NewRewriteStack(so, peer);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return 0;
    EXPECT_TRUE((*st)->Start().ok());
    Status self = (*st)->SelfTest(std::chrono::seconds(5));
    EXPECT_TRUE(self.ok()) << self.error().message();
    auto stats = [&] { return (*st)->GetStats(); };
    // Polls until the condition holds, for a few seconds at most.
    auto eventually = [](auto cond) {
      for (int i = 0; i < 500 && !cond(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return cond();
    };
    // The self-test's flows are done once accepted.
    auto live = [&] {
      std::string out;
      for (uint64_t n : stats().queue_live) out += fmt::format(" {}", n);
      return out;
    };
    EXPECT_TRUE(eventually([&] { return live() == " 0 0 0 0"; })) << live();
    std::vector<uint64_t> before = stats().queue_flows;
    EXPECT_EQ(before.size(), size_t(kQueues));

    std::vector<int> fds;
    for (int i = 0; i < kFlows; ++i) fds.push_back(Dial("203.0.113.8", kSinkPort));
    EXPECT_TRUE(eventually([&] { return peer->open_streams.load() == kFlows; }))
        << peer->open_streams.load() << " of " << kFlows << " flows reached the handler";
    std::vector<uint64_t> after = stats().queue_flows;
    std::string spread;
    for (size_t i = 0; i < after.size() && i < before.size(); ++i)
      spread += fmt::format(" {}", after[i] - before[i]);
    EXPECT_EQ(spread, fmt::format(" {} {} {} {}", kFlows / kQueues, kFlows / kQueues,
                                  kFlows / kQueues, kFlows / kQueues))
        << "flows taken per queue";
    EXPECT_EQ(live(), " 3 3 3 3");

    // Every flow still carries its bytes intact, on whichever queue it is.
    std::vector<std::thread> senders;
    std::atomic<int> good{0};
    for (int fd : fds)
      senders.emplace_back([&, fd] {
        if (fd < 0) return;
        std::vector<uint8_t> buf(1 << 16);
        uint64_t ps = 0x9e3779b97f4a7c15ull;
        for (size_t done = 0; done < kEach; done += buf.size()) {
          Pattern(ps, buf.data(), buf.size());
          if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) != ssize_t(buf.size())) return;
        }
        ::shutdown(fd, SHUT_WR);
        if (ReadAll(fd) == each) good++;
      });
    for (auto& t : senders) t.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(good.load(), kFlows);
    // Finished flows leave the count, so the next ones are spread over the queues again.
    EXPECT_TRUE(eventually([&] { return live() == " 0 0 0 0"; })) << live();
    (*st)->Close();
    (*dev)->Close();
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, TunOffload,
                         ::testing::Values(Case{"Offloads", true, false, false, 4},
                                           Case{"HeaderWithoutOffloads", true, true, false, 2},
                                           Case{"PlainPackets", false, false, false, 1},
                                           Case{"PacketsOnEveryQueue", true, false, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::core::tun
