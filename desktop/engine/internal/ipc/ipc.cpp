#include "ipc/ipc.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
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

// The connecting process's user; a peer that cannot be told counts as a user of its own.
uint32_t PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return UINT32_MAX;
  return static_cast<uint32_t>(cred.uid);
}

// A method counts as serving for this much of its thread's time at most: past it, it is the
// engine running away, and the watchdog sees the rest.
constexpr int64_t kServingLimitNs = 60'000'000'000;

int64_t ClockNs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ThreadCPU() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }

struct Serving {
  std::mutex mu;
  int64_t done = 0;  // guarded by mu
  // Methods running now: their thread's clock and its reading at their start. Guarded by mu.
  std::unordered_map<const void*, std::pair<clockid_t, int64_t>> running;
};

Serving& ServingState() {
  static auto* s = new Serving();
  return *s;
}

void AddServing(int64_t since) {
  const int64_t d = std::min(ThreadCPU() - since, kServingLimitNs);
  if (d <= 0) return;
  Serving& s = ServingState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.done += d;
}

// Counts one method's time as serving while it runs, so a long one does not look like the
// engine's own use until it ends.
class ServingMethod {
 public:
  ServingMethod() : start_(ThreadCPU()) {
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return;
    Serving& s = ServingState();
    std::lock_guard<std::mutex> lk(s.mu);
    s.running[this] = {clock, start_};
  }
  ~ServingMethod() {
    Serving& s = ServingState();
    {
      std::lock_guard<std::mutex> lk(s.mu);
      s.running.erase(this);
    }
    AddServing(start_);
  }
  ServingMethod(const ServingMethod&) = delete;
  ServingMethod& operator=(const ServingMethod&) = delete;

 private:
  const int64_t start_;
};

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

int64_t ServingCPU() {
  Serving& s = ServingState();
  std::lock_guard<std::mutex> lk(s.mu);
  int64_t total = s.done;
  for (const auto& [key, run] : s.running) {
    total += std::clamp<int64_t>(ClockNs(run.first) - run.second, 0, kServingLimitNs);
  }
  return total;
}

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
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PosixError("socket", errno);
  // A non-blocking connect to a Unix socket whose backlog is full fails with EAGAIN and leaves
  // the socket unconnected (it is not "in progress"); a blocking one waits for room, bounded
  // by the send timeout.
  const int ms = std::max(timeout_ms, 1);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    int e = errno;
    if (e == EINTR && std::chrono::steady_clock::now() < deadline) continue;
    ::close(fd);
    if (e == EAGAIN || e == EINTR) return Error("dial unix " + path + ": i/o timeout");
    return PosixError("dial unix " + path, e);
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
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

namespace {

constexpr uint64_t kListenID = 1;
constexpr uint64_t kWakeID = 2;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kTrimQuietMs = 200;
std::atomic<uint64_t> g_trims{0};

}  // namespace

// A connection as the loop sees it; only the loop's thread touches it.
struct Server::Client {
  Client(int f, uint64_t i, uint32_t u) : fd(f), id(i), uid(u) {}
  ~Client() { ::close(fd); }

  // Not read while this holds: its replies and requests in progress are at their bounds.
  bool Full() const {
    return out.size() >= kQueueSize || inflight >= kMaxInflight || inflight_bytes >= kHoldBytes ||
           parked.has_value();
  }

  const int fd;
  const uint64_t id;
  const uint32_t uid;  // the peer's user
  std::string in;      // bytes read and not yet taken as lines, from start on
  size_t start = 0;    // first byte of the next line
  size_t scanned = 0;  // bytes from start already searched for a line feed
  std::deque<std::shared_ptr<const std::string>> out;  // lines not yet written
  size_t off = 0;                                      // bytes of out.front() written
  size_t out_bytes = 0;                                // their length
  int inflight = 0;                                    // requests on workers
  size_t inflight_bytes = 0;                           // their length
  bool eof = false;                                    // the read side ended
  bool held = false;     // lines may wait in `in` until the client is no longer Full
  bool ready = false;    // listed in ready_
  bool touched = false;  // listed in touched_
  bool dead = false;     // dropped; erased at the end of the loop's turn
  // Fired when it is dropped: its waiting requests go, and running downloads give up.
  const std::shared_ptr<Signal> gone = std::make_shared<Signal>();
  uint32_t events = 0;  // what epoll watches for
  // A state change its user had no room for on the ordered lane; it is not read meanwhile.
  std::optional<Job> parked;
};

