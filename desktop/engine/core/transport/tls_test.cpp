// The libssl stream against a libssl server on loopback: large writes each way, a server that
// writes many small records, ends with and without close_notify and in the middle of a record,
// a reset, and a close while a read waits; with kernel TLS asked for and not, content compared
// by hash. Where the kernel offers TLS, bytes spliced into the socket must arrive too.
#include "core/transport/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "core/crypto.h"
#include "core/testing/testing.h"
#include "core/transport/trust.h"

namespace orv::core {
namespace {

namespace pt = testing;
using namespace std::chrono_literals;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed) ^ (i >> 11));
  return v;
}

X509* g_server_cert = nullptr;  // the self-signed certificate of ServerContext

// A self-signed server context made in memory.
SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("tls.test"),
                               -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    g_server_cert = x;
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

// One connection served on its own thread by fn(ssl, fd) after the handshake (setup, when
// given, goes before it); blocking I/O bounded by socket timeouts.
class Server {
 public:
  explicit Server(std::function<void(SSL*, int)> fn, std::function<void(SSL*)> setup = nullptr) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 4);
    th_ = std::thread([this, fn = std::move(fn), setup = std::move(setup)] {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* s = SSL_new(ServerContext());
      SSL_set_fd(s, c);
      if (setup) setup(s);
      if (SSL_accept(s) == 1) fn(s, c);
      SSL_free(s);
      ::close(c);
    });
  }
  ~Server() {
    ::shutdown(lfd_, SHUT_RDWR);
    th_.join();
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
};

bool SslWriteAll(SSL* s, const uint8_t* p, size_t n) {
  size_t w = 0;
  return n == 0 || (SSL_write_ex(s, p, n, &w) == 1 && w == n);
}

// Reads until the peer's close_notify or an error.
std::vector<uint8_t> SslReadAll(SSL* s, size_t want) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(256 * 1024);
  while (got.size() < want) {
    size_t n = 0;
    if (SSL_read_ex(s, buf.data(), buf.size(), &n) != 1) break;
    got.insert(got.end(), buf.begin(), buf.begin() + long(n));
  }
  return got;
}

// Connects, handshakes and runs body on an io_context of its own, within a time limit.
// rcvbuf, when given, is the client socket's receive buffer, set before it connects.
void WithClient(uint16_t port, bool kernel_tls,
                const std::function<asio::awaitable<void>(StreamPtr)>& body, int rcvbuf = 0) {
  SetKernelTls(kernel_tls);
  asio::io_context io(1);
  tcp::socket pre(io);
  if (rcvbuf > 0) {
    pre.open(tcp::v4());
    // Beyond the system's limit where the test may (as root); else as far as it goes.
    if (::setsockopt(pre.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
      ::setsockopt(pre.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = std::move(pre);
        error_code ec;
        co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                                 asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        TlsConfig c;
        c.allow_insecure = true;
        auto t = co_await TlsHandshake(std::make_shared<TcpStream>(std::move(s)), c, "tls.test");
        EXPECT_TRUE(t.ok()) << t.error().message();
        if (!t.ok()) co_return;
        co_await body(*t);
        done = true;
      },
      asio::detached);
  io.run_for(30s);
  SetKernelTls(true);
  EXPECT_TRUE(done) << "the client did not finish in time";
}

// Reads until eof or an error; the error is returned in *end.
asio::awaitable<std::vector<uint8_t>> ReadToEnd(StreamPtr s, error_code* end, int* reads) {
  std::vector<uint8_t> got, buf(64 * 1024);
  for (;;) {
    error_code ec;
    size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
    if (ec) {
      *end = ec;
      break;
    }
    ++*reads;
    got.insert(got.end(), buf.begin(), buf.begin() + long(n));
  }
  co_return got;
}

class TlsStreamTest : public ::testing::TestWithParam<bool> {};

TEST_P(TlsStreamTest, LargeWritesBothWays) {
  // Sizes around the 16 KiB record and a write far larger than the socket buffers.
  const std::vector<size_t> sizes = {1, 16383, 16384, 16385, 100000, 8 << 20};
  size_t total = 0;
  for (size_t n : sizes) total += n;
  std::vector<uint8_t> up;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto p = Pattern(sizes[i], uint8_t(i));
    up.insert(up.end(), p.begin(), p.end());
  }
  auto down = Pattern(12 << 20, 99);
  std::promise<pcrypto::Bytes> server_got;
  Server srv([&](SSL* s, int) {
    // Reads and writes interleave on one SSL in the client; the server does one then the other.
    auto got = SslReadAll(s, total);
    server_got.set_value(pcrypto::Sha256(got));
    SslWriteAll(s, down.data(), down.size());
    SSL_shutdown(s);
  });
  KernelTlsState k;
  WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
    k = KernelTls(st);
    size_t at = 0;
    for (size_t n : sizes) {
      error_code ec;
      co_await st->WriteAll(asio::buffer(up.data() + at, n), ec);
      EXPECT_FALSE(ec) << ec.message();
      at += n;
    }
    error_code end;
    int reads = 0;
    auto got = co_await ReadToEnd(st, &end, &reads);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_EQ(got.size(), down.size());
    EXPECT_EQ(pcrypto::Sha256(got), pcrypto::Sha256(down));
  });
  EXPECT_EQ(server_got.get_future().get(), pcrypto::Sha256(up));
  if (!GetParam()) {
    EXPECT_FALSE(k.send || k.recv);
  }
  ::testing::Test::RecordProperty("kernel_tls_send", k.send);
  ::testing::Test::RecordProperty("kernel_tls_recv", k.recv);
}

