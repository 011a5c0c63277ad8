/*
 * Provides the probe helpers: loopback connects bounded by a deadline, free-port discovery, TCP
 * pings, and HTTP(S) requests through a local SOCKS inbound on httpc. The process-wide
 * CheckEndpoint sits behind a mutex. SetCheckEndpoint replaces it and readers take a copy, so a
 * change affects only requests built afterwards. socksClient builds the common request that
 * ProbeLatency, DownloadViaSocks and FetchViaSocks extend with a URL, headers and a body limit.
 * Failures come back as Results, or are folded into -1, false or a short text for callers that
 * only display them.
 */
#include "xcore/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/neterr.h"
#include "httpc/httpc.h"

namespace orv::xcore {
namespace {

namespace ne = orv::neterr;
using Clock = std::chrono::steady_clock;

// 8 << 20 bytes is 8 MiB, the body cap for FetchViaSocks.
constexpr size_t kMaxFetchBody = 8 << 20;

// Returns milliseconds left until the deadline for poll. The value is 0 once the deadline has
// passed, so poll returns at once, and is capped at 2^30 so the int cast cannot overflow.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// The error is marked as a timeout, so shortErr reports it with the short timeout text instead of
// the error's own message.
Error IOTimeout(std::string_view op) { return ne::Op(op, ne::Timeout("i/o timeout"), true); }

// A non-blocking connect to 127.0.0.1:port within the deadline; the socket comes back
// blocking.
Result<int> ConnectLoopback(int port, Clock::time_point deadline) {
  // The socket is non-blocking so that the connect can be bounded by poll instead of the kernel's
  // own connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PosixError("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  // An in-progress connect is finished by waiting for the socket to become writable and then
  // reading SO_ERROR for the real result. A poll result of 0 (time ran out) or -1 is reported as a
  // timeout.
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
    // A kernel ETIMEDOUT is also marked as a timeout.
    return ne::Op("dial", PosixError("connect", err), err == ETIMEDOUT);
  }
  // The non-blocking flag is cleared before returning, because callers expect a blocking socket.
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
// The endpoint is allocated once and never deleted, so it stays valid even during static
// destruction.
CheckEndpoint& EndpointRef() {
  static CheckEndpoint* ep = new CheckEndpoint();
  return *ep;
}

}  // namespace

void SetCheckEndpoint(CheckEndpoint ep) {
  std::lock_guard<std::mutex> lock(EndpointMu());
  EndpointRef() = std::move(ep);
}

// Returns a copy taken under the lock, so the caller holds a consistent host, port and ca_file
// even if the endpoint is set again meanwhile.
CheckEndpoint GetCheckEndpoint() {
  std::lock_guard<std::mutex> lock(EndpointMu());
  return EndpointRef();
}

// The time is measured from before the dial and includes everything Dial does. Any failure gives
// -1.
int TCPPing(std::string_view host, int port, Millis limit) {
  const auto start = Clock::now();
  // A host containing ':' is taken as an IPv6 literal and bracketed, for example "::1" and 443
  // give "[::1]:443".
  std::string addr = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
  auto fd = Dialer(limit).Dial("tcp", addr);
  if (!fd.ok()) return -1;
  ::close(*fd);
  auto ms = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
  // The result is at least 1, so a sub-millisecond success is never confused with 0.
  return static_cast<int>(std::max<int64_t>(1, ms));
}

// All n sockets stay bound and listening until every port has been read, so the kernel cannot hand
// out the same port twice. They are all closed before returning, so the ports are only known to
// have been free at that moment. n = 0 gives an empty vector. A failure closes every socket opened
// so far.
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
    // Binding port 0 lets the kernel pick an ephemeral port, which getsockname then reads back.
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
    // Each attempt has its own 200 ms connect limit. An attempt started just before the deadline
    // can therefore end up to 200 ms after it.
    auto fd = ConnectLoopback(port, Clock::now() + Millis(200));
    if (fd.ok()) {
      ::close(*fd);
      return true;
    }
    // Waits 50 ms between attempts so a refused port is not hammered.
    std::this_thread::sleep_for(Millis(50));
  }
  return false;
}

// Ports outside 1..65535 are rejected before any I/O. The one limit bounds connect, headers and
// the whole request alike.
Result<httpc::Request> socksClient(const Socks& s, Millis limit) {
  if (s.Port <= 0 || s.Port > 65535) return Errorf("socks: bad port {}", s.Port);
  httpc::Request req;
  req.socks = httpc::Socks5{s.Port, s.User, s.Pass};
  req.connect_limit = limit;
  req.header_limit = limit;
  req.total_limit = limit;
  // The trust anchors come from the endpoint as it is when this request is built.
  req.ca_file = GetCheckEndpoint().ca_file;
  return req;
}

std::string shortErr(const Error& err, Millis limit) {
  if (ne::AnyTimeout(err)) return fmt::format("таймаут {} мс", limit.count());
  return err.message();
}

