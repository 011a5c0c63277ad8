/*
 * Implements the address helpers and the concrete streams behind the stream interfaces: a TCP
 * socket stream, a stream that replays bytes already read before its inner stream, and in-memory
 * byte and datagram pipes. Each pipe is two shared queues, one per direction. Each end reads from
 * in_ and writes to out_, and the peer end holds the same two queues swapped. What a read or write
 * does is decided by state under the queue's mutex. The wake channels only rouse a coroutine that
 * found nothing to do, which then takes the lock and checks again.
 */
#include "core/net.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>

namespace orv::core {

// Any value other than kTcp is named "udp".
std::string_view NetworkName(Network n) { return n == Network::kTcp ? "tcp" : "udp"; }

// Brackets are stripped only from text longer than two characters that starts with '[' and ends
// with ']', so "[::1]" parses as an IP. Text that is not an IP, including empty text, becomes the
// domain.
Address Address::Parse(std::string_view text) {
  Address a;
  std::string t(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(t, ec);
  if (!ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    a.ip = ip;
  } else {
    a.domain = t;
  }
  return a;
}

// An IP wins over the domain; an empty Address gives an empty string.
std::string Address::String() const {
  if (ip) return ip->to_string();
  return domain;
}

std::string Destination::HostPort() const {
  if (address.ip && address.ip->is_v6()) return fmt::format("[{}]:{}", address.String(), port);
  return fmt::format("{}:{}", address.String(), port);
}

std::string Destination::String() const {
  return fmt::format("{}:{}", NetworkName(network), HostPort());
}

// redirect_error puts a failure into ec instead of throwing; n may be fewer than b.size().
asio::awaitable<size_t> TcpStream::ReadSome(asio::mutable_buffer b, error_code& ec) {
  size_t n = co_await s_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  co_return n;
}

asio::awaitable<void> TcpStream::WriteAll(asio::const_buffer b, error_code& ec) {
  co_await asio::async_write(s_, b, asio::redirect_error(asio::use_awaitable, ec));
}

// Waits for readiness only and consumes nothing, so a relay can hold off taking a buffer.
asio::awaitable<void> TcpStream::WaitReadable(error_code& ec) {
  co_await s_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpStream::WaitWritable(error_code& ec) {
  co_await s_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
}

// shutdown(2) is safe from any thread and wakes pending operations; the descriptor itself is
// closed with the object.
void TcpStream::ShutdownWrite() {
  if (s_.is_open()) ::shutdown(s_.native_handle(), SHUT_WR);
}

// Both directions end, so pending reads and writes complete with an error while is_open() stays
// true.
void TcpStream::Close() {
  if (s_.is_open()) ::shutdown(s_.native_handle(), SHUT_RDWR);
}

// The prefix is served before inner_ is touched and never mixed with inner bytes in one read: a
// 10-byte prefix read with a 4-byte buffer gives 4, 4, then 2, and only the fourth call reaches
// inner_.
asio::awaitable<size_t> PrefixStream::ReadSome(asio::mutable_buffer b, error_code& ec) {
  if (off_ < prefix_.size()) {
    size_t n = std::min(b.size(), prefix_.size() - off_);
    std::memcpy(b.data(), prefix_.data() + off_, n);
    off_ += n;
    ec = {};
    co_return n;
  }
  co_return co_await inner_->ReadSome(b, ec);
}

// Stops at the first error with ec set; bytes got so far stay in b, but their count is not
// returned.
asio::awaitable<void> ReadFull(Stream& s, asio::mutable_buffer b, error_code& ec) {
  size_t got = 0;
  while (got < b.size()) {
    size_t n =
        co_await s.ReadSome(asio::buffer(static_cast<char*>(b.data()) + got, b.size() - got), ec);
    if (ec) co_return;
    got += n;
  }
}

namespace {

using Wake = asio::experimental::concurrent_channel<void(error_code)>;

// One direction of a pipe: a bounded byte queue with two wake-up semaphores.
struct Half {
  // Each channel buffers one signal, so notifications sent before a waiter arrives collapse into
  // one wake.
  explicit Half(asio::any_io_executor ex) : readable(ex, 1), writable(ex, 1) {}
  std::mutex mu;
  std::deque<uint8_t> buf;
  bool eof = false, aborted = false;
  Wake readable, writable;
  // WriteAll stops filling buf at this many bytes and waits on writable until a reader makes room.
  static constexpr size_t kCap = 256 * 1024;

  // try_send never blocks; when a signal is already pending it fails, and one pending wake is
  // enough.
  void Notify(Wake& w) { w.try_send(error_code{}); }
};

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<Half> in, std::shared_ptr<Half> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Like closing a socket: what was written is still delivered, then the end of the stream.
  ~PipeEnd() override {
    ShutdownWrite();
    // Marking in_ aborted makes the peer's writes toward this end fail with broken_pipe instead of
    // waiting for room no reader will free.
    std::lock_guard<std::mutex> l(in_->mu);
    in_->aborted = true;
    in_->Notify(in_->writable);
  }

  // Check order matters: aborted wins over buffered bytes, and buffered bytes are delivered before
  // eof is reported.
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(in_->mu);
        if (in_->aborted) {
          ec = asio::error::connection_aborted;
          co_return 0;
        }
        if (!in_->buf.empty()) {
          size_t n = std::min(b.size(), in_->buf.size());
          std::copy_n(in_->buf.begin(), n, static_cast<uint8_t*>(b.data()));
          in_->buf.erase(in_->buf.begin(), in_->buf.begin() + long(n));
          // Consuming bytes frees room, so a writer stalled at kCap is woken.
          in_->Notify(in_->writable);
          ec = {};
          co_return n;
        }
        if (in_->eof) {
          ec = asio::error::eof;
          co_return 0;
        }
      }
      error_code wec;
      co_await in_->readable.async_receive(asio::redirect_error(asio::use_awaitable, wec));
      if (wec) {  // cancelled: the caller gave up (a time limit)
        ec = asio::error::operation_aborted;
        co_return 0;
      }
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    const uint8_t* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      {
        std::lock_guard<std::mutex> l(out_->mu);
        // A write after ShutdownWrite, or after either end aborted, fails with broken_pipe; bytes
        // queued by earlier passes stay in buf.
        if (out_->aborted || out_->eof) {
          ec = asio::error::broken_pipe;
          co_return;
        }
        // With 250 KiB queued and a 10 KiB write, 6 KiB go in; the next pass finds no room and
        // waits on writable.
        size_t room = Half::kCap > out_->buf.size() ? Half::kCap - out_->buf.size() : 0;
        size_t n = std::min(room, left);
        if (n > 0) {
          out_->buf.insert(out_->buf.end(), p, p + n);
          p += n;
          left -= n;
          out_->Notify(out_->readable);
          continue;
        }
      }
      error_code wec;
      co_await out_->writable.async_receive(asio::redirect_error(asio::use_awaitable, wec));
      if (wec) {
        ec = asio::error::operation_aborted;
        co_return;
      }
    }
    ec = {};
  }

