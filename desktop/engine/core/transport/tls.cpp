#include "core/transport/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/transport/tls13/record.h"
#include "core/transport/trust.h"

namespace orv::core {

namespace {

std::atomic<bool> g_kernel_tls{true};

// The server's bytes are read from the socket ahead of libssl, into a buffer of ours: a server
// that writes small records (2 KiB is common) costs one read for many of them. libssl's own
// read-ahead would move what it holds to the front of its buffer for every record (for 2 KiB
// records in 64 KiB, some sixteen bytes moved per byte received) and read the rest of a record
// the buffer cut apart on its own.
constexpr size_t kReadAhead = 128 * 1024;

// Read-ahead buffers of one loop, held by a stream only while they hold bytes (a stream that
// opens TLS 1.3 records itself reads them into one too).
class AheadPool {
 public:
  static AheadPool& Here() {
    static thread_local AheadPool pool;
    return pool;
  }
  std::unique_ptr<uint8_t[]> Take() {
    if (free_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kReadAhead]);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<uint8_t[]> b) {
    if (b && free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 2;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

std::atomic<uint64_t> g_read_waits{0};
std::atomic<uint64_t> g_socket_reads{0};
std::atomic<uint64_t> g_records_here{0};

// Where the server's record stream stands, from the bytes libssl takes from the socket: how
// many the record in progress still lacks. A reader that waits inside a record asks the kernel
// to wake it only once all of them are in (SO_RCVLOWAT), so each wake brings a whole record
// rather than the part that one segment carried.
class RecordEdge {
 public:
  void Feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (body_ > 0) {
        size_t k = std::min(body_, n);
        body_ -= k;
        p += k;
        n -= k;
        continue;
      }
      head_[have_++] = *p++;
      --n;
      if (have_ == sizeof head_) {
        body_ = size_t(head_[3]) << 8 | head_[4];
        have_ = 0;
      }
    }
  }
  // 0 between records (the next may be any size), else the bytes still to come of this one.
  size_t Missing() const { return body_ > 0 ? body_ : have_ > 0 ? sizeof head_ - have_ : 0; }

 private:
  uint8_t head_[5] = {};
  size_t have_ = 0;
  size_t body_ = 0;
};

std::string LastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// libssl writes to the socket with write(2), which raises SIGPIPE on a connection the peer has
// closed; the engine ignores the signal, and so does any other program the core runs in.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO))
      ::signal(SIGPIPE, SIG_IGN);
  });
}

void KeyLog(const SSL* ssl, const char* line);

CtxPtr MakeContext(X509_STORE* roots, std::string* err) {
  IgnoreSigpipe();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *err = LastSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL);
  // One SSL_write takes a whole buffer (retried with the same bytes after a short write);
  // idle streams give their record buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS |
                                  SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_keylog_callback(ctx.get(), &KeyLog);
  if (!roots) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set1_cert_store(ctx.get(), roots);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

std::atomic<int> g_contexts{0};

// One context per verify mode (and set of roots), made on first use and shared by every loop:
// a context with its roots costs far more than a handshake. The roots are loaded whole before
// the first handshake, so nothing in the shared store changes while loops verify against it.
std::shared_ptr<SSL_CTX> SharedContext(bool insecure, std::string* err) {
  static std::mutex mu;
  static std::shared_ptr<SSL_CTX> plain;
  static std::map<X509_STORE*, std::shared_ptr<SSL_CTX>> verifying;
  std::shared_ptr<X509_STORE> roots;
  if (!insecure) {
    roots = SharedTrustStore(err);
    if (!roots) return nullptr;
  }
  std::lock_guard<std::mutex> l(mu);
  // The stores live for the process, so their addresses name them.
  std::shared_ptr<SSL_CTX>& slot = insecure ? plain : verifying[roots.get()];
  if (!slot) {
    CtxPtr c = MakeContext(roots.get(), err);
    if (!c) return nullptr;
    slot.reset(c.release(), CtxFree{});
    ++g_contexts;
  }
  return slot;
}

