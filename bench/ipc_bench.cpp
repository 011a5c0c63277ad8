// The control socket, two ways.
//
// Speed: 16 clients, each with one request in flight at a time, drive three servers in the same
// run: a plain epoll line-echo server written here in C style (the baseline), our socket server
// answering a constant from its loop, and our socket server answering the engine's real
// getStatus (an engine made in this process on a data directory of its own, with a saved
// wish, labels and rescue addresses as a user's would have). Prints requests per second of each,
// the server thread's CPU time per request and the ratios to the echo server; several runs end
// with each ratio's min / median / max. Goal: the real getStatus at least 0.8x the echo server.
//
// Memory: the engine process itself (orvd run, on a data directory and socket of its own; the
// binary is ORVD_BIN or the one built beside this program), its resident memory (VmRSS) read
// while idle, at its highest under a load, and once the load is gone and the figure has settled
// (at most 30 s). Two loads, each on a fresh engine: four clients that send 900 KB request lines
// and never read the replies, and a client that changes the settings many times (each change
// carrying two long domain lists). Goals: a client that does not read is let go before it costs
// the engine more than a few MB; what a load took is given back. The burst is also measured
// against a fresh engine started with the burst's last settings in its file, since the lists
// it leaves in place are live data, not memory kept back.
//
// The speed part ends with what one call costs in the handler and the reply's encoding alone,
// the constant against getStatus ("percall" runs only that).
//
//   ipc_bench [seconds per side, default 3] [runs, default 3] [speed|memory|percall, default
//   speed and memory]
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "ipc/ipc.h"
#include "load.h"

#ifndef ORVD_BIN
#define ORVD_BIN "orvd"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kClients = 16;
const char kRequest[] = "{\"id\":1,\"method\":\"getStatus\"}\n";

// The baseline: one thread, level-triggered epoll, each connection's bytes echoed back up to
// its last line feed; a partial line waits in a small per-connection buffer.
struct EchoConn {
  int fd;
  char buf[4096];
  size_t len;
};

int EchoServe(int lfd, int stopfd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  static int stop_tag;
  ev.data.ptr = &stop_tag;
  epoll_ctl(ep, EPOLL_CTL_ADD, stopfd, &ev);
  std::vector<EchoConn*> conns;
  struct epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(ep, evs, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* p = evs[i].data.ptr;
      if (p == &stop_tag) {
        for (EchoConn* c : conns) {
          close(c->fd);
          free(c);
        }
        close(ep);
        return 0;
      }
      if (p == nullptr) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto* c = static_cast<EchoConn*>(calloc(1, sizeof(EchoConn)));
        c->fd = fd;
        conns.push_back(c);
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        continue;
      }
      auto* c = static_cast<EchoConn*>(p);
      ssize_t r = read(c->fd, c->buf + c->len, sizeof c->buf - c->len);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        c->fd = -1;
        continue;
      }
      c->len += static_cast<size_t>(r);
      size_t end = c->len;
      while (end > 0 && c->buf[end - 1] != '\n') --end;
      if (end == 0) {
        if (c->len == sizeof c->buf) c->len = 0;  // a line longer than the buffer: dropped
        continue;
      }
      // The clients keep one request in flight, so the reply always fits the socket.
      if (send(c->fd, c->buf, end, MSG_NOSIGNAL) < 0) continue;
      memmove(c->buf, c->buf + end, c->len - end);
      c->len -= end;
    }
  }
  close(ep);
  return -1;
}

