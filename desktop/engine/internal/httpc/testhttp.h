// Small servers on 127.0.0.1 for tests. Server: HTTP/1.1 with fixed answers per path,
// optional delays, endless bodies, and a record of every request. TLSServer: one raw answer
// over TLS with a fresh self-signed certificate for 127.0.0.1. Microsocks: a SOCKS5 inbound. One
// thread per connection; the destructor stops and joins them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Declared here so that posix_spawnp can hand the spawned proxy this process's own environment.
extern char** environ;

namespace orv::httpc::testing {

// One canned reply for a path. The constructor lets a test write Answer{404, "not found"} and keep
// the defaults for everything else.
struct Answer {
  Answer() = default;
  Answer(int s, std::string b, std::string ct = "text/plain",
         std::vector<std::pair<std::string, std::string>> h = {}, int delay = 0,
         bool forever = false)
      : status(s),
        body(std::move(b)),
        content_type(std::move(ct)),
        headers(std::move(h)),
        delay_ms(delay),
        endless(forever) {}
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;      // before the status line
  bool endless = false;  // body without length, written until the peer goes away
};

// One request head as Server parsed it, kept in arrival order in seen_.
struct Seen {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  // Returns the value of the first header whose name matches exactly, with case counting. Returns
  // "" when there is none, so an absent header and an empty value look the same.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

class Server {
 public:
  // Binding the zeroed address gives port 0, so the kernel picks a free loopback port. getsockname
  // reads it back into port_ before the acceptor starts, so Port and URL are valid as soon as the
  // constructor returns.
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ is set first, and shutdown then wakes the accept4 the acceptor is
  // blocked in. Only after the acceptor is joined can conns_ no longer grow, so it is swapped out
  // under mu_ and joined. Threads in Delay or in an endless body see stop_ and end.
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Set(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[path] = std::move(a);
  }
  // Compares against the raw request target, query string included: "/a?b=1" is not counted as
  // "/a".
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }
  // Returns a copy taken under mu_, so the caller can iterate while connection threads keep
  // appending.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // Accept errors before shutdown are retried at once. After the destructor's shutdown, stop_ is
  // already set and the loop returns.
  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. Returns false on the
  // first failed or zero-byte send, and callers stop writing there.
  bool WriteAll(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sleeps in small steps so that the destructor never waits long.
  void Delay(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Reads until the blank line that ends the head, at most about 64 KiB, or until 2 s pass with no
  // data. A head that never completes closes the connection with no answer and no record. A
  // request body is never read.
  void Serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (in[0] == 0x16) {  // a TLS ClientHello: answer in plain HTTP, as servers do
        WriteAll(
            c, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
        ::close(c);
        return;
      }
    }
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      ::close(c);
      return;
    }
    Seen s;
    size_t line_end = in.find("\r\n");
    std::string first = in.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so path is the 6 bytes from index 4:
    // "/a?b=1".
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    s.method = first.substr(0, sp1);
    s.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    // Each header runs up to the next CRLF. Lines without a colon are skipped, and only leading
    // spaces are stripped from the value.
    while (pos < end) {
      size_t e = in.find("\r\n", pos);
      std::string h = in.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        s.headers.emplace_back(h.substr(0, colon), v);
      }
      pos = e + 2;
    }
    Answer a;
    bool found = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The request is recorded before any delay, so Hits already counts a request whose answer is
      // still waiting.
      seen_.push_back(s);
      auto it = answers_.find(s.path);
      if (it != answers_.end()) {
        a = it->second;
        found = true;
      }
    }
    if (!found) a = Answer{404, "not found"};
    Delay(a.delay_ms);
    // The reason phrase is always "X". Connection: close means each connection carries exactly one
    // request.
    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                       " X\r\nContent-Type: " + a.content_type + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    // An endless answer has no Content-Length, so the client can only read until the connection
    // closes. That happens when stop_ is set or a write fails.
    if (!a.endless) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "\r\n";
    if (WriteAll(c, head)) {
      if (a.endless) {
        std::string chunk(64 * 1024, 'x');
        while (!stop_ && WriteAll(c, chunk)) {
        }
      } else {
        WriteAll(c, a.body);
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

struct TLSOptions {
  // Each connection on a thread of its own, so that clients coming at once (the engine's
  // parallel probes) never stand in line; otherwise one connection after the other.
  bool parallel = false;
  // Applied as SO_RCVTIMEO to each accepted socket, so a silent client frees its serving thread.
  // In sequential mode that thread is also the accept loop.
  int read_timeout_s = 2;  // for the handshake and the request head
  // 127.0.0.1 only as the certificate's common name, without a subjectAltName, as older
  // certificates name their host.
  bool common_name_only = false;
};

// A TLS server on 127.0.0.1 with a fresh self-signed certificate for that address; every
// connection gets the same raw answer after the request head.
class TLSServer {
 public:
  // The key and certificate are freshly made, valid from an hour before now to an hour after. The
  // certificate is also written as PEM to a temporary file for tests to pass as ca_file. CA:TRUE
  // lets it act as its own trust anchor.
  explicit TLSServer(std::string answer, TLSOptions opts = {})
      : answer_(std::move(answer)), opts_(opts) {
    // A client that drops the connection mid-answer must not end the test process, as the
    // engine itself ignores SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    const char* cn = opts_.common_name_only ? "127.0.0.1" : "probe test";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    if (!opts_.common_name_only) {
      X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    X509_sign(cert, key, EVP_sha256());
    // The pid and a counter shared by all instances keep concurrent servers, and concurrent test
    // processes, from writing the same file.
    ca_file_ =
        (std::filesystem::temp_directory_path() /
         ("probe_ca_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".pem"))
            .string();
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    // The context takes its own references to the certificate and key, so the local ones are freed
    // right after.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, opts_.parallel ? 128 : 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    lport_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Joining Run first leaves conns_ with no writer, so it is read without a lock. The CA file is
  // removed last.
  ~TLSServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
    std::filesystem::remove(ca_file_);
  }
  int Port() const { return lport_; }
  const std::string& CAFile() const { return ca_file_; }
  std::string LastRequest() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  // In sequential mode the next accept waits until Serve returns. Any accept error, including the
  // one caused by the destructor's shutdown, ends the loop.
  void Run() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (opts_.parallel) {
        conns_.emplace_back([this, c] { Serve(c); });
      } else {
        Serve(c);
      }
    }
  }

  // After a successful handshake, reads until the blank line, a failure, or the read timeout.
  // last_ keeps whatever arrived, even a partial head. The fixed answer then goes out in a single
  // SSL_write. A failed handshake skips straight to cleanup.
  void Serve(int c) {
    timeval tv{opts_.read_timeout_s, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        last_ = in;
      }
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  // Shared by every TLSServer in the process and used only to make the CA file names distinct.
  static inline std::atomic<int> counter_{0};
  std::string answer_;
  TLSOptions opts_;
  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int lport_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // parallel serving; only the accepting thread adds to it
  std::mutex mu_;
  std::string last_;
};

// A TCP port on 127.0.0.1 that nobody listens on (bound, then closed).
inline int DeadPort() {
  // Microsocks uses this as well, to pick the port its child listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// microsocks from Debian as a local SOCKS5 inbound (a proxy core's, the tunnel's).
class Microsocks {
 public:
  // The child gets the DeadPort port through -p, and -u/-P only when user is non-empty. Readiness
  // is polled by connecting up to 150 times, 20 ms apart, about 3 s in all. Ready stays false if
  // the spawn failed or the proxy never accepted.
  Microsocks(const std::string& user, const std::string& pass) {
    port_ = DeadPort();
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH. On failure pid_ stays -1, so neither the poll loop nor the
    // destructor touches a process.
    if (posix_spawnp(&pid_, "microsocks", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 150 && pid_ > 0; ++i) {  // ready when it accepts
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGTERM, then waitpid, so the child is reaped before the object goes.
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Not copyable, so exactly one destructor signals and reaps the child.
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace orv::httpc::testing