class TlsStream : public Stream {
 public:
  TlsStream(std::shared_ptr<TcpStream> tcp, std::shared_ptr<SSL_CTX> ctx)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_.get())) {
    if (ssl_) SSL_set_app_data(ssl_, this);
  }
  ~TlsStream() override {
    SSL_free(ssl_);
    AheadPool::Here().Give(std::move(ahead_));
    AheadPool::Here().Give(std::move(raw_));
    OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
  }

  // The key log tells each stream its server's first application traffic secret (TLS 1.3).
  void Logged(const char* line) {
    constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
    std::string_view l(line);
    if (l.substr(0, kLabel.size()) != kLabel) return;
    std::string_view hex = l.substr(l.rfind(' ') + 1);
    OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
    server_secret_.clear();
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      server_secret_.push_back(uint8_t(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }

  SSL* ssl() { return ssl_; }
  bool ok() const { return ssl_ != nullptr; }
  KernelTlsState kernel() const { return kernel_; }

  // "" when done; else what went wrong.
  asio::awaitable<std::string> Handshake() {
    tcp::socket& s = tcp_->socket();
    error_code ec;
    s.non_blocking(true, ec);
    if (ec || SSL_set_fd(ssl_, s.native_handle()) != 1) co_return "no socket";
    // From the first byte, so the record stream is followed from its start.
    BIO* rb = SSL_get_rbio(ssl_);
    BIO_set_callback_arg(rb, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(rb, &TlsStream::Received);
    SSL_set_connect_state(ssl_);
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        co_await Wait(e == SSL_ERROR_WANT_READ, ec);
        if (ec) co_return ec.message();
        continue;
      }
      int saved = errno;
      std::string m = LastSslError();
      if (!m.empty()) co_return m;
      if (e == SSL_ERROR_SYSCALL && saved != 0) co_return std::strerror(saved);
      co_return "the connection was closed";
    }
    kernel_.send = BIO_get_ktls_send(SSL_get_wbio(ssl_));
    kernel_.recv = BIO_get_ktls_recv(SSL_get_rbio(ssl_));
    // The handshake read whole records only, so libssl holds no bytes of the socket's beyond
    // them. Reading ahead would keep records from a kernel that decrypts them (and what the
    // kernel hands over is no longer the record stream).
    BIO_set_callback_ex(SSL_get_rbio(ssl_), nullptr);
    if (kernel_.recv) {
      follow_ = false;
    } else if (ReadRecordsHere()) {
      // libssl reads nothing more; the stream opens the records itself.
    } else {
      BIO* r = BIO_new(AheadMethod());
      if (!r) co_return "no memory";
      BIO_set_data(r, this);
      BIO_set_init(r, 1);
      SSL_set0_rbio(ssl_, r);  // the socket's BIO stays the one written to
      // libssl would give its record buffer back after every record it reads; the stream
      // gives both back once it waits for the server or has written all it was handed.
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      ahead_on_ = true;
    }
    co_return "";
  }

  // Every record already received is taken in one call, without waiting for more; a read that
  // found the socket drained returns at once rather than asking it again.
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (read_end_) {
      ec = read_end_;
      co_return 0;
    }
    if (b.size() == 0) co_return 0;
    if (rd_) co_return co_await ReadHere(static_cast<uint8_t*>(b.data()), b.size(), ec);
    auto* p = static_cast<uint8_t*>(b.data());
    size_t got = 0;
    // Once per call: a read that succeeds or wants more leaves nothing in the queue, and every
    // failure below empties it.
    ERR_clear_error();
    for (;;) {
      size_t n = 0;
      drained_ = false;
      int r = SSL_read_ex(ssl_, p + got, b.size() - got, &n);
      if (r == 1) {
        got += n;
        if (got == b.size() || (drained_ && !Held())) co_return got;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (got > 0) co_return got;
        if (e == SSL_ERROR_WANT_READ)
          co_await WaitRecord(ec);
        else
          co_await Wait(false, ec);
        if (ec) co_return 0;
        ERR_clear_error();  // other streams of this loop ran meanwhile
        continue;
      }
      // The end, or a fault, is what every later read reports.
      read_end_ = Failure(e);
      if (got > 0) co_return got;
      ec = read_end_;
      co_return 0;
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    ec = {};
    if (key_update_due_) {
      // Our answer to the server's KeyUpdate, sent by libssl before these bytes.
      key_update_due_ = false;
      SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED);
    }
    auto* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      size_t n = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl_, p, left, &n);
      if (r == 1) {
        p += n;
        left -= n;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Retried with the same bytes: libssl keeps what it already sent of them.
        co_await Wait(e == SSL_ERROR_WANT_READ, ec);
        if (ec) co_return;
        continue;
      }
      ec = Failure(e);
      if (ec == asio::error::eof) ec = asio::error::broken_pipe;
      co_return;
    }
    GiveBuffersBack();
  }

  // TLS has no half-close that servers agree on (close_notify ends the session for most), so
  // the other direction is left to run until the peer or the relay's timers end it.
  void ShutdownWrite() override {}
  void Close() override { tcp_->Close(); }

  // An idle stream waits on its socket without a relay buffer; records libssl already holds
  // are readable at once.
  asio::awaitable<void> WaitReadable(error_code& ec) override {
    ec = {};
    if (read_end_ || (rd_ ? plain_off_ < plain_end_ || WholeRecordHeld() : Held())) co_return;
    // What came while the last bytes were written is taken at once: a read in place of a wait
    // that would have found the socket readable. The end or an error is readable too.
    if (ahead_on_ && (Fill(nullptr) || ahead_eof_ || ahead_err_ != 0)) co_return;
    co_await WaitRecord(ec);
  }

  int SpliceReadFd() override {
    return kernel_.recv && !SSL_has_pending(ssl_) ? tcp_->socket().native_handle() : -1;
  }
  int SpliceWriteFd() override { return kernel_.send ? tcp_->socket().native_handle() : -1; }

 private:
  static BIO_METHOD* AheadMethod() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls read-ahead");
      if (m) {
        BIO_meth_set_read_ex(m, &TlsStream::AheadRead);
        BIO_meth_set_ctrl(m, &TlsStream::AheadCtrl);
      }
      return m;
    }();
    return m;
  }

  // libssl's record buffers, where it holds nothing: none between records (a partial one
  // lives in them) and none in the middle of a write.
  void GiveBuffersBack() {
    if (ahead_on_ && edge_.Missing() == 0 && !Held()) SSL_free_buffers(ssl_);
  }

  // Bytes received and not yet taken by the caller: libssl's, or still in the read-ahead.
  bool Held() const { return SSL_has_pending(ssl_) || ahead_at_ < ahead_end_; }

  // libssl's reads after the handshake: from the read-ahead, filled by one socket read when
  // empty. A socket read that fails says so as the socket's BIO would (retry, end, errno).
  static int AheadRead(BIO* b, char* out, size_t len, size_t* readbytes) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *readbytes = 0;
    if (self->ahead_at_ == self->ahead_end_ && !self->Fill(b)) return 0;
    size_t k = std::min(len, self->ahead_end_ - self->ahead_at_);
    std::memcpy(out, self->ahead_.get() + self->ahead_at_, k);
    self->ahead_at_ += k;
    if (self->ahead_at_ == self->ahead_end_) self->Release();
    *readbytes = k;
    return 1;
  }

  static long AheadCtrl(BIO* b, int cmd, long, void*) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_EOF:
        return self->ahead_eof_ ? 1 : 0;
      case BIO_CTRL_PENDING:
        return long(self->ahead_end_ - self->ahead_at_);
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }

  // b is libssl's BIO, or none for a read in place of a wait.
  bool Fill(BIO* b) {
    if (ahead_err_ != 0) {
      errno = std::exchange(ahead_err_, 0);
      return false;
    }
    if (ahead_eof_) return false;
    if (!ahead_) ahead_ = AheadPool::Here().Take();
    ssize_t n;
    do {
      n = ::read(tcp_->socket().native_handle(), ahead_.get(), kReadAhead);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      g_socket_reads.fetch_add(1, std::memory_order_relaxed);
      ahead_at_ = 0;
      ahead_end_ = size_t(n);
      edge_.Feed(ahead_.get(), size_t(n));
      // Fewer bytes than asked for: the socket had no more at that moment.
      drained_ = size_t(n) < kReadAhead;
      return true;
    }
    const int e = errno;
    Release();
    if (n == 0) {
      ahead_eof_ = true;
    } else if (e == EAGAIN || e == EWOULDBLOCK) {
      drained_ = true;
      if (b) BIO_set_retry_read(b);
    } else if (!b) {
      ahead_err_ = e;
    }
    errno = e;
    return false;
  }

  void Release() {
    ahead_at_ = ahead_end_ = 0;
    AheadPool::Here().Give(std::move(ahead_));
  }

  // Told of every read libssl makes from the socket during the handshake.
  static long Received(BIO* b, int oper, const char* argp, size_t len, int argi, long argl, int ret,
                       size_t* processed) {
    if (oper != (BIO_CB_READ | BIO_CB_RETURN)) return ret;
    auto* self = reinterpret_cast<TlsStream*>(BIO_get_callback_arg(b));
    size_t n = ret > 0 && processed ? *processed : 0;
    if (n > 0) self->edge_.Feed(reinterpret_cast<const uint8_t*>(argp), n);
    // Fewer bytes than asked for: the socket had no more at that moment.
    self->drained_ = n < len;
    return ret;
  }

  // Waits until the socket is readable, inside a record only once the rest of it is in (the
  // kernel still wakes the reader at the end of the stream, on an error, and when its buffer
  // fills). The wait is a peek the socket's reactor may try at once and otherwise keeps
  // registered as it is, where a readiness wait would re-register the descriptor each time.
  asio::awaitable<void> WaitRecord(error_code& ec) {
    g_read_waits.fetch_add(1, std::memory_order_relaxed);
    GiveBuffersBack();
    tcp::socket& s = tcp_->socket();
    if (follow_) {
      // Records are at most 2^14 + 256 bytes; a low mark of one is the default.
      int want = int(std::clamp<size_t>(rd_ ? MissingHere() : edge_.Missing(), 1, 17 * 1024));
      if (want != lowat_ &&
          ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0)
        lowat_ = want;
    }
    uint8_t byte;
    co_await s.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                             asio::redirect_error(asio::use_awaitable, ec));
    // The end of the stream, or an error on it, is readable: the read that follows tells
    // which. Only a closed stream stops here. The peek took the socket's error (a reset)
    // from it, so the read after it would see only an end: it is kept for that read.
    if (ec && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
      if (ec != asio::error::eof) peeked_ = ec;
      ec = {};
    }
  }

  asio::awaitable<void> Wait(bool read, error_code& ec) {
    co_await tcp_->socket().async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
  }

  // Takes the server's records from libssl once the handshake is done, where this stream can
  // open them: TLS 1.3 with a suite of ours, the secret known, and libssl holding none of them.
  bool ReadRecordsHere() {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    std::optional<tls13::Suite> suite;
    if (c && SSL_version(ssl_) == TLS1_3_VERSION)
      suite = tls13::FindSuite(uint16_t(SSL_CIPHER_get_protocol_id(c)));
    bool ok = suite && server_secret_.size() == suite->hash_len && edge_.Missing() == 0 &&
              !SSL_has_pending(ssl_);
    if (ok) rd_.emplace(*suite, server_secret_);
    OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
    server_secret_.clear();
    return ok;
  }

  // The records libssl would take one call and one set of cipher calls each are read here with
  // one socket read for all that arrived, opened where they lie and handed over whole.
  asio::awaitable<size_t> ReadHere(uint8_t* p, size_t want, error_code& ec) {
    size_t got = 0;
    bool drained = false;  // the last socket read got less than it asked for
    for (;;) {
      if (plain_off_ < plain_end_) {
        size_t k = std::min(want - got, plain_end_ - plain_off_);
        std::memcpy(p + got, raw_.get() + plain_off_, k);
        got += k;
        plain_off_ += k;
        if (got == want) break;
        continue;
      }
      if (read_end_) break;
      if (OpenNext()) continue;
      if (drained) {
        if (got > 0) break;
        co_await WaitRecord(ec);
        if (ec) co_return 0;
        drained = false;
      }
      if (!raw_) raw_ = AheadPool::Here().Take();
      if (raw_off_ > 0) {
        // At most one record, not yet whole, moves to the front.
        std::memmove(raw_.get(), raw_.get() + raw_off_, raw_end_ - raw_off_);
        raw_end_ -= raw_off_;
        raw_off_ = 0;
        plain_off_ = plain_end_ = 0;
      }
      size_t ask = kReadAhead - raw_end_;
      ssize_t n = ::read(tcp_->socket().native_handle(), raw_.get() + raw_end_, ask);
      if (n > 0) {
        g_socket_reads.fetch_add(1, std::memory_order_relaxed);
        raw_end_ += size_t(n);
        drained = size_t(n) < ask;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        drained = true;
        continue;
      }
      // A peer that closes without close_notify has still ended the stream, unless it stopped
      // inside a record.
      if (n == 0 && peeked_)
        read_end_ = peeked_;
      else if (n == 0)
        read_end_ = raw_off_ < raw_end_ ? error_code(asio::error::connection_reset)
                                        : error_code(asio::error::eof);
      else
        read_end_ = error_code(errno, asio::error::get_system_category());
    }
    if (raw_ && raw_off_ == raw_end_ && plain_off_ == plain_end_) {
      AheadPool::Here().Give(std::move(raw_));
      raw_off_ = raw_end_ = plain_off_ = plain_end_ = 0;
    }
    if (got > 0) co_return got;
    ec = read_end_;
    co_return 0;
  }

  size_t HeldRecordSize() const {
    const uint8_t* h = raw_.get() + raw_off_;
    return 5 + (size_t(h[3]) << 8 | h[4]);
  }
  bool WholeRecordHeld() const {
    size_t have = raw_end_ - raw_off_;
    return have >= 5 && have >= HeldRecordSize();
  }
  // 0 between records, else the bytes still to come of the one held in part.
  size_t MissingHere() const {
    size_t have = raw_end_ - raw_off_;
    if (have == 0) return 0;
    if (have < 5) return 5 - have;
    return have < HeldRecordSize() ? HeldRecordSize() - have : 0;
  }

  // Opens the next record held whole; false when none is. A fault or the end of the stream
  // it brings is kept in read_end_.
  bool OpenNext() {
    size_t have = raw_end_ - raw_off_;
    if (have < 5) return false;
    uint8_t* h = raw_.get() + raw_off_;
    size_t n = size_t(h[3]) << 8 | h[4];
    if (h[0] != tls13::kApplicationData || h[1] != 3 || n > tls13::kMaxCiphertext) {
      read_end_ = asio::error::connection_aborted;
      return true;
    }
    if (have < 5 + n) return false;
    raw_off_ += 5 + n;
    size_t len = 0;
    uint8_t type = 0;
    if (!rd_->OpenInPlace(tls13::ByteView(h, 5), std::span<uint8_t>(h + 5, n), &len, &type) ||
        len > tls13::kMaxPlaintext) {
      read_end_ = asio::error::connection_aborted;
      return true;
    }
    g_records_here.fetch_add(1, std::memory_order_relaxed);
    const uint8_t* body = h + 5;
    if (type == tls13::kApplicationData) {
      plain_off_ = size_t(body - raw_.get());
      plain_end_ = plain_off_ + len;
      return true;
    }
    if (type == tls13::kAlert) {
      // close_notify ends the stream; user_canceled comes before one; anything else is fatal.
      if (len == 2 && body[1] == 90) return true;
      read_end_ = len == 2 && body[1] == 0 ? error_code(asio::error::eof)
                                           : error_code(asio::error::connection_aborted);
      return true;
    }
    if (type != tls13::kHandshake) {
      read_end_ = asio::error::connection_aborted;
      return true;
    }
    post_.Add(tls13::ByteView(body, len));
    bool bad = false;
    while (auto m = post_.Next(&bad)) {
      if ((*m)[0] == tls13::kNewSessionTicket) continue;  // no resumption
      if ((*m)[0] == tls13::kKeyUpdate && m->size() == 5 && (*m)[4] <= 1) {
        rd_ = rd_->Next();
        if ((*m)[4] == 1) key_update_due_ = true;
        continue;
      }
      bad = true;
      break;
    }
    if (bad) read_end_ = asio::error::connection_aborted;
    return true;
  }

  error_code Failure(int e) {
    int saved = errno;
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    unsigned long err = ERR_peek_error();
    ERR_clear_error();
    bool unexpected_eof =
        (e == SSL_ERROR_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (e == SSL_ERROR_SYSCALL && err == 0 && saved == 0);
    if (unexpected_eof) {
      if (peeked_) return peeked_;
      // A peer that closes without close_notify has still ended the stream, unless it stopped
      // inside a record.
      if (SSL_has_pending(ssl_)) return asio::error::connection_reset;
      return asio::error::eof;
    }
    if (e == SSL_ERROR_SYSCALL && saved != 0)
      return error_code(saved, asio::error::get_system_category());
    return asio::error::connection_aborted;
  }

  std::shared_ptr<TcpStream> tcp_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
  KernelTlsState kernel_;
  error_code read_end_;
  RecordEdge edge_;
  bool follow_ = true;    // edge_ follows the socket's bytes (not when the kernel decrypts)
  bool drained_ = false;  // the last read from the socket got less than it asked for
  int lowat_ = 1;
  // The read-ahead: bytes [ahead_at_, ahead_end_) of ahead_ are the server's, not yet libssl's.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_at_ = 0, ahead_end_ = 0;
  bool ahead_eof_ = false;  // the socket's end was read
  // libssl reads through the read-ahead and keeps its buffers until GiveBuffersBack.
  bool ahead_on_ = false;
  int ahead_err_ = 0;           // a socket error a wait's read met, for libssl's next read
  error_code peeked_;           // an error the wait's peek took from the socket
  tls13::Bytes server_secret_;  // from the key log, until the handshake ends

  // Where this stream opens the server's records itself (rd_ set after the handshake):
  // raw_[raw_off_, raw_end_) holds what was read and not yet opened, and
  // raw_[plain_off_, plain_end_) what was opened and not yet handed over.
  std::optional<tls13::RecordCipher> rd_;
  std::unique_ptr<uint8_t[]> raw_;
  size_t raw_off_ = 0, raw_end_ = 0, plain_off_ = 0, plain_end_ = 0;
  tls13::HandshakeBuffer post_;
  bool key_update_due_ = false;  // the server asked for our KeyUpdate
};

