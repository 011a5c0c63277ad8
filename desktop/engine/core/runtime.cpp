// Process-wide parts of the core: the event loops, the log handler, the asset directory,
// the socket-control hooks, the host resolver and the geo-data reader.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/task.h"
#include "core/core.h"
#include "core/dns/dns.h"

namespace orv::core {

// Joins the three version numbers with dots: 1, 8 and 4 give "1.8.4".
std::string VersionString() {
  return fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch);
}

namespace {

// One io_context per processor core, each run by its own thread. A connection stays on the
// loop that accepted it, so its completions run inline and nothing on its path is shared
// with another thread. Never destroyed: instances may still be closing while the process
// exits.
class Loops {
 public:
  Loops() {
    // hardware_concurrency may return 0 when unknown, which gives 2 loops; 128 cores give 64.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 64u);
    for (unsigned i = 0; i < n; ++i) {
      auto l = std::make_unique<Loop>();
      // The pointer is taken before the move. The Loop's address never changes, so the thread can
      // keep using it while loops_ grows.
      Loop* raw = l.get();
      loops_.push_back(std::move(l));
      raw->thread = std::thread([raw, i] {
        // Marks this thread as loop i for CurrentLoop. Every other thread keeps -1.
        here = int(i);
        // Named for per-thread profiles (top -H, /proc/<pid>/task/*/comm).
        ::pthread_setname_np(::pthread_self(), ("orv-loop" + std::to_string(i)).c_str());
        // splice(2) into a socket the peer has closed raises SIGPIPE and has no flag against
        // it; blocked here, the call just fails with EPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // With the work guard in place, run returns only if the context is stopped. An exception
        // thrown out of a handler is swallowed and run is entered again.
        for (;;) {
          try {
            raw->ctx.run();
            return;
          } catch (...) {
            // An escaping handler must not end the loop for every other connection.
          }
        }
      });
      // Detached, as nothing ever joins a loop thread.
      raw->thread.detach();
    }
  }
  int Count() const { return int(loops_.size()); }
  asio::io_context::executor_type Executor(int i) const {
    // The index wraps: with 8 loops, Executor(10) is loop 2.
    return loops_[size_t(i) % loops_.size()]->ctx.get_executor();
  }
  // Round-robin counter. Relaxed order is enough, since only the spread over loops matters.
  int Next() { return int(next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()); }
  static thread_local int here;

