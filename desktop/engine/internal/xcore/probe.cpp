#include "xcore/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/neterr.h"

namespace orv::xcore {
namespace {

namespace ne = orv::neterr;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxFetchBody = 8 << 20;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

Error IOTimeout(std::string_view op) { return ne::Op(op, ne::Timeout("i/o timeout"), true); }

// A non-blocking connect to 127.0.0.1:port within the deadline; the socket comes back
// blocking.
Result<int> ConnectLoopback(int port, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PosixError("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n == 1) {
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    } else {
      ::close(fd);
      return IOTimeout("dial");
    }
  }
  if (err != 0) {
    ::close(fd);
    return ne::Op("dial", PosixError("connect", err), err == ETIMEDOUT);
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::mutex& EndpointMu() {
  static std::mutex mu;
  return mu;
}
CheckEndpoint& EndpointRef() {
  static CheckEndpoint* ep = new CheckEndpoint();
  return *ep;
}

// SSL contexts by trust-anchor file, made once; OpenSSL contexts are safe to share.
SSL_CTX* ClientContext(const std::string& ca_file) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, SSL_CTX*>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(ca_file);
  if (it != cache->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                            : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  (*cache)[ca_file] = ctx;
  return ctx;
}

std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "handshake failure";
}

bool IsIPLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// One connection (plain or TLS) with every read and write bounded by a deadline.
class Conn {
 public:
  Conn(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Handshake(const std::string& host, const std::string& ca_file, const char* alpn_wire,
                   unsigned alpn_len) {
    SSL_CTX* ctx = ClientContext(ca_file);
    if (ctx == nullptr) return Error("tls: no trust anchors");
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return Error("tls: " + OpenSSLReason());
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (IsIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    if (alpn_wire) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn_wire), alpn_len);
    }
    Deadline();
    if (SSL_connect(ssl_) == 1) return OkStatus();
    if (Clock::now() >= deadline_) return IOTimeout("tls handshake");
    long vr = SSL_get_verify_result(ssl_);
    if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return ne::Make(ne::kHostname, "x509: certificate is not valid for this host name");
    }
    if (vr == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
        vr == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
        vr == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        vr == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
      return ne::Make(ne::kUnknownAuthority, "x509: certificate signed by unknown authority");
    }
    if (vr != X509_V_OK) {
      return ne::Make(ne::kTLSVerify, std::string("x509: ") + X509_verify_cert_error_string(vr));
    }
    std::string reason = OpenSSLReason();
    if (reason.find("wrong version number") != std::string::npos ||
        reason.find("packet length too long") != std::string::npos) {
      return ne::Make(ne::kTLSRecordHeader, "tls: first record does not look like a TLS handshake");
    }
    return Error("tls: " + reason);
  }

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (Clock::now() >= deadline_) return IOTimeout("write");
      Deadline();
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) {
        if (Clock::now() >= deadline_ || errno == EAGAIN) return IOTimeout("write");
        return ne::Op("write", PosixError("write", errno ? errno : EPIPE), false);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return OkStatus();
  }

  // Bytes read (0 at end of stream), or an error.
  Result<size_t> ReadSome(char* buf, size_t len) {
    if (Clock::now() >= deadline_) return IOTimeout("read");
    Deadline();
    errno = 0;
    if (ssl_) {
      int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (Clock::now() >= deadline_ || errno == EAGAIN) return IOTimeout("read");
      if (e == SSL_ERROR_SYSCALL && errno != 0)
        return ne::Op("read", PosixError("read", errno), false);
      ERR_clear_error();
      return size_t{0};  // the peer went away without close_notify
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IOTimeout("read");
    return ne::Op("read", PosixError("read", errno), false);
  }

  Status ReadFull(char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
      auto n = ReadSome(buf + got, len - got);
      if (!n.ok()) return n.error();
      if (*n == 0) return ne::Make(ne::kUnexpectedEOF, "unexpected EOF");
      got += *n;
    }
    return OkStatus();
  }

 private:
  // Socket timeouts follow the deadline, so a blocking call never outlives it.
  void Deadline() {
    int ms = std::max(1, RemainingMs(deadline_));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  int fd_;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_;
};