Server::Server(Handler handle, logx::LogFn logf, LaneFn lane)
    : handle_(std::move(handle)),
      logf_(std::move(logf)),
      lane_(std::move(lane)),
      limited_([this](std::string_view s) { logf_(s); }) {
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

uint64_t Server::Trims() { return g_trims.load(std::memory_order_relaxed); }

Status Server::Serve(Listener ln) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || wake_fd_ < 0) {
      ::close(ln.fd);
      return closed_ ? OkStatus() : Error("ipc: no wake-up descriptor");
    }
  }
  ::fcntl(ln.fd, F_SETFL, ::fcntl(ln.fd, F_GETFL) | O_NONBLOCK);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    int e = errno;
    ::close(ln.fd);
    return PosixError("epoll", e);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenID;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, ln.fd, &ev);
  ev.data.u64 = kWakeID;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_fd_, &ev);

  using Clock = std::chrono::steady_clock;
  Clock::time_point accept_again{};  // accepting paused until then (out of descriptors)
  Clock::time_point flush_at{};      // when the counts of rate-limited lines are written next
  bool counts_waiting = false;
  bool accepting = true;
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    if (!ready_.empty()) {
      timeout = 0;  // lines are buffered: their turn comes without waiting
    } else if (!accepting) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(accept_again - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
    }
    // After a burst the loop gives memory back once it has been quiet for a moment: the
    // workers free their requests after posting the replies, and a trim before that would
    // leave what they free held.
    if (counts_waiting) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(flush_at - Clock::now()).count();
      const int wait = static_cast<int>(std::max<int64_t>(left, 0)) + 1;
      if (timeout < 0 || timeout > wait) timeout = wait;
    }
    const bool trim = churn_ >= kTrimAfter && ready_.empty();
    if (trim && (timeout < 0 || timeout > kTrimQuietMs)) timeout = kTrimQuietMs;
    int n = ::epoll_wait(ep_, events, 64, timeout);
    if (n < 0) {
      if (errno != EINTR) logf_(fmt::format("ipc: wait: {}", std::strerror(errno)));
      n = 0;
    }
    if (n == 0 && trim && WorkersIdle()) {
      ::malloc_trim(0);
      churn_ = 0;
      g_trims.fetch_add(1, std::memory_order_relaxed);
    }
    // A turn that moved requests or replies served clients; one that moved nothing (a loop
    // spinning by mistake) is left for the watchdog to see.
    const int64_t turn_cpu = ThreadCPU();
    const uint64_t turn_moved = moved_;
    const int64_t turn_parsed = parse_ns_;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenID) {
        if (!accepting) continue;
        if (!Accept(ln.fd)) {
          // Out of descriptors and the like repeat at once; a pause keeps the loop calm
          // while the clients already in are still served.
          accepting = false;
          accept_again = Clock::now() + std::chrono::milliseconds(100);
          epoll_event off{};
          off.data.u64 = kListenID;
          ::epoll_ctl(ep_, EPOLL_CTL_MOD, ln.fd, &off);
        }
      } else if (id == kWakeID) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
        std::lock_guard<std::mutex> lk(mu_);
        woken_ = false;
        stop = closed_;
      } else if (auto it = clients_.find(id); it != clients_.end() && !it->second->dead) {
        OnEvent(*it->second, events[i].events);
      }
    }
    if (stop) break;
    if (!accepting && Clock::now() >= accept_again) {
      accepting = true;
      epoll_event on{};
      on.events = EPOLLIN;
      on.data.u64 = kListenID;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, ln.fd, &on);
    }
    if (any_posted_.load(std::memory_order_acquire)) DrainPosted();
    std::vector<uint64_t> ready;
    ready.swap(ready_);
    for (uint64_t id : ready) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      it->second->ready = false;
      if (!it->second->dead) TakeLines(*it->second);
    }
    SettleTouched();
    for (uint64_t id : dead_) clients_.erase(id);
    dead_.clear();
    // Parsing counts on its own (also in turns that read nothing: lines read earlier are parsed
    // once their client is let on again), so it is left out of the turn's time.
    if (moved_ != turn_moved) AddServing(turn_cpu + (parse_ns_ - turn_parsed));
    if (Clock::now() >= flush_at) {
      // Both the server's own and the engine's refusals (which it logs through logx).
      counts_waiting = limited_.Flush();
      counts_waiting = logx::Limited().Flush() || counts_waiting;
      flush_at = Clock::now() + std::chrono::seconds(1);
    }
    if (refusing_ && clients_.size() < kMaxClients) refusing_ = false;
    if (!refused_users_.empty() && others_ < kMaxClients - kRootReserve &&
        others_more_ < kMaxClients - kRootReserve - kFirstReserve) {
      std::erase_if(refused_users_, [&](uint32_t uid) {
        auto it = user_clients_.find(uid);
        return it == user_clients_.end() || it->second < kMaxClientsPerUser;
      });
    }
  }
  // Closed: every client sees its connection end.
  for (auto& [id, c] : clients_) {
    c->gone->Fire();
    ::shutdown(c->fd, SHUT_RDWR);
  }
  clients_.clear();
  user_clients_.clear();
  refused_users_.clear();
  others_ = 0;
  others_more_ = 0;
  ready_.clear();
  touched_.clear();
  dead_.clear();
  ::close(ep_);
  ep_ = -1;
  ::close(ln.fd);
  return OkStatus();
}

