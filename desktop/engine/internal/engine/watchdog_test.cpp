/*
 * Tests the resource watchdog in four ways: the per-tick decision of watchdogState::step as a
 * table of tick sequences, the naming and pruning of dump files, the CPU and heap readings, and
 * the real watchdog end to end. The end-to-end tests run this same binary again as a child
 * filtered to WatchdogChild.Run. The data directory and the mode go to the child through
 * environment variables. The child spins runaway threads under an engine with a 300 ms tick and
 * must be ended by the watchdog with exit code 3. The parent then checks the exit status, the
 * marker file, the pruned dumps and the log lines.
 */
#include "engine/watchdog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "platform/testutil_test.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// 768 * MiB equals kWatchdogHeapLimit (805306368 bytes), which is the boundary the first two cases
// probe.
constexpr uint64_t MiB = 1024 * 1024;

// Each case runs its ticks against a fresh watchdogState, so no busy count carries from one case
// to the next.
TEST(WatchdogStep, Table) {
  // Only kIdle passes idle=true to step. kUp and kSettingUp both pass false, and the cases show
  // that this keeps a 4096 MiB heap or 8 cores from firing and clears the busy count.
  enum Phase { kIdle, kUp, kSettingUp };
  struct Tick {
    Phase phase;
    uint64_t heap;
    double cores;
    bool fires;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  // 40 MiB is far below the heap limit, so in the cases that use it only the core count decides.
  const uint64_t small = 40 * MiB;
  const Case cases[] = {
      {"heap of exactly 768 MiB is allowed", {{kIdle, 768 * MiB, 0, false}}},
      {"one byte more fires on the first idle tick", {{kIdle, 768 * MiB + 1, 0, true}}},
      {"a large heap is left alone while a tunnel is up or being set up",
       {{kUp, 4096 * MiB, 0, false}, {kSettingUp, 4096 * MiB, 3, false}}},
      {"exactly 1.5 cores is not busy",
       {{kIdle, small, 1.5, false},
        {kIdle, small, 1.5, false},
        {kIdle, small, 1.5, false},
        {kIdle, small, 1.5, false},
        {kIdle, small, 1.5, false}}},
      {"four busy ticks in a row fire",
       {{kIdle, small, 1.51, false},
        {kIdle, small, 2, false},
        {kIdle, small, 8, false},
        {kIdle, small, 1.6, true}}},
      {"a quiet tick starts the count again",
       {{kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 0.1, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, true}}},
      {"busy ticks with a tunnel up or setting up never fire",
       {{kUp, small, 4, false},
        {kUp, small, 4, false},
        {kSettingUp, small, 4, false},
        {kSettingUp, small, 4, false},
        {kUp, small, 4, false}}},
      {"a tunnel coming up resets the count",
       {{kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kSettingUp, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, false},
        {kIdle, small, 2, true}}},
      {"the heap fires at once even while busy ticks are counted",
       {{kIdle, small, 2, false}, {kIdle, 900 * MiB, 2, true}}},
  };
  // The default busy level must equal kWatchdogBusyCores; the child below lowers it through its
  // hooks.
  ASSERT_EQ(watchdogState().busyCores, 1.5);
  for (const auto& c : cases) {
    watchdogState s;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      EXPECT_EQ(s.step(t.phase == kIdle, t.heap, t.cores), t.fires) << c.name << ", tick " << i + 1;
    }
  }
}

// Dump names carry the time as YYYYMMDD-HHMMSS, so sorting the names sorts the dumps by age. Of
// the four dumps here the one from 20251231 is the oldest and is removed. Names without the dump
// shape, such as watchdog-notes.md and orvd.log, must stay.
TEST(WatchdogDumps, PruneKeepsTheNewestThree) {
  TempDir dir;
  for (const char* n : {"watchdog-20260101-000004.txt", "watchdog-20251231-235959.txt",
                        "watchdog-20260101-000001.txt", "watchdog-20260101-000002.txt",
                        "watchdog-notes.md", "orvd.log"}) {
    WriteFile(dir / n, "x");
  }
  pruneWatchdogDumps(dir.path());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"orvd.log", "watchdog-20260101-000001.txt",
                                            "watchdog-20260101-000002.txt",
                                            "watchdog-20260101-000004.txt", "watchdog-notes.md"}));
  // Only the length is compared, so a local time zone that puts time 0 on a different date does
  // not matter.
  EXPECT_EQ(watchdogDumpName(0).size(), std::string("watchdog-19700101-000000.txt").size());
}

