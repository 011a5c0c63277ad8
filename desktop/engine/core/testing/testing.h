// Loopback peers for the core's tests: an HTTP server, TCP and UDP echo servers and a DNS
// server, each on its own thread with an ephemeral port. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dns/dns.h"

namespace orv::core::testing {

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

// Runs serve(fd) for every accepted connection on its own thread.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = Listen(SOCK_STREAM, &port_);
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

inline std::string ReadHead(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && Readable(fd, 3000)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  return req;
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

// Answers every request with 200 and the body; remembers the last Host header.
class HttpServer {
 public:
  explicit HttpServer(std::string body)
      : body_(std::move(body)), srv_([this](int fd) {
          std::string req = ReadHead(fd);
          std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                             "\r\nConnection: close\r\n\r\n" + body_;
          SendAll(fd, resp.data(), resp.size());
          ::shutdown(fd, SHUT_WR);
          char b[256];
          while (Readable(fd, 1000) && ::recv(fd, b, sizeof b, 0) > 0) {
          }
        }) {}
  uint16_t port() const { return srv_.port(); }
  int requests() const { return srv_.accepted(); }

 private:
  std::string body_;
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

// Runs fn(datagram, from) for each datagram; fn returns the reply ("" for none).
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

// Connects a blocking TCP socket to 127.0.0.1:port.
inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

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

// A SOCKS5 CONNECT by hand; returns the connected socket or -1.
inline int SocksConnect(uint16_t proxy, const std::string& host, uint16_t port,
                        const std::string& user = "", const std::string& pass = "") {
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  std::string hello =
      user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3);
  SendAll(fd, hello.data(), hello.size());
  std::string r = RecvN(fd, 2);
  if (r.size() != 2 || r[1] != hello[2]) {
    ::close(fd);
    return -1;
  }
  if (!user.empty()) {
    std::string a = std::string(1, '\x01') + char(user.size()) + user + char(pass.size()) + pass;
    SendAll(fd, a.data(), a.size());
    r = RecvN(fd, 2);
    if (r.size() != 2 || r[1] != 0) {
      ::close(fd);
      return -1;
    }
  }
  std::string req("\x05\x01\x00\x03", 4);
  req += char(host.size());
  req += host;
  req += char(port >> 8);
  req += char(port & 0xff);
  SendAll(fd, req.data(), req.size());
  r = RecvN(fd, 10);
  if (r.size() != 10 || r[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orv::core::testing