void Server::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  closed_ = true;
  posted_.clear();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

bool Server::Accept(int lfd) {
  for (int k = 0; k < 64; ++k) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) return true;
      logf_(fmt::format("ipc: accept: {}", std::strerror(errno)));
      return false;
    }
    if (clients_.size() >= kMaxClients) {
      if (!refusing_) {
        logf_(fmt::format("ipc: {} clients connected, refusing new connections", kMaxClients));
        refusing_ = true;
      }
      ::close(fd);
      continue;
    }
    const uint32_t uid = PeerUid(fd);
    if (uid != 0 && !Admit(uid)) {
      ::close(fd);
      continue;
    }
    ++user_clients_[uid];
    auto c = std::make_unique<Client>(fd, next_id_++, uid);
    Client& ref = *c;
    clients_.emplace(ref.id, std::move(c));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ref.id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      logf_(fmt::format("ipc: watch a connection: {}", std::strerror(errno)));
      Drop(ref);
      continue;
    }
    ref.events = EPOLLIN;
  }
  return true;
}

bool Server::Admit(uint32_t uid) {
  auto it = user_clients_.find(uid);
  const int mine = it == user_clients_.end() ? 0 : it->second;
  std::string why;
  if (mine >= kMaxClientsPerUser) {
    why = fmt::format("ipc: user {} has {} connections, refusing more of them", uid, mine);
  } else if (others_ >= kMaxClients - kRootReserve) {
    why = fmt::format("ipc: the places for users other than root are taken, refusing user {}", uid);
  } else if (mine > 0 && others_more_ >= kMaxClients - kRootReserve - kFirstReserve) {
    // Many users holding many connections must not leave the next user without its first.
    why = fmt::format(
        "ipc: the places left are kept for users' first connections, refusing more of user {}",
        uid);
  }
  if (!why.empty()) {
    if (refused_users_.insert(uid).second) logf_(why);
    return false;
  }
  ++others_;
  if (mine > 0) ++others_more_;
  return true;
}

