#include "ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "base/task.h"

namespace orv::ipc {
namespace {

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Error("socket path too long or empty: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

std::string SocketPath() {
  const char* v = std::getenv("ORVD_SOCKET");
  if (v != nullptr && *v != '\0') return v;
  return "/run/orvantide-vpn.sock";
}

Status WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

Result<int> Dial(const std::string& path, int timeout_ms) {
  auto addr = UnixAddr(path);
  if (!addr.ok()) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PosixError("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return PosixError("dial unix " + path, e);
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, timeout_ms);
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      ::close(fd);
      if (r == 0) return Error("dial unix " + path + ": i/o timeout");
      return PosixError("dial unix " + path, soerr != 0 ? soerr : ETIMEDOUT);
    }
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> LineReader::Next(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t scanned = start_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      if (end - start_ > max_) return Error("request too long");
      std::string line = buf_.substr(start_, end - start_);
      start_ = nl + 1;
      if (start_ >= buf_.size()) {
        buf_.clear();
        start_ = 0;
      } else if (start_ > 64 * 1024) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      return line;
    }
    scanned = buf_.size();
    // A carriage return may still precede the coming line feed, hence the one byte of slack.
    size_t pending = buf_.size() - start_;
    if (pending > max_ + 1 || (pending == max_ + 1 && buf_.back() != '\r')) {
      return Error("request too long");
    }
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return Error("read: i/o timeout");
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return PosixError("poll", errno);
      if (r <= 0) continue;
    }
    char chunk[64 * 1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", errno);
    }
    if (n == 0) {
      if (buf_.size() > start_) {
        std::string last = buf_.substr(start_);
        buf_.clear();
        start_ = 0;
        partial_ = true;
        return last;
      }
      return Error("EOF").WithKind("eof");
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

struct Server::Client {
  explicit Client(int f) : fd(f) {}
  ~Client() { ::close(fd); }

  // Queue a line unless closed; wait for room when wait is set. False when not queued.
  bool Offer(std::shared_ptr<const std::string> line, bool wait) {
    std::unique_lock<std::mutex> lk(mu);
    if (wait) {
      room.wait(lk, [&] { return closed || out.size() < kQueueSize; });
    }
    if (closed || out.size() >= kQueueSize) return false;
    out.push_back(std::move(line));
    ready.notify_one();
    return true;
  }

  // At most once: raise closed (the writer stops, waiting senders give up), then shut the
  // connection down so the reader fails and removes the client.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closed) return;
      closed = true;
      ready.notify_all();
      room.notify_all();
      slots.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  std::mutex mu;
  std::condition_variable ready;  // a line was queued or the client closed
  std::condition_variable room;   // the queue has room or the client closed
  std::condition_variable slots;  // a request finished
  std::deque<std::shared_ptr<const std::string>> out;
  bool closed = false;
  int inflight = 0;
};

Server::Server(Handler handle, logx::LogFn logf)
    : handle_(std::move(handle)), logf_(std::move(logf)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<Listener> Server::Listen(const std::string& path) {
  if (auto probe = Dial(path, 1000); probe.ok()) {
    ::close(*probe);
    return Error("another daemon is already listening on " + path);
  }
  auto addr = UnixAddr(path);
  if (!addr.ok()) return addr.error();
  ::unlink(path.c_str());
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0755);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PosixError("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return PosixError("listen unix " + path, e);
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    int e = errno;
    ::close(fd);
    return PosixError("chmod " + path, e);
  }
  return Listener{fd, path};
}

Status Server::Serve(Listener ln) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      ::close(ln.fd);
      return OkStatus();
    }
    ln_fd_ = ln.fd;
  }
  for (;;) {
    pollfd p[2] = {{ln.fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      logf_(fmt::format("ipc: accept: {}", std::strerror(errno)));
      ::usleep(100 * 1000);
      continue;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(ln.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      logf_(fmt::format("ipc: accept: {}", std::strerror(errno)));
      // Out of descriptors and the like repeat at once; a short pause keeps the loop calm.
      ::usleep(100 * 1000);
      continue;
    }
    ServeConn(c);
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (ln_fd_ >= 0) ::close(ln_fd_);
  ln_fd_ = -1;
  return OkStatus();
}

void Server::Close() {
  std::vector<std::shared_ptr<Client>> snapshot;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    snapshot.assign(clients_.begin(), clients_.end());
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  for (auto& c : snapshot) c->Close();
}

void Server::ServeConn(int fd) {
  auto c = std::make_shared<Client>(fd);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;  // c's destructor closes fd
    if (clients_.size() >= kMaxClients) {
      if (!refusing_)
        logf_(fmt::format("ipc: {} clients connected, refusing new connections", kMaxClients));
      refusing_ = true;
      return;
    }
    refusing_ = false;
    clients_.insert(c);
  }
  auto self = shared_from_this();
  // Out of tasks: the connection is refused, the engine stays up.
  if (GoNow([self, c] { self->Writer(c); }) && GoNow([self, c] { self->Reader(c); })) return;
  logf_("ipc: no task could be started for a connection, refusing it");
  {
    std::lock_guard<std::mutex> lk(mu_);
    clients_.erase(c);
  }
  c->Close();
}

void Server::Writer(std::shared_ptr<Client> c) {
  std::vector<std::shared_ptr<const std::string>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(c->mu);
      c->ready.wait(lk, [&] { return c->closed || !c->out.empty(); });
      if (c->closed) return;
      // Take what is queued in one go: fewer system calls under load, lines stay whole.
      while (!c->out.empty() && batch.size() < 64) {
        batch.push_back(std::move(c->out.front()));
        c->out.pop_front();
      }
      c->room.notify_all();
    }
    std::vector<iovec> iov;
    iov.reserve(batch.size());
    for (const auto& l : batch) iov.push_back({const_cast<char*>(l->data()), l->size()});
    size_t idx = 0;
    bool failed = false;
    while (idx < iov.size()) {
      msghdr msg{};
      msg.msg_iov = &iov[idx];
      msg.msg_iovlen = iov.size() - idx;
      ssize_t n = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      auto left = static_cast<size_t>(n);
      while (idx < iov.size() && left >= iov[idx].iov_len) {
        left -= iov[idx].iov_len;
        ++idx;
      }
      if (idx < iov.size()) {
        iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
        iov[idx].iov_len -= left;
      }
    }
    batch.clear();
    if (failed) {
      c->Close();
      return;
    }
  }
}