// Conn as a Beast SyncReadStream.
class BeastStream {
 public:
  explicit BeastStream(Conn& c) : c_(c) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_.ReadSome(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        last_ = n.error();
        ec = boost::asio::error::timed_out;
        return 0;
      }
      if (*n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  const std::optional<Error>& last() const { return last_; }

 private:
  Conn& c_;
  std::optional<Error> last_;
};

Error SocksReplyError(uint8_t rep) {
  switch (rep) {
    case 2:
      return ne::Op("socks connect", Error("connection not allowed by ruleset"), false);
    case 3:
      return ne::Op("socks connect", Error("network unreachable"), false);
    case 4:
      return ne::Op("socks connect", Error("host unreachable"), false);
    case 5:
      return ne::Op("socks connect", Error("connection refused"), false);
    case 6:
      return ne::Op("socks connect", ne::Timeout("TTL expired"), true);
    case 7:
      return ne::Op("socks connect", Error("command not supported"), false);
    case 8:
      return ne::Op("socks connect", Error("address type not supported"), false);
    default:
      return ne::Op("socks connect", Error("general SOCKS server failure"), false);
  }
}

// Handshake steps on a connected socket to the inbound, straight through.
Status WriteAuthMethods(Conn& c, bool with_user) {
  const char hello_none[] = {5, 1, 0};
  const char hello_user[] = {5, 1, 2};
  return c.WriteAll(with_user ? std::string_view(hello_user, 3) : std::string_view(hello_none, 3));
}

Result<uint8_t> ReadAuthChoice(Conn& c) {
  char r[2];
  Status st = c.ReadFull(r, 2);
  if (!st.ok()) return st.error();
  if (r[0] != 5) return Error("socks: unexpected protocol version");
  return static_cast<uint8_t>(r[1]);
}

Status WriteUserPass(Conn& c, const Socks& s) {
  if (s.User.size() > 255 || s.Pass.size() > 255) return Error("socks: credentials too long");
  std::string m;
  m.push_back(1);
  m.push_back(static_cast<char>(s.User.size()));
  m += s.User;
  m.push_back(static_cast<char>(s.Pass.size()));
  m += s.Pass;
  return c.WriteAll(m);
}

Status ReadUserPassStatus(Conn& c) {
  char r[2];
  Status st = c.ReadFull(r, 2);
  if (!st.ok()) return st;
  if (r[1] != 0) return Error("socks: username/password authentication failed");
  return OkStatus();
}

Status WriteConnect(Conn& c, std::string_view host, int port) {
  std::string m = {5, 1, 0};
  in_addr a4;
  in6_addr a6;
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    m.push_back(1);
    m.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    m.push_back(4);
    m.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (h.empty() || h.size() > 255) return Error("socks: bad target host name");
    m.push_back(3);
    m.push_back(static_cast<char>(h.size()));
    m += h;
  }
  m.push_back(static_cast<char>((port >> 8) & 0xFF));
  m.push_back(static_cast<char>(port & 0xFF));
  return c.WriteAll(m);
}

Status ReadConnectReply(Conn& c) {
  char r[4];
  Status st = c.ReadFull(r, 4);
  if (!st.ok()) return st;
  if (r[0] != 5) return Error("socks: unexpected protocol version");
  if (r[1] != 0) return SocksReplyError(static_cast<uint8_t>(r[1]));
  size_t addr = 0;
  if (r[3] == 1) {
    addr = 4;
  } else if (r[3] == 4) {
    addr = 16;
  } else if (r[3] == 3) {
    char len;
    st = c.ReadFull(&len, 1);
    if (!st.ok()) return st;
    addr = static_cast<uint8_t>(len);
  } else {
    return Error("socks: unknown address type in reply");
  }
  char rest[258];
  return c.ReadFull(rest, addr + 2);
}

struct Target {
  bool tls = false;
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string host_header;  // host[:port] as written
  std::string path;         // origin form
};

// An absolute http(s) URL; no white space or control bytes anywhere, a decimal port.
std::optional<Target> ParseTarget(std::string_view url) {
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  Target t;
  t.scheme = scheme;
  t.tls = scheme == "https";
  t.port = t.tls ? 443 : 80;
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || host.find_first_of("[]@") != std::string_view::npos) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    int v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    t.port = v;
  }
  t.host = std::string(host);
  t.host_header = std::string(authority);
  t.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return t;
}

// The absolute URL of a redirect's Location relative to the request's target.
std::string ResolveLocation(const Target& base, std::string_view loc) {
  auto sep = loc.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      loc.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    return std::string(loc);
  }
  const std::string origin = base.scheme + "://" + base.host_header;
  if (loc.starts_with("//")) return base.scheme + ":" + std::string(loc);
  if (loc.starts_with("/")) return origin + std::string(loc);
  std::string dir = base.path.substr(0, base.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(loc);
}

bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

bool CleanHeader(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// GET through the inbound, following redirects; each body chunk goes to sink, which returns
// false to stop reading. The status of the final answer, or an error (never with the URL).
struct GetResult {
  int status = 0;
  std::optional<Error> err;
};

template <class Sink>
GetResult SocksGet(const Socks& s, std::string url,
                   const std::vector<std::pair<std::string, std::string>>& headers, Millis limit,
                   Sink&& sink) {
  const auto deadline = Clock::now() + limit;
  const CheckEndpoint ep = GetCheckEndpoint();
  SocksDialer d(s, limit);
  for (int hop = 0;; ++hop) {
    auto t = ParseTarget(url);
    if (!t) return {0, Error("некорректная ссылка")};
    auto fd = d.Dial(t->host, t->port, deadline);
    if (!fd.ok()) return {0, fd.error()};
    Conn c(*fd, deadline);
    if (t->tls) {
      static constexpr char kALPN[] = "\x08http/1.1";
      Status st = c.Handshake(t->host, ep.ca_file, kALPN, 9);
      if (!st.ok()) return {0, st.error()};
    }
    std::string req = "GET " + t->path + " HTTP/1.1\r\nHost: " + t->host_header + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Connection: close\r\n\r\n";
    Status st = c.WriteAll(req);
    if (!st.ok()) return {0, st.error()};

    BeastStream stream(c);
    boost::beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buf, p, ec);
    if (ec) {
      if (stream.last()) return {0, *stream.last()};
      if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) {
        return {0, ne::Make(ne::kEOF, "EOF")};
      }
      return {0, Error("malformed HTTP response")};
    }
    const int status = static_cast<int>(p.get().result_int());
    if (IsRedirect(status)) {
      auto loc = p.get().find(http::field::location);
      if (loc != p.get().end() && !loc->value().empty()) {
        if (hop >= 10) return {0, ne::Make(ne::kURL, "stopped after 10 redirects")};
        url = ResolveLocation(*t, loc->value());
        continue;
      }
    }
    char chunk[16384];
    while (!p.is_done()) {
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      http::read(stream, buf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = sizeof chunk - p.get().body().size;
      if (got > 0 && !sink(chunk, got)) return {status, std::nullopt};
      if (ec) {
        if (stream.last()) return {status, *stream.last()};
        if (ec == http::error::partial_message) {
          return {status, ne::Make(ne::kUnexpectedEOF, "unexpected EOF")};
        }
        return {status, Error("malformed HTTP response body")};
      }
    }
    return {status, std::nullopt};
  }
}

}  // namespace

void SetCheckEndpoint(CheckEndpoint ep) {
  std::lock_guard<std::mutex> lock(EndpointMu());
  EndpointRef() = std::move(ep);
}

CheckEndpoint GetCheckEndpoint() {
  std::lock_guard<std::mutex> lock(EndpointMu());
  return EndpointRef();
}

int TCPPing(std::string_view host, int port, Millis limit) {
  const auto start = Clock::now();
  std::string addr = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
  auto fd = Dialer(limit).Dial("tcp", addr);
  if (!fd.ok()) return -1;
  ::close(*fd);
  auto ms = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
  return static_cast<int>(std::max<int64_t>(1, ms));
}

Result<std::vector<int>> FreePorts(int n) {
  std::vector<int> fds, ports;
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Error e = PosixError("listen", errno);
      close_all();
      return e;
    }
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Error e = PosixError("listen tcp 127.0.0.1:0", errno);
      close_all();
      return e;
    }
    ports.push_back(ntohs(a.sin_port));
  }
  close_all();
  return ports;
}