void Server::Interest(Client& c) {
  if (c.dead) return;
  uint32_t want = 0;
  if (!c.eof && !c.Full()) want |= EPOLLIN;
  if (!c.out.empty()) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = want;
}

void Server::Drop(Client& c) {
  if (c.dead) return;
  c.dead = true;
  if (auto it = user_clients_.find(c.uid); it != user_clients_.end()) {
    if (c.uid != 0 && it->second > 1) --others_more_;
    if (--it->second <= 0) user_clients_.erase(it);
  }
  if (c.uid != 0) --others_;
  // Nobody waits for its requests any more: those waiting go, running downloads give up.
  c.gone->Fire();
  size_t dropped;
  {
    std::lock_guard<std::mutex> lk(jobs_mu_);
    dropped = jobs_.DropClient(c.id, c.uid) + ordered_.DropClient(c.id, c.uid);
  }
  if (dropped > 0) StartWorkers();
  if (auto p = parked_.find(c.uid); p != parked_.end()) {
    if (c.parked) {
      c.parked.reset();
      std::erase(p->second, c.id);
      if (p->second.empty()) parked_.erase(p);
    }
    if (dropped > 0) Unpark(c.uid);
  }
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::shutdown(c.fd, SHUT_RDWR);
  churn_ += c.out_bytes + c.in.capacity();
  c.out.clear();  // `in` stays: a line of it may still be in the caller's hands
  c.out_bytes = 0;
  dead_.push_back(c.id);
}

void Server::Queue(Client& c, std::shared_ptr<const std::string> line) {
  c.out_bytes += line->size();
  c.out.push_back(std::move(line));
}

void Server::Touch(Client& c) {
  if (c.touched || c.dead) return;
  c.touched = true;
  touched_.push_back(c.id);
}

void Server::OnEvent(Client& c, uint32_t events) {
  if (events & EPOLLOUT) {
    Flush(c);
    if (c.dead) return;
  }
  const bool gone = events & (EPOLLHUP | EPOLLERR);
  if ((events & EPOLLIN) || gone) {
    // A few reads per turn, so one busy client does not hold up the others.
    char buf[kReadChunk];
    for (int k = 0; k < 4 && !c.eof && !c.Full(); ++k) {
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        moved_ += static_cast<uint64_t>(n);
        c.in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n == 0) {
        c.eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Drop(c);
    }
    TakeLines(c);
    if (c.dead) return;
  }
  // The peer is gone for good: nothing more can be written to it, and waiting would only see
  // the same hang-up again at every turn.
  if (gone) return Drop(c);
  // Replies go out at once: the client can send its next request while the loop reads others.
  Flush(c);
  Touch(c);
}

void Server::TakeLines(Client& c) {
  int budget = 256;  // lines per turn; the rest waits for the next one
  c.held = false;
  while (!c.dead) {
    if (c.Full()) {
      c.held = true;
      break;
    }
    if (budget-- == 0) {
      if (!c.ready) {
        c.ready = true;
        ready_.push_back(c.id);
      }
      break;
    }
    size_t nl = c.in.find('\n', c.start + c.scanned);
    if (nl == std::string::npos) {
      size_t pending = c.in.size() - c.start;
      c.scanned = pending;
      // A carriage return may still precede the coming line feed: one byte of slack.
      if (pending > kMaxLine + 1 || (pending == kMaxLine + 1 && c.in.back() != '\r')) {
        return Drop(c);  // too long: no reply, the connection ends
      }
      if (c.eof && pending > 0) {
        // The stream ended after a last line without its line feed.
        std::string last = c.in.substr(c.start);
        c.start = c.in.size();
        c.scanned = 0;
        if (!IsBlank(last)) Dispatch(c, last);
        continue;
      }
      break;
    }
    size_t end = nl;
    if (end > c.start && c.in[end - 1] == '\r') --end;
    if (end - c.start > kMaxLine) return Drop(c);
    std::string_view line(c.in.data() + c.start, end - c.start);
    churn_ += line.size();
    if (!IsBlank(line)) Dispatch(c, line);
    c.start = nl + 1;
    c.scanned = 0;
  }
  if (c.dead) return;
  if (c.start == c.in.size()) {
    c.in.clear();
    c.start = c.scanned = 0;
    if (c.in.capacity() > 4 * kReadChunk) c.in.shrink_to_fit();  // after a long line
  } else if (c.start > 64 * 1024) {
    c.in.erase(0, c.start);
    c.start = 0;
  }
  Touch(c);
}

