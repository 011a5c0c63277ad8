#include "core/tun/stack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
  UdpSession(std::shared_ptr<RewriteStack> st, size_t queue, SrcKey src, Destination first)
      : st_(std::move(st)),
        queue_(queue),
        src_(src),
        first_(std::move(first)),
        ch_(PoolExecutor(), 256) {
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
  size_t queue() const { return queue_; }
  const SrcKey& src() const { return src_; }
  const Destination& first() const { return first_; }

 private:
  std::shared_ptr<RewriteStack> st_;
  const size_t queue_;
  const SrcKey src_;
  const Destination first_;
  asio::experimental::concurrent_channel<void(error_code, Packet)> ch_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> closed_{false};
};

class RewriteStack : public Stack, public std::enable_shared_from_this<RewriteStack> {
 public:
  RewriteStack(StackOptions o, std::weak_ptr<StackHandler> h)
      : o_(std::move(o)), handler_(std::move(h)), ctl_(NewStrand()) {
    for (size_t i = 0; i < std::max<size_t>(1, o_.fds.size()); ++i)
      queues_.push_back(std::make_unique<Queue>(i));
  }
  ~RewriteStack() override { Close(); }

  Status Init() {
    if (o_.fds.empty()) return Error("tun: no device");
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
    // Each queue hands out its own slice of the rewrite ports, so the port names the queue.
    uint32_t step = uint32_t(queues_.size());
    for (auto& q : queues_)
      for (uint32_t& p : q->next_port) p = 10000 - 10000 % step + uint32_t(q->index);
    return OkStatus();
  }