TEST_P(TlsStreamTest, ManySmallRecordsTakenTogether) {
  constexpr int kRecords = 2000;
  std::promise<void> written;
  std::string want;
  for (int i = 0; i < kRecords; ++i) want += "record" + std::to_string(i % 10);
  Server srv([&](SSL* s, int) {
    for (int i = 0; i < kRecords; ++i)
      SslWriteAll(s, reinterpret_cast<const uint8_t*>(want.data()) + i * 7, 7);
    SSL_shutdown(s);
    written.set_value();
  });
  auto ready = written.get_future();
  WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
    // Everything is in the socket before the first read.
    ready.wait_for(10s);
    error_code end;
    int reads = 0;
    auto got = co_await ReadToEnd(st, &end, &reads);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    // 14,000 bytes in 2,000 records: a few reads, not one per record.
    EXPECT_LE(reads, 8);
  });
}

// A server that writes small records (2 KiB, as a proxy server relaying small buffers does):
// with many of them already in the socket, the stream takes them in a few large socket reads,
// not two for every 64 KiB.
TEST_P(TlsStreamTest, SmallRecordsInTheSocketTakenInLargeReads) {
  constexpr size_t kRecord = 2048;
  constexpr int kRecords = 192;
  auto data = Pattern(kRecord * kRecords, 3);
  std::promise<void> written;
  Server srv([&](SSL* s, int) {
    for (int i = 0; i < kRecords; ++i) SslWriteAll(s, data.data() + size_t(i) * kRecord, kRecord);
    written.set_value();
    SSL_shutdown(s);
  });
  auto ready = written.get_future();
  WithClient(
      srv.port(), GetParam(),
      [&](StreamPtr st) -> asio::awaitable<void> {
        const bool whole = ready.wait_for(10s) == std::future_status::ready;
        const uint64_t reads0 = TlsSocketReads();
        error_code end;
        int reads = 0;
        auto got = co_await ReadToEnd(st, &end, &reads);
        EXPECT_EQ(end, asio::error::eof) << end.message();
        EXPECT_TRUE(got == data);
        const uint64_t taken = TlsSocketReads() - reads0;
        // 390 KB of records and the close_notify; the end of the stream is one more read.
        if (whole && !KernelTls(st).recv) {
          EXPECT_LE(taken, 6u);
        }
      },
      4 << 20);
}

// How the server ends its side after sending two whole records.
enum class End { kCloseNotify, kFinAtRecord, kFinMidRecord, kResetMidRecord };

void EndAfterTwoRecords(SSL* s, int fd, End how) {
  auto a = Pattern(3000, 1);
  SslWriteAll(s, a.data(), a.size());
  SslWriteAll(s, a.data(), a.size());
  if (how == End::kCloseNotify) {
    SSL_shutdown(s);
    return;
  }
  if (how == End::kFinAtRecord) {
    ::shutdown(fd, SHUT_WR);
    return;
  }
  // The next record goes to memory; only half of it reaches the socket.
  BIO* mem = BIO_new(BIO_s_mem());
  SSL_set0_wbio(s, mem);
  SslWriteAll(s, a.data(), a.size());
  char* p = nullptr;
  long n = BIO_get_mem_data(mem, &p);
  ::send(fd, p, size_t(n / 2), MSG_NOSIGNAL);
  if (how == End::kResetMidRecord) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_WR);
  }
}