// One deadline covers the whole exchange after Open. Latency runs from sending the request to its
// first response byte, so SOCKS and TLS setup are not counted.
std::pair<int, std::string> ProbeLatency(const Socks& s, Millis limit) {
  const auto deadline = Clock::now() + limit;
  auto req = socksClient(s, limit);
  if (!req.ok()) return {-1, req.error().message()};
  const CheckEndpoint ep = GetCheckEndpoint();
  // An IPv6 host is bracketed in the URL, but the Host header below carries it bare.
  const bool v6 = ep.host.find(':') != std::string::npos;
  req->url = v6 ? fmt::format("https://[{}]:{}/", ep.host, ep.port)
                : fmt::format("https://{}:{}/", ep.host, ep.port);
  // The request and status line are written and read as raw HTTP/1.1 text, which requires that
  // HTTP/2 is not negotiated.
  req->http2 = false;  // ALPN offers http/1.1 alone
  auto c = httpc::Open(*req);
  if (!c.ok()) return {-1, shortErr(c.error(), limit)};
  const auto t0 = Clock::now();
  Status st = c->Send("HEAD /generate_204 HTTP/1.1\r\nHost: " + ep.host +
                          "\r\nUser-Agent: Orvantide\r\nConnection: close\r\n\r\n",
                      deadline);
  if (!st.ok()) return {-1, shortErr(st.error(), limit)};
  // The first byte is read alone so that the clock stops as soon as the answer begins.
  char first = 0;
  auto n = c->Recv(&first, 1, deadline);
  if (!n.ok() || *n == 0) return {-1, "пустой ответ"};
  const auto latency = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
  std::string line(1, first);
  // The 15 further bytes give at most a 16-character status line, enough to match the prefixes and
  // to show a short excerpt such as "HTTP/1.1 302 Fou". If the second read fails, only one
  // character is left and it matches no prefix.
  char more[15];
  auto m = c->Recv(more, sizeof more, deadline);
  if (m.ok()) line.append(more, *m);
  // Only 200 or 204 under HTTP/1.0 or HTTP/1.1 count as connectivity. Redirects and errors do not.
  for (const char* ok : {"HTTP/1.1 204", "HTTP/1.1 200", "HTTP/1.0 204", "HTTP/1.0 200"}) {
    if (line.starts_with(ok)) return {static_cast<int>(std::max<int64_t>(1, latency)), ""};
  }
  // Whitespace is trimmed from both ends so the error text does not end with a stray CR or LF.
  std::string_view shown = line;
  while (!shown.empty() && std::strchr(" \t\r\n", shown.back())) shown.remove_suffix(1);
  while (!shown.empty() && std::strchr(" \t\r\n", shown.front())) shown.remove_prefix(1);
  return {-1, "ответ не 204: " + std::string(shown)};
}

// A negative n or a bad port gives false without any I/O. With n = 0, any 2xx answer succeeds.
bool DownloadViaSocks(const Socks& s, const std::string& url, int64_t n, Millis limit) {
  auto req = socksClient(s, limit);
  if (!req.ok() || n < 0) return false;
  req->url = url;
  req->headers = {{"Cache-Control", "no-cache"}};
  // Capping the body at n lets the fetch stop once enough bytes have arrived, even from an endless
  // body.
  req->max_body = static_cast<size_t>(n);
  auto resp = httpc::Fetch(*req);
  if (!resp.ok() || resp->status < 200 || resp->status > 299) return false;
  return resp->body.size() >= static_cast<size_t>(n);
}

// Caller headers are put in canonical form. Cache-Control, Host and Connection from the caller are
// dropped, and no-cache is appended afterwards, so the caller cannot override these.
SocksFetch FetchViaSocks(const Socks& s, const std::string& url,
                         const std::map<std::string, std::string>& headers, Millis limit) {
  SocksFetch out;
  auto req = socksClient(s, limit);
  if (!req.ok()) {
    out.err = req.error();
    return out;
  }
  // Checking the URL first gives a fixed message that does not repeat the URL.
  if (!httpc::Fetchable(url)) {
    out.err = Error("некорректная ссылка");
    return out;
  }
  req->url = url;
  for (const auto& [k, v] : headers) {
    std::string name = httpc::CanonicalHeaderKey(k);
    if (name == "Cache-Control" || name == "Host" || name == "Connection") continue;
    req->headers.emplace_back(name, v);
  }
  req->headers.emplace_back("Cache-Control", "no-cache");
  req->max_body = kMaxFetchBody;
  // status_seen lets httpc record the status as soon as the headers arrive. If the body read then
  // fails, out keeps that status with an empty body next to the error.
  req->status_seen = &out.status;
  auto resp = httpc::Fetch(*req);
  if (!resp.ok()) {
    out.err = resp.error();
    return out;
  }
  out.status = resp->status;
  out.body = std::move(resp->body);
  return out;
}

}  // namespace orv::xcore