void Server::Flush(Client& c) {
  while (!c.dead && !c.out.empty()) {
    iovec iov[64];
    size_t k = 0;
    for (auto it = c.out.begin(); it != c.out.end() && k < 64; ++it, ++k) {
      const std::string& l = **it;
      const size_t skip = k == 0 ? c.off : 0;
      iov[k] = {const_cast<char*>(l.data() + skip), l.size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Drop(c);
    }
    moved_ += static_cast<uint64_t>(n);
    auto left = static_cast<size_t>(n);
    while (!c.out.empty() && left >= c.out.front()->size() - c.off) {
      left -= c.out.front()->size() - c.off;
      c.off = 0;
      c.out_bytes -= c.out.front()->size();
      churn_ += c.out.front()->size();
      c.out.pop_front();
    }
    c.off += left;
  }
}

void Server::SettleTouched() {
  for (uint64_t id : touched_) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    c.touched = false;
    if (c.dead) continue;
    Flush(c);
    if (c.dead) continue;
    if (!c.out.empty() && c.out_bytes - c.out.front()->size() > kMaxOwedBytes) {
      limited_.Log(fmt::format("clients let go of user {}", c.uid),
                   "ipc: a client does not read its replies, dropping it");
      Drop(c);
      continue;
    }
    if (c.held && !c.Full() && !c.ready) {
      // Room again: the lines it still holds go on at the next turn.
      c.ready = true;
      ready_.push_back(c.id);
    }
    // A client whose stream ended goes once everything owed to it is written.
    if (c.eof && !c.held && !c.ready && c.start == c.in.size() && c.inflight == 0 &&
        c.out.empty()) {
      Drop(c);
      continue;
    }
    Interest(c);
  }
  touched_.clear();
}

void Server::DrainPosted() {
  std::vector<Posted> batch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    batch.swap(posted_);
    any_posted_.store(false, std::memory_order_relaxed);
  }
  for (auto& p : batch) {
    if (p.client == 0) {
      for (auto& [id, c] : clients_) {
        if (c->dead) continue;
        if (c->out.size() >= kQueueSize) {
          limited_.Log(fmt::format("clients let go of user {}", c->uid),
                       "ipc: a client does not read its events, dropping it");
          Drop(*c);
          continue;
        }
        Queue(*c, p.line);
        Touch(*c);
      }
      continue;
    }
    auto it = clients_.find(p.client);
    if (it == clients_.end() || it->second->dead) continue;
    Client& c = *it->second;
    --c.inflight;
    c.inflight_bytes -= p.bytes;
    Queue(c, std::move(p.line));
    Touch(c);
  }
  // Each reply may have made room on the ordered lane for its user's parked clients.
  if (!parked_.empty()) {
    for (auto& p : batch) {
      if (p.client != 0 && parked_.count(p.uid) != 0) Unpark(p.uid);
    }
  }
}

