#include "core/tun/stack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <future>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/core.h"
#include "core/util.h"

namespace orv::core::tun {

namespace {

using Clock = std::chrono::steady_clock;

// Port on the rewrite source that the start-up self-test talks to.
constexpr uint16_t kSelfTestPort = 9;
constexpr std::string_view kSelfTestText = "orv-tun-self-test";

struct FlowKey {
  IpAddr src, dst;
  uint16_t sport = 0, dport = 0;
  bool operator==(const FlowKey& o) const {
    return sport == o.sport && dport == o.dport && src == o.src && dst == o.dst;
  }
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(k.src.b.data(), 16);
    mix(k.dst.b.data(), 16);
    h ^= (uint64_t(k.sport) << 16 | k.dport) * 0x9e3779b97f4a7c15ull;
    return size_t(h ^ (h >> 29));
  }
};

struct SrcKey {
  IpAddr ip;
  uint16_t port = 0;
  bool operator<(const SrcKey& o) const { return port != o.port ? port < o.port : ip < o.ip; }
};

Destination ToDest(Network n, const IpAddr& a, uint16_t port) {
  return Destination{n, Address{a.ToAsio(), ""}, port};
}

bool IsMulticastOrBroadcast(const IpAddr& a) {
  if (a.family == 4)
    return (a.b[0] & 0xf0) == 0xe0 ||
           (a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255);
  return a.b[0] == 0xff;
}

class RewriteStack;

class UdpSession : public PacketStream {
 public:
  UdpSession(std::shared_ptr<RewriteStack> st, SrcKey src, Destination first)
      : st_(std::move(st)), src_(src), first_(std::move(first)), ch_(PoolExecutor(), 256) {
    Touch();
  }
  asio::awaitable<bool> Read(Packet& p, error_code& ec) override;
  asio::awaitable<void> Write(const Packet& p, error_code& ec) override;
  void Close() override {
    if (closed_.exchange(true)) return;
    ch_.close();
  }
  // From the device reader: queues a datagram, dropping it when the client outruns us.
  bool Push(Packet p) {
    if (closed_.load()) return false;
    return ch_.try_send(error_code{}, std::move(p));
  }
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point Last() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }
  bool closed() const { return closed_.load(); }
  const SrcKey& src() const { return src_; }
  const Destination& first() const { return first_; }

 private:
  std::shared_ptr<RewriteStack> st_;
  const SrcKey src_;
  const Destination first_;
  asio::experimental::concurrent_channel<void(error_code, Packet)> ch_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> closed_{false};
};

class RewriteStack : public Stack, public std::enable_shared_from_this<RewriteStack> {
 public:
  RewriteStack(StackOptions o, std::weak_ptr<StackHandler> h)
      : o_(std::move(o)),
        handler_(std::move(h)),
        strand_(NewStrand()),
        dev_(strand_),
        sweep_(strand_) {}
  ~RewriteStack() override { Close(); }

  Status Init() {
    for (int fi = 0; fi < 2; ++fi) {
      const std::optional<Prefix>& g = fi == 0 ? o_.v4 : o_.v6;
      if (!g) continue;
      auto peer = PeerAddress(*g);
      if (!peer.ok()) return peer.error();
      Fam& f = fam_[fi];
      f.on = true;
      f.gw = IpAddr::FromAsio(g->addr);
      f.peer = *peer;
      by_port_[fi].assign(65536, nullptr);
    }
    if (!fam_[0].on && !fam_[1].on) return Error("tun: no gateway address");
    return OkStatus();
  }