TEST(WatchdogReadings, CPUAndHeapFollowTheProcess) {
  // Spin until the reading shows 0.1 s of CPU; on a loaded machine that takes longer than
  // 0.1 s of wall time, so only the wall limit is generous.
  int64_t before = processCPU();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // volatile keeps the increments from being optimised away, so the loop really uses CPU.
  volatile uint64_t x = 0;
  int64_t used = 0;
  // processCPU counts nanoseconds, so 100'000'000 is 0.1 s. The loop stops at that reading or at
  // the 20 s wall limit, whichever comes first.
  while (std::chrono::steady_clock::now() < until && used <= 100'000'000) {
    for (int i = 0; i < 100'000; ++i) x = x + 1;
    used = processCPU() - before;
  }
  EXPECT_GT(used, 100'000'000);
  // 10 s of CPU is far more than the spinning can produce, so a larger reading means the value is
  // not in nanoseconds.
  EXPECT_LT(used, 10'000'000'000);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the one whose heap is read";
#else
  uint64_t heap0 = heapInUse();
  // Filling the 64 MiB with ones writes every page. The check asks for only 60 MiB more, which
  // leaves 4 MiB of slack.
  std::vector<char> block(64 * MiB, 1);
  EXPECT_GE(heapInUse(), heap0 + 60 * MiB);
#endif
}

// ---- The real watchdog in a child process ---------------------------------------------------

constexpr int kRunaways = 8;
// Each runaway thread spins while this is true. The threads are detached and never joined, because
// the process ends by the watchdog's exit.
std::atomic<bool> g_spin{true};
void runaway() {
  // The name makes each of these threads appear as "(runaway)" in the dump, which the parent
  // counts.
  pthread_setname_np(pthread_self(), "runaway");
  volatile uint64_t x = 0;
  while (g_spin.load(std::memory_order_relaxed)) x = x + 1;
}

// The child: an engine with a short tick and runaway threads. With ORV_WATCHDOG_PROTECT
// it first holds a connect in progress, then a tunnel up, and writes "protected" into the
// data directory before it disconnects. It must end by the watchdog's exit.
TEST(WatchdogChild, Run) {
  // The environment variable is set only by RunChild, so in a normal test run this test is
  // skipped.
  const char* dir = std::getenv("ORV_WATCHDOG_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of WatchdogRun";
  // Logging goes to dir/logs only when that is a directory.
  // AnUnwritableLogDirectoryStillExitsWithThree puts a file there, so in that run there is no log
  // and no dump can be written.
  if (fs::is_directory(std::string(dir) + "/logs")) {
    (void)logx::Init(std::string(dir) + "/logs", false);
  }
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto hold = std::make_shared<bool>(true);
  Hooks h;
  h.noWatcher = true;
  h.hasNetwork = [] { return true; };
  // A 300 ms tick means four busy ticks take about 1.2 s instead of a minute at the service's 15
  // s.
  h.watchdogTick = std::chrono::milliseconds(300);
  // The machine may be shared with builds: a lower busy level than the service's keeps the
  // run short however many cores the runaways get.
  h.watchdogBusyCores = 0.3;
  // The fetch blocks until hold is cleared, for at most 30 s, which keeps the connect in its
  // setting-up phase. The mutex, condition and flag are shared pointers, so the hook's copy and
  // the test refer to the same objects.
  h.fetch = [mu, cv, hold](const std::string&, int64_t) -> Result<jsonx::Array> {
    std::unique_lock<std::mutex> lk(*mu);
    cv->wait_for(lk, std::chrono::seconds(30), [&] { return !*hold; });
    return jsonx::ArrOf({jsonx::Value(jsonx::ObjOf({{"remarks", "a"}}))});
  };
  // Build and teardown succeed without doing anything, so the state can reach connected in this
  // test.
  h.build = [](int, const settings::Settings&) { return OkStatus(); };
  h.teardown = [] {};
  auto eng = Engine::New(dir, allow::NewWithHosts({"sub.example.com"}, "", nullptr), nullptr, "",
                         std::move(h));
  eng->Start();
  for (int i = 0; i < kRunaways; ++i) std::thread(runaway).detach();
  auto state = [&] {
    auto r = eng->Handle("getStatus", {});
    return r.ok() ? jsonx::Text(jsonx::Get(jsonx::Obj(*r), "state")) : std::string();
  };
  // In protect mode the runaways already spin while the tunnel is being set up and while it is up.
  // Reaching the marker write proves that about ten such ticks did not end the process.
  if (std::getenv("ORV_WATCHDOG_PROTECT") != nullptr) {
    auto p = jsonx::ParseObject(R"({"subscriptionUrl":"https://sub.example.com/s","index":0})");
    ASSERT_TRUE(eng->Handle("connect", *p).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // five ticks setting up
    {
      std::lock_guard<std::mutex> lk(*mu);
      *hold = false;
    }
    cv->notify_all();
    // The state is polled up to 100 times, 50 ms apart, for at most 5 s, until it reads connected.
    for (int i = 0; i < 100 && state() != "connected"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(state(), "connected");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // five ticks with it up
    WriteFile(std::string(dir) + "/protected", "yes");
    ASSERT_TRUE(eng->Handle("disconnect", {}).ok());
  }
  // After a disconnect, or at once without protect mode, the engine is idle with busy threads and
  // should exit within a few ticks. Still running after 80 s means the watchdog failed. _exit(10)
  // then ends the process with a code distinct from the watchdog's 3.
  std::this_thread::sleep_for(std::chrono::seconds(80));
  ADD_FAILURE() << "the watchdog did not end the process";
  _exit(10);
}

// Runs the child and returns its wait status (-1 when it had to be killed after 90 s).
int RunChild(const std::string& dir, bool protect) {
  // Only the variables in env are added. WatchdogChild.Run reads the directory from the first
  // variable and switches to protect mode on the second.
  std::vector<std::string> env = {"ORV_WATCHDOG_CHILD=" + dir};
  if (protect) env.push_back("ORV_WATCHDOG_PROTECT=1");
  auto child = platform::testing::Child::Start(
      {platform::testing::SelfExe(), "--gtest_filter=WatchdogChild.Run"}, env);
  // -2 means the child could not be started, and -1 means it had to be killed; callers check
  // WIFEXITED on the result.
  if (child.pid <= 0) return -2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // waitpid with WNOHANG polls every 50 ms without blocking, so the 90 s deadline can still end a
  // hung child.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      close(child.ready);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child.Kill();
  return -1;
}

TEST(WatchdogRun, ARunawayIdleEngineDumpsAndExitsWithThree) {
  TempDir dir;
  std::string logs = dir / "logs";
  fs::create_directories(logs);
  // Four old dumps are seeded. After the child writes its own dump and prunes, the two oldest are
  // gone and 000003, 000004 and the new dump remain. The new name sorts last because its date is
  // later than 2000.
  for (int i = 1; i <= 4; ++i) {
    WriteFile(logs + "/watchdog-20000101-00000" + std::to_string(i) + ".txt", "old");
  }
  int status = RunChild(dir.path(), true);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 3);
  // The marker is written only after ten protected ticks, so a missing marker means the exit came
  // during setup or while the tunnel was up.
  EXPECT_TRUE(fs::exists(dir / "protected")) << "the watchdog acted while a tunnel was set up";

  std::vector<std::string> dumps;
  for (auto& e : fs::directory_iterator(logs)) {
    std::string n = e.path().filename();
    if (n.rfind("watchdog-", 0) == 0) dumps.push_back(n);
  }
  std::sort(dumps.begin(), dumps.end());
  ASSERT_EQ(dumps.size(), 3u);
  EXPECT_EQ(dumps[0], "watchdog-20000101-000003.txt");
  EXPECT_EQ(dumps[1], "watchdog-20000101-000004.txt");
  std::string dump = ReadFile(logs + "/" + dumps[2]);

  const std::string head = "orvd watchdog: no tunnel, ";
  // The header must open the file, and a blank line separates it from the thread blocks.
  ASSERT_EQ(dump.rfind(head, 0), 0u) << dump.substr(0, 200);
  size_t eol = dump.find('\n');
  std::string header = dump.substr(0, eol);
  EXPECT_EQ(dump.substr(eol, 2), "\n\n");
  // "... cores, heap N MB, T threads": one block per thread follows.
  size_t mb = header.find(" MB, ");
  ASSERT_NE(mb, std::string::npos) << header;
  // The + 5 skips " MB, ", and atoi reads the digits that stop at " threads".
  int threads = std::atoi(header.c_str() + mb + 5);
  // The eight runaway threads plus at least the test's own thread.
  EXPECT_GE(threads, kRunaways + 1) << header;
  int blocks = 0, runaways = 0;
  std::istringstream lines(dump);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("thread ", 0) == 0) ++blocks;
    if (l.rfind("thread ", 0) == 0 && l.find("(runaway)") != std::string::npos) ++runaways;
  }
  // Every thread block begins with a line starting "thread ", so the number of blocks must match
  // the count in the header.
  EXPECT_EQ(blocks, threads);
  EXPECT_EQ(runaways, kRunaways);
  EXPECT_NE(dump.find("  #0 "), std::string::npos);
  // The dump writer's own frame should appear by name, which shows that the stacks carry symbol
  // names.
  EXPECT_NE(dump.find("writeWatchdogDump"), std::string::npos) << "symbol names in the stacks";

  // The error line must name the dump that was kept, with its full path under logs.
  std::string log = ReadFile(logs + "/orvd.log");
  EXPECT_NE(log.find(" E watchdog: no tunnel, yet "), std::string::npos) << log;
  EXPECT_NE(log.find("; restarting the service (thread dump: " + logs + "/" + dumps[2] + ")"),
            std::string::npos)
      << log;
}

TEST(WatchdogRun, AnUnwritableLogDirectoryStillExitsWithThree) {
  TempDir dir;
  // A plain file where the log directory belongs means neither logging nor the dump can succeed,
  // yet the exit must still use code 3.
  WriteFile(dir / "logs", "a file where the log directory belongs");
  int status = RunChild(dir.path(), false);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace orv::engine