void KeyLog(const SSL* ssl, const char* line) {
  if (auto* t = static_cast<TlsStream*>(SSL_get_app_data(ssl))) t->Logged(line);
}

}  // namespace

void SetKernelTls(bool on) { g_kernel_tls = on; }

int TlsContextsMade() { return g_contexts.load(); }

uint64_t TlsReadWaits() { return g_read_waits.load(std::memory_order_relaxed); }

uint64_t TlsSocketReads() { return g_socket_reads.load(std::memory_order_relaxed); }

uint64_t TlsRecordsOpenedHere() { return g_records_here.load(std::memory_order_relaxed); }

asio::awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TcpStream> tcp, const TlsConfig& c,
                                                const std::string& default_name) {
  std::string err;
  auto ctx = SharedContext(c.allow_insecure, &err);
  if (!ctx) co_return Errorf("tls: no trust roots: {}", err);
  auto st = std::make_shared<TlsStream>(tcp, ctx);
  if (!st->ok()) co_return Errorf("tls: {}", LastSslError());
  SSL* h = st->ssl();
  if (g_kernel_tls) SSL_set_options(h, SSL_OP_ENABLE_KTLS);
  std::string name = c.server_name.empty() ? default_name : c.server_name;
  error_code ipec;
  asio::ip::make_address(name, ipec);
  bool is_ip = !ipec;
  if (!is_ip && !name.empty()) SSL_set_tlsext_host_name(h, name.c_str());
  if (!c.allow_insecure) {
    X509_VERIFY_PARAM* vp = SSL_get0_param(h);
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
    if (ok != 1) co_return Errorf("tls: cannot verify the name {}", Quote(name));
  }
  if (!c.alpn.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : c.alpn) {
      wire.push_back(uint8_t(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(h, wire.data(), unsigned(wire.size()));
  }
  std::string failed = co_await st->Handshake();
  if (!failed.empty()) {
    long vr = SSL_get_verify_result(h);
    if (vr != X509_V_OK)
      co_return Errorf("tls {}: certificate rejected: {}", name, X509_verify_cert_error_string(vr));
    co_return Errorf("tls {}: handshake failed: {}", name, failed);
  }
  if (!c.pinned_chain_sha256.empty()) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(h);
    std::vector<std::vector<uint8_t>> der;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      int n = i2d_X509(x, nullptr);
      if (n <= 0) continue;
      std::vector<uint8_t> b(static_cast<size_t>(n));
      uint8_t* p = b.data();
      i2d_X509(x, &p);
      der.push_back(std::move(b));
    }
    auto got = ChainHash(der);
    bool match = false;
    for (const auto& pin : c.pinned_chain_sha256) match = match || pin == got;
    if (!match) {
      tcp->Close();
      co_return Errorf("tls {}: the certificate chain does not match the pinned hash", name);
    }
  }
  co_return StreamPtr(st);
}

std::string NegotiatedAlpn(const StreamPtr& s) {
  auto* t = dynamic_cast<TlsStream*>(s.get());
  if (!t) return "";
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(t->ssl(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

KernelTlsState KernelTls(const StreamPtr& s) {
  auto* t = dynamic_cast<TlsStream*>(s.get());
  return t ? t->kernel() : KernelTlsState{};
}

}  // namespace orv::core
