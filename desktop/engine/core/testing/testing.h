// Loopback peers and helpers for the core's tests: HTTP, TCP echo, UDP and DNS servers (each
// on its own thread with an ephemeral port), SOCKS5 clients, spawned server processes, a test
// CA made with the openssl command, and coroutine helpers (running one to its end, a cleartext
// HTTP/2 connection, an echo check over a stream). Test code only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dns/dns.h"
#include "core/transport/h2/h2.h"
#include "core/util.h"

extern char** environ;

namespace orv::core::testing {

// Runs fn on a thread that lives in the namespace (namespaces are per thread; threads it
// starts stay there).
template <class F>
auto InNs(const std::string& ns, F fn) {
  decltype(fn()) result{};
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    result = fn();
  });
  t.join();
  return result;
}

// A socket bound to ip (loopback unless said) and *port (0: an ephemeral one, written back);
// stream sockets also listen.
inline int Listen(int type, uint16_t* port, const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A free TCP port on 127.0.0.1 (bound and released at once).
inline uint16_t FreePort() {
  uint16_t p = 0;
  int fd = Listen(SOCK_STREAM, &p);
  ::close(fd);
  return p;
}

inline bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

inline void SetTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// How long a blocking read or write through the helpers below may wait for its peer.
constexpr int kIoLimitMs = 5000;

// Connects a blocking TCP socket to 127.0.0.1:port, sends and receives bounded by timeout_ms.
inline int Connect(uint16_t port, int timeout_ms = kIoLimitMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeout(fd, timeout_ms);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls until something accepts on the port (a spawned server is ready).
inline bool WaitPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = Connect(port, 200);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= size_t(k);
  }
  return true;
}

