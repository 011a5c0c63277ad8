// A stand-in engine for desktop tests: a real Unix socket server on its own thread that
// records request lines and answers them from a handler. Thread-safe accessors.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace orv::shell::testing {

// One thread accepts clients and serves one connection at a time. lines_ keeps every request line
// across all connections. mu_ guards client_, lines_, handler_ and version_.
class FakeEngine {
 public:
  using Json = nlohmann::json;
  // Lines to send back for one request; empty: no answer.
  using Handler = std::function<std::vector<std::string>(const Json& request)>;

  explicit FakeEngine(std::string path, std::string version = "0.1.2")
      : path_(std::move(path)), version_(std::move(version)) {}
  ~FakeEngine() { stop(); }

  void set_handler(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  void set_version(std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    version_ = std::move(v);
  }

  // The zeroed sockaddr keeps the terminator, because at most sizeof sun_path - 1 bytes are
  // copied. An old socket file is unlinked before bind. stopping_ is cleared so start() works
  // again after stop().
  bool start() {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    unlink(path_.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0)
      return false;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // Does nothing if never started. The poll timeouts in loop and serve let the thread see
  // stopping_ within about 50 ms. The thread is joined before the listener is closed.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    close(listen_);
    unlink(path_.c_str());
  }

  void send(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    write_locked(line);
  }
  // shutdown rather than close: serve's read returns 0, loop closes the fd and keeps listening, so
  // the client can reconnect.
  void drop() {
    std::lock_guard<std::mutex> l(mu_);
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::vector<Json> requests() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Json> out;
    for (auto& s : lines_) out.push_back(Json::parse(s, nullptr, false));
    return out;
  }
  int connections() const { return connections_; }
  bool has_client() {
    std::lock_guard<std::mutex> l(mu_);
    return client_ >= 0;
  }

  // Default answers: getStatus, getDaemonInfo, echo (params back), silent (nothing), raw
  // (params.line with $ID replaced), anything else unknown_method.
  std::vector<std::string> answer(const Json& req) {
    // A request with no id answers with a null id.
    Json id = req.value("id", Json());
    std::string m = req.value("method", "");
    if (m == "getStatus") return {Json{{"id", id}, {"result", {{"state", "disconnected"}}}}.dump()};
    if (m == "getDaemonInfo") return {Json{{"id", id}, {"result", {{"version", version_}}}}.dump()};
    if (m == "echo" || m == "disconnect")
      return {Json{{"id", id}, {"result", req.value("params", Json())}}.dump()};
    if (m == "silent") return {};
    if (m == "raw") {
      // Only the first $ID is replaced, with the id's JSON text.
      std::string line = req["params"]["line"].get<std::string>();
      auto p = line.find("$ID");
      if (p != std::string::npos) line.replace(p, 3, id.dump());
      return {line};
    }
    return {Json{{"id", id},
                 {"error", {{"code", "unknown_method"}, {"message", "unknown method " + m}}}}
                .dump()};
  }

 private:
  // Caller holds mu_. Short sends are resumed until all is written. MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE. Any failure drops the rest of the line.
  void write_locked(const std::string& line) {
    if (client_ < 0) return;
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(client_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void loop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout lets stopping_ be checked again while idle.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        client_ = fd;
      }
      ++connections_;
      serve(fd);
      std::lock_guard<std::mutex> l(mu_);
      close(client_);
      client_ = -1;
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd, chunk, sizeof chunk);
      // End of stream or a read error ends this connection.
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      // Splits off each complete line; a partial tail stays in buf for the next read, and a
      // trailing \r stays in the line.
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(line);
        Json req = Json::parse(line, nullptr, false);
        // The handler runs and its replies are written under mu_, so a concurrent send() cannot
        // interleave with them.
        std::vector<std::string> out = handler_ ? handler_(req) : answer(req);
        for (auto& o : out) write_locked(o);
      }
    }
  }

  std::string path_;
  std::string version_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  int client_ = -1;  // guarded by mu_
  Handler handler_;
  std::vector<std::string> lines_;
};

}  // namespace orv::shell::testing
