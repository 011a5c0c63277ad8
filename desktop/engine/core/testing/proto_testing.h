// Loopback peers for the proxy-protocol tests: an HTTP server, a UDP echo, a SOCKS5 client,
// spawned server processes and a test CA made with the openssl command. Test code only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Used by Process to give each spawned child this process's environment, which is the global that
// posix_spawnp needs.
extern char** environ;

namespace orv::core::prototest {

inline int Bind(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Gets a port number by binding a listener to port 0 and closing it at once, so that a spawned
// process can be told to use it; nothing holds the port after this returns.
inline uint16_t FreePort() {
  uint16_t p = 0;
  int fd = Bind(SOCK_STREAM, &p);
  ::close(fd);
  return p;
}

inline void SetTimeout(int fd, int ms) {
  // Splits milliseconds into timeval seconds and microseconds, e.g. 5000 gives {5, 0} and 1500
  // gives {1, 500000}. The same limit applies to receives and sends, which then fail with an error
  // instead of blocking forever.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline int Connect(uint16_t port, int timeout_ms = 5000) {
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
    // Each probe is capped at 200 ms so one hanging attempt cannot use up the whole limit; a
    // refused connect returns at once and is retried after 20 ms.
    int fd = Connect(port, 200);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE and ending the test process. Returns false on
// any error or zero-byte write, possibly after some bytes were already sent.
inline bool SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

// Reads exactly n bytes. Returns false if the peer closes (recv returns 0), the receive timeout
// expires, or an error occurs before all n bytes arrive.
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

// The byte at offset i of every HTTP body. The server generates it and HttpThrough recomputes it,
// so no expected body has to be stored. For example, i = 0 gives 7 and i = 1 gives 138; the i >> 9
// term shifts the pattern every 512 bytes.
inline uint8_t BodyByte(size_t i) { return uint8_t((i * 131 + 7) ^ (i >> 9)); }

// GET /<n> answers n bytes of a fixed pattern.
class HttpServer {
 public:
  // Binds an ephemeral port before starting the thread, so port() is already set when the
  // constructor returns.
  HttpServer() {
    fd_ = Bind(SOCK_STREAM, &port_);
    th_ = std::thread([this] { Loop(); });
  }
  // The shutdown wakes the accept blocked in Loop so that it fails and the thread can be joined.
  // Connections already handed to detached threads run on independently.
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Accepts until accept fails, which the destructor's shutdown causes. Each connection gets its
  // own detached thread.
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::thread([c] { Serve(c); }).detach();  // owns only its socket
    }
  }
  // Reads the request head until the blank line, 8192 bytes, or a failed read. It then answers 200
  // with Content-Length n and n pattern bytes, and closes with Connection: close semantics.
  static void Serve(int c) {
    SetTimeout(c, 5000);
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      req.append(buf, size_t(r));
    }
    size_t n = 0;
    // strtoul stops at the first non-digit, so "GET /1000 HTTP/1.1" gives n = 1000. A non-numeric
    // path, or a request not starting with "GET /", gets an empty body.
    if (req.rfind("GET /", 0) == 0) n = std::strtoul(req.c_str() + 5, nullptr, 10);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
    std::vector<uint8_t> body(n);
    for (size_t i = 0; i < n; ++i) body[i] = BodyByte(i);
    SendAll(c, head.data(), head.size());
    SendAll(c, body.data(), body.size());
    ::shutdown(c, SHUT_WR);
    // After half-closing, the socket is drained until the client closes or the 5 s timeout
    // expires. Closing with unread input could reset the connection before the client has read the
    // body.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Sends each datagram received on a loopback port (up to 65536 bytes) back unchanged to its
// sender, on one thread.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = Bind(SOCK_DGRAM, &port_);
    th_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The destructor sets stop_ before its shutdown, so once recvfrom is woken the loop ends
        // rather than echoing, whatever value it returned.
        if (n < 0 || stop_) break;
        ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A child process, ended with SIGTERM (then SIGKILL) when the object goes.
class Process {
 public:
  // Starts argv[0], looked up on PATH, with the current environment. The child's stdout opens log
  // (created or truncated) and stderr is duplicated onto it, so both streams land in one file. If
  // spawning fails, pid_ is -1 and ok() is false.
  Process(std::vector<std::string> argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // a.data() points into argv's own strings, which live until the constructor returns, past the
    // spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Gives the child about 1 s (100 polls of 10 ms) to exit after SIGTERM, then sends SIGKILL. It
  // reaps the child either way so no zombie remains.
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
  // waitpid with WNOHANG returns 0 only while the child runs. Once it has exited, this call reaps
  // it, and later calls return -1, so Alive stays false.
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// The whole file as a string; a file that cannot be opened gives an empty string.
inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates or truncates the file at p and writes s.
inline void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

// A CA and a server certificate for "server.test" and 127.0.0.1, made in dir.
inline bool MakeTestCa(const std::string& dir) {
  // One shell chain makes a self-signed P-256 CA, then a server key and CSR, then an extension
  // file with the subjectAltName and CA:FALSE. It then issues the CA-signed server certificate,
  // and writes pin.txt with the base64 SHA-256 of the server certificate's DER. The && chain stops
  // at the first failing step, so true means every step succeeded. The openssl command must be on
  // PATH, and dir must not contain a single quote.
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

// SOCKS5 without authentication: CONNECT to 127.0.0.1:port; returns the socket.
inline int SocksConnect(uint16_t socks, uint16_t port) {
  int fd = Connect(socks);
  if (fd < 0) return -1;
  uint8_t g[] = {5, 1, 0}, gr[2];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}, rep[10];
  // The reply is read as 4 bytes, then 6 more, and only success (rep[1] == 0) with an IPv4 bound
  // address (rep[3] == 1) is accepted. That address type has the fixed 10-byte length this read
  // assumes.
  if (!SendAll(fd, g, 3) || !RecvAll(fd, gr, 2) || gr[1] != 0 || !SendAll(fd, req, sizeof req) ||
      !RecvAll(fd, rep, 4) || rep[1] != 0 || rep[3] != 1 || !RecvAll(fd, rep + 4, 6)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fetches /n through the SOCKS port and checks every body byte; "" on success.
inline std::string HttpThrough(uint16_t socks, uint16_t http, size_t n) {
  int fd = SocksConnect(socks, http);
  if (fd < 0) return "socks connect failed";
  std::string req = "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: target.test\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  std::string got;
  char buf[65536];
  size_t want = std::string::npos;
  // Reads until the head has arrived and then up to exactly head + n bytes, or until the
  // connection ends. For example, with the blank line starting at offset 34 and n = 1000, want =
  // 34 + 4 + 1000 = 1038.
  while (want == std::string::npos || got.size() < want) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, size_t(r));
    size_t h = got.find("\r\n\r\n");
    if (want == std::string::npos && h != std::string::npos) want = h + 4 + n;
  }
  ::close(fd);
  size_t h = got.find("\r\n\r\n");
  if (h == std::string::npos)
    return "no HTTP answer (got " + std::to_string(got.size()) + " bytes)";
  if (got.rfind("HTTP/1.1 200", 0) != 0) return "bad status: " + got.substr(0, 40);
  // Counts the bytes after the blank line, so a short body or extra bytes are reported here before
  // the byte-by-byte check.
  if (got.size() - h - 4 != n) return "body has " + std::to_string(got.size() - h - 4) + " bytes";
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(got[h + 4 + i]) != BodyByte(i)) return "body differs at " + std::to_string(i);
  return "";
}

// UDP ASSOCIATE, then `count` datagrams to 127.0.0.1:port, each echoed back; "" on success.
inline std::string UdpThrough(uint16_t socks, uint16_t port, int count = 3, size_t size = 1200) {
  int fd = Connect(socks);
  if (fd < 0) return "socks connect failed";
  uint8_t g[] = {5, 1, 0}, gr[2];
  uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, rep[10];
  if (!SendAll(fd, g, 3) || !RecvAll(fd, gr, 2) || !SendAll(fd, req, sizeof req) ||
      !RecvAll(fd, rep, 10) || rep[1] != 0 || rep[3] != 1) {
    ::close(fd);
    return "udp associate failed";
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, rep + 4, 4);
  std::memcpy(&relay.sin_port, rep + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
      // A receive that times out after 3 s counts as a lost datagram, and the datagram is sent
      // again.
      if (n < 0) continue;
      // The echo must have the same length, keep IPv4 as the address type, name the same port, and
      // carry the same payload; the address bytes are not compared. A reply that differs still
      // sets got, so the retries stop and err ends the outer loop.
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

// Creates a fresh directory under /tmp with a random suffix from mkdtemp, and removes it with all
// its contents on destruction. Errors from remove_all are discarded through the error_code.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/orv-proto-XXXXXX";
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

}  // namespace orv::core::prototest