TEST_P(TlsStreamTest, EndsOfTheServerSide) {
  struct Case {
    const char* what;
    End how;
    error_code want;
  } cases[] = {
      {"close_notify", End::kCloseNotify, asio::error::eof},
      {"fin between records", End::kFinAtRecord, asio::error::eof},
      {"fin inside a record", End::kFinMidRecord, asio::error::connection_reset},
      {"reset inside a record", End::kResetMidRecord, asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    std::promise<void> ended;
    auto ended_f = ended.get_future();
    Server srv([&](SSL* s, int fd) {
      EndAfterTwoRecords(s, fd, c.how);
      ended.set_value();
      // A reset needs the socket closed while the client has not read everything yet.
      if (c.how != End::kResetMidRecord) std::this_thread::sleep_for(200ms);
    });
    WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
      ended_f.wait_for(10s);
      if (c.how == End::kResetMidRecord) std::this_thread::sleep_for(100ms);
      error_code end;
      int reads = 0;
      auto got = co_await ReadToEnd(st, &end, &reads);
      // The kernel may drop what it had queued when the reset arrives.
      if (c.how == End::kResetMidRecord)
        EXPECT_LE(got.size(), 6000u);
      else
        EXPECT_EQ(got.size(), 6000u) << c.what;
      EXPECT_EQ(end, c.want) << c.what << ": " << end.message();
      // The end is reported again, not turned into another error.
      error_code again;
      uint8_t b[16];
      co_await st->ReadSome(asio::buffer(b), again);
      EXPECT_EQ(again, c.want) << c.what;
    });
  }
}

TEST_P(TlsStreamTest, CloseWakesAWaitingRead) {
  std::promise<void> release;
  auto release_f = release.get_future();
  Server srv([&](SSL*, int) { release_f.wait_for(10s); });
  WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    t.expires_after(50ms);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await t.async_wait(asio::use_awaitable);
          st->Close();
        },
        asio::detached);
    auto t0 = std::chrono::steady_clock::now();
    error_code ec;
    uint8_t b[64];
    co_await st->ReadSome(asio::buffer(b), ec);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Writes after the close fail rather than hang.
    auto big = Pattern(1 << 20, 3);
    error_code wec;
    co_await st->WriteAll(asio::buffer(big), wec);
    EXPECT_TRUE(wec);
  });
  release.set_value();
}

// Records that reach the socket a few segments at a time: the reader wakes once a record is
// whole, not for every piece, and a small record after them still comes at once.
TEST_P(TlsStreamTest, RecordsInPiecesWakeTheReaderOncePerRecord) {
  constexpr int kRecords = 4;
  constexpr size_t kPiece = 2048;
  auto data = Pattern(kRecords * 16384, 7);
  const std::string tail = "the end";
  std::promise<void> tail_read;
  auto tail_read_f = tail_read.get_future();
  Server srv([&](SSL* s, int fd) {
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(s, mem);
    for (int i = 0; i < kRecords; ++i) SslWriteAll(s, data.data() + size_t(i) * 16384, 16384);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    for (long at = 0; at < n; at += long(kPiece)) {
      ::send(fd, p + at, std::min<size_t>(kPiece, size_t(n - at)), MSG_NOSIGNAL);
      std::this_thread::sleep_for(3ms);
    }
    (void)BIO_reset(mem);
    SslWriteAll(s, reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
    n = BIO_get_mem_data(mem, &p);
    ::send(fd, p, size_t(n), MSG_NOSIGNAL);
    tail_read_f.wait_for(10s);
    ::shutdown(fd, SHUT_WR);
  });
  WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
    uint64_t waits0 = TlsReadWaits();
    std::vector<uint8_t> got, buf(64 * 1024);
    std::string want(data.begin(), data.end());
    want += tail;
    error_code ec;
    while (got.size() < want.size()) {
      size_t n = co_await st->ReadSome(asio::buffer(buf), ec);
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(n));
    }
    EXPECT_FALSE(ec) << ec.message();
    tail_read.set_value();
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    uint64_t waits = TlsReadWaits() - waits0;
    // 33 pieces; at most a wait for the start of each record and one for its rest, and one
    // for the small record.
    if (!KernelTls(st).recv) {
      EXPECT_LE(waits, uint64_t(2 * kRecords + 1)) << waits;
    }
    error_code end;
    int reads = 0;
    co_await ReadToEnd(st, &end, &reads);
    EXPECT_EQ(end, asio::error::eof) << end.message();
  });
}