  Status Start() override {
    for (int fi = 0; fi < 2; ++fi) {
      Fam& f = fam_[fi];
      if (!f.on) continue;
      tcp::endpoint ep(f.gw.ToAsio(), 0);
      f.acc = std::make_unique<tcp::acceptor>(ctl_);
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
    for (size_t i = 0; i < queues_.size(); ++i) {
      Queue& q = *queues_[i];
      q.fd = ::dup(o_.fds[i]);
      q.evfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (q.fd < 0 || q.evfd < 0) {
        int e = errno;
        CloseAcceptors();
        for (size_t j = 0; j <= i; ++j) queues_[j]->CloseFds();
        return PosixError("tun: queue", e);
      }
      q.wfd = q.fd;
    }
    for (auto& qp : queues_) {
      Queue* q = qp.get();
      q->thread = std::thread([this, q] {
        ::pthread_setname_np(::pthread_self(), fmt::format("orv-tun-q{}", q->index).c_str());
        RunQueue(*q);
      });
    }
    auto self = shared_from_this();
    for (int fi = 0; fi < 2; ++fi)
      if (fam_[fi].on)
        Spawn(ctl_, [self, fi]() -> asio::awaitable<void> { co_await self->AcceptLoop(fi); });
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
    // Flows first, while the readers still run: their last segments (FIN) are rewritten and
    // reach the clients before the device goes away.
    std::map<uint64_t, std::function<void()>> live;
    {
      std::lock_guard<std::mutex> l(mu_);
      live.swap(live_);
    }
    for (auto& [id, abort] : live) abort();
    if (!live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The acceptors belong to ctl_; each queue's reader stops on its own thread.
    auto acc_done = std::make_shared<std::promise<void>>();
    auto acc_fut = acc_done->get_future();
    // Held alive: the wait below gives up after 5 s and the stack may be gone by the time
    // this runs. From the destructor nothing else holds the stack, so it stops inline.
    if (auto self = weak_from_this().lock()) {
      asio::post(ctl_, [self, acc_done] {
        self->CloseAcceptors();
        acc_done->set_value();
      });
    } else {
      CloseAcceptors();
      acc_done->set_value();
    }
    if (acc_fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      Log(Severity::kWarning, "tun: the listeners did not close within 5 s");
    for (auto& q : queues_) {
      {
        std::lock_guard<std::mutex> l(q->mbmu);
        q->stopped = true;
        q->Wake();
      }
      if (q->thread.joinable()) {
        // The last reference may go on a reader thread; it cannot wait for itself.
        if (q->thread.get_id() == std::this_thread::get_id())
          q->thread.detach();
        else
          q->thread.join();
      }
      {
        std::unique_lock l(q->wmu);
        q->wfd = -1;
      }
      q->CloseFds();
    }
  }

  Stats GetStats() const override {
    Stats s;
    for (const auto& q : queues_) {
      s.tcp_flows += q->tcp_flows.load(std::memory_order_relaxed);
      s.udp_sessions += q->udp_sessions.load(std::memory_order_relaxed);
      s.dropped += q->dropped.load(std::memory_order_relaxed);
      s.routed += q->routed.load(std::memory_order_relaxed);
      s.queue_flows.push_back(q->tcp_flows.load(std::memory_order_relaxed));
      s.queue_live.push_back(uint64_t(std::max(0, q->live.load(std::memory_order_relaxed))));
    }
    return s;
  }

  // Writes a datagram to the device as if it came from (from, fport) to the client. Called by
  // UDP sessions from any thread, and by the readers.
  void WriteUdp(size_t qi, const IpAddr& from, uint16_t fport, const SrcKey& to,
                std::span<const uint8_t> payload) {
    uint8_t hdr[kVnetHeaderSize + 64] = {};
    size_t vh = o_.vnet_header ? kVnetHeaderSize : 0;
    size_t hl = BuildUdpHeader(hdr + vh, from, fport, to.ip, to.port, payload);
    if (hl == 0) return;
    iovec iov[2] = {{hdr, vh + hl}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    Queue& q = *queues_[qi];
    std::shared_lock l(q.wmu);
    if (q.wfd >= 0 && ::writev(q.wfd, iov, 2) < 0) Dropped(q);
  }

  // A session ended: its queue forgets it, unless a newer one took its place.
  void SessionDone(const std::shared_ptr<UdpSession>& s) {
    Post(*queues_[s->queue()], [this, s] {
      Queue& q = *queues_[s->queue()];
      auto it = q.udp.find(s->src());
      if (it != q.udp.end() && it->second == s) q.udp.erase(it);
    });
  }

 private:
  struct Fam {
    bool on = false;
    IpAddr gw, peer;
    uint16_t lport = 0;
    std::unique_ptr<tcp::acceptor> acc;
  };

  struct Flow {
    FlowKey key;
    int fi = 0;
    uint16_t nat = 0;
    Clock::time_point last;
    bool accepted = false, done = false, self_test = false;
  };

  // One queue of the device with what its reader owns. Everything but the counters, the
  // mailbox and the shared write descriptor is touched only on the queue's reader thread.
  struct Queue {
    explicit Queue(size_t i) : index(i) {}
    const size_t index;
    int fd = -1;    // our duplicate of the queue's descriptor; the reader writes on it freely
    int evfd = -1;  // wakes the reader for its mailbox
    std::thread thread;
    Reassembler reasm;
    std::unordered_map<FlowKey, std::unique_ptr<Flow>, FlowKeyHash> flows;
    std::map<SrcKey, std::shared_ptr<UdpSession>> udp;
    std::array<uint32_t, 2> next_port{};
    // Work handed to the reader by other threads (never per packet of its own flows).
    std::mutex mbmu;
    std::vector<std::function<void()>> mailbox;  // guarded by mbmu
    bool stopped = false;                        // guarded by mbmu
    // Writers from other threads (UDP sessions) take wmu shared; -1 once closing.
    std::shared_mutex wmu;
    int wfd = -1;
    std::atomic<uint64_t> tcp_flows{0}, udp_sessions{0}, dropped{0}, routed{0};
    // TCP flows given to this queue and not yet done; new flows go where it is lowest.
    std::atomic<int> live{0};

    void Wake() {
      uint64_t one = 1;
      (void)!::write(evfd, &one, sizeof one);
    }
    void CloseFds() {
      if (fd >= 0) ::close(fd);
      if (evfd >= 0) ::close(evfd);
      fd = evfd = -1;
    }
  };

  // Runs fn on the queue's reader; dropped once the queue stopped.
  void Post(Queue& q, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(q.mbmu);
    if (q.stopped) return;
    q.mailbox.push_back(std::move(fn));
    // Under the lock: Close closes evfd only after it marked the queue stopped.
    q.Wake();
  }

  void CloseAcceptors() {
    for (Fam& f : fam_) {
      if (!f.acc) continue;
      error_code ec;
      f.acc->close(ec);
    }
  }

  static void Dropped(Queue& q) { q.dropped.fetch_add(1, std::memory_order_relaxed); }

  size_t PortOwner(uint16_t port) const { return port % queues_.size(); }

  // The queue of a client's TCP flow that the reading queue does not hold itself. A new one
  // (a SYN nobody owns) goes to the queue with the fewest live flows, the reading one on a
  // tie: a hash of the addresses would put two of four flows on one queue more often than
  // not, and one queue's reader is one core. Once the first rewritten packet is written, the
  // kernel steers the flow's packets to the queue that wrote it, so this is asked about the
  // first packets only (and about packets a steering program spreads, which pay a copy to
  // their queue anyway). nullopt: nobody owns it and it starts nothing.
  std::optional<size_t> FlowOwner(size_t reading, const FlowKey& k, bool syn) {
    std::lock_guard<std::mutex> l(owners_mu_);
    if (auto it = owners_.find(k); it != owners_.end()) return it->second.queue;
    if (!syn) return std::nullopt;
    size_t best = reading;
    for (size_t i = 1; i < queues_.size(); ++i) {
      size_t c = (reading + i) % queues_.size();
      if (queues_[c]->live.load(std::memory_order_relaxed) <
          queues_[best]->live.load(std::memory_order_relaxed))
        best = c;
    }
    // Counted at once, so that flows starting together do not all see the same queue empty.
    owners_.emplace(k, Owner{best, true});
    queues_[best]->live.fetch_add(1, std::memory_order_relaxed);
    return best;
  }
  // The owning queue made the flow (a chosen one, or one in the place of a finished one).
  void ClaimOwner(const FlowKey& k, size_t queue) {
    std::lock_guard<std::mutex> l(owners_mu_);
    Owner& o = owners_[k];
    if (o.live && o.queue == queue) return;
    if (o.live) queues_[o.queue]->live.fetch_sub(1, std::memory_order_relaxed);
    o = Owner{queue, true};
    queues_[queue]->live.fetch_add(1, std::memory_order_relaxed);
  }
  // The flow is done (it stays a while for its last segments) or gone (forget).
  void ReleaseOwner(const FlowKey& k, bool forget) {
    std::lock_guard<std::mutex> l(owners_mu_);
    auto it = owners_.find(k);
    if (it == owners_.end()) return;
    if (it->second.live) queues_[it->second.queue]->live.fetch_sub(1, std::memory_order_relaxed);
    it->second.live = false;
    if (forget) owners_.erase(it);
  }
  size_t SrcOwner(const SrcKey& k) const {
    return FlowKeyHash()(FlowKey{k.ip, IpAddr{}, k.port, 0}) % queues_.size();
  }

  // One whole frame (with its virtio-net header when the device has one) to the device, from
  // the queue's own loop.
  void Send(Queue& q, std::span<const uint8_t> frame) {
    if (::write(q.fd, frame.data(), frame.size()) < 0) Dropped(q);
  }
  // A packet without a header of its own: a plain one goes before it.
  void SendPacket(Queue& q, std::span<const uint8_t> pkt) {
    if (!o_.vnet_header) return Send(q, pkt);
    uint8_t hdr[kVnetHeaderSize] = {};
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    if (::writev(q.fd, iov, 2) < 0) Dropped(q);
  }

  // Hands a packet read on one queue to the queue that owns its flow.
  void Route(Queue& from, size_t owner, const VnetHeader& h, std::span<const uint8_t> pkt) {
    from.routed.fetch_add(1, std::memory_order_relaxed);
    size_t vh = o_.vnet_header ? kVnetHeaderSize : 0;
    auto frame = std::make_shared<std::vector<uint8_t>>(vh + pkt.size());
    if (vh) h.Store(frame->data());
    std::memcpy(frame->data() + vh, pkt.data(), pkt.size());
    Post(*queues_[owner],
         [this, owner, frame] { Handle(*queues_[owner], frame->data(), frame->size(), true); });
  }

  // The reader of one queue: the device's packets, the mailbox and the sweep, on a thread of
  // its own. A kernel write of a rewritten packet runs the receiving socket's TCP inline, so
  // it must not wait behind other work of a shared pool.
  void RunQueue(Queue& q) {
    // Room for a super-packet of 64 KiB and its header.
    std::vector<uint8_t> buf(kVnetHeaderSize + 65536 + 64);
    std::vector<std::function<void()>> work;
    auto next_sweep = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
      pollfd pf[2] = {{q.fd, POLLIN, 0}, {q.evfd, POLLIN, 0}};
      int r = ::poll(pf, 2, int(std::clamp<int64_t>(left.count(), 0, 5000)));
      if (r < 0 && errno != EINTR) {
        Logf(Severity::kError, "tun: poll: {}", std::strerror(errno));
        break;
      }
      if (r > 0 && pf[1].revents) {
        uint64_t v;
        (void)!::read(q.evfd, &v, sizeof v);
        {
          std::lock_guard<std::mutex> l(q.mbmu);
          if (q.stopped) break;
          work.swap(q.mailbox);
        }
        for (auto& fn : work) fn();
        work.clear();
      }
      if (r > 0 && (pf[0].revents & POLLIN)) {
        // A bounded batch, so the mailbox and the sweep get their turn.
        bool failed = false;
        for (int i = 0; i < 256; ++i) {
          ssize_t n = ::read(q.fd, buf.data(), buf.size());
          if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            // A device that fails a read keeps failing: stop rather than spin on it.
            if (!closed_.load()) Logf(Severity::kError, "tun: read: {}", std::strerror(errno));
            failed = true;
            break;
          }
          if (n == 0) break;
          Handle(q, buf.data(), size_t(n), false);
        }
        if (failed) break;
      } else if (r > 0 && (pf[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        if (!closed_.load()) Log(Severity::kError, "tun: the device went away");
        break;
      }
      if (Clock::now() >= next_sweep) {
        Sweep(q);
        next_sweep = Clock::now() + std::chrono::seconds(5);
      }
    }
    for (auto& [k, s] : q.udp) s->Close();
    q.udp.clear();
    std::lock_guard<std::mutex> l(q.mbmu);
    q.stopped = true;
    q.mailbox.clear();
  }

  // A frame as read from the device (or passed on by another queue when routed).
  void Handle(Queue& q, uint8_t* frame, size_t n, bool routed) {
    VnetHeader h;
    size_t vh = 0;
    if (o_.vnet_header) {
      if (n < kVnetHeaderSize) return Dropped(q);
      h = VnetHeader::Load(frame);
      vh = kVnetHeaderSize;
    }
    std::span<uint8_t> pkt(frame + vh, n - vh);
    Parsed p;
    ParseStatus st = Parse(pkt, &p);
    if (st == ParseStatus::kFragment) {
      auto whole = q.reasm.Add(pkt, p, Clock::now());
      if (!whole) return;
      if (Parse(*whole, &p) != ParseStatus::kOk) return Dropped(q);
      return HandleParsed(q, VnetHeader{}, std::span<uint8_t>(whole->data(), p.ip_len), p, false,
                          routed);
    }
    if (st != ParseStatus::kOk) return Dropped(q);
    // A frame is written back whole, header and all, when nothing trails the packet.
    bool whole_frame = vh > 0 && p.ip_len == pkt.size();
    HandleParsed(q, h, pkt.first(p.ip_len), p, whole_frame, routed);
  }

  void HandleParsed(Queue& q, const VnetHeader& h, std::span<uint8_t> pkt, const Parsed& p,
                    bool whole_frame, bool routed) {
    int fi = p.version == 4 ? 0 : 1;
    if (!fam_[fi].on) return Dropped(q);
    if (o_.vnet_header && !VnetFits(h, p)) return Dropped(q);
    if (p.proto == kProtoTcp)
      HandleTcp(q, h, pkt, p, fi, whole_frame, routed);
    else
      HandleUdp(q, h, pkt, p, fi, routed);
  }

  // Writes a rewritten packet: in one piece with the header it came with, or behind a copy
  // of that header.
  void SendRewritten(Queue& q, const VnetHeader& h, std::span<uint8_t> pkt, bool whole_frame) {
    if (!o_.vnet_header) return Send(q, pkt);
    if (whole_frame)
      return Send(
          q, std::span<const uint8_t>(pkt.data() - kVnetHeaderSize, pkt.size() + kVnetHeaderSize));
    uint8_t hdr[kVnetHeaderSize];
    h.Store(hdr);
    iovec iov[2] = {{hdr, sizeof hdr}, {pkt.data(), pkt.size()}};
    if (::writev(q.fd, iov, 2) < 0) Dropped(q);
  }

  // A free rewrite port of a family in the queue's slice, or 0 when all are taken.
  uint16_t AllocPort(Queue& q, int fi) {
    uint32_t step = uint32_t(queues_.size());
    uint32_t lo = 1024 - 1024 % step + uint32_t(q.index);
    if (lo < 1024) lo += step;
    uint32_t& next = q.next_port[size_t(fi)];
    for (uint32_t i = 0; i <= 65536 / step; ++i) {
      uint32_t port = next;
      next = port + step > 65535 ? lo : port + step;
      if (port >= 1024 && port <= 65535 && !by_port_[fi][port]) return uint16_t(port);
    }
    return 0;
  }

  // forget: the flow's key no longer names this queue (kept when a new flow of the same
  // addresses takes its place at once).
  void EraseFlow(Queue& q,
                 std::unordered_map<FlowKey, std::unique_ptr<Flow>, FlowKeyHash>::iterator it,
                 bool forget) {
    by_port_[it->second->fi][it->second->nat] = nullptr;
    ReleaseOwner(it->first, forget);
    q.flows.erase(it);
  }

  void HandleTcp(Queue& q, const VnetHeader& h, std::span<uint8_t> pkt, const Parsed& p, int fi,
                 bool whole_frame, bool routed) {
    Fam& f = fam_[fi];
    bool partial = o_.vnet_header && (h.flags & kVnetNeedsCsum);
    auto now = Clock::now();
    if (p.src == f.gw && p.sport == f.lport && p.dst == f.peer) {
      // The listener's side of a flow: back to the client, from the original target.
      size_t owner = PortOwner(p.dport);
      if (owner != q.index && !routed) return Route(q, owner, h, pkt);
      Flow* fl = by_port_[fi][p.dport];
      if (!fl) return Dropped(q);
      fl->last = now;
      const FlowKey& k = fl->key;
      Rewrite(pkt, p, k.dst, k.dport, k.src, k.sport, partial);
      return SendRewritten(q, h, pkt, whole_frame);
    }
    FlowKey k{p.src, p.dst, p.sport, p.dport};
    uint16_t nat = 0;
    bool syn = (p.tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
    auto it = q.flows.find(k);
    if (it == q.flows.end() && !routed) {
      std::optional<size_t> owner = FlowOwner(q.index, k, syn);
      if (owner && *owner != q.index) return Route(q, *owner, h, pkt);
    }
    if (it != q.flows.end() && syn && it->second->done) {
      EraseFlow(q, it, false);
      it = q.flows.end();
    }
    if (it == q.flows.end()) {
      if (!syn) {
        Dropped(q);
      } else if ((nat = AllocPort(q, fi)) == 0) {
        Dropped(q);
        ReleaseOwner(k, true);
      } else {
        auto fl = std::make_unique<Flow>();
        fl->key = k;
        fl->fi = fi;
        fl->nat = nat;
        fl->last = now;
        ClaimOwner(k, q.index);
        fl->self_test = p.src == f.gw && p.dst == f.peer && p.dport == kSelfTestPort;
        by_port_[fi][nat] = fl.get();
        q.flows.emplace(k, std::move(fl));
        q.tcp_flows.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      nat = it->second->nat;
      it->second->last = now;
    }
    if (nat == 0) {
      // A segment of a flow we do not know (say, from before a restart): tell the client at
      // once instead of letting it wait for its own time-out.
      if (!syn && !(p.tcp_flags & kTcpRst)) {
        uint8_t rst[80];
        size_t n = BuildTcpReset(rst, pkt, p);
        SendPacket(q, std::span<const uint8_t>(rst, n));
      }
      return;
    }
    Rewrite(pkt, p, f.peer, nat, f.gw, f.lport, partial);
    SendRewritten(q, h, pkt, whole_frame);
  }

  void HandleUdp(Queue& q, const VnetHeader& h, std::span<uint8_t> pkt, const Parsed& p, int fi,
                 bool routed) {
    Fam& f = fam_[fi];
    std::span<const uint8_t> payload(pkt.data() + p.payload_off, p.payload_len);
    if (p.dst == f.peer && p.dport == kSelfTestPort && p.src == f.gw) {
      WriteUdp(q.index, p.dst, p.dport, SrcKey{p.src, p.sport}, payload);
      return;
    }
    if (p.dport == 0 || IsMulticastOrBroadcast(p.dst)) return Dropped(q);
    SrcKey sk{p.src, p.sport};
    size_t owner = SrcOwner(sk);
    if (owner != q.index && !routed) return Route(q, owner, h, pkt);
    if (closed_.load()) return;
    Destination target = ToDest(Network::kUdp, p.dst, p.dport);
    std::shared_ptr<UdpSession> s;
    bool fresh = false;
    auto it = q.udp.find(sk);
    if (it != q.udp.end() && !it->second->closed()) {
      s = it->second;
    } else {
      s = std::make_shared<UdpSession>(shared_from_this(), q.index, sk, target);
      q.udp[sk] = s;
      fresh = true;
      q.udp_sessions.fetch_add(1, std::memory_order_relaxed);
    }
    s->Touch();
    // A segmented super-datagram (UDP_SEGMENT on the client) holds gso_size pieces.
    size_t piece = h.gso() == kGsoUdpL4 ? h.gso_size : payload.size();
    if (piece == 0) piece = 1;
    size_t off = 0;
    do {
      auto part = payload.subspan(off, std::min(piece, payload.size() - off));
      if (!s->Push(Packet{target, std::vector<uint8_t>(part.begin(), part.end())})) Dropped(q);
      off += piece;
    } while (off < payload.size());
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
        asio::steady_timer t(ctl_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      tcp::endpoint peer = sock.remote_endpoint(ec);
      if (ec || IpAddr::FromAsio(peer.address()) != f.peer) continue;  // not one of ours
      // The flow belongs to the queue that owns its rewrite port.
      uint16_t nat = peer.port();
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      Post(*queues_[PortOwner(nat)], [this, s, fi, nat] {
        Flow* fl = by_port_[fi][nat];
        auto self = weak_from_this().lock();
        if (!fl || !self || closed_.load()) return;  // the socket closes here
        fl->accepted = true;
        if (fl->self_test) {
          fl->done = true;
          ReleaseOwner(fl->key, false);
          return;
        }
        FlowKey k = fl->key;
        error_code ec;
        s->set_option(tcp::no_delay(true), ec);
        Spawn(s->get_executor(), [self, s, k, fi, nat]() -> asio::awaitable<void> {
          co_await self->ServeTcp(std::move(*s), k, fi, nat);
        });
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
    Post(*queues_[PortOwner(nat)], [this, k, fi, nat] {
      Flow* fl = by_port_[fi][nat];
      if (fl && fl->key == k) {
        fl->done = true;
        fl->last = Clock::now();
        ReleaseOwner(k, false);
      }
    });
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

  void Sweep(Queue& q) {
    {
      auto now = Clock::now();
      q.reasm.Expire(now);
      for (auto it = q.flows.begin(); it != q.flows.end();) {
        const Flow& fl = *it->second;
        // Finished flows stay a little for their last segments; handshakes that never
        // reached the listener are dropped after a while.
        bool stale = (fl.done && now - fl.last > std::chrono::seconds(15)) ||
                     (!fl.accepted && now - fl.last > o_.handshake);
        auto cur = it++;
        if (stale) EraseFlow(q, cur, true);
      }
      std::vector<std::shared_ptr<UdpSession>> idle;
      for (auto& [k, s] : q.udp)
        if (now - s->Last() > o_.udp_idle) idle.push_back(s);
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
  // The acceptors and their retry timers.
  asio::strand<asio::any_io_executor> ctl_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::array<Fam, 2> fam_;
  // Rewrite port -> flow, per family; the slot of a port is touched only on the loop of the
  // queue that owns the port.
  std::array<std::vector<Flow*>, 2> by_port_;
  std::atomic<bool> closed_{false};
  // Client TCP flow -> its queue, while the queue holds the flow: asked by a queue that
  // reads a packet of a flow it does not hold, not for the packets a queue reads of its own.
  struct Owner {
    size_t queue = 0;
    bool live = false;  // counted in the queue's live flows
  };
  std::mutex owners_mu_;
  std::unordered_map<FlowKey, Owner, FlowKeyHash> owners_;  // guarded by owners_mu_

  // State below is protected by mu_ (per connection, never per packet).
  mutable std::mutex mu_;
  std::map<uint64_t, std::function<void()>> live_;
  uint64_t next_id_ = 1;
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
  st_->WriteUdp(queue_, from, port, src_, p.data);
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

int DefaultQueues() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

Result<std::shared_ptr<Stack>> NewRewriteStack(StackOptions o, std::weak_ptr<StackHandler> h) {
  auto st = std::make_shared<RewriteStack>(std::move(o), std::move(h));
  if (Status s = st->Init(); !s.ok()) return s.error();
  return std::shared_ptr<Stack>(st);
}

}  // namespace orv::core::tun