void Server::Reader(std::shared_ptr<Client> c) {
  LineReader r(c->fd);
  for (;;) {
    auto line = r.Next(-1);
    if (!line.ok()) break;
    if (IsBlank(*line)) continue;
    {
      std::unique_lock<std::mutex> lk(c->mu);
      c->slots.wait(lk, [&] { return c->closed || c->inflight < kMaxInflight; });
      if (c->closed) break;
      ++c->inflight;
    }
    bool started = Go([self = shared_from_this(), c, l = std::move(*line)] {
      self->Dispatch(c, l);
      std::lock_guard<std::mutex> lk(c->mu);
      --c->inflight;
      c->slots.notify_one();
    });
    if (!started) {
      logf_("ipc: no task could be started for a request, closing its connection");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    clients_.erase(c);
  }
  c->Close();
}

std::string Server::EncodeResult(const std::string& raw_id, const jsonx::Value& result) {
  return "{\"id\":" + raw_id + ",\"result\":" + jsonx::Marshal(result) + "}\n";
}

std::string Server::EncodeError(const std::string& raw_id, const std::string& code,
                                const std::string& message) {
  auto err = jsonx::ObjOf({{"code", code}, {"message", message}});
  return "{\"id\":" + raw_id + ",\"error\":" + jsonx::Marshal(jsonx::Value(err)) + "}\n";
}

std::string Server::EncodeEvent(std::string_view event, const jsonx::Value& data) {
  return "{\"event\":" + jsonx::Marshal(jsonx::Value(event)) + ",\"data\":" + jsonx::Marshal(data) +
         "}\n";
}

void Server::Dispatch(const std::shared_ptr<Client>& c, const std::string& line) {
  std::string raw_id = "null";
  auto reply = [&](std::string text) {
    c->Offer(std::make_shared<const std::string>(std::move(text)), true);
  };
  auto req = jsonx::ParseObject(line);
  if (!req.ok()) return reply(EncodeError(raw_id, "bad_request", "invalid request"));
  const jsonx::Object& o = *req;
  if (jsonx::Has(o, "id")) raw_id = jsonx::Marshal(jsonx::Get(o, "id"));
  jsonx::Value m = jsonx::Get(o, "method");
  if (!m.is_null() && !m.is_string()) {
    return reply(EncodeError(raw_id, "bad_request", "invalid request"));
  }
  std::string method = m.is_string() ? *m.as_string() : "";
  if (method.empty()) return reply(EncodeError(raw_id, "bad_request", "invalid request"));
  jsonx::Value p = jsonx::Get(o, "params");
  jsonx::Object params = p.is_null() ? jsonx::MakeObj() : jsonx::Obj(p);
  if (!params) return reply(EncodeError(raw_id, "bad_request", "params must be an object"));
  auto res = Call(method, params);
  if (!res.ok()) {
    std::string code = res.error().code();
    if (code.empty()) code = "failed";
    return reply(EncodeError(raw_id, code, res.error().message()));
  }
  reply(EncodeResult(raw_id, *res));
}

Result<jsonx::Value> Server::Call(const std::string& method, const jsonx::Object& params) {
  try {
    return handle_(method, params);
  } catch (const std::exception& e) {
    logf_(fmt::format("ipc: {} panicked: {}", method, e.what()));
  } catch (...) {
    logf_(fmt::format("ipc: {} panicked: {}", method, "unknown exception"));
  }
  return Error("internal error");
}

void Server::Broadcast(std::string_view event, const jsonx::Value& data) {
  auto line = std::make_shared<const std::string>(EncodeEvent(event, data));
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& c : clients_) {
    if (c->Offer(line, false)) continue;
    bool already;
    {
      std::lock_guard<std::mutex> clk(c->mu);
      already = c->closed;
    }
    if (already) continue;
    logf_("ipc: a client does not read its events, dropping it");
    Go([c] { c->Close(); });
  }
}

}  // namespace orv::ipc