double ThreadCPU(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Side {
  const char* name = "";
  long requests = 0;
  double seconds = 0;
  double server_cpu = 0;
  double rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double us_per_request() const {
    return requests > 0 ? server_cpu * 1e6 / static_cast<double>(requests) : 0;
  }
};

// Runs the clients against path for the given time; every reply must be one whole line.
long DriveClients(const std::string& path, double seconds, bool* failed) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&] {
      auto fd = orv::ipc::Dial(path);
      if (!fd.ok()) {
        bad = true;
        return;
      }
      timeval tv{5, 0};
      setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      long done = 0;
      char buf[4096];
      while (!stop.load(std::memory_order_relaxed)) {
        if (send(*fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof kRequest - 1)) {
          bad = true;
          break;
        }
        size_t got = 0;
        for (;;) {
          ssize_t r = read(*fd, buf + got, sizeof buf - got);
          if (r <= 0) {
            bad = true;
            break;
          }
          got += static_cast<size_t>(r);
          if (buf[got - 1] == '\n' || got == sizeof buf) break;
        }
        if (bad) break;
        if (memchr(buf, '\n', got) != buf + got - 1) {
          bad = true;  // one request in flight: exactly one line comes back
          break;
        }
        ++done;
      }
      total += done;
      close(*fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  *failed = bad.load();
  return total.load();
}

orv::Result<int> ListenAt(const std::string& path) {
  ::unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    return orv::PosixError("listen " + path, errno);
  }
  return fd;
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// A data directory as a user's engine has it once a subscription has been used: the saved
// wish (not up), labels for a list of servers and the rescue addresses.
void FillDataDir(const fs::path& dir) {
  fs::create_directories(dir);
  std::string labels = "{";
  for (int i = 0; i < 24; ++i) {
    if (i > 0) labels += ",";
    labels += "\"" + std::to_string(i) + "\":\"Сервер " + std::to_string(i) + " (Europe)\"";
  }
  labels += "}";
  WriteText(dir / "state.json",
            "{\"sub\":\"https://sub.example.com/api/v1/client/subscribe?token=0123456789abcdef\","
            "\"subMode\":\"main\",\"index\":3,\"wanted\":false,\"paused\":false,"
            "\"rescueMirror\":\"https://mirror.example.net/sub\",\"rescueBackup\":"
            "\"https://backup.example.org/sub\",\"labels\":" +
                labels + "}");
}

// The three servers listen for the whole run; the clients drive them in slices taken in a
// mirrored order (echo, constant, status, status, constant, echo, ...) so that the load of a
// shared machine falls on all alike.
bool RunSides(const std::string& base, double seconds, Side sides[3]) {
  using namespace orv;
  const std::string echo_path = base + "-echo.sock";
  const std::string paths[3] = {echo_path, base + "-const.sock", base + "-status.sock"};
  auto lfd = ListenAt(echo_path);
  if (!lfd.ok()) {
    std::fprintf(stderr, "echo: %s\n", lfd.error().message().c_str());
    return false;
  }
  int stopfd = eventfd(0, EFD_CLOEXEC);
  std::thread threads[3];
  threads[0] = std::thread([&] {
    pthread_setname_np(pthread_self(), "echo");  // the names tell the threads apart in perf
    EchoServe(*lfd, stopfd);
  });
  auto logf = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  auto constant = ipc::Server::New(
      [](const std::string& m, const jsonx::Object&) -> Result<jsonx::Value> {
        if (m == "getStatus") return jsonx::Value(jsonx::ObjOf({{"state", "disconnected"}}));
        return Error::Coded("unknown_method", "unknown method");
      },
      logf,
      [](std::string_view m) { return m == "getStatus" ? ipc::Lane::kQuick : ipc::Lane::kWorker; });
  const fs::path data = base + "-data";
  FillDataDir(data);
  engine::Hooks hooks;
  hooks.noWatcher = true;
  auto eng = engine::Engine::New(data.string(), nullptr, nullptr, "", hooks);
  auto status = ipc::Server::New(
      [eng](const std::string& m, const jsonx::Object& p) { return eng->Handle(m, p); }, logf,
      engine::Engine::Lane);
  std::shared_ptr<ipc::Server> servers[2] = {constant, status};
  for (int k = 0; k < 2; ++k) {
    auto ln = servers[k]->Listen(paths[k + 1]);
    if (!ln.ok()) {
      std::fprintf(stderr, "%s: %s\n", sides[k + 1].name, ln.error().message().c_str());
      for (int j = 0; j < k; ++j) servers[j]->Close();
      uint64_t one = 1;
      (void)!write(stopfd, &one, sizeof one);
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      return false;
    }
    threads[k + 1] = std::thread([s = servers[k], l = *ln, k] {
      pthread_setname_np(pthread_self(), k == 0 ? "ipc-constant" : "ipc-status");
      (void)s->Serve(l);
    });
  }
  // The real reply, checked once: an engine that answers something else measures nothing.
  bool ok = true;
  {
    auto fd = ipc::Dial(paths[2]);
    ipc::LineReader r(fd.ok() ? *fd : -1);
    auto line = fd.ok() && ipc::WriteAll(*fd, kRequest).ok() ? r.Next(5000)
                                                             : Result<std::string>(Error("dial"));
    if (!line.ok() || line->find("\"foreignVpn\"") == std::string::npos) {
      std::fprintf(stderr, "ipc: the engine's getStatus did not answer as expected: %s\n",
                   line.ok() ? line->c_str() : line.error().message().c_str());
      ok = false;
    } else {
      static bool shown = false;
      if (!shown) std::printf("getStatus answers (%zu bytes): %s\n", line->size(), line->c_str());
      shown = true;
    }
    if (fd.ok()) close(*fd);
  }
  constexpr int kOrder[6] = {0, 1, 2, 2, 1, 0};
  constexpr int kSlices = 12;  // each side gets four
  for (int i = 0; i < kSlices && ok; ++i) {
    const int k = kOrder[i % 6];
    Side& s = sides[k];
    bool failed = false;
    double cpu0 = ThreadCPU(threads[k]);
    auto t0 = std::chrono::steady_clock::now();
    long n = DriveClients(paths[k], seconds * 3 / kSlices, &failed);
    s.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.server_cpu += ThreadCPU(threads[k]) - cpu0;
    s.requests += n;
    if (failed) {
      std::fprintf(stderr, "ipc: %s: a client saw an error or a broken reply\n", s.name);
      ok = false;
    }
  }
  uint64_t one = 1;
  (void)!write(stopfd, &one, sizeof one);
  threads[0].join();
  close(stopfd);
  close(*lfd);
  for (int k = 0; k < 2; ++k) {
    servers[k]->Close();
    threads[k + 1].join();
  }
  for (const auto& p : paths) ::unlink(p.c_str());
  std::error_code ec;
  fs::remove_all(data, ec);
  return ok;
}

// What one call costs on its own, in this thread: the handler and the reply's encoding, as the
// loop runs them for a quick method.
double NsPerCall(const orv::ipc::Handler& h) {
  constexpr int kCalls = 200000;
  const auto params = orv::jsonx::MakeObj();
  size_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto r = h("getStatus", params);
    if (r.ok()) sink += orv::ipc::Server::EncodeResult("1", *r).size();
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (sink == 0) std::fprintf(stderr, "ipc: the handler answered nothing\n");
  return ns / kCalls;
}

void PerCall(const std::string& base) {
  using namespace orv;
  const fs::path data = base + "-percall";
  FillDataDir(data);
  engine::Hooks hooks;
  hooks.noWatcher = true;
  auto eng = engine::Engine::New(data.string(), nullptr, nullptr, "", hooks);
  ipc::Handler constant = [](const std::string&, const jsonx::Object&) -> Result<jsonx::Value> {
    return jsonx::Value(jsonx::ObjOf({{"state", "disconnected"}}));
  };
  ipc::Handler status = [eng](const std::string& m, const jsonx::Object& p) {
    return eng->Handle(m, p);
  };
  double c = 1e18, s = 1e18;
  for (int i = 0; i < 3; ++i) {  // the best of three: the machine is shared
    c = std::min(c, NsPerCall(constant));
    s = std::min(s, NsPerCall(status));
  }
  std::printf("per call (handler + reply): constant %.0f ns, getStatus %.0f ns (+%.0f ns)\n", c, s,
              s - c);
  std::error_code ec;
  fs::remove_all(data, ec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double m = v[v.size() / 2];
  if (v.size() % 2 == 0) m = (v[v.size() / 2 - 1] + m) / 2;
  return m;
}

int Speed(const std::string& base, double seconds, int runs) {
  std::vector<double> constant_ratios, status_ratios;
  for (int r = 1; r <= runs; ++r) {
    Side sides[3];
    sides[0].name = "epoll echo";
    sides[1].name = "control socket, constant";
    sides[2].name = "control socket, getStatus";
    bool ok = RunSides(base, seconds, sides);
    if (!ok || sides[0].requests == 0 || sides[1].requests == 0 || sides[2].requests == 0) {
      std::fprintf(stderr,
                   "ipc: run %d: a side carried nothing (echo %ld, constant %ld, getStatus %ld "
                   "requests)\n",
                   r, sides[0].requests, sides[1].requests, sides[2].requests);
      return 1;
    }
    const double rc = sides[1].rps() / sides[0].rps(), rs = sides[2].rps() / sides[0].rps();
    constant_ratios.push_back(rc);
    status_ratios.push_back(rs);
    std::printf("ipc run %d: %d clients | %s\n", r, kClients, orv::bench::Load().c_str());
    for (const Side& s : sides) {
      std::printf("  %-26s %8.0f req/s, %.2fx echo; server %.2f us/req, echo's / this %.2fx\n",
                  s.name, s.rps(), s.rps() / sides[0].rps(), s.us_per_request(),
                  sides[0].us_per_request() / s.us_per_request());
    }
    std::fflush(stdout);
  }
  auto line = [](const char* what, std::vector<double> v, bool goal) {
    std::sort(v.begin(), v.end());
    double m = Median(v);
    std::printf("ipc: %s / echo: min %.2f / median %.2f / max %.2f", what, v.front(), m, v.back());
    if (goal) std::printf(" (goal >= 0.80): %s", m >= 0.8 ? "met" : "NOT met");
    std::printf("\n");
  };
  line("constant", constant_ratios, false);
  line("getStatus", status_ratios, true);
  PerCall(base);
  return 0;
}

// --- memory of the engine process ---

double RssMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(f, l)) {
    if (l.rfind("VmRSS:", 0) == 0) return std::atof(l.c_str() + 6) / 1024.0;  // kB
  }
  return -1;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// orvd run on a data directory and socket of its own.
class Daemon {
 public:
  explicit Daemon(fs::path dir) : dir_(std::move(dir)) {}
  // A settings file the engine finds in its data directory at start.
  Daemon(fs::path dir, std::string settings)
      : dir_(std::move(dir)), settings_(std::move(settings)) {}
  ~Daemon() { Stop(); }
  bool Start() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_ / "data");
    if (!settings_.empty()) {
      std::ofstream(dir_ / "data" / "settings.json", std::ios::binary) << settings_;
    }
    sock_ = (dir_ / "orvd.sock").string();
    const char* bin_env = std::getenv("ORVD_BIN");
    bin_ = bin_env != nullptr && *bin_env != '\0' ? bin_env : ORVD_BIN;
    const std::string env_sock = "ORVD_SOCKET=" + sock_;
    const std::string env_data = "ORVD_DATA_DIR=" + (dir_ / "data").string();
    const std::string log = (dir_ / "orvd.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::putenv(const_cast<char*>(env_sock.c_str()));
      ::putenv(const_cast<char*>(env_data.c_str()));
      ::execl(bin_.c_str(), bin_.c_str(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 400; ++i) {
      auto fd = orv::ipc::Dial(sock_, 100);
      if (fd.ok()) {
        orv::ipc::LineReader r(*fd);
        bool ok = orv::ipc::WriteAll(*fd, kRequest).ok() && r.Next(5000).ok();
        close(*fd);
        if (ok) return true;
      }
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "ipc: %s did not answer on %s; its output:\n%s\n", bin_.c_str(),
                 sock_.c_str(), ReadText(dir_ / "orvd.out").c_str());
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  const std::string& sock() const { return sock_; }
  // How many times the engine's log names a line.
  int Count(const std::string& needle) const {
    std::string text = ReadText(dir_ / "orvd.out");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "data" / "logs", ec)) {
      text += ReadText(e.path());
    }
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  fs::path dir_;
  std::string settings_;
  std::string sock_, bin_;
  pid_t pid_ = -1;
};

// Samples the process's RSS every 20 ms while a load runs; the highest one.
class Peak {
 public:
  explicit Peak(pid_t pid)
      : pid_(pid), t_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), RssMB(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  double Done() {
    stop_ = true;
    t_.join();
    return std::max(peak_.load(), RssMB(pid_));
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread t_;
};

struct Settled {
  double mb = 0;
  double seconds = 0;
  bool settled = false;
};

// RSS once it has stayed within 0.1 MB for 5 s, at most 30 s after the load.
Settled SettleRss(pid_t pid) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> samples;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    samples.push_back(RssMB(pid));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (samples.size() >= 20) {
      auto last = samples.end() - 20;
      auto [lo, hi] = std::minmax_element(last, samples.end());
      if (*hi - *lo <= 0.1) return {samples.back(), s, true};
    }
    if (s >= 30) return {samples.back(), s, false};
  }
}

