// The engine's control socket: newline-delimited JSON requests, replies and broadcast events
// on a Unix stream socket (format notes in control-protocol.md beside this file).
// Server: New, Listen, Serve on a thread of its own, Broadcast from any thread, Close once.
// The handler is called from many threads at once. The Server must outlive Serve's return.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/jsonx.h"
#include "logx/logx.h"

namespace orv::ipc {

// Longest accepted request line (a line of exactly this length is fine).
constexpr size_t kMaxLine = 1 << 20;
// Lines waiting for one client before a broadcast drops it.
constexpr size_t kQueueSize = 256;
// Requests of one client running at once; the reader waits beyond this, so a client that
// floods requests and never reads its replies is held back by its own socket.
constexpr int kMaxInflight = 64;
// Connected clients; a connection beyond this is closed at once, with a log line.
constexpr size_t kMaxClients = 256;

// A method handler: result value (null for none) or an error; the code of the first coded
// error along the error's chain goes into the reply, "failed" when there is none.
using Handler =
    std::function<Result<jsonx::Value>(const std::string& method, const jsonx::Object& params)>;

// ORVD_SOCKET when set and not empty, else "/run/orvantide-vpn.sock".
std::string SocketPath();

// A listening socket from Listen.
struct Listener {
  int fd = -1;
  std::string path;
};

// Always held by shared_ptr (New): connection tasks keep the server alive until they end.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Handler handle, logx::LogFn logf) {
    return std::shared_ptr<Server>(new Server(std::move(handle), std::move(logf)));
  }
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<Listener> Listen(const std::string& path);
  // The accept loop; returns without error once Close has been called.
  Status Serve(Listener ln);
  void Close();
  // One event line to every client, never waiting.
  void Broadcast(std::string_view event, const jsonx::Value& data);

  // Encoded reply and event lines (with the line feed), for tests and the client side.
  static std::string EncodeResult(const std::string& raw_id, const jsonx::Value& result);
  static std::string EncodeError(const std::string& raw_id, const std::string& code,
                                 const std::string& message);
  static std::string EncodeEvent(std::string_view event, const jsonx::Value& data);

 private:
  Server(Handler handle, logx::LogFn logf);
  struct Client;
  void ServeConn(int fd);
  void Reader(std::shared_ptr<Client> c);
  void Writer(std::shared_ptr<Client> c);
  void Dispatch(const std::shared_ptr<Client>& c, const std::string& line);
  Result<jsonx::Value> Call(const std::string& method, const jsonx::Object& params);

  const Handler handle_;
  const logx::LogFn logf_;

  std::mutex mu_;
  std::set<std::shared_ptr<Client>> clients_;  // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  bool refusing_ = false;                      // guarded by mu_: the bound was hit and logged
  int ln_fd_ = -1;                             // guarded by mu_
  int wake_fd_ = -1;                           // eventfd that wakes the accept loop
};

// Client side: a Unix stream connection with a 5-second limit.
Result<int> Dial(const std::string& path, int timeout_ms = 5000);

// Reads one line (without its line feed) from fd; fails at end of stream, on a read error,
// after the deadline (timeout_ms < 0 waits forever) or when the line exceeds max_len.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_len = kMaxLine) : fd_(fd), max_(max_len) {}
  Result<std::string> Next(int timeout_ms);
  // True when the last line returned had no line feed (the stream ended after it).
  bool partial() const { return partial_; }

 private:
  bool partial_ = false;
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
};

// Writes all of s; an error on failure.
Status WriteAll(int fd, std::string_view s);

}  // namespace orv::ipc
