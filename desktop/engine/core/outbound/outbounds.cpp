/*
 * Dials, relays, counts and runs the freedom, blackhole and dns outbounds. DialTcp resolves with
 * Resolve, prepares each socket with PrepareSocket and registers it with the instance so a
 * shutdown can end it. Relay moves bytes in both directions, by splice when both ends expose
 * descriptors and otherwise through a single-slot hand-off of per-thread pooled buffers. A shared
 * RelayState lets a watchdog close idle or half-finished connections. Counted and CountedPackets
 * wrap streams to add byte counts, and Freedom feeds Relay with DialTcp's connections.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/dns/dns.h"
#include "core/handlers.h"

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

// Sets the options in order and stops at the first that fails, returning its errno. The hooks from
// ApplySocketControls run last and receive the protocol name and the destination text.
Status PrepareSocket(int fd, bool is_tcp, const SockoptConfig& so, std::string_view address) {
  auto set = [fd](int level, int name, int v, const char* what) -> Status {
    if (::setsockopt(fd, level, name, &v, sizeof v) != 0) return PosixError(what, errno);
    return OkStatus();
  };
  // A negative idle or interval turns keep-alive off, and a positive one turns it on with that
  // value in seconds. When both are zero the system default is left unchanged.
  if (is_tcp) {
    if (so.keep_alive_idle < 0 || so.keep_alive_interval < 0) {
      if (auto s = set(SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE"); !s.ok()) return s;
    } else if (so.keep_alive_idle > 0 || so.keep_alive_interval > 0) {
      if (auto s = set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !s.ok()) return s;
      if (so.keep_alive_idle > 0)
        if (auto s = set(IPPROTO_TCP, TCP_KEEPIDLE, so.keep_alive_idle, "TCP_KEEPIDLE"); !s.ok())
          return s;
      if (so.keep_alive_interval > 0)
        if (auto s = set(IPPROTO_TCP, TCP_KEEPINTVL, so.keep_alive_interval, "TCP_KEEPINTVL");
            !s.ok())
          return s;
    }
    // TCP_USER_TIMEOUT is in milliseconds: how long sent data may stay unacknowledged before the
    // kernel drops the connection.
    if (so.user_timeout > 0)
      if (auto s = set(IPPROTO_TCP, TCP_USER_TIMEOUT, so.user_timeout, "TCP_USER_TIMEOUT"); !s.ok())
        return s;
    // Always: a protocol header and the first payload are separate writes, and with Nagle the
    // second waits for the peer's delayed ACK (tens of milliseconds per connection). The
    // servers we speak to do the same; tcpNoDelay is accepted and has nothing left to change.
    if (auto s = set(IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); !s.ok()) return s;
    // The algorithm name is passed with an explicit length and no terminating NUL.
    if (!so.congestion.empty() &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, so.congestion.data(),
                     socklen_t(so.congestion.size())) != 0)
      return PosixError("TCP_CONGESTION", errno);
  }
  // Mark and interface apply to UDP sockets as well as TCP ones.
  if (so.mark > 0)
    if (auto s = set(SOL_SOCKET, SO_MARK, so.mark, "SO_MARK"); !s.ok()) return s;
  if (!so.interface.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, so.interface.data(),
                                            socklen_t(so.interface.size())) != 0)
    return PosixError("SO_BINDTODEVICE", errno);
  return ApplySocketControls(is_tcp ? "tcp" : "udp", address, fd);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolve(Instance* inst, const Address& a,
                                                                const std::string& strategy,
                                                                bool prefer_v6) {
  // An IP address comes back as it is, with no lookup and no reordering.
  if (a.ip) co_return std::vector<asio::ip::address>{*a.ip};
  Result<std::vector<asio::ip::address>> r = Error("no address");
  // "AsIs", an empty strategy, or an instance without a DNS client means the process resolver is
  // used, with twice the DNS client's timeout. "UseIPv4" and "UseIPv6" ask the client for one
  // family; any other strategy asks for both (family 0).
  if (strategy == "AsIs" || strategy.empty() || !inst->Dns()) {
    r = co_await LookupAsync(a.domain, DnsClient::kTimeout * 2);
  } else {
    int family = strategy == "UseIPv4" ? 4 : strategy == "UseIPv6" ? 6 : 0;
    r = co_await inst->Dns()->Lookup(a.domain, family);
  }
  // stable_partition moves the preferred family to the front and keeps the resolver's order within
  // each group. For example, [v4a, v6a, v4b] with prefer_v6 becomes [v6a, v4a, v4b].
  if (r.ok()) {
    std::stable_partition(r->begin(), r->end(),
                          [prefer_v6](const auto& ip) { return ip.is_v6() == prefer_v6; });
    // An empty successful answer is turned into an error, so callers can take front().
    if (r->empty()) co_return Errorf("lookup {}: no address", a.domain);
  }
  co_return r;
}

namespace {

// A dialled socket that the instance's close shuts down, which also ends a connect still in
// progress and a handshake waiting on a peer that never answers; it leaves the instance's
// list when the stream goes.
std::shared_ptr<TcpStream> Tracked(Instance* inst, tcp::socket s) {
  // Without an instance the stream is plain, and nothing outside can close it.
  if (!inst) return std::make_shared<TcpStream>(std::move(s));
  std::weak_ptr<Instance> owner = inst->weak_from_this();
  // The id is only known after Track returns, yet the deleter captures it now; sharing it through
  // a pointer lets the deleter see the final value.
  auto id = std::make_shared<uint64_t>(0);
  // The deleter holds the instance weakly, so a stream that outlives the instance still frees
  // itself without touching it.
  std::shared_ptr<TcpStream> st(new TcpStream(std::move(s)), [owner, id](TcpStream* p) {
    if (auto i = owner.lock()) i->Untrack(*id);
    delete p;
  });
  *id = inst->Track([w = std::weak_ptr<TcpStream>(st)] {
    if (auto p = w.lock()) p->Close();
  });
  // A close that swept the list just before this dial still ends it.
  if (inst->Closed()) st->Close();
  return st;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Instance* inst, Destination d,
                                                            const SockoptConfig& so,
                                                            const std::string& strategy,
                                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  std::string st = strategy;
  // Any strategy in the socket options other than "AsIs" replaces the one the outbound passed.
  if (so.domain_strategy != "AsIs") st = so.domain_strategy;
  auto ips = co_await Resolve(inst, d.address, st, so.prefer_ipv6);
  if (!ips.ok()) co_return ips.error();
  Error last("dial: no address");
  // One deadline covers all the addresses in turn. Each attempt gets what is left of the limit, or
  // a share of it as below. If none connects, the caller gets the last error seen.
  auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& ip : *ips) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) {
      last = Errorf("dial {}: timed out", d.HostPort());
      break;
    }
    tcp::endpoint ep(ip, d.port);
    tcp::socket sock(ex);
    error_code ec;
    sock.open(ep.protocol(), ec);
    // Failing to open or prepare a socket ends the dial at once rather than trying the next
    // address.
    if (ec) co_return Errorf("dial {}: {}", d.HostPort(), ec.message());
    // IPv6 is bracketed so hooks and messages get a usable host:port, such as [2001:db8::1]:443.
    std::string addr = ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), d.port)
                                  : fmt::format("{}:{}", ip.to_string(), d.port);
    Status ps = PrepareSocket(sock.native_handle(), true, so, addr);
    if (!ps.ok()) co_return Error::Wrap(fmt::format("dial {}", d.HostPort()), ps.error());
    // The socket is tracked before connecting, so closing the instance during the connect ends it.
    std::shared_ptr<TcpStream> conn = Tracked(inst, std::move(sock));
    tcp::socket& s = conn->socket();
    // With several addresses each one gets a share of the time, so one black hole does not
    // eat the whole limit.
    auto slice =
        ips->size() > 1 && so.happy_eyeballs_delay_ms > 0
            ? std::min<std::chrono::steady_clock::duration>(
                  left, std::chrono::milliseconds(std::max(so.happy_eyeballs_delay_ms, 1000)))
            : left;
    // For example, with two addresses and a 250 ms delay, each attempt waits at most max(250,
    // 1000) = 1000 ms. A 3000 ms delay gives 3 s, and either is cut to what is left of the limit.
    asio::steady_timer t(ex);
    t.expires_after(slice);
    // The connect races the timer. When the timer wins, the || operator cancels the connect, and
    // the next address gets a fresh socket.
    auto res = co_await (s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec)) ||
                         t.async_wait(asio::use_awaitable));
    if (res.index() == 1) {
      last = Errorf("dial {}: timed out", addr);
      continue;
    }
    if (ec) {
      last = Errorf("dial {}: {}", addr, ec.message());
      continue;
    }
    // A connection that completed while the instance was closing is refused rather than returned.
    if (inst && inst->Closed()) co_return Errorf("dial {}: the instance is closed", addr);
    co_return conn;
  }
  co_return last;
}

// ---- relay -----------------------------------------------------------------------------

namespace {

using clock = std::chrono::steady_clock;

// Relay buffers of one loop (one per thread: a connection stays on its loop). A buffer is
// taken only once the socket has bytes and given back as soon as they are written, so an
// idle connection holds none; a flow whose reads fill the buffer moves up a size.
class BufferPool {
 public:
  static constexpr size_t kClasses = 3;
  static constexpr size_t kSize[kClasses] = {16 << 10, 64 << 10, 256 << 10};
  // What a loop keeps for its next busy flows; the rest goes back to the allocator.
  static constexpr size_t kKeepBytes = 1 << 20;

  struct Buf {
    std::unique_ptr<uint8_t[]> p;
    size_t cls = 0;
    size_t n = 0;  // bytes held
    size_t cap() const { return kSize[cls]; }
  };

  // Each thread gets its own pool on first use, so Take and Give need no locking.
  static BufferPool& Here() {
    static thread_local BufferPool pool;
    return pool;
  }

  // A class above the largest is clamped to it. A reused buffer is removed from the kept total;
  // otherwise a new one is allocated.
  Buf Take(size_t cls) {
    Buf b;
    b.cls = std::min(cls, kClasses - 1);
    auto& f = free_[b.cls];
    if (!f.empty()) {
      b.p = std::move(f.back());
      f.pop_back();
      kept_ -= kSize[b.cls];
    } else {
      b.p.reset(new uint8_t[kSize[b.cls]]);  // not zeroed: pages stay untouched until read into
    }
    return b;
  }

  void Give(Buf& b) {
    if (!b.p) return;
    // Kept buffers total at most 1 MiB per thread, so four 256 KiB buffers fill it and a fifth is
    // freed. Either way the caller's Buf is left empty.
    if (kept_ + kSize[b.cls] <= kKeepBytes) {
      kept_ += kSize[b.cls];
      free_[b.cls].push_back(std::move(b.p));
    }
    b.p.reset();
    b.n = 0;
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> free_[kClasses];
  size_t kept_ = 0;
};

// Pipes for splice(2), per loop like the buffers; only empty ones are kept.
class PipePool {
 public:
  struct Pipe {
    int r = -1, w = -1;
    explicit operator bool() const { return r >= 0; }
  };
  static PipePool& Here() {
    static thread_local PipePool pool;
    return pool;
  }
  // Kept pipes are closed when the thread's pool is destroyed at thread exit.
  ~PipePool() {
    for (Pipe& p : free_) Close(p);
  }
  Pipe Take() {
    if (!free_.empty()) {
      Pipe p = free_.back();
      free_.pop_back();
      return p;
    }
    int fds[2];
    // The pipe is non-blocking so splice on the loop never waits on it. An invalid Pipe is
    // returned when no descriptors can be made.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    // Larger than the default when the system allows, for fewer calls on a busy flow.
    ::fcntl(fds[1], F_SETPIPE_SZ, 256 << 10);
    return {fds[0], fds[1]};
  }
  void Give(Pipe& p, bool empty) {
    if (!p) return;
    // A pipe that may still hold bytes is closed rather than reused, since they would reach
    // another flow. At most 32 pipes are kept.
    if (empty && free_.size() < 32)
      free_.push_back(p);
    else
      Close(p);
    p = {};
  }

 private:
  static void Close(Pipe& p) {
    ::close(p.r);
    ::close(p.w);
  }
  std::vector<Pipe> free_;
};

// Shared by both directions of a Relay and its watchdog. It holds when bytes last moved, which
// directions have ended, and the shorter idle limit that starts once one ends.
struct RelayState {
  clock::time_point last = clock::now();
  bool up_done = false, down_done = false;
  // Once one way is done the other may stay idle only this long (a limit on idleness, not on
  // the flow: an answer still arriving after a half-close is never cut).
  std::optional<clock::duration> one_way_idle;
  clock::time_point one_way_since;
};

// One direction's hand-over from its reader to its writer, both on the connection's loop: at
// most one chunk waits while the one before it is written.
struct Handoff {
  explicit Handoff(asio::any_io_executor ex) : to_writer(ex), to_reader(ex) {}
  BufferPool::Buf chunk;
  bool eof = false;     // the reader saw the end; the writer shuts its side after the rest
  bool failed = false;  // either side failed; both stop
  asio::steady_timer to_writer, to_reader;

  // Cancelling the timer is the wake-up. Sleep waits with no deadline and ignores the resulting
  // operation_aborted, and every caller rechecks its condition in a loop.
  static void Wake(asio::steady_timer& t) { t.cancel(); }
  static asio::awaitable<void> Sleep(asio::steady_timer& t) {
    t.expires_at(clock::time_point::max());
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

// Reads one stream into pooled buffers and passes each chunk to WriteSide through h. It returns
// the read's error, marking eof in h so the writer can finish what is left.
asio::awaitable<error_code> ReadSide(Stream& from, Handoff& h, RelayState& st) {
  BufferPool& pool = BufferPool::Here();
  size_t cls = 0;
  error_code ec;
  while (!h.failed) {
    // Waits until the socket is readable before taking a buffer, so a connection with nothing to
    // read holds no memory.
    co_await from.WaitReadable(ec);
    if (ec) break;
    while (h.chunk.p && !h.failed) co_await Handoff::Sleep(h.to_reader);
    if (h.failed) break;
    BufferPool::Buf b = pool.Take(cls);
    size_t n = co_await from.ReadSome(asio::buffer(b.p.get(), b.cap()), ec);
    if (ec) {
      pool.Give(b);
      break;
    }
    st.last = clock::now();
    // For example, a read that fills 16 KiB moves the next read to 64 KiB. A read of 16 KiB or
    // less into a 64 KiB buffer moves back to 16 KiB.
    if (n == b.cap() && cls + 1 < BufferPool::kClasses)
      ++cls;
    else if (n <= b.cap() / 4 && cls > 0)
      --cls;
    b.n = n;
    // The writer may have failed while this read was pending; then the bytes are dropped and the
    // buffer goes back.
    if (h.failed) {
      pool.Give(b);
      break;
    }
    h.chunk = std::move(b);
    Handoff::Wake(h.to_writer);
  }
  // Anything but a clean end counts as failure for both sides, including a stop because h.failed
  // was already set.
  if (ec == asio::error::eof)
    h.eof = true;
  else
    h.failed = true;
  Handoff::Wake(h.to_writer);
  co_return ec;
}

// Writes each handed chunk in full. It returns eof only when the reader reached the end and
// everything was written, the write's error if a write failed, and connection_aborted when the
// reader failed.
asio::awaitable<error_code> WriteSide(Stream& to, Handoff& h, RelayState& st) {
  BufferPool& pool = BufferPool::Here();
  error_code ec;
  for (;;) {
    while (!h.chunk.p && !h.eof && !h.failed) co_await Handoff::Sleep(h.to_writer);
    if (!h.chunk.p) break;  // the end, or a failure with nothing left to write
    BufferPool::Buf b = std::move(h.chunk);
    // Wakes the reader at once, so the next read runs while this chunk is being written.
    Handoff::Wake(h.to_reader);
    co_await to.WriteAll(asio::buffer(b.p.get(), b.n), ec);
    pool.Give(b);
    if (ec) {
      h.failed = true;
      Handoff::Wake(h.to_reader);
      break;
    }
    st.last = clock::now();
  }
  // A chunk left in the slot after a failure goes back to the pool.
  if (h.chunk.p) pool.Give(h.chunk);
  if (ec) co_return ec;
  if (h.eof && !h.failed) co_return error_code(asio::error::eof);
  co_return error_code(asio::error::connection_aborted);
}

// Returns true when fd is non-blocking, setting O_NONBLOCK if it was missing, and false if fcntl
// fails.
bool NonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ((fl & O_NONBLOCK) || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0);
}

// Both ends give a socket whose bytes are theirs: the bytes go through a pipe without entering
// user space. operation_not_supported when an end stops giving one (the caller copies on).
asio::awaitable<error_code> SpliceSide(Stream& from, Stream& to, RelayState& st) {
  PipePool& pipes = PipePool::Here();
  constexpr size_t kChunk = 256 << 10;
  error_code ec;
  for (;;) {
    co_await from.WaitReadable(ec);
    if (ec) co_return ec;
    int in = from.SpliceReadFd(), out = to.SpliceWriteFd();
    // SPLICE_F_NONBLOCK covers only the pipe side, so both sockets must themselves be non-blocking
    // for splice never to stall the loop.
    if (in < 0 || out < 0 || !NonBlocking(in) || !NonBlocking(out))
      co_return asio::error::operation_not_supported;
    PipePool::Pipe p = pipes.Take();
    // With no pipe available, the direction fails with no_descriptors rather than switching to
    // copying.
    if (!p) co_return asio::error::no_descriptors;
    size_t held = 0;
    bool again = true;
    while (again) {
      ssize_t n = ::splice(in, nullptr, p.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      // Zero from the socket is the peer's end of stream; the pipe is empty at this point and is
      // kept.
      if (n == 0) {
        pipes.Give(p, true);
        co_return asio::error::eof;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any error other than EINTR or EAGAIN ends the direction with that errno.
        if (errno != EAGAIN) {
          ec = error_code(errno, asio::error::get_system_category());
          pipes.Give(p, false);
          co_return ec;
        }
        break;  // nothing more for now
      }
      held = size_t(n);
      st.last = clock::now();
      // Drains the pipe completely before reading more, waiting for writability on EAGAIN. A
      // zero-byte splice into the socket is reported as broken_pipe. On any error the pipe is
      // closed, since it may still hold bytes.
      while (held > 0) {
        ssize_t m = ::splice(p.r, nullptr, out, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          held -= size_t(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          co_await to.WaitWritable(ec);
          if (!ec) continue;
        } else if (m < 0) {
          ec = error_code(errno, asio::error::get_system_category());
        } else {
          ec = asio::error::broken_pipe;
        }
        pipes.Give(p, false);
        co_return ec;
      }
      st.last = clock::now();
      // A flow that filled the chunk is likely to have more at once.
      again = size_t(n) == kChunk;
    }
    // The empty pipe goes back before waiting for readability again, so an idle flow holds no
    // pipe.
    pipes.Give(p, true);
  }
}

}  // namespace

// Runs both directions and a watchdog together and returns when all three have ended. An error in
// either direction closes both streams, while a clean end only half-closes the other side.
asio::awaitable<void> Relay(StreamPtr client, StreamPtr server, LevelPolicy pol) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>();
  asio::steady_timer watch(ex);
  // The whole connection's idle limit is the policy's conn_idle seconds, or 300 when that is not
  // positive.
  auto idle = std::chrono::seconds(pol.conn_idle > 0 ? pol.conn_idle : 300);
  auto abort = [client, server] {
    client->Close();
    server->Close();
  };
  auto copy = [st, &watch, pol, abort, ex](StreamPtr from, StreamPtr to,
                                           bool up) -> asio::awaitable<void> {
    error_code ec;
    // Only on the core's loops, where SIGPIPE is blocked (see runtime.cpp).
    bool copied = false;
    // Splice needs both ends to expose descriptors. If it reports operation_not_supported, at the
    // start or later, this direction carries on with buffered copying from where it stopped.
    if (CurrentLoop() >= 0 && from->SpliceReadFd() >= 0 && to->SpliceWriteFd() >= 0) {
      ec = co_await SpliceSide(*from, *to, *st);
      copied = ec != asio::error::operation_not_supported;
    }
    if (!copied) {
      Handoff h(ex);
      auto both = co_await (ReadSide(*from, h, *st) && WriteSide(*to, h, *st));
      // The writer's result is the one taken; it is eof only when everything read has also been
      // written.
      ec = std::get<1>(both);
    }
    if (ec == asio::error::eof) {
      to->ShutdownWrite();
    } else {
      abort();
    }
    (up ? st->up_done : st->down_done) = true;
    // Once one way is done, the other way has a shorter limit.
    int secs = up ? pol.downlink_only : pol.uplink_only;
    st->one_way_idle = std::chrono::seconds(secs);
    st->one_way_since = clock::now();
    // Wakes the watchdog so it recomputes its deadline with the new limit.
    watch.cancel();
  };
  // The deadline is the earlier of last activity plus idle and, once a direction has ended, the
  // later of last activity and that end plus the one-way limit. For example, with idle 300 s and
  // an upload ended at t with downlink_only 1, the abort comes at t+1 s; a byte arriving at t+0.5
  // moves it to t+1.5.
  auto watchdog = [st, &watch, idle, abort]() -> asio::awaitable<void> {
    for (;;) {
      if (st->up_done && st->down_done) co_return;
      auto now = clock::now();
      auto at = st->last + idle;
      if (st->one_way_idle)
        at = std::min(at, std::max(st->last, st->one_way_since) + *st->one_way_idle);
      if (now >= at) {
        abort();
        co_return;
      }
      watch.expires_at(at);
      error_code ec;
      // Wakes early when a direction ends; a later st->last is picked up when the deadline is
      // recomputed after waking.
      co_await watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  // st and the streams in abort are captured by value. watch lives in this frame, which waits for
  // all three coroutines before returning.
  co_await (copy(client, server, true) && copy(server, client, false) && watchdog());
}

// ---- counters --------------------------------------------------------------------------

namespace {

// Adds bytes read from the wrapped stream to every up counter and bytes written to every down
// counter; all other calls pass straight through.
class CountedStream : public Stream {
 public:
  CountedStream(StreamPtr in, std::vector<std::shared_ptr<Counter>> up,
                std::vector<std::shared_ptr<Counter>> down)
      : in_(std::move(in)), up_(std::move(up)), down_(std::move(down)) {}
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    size_t n = co_await in_->ReadSome(b, ec);
    // Counts whatever n the read returned, whether or not ec is set.
    for (auto& c : up_) c->Add(int64_t(n));
    co_return n;
  }
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    co_await in_->WriteAll(b, ec);
    // A failed write adds nothing to the counters.
    if (!ec)
      for (auto& c : down_) c->Add(int64_t(b.size()));
  }
  void ShutdownWrite() override { in_->ShutdownWrite(); }
  void Close() override { in_->Close(); }
  asio::awaitable<void> WaitReadable(error_code& ec) override { co_await in_->WaitReadable(ec); }
  asio::awaitable<void> WaitWritable(error_code& ec) override { co_await in_->WaitWritable(ec); }

 private:
  StreamPtr in_;
  std::vector<std::shared_ptr<Counter>> up_, down_;
};

class CountedPacketStream : public PacketStream {
 public:
  CountedPacketStream(PacketStreamPtr in, std::vector<std::shared_ptr<Counter>> up,
                      std::vector<std::shared_ptr<Counter>> down)
      : in_(std::move(in)), up_(std::move(up)), down_(std::move(down)) {}
  // Counts payload bytes only, once per packet read or written successfully.
  asio::awaitable<bool> Read(Packet& p, error_code& ec) override {
    bool ok = co_await in_->Read(p, ec);
    if (ok)
      for (auto& c : up_) c->Add(int64_t(p.data.size()));
    co_return ok;
  }
  asio::awaitable<void> Write(const Packet& p, error_code& ec) override {
    co_await in_->Write(p, ec);
    if (!ec)
      for (auto& c : down_) c->Add(int64_t(p.data.size()));
  }
  void Close() override { in_->Close(); }

 private:
  PacketStreamPtr in_;
  std::vector<std::shared_ptr<Counter>> up_, down_;
};

}  // namespace

StreamPtr Counted(StreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                  std::vector<std::shared_ptr<Counter>> down) {
  // With no counters the stream is returned unchanged, so no wrapper layer is added.
  if (up.empty() && down.empty()) return inner;
  return std::make_shared<CountedStream>(std::move(inner), std::move(up), std::move(down));
}

PacketStreamPtr CountedPackets(PacketStreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                               std::vector<std::shared_ptr<Counter>> down) {
  if (up.empty() && down.empty()) return inner;
  return std::make_shared<CountedPacketStream>(std::move(inner), std::move(up), std::move(down));
}

// The default for handlers without datagram support is to close the link at once.
asio::awaitable<void> OutboundHandler::ProcessPacket(SessionPtr s, Destination dest,
                                                     PacketStreamPtr link) {
  link->Close();
  co_return;
}

// ---- freedom ---------------------------------------------------------------------------

namespace {

class Freedom : public OutboundHandler {
 public:
  // Parses host:port from the last colon. A zero or non-numeric port leaves the destination's port
  // unchanged, and a value with no colon sets no redirect.
  Freedom(Instance* inst, OutboundConfig c) : inst_(inst), c_(std::move(c)) {
    if (!c_.redirect.empty()) {
      std::string r = c_.redirect;
      size_t colon = r.rfind(':');
      if (colon != std::string::npos) {
        redirect_.address = Address::Parse(r.substr(0, colon));
        redirect_.port = uint16_t(std::atoi(r.c_str() + colon + 1));
      }
    }
  }
  const std::string& Tag() const override { return c_.tag; }

  // Each part replaces the destination's only when the redirect set it.
  Destination Target(Destination d) const {
    if (!redirect_.address.empty()) d.address = redirect_.address;
    if (redirect_.port != 0) d.port = redirect_.port;
    return d;
  }

  asio::awaitable<void> Process(SessionPtr s, Destination dest, StreamPtr link) override {
    Destination d = Target(dest);
    LevelPolicy pol = inst_->config().policy.Level(s->level);
    auto conn = co_await DialTcp(inst_, d, c_.sockopt, c_.domain_strategy,
                                 std::chrono::seconds(pol.handshake > 0 ? pol.handshake * 2 : 16));
    if (!conn.ok()) {
      Logf(Severity::kInfo, "freedom: {}", conn.error().message());
      link->Close();
      co_return;
    }
    co_await Relay(link, *conn, pol);
  }

  asio::awaitable<void> ProcessPacket(SessionPtr s, Destination dest,
                                      PacketStreamPtr link) override {
    auto ex = co_await asio::this_coro::executor;
    LevelPolicy pol = inst_->config().policy.Level(s->level);
    udp::socket sock(ex);
    error_code ec;
    // Uses a dual-stack socket when possible and IPv4-only otherwise. v6 records which, because
    // sending converts or drops targets according to it.
    sock.open(udp::v6(), ec);
    if (!ec) {
      int off = 0;
      ::setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      sock.open(udp::v4(), ec);
    }
    bool v6 = !ec && sock.local_endpoint(ec).protocol() == udp::v6();
    if (ec) {
      link->Close();
      co_return;
    }
    // Options and hooks are given the session's target, after redirect, as host:port.
    Status ps = PrepareSocket(sock.native_handle(), false, c_.sockopt, Target(dest).HostPort());
    if (!ps.ok()) {
      Logf(Severity::kInfo, "freedom: {}", ps.error().message());
      link->Close();
      co_return;
    }
    using clock = std::chrono::steady_clock;
    // last is written by both directions and read by the watchdog. done is set by whichever
    // direction ends first.
    auto last = std::make_shared<clock::time_point>(clock::now());
    bool done = false;
    auto idle = std::chrono::seconds(pol.conn_idle > 0 ? pol.conn_idle : 300);
    // Answers carry the address they came from, so a client can tell its targets apart.
    auto down = [&]() -> asio::awaitable<void> {
      // 65536 bytes is enough for any UDP payload, so answers are never cut short.
      std::vector<uint8_t> buf(65536);
      for (;;) {
        udp::endpoint from;
        error_code e;
        size_t n = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                    asio::redirect_error(asio::use_awaitable, e));
        if (e) break;
        *last = clock::now();
        Packet p;
        auto ip = from.address();
        if (ip.is_v6() && ip.to_v6().is_v4_mapped())
          ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        p.addr = Destination{Network::kUdp, Address{ip, ""}, from.port()};
        p.data.assign(buf.begin(), buf.begin() + long(n));
        co_await link->Write(p, e);
        if (e) break;
      }
      done = true;
      link->Close();
    };
    auto up = [&]() -> asio::awaitable<void> {
      std::map<std::string, asio::ip::address> names;
      for (;;) {
        Packet p;
        error_code e;
        if (!co_await link->Read(p, e)) break;
        *last = clock::now();
        // Each packet may name its own target; without one the session's destination is used.
        // Either way it passes through the redirect.
        Destination d = Target(p.addr.valid() ? p.addr : dest);
        asio::ip::address ip;
        if (d.address.ip) {
          ip = *d.address.ip;
        } else if (auto it = names.find(d.address.domain); it != names.end()) {
          ip = it->second;
        } else {
          // Resolution is asked to prefer IPv4 (prefer_v6 false), and only the first address is
          // used.
          auto r = co_await Resolve(inst_, d.address, c_.domain_strategy, false);
          if (!r.ok()) continue;
          ip = r->front();
          if (names.size() < 64) names[d.address.domain] = ip;
        }
        if (v6 && ip.is_v4()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
        // An IPv4-only socket cannot send to IPv6, so such packets are skipped.
        if (!v6 && ip.is_v6()) continue;
        co_await sock.async_send_to(asio::buffer(p.data), udp::endpoint(ip, d.port),
                                    asio::redirect_error(asio::use_awaitable, e));
      }
      done = true;
      sock.close(ec);
    };
    auto watchdog = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex);
      while (!done) {
        if (clock::now() - *last >= idle) {
          link->Close();
          sock.close(ec);
          break;
        }
        // Checks at most once a second, so an idle close can come up to a second after the limit.
        t.expires_after(std::min<clock::duration>(idle, std::chrono::seconds(1)));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    };
    // Each side closes what the other is blocked on, so one ending ends the other. The watchdog
    // exits on done, and the call returns once all three have finished.
    co_await (up() && down() && watchdog());
  }

 private:
  Instance* inst_;
  OutboundConfig c_;
  Destination redirect_;
};

// Takes any connection or datagram flow and closes it. When http_response is set, it first writes
// a fixed HTTP 403 reply to stream connections.
class Blackhole : public OutboundHandler {
 public:
  explicit Blackhole(OutboundConfig c) : c_(std::move(c)) {}
  const std::string& Tag() const override { return c_.tag; }
  asio::awaitable<void> Process(SessionPtr, Destination, StreamPtr link) override {
    if (c_.http_response) {
      static const char kResp[] =
          "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\n"
          "Content-Length: 0\r\n\r\n";
      error_code ec;
      // sizeof - 1 leaves out the array's terminating NUL. The write's error is not checked, since
      // the link is closed right after.
      co_await link->WriteAll(asio::buffer(kResp, sizeof kResp - 1), ec);
      link->ShutdownWrite();
    }
    link->Close();
  }
  asio::awaitable<void> ProcessPacket(SessionPtr, Destination, PacketStreamPtr link) override {
    link->Close();
    co_return;
  }

 private:
  OutboundConfig c_;
};

// Answers A and AAAA queries with the instance's DNS client; other queries are passed on to
// the servers through routing.
class DnsOutbound : public OutboundHandler, public std::enable_shared_from_this<DnsOutbound> {
 public:
  DnsOutbound(Instance* inst, OutboundConfig c) : inst_(inst), c_(std::move(c)) {}
  const std::string& Tag() const override { return c_.tag; }

  // If an address lookup fails with a message containing "no such host", the reply gets rcode 3
  // (NXDOMAIN); other failures give an empty reply with rcode 0. Other queries go to Exchange,
  // whose error ends the stream or silently skips the datagram.
  asio::awaitable<Result<std::vector<uint8_t>>> Answer(const std::vector<uint8_t>& q) {
    auto question = ParseQuery(q);
    if (!question.ok()) co_return question.error();
    DnsClient* dns = inst_->Dns();
    if (question->qtype == kTypeA || question->qtype == kTypeAAAA) {
      auto ips = co_await dns->Lookup(question->name, question->qtype == kTypeA ? 4 : 6);
      if (!ips.ok())
        co_return BuildReply(
            q, {}, 0, ips.error().message().find("no such host") != std::string::npos ? 3 : 0);
      co_return BuildReply(q, *ips, 60, 0);
    }
    if (c_.non_ip_query == "drop")
      co_return Error("dns: dropped a query that is not for addresses");
    co_return co_await dns->Exchange(q);
  }

  asio::awaitable<void> Process(SessionPtr, Destination, StreamPtr link) override {
    error_code ec;
    for (;;) {
      uint8_t len[2];
      co_await ReadFull(*link, asio::buffer(len), ec);
      if (ec) break;
      // A two-byte big-endian length comes first, such as 0x00 0x1d for a 29-byte query.
      std::vector<uint8_t> q(size_t(len[0] << 8 | len[1]));
      co_await ReadFull(*link, asio::buffer(q), ec);
      if (ec) break;
      auto a = co_await Answer(q);
      if (!a.ok()) break;
      std::vector<uint8_t> out{uint8_t(a->size() >> 8), uint8_t(a->size())};
      out.insert(out.end(), a->begin(), a->end());
      co_await link->WriteAll(asio::buffer(out), ec);
      if (ec) break;
    }
    link->Close();
  }

  asio::awaitable<void> ProcessPacket(SessionPtr, Destination dest, PacketStreamPtr link) override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Packet p;
      error_code ec;
      // Each query is answered on its own, so a slow one does not hold up the rest.
      Deadline idle(ex, std::chrono::seconds(60), [link] { link->Close(); });
      if (!co_await link->Read(p, ec)) break;
      idle.Cancel();
      // self and keep hold the handler and the instance until the spawned answer finishes, even
      // after this loop has returned.
      auto self = shared_from_this();
      auto keep = inst_->shared_from_this();
      Packet req = p;
      Spawn(ex, [self, keep, req, link, dest]() -> asio::awaitable<void> {
        auto a = co_await self->Answer(req.data);
        if (!a.ok()) co_return;
        error_code e;
        Packet out{req.addr.valid() ? req.addr : dest, *a};
        co_await link->Write(out, e);
      });
    }
    link->Close();
  }

 private:
  Instance* inst_;
  OutboundConfig c_;
};

}  // namespace

OutboundHandlerPtr NewFreedom(Instance* inst, const OutboundConfig& c) {
  return std::make_shared<Freedom>(inst, c);
}
// Blackhole is the only outbound here that takes no instance.
OutboundHandlerPtr NewBlackhole(const OutboundConfig& c) { return std::make_shared<Blackhole>(c); }
OutboundHandlerPtr NewDnsOutbound(Instance* inst, const OutboundConfig& c) {
  return std::make_shared<DnsOutbound>(inst, c);
}

}  // namespace orv::core