  Status Start() override {
    for (int fi = 0; fi < 2; ++fi) {
      Fam& f = fam_[fi];
      if (!f.on) continue;
      tcp::endpoint ep(f.gw.ToAsio(), 0);
      f.acc = std::make_unique<tcp::acceptor>(strand_);
      error_code ec;
      f.acc->open(ep.protocol(), ec);
      if (!ec && fi == 1) f.acc->set_option(asio::ip::v6_only(true), ec);
      if (!ec) f.acc->bind(ep, ec);
      if (!ec) f.acc->listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) f.lport = f.acc->local_endpoint(ec).port();
      if (ec) {
        CloseAcceptors();
        return Errorf("tun: listen on {}: {}", f.gw.String(), ec.message());
      }
    }
    int fd = ::dup(o_.fd);
    if (fd < 0) {
      CloseAcceptors();
      return PosixError("tun: dup", errno);
    }
    error_code ec;
    dev_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      CloseAcceptors();
      return Errorf("tun: {}", ec.message());
    }
    {
      std::unique_lock l(wmu_);
      wfd_ = fd;
    }
    auto self = shared_from_this();
    Spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->ReadLoop(); });
    Spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->SweepLoop(); });
    for (int fi = 0; fi < 2; ++fi)
      if (fam_[fi].on)
        Spawn(strand_, [self, fi]() -> asio::awaitable<void> { co_await self->AcceptLoop(fi); });
    return OkStatus();
  }

  Status SelfTest(std::chrono::milliseconds limit) override {
    auto until = Clock::now() + limit;
    for (int fi = 0; fi < 2; ++fi) {
      if (!fam_[fi].on) continue;
      if (Status s = SelfTestTcp(fi, until); !s.ok()) return s;
      if (Status s = SelfTestUdp(fi, until); !s.ok()) return s;
    }
    return OkStatus();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Flows first, while the reader still runs: their last segments (FIN) are rewritten and
    // reach the clients before the device goes away.
    std::map<uint64_t, std::function<void()>> live;
    std::vector<std::shared_ptr<UdpSession>> sessions;
    {
      std::lock_guard<std::mutex> l(mu_);
      live.swap(live_);
      for (auto& [k, s] : udp_) sessions.push_back(s);
      udp_.clear();
    }
    for (auto& [id, abort] : live) abort();
    for (auto& s : sessions) s->Close();
    if (!live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // The descriptor and the acceptors belong to the strand.
    auto stop = [done](RewriteStack* st) {
      error_code ec;
      st->sweep_.cancel();
      st->CloseAcceptors();
      st->dev_.cancel(ec);
      if (st->dev_.is_open()) st->dev_.release();
      done->set_value();
    };
    // Held alive: the wait below gives up after 5 s and the stack may be gone by the time
    // this runs. From the destructor nothing else holds the stack, so it stops inline.
    if (auto self = weak_from_this().lock())
      asio::post(strand_, [self, stop] { stop(self.get()); });
    else
      stop(this);
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      Log(Severity::kWarning, "tun: the device reader did not stop within 5 s");
    std::unique_lock l(wmu_);
    if (wfd_ >= 0) ::close(wfd_);
    wfd_ = -1;
  }

  Stats GetStats() const override {
    std::lock_guard<std::mutex> l(mu_);
    return stats_;
  }

  // Writes a datagram to the device as if it came from (from, fport) to the client.
  void WriteUdp(const IpAddr& from, uint16_t fport, const SrcKey& to,
                std::span<const uint8_t> payload) {
    uint8_t hdr[64];
    size_t hl = BuildUdpHeader(hdr, from, fport, to.ip, to.port, payload);
    if (hl == 0) return;
    iovec iov[2] = {{hdr, hl}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    std::shared_lock l(wmu_);
    if (wfd_ >= 0 && ::writev(wfd_, iov, 2) < 0) Dropped();
  }

  void SessionDone(const std::shared_ptr<UdpSession>& s) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = udp_.find(s->src());
    if (it != udp_.end() && it->second == s) udp_.erase(it);
  }

 private:
  struct Fam {
    bool on = false;
    IpAddr gw, peer;
    uint16_t lport = 0;
    std::unique_ptr<tcp::acceptor> acc;
    uint16_t next_port = 10000;
  };

  struct Flow {
    FlowKey key;
    int fi = 0;
    uint16_t nat = 0;
    Clock::time_point last;
    bool accepted = false, done = false, self_test = false;
  };

  void CloseAcceptors() {
    for (Fam& f : fam_) {
      if (!f.acc) continue;
      error_code ec;
      f.acc->close(ec);
    }
  }

  void Dropped() {
    std::lock_guard<std::mutex> l(mu_);
    ++stats_.dropped;
  }

  void WritePacket(std::span<const uint8_t> pkt) {
    std::shared_lock l(wmu_);
    if (wfd_ >= 0 && ::write(wfd_, pkt.data(), pkt.size()) < 0) {
      l.unlock();
      Dropped();
    }
  }

  asio::awaitable<void> ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      error_code ec;
      co_await dev_.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !dev_.is_open()) co_return;
      // Drain what is there, a bounded batch per wake-up so the strand's other work runs.
      for (int i = 0; i < 256; ++i) {
        ssize_t n = ::read(dev_.native_handle(), buf.data(), buf.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (!closed_.load()) Logf(Severity::kError, "tun: read: {}", std::strerror(errno));
          co_return;
        }
        if (n == 0) break;
        Handle(std::span<uint8_t>(buf.data(), size_t(n)));
      }
    }
  }

  void Handle(std::span<uint8_t> pkt) {
    Parsed p;
    ParseStatus st = Parse(pkt, &p);
    if (st == ParseStatus::kFragment) {
      auto whole = reasm_.Add(pkt, p, Clock::now());
      if (!whole) return;
      if (Parse(*whole, &p) != ParseStatus::kOk) return Dropped();
      return HandleParsed(std::span<uint8_t>(whole->data(), p.ip_len), p);
    }
    if (st != ParseStatus::kOk) return Dropped();
    HandleParsed(pkt.first(p.ip_len), p);
  }

  void HandleParsed(std::span<uint8_t> pkt, const Parsed& p) {
    int fi = p.version == 4 ? 0 : 1;
    if (!fam_[fi].on) return Dropped();
    if (p.proto == kProtoTcp)
      HandleTcp(pkt, p, fi);
    else
      HandleUdp(pkt, p, fi);
  }

  // A free rewrite port of a family, or 0 when all are taken.
  uint16_t AllocPort(int fi) {
    Fam& f = fam_[fi];
    for (int i = 0; i < 65536; ++i) {
      uint16_t port = f.next_port++;
      if (f.next_port == 0) f.next_port = 1024;
      if (port >= 1024 && !by_port_[fi][port]) return port;
    }
    return 0;
  }

  void EraseFlow(std::unordered_map<FlowKey, std::unique_ptr<Flow>, FlowKeyHash>::iterator it) {
    by_port_[it->second->fi][it->second->nat] = nullptr;
    flows_.erase(it);
  }

  void HandleTcp(std::span<uint8_t> pkt, const Parsed& p, int fi) {
    Fam& f = fam_[fi];
    auto now = Clock::now();
    if (p.src == f.gw && p.sport == f.lport && p.dst == f.peer) {
      // The listener's side of a flow: back to the client, from the original target.
      FlowKey k;
      {
        std::lock_guard<std::mutex> l(mu_);
        Flow* fl = by_port_[fi][p.dport];
        if (!fl) {
          ++stats_.dropped;
          return;
        }
        fl->last = now;
        k = fl->key;
      }
      Rewrite(pkt, p, k.dst, k.dport, k.src, k.sport);
      WritePacket(pkt);
      return;
    }
    FlowKey k{p.src, p.dst, p.sport, p.dport};
    uint16_t nat = 0;
    bool syn = (p.tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = flows_.find(k);
      if (it != flows_.end() && syn && it->second->done) {
        EraseFlow(it);
        it = flows_.end();
      }
      if (it == flows_.end()) {
        if (!syn) {
          ++stats_.dropped;
        } else if ((nat = AllocPort(fi)) == 0) {
          ++stats_.dropped;
        } else {
          auto fl = std::make_unique<Flow>();
          fl->key = k;
          fl->fi = fi;
          fl->nat = nat;
          fl->last = now;
          fl->self_test = p.src == f.gw && p.dst == f.peer && p.dport == kSelfTestPort;
          by_port_[fi][nat] = fl.get();
          flows_.emplace(k, std::move(fl));
          ++stats_.tcp_flows;
        }
      } else {
        nat = it->second->nat;
        it->second->last = now;
      }
    }
    if (nat == 0) {
      // A segment of a flow we do not know (say, from before a restart): tell the client at
      // once instead of letting it wait for its own time-out.
      if (!syn && !(p.tcp_flags & kTcpRst)) {
        uint8_t rst[80];
        size_t n = BuildTcpReset(rst, pkt, p);
        WritePacket(std::span<const uint8_t>(rst, n));
      }
      return;
    }
    Rewrite(pkt, p, f.peer, nat, f.gw, f.lport);
    WritePacket(pkt);
  }

  void HandleUdp(std::span<uint8_t> pkt, const Parsed& p, int fi) {
    Fam& f = fam_[fi];
    std::span<const uint8_t> payload(pkt.data() + p.payload_off, p.payload_len);
    if (p.dst == f.peer && p.dport == kSelfTestPort && p.src == f.gw) {
      WriteUdp(p.dst, p.dport, SrcKey{p.src, p.sport}, payload);
      return;
    }
    if (p.dport == 0 || IsMulticastOrBroadcast(p.dst)) return Dropped();
    SrcKey sk{p.src, p.sport};
    Destination target = ToDest(Network::kUdp, p.dst, p.dport);
    std::shared_ptr<UdpSession> s;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_.load()) return;
      auto it = udp_.find(sk);
      if (it != udp_.end() && !it->second->closed()) {
        s = it->second;
      } else {
        s = std::make_shared<UdpSession>(shared_from_this(), sk, target);
        udp_[sk] = s;
        fresh = true;
        ++stats_.udp_sessions;
      }
    }
    s->Touch();
    if (!s->Push(Packet{target, std::vector<uint8_t>(payload.begin(), payload.end())})) Dropped();
    if (fresh) {
      auto self = shared_from_this();
      Spawn(NewStrand(), [self, s]() -> asio::awaitable<void> { co_await self->ServeUdp(s); });
    }
  }

  asio::awaitable<void> AcceptLoop(int fi) {
    Fam& f = fam_[fi];
    for (;;) {
      error_code ec;
      tcp::socket sock =
          co_await f.acc->async_accept(NewStrand(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (closed_.load() || !f.acc->is_open() || ec == asio::error::operation_aborted) co_return;
        asio::steady_timer t(strand_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      tcp::endpoint peer = sock.remote_endpoint(ec);
      if (ec || IpAddr::FromAsio(peer.address()) != f.peer) continue;  // not one of ours
      FlowKey k;
      bool self_test = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        Flow* fl = by_port_[fi][peer.port()];
        if (!fl) continue;
        fl->accepted = true;
        k = fl->key;
        self_test = fl->self_test;
        if (self_test) fl->done = true;
      }
      if (self_test) continue;  // the socket closes here
      sock.set_option(tcp::no_delay(true), ec);
      auto self = shared_from_this();
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      uint16_t nat = peer.port();
      Spawn(s->get_executor(), [self, s, k, fi, nat]() -> asio::awaitable<void> {
        co_await self->ServeTcp(std::move(*s), k, fi, nat);
      });
    }
  }

  uint64_t Track(std::function<void()> abort) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = next_id_++;
    live_[id] = std::move(abort);
    return id;
  }
  void Untrack(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    live_.erase(id);
  }

  asio::awaitable<void> ServeTcp(tcp::socket sock, FlowKey k, int fi, uint16_t nat) {
    auto stream = std::make_shared<TcpStream>(std::move(sock));
    uint64_t id = Track([stream] { stream->Close(); });
    std::shared_ptr<StackHandler> h = handler_.lock();
    if (h && !closed_.load())
      co_await h->ServeStream(ToDest(Network::kTcp, k.src, k.sport),
                              ToDest(Network::kTcp, k.dst, k.dport), stream);
    stream->Close();
    Untrack(id);
    std::lock_guard<std::mutex> l(mu_);
    Flow* fl = by_port_[fi][nat];
    if (fl && fl->key == k) {
      fl->done = true;
      fl->last = Clock::now();
    }
  }

  asio::awaitable<void> ServeUdp(std::shared_ptr<UdpSession> s) {
    uint64_t id = Track([s] { s->Close(); });
    std::shared_ptr<StackHandler> h = handler_.lock();
    if (h && !closed_.load())
      co_await h->ServeDatagrams(ToDest(Network::kUdp, s->src().ip, s->src().port), s->first(), s);
    s->Close();
    Untrack(id);
    SessionDone(s);
  }

  asio::awaitable<void> SweepLoop() {
    for (;;) {
      sweep_.expires_after(std::chrono::seconds(5));
      error_code ec;
      co_await sweep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_.load()) co_return;
      auto now = Clock::now();
      reasm_.Expire(now);
      std::vector<std::shared_ptr<UdpSession>> idle;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = flows_.begin(); it != flows_.end();) {
          const Flow& fl = *it->second;
          // Finished flows stay a little for their last segments; handshakes that never
          // reached the listener are dropped after a while.
          bool stale = (fl.done && now - fl.last > std::chrono::seconds(15)) ||
                       (!fl.accepted && now - fl.last > o_.handshake);
          auto cur = it++;
          if (stale) EraseFlow(cur);
        }
        for (auto& [k, s] : udp_)
          if (now - s->Last() > o_.udp_idle) idle.push_back(s);
      }
      for (auto& s : idle) s->Close();
    }
  }

  // One flow through the rewriting: a connection from the gateway address to the rewrite
  // source must reach the listener and come back.
  Status SelfTestTcp(int fi, Clock::time_point until) {
    const Fam& f = fam_[fi];
    auto fail = [&](std::string why) {
      return Errorf(
          "tun: self-test failed: TCP to {} through the device does not come back ({}); a firewall "
          "may be "
          "dropping the tunnel's packets",
          f.peer.String(), why);
    };
    int fd = ::socket(fi == 0 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return PosixError("tun: self-test socket", errno);
    tcp::endpoint local(f.gw.ToAsio(), 0), target(f.peer.ToAsio(), kSelfTestPort);
    Status out = OkStatus();
    if (::bind(fd, local.data(), local.size()) != 0) {
      out = PosixError("tun: self-test bind", errno);
    } else if (::connect(fd, target.data(), target.size()) != 0 && errno != EINPROGRESS) {
      out = fail(std::strerror(errno));
    } else {
      pollfd pf{fd, POLLOUT, 0};
      int left = int(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
      int n = ::poll(&pf, 1, left);
      int err = 0;
      socklen_t len = sizeof err;
      if (n <= 0)
        out = fail("timed out");
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        out = fail(std::strerror(err));
    }
    ::close(fd);
    return out;
  }

  Status SelfTestUdp(int fi, Clock::time_point until) {
    const Fam& f = fam_[fi];
    auto fail = [&](std::string why) {
      return Errorf(
          "tun: self-test failed: UDP to {} through the device does not come back ({}); a firewall "
          "may be "
          "dropping the tunnel's packets",
          f.peer.String(), why);
    };
    int fd = ::socket(fi == 0 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return PosixError("tun: self-test socket", errno);
    udp::endpoint local(f.gw.ToAsio(), 0), target(f.peer.ToAsio(), kSelfTestPort);
    Status out = OkStatus();
    if (::bind(fd, local.data(), local.size()) != 0) {
      out = PosixError("tun: self-test bind", errno);
    } else if (::connect(fd, target.data(), target.size()) != 0 ||
               ::send(fd, kSelfTestText.data(), kSelfTestText.size(), 0) < 0) {
      out = fail(std::strerror(errno));
    } else {
      for (;;) {
        pollfd pf{fd, POLLIN, 0};
        int left = int(std::max<int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
        if (::poll(&pf, 1, left) <= 0) {
          out = fail("timed out");
          break;
        }
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == ssize_t(kSelfTestText.size()) &&
            std::memcmp(buf, kSelfTestText.data(), size_t(n)) == 0)
          break;
        if (n < 0 && errno != EAGAIN) {
          out = fail(std::strerror(errno));
          break;
        }
      }
    }
    ::close(fd);
    return out;
  }

  const StackOptions o_;
  const std::weak_ptr<StackHandler> handler_;
  asio::strand<asio::any_io_executor> strand_;
  // On the strand: the device reader, the acceptors, the reassembler, the sweep timer.
  asio::posix::stream_descriptor dev_;
  asio::steady_timer sweep_;
  Reassembler reasm_;
  std::array<Fam, 2> fam_;
  std::atomic<bool> closed_{false};

  // The write side of the device, shared by the reader and every UDP session.
  std::shared_mutex wmu_;
  int wfd_ = -1;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::unordered_map<FlowKey, std::unique_ptr<Flow>, FlowKeyHash> flows_;
  std::array<std::vector<Flow*>, 2> by_port_;
  std::map<SrcKey, std::shared_ptr<UdpSession>> udp_;
  std::map<uint64_t, std::function<void()>> live_;
  uint64_t next_id_ = 1;
  Stats stats_;
};

asio::awaitable<bool> UdpSession::Read(Packet& p, error_code& ec) {
  auto [e, pk] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (e) {
    ec = e;
    co_return false;
  }
  p = std::move(pk);
  ec = {};
  co_return true;
}

asio::awaitable<void> UdpSession::Write(const Packet& p, error_code& ec) {
  ec = {};
  if (closed_.load()) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  // An answer names where it came from; without an address it comes from the first target.
  IpAddr from;
  uint16_t port = p.addr.port ? p.addr.port : first_.port;
  if (p.addr.address.ip)
    from = IpAddr::FromAsio(*p.addr.address.ip);
  else
    from = IpAddr::FromAsio(*first_.address.ip);
  if (from.family != src_.ip.family) {
    if (src_.ip.family == 6 && from.family == 4) {
      from =
          IpAddr::FromAsio(asio::ip::make_address_v6(asio::ip::v4_mapped, from.ToAsio().to_v4()));
    } else if (from.family == 6 && from.ToAsio().to_v6().is_v4_mapped()) {
      from =
          IpAddr::FromAsio(asio::ip::make_address_v4(asio::ip::v4_mapped, from.ToAsio().to_v6()));
    } else {
      co_return;  // an IPv6 answer cannot reach an IPv4 client
    }
  }
  Touch();
  st_->WriteUdp(from, port, src_, p.data);
  co_return;
}

}  // namespace

Result<IpAddr> PeerAddress(const Prefix& gateway) {
  IpAddr a = IpAddr::FromAsio(gateway.addr);
  size_t bits = a.size() * 8;
  if (size_t(gateway.len) + 2 > bits)
    return Errorf("tun: gateway {} leaves no room for a second address", gateway.String());
  IpAddr n = a;
  for (int i = int(a.size()) - 1; i >= 0; --i)
    if (++n.b[size_t(i)] != 0) break;
  // The next address must stay inside the prefix and must not be its broadcast address.
  auto host_part = [&](const IpAddr& x, bool all_ones) {
    for (size_t bit = size_t(gateway.len); bit < bits; ++bit) {
      bool set = (x.b[bit / 8] >> (7 - bit % 8)) & 1;
      if (set != all_ones) return false;
    }
    return true;
  };
  for (size_t bit = 0; bit < size_t(gateway.len); ++bit)
    if (((a.b[bit / 8] ^ n.b[bit / 8]) >> (7 - bit % 8)) & 1)
      return Errorf("tun: gateway {} is the last address of its prefix", gateway.String());
  if (a.family == 4 && host_part(n, true))
    return Errorf("tun: gateway {} is the last address of its prefix", gateway.String());
  return n;
}

Result<std::shared_ptr<Stack>> NewRewriteStack(StackOptions o, std::weak_ptr<StackHandler> h) {
  auto st = std::make_shared<RewriteStack>(std::move(o), std::move(h));
  if (Status s = st->Init(); !s.ok()) return s.error();
  return std::shared_ptr<Stack>(st);
}

}  // namespace orv::core::tun
