// Runs the built orvd as a user would: command line, daemon start and stop, call and events.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ipc/ipc.h"
#include "jsonx/jsonx.h"

namespace {

namespace fs = std::filesystem;

struct Proc {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

struct Output {
  int status = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

Proc Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int o[2], e[2];
  EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    std::string bin = ORVD_BIN;
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  return Proc{pid, o[0], e[0]};
}

Output Wait(Proc p) {
  Output r;
  std::thread t([&] { r.err = Drain(p.err); });
  r.out = Drain(p.out);
  t.join();
  int st = 0;
  ::waitpid(p.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::close(p.out);
  ::close(p.err);
  return r;
}

class Orvd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvd_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sock_ = (dir_ / "run" / "orvd.sock").string();
    env_ = {"ORVD_SOCKET=" + sock_, "ORVD_DATA_DIR=" + (dir_ / "data").string()};
  }
  void TearDown() override {
    if (daemon_.pid > 0) Stop();
    fs::remove_all(dir_);
  }
  Output Run(const std::vector<std::string>& args) { return Wait(Spawn(args, env_)); }
  void StartDaemon() {
    daemon_ = Spawn({"run"}, env_);
    // A sanitizer build of the engine can take many seconds to start on a busy machine.
    for (int i = 0; i < 1200; ++i) {
      auto fd = orv::ipc::Dial(sock_, 100);
      if (fd.ok()) {
        ::close(*fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "daemon did not listen";
  }
  Output Stop() {
    ::kill(daemon_.pid, SIGTERM);
    Output o = Wait(daemon_);
    daemon_ = {};
    return o;
  }

  fs::path dir_;
  std::string sock_;
  std::vector<std::string> env_;
  Proc daemon_;
};

const char* kUsage =
    "usage: orvd <command>\n"
    "  run         run the engine in the foreground\n"
    "  install     register (or update) and start the system service\n"
    "  uninstall   stop and remove the system service (the data stays)\n"
    "  start       start the installed service\n"
    "  stop        stop the installed service\n"
    "  version     print versions\n"
    "  call <method> [params-json]   send one IPC request\n"
    "  events      print IPC events\n";

TEST_F(Orvd, UsageAndVersion) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"Run"}, {"bogus"}, {"VERSION"}}) {
    auto o = Run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
  auto v = Run({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(
      v.out,
      std::regex(R"(orvd 0\.1\.2 \(tidecore \d+\.\d+\.\d+, (gcc|clang) [0-9.]+, linux/amd64\)\n)")))
      << v.out;
  EXPECT_EQ(Run({"-v"}).out, v.out);
  EXPECT_EQ(Run({"--version"}).out, v.out);
}

TEST_F(Orvd, CallErrorsWithoutDaemon) {
  auto o = Run({"call"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "orvd: usage: orvd call <method> [params-json]\n");
  o = Run({"call", "getStatus", "{not json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "orvd: params must be JSON\n");
  o = Run({"call", "getStatus"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("orvd: ", 0), 0u);
}

TEST_F(Orvd, DaemonAnswersAndStopsCleanly) {
  StartDaemon();
  auto o = Run({"call", "getStatus"});
  EXPECT_EQ(o.status, 0) << o.err;
  auto reply = orv::jsonx::ParseObject(o.out);
  ASSERT_TRUE(reply.ok()) << o.out;
  EXPECT_EQ(orv::jsonx::Str(reply.value(), "id"), "1");
  EXPECT_EQ(orv::jsonx::Str(orv::jsonx::GetObj(*reply, "result"), "state"), "disconnected");

  o = Run({"call", "connect", "[1]"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "{\"id\":1,\"error\":{\"code\":\"bad_request\",\"message\":\"params must be an "
            "object\"}}\n");
  EXPECT_EQ(o.err, "");
  o = Run({"call", "noSuchMethod"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("unknown_method"), std::string::npos);

  // A second daemon on the same socket refuses to start and leaves the first alone.
  auto second = Run({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("orvd: another daemon is already listening on " + sock_),
            std::string::npos)
      << second.err;
  EXPECT_EQ(Run({"call", "getStatus"}).status, 0);

  // An event printer sees the events of a state change, then the end of the stream.
  // The printer subscribes at its own pace (seconds for a sanitizer build on a busy machine),
  // so the change is repeated until its first event shows.
  Proc ev = Spawn({"events"}, env_);
  std::string first;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       first.empty() && std::chrono::steady_clock::now() < until;) {
    auto d = Run({"call", "disconnect"});
    EXPECT_EQ(d.status, 0);
    pollfd pfd{ev.out, POLLIN, 0};
    if (::poll(&pfd, 1, 300) == 1) {
      char buf[4096];
      ssize_t n = ::read(ev.out, buf, sizeof buf);
      if (n > 0) first.assign(buf, static_cast<size_t>(n));
    }
  }

  auto stopped = Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(fs::exists(sock_));
  Output evo = Wait(ev);
  evo.out = first + evo.out;
  EXPECT_EQ(evo.status, 1);
  EXPECT_TRUE(std::regex_search(evo.out, std::regex(R"(^\d\d:\d\d:\d\d \{"event":"state")")))
      << evo.out;
  EXPECT_EQ(evo.err.rfind("orvd: ", 0), 0u) << evo.err;

  // The data directory, the device id and the log.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "data" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "hwid"));
  std::ifstream log(dir_ / "data" / "logs" / "orvd.log");
  std::stringstream ss;
  ss << log.rdbuf();
  std::string text = ss.str();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} I orvd 0\.1\.2 starting \(tidecore [0-9.]+, linux/amd64, data )")))
      << text;
  EXPECT_NE(text.find("I ipc: listening on " + sock_), std::string::npos);
  EXPECT_NE(text.find("I stopping"), std::string::npos);
  EXPECT_NE(text.find("I stopped"), std::string::npos);
}

TEST_F(Orvd, PausedWishSurvivesRestart) {
  fs::create_directories(dir_ / "data");
  {
    std::ofstream f(dir_ / "data" / "state.json");
    f << R"({"sub":"https://sub.example.com/s","index":3,"wanted":true,"paused":true})";
  }
  StartDaemon();
  auto o = Run({"call", "getStatus"});
  auto reply = orv::jsonx::ParseObject(o.out);
  ASSERT_TRUE(reply.ok()) << o.out;
  auto res = orv::jsonx::GetObj(*reply, "result");
  EXPECT_EQ(orv::jsonx::Str(res, "state"), "paused");
  EXPECT_EQ(orv::jsonx::Str(res, "activeIndex"), "3");
  EXPECT_EQ(Stop().status, 0);
}

// Pipelined connect/disconnect pairs once left the engine up with "wanted": false saved.
// The subscription server here never answers, so a launch stays "connecting" (or fails as a
// network error and waits to retry): after each batch the saved wish must match the state.
TEST_F(Orvd, PipelinedConnectDisconnectKeepWishAndStateTogether) {
  fs::create_directories(dir_ / "data");
  {
    std::ofstream f(dir_ / "data" / "allowed-hosts.txt");
    f << "127.0.0.1\n";
  }
  ASSERT_EQ(::chmod((dir_ / "data" / "allowed-hosts.txt").c_str(), 0600), 0);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 512), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/s";

  StartDaemon();
  auto fd = orv::ipc::Dial(sock_);
  ASSERT_TRUE(fd.ok());
  orv::ipc::LineReader r(*fd);
  auto reply = [&](const std::string& id) -> orv::jsonx::Object {
    for (;;) {
      auto line = r.Next(20000);
      if (!line.ok()) return nullptr;
      auto o = orv::jsonx::ParseObject(*line);
      if (o.ok() && orv::jsonx::Str(*o, "id") == id) return *o;  // events skipped
    }
  };
  const std::string connect =
      R"({"id":1,"method":"connect","params":{"subscriptionUrl":")" + url + R"("}})";
  const std::string disconnect = R"({"id":2,"method":"disconnect"})";
  for (int round = 0; round < 2; ++round) {
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += connect + "\n" + disconnect + "\n";
    if (round == 1) batch += connect + "\n";
    ASSERT_TRUE(orv::ipc::WriteAll(*fd, batch).ok());
    // Replies come in any order; events are interleaved.
    for (int got = 0; got < 400 + round;) {
      auto line = r.Next(20000);
      ASSERT_TRUE(line.ok()) << round << " " << got;
      auto o = orv::jsonx::ParseObject(*line);
      ASSERT_TRUE(o.ok()) << *line;
      got += orv::jsonx::Has(*o, "id") ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(orv::ipc::WriteAll(*fd, "{\"id\":3,\"method\":\"getStatus\"}\n").ok());
    auto st = reply("3");
    ASSERT_NE(st, nullptr);
    std::string state = orv::jsonx::Str(orv::jsonx::GetObj(st, "result"), "state");
    std::ifstream f(dir_ / "data" / "state.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto saved = orv::jsonx::ParseObject(ss.str());
    ASSERT_TRUE(saved.ok()) << ss.str();
    bool wanted = orv::jsonx::Bool(*saved, "wanted", false);
    EXPECT_EQ(wanted, state != "disconnected") << "round " << round << ": " << state;
  }
  ::close(*fd);
  EXPECT_EQ(Stop().status, 0);
  ::close(ls);
}

// Runs fn in a child process as the given user (and group); the child's exit status is fn's.
pid_t AsUser(uid_t uid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(fn());
  }
  return pid;
}

int ExitOf(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One request on fd; true when its reply came within the time.
bool Answered(int fd, int timeout_ms) {
  if (!orv::ipc::WriteAll(fd, "{\"id\":1,\"method\":\"getStatus\"}\n").ok()) return false;
  orv::ipc::LineReader r(fd);
  for (;;) {
    auto line = r.Next(timeout_ms);
    if (!line.ok()) return false;
    if (line->find("\"id\":1") != std::string::npos) return true;
  }
}

// Any local user may open the control socket. One that opened 300 connections and sat on them
// once took every place the engine serves: root's "orvd call" failed with a broken pipe and the
// desktop program could not connect, for as long as that user liked.
TEST_F(Orvd, ConnectionsOfOneUserLeaveRoomForRootAndOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  constexpr uid_t kHostile = 65534, kDesktop = 65533;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  StartDaemon();

  // The hostile user opens 300 connections, counts those the engine answers, and holds all.
  int counted[2], hold[2];
  ASSERT_EQ(::pipe(counted), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t hostile = AsUser(kHostile, [&] {
    ::close(counted[0]);
    ::close(hold[1]);
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      auto fd = orv::ipc::Dial(sock_, 5000);
      if (fd.ok()) fds.push_back(*fd);
    }
    int served = 0;
    for (int fd : fds) served += Answered(fd, 5000) ? 1 : 0;
    std::string n = std::to_string(fds.size()) + " " + std::to_string(served) + "\n";
    (void)!::write(counted[1], n.data(), n.size());
    char c;
    (void)!::read(hold[0], &c, 1);  // until the test is done
    return 0;
  });
  ::close(counted[1]);
  ::close(hold[0]);
  std::string got;
  {
    pollfd p{counted[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1);
    char buf[64];
    ssize_t n = ::read(counted[0], buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  int opened = 0, served = 0;
  std::istringstream(got) >> opened >> served;
  EXPECT_EQ(opened, 300) << got;
  EXPECT_EQ(served, orv::ipc::kMaxClientsPerUser) << got;

  // Root still controls the engine.
  auto o = Run({"call", "getStatus"});
  EXPECT_EQ(o.status, 0) << o.err;
  // So does the desktop program of another user: an event connection that stays idle sees the
  // state change that root's disconnect makes.
  pid_t desktop = AsUser(kDesktop, [&] {
    auto fd = orv::ipc::Dial(sock_, 5000);
    if (!fd.ok()) return 2;
    if (!Answered(*fd, 10000)) return 3;
    orv::ipc::LineReader r(*fd);
    auto ev = r.Next(30000);
    return ev.ok() && ev->find("\"event\":\"state\"") != std::string::npos ? 0 : 4;
  });
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !seen && std::chrono::steady_clock::now() < until;) {
    EXPECT_EQ(Run({"call", "disconnect"}).status, 0);
    int st = 0;
    seen = ::waitpid(desktop, &st, WNOHANG) == desktop;
    if (seen) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (!seen) {
    ::kill(desktop, SIGKILL);
    ADD_FAILURE() << "the desktop user's connection saw no event, status " << ExitOf(desktop);
  }

  ::close(hold[1]);
  EXPECT_EQ(ExitOf(hostile), 0);
  ::close(counted[0]);
  EXPECT_EQ(Stop().status, 0);
  std::ifstream log(dir_ / "data" / "logs" / "orvd.log");
  std::stringstream ss;
  ss << log.rdbuf();
  std::string text = ss.str();
  // One line for the user, not one per refused connection.
  const std::string line = "ipc: user 65534 has 32 connections, refusing more of them";
  auto first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

// Each control connection once cost the engine tasks; under a cap on its tasks (a pids cgroup)
// a flood of clients once ended the engine when a task failed to start, and later left clients
// unserved. The engine must outlive the flood and serve a new client once it is gone.
class OrvdTaskCap : public Orvd {
 protected:
  void TearDown() override {
    if (!cg_.empty()) {
      // Out of the cgroup first so the engine can stop freely; then the empty cgroup goes.
      if (daemon_.pid > 0) WriteFile(kPidsRoot / "cgroup.procs", std::to_string(daemon_.pid));
      if (daemon_.pid > 0) {
        Output o = Stop();
        // What the engine said helps most when it died under the cap.
        if (HasFailure()) std::fprintf(stderr, "orvd (status %d):\n%s\n", o.status, o.err.c_str());
      }
      for (int i = 0; i < 100 && ::rmdir(cg_.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(fs::exists(cg_)) << "cgroup left behind: " << cg_;
    }
    Orvd::TearDown();
  }
  static bool WriteFile(const fs::path& p, const std::string& v) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, v.data(), v.size()) == static_cast<ssize_t>(v.size());
    ::close(fd);
    return ok;
  }
  static long ReadNumber(const fs::path& p) {
    std::ifstream f(p);
    long n = -1;
    f >> n;
    return n;
  }
  bool Alive() {
    int st = 0;
    return ::waitpid(daemon_.pid, &st, WNOHANG) == 0;
  }
  // Opens n connections and holds them; each is given a moment so the engine takes them in turn.
  std::vector<int> OpenClients(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      auto fd = orv::ipc::Dial(sock_, 2000);
      if (fd.ok()) fds.push_back(*fd);
    }
    return fds;
  }
  static void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  static inline const fs::path kPidsRoot = "/sys/fs/cgroup/pids";
  fs::path cg_;
};

TEST_F(OrvdTaskCap, FloodOfClientsUnderTaskCapLeavesEngineServing) {
  fs::path cg = kPidsRoot / ("orvd_e2e_cg15_" + std::to_string(::getpid()));
  if (!fs::exists(kPidsRoot / "cgroup.procs") || ::mkdir(cg.c_str(), 0755) != 0)
    GTEST_SKIP() << "no writable cgroup v1 pids controller at " << kPidsRoot.string() << ": "
                 << std::strerror(errno);
  cg_ = cg;
  if (!fs::exists(cg / "pids.max")) GTEST_SKIP() << "the pids cgroup has no pids.max";

  StartDaemon();
  ASSERT_TRUE(WriteFile(cg / "cgroup.procs", std::to_string(daemon_.pid)));
  // orvd answers on its socket before the engine has started its own tasks (the watchdog
  // among them, which the engine does not survive losing): the count must settle first.
  long base = ReadNumber(cg / "pids.current");
  for (int same = 0, i = 0; same < 5 && i < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = ReadNumber(cg / "pids.current");
    same = now == base ? same + 1 : 0;
    base = now;
  }
  ASSERT_GT(base, 0);
  // No room for a single new task: only the idle ones already there can be had.
  ASSERT_TRUE(WriteFile(cg / "pids.max", std::to_string(base)));

  // Every client sends a request answered at once and one that needs a worker task.
  auto fds = OpenClients(300);
  ASSERT_EQ(fds.size(), 300u);
  const std::string batch =
      "{\"id\":1,\"method\":\"getStatus\"}\n{\"id\":2,\"method\":\"getDaemonInfo\"}\n";
  for (int fd : fds) (void)orv::ipc::WriteAll(fd, batch);  // refused ones may fail
  int status_replies = 0, info_replies = 0, refused = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    orv::ipc::LineReader r(fds[i]);
    bool status = false, info = false;
    while (!(status && info)) {
      auto line = r.Next(20000);
      if (!line.ok()) break;
      auto o = orv::jsonx::ParseObject(*line);
      ASSERT_TRUE(o.ok()) << *line;
      std::string id = orv::jsonx::Str(*o, "id");
      if (id == "1") {
        status = true;
        EXPECT_EQ(orv::jsonx::Str(orv::jsonx::GetObj(*o, "result"), "state"), "disconnected");
      } else if (id == "2") {
        info = true;
        if (orv::jsonx::Has(*o, "error")) {
          ++refused;
          EXPECT_EQ(
              *line,
              R"({"id":2,"error":{"code":"failed","message":"no task could be started for the request"}})");
        }
      }
    }
    status_replies += status ? 1 : 0;
    info_replies += info ? 1 : 0;
    // Up to the bound every client is answered; beyond it, none.
    if (i < 256) {
      EXPECT_TRUE(status && info) << "client " << i;
    } else {
      EXPECT_FALSE(status) << "client " << i;
    }
  }
  EXPECT_EQ(status_replies, 256);
  EXPECT_EQ(info_replies, 256);
  {
    // The kernel counts the task starts it refused: the cap was really met.
    std::string key;
    long hits = 0;
    std::ifstream ev(cg / "pids.events");
    ev >> key >> hits;
    EXPECT_GT(hits, 0) << key << "; " << info_replies - refused << " requests got a worker";
  }
  EXPECT_TRUE(Alive());
  std::string logged;
  {
    std::ifstream log(dir_ / "data" / "logs" / "orvd.log");
    std::stringstream ss;
    ss << log.rdbuf();
    logged = ss.str();
  }
  EXPECT_NE(logged.find("ipc: 256 clients connected, refusing new connections"), std::string::npos)
      << logged.substr(logged.size() > 2000 ? logged.size() - 2000 : 0);
  // A request that found no task is refused, and that is logged.
  if (refused > 0) {
    EXPECT_NE(logged.find("ipc: no task could be started for a request, refusing it"),
              std::string::npos);
  }
  CloseAll(fds);

  // Once the flood is gone, a new client is served.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    auto o = Run({"call", "getStatus"});
    out = o.out + o.err;
    if (o.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto reply = orv::jsonx::ParseObject(out);
  ASSERT_TRUE(reply.ok()) << out;
  EXPECT_EQ(orv::jsonx::Str(orv::jsonx::GetObj(*reply, "result"), "state"), "disconnected");
  EXPECT_TRUE(Alive());
}

// A TCP server on loopback that takes connections and never answers; counts them.
class SilentServer {
 public:
  SilentServer() {
    ls_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    EXPECT_EQ(::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(ls_, 512), 0);
    EXPECT_EQ(::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{ls_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int fd = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lk(mu_);
        fds_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(ls_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s"; }
  size_t Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return fds_.size();
  }
  // Connections the other side has closed.
  size_t ClosedByPeer() {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (int fd : fds_) {
      char buf[4096];
      ssize_t r;
      while ((r = ::read(fd, buf, sizeof buf)) > 0) {
      }
      n += r == 0 || (r < 0 && errno != EAGAIN) ? 1 : 0;
    }
    return n;
  }

 private:
  int ls_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread thread_;
};

void AllowLoopback(const fs::path& dir) {
  fs::create_directories(dir / "data");
  {
    std::ofstream f(dir / "data" / "allowed-hosts.txt");
    f << "127.0.0.1\n";
  }
  ASSERT_EQ(::chmod((dir / "data" / "allowed-hosts.txt").c_str(), 0600), 0);
}

// Sends one request and waits for the reply with its id; the reply, or "" when none came.
std::string Ask(int fd, const std::string& id, const std::string& method, const std::string& params,
                int timeout_ms) {
  std::string line = R"({"id":)" + id + R"(,"method":")" + method + R"(")";
  if (!params.empty()) line += R"(,"params":)" + params;
  if (!orv::ipc::WriteAll(fd, line + "}\n").ok()) return "";
  orv::ipc::LineReader r(fd);
  const std::string want = R"({"id":)" + id + ",";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return "";
    auto got = r.Next(static_cast<int>(left));
    if (!got.ok()) return "";
    if (got->rfind(want, 0) == 0) return *got;
  }
}

// Waits for one byte on fd (a child's report); false after the time.
bool AwaitByte(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, timeout_ms) == 1 && ::read(fd, &c, 1) == 1;
}

// Two users each queued a thousand downloads of a subscription whose server never answers
// and went away: their jobs once stayed queued and ran 16 at a time for hours, and between
// them they held every worker, so root and the desktop user waited half a minute for answers.
TEST_F(Orvd, ClosedClientsJobsGoAndWorkersStayFreeForRootAndNewUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  AllowLoopback(dir_);
  SilentServer silent;
  StartDaemon();
  const std::string req = R"({"id":1,"method":"listServers","params":{"subscriptionUrl":")" +
                          silent.Url() + R"("}})" + "\n";
  std::vector<pid_t> flooders;
  int sent[2], leave[2];
  ASSERT_EQ(::pipe(sent), 0);
  ASSERT_EQ(::pipe(leave), 0);
  for (uid_t uid : {65534u, 65533u}) {
    flooders.push_back(AsUser(uid, [&] {
      ::close(leave[1]);
      std::vector<int> fds;
      for (int i = 0; i < 8; ++i) {
        auto fd = orv::ipc::Dial(sock_, 5000);
        if (!fd.ok()) return 2;
        fds.push_back(*fd);
      }
      std::string batch;
      for (int k = 0; k < 128; ++k) batch += req;
      for (int fd : fds) {
        if (!orv::ipc::WriteAll(fd, batch).ok()) return 3;
      }
      (void)!::write(sent[1], "s", 1);
      char c;
      (void)!::read(leave[0], &c, 1);  // the test says when to go
      return 0;
    }));
  }
  ::close(sent[1]);
  ::close(leave[0]);
  ASSERT_TRUE(AwaitByte(sent[0], 60000));
  ASSERT_TRUE(AwaitByte(sent[0], 60000));
  // Both users' downloads are under way.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       silent.Accepted() < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(silent.Accepted(), 10u);

  // Root and a user with nothing running are answered at once, though both flooders wait.
  auto root_fd = orv::ipc::Dial(sock_, 5000);
  ASSERT_TRUE(root_fd.ok());
  auto started = std::chrono::steady_clock::now();
  std::string info = Ask(*root_fd, "7", "getDaemonInfo", "", 5000);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(info.find("\"result\""), std::string::npos)
      << "root waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms: " << info;
  pid_t third = AsUser(65532, [&] {
    auto fd = orv::ipc::Dial(sock_, 5000);
    if (!fd.ok()) return 2;
    return Ask(*fd, "8", "getSettings", "", 5000).find("\"result\"") != std::string::npos ? 0 : 3;
  });
  EXPECT_EQ(ExitOf(third), 0) << "the third user's getSettings waited more than 5 s";

  // The flooders go: their running downloads end, and their queued ones never start.
  ::close(leave[1]);
  for (pid_t pid : flooders) EXPECT_EQ(ExitOf(pid), 0);
  size_t accepted = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    accepted = silent.Accepted();
    if (silent.ClosedByPeer() == accepted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(silent.ClosedByPeer(), accepted) << "downloads nobody waits for still run";
  // A queued job would start within a moment of a worker coming free; none does.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(silent.Accepted(), accepted);
  EXPECT_NE(Ask(*root_fd, "9", "getDaemonInfo", "", 5000).find("\"result\""), std::string::npos);
  ::close(*root_fd);
  ::close(sent[0]);
  EXPECT_EQ(Stop().status, 0);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One user wrote 2,048 small setLabels over 32 connections at once and kept the queue full:
// the requests that change the engine ran one at a time for every client in arrival order, so
// root's and the desktop user's disconnect waited behind all of them.
TEST_F(Orvd, OneUsersStateChangesDoNotHoldBackOthersDisconnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  StartDaemon();
  // The flooder reports the moment each of its requests was answered.
  int sent[2], leave[2], ticks[2];
  ASSERT_EQ(::pipe(sent), 0);
  ASSERT_EQ(::pipe(leave), 0);
  ASSERT_EQ(::pipe2(ticks, O_CLOEXEC), 0);
  pid_t flooder = AsUser(65534, [&] {
    ::close(leave[1]);
    ::close(ticks[0]);
    ::fcntl(leave[0], F_SETFL, O_NONBLOCK);
    std::vector<int> fds;
    std::vector<std::string> pending(32);
    for (int i = 0; i < 32; ++i) {
      auto fd = orv::ipc::Dial(sock_, 5000);
      if (!fd.ok()) return 2;
      ::fcntl(*fd, F_SETFL, O_NONBLOCK);
      fds.push_back(*fd);
    }
    long n = 0;
    auto one = [&] {
      ++n;
      return R"({"id":)" + std::to_string(n) +
             R"(,"method":"setLabels","params":{"labels":{"n":")" + std::to_string(n) + "\"}}}\n";
    };
    for (int i = 0; i < 32; ++i) {
      std::string batch;
      for (int k = 0; k < 64; ++k) batch += one();
      if (!orv::ipc::WriteAll(fds[static_cast<size_t>(i)], batch).ok()) return 3;
    }
    (void)!::write(sent[1], "s", 1);
    // Every refused or answered request is sent again at once, until the test says stop.
    for (;;) {
      char c;
      if (::read(leave[0], &c, 1) == 0) return 0;
      std::vector<pollfd> ps;
      for (int fd : fds) ps.push_back({fd, POLLIN, 0});
      ::poll(ps.data(), ps.size(), 100);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(ps[i].revents & POLLIN)) continue;
        char buf[65536];
        ssize_t r = ::read(fds[i], buf, sizeof buf);
        if (r <= 0) continue;
        std::string& acc = pending[i];
        acc.append(buf, static_cast<size_t>(r));
        std::string again;
        for (size_t nl; (nl = acc.find('\n')) != std::string::npos; acc.erase(0, nl + 1)) {
          if (acc.compare(0, 6, R"({"id":)") != 0) continue;
          again += one();
          if (acc.find("\"result\"") < nl) {
            const int64_t at = NowNs();
            (void)!::write(ticks[1], &at, sizeof at);
          }
        }
        (void)orv::ipc::WriteAll(fds[i], again);
      }
    }
  });
  ::close(sent[1]);
  ::close(leave[0]);
  ::close(ticks[1]);
  std::mutex mu;
  std::vector<int64_t> done;
  std::thread drain([&] {
    int64_t at;
    while (::read(ticks[0], &at, sizeof at) == sizeof at) {
      std::lock_guard<std::mutex> lk(mu);
      done.push_back(at);
    }
  });
  auto answered_between = [&](int64_t from, int64_t to) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count_if(done.begin(), done.end(), [&](int64_t t) { return t > from && t < to; });
  };
  auto answered = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return done.size();
  };
  ASSERT_TRUE(AwaitByte(sent[0], 60000));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       answered() < 50 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(answered(), 50u) << "the flood did not get going";

  // Root's disconnect runs next; the desktop user's after at most the flood's running one.
  // Before, it waited behind the whole queue of 2,048. What the flooder was answered meanwhile
  // also counts the moment the loop took to read the request, replies the flooder read late and,
  // on a loaded machine, the time the asking process waited for a core: a small share of the
  // queue, not all of it.
  constexpr long kSlack = 32 * 64 / 8;
  auto fd = orv::ipc::Dial(sock_, 5000);
  ASSERT_TRUE(fd.ok());
  int64_t from = NowNs();
  std::string got = Ask(*fd, "5", "disconnect", "", 60000);
  int64_t to = NowNs();
  EXPECT_EQ(got, R"({"id":5,"result":null})");
  EXPECT_LE(answered_between(from, to), kSlack)
      << "root's disconnect waited behind them: " << (to - from) / 1000000 << " ms, "
      << answered_between(from - 1000000000, from) << " answered in the second before";
  ::close(*fd);
  int asked[2], replied[2];
  ASSERT_EQ(::pipe(asked), 0);
  ASSERT_EQ(::pipe(replied), 0);
  pid_t desktop = AsUser(65533, [&] {
    auto d = orv::ipc::Dial(sock_, 5000);
    if (!d.ok()) return 2;
    const int64_t at = NowNs();
    (void)!::write(asked[1], &at, sizeof at);
    std::string r = Ask(*d, "6", "disconnect", "", 60000);
    const int64_t back = NowNs();
    (void)!::write(replied[1], &back, sizeof back);
    return r == R"({"id":6,"result":null})" ? 0 : 3;
  });
  ::close(asked[1]);
  ::close(replied[1]);
  ASSERT_EQ(::read(asked[0], &from, sizeof from), static_cast<ssize_t>(sizeof from));
  ASSERT_EQ(::read(replied[0], &to, sizeof to), static_cast<ssize_t>(sizeof to));
  EXPECT_EQ(ExitOf(desktop), 0);
  EXPECT_LE(answered_between(from, to), kSlack)
      << "the desktop user's disconnect waited behind them";

  ::close(leave[1]);
  EXPECT_EQ(ExitOf(flooder), 0);
  drain.join();
  for (int p : {sent[0], asked[0], replied[0], ticks[0]}) ::close(p);
  const Output stopped = Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err.substr(0, 6000);
}

// Seven users (one person with subordinate uid ranges can be seven) holding 32 idle
// connections each took every place users other than root share, and the desktop user's
// program got "Connection reset by peer".
TEST_F(Orvd, UsersHoldingManyConnectionsLeaveANewUserItsFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  StartDaemon();
  int done[2], hold[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> holders;
  int held = 0;
  for (uid_t uid = 65500; uid < 65507; ++uid) {
    holders.push_back(AsUser(uid, [&] {
      ::close(hold[1]);
      std::vector<int> fds;
      for (int i = 0; i < 32; ++i) {
        auto fd = orv::ipc::Dial(sock_, 5000);
        if (fd.ok() && Answered(*fd, 5000)) fds.push_back(*fd);
      }
      char n = static_cast<char>(fds.size());
      (void)!::write(done[1], &n, 1);
      (void)!::read(hold[0], &n, 1);
      return 0;
    }));
    pollfd p{done[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1);
    char n = 0;
    ASSERT_EQ(::read(done[0], &n, 1), 1);
    held += n;
  }
  EXPECT_GE(held, 190);  // they hold most of the places
  pid_t newcomer = AsUser(65507, [&] {
    auto fd = orv::ipc::Dial(sock_, 5000);
    return fd.ok() && Answered(*fd, 10000) ? 0 : 2;
  });
  EXPECT_EQ(ExitOf(newcomer), 0) << "a user with no connection was refused its first";
  EXPECT_EQ(Run({"call", "getStatus"}).status, 0);
  ::close(hold[1]);
  for (pid_t pid : holders) EXPECT_EQ(ExitOf(pid), 0);
  ::close(done[0]);
  EXPECT_EQ(Stop().status, 0);
}

// Processor time of process pid (user and system) in seconds.
double ProcessSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LogText(const fs::path& dir, const std::string& name = "orvd.log") {
  std::ifstream log(dir / "data" / "logs" / name);
  std::stringstream ss;
  ss << log.rdbuf();
  return ss.str();
}

// Fourteen clients of one user sending ~900 KB getDaemonInfo and setSettings lines, each
// waiting for its reply, held the idle engine near two cores, and its watchdog restarted the
// service after four busy ticks; the user could do it again every minute. The watchdog runs on
// a one-second tick here.
TEST_F(Orvd, OneUsersHeavyRequestsDoNotTripTheWatchdog) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
#if defined(__SANITIZE_THREAD__)
  // Instrumented, the engine's own work between requests costs many times what it does in a
  // user's build, so a CPU threshold says nothing about the engine there.
  GTEST_SKIP() << "CPU use under ThreadSanitizer is not the engine's";
#endif
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  env_.push_back("ORVD_TEST_WATCHDOG_TICK_MS=1000");
  // A loaded test machine gives the engine less than the two cores a user's machine did, so
  // the busy level is lowered to what it does give: the load must not count at all.
  env_.push_back("ORVD_TEST_WATCHDOG_BUSY_CORES=0.5");
  StartDaemon();
  // The engine's own start-up (files copied, a sanitizer build's first steps) is done first:
  // that is the engine's own work and could count on so low a level.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    const double a = ProcessSeconds(daemon_.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (ProcessSeconds(daemon_.pid) - a < 0.2) break;
  }
  std::string pad;
  for (int i = 0; pad.size() < 890000; ++i) pad += R"({"k":)" + std::to_string(i) + "},";
  pad.pop_back();
  const std::string info = R"({"id":1,"method":"getDaemonInfo","params":{"pad":[)" + pad + "]}}\n";
  std::string names;
  for (int i = 0; names.size() < 860000; ++i) {
    names += "\"d" + std::to_string(i) + ".example.com\",";
  }
  names.pop_back();
  const std::string save = R"({"id":2,"method":"setSettings","params":{"settings":{"version":1,)"
                           R"("routing":{"directList":[)" +
                           names + "]}}}}\n";
  int leave[2];
  ASSERT_EQ(::pipe(leave), 0);
  pid_t user = AsUser(65534, [&] {
    ::close(leave[1]);
    std::vector<std::thread> clients;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    for (int i = 0; i < 14; ++i) {
      clients.emplace_back([&, i] {
        auto fd = orv::ipc::Dial(sock_, 5000);
        if (!fd.ok()) return;
        orv::ipc::LineReader r(*fd, 8 << 20);
        const std::string& line = i % 2 == 0 ? info : save;
        while (!stop) {
          if (!orv::ipc::WriteAll(*fd, line).ok()) break;
          for (;;) {
            auto got = r.Next(30000);
            if (!got.ok()) return;
            if (got->rfind(R"({"id":)", 0) == 0) break;
          }
          ++answered;
        }
        ::close(*fd);
      });
    }
    char c;
    (void)!::read(leave[0], &c, 1);
    stop = true;
    for (auto& t : clients) t.join();
    return std::min(answered.load(), 100);  // how many were answered, as far as it shows
  });
  ::close(leave[0]);
  // Twenty ticks of load: five times what trips the watchdog.
  const double cpu_before = ProcessSeconds(daemon_.pid);
  const auto started = std::chrono::steady_clock::now();
  bool alive = true;
  while (alive && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    int st = 0;
    if (::waitpid(daemon_.pid, &st, WNOHANG) == daemon_.pid) {
      alive = false;
      std::string dump;
      for (const auto& e : fs::directory_iterator(dir_ / "data" / "logs")) {
        if (e.path().filename().string().rfind("watchdog-", 0) == 0)
          dump = LogText(dir_, e.path().filename().string());
      }
      EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 3)
          << "the watchdog restarted the engine: " << dump.substr(0, 6000);
      daemon_.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (alive) {
    std::printf("engine under the load: %.2f cores\n",
                (ProcessSeconds(daemon_.pid) - cpu_before) / secs);
  }
  ::close(leave[1]);
  const int answered = ExitOf(user);
  std::printf("requests answered: %d\n", answered);
  EXPECT_GT(answered, 0) << "the load never ran";
  EXPECT_TRUE(alive) << LogText(dir_).substr(0, 4000);
  if (alive) {
    EXPECT_EQ(Stop().status, 0);
  }
  EXPECT_EQ(LogText(dir_).find("watchdog:"), std::string::npos);
}

// 110,000 refused connects of one user once took two seconds and filled orvd.log.1 to .3:
// what the log held before was rotated away.
TEST_F(Orvd, FloodOfRefusedRequestsLeavesTheLogAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  StartDaemon();
  const std::string before = "I ipc: listening on " + sock_;
  ASSERT_NE(LogText(dir_).find(before), std::string::npos);
  constexpr int kRequests = 100000;
  pid_t user = AsUser(65534, [&] {
    auto fd = orv::ipc::Dial(sock_, 5000);
    if (!fd.ok()) return 2;
    const std::string req =
        R"({"id":1,"method":"connect","params":{"subscriptionUrl":"http://192.0.2.1/s"}})"
        "\n";
    orv::ipc::LineReader r(*fd);
    int sent = 0, refused = 0;
    // Sixteen at a time, as many as one user may have waiting.
    for (; sent < orv::ipc::kMaxOrderedPerUser; ++sent) {
      if (!orv::ipc::WriteAll(*fd, req).ok()) return 3;
    }
    for (int got = 0; got < kRequests;) {
      auto line = r.Next(30000);
      if (!line.ok()) return 4;
      if (line->rfind(R"({"id":)", 0) != 0) continue;
      ++got;
      refused += line->find("\"forbidden\"") != std::string::npos ? 1 : 0;
      if (sent < kRequests) {
        if (!orv::ipc::WriteAll(*fd, req).ok()) return 3;
        ++sent;
      }
    }
    return refused == kRequests ? 0 : 5;
  });
  EXPECT_EQ(ExitOf(user), 0);
  // The counts of what was left out follow once each second is over.
  std::string text;
  long long left_out = 0;
  size_t lines = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    text = LogText(dir_);
    left_out = 0;
    const std::regex count(R"(log: (\d+) more refusals of user 65534)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), count);
         it != std::sregex_iterator(); ++it) {
      left_out += std::stoll((*it)[1]);
    }
    lines = 0;
    for (size_t at = 0;
         (at = text.find("refused a subscription on host 192.0.2.1", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    if (static_cast<long long>(lines) + left_out >= kRequests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(text.find(before), std::string::npos) << "the log was rotated away";
  EXPECT_FALSE(fs::exists(dir_ / "data" / "logs" / "orvd.log.1"));
  // Every refusal is either in the log or in a count.
  EXPECT_EQ(static_cast<long long>(lines) + left_out, kRequests) << lines << " + " << left_out;
  EXPECT_LT(lines, 2000u);
  EXPECT_EQ(Stop().status, 0);
}

}  // namespace

// A run of the update step killed during its copy of a large package left its folder under
// "updates" for good: every later run made a new one beside it. Each run now starts by
// removing what earlier runs left, and touches nothing else there.
TEST_F(Orvd, InstallUpdateRemovesWhatKilledRunsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "the update step runs as root only";
  const fs::path updates = dir_ / "data" / "updates";
  fs::create_directories(updates);
  fs::permissions(dir_ / "data", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace);
  for (const char* stale : {"install-Ab12Cd", "install-zz9Yx8"}) {
    fs::create_directories(updates / stale);
    std::ofstream(updates / stale / "package.deb") << std::string(1 << 20, 'x');
  }
  std::ofstream(updates / "notes.txt") << "not a copy";
  std::ofstream(dir_ / "package.deb") << "not a package";
  std::ofstream(dir_ / "package.minisig") << "not a signature";
  auto env = env_;
  env.push_back("ORVD_TEST_UPDATE_PUBKEY=bm90IGEga2V5");
  auto o = Wait(Spawn(
      {"install-update", (dir_ / "package.deb").string(), (dir_ / "package.minisig").string()},
      env));
  EXPECT_EQ(o.status, 1) << o.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(updates)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}