 private:
  struct Loop {
    // Concurrency hint 1: each context is run by one thread.
    asio::io_context ctx{1};
    // Keeps run from returning when the loop has no work.
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};
// -1 means the calling thread is not a loop thread.
thread_local int Loops::here = -1;

Loops& TheLoops() {
  // Built on first use. Static-local initialization runs once, even under concurrent first calls.
  static Loops* l = new Loops;
  return *l;
}

// Emit copies the handler under the shared lock and calls it after the lock is dropped, so a
// handler may log or be replaced while it runs.
struct LogState {
  std::shared_mutex mu;
  std::shared_ptr<LogHandler> handler;
};
LogState& Logs() {
  static LogState* s = new LogState;
  return *s;
}

struct Hooks {
  std::mutex mu;
  std::vector<SocketControl> list;
};
Hooks& HookList() {
  static Hooks* h = new Hooks;
  return *h;
}

struct ResolverSlot {
  std::mutex mu;
  std::shared_ptr<HostResolver> current;
};
ResolverSlot& Resolvers() {
  static ResolverSlot* s = new ResolverSlot;
  return *s;
}

struct GeoSlot {
  std::mutex mu;
  std::shared_ptr<GeoProvider> p;
};
GeoSlot& Geo() {
  static GeoSlot* s = new GeoSlot;
  return *s;
}

std::shared_ptr<HostResolver> BuiltinResolver();

}  // namespace

int LoopCount() { return TheLoops().Count(); }
asio::any_io_executor LoopExecutor(int i) { return TheLoops().Executor(i); }
int CurrentLoop() {
  // Called so that the loop threads exist before here is read.
  TheLoops();
  return Loops::here;
}
int NextLoopIndex() { return TheLoops().Next(); }
asio::any_io_executor NextLoop() { return LoopExecutor(NextLoopIndex()); }
asio::any_io_executor ThisLoop() {
  int i = CurrentLoop();
  // A thread that is not a loop gets the next loop in turn.
  return i >= 0 ? LoopExecutor(i) : NextLoop();
}
asio::any_io_executor PoolExecutor() { return ThisLoop(); }
// A new strand on the next loop round-robin, for work that must not run concurrently.
asio::strand<asio::any_io_executor> NewStrand() { return asio::make_strand(NextLoop()); }

void RegisterLogHandler(std::shared_ptr<LogHandler> h) {
  std::unique_lock l(Logs().mu);
  Logs().handler = std::move(h);
}

static void Emit(LogMessage m) {
  std::shared_ptr<LogHandler> h;
  {
    std::shared_lock l(Logs().mu);
    h = Logs().handler;
  }
  // With no handler registered, the message is dropped.
  if (h) h->Handle(m);
}

void Log(Severity s, std::string content) { Emit(LogMessage{s, false, std::move(content)}); }
void AccessLog(std::string content) { Emit(LogMessage{Severity::kInfo, true, std::move(content)}); }

std::string AssetDir() {
  // A non-empty environment setting wins. Otherwise the executable's directory is used, or "." if
  // /proc/self/exe cannot be read.
  if (const char* d = std::getenv(kAssetEnv); d && *d) return d;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

void RegisterSocketControl(SocketControl c) {
  std::lock_guard<std::mutex> l(HookList().mu);
  HookList().list.push_back(std::move(c));
}

int SocketControlCount() {
  std::lock_guard<std::mutex> l(HookList().mu);
  return int(HookList().list.size());
}

void TruncateSocketControls(int n) {
  std::lock_guard<std::mutex> l(HookList().mu);
  auto& v = HookList().list;
  // Only shrinks: with 5 hooks, n = 3 keeps the first three, while a negative n or one at least
  // the size changes nothing.
  if (n >= 0 && size_t(n) < v.size()) v.resize(size_t(n));
}

std::vector<SocketControl> SocketControls() {
  std::lock_guard<std::mutex> l(HookList().mu);
  // A copy is returned, so hooks run without the mutex held.
  return HookList().list;
}

Status ApplySocketControls(std::string_view network, std::string_view address, int fd) {
  // Hooks run in the order registered; the first failure stops the rest and is returned.
  for (const SocketControl& c : SocketControls()) {
    Status s = c(network, address, fd);
    if (!s.ok()) return s;
  }
  return OkStatus();
}

std::shared_ptr<HostResolver> DefaultHostResolver() {
  std::lock_guard<std::mutex> l(Resolvers().mu);
  // Filled with the built-in resolver on first use.
  if (!Resolvers().current) Resolvers().current = BuiltinResolver();
  return Resolvers().current;
}

std::shared_ptr<HostResolver> SetDefaultHostResolver(std::shared_ptr<HostResolver> r) {
  std::lock_guard<std::mutex> l(Resolvers().mu);
  std::shared_ptr<HostResolver> old = Resolvers().current;
  // Passing null restores the built-in resolver. The previous resolver is returned, or the
  // built-in one if none was set.
  Resolvers().current = r ? std::move(r) : BuiltinResolver();
  return old ? old : BuiltinResolver();
}

asio::awaitable<Result<std::vector<asio::ip::address>>> LookupAsync(
    std::string host, std::chrono::milliseconds limit) {
  Address a = Address::Parse(host);
  // An IP literal comes back as it is, without asking the resolver.
  if (a.ip) co_return std::vector<asio::ip::address>{*a.ip};
  auto ex = co_await asio::this_coro::executor;
  // Shared ownership keeps the result and the channel alive for the task however the waiting
  // coroutine ends. Capacity 1 lets try_send succeed even before anyone receives.
  auto out = std::make_shared<std::optional<Result<std::vector<asio::ip::address>>>>();
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1);
  std::shared_ptr<HostResolver> r = DefaultHostResolver();
  // The blocking Lookup runs inside the task given to Go; this coroutine only waits on done.
  Go([out, r, host, limit, done] {
    out->emplace(r->Lookup(host, limit));
    done->try_send(error_code{});
  });
  error_code ec;
  co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // out is filled before try_send, so it holds the result once the receive completes.
  co_return std::move(**out);
}

void SetGeoProvider(std::shared_ptr<GeoProvider> p) {
  std::lock_guard<std::mutex> l(Geo().mu);
  Geo().p = std::move(p);
}

#ifdef ORV_CORE_GEODAT
std::shared_ptr<GeoProvider> BuiltinGeoProvider();
#endif

std::shared_ptr<GeoProvider> GetGeoProvider() {
  std::lock_guard<std::mutex> l(Geo().mu);
#ifdef ORV_CORE_GEODAT
  // The built-in provider exists only when built with ORV_CORE_GEODAT. Otherwise this stays null
  // until SetGeoProvider.
  if (!Geo().p) Geo().p = BuiltinGeoProvider();
#endif
  return Geo().p;
}

namespace {

// The name servers of /etc/resolv.conf as it is now (a network change rewrites it).
std::vector<std::string> SystemNameServers() {
  std::vector<std::string> servers;
  if (FILE* f = std::fopen("/etc/resolv.conf", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char ns[256];
      if (std::sscanf(line, " nameserver %255s", ns) == 1) servers.push_back(ns);
    }
    std::fclose(f);
  }
  return servers;
}

// Servers of /etc/resolv.conf, asked over plain sockets by the core's own DNS code. Answers
// are kept per list of servers, so a move to another network's servers asks those.
std::shared_ptr<HostResolver> BuiltinResolver() {
  // Made once. The first function opens a socket connected to a name server for each query; the
  // second names the current server list.
  static std::shared_ptr<HostResolver> r = NewScopedDnsHostResolver(
      [](std::string_view network) -> Result<int> {
        std::vector<std::string> servers = SystemNameServers();
        if (servers.empty()) return Error("dns: no name server in /etc/resolv.conf");
        static std::atomic<unsigned> next{0};
        // Rotates over the servers: with two listed, successive sockets alternate between them.
        const std::string& s = servers[next.fetch_add(1) % servers.size()];
        error_code ec;
        auto ip = asio::ip::make_address(s, ec);
        if (ec) return Errorf("dns: bad name server {}", Quote(s));
        // "tcp" gets a stream socket; any other network gets a datagram socket.
        bool tcp = network == "tcp";
        int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET,
                          (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) return PosixError("socket", errno);
        if (ip.is_v6()) {
          // The endpoint only supplies the sockaddr for port 53; the same bytes serve a TCP
          // socket.
          asio::ip::udp::endpoint ep(ip, 53);
          if (::connect(fd, ep.data(), ep.size()) != 0) {
            int e = errno;
            ::close(fd);
            return PosixError("connect", e);
          }
        } else {
          asio::ip::udp::endpoint ep(ip, 53);
          if (::connect(fd, ep.data(), ep.size()) != 0) {
            int e = errno;
            ::close(fd);
            return PosixError("connect", e);
          }
        }
        // The connected descriptor now belongs to the caller.
        return fd;
      },
      [] {
        std::string scope;
        for (const std::string& s : SystemNameServers()) scope += s + ",";
        return scope;
      });
  return r;
}

}  // namespace

}  // namespace orv::core