bool AwaitPort(int port, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto fd = ConnectLoopback(port, Clock::now() + Millis(200));
    if (fd.ok()) {
      ::close(*fd);
      return true;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  return false;
}

Result<int> SocksDialer::Dial(std::string_view host, int port, Clock::time_point deadline) const {
  auto connect_deadline = std::min(deadline, Clock::now() + limit_);
  auto fd = ConnectLoopback(s_.Port, connect_deadline);
  if (!fd.ok()) return fd.error();
  auto c = std::make_unique<Conn>(*fd, deadline);
  const bool with_user = !s_.User.empty();
  Status st = WriteAuthMethods(*c, with_user);
  if (!st.ok()) return st.error();
  auto choice = ReadAuthChoice(*c);
  if (!choice.ok()) return choice.error();
  if (*choice != (with_user ? 2 : 0)) return Error("socks: no acceptable authentication methods");
  if (with_user) {
    st = WriteUserPass(*c, s_);
    if (st.ok()) st = ReadUserPassStatus(*c);
    if (!st.ok()) return st.error();
  }
  st = WriteConnect(*c, host, port);
  if (st.ok()) st = ReadConnectReply(*c);
  if (!st.ok()) return st.error();
  // Hand the socket over: a fresh Conn around it applies the caller's deadline.
  int out = ::dup(*fd);
  if (out < 0) return PosixError("dup", errno);
  return out;
}

Result<SocksDialer> dialer(const Socks& s, Millis limit) {
  if (s.Port <= 0 || s.Port > 65535) return Errorf("socks: bad port {}", s.Port);
  return SocksDialer(s, limit);
}

std::string shortErr(const Error& err, Millis limit) {
  if (ne::AnyTimeout(err)) return fmt::format("таймаут {} мс", limit.count());
  return err.message();
}

std::pair<int, std::string> ProbeLatency(const Socks& s, Millis limit) {
  const auto deadline = Clock::now() + limit;
  const CheckEndpoint ep = GetCheckEndpoint();
  auto d = dialer(s, limit);
  if (!d.ok()) return {-1, d.error().message()};
  auto fd = d->Dial(ep.host, ep.port, deadline);
  if (!fd.ok()) return {-1, shortErr(fd.error(), limit)};
  Conn c(*fd, deadline);
  static constexpr char kALPN[] = "\x08http/1.1";
  Status st = c.Handshake(ep.host, ep.ca_file, kALPN, 9);
  if (!st.ok()) return {-1, shortErr(st.error(), limit)};
  const auto t0 = Clock::now();
  st = c.WriteAll("HEAD /generate_204 HTTP/1.1\r\nHost: " + ep.host +
                  "\r\nUser-Agent: Orvantide\r\nConnection: close\r\n\r\n");
  if (!st.ok()) return {-1, shortErr(st.error(), limit)};
  char first = 0;
  auto n = c.ReadSome(&first, 1);
  if (!n.ok() || *n == 0) return {-1, "пустой ответ"};
  const auto latency = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
  std::string line(1, first);
  char more[15];
  auto m = c.ReadSome(more, sizeof more);
  if (m.ok()) line.append(more, *m);
  for (const char* ok : {"HTTP/1.1 204", "HTTP/1.1 200", "HTTP/1.0 204", "HTTP/1.0 200"}) {
    if (line.starts_with(ok)) return {static_cast<int>(std::max<int64_t>(1, latency)), ""};
  }
  std::string_view shown = line;
  while (!shown.empty() && std::strchr(" \t\r\n", shown.back())) shown.remove_suffix(1);
  while (!shown.empty() && std::strchr(" \t\r\n", shown.front())) shown.remove_prefix(1);
  return {-1, "ответ не 204: " + std::string(shown)};
}

bool DownloadViaSocks(const Socks& s, const std::string& url, int64_t n, Millis limit) {
  if (!dialer(s, limit).ok()) return false;
  int64_t got = 0;
  auto r = SocksGet(s, url, {{"Cache-Control", "no-cache"}}, limit, [&](const char*, size_t len) {
    got += static_cast<int64_t>(len);
    return got < n;
  });
  if (r.status < 200 || r.status > 299) return false;
  return got >= n;
}

SocksFetch FetchViaSocks(const Socks& s, const std::string& url,
                         const std::map<std::string, std::string>& headers, Millis limit) {
  SocksFetch out;
  auto d = dialer(s, limit);
  if (!d.ok()) {
    out.err = d.error();
    return out;
  }
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : headers) {
    std::string name = Canonical(k);
    if (name == "Cache-Control" || name == "Host" || name == "Connection") continue;
    if (!CleanHeader(name) || !CleanHeader(v) || name.find(':') != std::string::npos) {
      out.err = Error("invalid header field");
      return out;
    }
    hs.emplace_back(name, v);
  }
  hs.emplace_back("Cache-Control", "no-cache");
  std::string body;
  auto r = SocksGet(s, url, hs, limit, [&](const char* data, size_t len) {
    size_t room = kMaxFetchBody - body.size();
    body.append(data, std::min(room, len));
    return body.size() < kMaxFetchBody;
  });
  out.status = r.status;
  if (r.err) {
    out.err = r.err;
    return out;
  }
  out.body = std::move(body);
  return out;
}

}  // namespace orv::xcore