void Server::Unpark(uint32_t uid) {
  auto p = parked_.find(uid);
  while (p != parked_.end() && !p->second.empty()) {
    {
      std::lock_guard<std::mutex> lk(jobs_mu_);
      // Only this thread adds to the lane, so the room seen here is still there below.
      if (ordered_.Waiting(uid) >= kMaxOrderedPerUser) return;
    }
    const uint64_t id = p->second.front();
    p->second.pop_front();
    auto it = clients_.find(id);
    if (it != clients_.end() && !it->second->dead && it->second->parked) {
      Client& c = *it->second;
      Job job = std::move(*c.parked);
      c.parked.reset();
      SubmitOrdered(c, std::move(job));
      Touch(c);  // its lines held meanwhile go on
    }
    p = parked_.find(uid);
  }
  if (p != parked_.end()) parked_.erase(p);
}

std::string Server::EncodeResult(const std::string& raw_id, const jsonx::Value& result) {
  const std::string body = jsonx::Marshal(result);
  std::string out;
  out.reserve(body.size() + raw_id.size() + 18);
  out += "{\"id\":";
  out += raw_id;
  out += ",\"result\":";
  out += body;
  out += "}\n";
  return out;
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

std::string Server::Reply(const std::string& raw_id, const Result<jsonx::Value>& res) {
  if (res.ok()) return EncodeResult(raw_id, *res);
  std::string code = res.error().code();
  if (code.empty()) code = "failed";
  return EncodeError(raw_id, code, res.error().message());
}

void Server::Dispatch(Client& c, std::string_view line) {
  // Counted while it runs: a turn can parse lines for seconds, and counting it only at the
  // turn's end made the watchdog see those seconds as the engine's own.
  const ServingMethod serving;
  struct Timed {
    int64_t& total;
    const int64_t start = ThreadCPU();
    ~Timed() { total += ThreadCPU() - start; }
  } timed{parse_ns_};
  std::string raw_id = "null";
  auto reply = [&](std::string text) {
    Queue(c, std::make_shared<const std::string>(std::move(text)));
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
  const Lane lane = lane_ ? lane_(method) : Lane::kWorker;
  if (lane != Lane::kQuick) {
    Job job{c.id,        c.uid, std::move(raw_id), std::move(method), std::move(params),
            line.size(), c.gone};
    return lane == Lane::kOrdered ? SubmitOrdered(c, std::move(job)) : Submit(c, std::move(job));
  }
  const Caller caller{c.uid, c.gone};
  auto res = Call(method, params, caller);
  // Events the method sent go out before its reply.
  if (any_posted_.load(std::memory_order_acquire)) DrainPosted();
  if (c.dead) return;
  reply(Reply(raw_id, res));
}

void Server::Lanes::Push(Job job) {
  auto& q = jobs[job.uid];
  if (q.empty() && active.count(job.uid) == 0) turns.push_back(job.uid);
  q.push_back(std::move(job));
  ++queued;
}

template <class MayGo>
bool Server::Lanes::Take(Job* job, MayGo may_go) {
  auto take = [&](std::deque<uint32_t>::iterator t) {
    auto it = jobs.find(*t);
    const uint32_t uid = *t;
    *job = std::move(it->second.front());
    it->second.pop_front();
    --queued;
    turns.erase(t);
    if (it->second.empty()) jobs.erase(it);
    if (later) {
      active.insert(uid);
    } else if (jobs.count(uid) != 0) {
      turns.push_back(uid);  // its next one waits for the other users' turns
    }
  };
  // Root's requests never wait behind the others'.
  if (auto root = std::find(turns.begin(), turns.end(), 0u); root != turns.end() && may_go(0)) {
    take(root);
    return true;
  }
  for (auto t = turns.begin(); t != turns.end(); ++t) {
    if (*t != 0 && may_go(*t)) {
      take(t);
      return true;
    }
  }
  return false;
}

void Server::Lanes::Done(uint32_t uid) {
  if (active.erase(uid) == 0) return;
  if (jobs.count(uid) != 0) turns.push_back(uid);
}

size_t Server::Lanes::DropClient(uint64_t client, uint32_t uid) {
  auto it = jobs.find(uid);
  if (it == jobs.end()) return 0;
  const size_t n = std::erase_if(it->second, [&](const Job& j) { return j.client == client; });
  queued -= n;
  if (it->second.empty()) {
    jobs.erase(it);
    std::erase(turns, uid);
  }
  return n;
}

size_t Server::Lanes::Waiting(uint32_t uid) const {
  auto it = jobs.find(uid);
  return it == jobs.end() ? 0 : it->second.size();
}

bool Server::MayStartLocked(uint32_t uid) const {
  if (running_ >= kMaxWorkers) return false;
  if (uid == 0) return true;
  if (others_running_ >= kMaxWorkers - kRootWorkers) return false;
  auto b = user_busy_.find(uid);
  const int busy = b == user_busy_.end() ? 0 : b->second;
  if (busy == 0) return true;
  constexpr int kShared = kMaxWorkers - kRootWorkers - kFirstWorkers;
  if (others_running_ >= kShared) return false;
  // The shared workers are split among the users who want one: running or waiting.
  int wanting = 0;
  for (const auto& [u, n] : user_busy_) wanting += u != 0 && n > 0 ? 1 : 0;
  for (const auto& [u, q] : jobs_.jobs) {
    if (u != 0 && !q.empty() && user_busy_.count(u) == 0) ++wanting;
  }
  return busy < std::max(1, kShared / std::max(wanting, 1));
}

void Server::Submit(Client& c, Job job) {
  bool start;
  const uint32_t uid = job.uid;
  const size_t bytes = job.bytes;
  {
    std::lock_guard<std::mutex> lk(jobs_mu_);
    jobs_.Push(std::move(job));
    // A worker between two jobs takes this one; else one more, up to the bound. A job its
    // user may not start yet needs none: a worker of that user's takes it once one ends.
    start = MayStartLocked(uid) && workers_ < kMaxWorkers &&
            static_cast<size_t>(workers_ - running_) < jobs_.queued;
    if (start) ++workers_;
  }
  if (!start || GoNow([self = shared_from_this()] { self->Work(); })) {
    ++c.inflight;
    c.inflight_bytes += bytes;
    starved_ = false;
    return;
  }
  // A worker starts now or not at all: queued behind tasks that live as long as the engine, a
  // request could wait for ever.
  Job lost;
  {
    std::lock_guard<std::mutex> lk(jobs_mu_);
    --workers_;
    if (workers_ > 0) {  // a live worker takes the job
      ++c.inflight;
      c.inflight_bytes += bytes;
      return;
    }
    // Only this thread adds jobs and no worker is left to take one: the last is this one.
    auto it = jobs_.jobs.find(uid);
    lost = std::move(it->second.back());
    it->second.pop_back();
    --jobs_.queued;
    if (it->second.empty()) {
      jobs_.jobs.erase(it);
      std::erase(jobs_.turns, uid);
    }
  }
  Refuse(c, lost);
}

void Server::StartWorkers() {
  int more;
  {
    std::lock_guard<std::mutex> lk(jobs_mu_);
    const int spare = workers_ - running_;
    more = std::min(kMaxWorkers - workers_, static_cast<int>(jobs_.queued) - spare);
    if (more <= 0) return;
    workers_ += more;
  }
  // Those that find nothing their users may start end at once.
  int failed = 0;
  for (int i = 0; i < more; ++i) {
    if (!GoNow([self = shared_from_this()] { self->Work(); })) ++failed;
  }
  if (failed > 0) {
    std::lock_guard<std::mutex> lk(jobs_mu_);
    workers_ -= failed;
  }
}

void Server::SubmitOrdered(Client& c, Job job) {
  bool start = false, full = false;
  const size_t bytes = job.bytes;
  {
    std::lock_guard<std::mutex> lk(jobs_mu_);
    // Else one user could keep the lane full and everyone's disconnect far behind its own;
    // refusing would only have it send again at once.
    full = job.uid != 0 && ordered_.Waiting(job.uid) >= kMaxOrderedPerUser;
    if (!full) {
      ordered_.Push(std::move(job));
      start = !ordered_task_;
      ordered_task_ = true;
    }
  }
  if (full) {
    parked_[c.uid].push_back(c.id);
    c.parked = std::move(job);
    return;
  }
  if (!start || GoNow([self = shared_from_this()] { self->WorkOrdered(); })) {
    ++c.inflight;
    c.inflight_bytes += bytes;
    starved_ = false;
    return;
  }
  Job lost;
  {
    // No task ran them, so the lane held this job alone.
    std::lock_guard<std::mutex> lk(jobs_mu_);
    ordered_task_ = false;
    if (ordered_.Take(&lost, [](uint32_t) { return true; })) ordered_.Done(lost.uid);
  }
  Refuse(c, lost);
}

void Server::Refuse(Client& c, const Job& job) {
  if (!starved_) logf_("ipc: no task could be started for a request, refusing it");
  starved_ = true;
  Queue(c, std::make_shared<const std::string>(
               EncodeError(job.raw_id, "failed", "no task could be started for the request")));
}

bool Server::WorkersIdle() {
  std::lock_guard<std::mutex> lk(jobs_mu_);
  return workers_ == 0 && !ordered_task_;
}

void Server::Work() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lk(jobs_mu_);
      if (!jobs_.Take(&job, [this](uint32_t uid) { return MayStartLocked(uid); })) {
        // What waits belongs to users at their share; their busy workers take it next.
        --workers_;
        return;
      }
      ++user_busy_[job.uid];
      ++running_;
      if (job.uid != 0) ++others_running_;
    }
    std::optional<ServingMethod> serving(std::in_place);
    const Caller caller{job.uid, job.gone};
    auto line = std::make_shared<const std::string>(
        Reply(job.raw_id, Call(job.method, job.params, caller)));
    const Posted done{job.client, std::move(line), job.bytes, job.uid};
    const uint32_t uid = job.uid;
    job = Job{};  // the request is freed here, in the time it cost
    {
      std::lock_guard<std::mutex> lk(jobs_mu_);
      --running_;
      if (uid != 0) --others_running_;
      if (auto it = user_busy_.find(uid); it != user_busy_.end() && --it->second <= 0) {
        user_busy_.erase(it);
      }
    }
    Post(done);
    serving.reset();
  }
}

