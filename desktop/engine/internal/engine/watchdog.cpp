// The resource watchdog: an idle engine that burns the processor or grows its heap without
// bound writes a dump of every thread's stack and exits with 3, so systemd starts a fresh
// one. It never acts while a tunnel is up or being set up.
#include "engine/watchdog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "ipc/ipc.h"

namespace orv::engine {
namespace {

constexpr int kMaxFrames = 128;
// How long one thread may take to answer the stack request.
constexpr auto kThreadAnswer = std::chrono::milliseconds(300);

// One stack request at a time: the dumping thread names the thread and a sequence number;
// that thread's signal handler fills the frames and answers with the number.
struct StackRequest {
  std::atomic<pid_t> tid{0};
  std::atomic<int> seq{0};
  std::atomic<int> answered{0};
  std::atomic<int> n{0};
  void* frames[kMaxFrames];
};
StackRequest g_req;

pid_t gettid_() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void onStackSignal(int) {
  int saved = errno;
  if (gettid_() == g_req.tid.load()) {
    int seq = g_req.seq.load();
    g_req.n.store(backtrace(g_req.frames, kMaxFrames));
    g_req.answered.store(seq);
  }
  errno = saved;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string threadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

std::string formatFrames(void* const* frames, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    std::string where;
    if (dladdr(frames[i], &info) != 0) {
      auto addr = reinterpret_cast<uintptr_t>(frames[i]);
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        where = fmt::format("{}+0x{:x}", status == 0 && dem ? dem : info.dli_sname,
                            addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
        std::free(dem);
      } else {
        where = "?";
      }
      if (info.dli_fname != nullptr) {
        where += fmt::format(" ({}+0x{:x})", info.dli_fname,
                             addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
    } else {
      where = "?";
    }
    out += fmt::format("  #{:<3} {} {}\n", i, frames[i], where);
  }
  return out;
}

// The stack of another thread, or "" when it did not answer in time (it may block the
// signal, or be stuck where signals are not taken).
std::string stackOf(pid_t tid, int sig) {
  int seq = g_req.seq.load() + 1;
  g_req.n.store(0);
  g_req.tid.store(tid);
  g_req.seq.store(seq);
  if (syscall(SYS_tgkill, getpid(), tid, sig) != 0) return "";
  auto deadline = std::chrono::steady_clock::now() + kThreadAnswer;
  while (g_req.answered.load() != seq) {
    if (std::chrono::steady_clock::now() > deadline) {
      g_req.tid.store(0);
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_req.tid.store(0);
  return formatFrames(g_req.frames, g_req.n.load());
}

}  // namespace

int64_t processCPU() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto ns = [](const timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
  };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

uint64_t heapInUse() {
  // Chunks handed out from the arenas plus the large ones mapped on their own.
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

bool watchdogState::step(bool idle, uint64_t heap, double cores) {
  if (!idle) {
    busy = 0;
    return false;
  }
  if (heap > kWatchdogHeapLimit) return true;
  busy = cores > busyCores ? busy + 1 : 0;
  return busy >= kWatchdogBusyTicks;
}

std::string watchdogDumpName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("watchdog-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.txt", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Status writeWatchdogDump(const std::string& path, double cores, uint64_t heap) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return PosixError("open " + path, errno);
  std::vector<pid_t> tids = threadIds();
  std::string head =
      fmt::format("orvd watchdog: no tunnel, {:.2f} cores, heap {} MB, {} threads\n\n", cores,
                  heap >> 20, tids.size());
  std::fwrite(head.data(), 1, head.size(), f);

  const int sig = SIGRTMIN + 4;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onStackSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, &old);
  // The first backtrace loads the unwinder; do it here, not inside a handler.
  void* own[kMaxFrames];
  int own_n = backtrace(own, kMaxFrames);
  const pid_t self = gettid_();
  for (pid_t tid : tids) {
    std::string stack = tid == self ? formatFrames(own, own_n) : stackOf(tid, sig);
    if (stack.empty()) stack = "  (no answer)\n";
    std::string block = fmt::format("thread {} ({}){}:\n{}\n", tid, threadName(tid),
                                    tid == self ? " writing this dump" : "", stack);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  sigaction(sig, &old, nullptr);
  std::fclose(f);
  return OkStatus();
}

void pruneWatchdogDumps(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() >= 13 && n.substr(0, 9) == "watchdog-" && n.substr(n.size() - 4) == ".txt") {
      names.emplace_back(n);
    }
  }
  closedir(d);
  if (names.size() <= static_cast<size_t>(kWatchdogDumpsKept)) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kWatchdogDumpsKept < names.size(); ++i) {
    unlink((dir + "/" + names[i]).c_str());
  }
}

bool Engine::idleForWatchdog() {
  std::lock_guard<std::mutex> lk(mu);
  return !running && !starting;
}

void Engine::startWatchdog() {
  auto tick = hooks_.watchdogTick.count() > 0 ? hooks_.watchdogTick
                                              : std::chrono::milliseconds(kWatchdogTick);
  watchdogState s;
  if (hooks_.watchdogBusyCores > 0) s.busyCores = hooks_.watchdogBusyCores;
  // Under a task limit the thread may not start; the engine must keep serving without it.
  try {
    std::thread(&Engine::watchdog, weak_from_this(), tick, s).detach();
  } catch (const std::system_error& err) {
    logx::Warnf("watchdog not started: {}", err.what());
  }
}

void Engine::watchdog(std::weak_ptr<Engine> self, std::chrono::milliseconds tick, watchdogState s) {
  using clock = std::chrono::steady_clock;
  // Time spent serving the control socket is left out: any local user can make the engine
  // serve, and that is not the engine running away. A method that never ends is still counted.
  auto ownCPU = [] { return processCPU() - ipc::ServingCPU(); };
  int64_t prevCPU = ownCPU();
  auto prevAt = clock::now();
  auto next = prevAt;
  for (;;) {
    next = std::max(next + tick, clock::now());
    std::this_thread::sleep_until(next);
    // The daemon's engine lives until the process ends; a test's may go away.
    auto e = self.lock();
    if (!e) return;
    int64_t cpu = ownCPU();
    auto at = clock::now();
    double secs = std::chrono::duration<double>(at - prevAt).count();
    // A long method is left out when it ends, which can make that tick's share negative.
    double cores = secs > 0 ? std::max(0.0, static_cast<double>(cpu - prevCPU) / 1e9 / secs) : 0;
    prevCPU = cpu;
    prevAt = at;
    uint64_t heap = heapInUse();
    if (s.step(e->idleForWatchdog(), heap, cores)) e->watchdogRestart(heap, cores);
  }
}

void Engine::watchdogRestart(uint64_t heap, double cores) {
  std::string dir = dataDir + "/logs";
  std::string path = dir + "/" + watchdogDumpName(std::time(nullptr));
  std::string desc = path;
  if (auto st = writeWatchdogDump(path, cores, heap); !st.ok()) {
    desc = "not written: " + st.error().message();
  }
  pruneWatchdogDumps(dir);
  logx::Errorf(
      "watchdog: no tunnel, yet {:.2f} cores and heap {} MB; restarting the service (thread "
      "dump: {})",
      cores, heap >> 20, desc);
  logx::Close();
  // No teardown: there is no tunnel, and systemd starts the engine again.
  _exit(kWatchdogExitCode);
}

}  // namespace orv::engine
