// Each direction is one coroutine on the connection's loop that reads a chunk and writes it, in
// buffers from a per-loop pool taken only once the socket is readable; where both ends
// offer a socket, splice(2) through a pooled pipe moves the bytes instead. A watchdog ends the
// connection on the policy's idle limits.
#include "core/outbound/relay.h"

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

namespace {

using clock = std::chrono::steady_clock;

std::atomic<uint64_t> g_spliced{0};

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

  static BufferPool& Here() {
    static thread_local BufferPool pool;
    return pool;
  }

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
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    // Larger than the default when the system allows, for fewer calls on a busy flow.
    ::fcntl(fds[1], F_SETPIPE_SZ, 256 << 10);
    return {fds[0], fds[1]};
  }
  void Give(Pipe& p, bool empty) {
    if (!p) return;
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

struct RelayState {
  RelayState(asio::any_io_executor ex, StreamPtr c, StreamPtr s, clock::duration idle_limit)
      : client(std::move(c)), server(std::move(s)), idle(idle_limit), watch(ex) {}
  StreamPtr client, server;
  clock::time_point last = clock::now();
  clock::duration idle;
  bool up_done = false, down_done = false;
  // Once one way is done the other may stay idle only this long (a limit on idleness, not on
  // the flow: an answer still arriving after a half-close is never cut).
  std::optional<clock::duration> one_way_idle;
  clock::time_point one_way_since;
  asio::steady_timer watch;

  void Abort() {
    client->Close();
    server->Close();
  }
};

// The idle limits, looked at again whenever the timer fires or is cancelled (a way ended); a
// handler on the timer rather than a coroutine, so a connection holds no frame for it.
void Watchdog(std::shared_ptr<RelayState> st) {
  if (st->up_done && st->down_done) return;
  auto now = clock::now();
  auto at = st->last + st->idle;
  if (st->one_way_idle)
    at = std::min(at, std::max(st->last, st->one_way_since) + *st->one_way_idle);
  if (now >= at) {
    st->Abort();
    return;
  }
  st->watch.expires_at(at);
  st->watch.async_wait([st](const error_code&) { Watchdog(st); });
}

// One direction: each chunk is written before the next is read, by the one coroutine, so an
// idle direction holds one frame and no buffer (the socket buffers under both ends keep the
// bytes flowing meanwhile). After a read that filled its buffer, or when the stream says more
// is there (a codec decodes less than it read), the next read goes first, without asking
// whether bytes are there; now and then the flow still waits its turn in the loop's poll.
// eof once the reader saw the end and everything was written.
asio::awaitable<error_code> CopySide(Stream& from, Stream& to, RelayState& st) {
  constexpr int kReadsWithoutWait = 32;
  BufferPool& pool = BufferPool::Here();
  size_t cls = 0;
  bool more = false;
  int unwaited = 0;
  error_code ec;
  for (;;) {
    if (!more || unwaited >= kReadsWithoutWait) {
      unwaited = 0;
      co_await from.WaitReadable(ec);
      if (ec) break;
    }
    ++unwaited;
    BufferPool::Buf b = pool.Take(cls);
    size_t n = co_await from.ReadSome(asio::buffer(b.p.get(), b.cap()), ec);
    if (ec) {
      pool.Give(b);
      break;
    }
    st.last = clock::now();
    more = n == b.cap() || from.MoreReadable();
    if (more && cls + 1 < BufferPool::kClasses)
      ++cls;
    else if (!more && n <= b.cap() / 4 && cls > 0)
      --cls;
    error_code wec;
    co_await to.WriteAll(asio::buffer(b.p.get(), n), wec);
    pool.Give(b);
    if (wec) co_return wec;
    st.last = clock::now();
  }
  if (ec == asio::error::eof) co_return ec;
  co_return error_code(asio::error::connection_aborted);
}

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
    if (in < 0 || out < 0 || !NonBlocking(in) || !NonBlocking(out))
      co_return asio::error::operation_not_supported;
    PipePool::Pipe p = pipes.Take();
    if (!p) co_return asio::error::no_descriptors;
    size_t held = 0;
    bool again = true;
    while (again) {
      ssize_t n = ::splice(in, nullptr, p.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        pipes.Give(p, true);
        co_return asio::error::eof;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          ec = error_code(errno, asio::error::get_system_category());
          pipes.Give(p, false);
          co_return ec;
        }
        break;  // nothing more for now
      }
      held = size_t(n);
      st.last = clock::now();
      while (held > 0) {
        ssize_t m = ::splice(p.r, nullptr, out, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          held -= size_t(m);
          from.Spliced(size_t(m), 0);
          to.Spliced(0, size_t(m));
          g_spliced.fetch_add(uint64_t(m), std::memory_order_relaxed);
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
    pipes.Give(p, true);
  }
}

}  // namespace

uint64_t RelaySplicedBytes() { return g_spliced.load(std::memory_order_relaxed); }

asio::awaitable<void> Relay(StreamPtr client, StreamPtr server, LevelPolicy pol) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(
      ex, client, server, std::chrono::seconds(pol.conn_idle > 0 ? pol.conn_idle : 300));
  auto copy = [st, pol](StreamPtr from, StreamPtr to, bool up) -> asio::awaitable<void> {
    error_code ec;
    // Only on the core's loops, where SIGPIPE is blocked (see runtime.cpp).
    bool copied = false;
    if (CurrentLoop() >= 0 && from->SpliceReadFd() >= 0 && to->SpliceWriteFd() >= 0) {
      ec = co_await SpliceSide(*from, *to, *st);
      copied = ec != asio::error::operation_not_supported;
    }
    if (!copied) ec = co_await CopySide(*from, *to, *st);
    if (ec == asio::error::eof) {
      to->ShutdownWrite();
    } else {
      st->Abort();
    }
    (up ? st->up_done : st->down_done) = true;
    // Once one way is done, the other way has a shorter limit.
    int secs = up ? pol.downlink_only : pol.uplink_only;
    st->one_way_idle = std::chrono::seconds(secs);
    st->one_way_since = clock::now();
    st->watch.cancel();
  };
  Watchdog(st);
  co_await (copy(client, server, true) && copy(server, client, false));
}

}  // namespace orv::core