// Records of every size from 1 byte to the largest, taken by reads of every size, whatever the
// suite: the bytes come whole and in order across record and read boundaries, through the
// server's session tickets and a KeyUpdate it asks us to answer; our answer reaches it, and
// so does what we write after it. TLS 1.3 records are opened by the stream itself.
TEST_P(TlsStreamTest, RecordsOfEverySizeThroughReadsOfEverySize) {
  struct Case {
    const char* what;
    int version;
    const char* suite;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 ChaCha20-Poly1305", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.2 (libssl reads)", TLS1_2_VERSION, nullptr},
  };
  const std::vector<size_t> records = {1, 2, 21, 100, 2048, 2049, 4000, 16383, 16384, 9999};
  const std::vector<size_t> reads = {1, 7, 100, 2048, 16383, 16385, 70000, 300000};
  std::vector<size_t> sizes;
  for (int round = 0; round < 12; ++round)
    for (size_t i = 0; i < records.size(); ++i) sizes.push_back(records[(i + size_t(round)) % 10]);
  size_t total = 0;
  for (size_t n : sizes) total += n;
  auto down = Pattern(total, 41);
  auto up = Pattern(100000, 43);
  for (const Case& c : cases) {
    std::promise<pcrypto::Bytes> server_got;
    int key_updates_seen = 0;
    Server srv(
        [&](SSL* s, int) {
          size_t at = 0;
          for (size_t i = 0; i < sizes.size(); ++i) {
            // Halfway, new keys: ours now, and the client's asked for.
            if (i == sizes.size() / 2 && c.version == TLS1_3_VERSION)
              SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED);
            SslWriteAll(s, down.data() + at, sizes[i]);
            at += sizes[i];
          }
          server_got.set_value(pcrypto::Sha256(SslReadAll(s, up.size())));
          SSL_shutdown(s);
        },
        [&](SSL* s) {
          SSL_set_max_proto_version(s, c.version);
          if (c.suite) SSL_set_ciphersuites(s, c.suite);
          SSL_set_msg_callback_arg(s, &key_updates_seen);
          SSL_set_msg_callback(
              s, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
                if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 &&
                    static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE)
                  ++*static_cast<int*>(arg);
              });
        });
    uint64_t here0 = TlsRecordsOpenedHere();
    WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
      std::vector<uint8_t> got, buf(300000);
      error_code ec;
      for (size_t i = 0; got.size() < down.size(); ++i) {
        size_t want = std::min(reads[i % reads.size()], down.size() - got.size());
        size_t n = co_await st->ReadSome(asio::buffer(buf.data(), want), ec);
        if (ec) break;
        EXPECT_GT(n, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + long(n));
      }
      EXPECT_FALSE(ec) << c.what << ": " << ec.message();
      EXPECT_TRUE(got == down) << c.what << ": " << got.size() << " of " << down.size()
                               << " bytes, or not the same";
      co_await st->WriteAll(asio::buffer(up), ec);
      EXPECT_FALSE(ec) << c.what << ": " << ec.message();
      error_code end;
      int n = 0;
      auto rest = co_await ReadToEnd(st, &end, &n);
      EXPECT_TRUE(rest.empty()) << c.what;
      EXPECT_EQ(end, asio::error::eof) << c.what << ": " << end.message();
    });
    EXPECT_EQ(server_got.get_future().get(), pcrypto::Sha256(up)) << c.what;
    uint64_t here = TlsRecordsOpenedHere() - here0;
    if (c.version == TLS1_3_VERSION) {
      EXPECT_EQ(key_updates_seen, 1) << c.what;
      EXPECT_GE(here, sizes.size()) << c.what;
    } else {
      EXPECT_EQ(here, 0u) << c.what;
    }
  }
}