struct MemCase {
  double idle = 0, peak = 0;
  Settled after;
};

// A peak goal below zero: none (only what is given back counts).
void PrintMem(const char* what, const MemCase& m, double peak_goal_mb) {
  const double ratio = m.after.mb / m.idle;
  std::string goal;
  if (peak_goal_mb >= 0) {
    goal = ", goal <= +" + std::to_string(static_cast<int>(peak_goal_mb)) +
           " MB: " + (m.peak - m.idle <= peak_goal_mb ? "met" : "NOT met");
  }
  std::printf(
      "%s: idle %.1f MB, highest %.1f MB (+%.1f MB%s), after %.1f MB (%s %.1f s), after / idle "
      "%.2fx (goal <= 1.10x: %s) | %s\n",
      what, m.idle, m.peak, m.peak - m.idle, goal.c_str(), m.after.mb,
      m.after.settled ? "settled at" : "still moving at", m.after.seconds, ratio,
      ratio <= 1.10 ? "met" : "NOT met", orv::bench::Load().c_str());
  std::fflush(stdout);
}

// Four clients send 900 KB lines (a method whose unknown name the error reply repeats) and
// never read; each sends until the engine lets it go or 10 s have passed.
bool NonReaders(const fs::path& dir, MemCase* out) {
  Daemon d(dir);
  if (!d.Start()) return false;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out->idle = RssMB(d.pid());
  const std::string line = "{\"id\":1,\"method\":\"" + std::string(900 * 1000, 'm') + "\"}\n";
  constexpr int kNonReaders = 4;
  std::atomic<int> let_go{0};
  std::atomic<long> sent_total{0};
  Peak peak(d.pid());
  std::vector<int> fds(kNonReaders, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kNonReaders; ++i) {
    ts.emplace_back([&, i] {
      auto fd = orv::ipc::Dial(d.sock());
      if (!fd.ok()) return;
      fds[i] = *fd;
      timeval tv{0, 200 * 1000};
      setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      size_t off = 0;
      while (std::chrono::steady_clock::now() < end) {
        ssize_t n = send(*fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          sent_total += n;
          off = (off + static_cast<size_t>(n)) % line.size();
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ++let_go;  // the engine closed the connection
        break;
      }
    });
  }
  for (auto& t : ts) t.join();
  out->peak = peak.Done();
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  out->after = SettleRss(d.pid());
  const int logged = d.Count("does not read its replies");
  std::printf("non-readers: %d clients sent %.0f MB in all; %d were let go (%d logged)\n",
              kNonReaders, static_cast<double>(sent_total.load()) / 1e6, let_go.load(), logged);
  if (sent_total.load() == 0) {
    std::fprintf(stderr, "ipc: the non-readers sent nothing\n");
    return false;
  }
  return true;
}

// The settings of a burst's change n: two domain lists of 15,000 names that differ from
// change to change.
std::string BurstSettings(int n) {
  constexpr int kNames = 15000;
  std::string s =
      "{\"version\":1,\"routing\":{\"profile\":\"custom\",\"quic\":\"off\","
      "\"bypassLan\":true";
  for (const char* list : {"directList", "proxyList"}) {
    s += ",\"" + std::string(list) + "\":[";
    for (int i = 0; i < kNames; ++i) {
      if (i > 0) s += ",";
      s += "\"h" + std::to_string(i) + "-" + std::to_string(n) + "." + list[0] + ".example\"";
    }
    s += "]";
  }
  s += "},\"advanced\":{\"mtu\":" + std::to_string(1280 + n % 2) + "}}";
  return s;
}

constexpr int kBurstChanges = 60;

struct BurstCase {
  MemCase mem;
  Settled loaded;  // a fresh engine that read the burst's last settings from its file
};

// What the burst leaves behind is measured against an engine that holds the same settings
// without having changed them: the lists themselves are live, not memory kept back.
bool SettingsLoaded(const fs::path& dir, Settled* out) {
  Daemon d(dir, BurstSettings(kBurstChanges - 1));
  if (!d.Start()) return false;
  auto fd = orv::ipc::Dial(d.sock());
  if (!fd.ok()) return false;
  orv::ipc::LineReader r(*fd, 16 << 20);
  // Read as often as it takes the replies past the socket's trim mark, so this engine too has
  // given back what its socket moved.
  const std::string req = "{\"id\":1,\"method\":\"getSettings\"}\n";
  const std::string last = "h14999-" + std::to_string(kBurstChanges - 1);
  size_t replied = 0;
  while (replied <= orv::ipc::kTrimAfter) {
    if (!orv::ipc::WriteAll(*fd, req).ok()) break;
    auto reply = r.Next(60000);
    if (!reply.ok() || reply->find(last) == std::string::npos) break;
    replied += reply->size();
  }
  close(*fd);
  if (replied <= orv::ipc::kTrimAfter) {
    std::fprintf(stderr, "ipc: the engine did not read the settings it was started with\n");
    return false;
  }
  *out = SettleRss(d.pid());
  return true;
}

// One client changes the settings kBurstChanges times, four changes in flight.
bool SettingsBurst(const fs::path& dir, BurstCase* out) {
  if (!SettingsLoaded(dir.string() + "-loaded", &out->loaded)) return false;
  Daemon d(dir);
  if (!d.Start()) return false;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out->mem.idle = RssMB(d.pid());
  constexpr int kChanges = kBurstChanges, kWindow = 4;
  auto request = [](int n) {
    return "{\"id\":" + std::to_string(n) +
           ",\"method\":\"setSettings\",\"params\":{\"settings\":" + BurstSettings(n) + "}}\n";
  };
  auto fd = orv::ipc::Dial(d.sock());
  if (!fd.ok()) return false;
  Peak peak(d.pid());
  orv::ipc::LineReader r(*fd, 16 << 20);
  int sent = 0, answered = 0, good = 0;
  while (answered < kChanges) {
    while (sent < kChanges && sent - answered < kWindow) {
      if (!orv::ipc::WriteAll(*fd, request(sent)).ok()) break;
      ++sent;
    }
    auto reply = r.Next(60000);
    if (!reply.ok()) break;
    ++answered;
    if (reply->find("\"result\"") != std::string::npos) ++good;
  }
  close(*fd);
  out->mem.peak = peak.Done();
  out->mem.after = SettleRss(d.pid());
  std::printf("settings burst: %d changes of %.0f KB each, %d answered, %d applied\n", kChanges,
              static_cast<double>(request(0).size()) / 1e3, answered, good);
  if (good != kChanges) {
    std::fprintf(stderr, "ipc: the settings burst was not answered in full\n");
    return false;
  }
  return true;
}

void PrintBurst(const BurstCase& b) {
  const double ratio = b.mem.after.mb / b.loaded.mb;
  std::printf(
      "memory, settings burst, like with like: an engine started with the last settings holds "
      "%.1f MB (%s %.1f s; the lists +%.1f MB over the defaults' idle), after the burst %.1f MB, "
      "after / loaded %.2fx (goal <= 1.10x: %s) | %s\n",
      b.loaded.mb, b.loaded.settled ? "settled at" : "still moving at", b.loaded.seconds,
      b.loaded.mb - b.mem.idle, b.mem.after.mb, ratio, ratio <= 1.10 ? "met" : "NOT met",
      orv::bench::Load().c_str());
  std::fflush(stdout);
}

int Memory(const std::string& base) {
  MemCase flood;
  BurstCase burst;
  if (!NonReaders(base + "-flood", &flood)) return 1;
  // Each client costs at most what waits for it (4 MiB of replies behind the one being
  // written, 1 MiB of requests in progress) and the lines it has half sent.
  PrintMem("memory, non-readers", flood, 4 * 8);
  if (!SettingsBurst(base + "-burst", &burst)) return 1;
  // Against the defaults' idle: the lists the burst leaves in place count here.
  PrintMem("memory, settings burst", burst.mem, -1);
  PrintBurst(burst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string part = argc > 3 ? argv[3] : "";
  if (seconds <= 0 || runs <= 0 ||
      (part != "" && part != "speed" && part != "memory" && part != "percall")) {
    std::fprintf(stderr, "usage: ipc_bench [seconds per side] [runs] [speed|memory|percall]\n");
    return 2;
  }
  const std::string base = "/tmp/orvd-ipc-bench-" + std::to_string(::getpid());
  int rc = 0;
  if (part == "percall") PerCall(base);
  if (part == "" || part == "speed") rc |= Speed(base, seconds, runs);
  if (part == "" || part == "memory") rc |= Memory(base);
  return rc;
}