inline bool RecvAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// Up to n bytes, fewer when the peer closes or stays silent for 5 s.
inline std::string RecvN(int fd, size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n && Readable(fd, 5000)) {
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

inline std::string ReadHead(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && Readable(fd, 3000)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  return req;
}

// Runs serve(fd) for every accepted connection on its own thread; all are joined on destruction.
// Listens on ip:port (an ephemeral port when 0) in the network namespace of the constructing
// thread.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int)> serve, const char* ip = "127.0.0.1",
                     uint16_t port = 0)
      : serve_(std::move(serve)), port_(port) {
    fd_ = Listen(SOCK_STREAM, &port_, ip);
    th_ = std::thread([this] {
      while (!stop_) {
        if (!Readable(fd_, 50)) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepted_++;
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~TcpServer() {
    stop_ = true;
    th_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
  std::vector<std::thread> conns_;
};

inline uint8_t BodyByte(size_t i) { return uint8_t((i * 131 + 7) ^ (i >> 9)); }

// The wall clock as "HH:MM:SS.mmm" (UTC), to line a failure up with the servers' own logs.
inline std::string WallClock() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count());
}

// Seconds since start, for failure messages.
inline std::string Since(std::chrono::steady_clock::time_point start) {
  return fmt::format(
      "{:.2f} s", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// How a read that returned r (errno err) ended: the peer's end, a reset, or the time limit.
inline std::string ReadEnd(ssize_t r, int err, int limit_ms = kIoLimitMs) {
  if (r == 0) return "the stream ended (EOF)";
  if (err == EAGAIN || err == EWOULDBLOCK)
    return fmt::format("no byte within the {} s read limit", limit_ms / 1000);
  if (err == ECONNRESET) return "the connection was reset";
  return std::strerror(err);
}

// Answers each request with 200 and closes. Made with a body it always sends that body;
// made without one it answers GET /<n> with n bytes of the BodyByte pattern. Keeps a line for
// every connection (when it came, what it asked, how much of the answer went out), so a
// failure can tell whether a request reached it.
class HttpServer {
 public:
  HttpServer() : HttpServer(std::string(), true) {}
  explicit HttpServer(std::string body) : HttpServer(std::move(body), false) {}
  uint16_t port() const { return srv_.port(); }
  int requests() const { return srv_.accepted(); }
  // The lines of the connections since `since` whose request line starts with `request`, or
  // that have none yet.
  std::string Seen(const std::string& request = "",
                   std::chrono::steady_clock::time_point since = {}) const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& v : seen_)
      if (v->at >= since && (v->line.empty() || v->line.rfind(request, 0) == 0))
        out += fmt::format("http server: connection at {}, {}{}\n", v->came,
                           v->line.empty() ? "no request line yet" : Quote(v->line), v->then);
    return out.empty() ? "http server: no connection asked for " + Quote(request) + "\n" : out;
  }

 private:
  struct Visit {
    std::chrono::steady_clock::time_point at;
    std::string came, line, then;
  };
  HttpServer(std::string body, bool pattern)
      : body_(std::move(body)), pattern_(pattern), srv_([this](int fd) { Serve(fd); }) {}
  void Serve(int fd) const {
    auto start = std::chrono::steady_clock::now();
    auto v = std::make_shared<Visit>(Visit{start, WallClock(), "", ""});
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(v);
      if (seen_.size() > kKeep) seen_.pop_front();
    }
    SetTimeout(fd, kIoLimitMs);
    std::string req = ReadHead(fd);
    std::string body = body_;
    if (pattern_) {
      size_t n = 0;
      if (req.rfind("GET /", 0) == 0) n = std::strtoul(req.c_str() + 5, nullptr, 10);
      body.resize(n);
      for (size_t i = 0; i < n; ++i) body[i] = char(BodyByte(i));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard<std::mutex> l(mu_);
      v->line = req.substr(0, req.find("\r\n"));
      v->then = " read after " + Since(start);
    }
    bool sent = SendAll(fd, head.data(), head.size()) && SendAll(fd, body.data(), body.size());
    std::string how = sent ? "" : std::string(" (") + std::strerror(errno) + ")";
    {
      std::lock_guard<std::mutex> l(mu_);
      v->then += fmt::format(", answer of {} bytes {} after {}{}", head.size() + body.size(),
                             sent ? "sent" : "NOT all sent", Since(start), how);
    }
    ::shutdown(fd, SHUT_WR);
    char b[2048];
    while (Readable(fd, 1000) && ::recv(fd, b, sizeof b, 0) > 0) {
    }
  }
  std::string body_;
  bool pattern_;
  static constexpr size_t kKeep = 256;  // the latest connections; benchmarks make many
  mutable std::mutex mu_;
  mutable std::deque<std::shared_ptr<Visit>> seen_;
  TcpServer srv_;
};

// Echoes bytes until the peer closes its side.
class EchoServer {
 public:
  EchoServer()
      : srv_([](int fd) {
          char b[16384];
          while (Readable(fd, 5000)) {
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            if (!SendAll(fd, b, size_t(n))) break;
          }
        }) {}
  uint16_t port() const { return srv_.port(); }

 private:
  TcpServer srv_;
};

// Runs fn(datagram) for each datagram; fn returns the reply ("" for none).
class UdpServer {
 public:
  explicit UdpServer(std::function<std::string(const std::string&)> fn, uint16_t port = 0)
      : fn_(std::move(fn)) {
    port_ = port;
    fd_ = Listen(SOCK_DGRAM, &port_);
    th_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        if (!Readable(fd_, 50)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        count_++;
        std::string r = fn_(std::string(buf, size_t(n)));
        if (!r.empty())
          ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpServer() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int count() const { return count_; }

 private:
  std::function<std::string(const std::string&)> fn_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread th_;
};

// Sends every datagram back as it came.
class UdpEcho : public UdpServer {
 public:
  UdpEcho() : UdpServer([](const std::string& d) { return d; }) {}
};

// Answers A queries from a table (other names: NXDOMAIN).
class DnsServer {
 public:
  explicit DnsServer(std::map<std::string, std::string> table)
      : table_(std::move(table)), udp_([this](const std::string& q) {
          std::vector<uint8_t> wire(q.begin(), q.end());
          auto question = ParseQuery(wire);
          if (!question.ok()) return std::string();
          {
            std::lock_guard<std::mutex> l(mu_);
            asked_.push_back(question->name);
          }
          auto it = table_.find(question->name);
          std::vector<asio::ip::address> ips;
          if (it != table_.end() && question->qtype == kTypeA)
            ips.push_back(asio::ip::make_address(it->second));
          auto r = BuildReply(wire, ips, 300, it == table_.end() ? 3 : 0);
          return r.ok() ? std::string(r->begin(), r->end()) : std::string();
        }) {}
  uint16_t port() const { return udp_.port(); }
  int count() const { return udp_.count(); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 private:
  std::map<std::string, std::string> table_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  UdpServer udp_;
};

// Runs a command line and returns its standard output (the command bounds its own time).
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// A child process, ended with SIGTERM (then SIGKILL) when the object goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

// A CA and a server certificate for "server.test" and 127.0.0.1, made in dir.
inline bool MakeTestCa(const std::string& dir) {
  std::string cmd =
      "cd '" + dir +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
      "ca.key -out ca.pem "
      "-days 2 -subj /CN=orv-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
      "server.csr "
      "-subj /CN=server.test >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:server.test,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > "
      "ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 "
      "-extfile ext.cnf >/dev/null 2>&1 && "
      "openssl x509 -in server.pem -outform DER | openssl dgst -sha256 -binary | openssl base64 > "
      "pin.txt";
  return std::system(cmd.c_str()) == 0;
}

namespace detail {
// The SOCKS5 greeting (with user/password when user is set) and a request of command cmd for
// the address bytes addr (type byte first); reads the whole reply. The socket or -1.
inline int SocksRequest(uint16_t proxy, uint8_t cmd, const std::string& addr,
                        const std::string& user, const std::string& pass,
                        uint8_t* bound = nullptr) {
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  auto fail = [fd] {
    ::close(fd);
    return -1;
  };
  uint8_t method = user.empty() ? 0 : 2;
  uint8_t hello[] = {5, 1, method}, r[2];
  if (!SendAll(fd, hello, 3) || !RecvAll(fd, r, 2) || r[1] != method) return fail();
  if (method == 2) {
    std::string a = std::string(1, '\x01') + char(user.size()) + user + char(pass.size()) + pass;
    if (!SendAll(fd, a.data(), a.size()) || !RecvAll(fd, r, 2) || r[1] != 0) return fail();
  }
  std::string req = std::string{5, char(cmd), 0} + addr;
  uint8_t rep[262];
  if (!SendAll(fd, req.data(), req.size()) || !RecvAll(fd, rep, 5) || rep[1] != 0) return fail();
  size_t rest = rep[3] == 1 ? 5 : rep[3] == 4 ? 17 : rep[3] == 3 ? size_t(rep[4]) + 2 : 0;
  if (rest == 0 || !RecvAll(fd, rep + 5, rest)) return fail();
  if (bound) std::memcpy(bound, rep + 3, 7);
  return fd;
}
}  // namespace detail

// A SOCKS5 CONNECT to the name host (sent as a domain, whatever it looks like); the connected
// socket or -1.
inline int SocksConnect(uint16_t proxy, const std::string& host, uint16_t port,
                        const std::string& user = "", const std::string& pass = "") {
  std::string addr =
      std::string(1, '\x03') + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
  return detail::SocksRequest(proxy, 1, addr, user, pass);
}

// A SOCKS5 CONNECT without authentication to the address 127.0.0.1:port.
inline int SocksConnect(uint16_t proxy, uint16_t port) {
  std::string addr{1, 127, 0, 0, 1, char(port >> 8), char(port & 0xff)};
  return detail::SocksRequest(proxy, 1, addr, "", "");
}

// A SOCKS5 UDP ASSOCIATE without authentication: the control connection (or -1) and in *relay
// the IPv4 address to send the datagrams to.
inline int UdpAssociate(uint16_t socks, sockaddr_in* relay) {
  uint8_t bound[7];
  int fd = detail::SocksRequest(socks, 3, std::string{1, 0, 0, 0, 0, 0, 0}, "", "", bound);
  if (fd < 0) return -1;
  if (bound[0] != 1) {
    ::close(fd);
    return -1;
  }
  *relay = sockaddr_in{};
  relay->sin_family = AF_INET;
  std::memcpy(&relay->sin_addr, bound + 1, 4);
  std::memcpy(&relay->sin_port, bound + 5, 2);
  if (relay->sin_addr.s_addr == 0) relay->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

// Fetches /n through the SOCKS port and checks every body byte; "" on success. A failure says
// how the last read ended and when, counted from the request.
inline std::string HttpThrough(uint16_t socks, uint16_t http, size_t n) {
  auto start = std::chrono::steady_clock::now();
  std::string sent_at = WallClock();
  int fd = SocksConnect(socks, http);
  if (fd < 0) return "socks connect failed";
  std::string req = "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: target.test\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  std::string got;
  char buf[65536];
  size_t want = std::string::npos;
  ssize_t r = 0;
  int err = 0;
  while (want == std::string::npos || got.size() < want) {
    r = ::recv(fd, buf, sizeof buf, 0);
    err = errno;
    if (r <= 0) break;
    got.append(buf, size_t(r));
    size_t h = got.find("\r\n\r\n");
    if (want == std::string::npos && h != std::string::npos) want = h + 4 + n;
  }
  ::close(fd);
  std::string end =
      fmt::format(" ({}, {} after the request sent at {})", ReadEnd(r, err), Since(start), sent_at);
  size_t h = got.find("\r\n\r\n");
  if (h == std::string::npos)
    return "no HTTP answer (got " + std::to_string(got.size()) + " bytes)" + end;
  if (got.rfind("HTTP/1.1 200", 0) != 0) return "bad status: " + got.substr(0, 40);
  if (got.size() - h - 4 != n)
    return "body has " + std::to_string(got.size() - h - 4) + " bytes" + end;
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(got[h + 4 + i]) != BodyByte(i)) return "body differs at " + std::to_string(i);
  return "";
}

// The same through a server of ours; a failure adds what that server saw of the request.
inline std::string HttpThrough(uint16_t socks, const HttpServer& http, size_t n) {
  auto start = std::chrono::steady_clock::now();
  std::string err = HttpThrough(socks, http.port(), n);
  if (!err.empty()) err += "\n" + http.Seen("GET /" + std::to_string(n) + " ", start);
  return err;
}

// n patterned bytes up through the SOCKS port to an echo server and back, each one checked;
// "" on success. A failure says how the last read ended and when.
inline std::string EchoThroughSocks(uint16_t socks, uint16_t echo, size_t n) {
  auto start = std::chrono::steady_clock::now();
  std::string sent_at = WallClock();
  int fd = SocksConnect(socks, echo);
  if (fd < 0) return "socks connect failed";
  constexpr int kLimitMs = 3 * kIoLimitMs;
  SetTimeout(fd, kLimitMs);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(BodyByte(i * 3 + 1));
  std::thread w([&] { SendAll(fd, out.data(), out.size()); });
  std::string got;
  char b[65536];
  ssize_t r = 0;
  int err = 0;
  while (got.size() < n) {
    r = ::recv(fd, b, sizeof b, 0);
    err = errno;
    if (r <= 0) break;
    got.append(b, size_t(r));
  }
  w.join();
  ::close(fd);
  if (got.size() != n)
    return fmt::format("echo gave {} of {} bytes ({}, {} after the tunnel was asked for at {})",
                       got.size(), n, ReadEnd(r, err, kLimitMs), Since(start), sent_at);
  return got == out ? "" : "echo differs";
}

// UDP ASSOCIATE, then `count` datagrams to 127.0.0.1:port, each echoed back; "" on success.
inline std::string UdpThrough(uint16_t socks, uint16_t port, int count = 3, size_t size = 1200) {
  sockaddr_in relay{};
  int fd = UdpAssociate(socks, &relay);
  if (fd < 0) return "udp associate failed";
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeout(u, 3000);
  std::string err;
  for (int i = 0; i < count && err.empty(); ++i) {
    std::vector<uint8_t> d = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
    for (size_t k = 0; k < size; ++k) d.push_back(uint8_t(k * 7 + size_t(i)));
    bool got = false;
    // A datagram may be lost while the proxy connection is set up: a few tries each.
    for (int attempt = 0; attempt < 3 && !got; ++attempt) {
      ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      uint8_t buf[65536];
      ssize_t n = ::recv(u, buf, sizeof buf, 0);
      if (n < 0) continue;
      if (size_t(n) != d.size() || std::memcmp(buf + 10, d.data() + 10, size) != 0 || buf[3] != 1 ||
          std::memcmp(buf + 8, d.data() + 8, 2) != 0)
        err = "echo differs";
      got = true;
    }
    if (!got && err.empty()) err = "no echo for datagram " + std::to_string(i);
  }
  ::close(u);
  ::close(fd);
  return err;
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/orv-core-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- coroutines and HTTP/2 ----------------------------------------------------------

// Runs a coroutine on the core's pool and waits for it (at most 60 s).
template <class T>
inline T RunOn(std::function<asio::awaitable<T>()> fn) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(PoolExecutor(), std::move(fn), [&p](std::exception_ptr e, T v) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        v = T(x.what());
      }
    }
    p.set_value(std::move(v));
  });
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return f.get();
}

// A TCP connection to 127.0.0.1:port on the coroutine's executor.
inline asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialLoopback(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  error_code ec;
  co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Errorf("connect: {}", ec.message());
  co_return std::make_shared<TcpStream>(std::move(s));
}

// Cleartext HTTP/2 to 127.0.0.1:port.
inline asio::awaitable<Result<h2::ConnectionPtr>> DialH2c(uint16_t port) {
  auto s = co_await DialLoopback(port);
  if (!s.ok()) co_return s.error();
  co_return h2::Connection::Start(*s);
}

// Writes n patterned bytes in pieces while reading the echo; "" when all came back intact.
// clean_end: the stream must then end with eof.
inline asio::awaitable<std::string> EchoThrough(StreamPtr s, size_t n, uint8_t seed,
                                                bool clean_end = true) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = [s, n, seed]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(i * 13 + seed);
    error_code ec;
    for (size_t off = 0; off < n && !ec; off += 5000)
      co_await s->WriteAll(asio::buffer(buf.data() + off, std::min<size_t>(5000, n - off)), ec);
    s->ShutdownWrite();
  };
  Spawn(ex, writer);
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  error_code ec;
  Deadline dl(ex, std::chrono::seconds(20), [s] { s->Close(); });
  while (got.size() < n) {
    size_t k = co_await s->ReadSome(asio::buffer(buf), ec);
    if (ec) break;
    got.insert(got.end(), buf, buf + k);
  }
  if (got.size() != n)
    co_return fmt::format("echo gave {} of {} bytes ({})", got.size(), n, ec.message());
  for (size_t i = 0; i < n; ++i)
    if (got[i] != uint8_t(i * 13 + seed)) co_return fmt::format("echo differs at {}", i);
  if (!clean_end) co_return "";
  // The call then ends cleanly.
  co_await s->ReadSome(asio::buffer(buf), ec);
  if (ec != asio::error::eof) co_return "the call did not end cleanly: " + ec.message();
  co_return "";
}

}  // namespace orv::core::testing