TEST_P(TlsStreamTest, SpliceWhereTheKernelEncrypts) {
  auto data = Pattern(3 << 20, 5);
  std::promise<pcrypto::Bytes> server_promise;
  std::shared_future<pcrypto::Bytes> server_got = server_promise.get_future().share();
  Server srv(
      [&](SSL* s, int) { server_promise.set_value(pcrypto::Sha256(SslReadAll(s, data.size()))); });
  bool spliced = false;
  WithClient(srv.port(), GetParam(), [&](StreamPtr st) -> asio::awaitable<void> {
    KernelTlsState k = KernelTls(st);
    int fd = st->SpliceWriteFd();
    EXPECT_EQ(fd >= 0, k.send);
    EXPECT_EQ(st->SpliceReadFd() >= 0, k.recv);
    if (fd < 0) {
      // Without kernel TLS the bytes go through the stream.
      error_code ec;
      co_await st->WriteAll(asio::buffer(data), ec);
      EXPECT_FALSE(ec);
    } else {
      int p[2];
      EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
      size_t in = 0, out = 0;
      auto ex = co_await asio::this_coro::executor;
      tcp::socket waiter(ex, tcp::v4(), ::dup(fd));
      while (out < data.size()) {
        if (in < data.size()) {
          ssize_t w = ::write(p[1], data.data() + in, std::min<size_t>(data.size() - in, 65536));
          if (w > 0) in += size_t(w);
        }
        ssize_t m =
            ::splice(p[0], nullptr, fd, nullptr, in - out, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (m > 0) {
          out += size_t(m);
        } else if (m < 0 && errno == EAGAIN) {
          error_code ec;
          co_await waiter.async_wait(tcp::socket::wait_write,
                                     asio::redirect_error(asio::use_awaitable, ec));
        } else {
          ADD_FAILURE() << "splice: " << std::strerror(errno);
          break;
        }
      }
      ::close(p[0]);
      ::close(p[1]);
      spliced = out == data.size();
    }
    // Closing with the server's session tickets unread would reset the connection.
    server_got.wait_for(10s);
    st->Close();
  });
  EXPECT_EQ(server_got.get(), pcrypto::Sha256(data));
  if (GetParam() && !spliced)
    std::printf("kernel TLS is not offered here (kernel or libssl); the stream wrote instead\n");
}

INSTANTIATE_TEST_SUITE_P(KernelTls, TlsStreamTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Asked" : "Off"; });

// Handshakes that verify, from four threads at once as the core's loops make them, share one
// context and one store of roots, loaded once; the name is still checked against it.
TEST(TlsShared, OneContextAndOneStoreForEveryLoop) {
  ServerContext();
  pt::TempDir dir;
  std::string ca = dir.path() + "/ca.pem", none = dir.path() + "/none";
  ::mkdir(none.c_str(), 0700);
  FILE* f = std::fopen(ca.c_str(), "w");
  ASSERT_TRUE(f);
  PEM_write_X509(f, g_server_cert);
  std::fclose(f);
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ::setenv("SSL_CERT_DIR", none.c_str(), 1);
  constexpr int kThreads = 4, kEach = 4;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  ::listen(lfd, 64);
  std::vector<std::thread> served;
  std::thread acceptor([&] {
    for (int i = 0; i < kThreads * kEach + 1; ++i) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      served.emplace_back([c] {
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* s = SSL_new(ServerContext());
        SSL_set_fd(s, c);
        if (SSL_accept(s) == 1) SslWriteAll(s, reinterpret_cast<const uint8_t*>("ok"), 2);
        SSL_free(s);
        ::close(c);
      });
    }
  });
  auto handshake = [port](asio::io_context& io, std::string name) -> asio::awaitable<std::string> {
    tcp::socket s(io);
    error_code ec;
    co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    TlsConfig c;
    c.server_name = name;
    auto t = co_await TlsHandshake(std::make_shared<TcpStream>(std::move(s)), c, name);
    if (!t.ok()) co_return t.error().message();
    uint8_t b[2];
    co_await ReadFull(**t, asio::buffer(b), ec);
    co_return ec ? ec.message() : "";
  };
  int loads = TrustStoreLoads(), contexts = TlsContextsMade();
  std::atomic<int> ok{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < kThreads; ++i)
    loops.emplace_back([&] {
      asio::io_context io(1);
      for (int j = 0; j < kEach; ++j)
        asio::co_spawn(io, handshake(io, "tls.test"), [&](std::exception_ptr, std::string e) {
          EXPECT_EQ(e, "");
          if (e.empty()) ++ok;
        });
      io.run_for(30s);
    });
  for (auto& t : loops) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(TrustStoreLoads() - loads, 1);
  EXPECT_EQ(TlsContextsMade() - contexts, 1);
  {
    asio::io_context io(1);
    std::string e = "not run";
    asio::co_spawn(io, handshake(io, "other.test"),
                   [&](std::exception_ptr, std::string r) { e = r; });
    io.run_for(30s);
    EXPECT_NE(e.find("certificate rejected"), std::string::npos) << e;
  }
  acceptor.join();
  for (auto& t : served) t.join();
  ::close(lfd);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace orv::core