  // Sets eof on the peer's incoming queue; the peer still reads what was queued before it sees
  // eof.
  void ShutdownWrite() override {
    std::lock_guard<std::mutex> l(out_->mu);
    out_->eof = true;
    out_->Notify(out_->readable);
  }

  // Aborts both directions and wakes every waiter on either queue; queued bytes are no longer
  // delivered, since aborted is checked first.
  void Close() override {
    for (auto* h : {in_.get(), out_.get()}) {
      std::lock_guard<std::mutex> l(h->mu);
      h->aborted = true;
      h->Notify(h->readable);
      h->Notify(h->writable);
    }
  }

 private:
  std::shared_ptr<Half> in_, out_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> MakePipe(asio::any_io_executor ex) {
  auto a = std::make_shared<Half>(ex), b = std::make_shared<Half>(ex);
  // The second end gets the queues swapped, so what one end writes lands in the queue the other
  // reads.
  return {std::make_shared<PipeEnd>(a, b), std::make_shared<PipeEnd>(b, a)};
}

namespace {

struct PacketQueue {
  explicit PacketQueue(asio::any_io_executor ex) : wake(ex, 1) {}
  std::mutex mu;
  std::deque<Packet> q;
  bool closed = false;
  Wake wake;
};

class PacketPipeEnd : public PacketStream {
 public:
  PacketPipeEnd(std::shared_ptr<PacketQueue> in, std::shared_ptr<PacketQueue> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Closing on destruction lets the peer read what is still queued, then get eof; its writes fail
  // with broken_pipe.
  ~PacketPipeEnd() override { Close(); }
  // Queued packets are still delivered after close; eof comes only once the queue is empty.
  asio::awaitable<bool> Read(Packet& p, error_code& ec) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(in_->mu);
        if (!in_->q.empty()) {
          p = std::move(in_->q.front());
          in_->q.pop_front();
          ec = {};
          co_return true;
        }
        if (in_->closed) {
          ec = asio::error::eof;
          co_return false;
        }
      }
      error_code wec;
      co_await in_->wake.async_receive(asio::redirect_error(asio::use_awaitable, wec));
      if (wec) {  // cancelled
        ec = asio::error::operation_aborted;
        co_return false;
      }
    }
  }
  // Never suspends: the whole write happens under the lock.
  asio::awaitable<void> Write(const Packet& p, error_code& ec) override {
    std::lock_guard<std::mutex> l(out_->mu);
    if (out_->closed) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    // Datagrams may be dropped under pressure, as on a network.
    if (out_->q.size() < 256) out_->q.push_back(p);
    out_->wake.try_send(error_code{});
    ec = {};
    co_return;
  }
  void Close() override {
    for (auto* h : {in_.get(), out_.get()}) {
      std::lock_guard<std::mutex> l(h->mu);
      h->closed = true;
      h->wake.try_send(error_code{});
    }
  }

 private:
  std::shared_ptr<PacketQueue> in_, out_;
};

}  // namespace

std::pair<PacketStreamPtr, PacketStreamPtr> MakePacketPipe(asio::any_io_executor ex) {
  auto a = std::make_shared<PacketQueue>(ex), b = std::make_shared<PacketQueue>(ex);
  // Same crossing as MakePipe: each queue is one end's out_ and the other's in_.
  return {std::make_shared<PacketPipeEnd>(a, b), std::make_shared<PacketPipeEnd>(b, a)};
}

}  // namespace orv::core