void Server::WorkOrdered() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lk(jobs_mu_);
      if (!ordered_.Take(&job, [](uint32_t) { return true; })) {
        ordered_task_ = false;
        return;
      }
    }
    std::optional<ServingMethod> serving(std::in_place);
    const Caller caller{job.uid, job.gone};
    auto line = std::make_shared<const std::string>(
        Reply(job.raw_id, Call(job.method, job.params, caller)));
    const Posted done{job.client, std::move(line), job.bytes, job.uid};
    {
      std::lock_guard<std::mutex> lk(jobs_mu_);
      ordered_.Done(job.uid);
    }
    job = Job{};
    Post(done);
    serving.reset();
  }
}

void Server::Post(Posted p) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  posted_.push_back(std::move(p));
  any_posted_.store(true, std::memory_order_release);
  if (!woken_) {
    woken_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

Result<jsonx::Value> Server::Call(const std::string& method, const jsonx::Object& params,
                                  const Caller& caller) {
  CallerScope scope(&caller);
  try {
    return handle_(method, params);
  } catch (const std::exception& e) {
    limited_.Log(fmt::format("failures of user {}", caller.uid),
                 fmt::format("ipc: {} panicked: {}", method, e.what()));
  } catch (...) {
    limited_.Log(fmt::format("failures of user {}", caller.uid),
                 fmt::format("ipc: {} panicked: {}", method, "unknown exception"));
  }
  return Error("internal error");
}

void Server::Broadcast(std::string_view event, const jsonx::Value& data) {
  Post(Posted{0, std::make_shared<const std::string>(EncodeEvent(event, data))});
}

}  // namespace orv::ipc
