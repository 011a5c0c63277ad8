// Control socket throughput: 16 clients, each with one request in flight at a time, against a
// trivial method answered on the socket's loop; the baseline is a plain epoll line-echo server
// written here in C style, driven by the same clients in the same run. Prints requests per
// second of each side, the server thread's CPU time per request, and the ratio; several runs
// end with the ratio's min / median / max. Goal: ours at least 0.8x the echo server.
//   ipc_bench [seconds per side, default 3] [runs, default 3]
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"

namespace {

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

// Both servers listen for the whole run; the clients drive them in alternating slices
// (echo, ours, ours, echo, ...) so that the load of a shared machine falls on both alike.
bool RunBoth(const std::string& base, double seconds, Side* echo, Side* ours) {
  using namespace orv;
  const std::string echo_path = base + "-echo.sock", ours_path = base + "-ours.sock";
  auto lfd = ListenAt(echo_path);
  if (!lfd.ok()) {
    std::fprintf(stderr, "echo: %s\n", lfd.error().message().c_str());
    return false;
  }
  int stopfd = eventfd(0, EFD_CLOEXEC);
  std::thread echo_thread([&] { EchoServe(*lfd, stopfd); });
  auto server = ipc::Server::New(
      [](const std::string& m, const jsonx::Object&) -> Result<jsonx::Value> {
        if (m == "getStatus") return jsonx::Value(jsonx::ObjOf({{"state", "disconnected"}}));
        return Error::Coded("unknown_method", "unknown method");
      },
      [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); },
      [](std::string_view m) { return m == "getStatus" ? ipc::Lane::kQuick : ipc::Lane::kWorker; });
  auto ln = server->Listen(ours_path);
  if (!ln.ok()) {
    std::fprintf(stderr, "ours: %s\n", ln.error().message().c_str());
    return false;
  }
  std::thread ours_thread([&] { (void)server->Serve(*ln); });
  constexpr int kSlices = 8;
  bool ok = true;
  for (int i = 0; i < kSlices && ok; ++i) {
    const bool is_ours = (i % 4 == 1 || i % 4 == 2);
    Side& side = is_ours ? *ours : *echo;
    std::thread& t = is_ours ? ours_thread : echo_thread;
    bool failed = false;
    double cpu0 = ThreadCPU(t);
    auto t0 = std::chrono::steady_clock::now();
    long n = DriveClients(is_ours ? ours_path : echo_path, seconds * 2 / kSlices, &failed);
    side.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    side.server_cpu += ThreadCPU(t) - cpu0;
    side.requests += n;
    if (failed) {
      std::fprintf(stderr, "ipc: %s: a client saw an error or a broken reply\n",
                   is_ours ? "control socket" : "epoll echo");
      ok = false;
    }
  }
  uint64_t one = 1;
  (void)!write(stopfd, &one, sizeof one);
  echo_thread.join();
  close(stopfd);
  close(*lfd);
  server->Close();
  ours_thread.join();
  ::unlink(echo_path.c_str());
  ::unlink(ours_path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: ipc_bench [seconds per side] [runs]\n");
    return 2;
  }
  const std::string base = "/tmp/orvd-ipc-bench-" + std::to_string(::getpid());
  std::vector<double> ratios;
  for (int r = 1; r <= runs; ++r) {
    Side echo, ours;
    if (!RunBoth(base, seconds, &echo, &ours) || echo.requests == 0 || ours.requests == 0) {
      std::fprintf(stderr, "ipc: run %d: a side carried nothing (echo %ld, ours %ld requests)\n", r,
                   echo.requests, ours.requests);
      return 1;
    }
    double ratio = ours.rps() / echo.rps();
    ratios.push_back(ratio);
    std::printf(
        "ipc run %d: %d clients: epoll echo %.0f req/s (server %.2f us/req), control socket %.0f "
        "req/s (server %.2f us/req), ratio %.2fx\n",
        r, kClients, echo.rps(), echo.us_per_request(), ours.rps(), ours.us_per_request(), ratio);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  if (ratios.size() % 2 == 0) median = (ratios[ratios.size() / 2 - 1] + median) / 2;
  std::printf("ipc: ratio min %.2f / median %.2f / max %.2f (goal >= 0.80): %s\n", ratios.front(),
              median, ratios.back(), median >= 0.8 ? "met" : "NOT met");
  return 0;
}
