#include "engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ipc/ipc.h"
#include "xcore/xcore.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using jsonx::Value;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Events as the socket server would see them, in order.
class Events {
 public:
  void Push(std::string_view ev, const Value& data) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::string(ev) + " " + jsonx::Marshal(data));
    cv_.notify_all();
  }
  // Waits until an event line containing needle arrives (from the start); true when it did.
  bool WaitFor(const std::string& needle, int count = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return Count(needle) >= count; });
  }
  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  int CountLocked(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu_);
    return Count(needle);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A stand-in for the tunnel builders: a list of two servers, builds that succeed, and a
// gate that holds the download until released.
struct FakeTunnel : std::enable_shared_from_this<FakeTunnel> {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int fetches = 0;
  int builds = 0;
  int teardowns = 0;
  Error fail;
  bool failing = false;
  int servers = 2;
  // The cores as the statistics loop sees them, and what a soft restart does.
  std::atomic<bool> alive{true};
  int restarts = 0;
  std::vector<int> restartedOn;  // server index of each restart
  std::vector<std::vector<std::string>> builtDirect, restartedDirect;  // the direct list run
  std::function<Status(int restart)> onRestart;  // the restart's outcome; empty: success
  std::function<void()> duringBuild;             // runs inside each build

  // The hooks keep the stand-in alive: superseded launches may still run after a test.
  Hooks MakeHooks() {
    auto self = shared_from_this();
    Hooks h;
    h.fetch = [this, self](const std::string&, int64_t) -> Result<jsonx::Array> {
      std::unique_lock<std::mutex> lk(mu);
      ++fetches;
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return !hold; });
      if (failing) return fail;
      jsonx::Array list = jsonx::MakeArr();
      for (int i = 0; i < servers; ++i) {
        list->push_back(Value(jsonx::ObjOf({{"remarks", std::string(1, char('a' + i))}})));
      }
      return list;
    };
    h.restart = [this, self](int index, const settings::Settings& s) {
      std::lock_guard<std::mutex> lk(mu);
      ++restarts;
      restartedOn.push_back(index);
      restartedDirect.push_back(s.DirectList);
      return onRestart ? onRestart(restarts) : OkStatus();
    };
    h.coresRunning = [this, self] { return alive.load(); };
    h.hasNetwork = [] { return true; };
    h.build = [this, self](int, const settings::Settings& s) {
      if (duringBuild) duringBuild();
      std::lock_guard<std::mutex> lk(mu);
      ++builds;
      builtDirect.push_back(s.DirectList);
      return OkStatus();
    };
    h.teardown = [this, self] {
      std::lock_guard<std::mutex> lk(mu);
      ++teardowns;
    };
    return h;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("engine_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Keep the host's real resolv.conf out of reach of the DNS guard.
    ::setenv("ORVD_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (eng_) eng_->Shutdown();
    eng_.reset();
    fs::remove_all(dir_);
  }
  void Make(Hooks hooks = {}) {
    // The watcher's probe aims at public resolvers: tests keep it off.
    hooks.noWatcher = true;
    auto allowlist = allow::NewWithHosts({"sub.example.com", "mirror.example.com"}, "", nullptr);
    eng_ = Engine::New(
        dir_.string(), allowlist,
        [ev = events_](std::string_view e, const Value& d) { ev->Push(e, d); }, "",
        std::move(hooks));
  }
  Result<Value> Call(const std::string& method, const std::string& params = "{}") {
    auto p = jsonx::ParseObject(params);
    EXPECT_TRUE(p.ok()) << params;
    return eng_->Handle(method, *p);
  }
  std::string StatusField(const std::string& key) {
    auto r = Call("getStatus");
    return jsonx::Text(jsonx::Get(jsonx::Obj(*r), key));
  }

  fs::path dir_;
  std::shared_ptr<Engine> eng_;
  // Shared with the engine's emitter: a late task of a finished test may still emit.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(EngineTest, MethodTableErrors) {
  Make();
  struct Case {
    std::string method, params, code, message;
  } cases[] = {
      {"setSettings", "{}", "bad_request", "settings is required"},
      {"setSettings", R"({"settings":[1]})", "bad_request", "settings is required"},
      {"connect", "{}", "bad_request", "subscriptionUrl is required"},
      {"connect", R"({"subscriptionUrl":"   "})", "bad_request", "subscriptionUrl is required"},
      {"connect", R"({"subscriptionUrl":null,"engine":"other"})", "bad_request",
       "subscriptionUrl is required"},
      {"connect", R"({"subscriptionUrl":"https://evil.example.net/s"})", "forbidden",
       "subscription host is not allowed"},
      {"connect", R"({"subscriptionUrl":"https://sub.example.com/s","engine":"other"})",
       "unsupported", "engine \"other\" is not supported"},
      {"resume", "{}", "failed", "Нет сохранённой подписки"},
      {"setLabels", "{}", "bad_request", "labels is required"},
      {"setLabels", R"({"labels":"x"})", "bad_request", "labels is required"},
      {"setRescue", R"({"subMirror":"https://evil.example.net/m"})", "forbidden",
       "subMirror host is not allowed"},
      {"setRescue", R"({"subMirror":"https://mirror.example.com/m","backupSub":"http://x.test/"})",
       "forbidden", "backupSub host is not allowed"},
      {"openSystemSetting", R"({"any":1})", "unsupported",
       "openSystemSetting is not available on desktop"},
      {"GetStatus", "{}", "unknown_method", "unknown method \"GetStatus\""},
      {"bad\"name\n", "{}", "unknown_method", "unknown method \"bad\\\"name\\n\""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.params);
    ASSERT_FALSE(r.ok()) << c.method << " " << c.params;
    EXPECT_EQ(r.error().code(), c.code) << c.method << " " << c.params;
    EXPECT_EQ(r.error().message(), c.message) << c.method << " " << c.params;
  }
  // Nothing was saved by any refused request.
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_EQ(events_->All().size(), 0u);
}

TEST_F(EngineTest, StubsAndRecords) {
  Make();
  struct Case {
    std::string method, want;
  } cases[] = {
      {"listApps", R"({"apps":[]})"},
      {"getAppIcons", R"({"icons":{}})"},
      {"requestAddTile", R"({"result":"unsupported"})"},
      {"requestNotifications", R"({"granted":true})"},
      {"getStatus",
       R"({"activeIndex":0,"error":null,"foreignVpn":{"active":false,"appLabel":null},"mode":"main","notificationsGranted":true,"state":"disconnected"})"},
      {"pause", "null"},
      {"disconnect", "null"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method);
    ASSERT_TRUE(r.ok()) << c.method;
    EXPECT_EQ(jsonx::Marshal(*r), c.want) << c.method;
  }
  auto info = jsonx::Obj(*Call("getDaemonInfo"));
  EXPECT_EQ(jsonx::Str(info, "os"), "linux");
  EXPECT_EQ(jsonx::Str(info, "arch"), "amd64");
  EXPECT_EQ(jsonx::Str(info, "dataDir"), dir_.string());
  EXPECT_EQ(jsonx::Str(info, "core"), xcore::Version());
  EXPECT_EQ(jsonx::Marshal(jsonx::Get(info, "allowedHosts")),
            R"(["sub.example.com","mirror.example.com"])");
  EXPECT_EQ(jsonx::Str(info, "hwid").rfind("orvantide-", 0), 0u);
  auto caps = jsonx::GetObj(jsonx::Obj(*Call("getSettings")), "capabilities");
  EXPECT_EQ(
      jsonx::Marshal(Value(caps)),
      R"({"alwaysOnHint":false,"appIcons":false,"bootAutoConnect":true,"customDns":true,"ipv6Toggle":true,"mtu":true,"perApp":false,"quickTile":false,"quickTileRequest":false})");
}

// The page names the engine's methods it may call (its plugin table) and the browser tests
// answer some of them from a fake: both must name methods the engine's table has, and the
// page must list every method of the table but the one only the desktop program calls.
TEST(MethodTable, PageAndBrowserFakeNameTheEngineMethods) {
  std::set<std::string> engine;
  for (const auto& m : Engine::Methods()) {
    EXPECT_TRUE(engine.insert(std::string(m.name)).second) << "twice: " << m.name;
  }
  const fs::path top = ORV_SOURCE_DIR;
  std::string plugins = ReadFile(top / "web/src/platform/plugins.ts");
  std::smatch block;
  ASSERT_TRUE(std::regex_search(plugins, block, std::regex(R"(\bVpn:\s*\[([^\]]*)\])")))
      << "no Vpn list in plugins.ts";
  std::set<std::string> page;
  std::string list = block[1].str();
  std::regex quoted(R"('([A-Za-z]+)')");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    page.insert((*it)[1].str());
  }
  ASSERT_FALSE(page.empty());
  for (const auto& m : page) EXPECT_TRUE(engine.count(m)) << "the page calls " << m;
  for (const auto& m : engine) {
    if (m != "getDaemonInfo") {
      EXPECT_TRUE(page.count(m)) << "the page does not list " << m;
    }
  }
  std::string fake = ReadFile(top / "web/tests/browser/fake-desktop.js");
  std::regex answered(R"('Vpn\.([A-Za-z]+)')");
  int n = 0;
  for (auto it = std::sregex_iterator(fake.begin(), fake.end(), answered);
       it != std::sregex_iterator(); ++it, ++n) {
    EXPECT_TRUE(engine.count((*it)[1].str())) << "the fake answers Vpn." << (*it)[1].str();
  }
  EXPECT_GT(n, 0) << "no Vpn answers in fake-desktop.js";
  // Every row runs where it says; unknown names run on a worker and fail there.
  EXPECT_EQ(Engine::Lane("getStatus"), ipc::Lane::kQuick);
  EXPECT_EQ(Engine::Lane("connect"), ipc::Lane::kOrdered);
  EXPECT_EQ(Engine::Lane("listServers"), ipc::Lane::kWorker);
  EXPECT_EQ(Engine::Lane("GetStatus"), ipc::Lane::kWorker);
}

TEST_F(EngineTest, PersistedRecordKeyOrderAndOmissions) {
  persisted p;
  EXPECT_EQ(p.Encode(), R"({"index":0,"wanted":false,"paused":false})");
  p.Sub = "https://sub.example.com/s";
  p.SubMode = "main";
  p.Index = 3;
  p.Pinned = true;
  p.Wanted = true;
  p.Boot = 1700000000;
  p.RescueMirror = "m";
  p.RescueBackup = "b";
  p.Labels = R"({"a":"<&>"})";
  std::string text = p.Encode();
  EXPECT_EQ(
      text,
      R"({"sub":"https://sub.example.com/s","subMode":"main","index":3,"pinned":true,"wanted":true,"paused":false,"boot":1700000000,"rescueMirror":"m","rescueBackup":"b","labels":{"a":"<&>"}})");
  persisted back = persisted::Decode(text);
  EXPECT_EQ(back.Encode(), text);
  EXPECT_EQ(persisted::Decode("not json").Encode(), persisted{}.Encode());
}

TEST_F(EngineTest, LabelsRescueAndSettingsAreSaved) {
  Make();
  ASSERT_TRUE(Call("setLabels", R"({"labels":{"connect":"Подключить","n":1.50}})").ok());
  ASSERT_TRUE(
      Call(
          "setRescue",
          R"({"subMirror":" https://mirror.example.com/m ","backupSub":"https://sub.example.com/b"})")
          .ok());
  auto saved = persisted::Decode(ReadFile(dir_ / "state.json"));
  EXPECT_EQ(saved.Labels, R"({"connect":"Подключить","n":1.50})");
  EXPECT_EQ(saved.RescueMirror, "https://mirror.example.com/m");
  EXPECT_EQ(saved.RescueBackup, "https://sub.example.com/b");
  struct stat stt {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &stt), 0);
  EXPECT_EQ(stt.st_mode & 0777, 0600u);

  // An empty value clears, an absent or null key keeps.
  ASSERT_TRUE(Call("setRescue", R"({"subMirror":"","backupSub":null})").ok());
  saved = persisted::Decode(ReadFile(dir_ / "state.json"));
  EXPECT_EQ(saved.RescueMirror, "");
  EXPECT_EQ(saved.RescueBackup, "https://sub.example.com/b");
  // A refused pair saves neither.
  ASSERT_FALSE(
      Call("setRescue",
           R"({"subMirror":"https://mirror.example.com/x","backupSub":"https://no.test/"})")
          .ok());
  EXPECT_EQ(persisted::Decode(ReadFile(dir_ / "state.json")).RescueMirror, "");

  auto r = Call("setSettings", R"({"settings":{"version":1,"advanced":{"mtu":1400}}})");
  ASSERT_TRUE(r.ok());
  auto o = jsonx::Obj(*r);
  EXPECT_EQ(jsonx::Str(o, "applied"), "none");
  EXPECT_FALSE(jsonx::Bool(o, "willReconnect", true));
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(eng_->loadSettings()->Mtu, 1400);
}

// getStatus answers on the socket's loop, so it must not wait for the disk: here the write of
// "state.json" is held at the open of its temporary file (a fanotify permission check stands
// in for a slow disk) while the status is asked for.
TEST_F(EngineTest, StatusDoesNotWaitForTheSavedWishToReachTheDisk) {
  Make();
  int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fan < 0) GTEST_SKIP() << "no fanotify permission checks here: " << std::strerror(errno);
  ASSERT_EQ(::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            dir_.c_str()),
            0)
      << std::strerror(errno);
  std::atomic<bool> held{false}, release{false}, stop{false};
  std::thread checker([&] {
    while (!stop) {
      pollfd p{fan, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = ::read(fan, buf, sizeof buf);
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n);
           m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;
        std::error_code ec;
        auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(m->fd), ec).filename();
        if (!held && name.string().rfind(".state.json.tmp", 0) == 0) {
          held = true;
          for (int i = 0; i < 2000 && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        fanotify_response r{m->fd, FAN_ALLOW};
        (void)!::write(fan, &r, sizeof r);
        ::close(m->fd);
      }
    }
  });
  std::thread writer([&] { EXPECT_TRUE(Call("setLabels", R"({"labels":{"0":"Один"}})").ok()); });
  for (int i = 0; i < 1000 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool write_held = held.load();
  auto status = std::async(std::launch::async, [&] { return StatusField("state"); });
  const bool answered = status.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release = true;
  writer.join();
  stop = true;
  checker.join();
  ::close(fan);
  ASSERT_TRUE(write_held) << "the write of state.json never reached its open";
  EXPECT_TRUE(answered) << "getStatus waited for state.json to be written";
  EXPECT_EQ(status.get(), "disconnected");
  EXPECT_NE(ReadFile(dir_ / "state.json").find("Один"), std::string::npos);
}

TEST_F(EngineTest, RestoresPausedWishWithoutEvent) {
  {
    std::ofstream f(dir_ / "state.json");
    f << R"({"sub":"https://sub.example.com/s","index":3,"wanted":true,"paused":true})";
  }
  auto tp = std::make_shared<FakeTunnel>();
  FakeTunnel& t = *tp;
  Make(t.MakeHooks());
  eng_->Start();
  EXPECT_EQ(StatusField("state"), "paused");
  EXPECT_EQ(StatusField("activeIndex"), "3");
  EXPECT_EQ(events_->All().size(), 0u);
  ASSERT_TRUE(Call("resume").ok());
  EXPECT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  EXPECT_FALSE(eng_->snapshotState().Paused);
}

TEST_F(EngineTest, RestoreReconnectsOnlyInTheSameBoot) {
  for (bool same : {false, true}) {
    int64_t boot = platform::BootTime() - (same ? 0 : 500);
    {
      std::ofstream f(dir_ / "state.json");
      f << R"({"sub":"https://sub.example.com/s","index":1,"wanted":true,"paused":false,"boot":)"
        << boot << "}";
    }
    auto tp = std::make_shared<FakeTunnel>();
    FakeTunnel& t = *tp;
    Make(t.MakeHooks());
    eng_->Start();
    if (same) {
      EXPECT_TRUE(events_->WaitFor(
          "\"activeIndex\":1,\"error\":null,\"mode\":\"main\",\"state\":\"connected\""));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(StatusField("state"), "disconnected");
      EXPECT_EQ(t.fetches, 0);
    }
    eng_->Shutdown();
    // Shutdown leaves the wish alone so that a restart in the same boot reconnects.
    EXPECT_TRUE(persisted::Decode(ReadFile(dir_ / "state.json")).Wanted);
    eng_.reset();
  }
}

TEST_F(EngineTest, DuplicateConnectDuringLaunchIsDropped) {
  auto tp = std::make_shared<FakeTunnel>();
  FakeTunnel& t = *tp;
  t.hold = true;
  Make(t.MakeHooks());
  const std::string req = R"({"subscriptionUrl":"https://sub.example.com/s","index":1})";
  ASSERT_TRUE(Call("connect", req).ok());
  ASSERT_TRUE(Call("connect", req).ok());
  EXPECT_EQ(events_->CountLocked("\"state\":\"connecting\""), 1);
  // Another index supersedes the launch in progress.
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s","index":0})").ok());
  EXPECT_EQ(events_->CountLocked("\"state\":\"connecting\""), 2);
  t.Release();
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events_->CountLocked("\"state\":\"connected\""), 1);
  EXPECT_EQ(StatusField("activeIndex"), "0");
  auto saved = eng_->snapshotState();
  EXPECT_TRUE(saved.Wanted);
  EXPECT_TRUE(saved.Pinned);
  EXPECT_EQ(saved.Index, 0);
}

// Pipelined connect and disconnect requests once left the engine "connected" with
// "wanted": false saved (and the tunnel down after a restart): each request saved its wish
// and raised the generation in two steps. Whatever order they run in, the running state
// and "state.json" must end agreeing on the request that came last.
TEST_F(EngineTest, PipelinedConnectDisconnectAgreeWithTheSavedWish) {
  auto tp = std::make_shared<FakeTunnel>();
  Make(tp->MakeHooks());
  auto server = ipc::Server::New(
      [e = eng_](const std::string& m, const jsonx::Object& p) { return e->Handle(m, p); },
      [](std::string_view) {}, Engine::Lane);
  const std::string sock = (dir_ / "s.sock").string();
  auto ln = server->Listen(sock);
  ASSERT_TRUE(ln.ok());
  std::thread serve([&] { (void)server->Serve(*ln); });
  int fd = *ipc::Dial(sock);
  ipc::LineReader r(fd);
  const std::string connect =
      R"({"id":1,"method":"connect","params":{"subscriptionUrl":"https://sub.example.com/s"}})";
  const std::string disconnect = R"({"id":2,"method":"disconnect"})";
  for (int round = 0; round < 4; ++round) {
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += connect + "\n" + disconnect + "\n";
    if (round % 2 == 1) batch += connect + "\n";  // odd rounds end on a connect
    ASSERT_TRUE(ipc::WriteAll(fd, batch).ok());
    for (int i = 0; i < 400 + round % 2; ++i) ASSERT_TRUE(r.Next(10000).ok()) << round;
    // Settled: no launch in progress and the same state twice in a row.
    std::string state, last;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state = StatusField("state");
      if (state == last && state != "connecting") break;
      last = state;
    }
    bool wanted = persisted::Decode(ReadFile(dir_ / "state.json")).Wanted;
    EXPECT_EQ(wanted, state == "connected") << "round " << round << ": " << state;
    EXPECT_TRUE(state == "connected" || state == "disconnected") << state;
  }
  ::close(fd);
  server->Close();
  serve.join();
}

TEST_F(EngineTest, PauseResumeDisconnect) {
  auto tp = std::make_shared<FakeTunnel>();
  FakeTunnel& t = *tp;
  Make(t.MakeHooks());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  ASSERT_TRUE(Call("pause").ok());
  EXPECT_EQ(StatusField("state"), "paused");
  auto saved = eng_->snapshotState();
  EXPECT_TRUE(saved.Wanted && saved.Paused);
  ASSERT_TRUE(Call("resume").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\"", 2));
  ASSERT_TRUE(Call("disconnect").ok());
  // One "disconnected" at once and one after the teardown.
  ASSERT_TRUE(events_->WaitFor("\"state\":\"disconnected\"", 2));
  EXPECT_FALSE(eng_->snapshotState().Wanted);
  // Pausing with nothing up changes nothing.
  size_t before = events_->All().size();
  ASSERT_TRUE(Call("pause").ok());
  EXPECT_EQ(events_->All().size(), before);
}

TEST_F(EngineTest, FinalFailureDropsTheWish) {
  auto tp = std::make_shared<FakeTunnel>();
  FakeTunnel& t = *tp;
  t.failing = true;
  t.fail = Error("Подписка не найдена");
  Make(t.MakeHooks());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"disconnected\""));
  auto all = events_->All();
  ASSERT_GE(all.size(), 3u);
  EXPECT_NE(all[1].find("\"state\":\"error\""), std::string::npos);
  EXPECT_NE(all[2].find("\"state\":\"disconnected\""), std::string::npos);
  EXPECT_FALSE(eng_->snapshotState().Wanted);
}

TEST_F(EngineTest, HealthAndStateEvents) {
  Make();
  eng_->emitHealth("core-down", "");
  eng_->setState("disconnected", "");
  eng_->setState("disconnected", "");
  auto all = events_->All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], R"(health {"activeIndex":0,"detail":null,"event":"core-down"})");
  EXPECT_EQ(all[1], all[2]);
}

// The health notices in order, as "event detail".
std::vector<std::string> HealthOf(Events& ev) {
  std::vector<std::string> out;
  for (const auto& l : ev.All()) {
    if (l.rfind("health ", 0) != 0) continue;
    auto o = jsonx::ParseObject(l.substr(7));
    if (!o.ok()) continue;
    std::string d = jsonx::Text(jsonx::Get(*o, "detail"));
    out.push_back(jsonx::Str(*o, "event") + (d.empty() || d == "null" ? "" : " " + d));
  }
  return out;
}

// A proxy core that stays dead climbs the whole ladder within one window: two soft restarts,
// two server switches, then the engine gives up, drops the wish and tears the tunnel down.
TEST_F(EngineTest, DeadCoreLadderRestartsTwiceSwitchesTwiceThenGivesUp) {
  auto tp = std::make_shared<FakeTunnel>();
  tp->servers = 3;
  Make(tp->MakeHooks());
  // Index -1: the engine's own pick, so a switch may leave the server.
  ASSERT_TRUE(
      Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s","index":-1})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  tp->alive = false;
  ASSERT_TRUE(events_->WaitFor("\"event\":\"core-down-giveup\""));
  ASSERT_TRUE(events_->WaitFor(
      "\"error\":\"Ядро не запускается\",\"mode\":\"main\",\"state\":\"disconnected\""));
  std::vector<std::string> want = {"core-down",
                                   "soft-restart core-down",
                                   "core-down",
                                   "soft-restart core-down",
                                   "core-down",
                                   "server-switch 1",
                                   "soft-restart switch:core-down",
                                   "core-down",
                                   "server-switch 2",
                                   "soft-restart switch:core-down",
                                   "core-down",
                                   "core-down-giveup 5"};
  EXPECT_EQ(HealthOf(*events_), want);
  {
    std::lock_guard<std::mutex> lk(tp->mu);
    EXPECT_EQ(tp->restartedOn, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_EQ(tp->teardowns, 1);
  }
  EXPECT_NE(events_->CountLocked(
                "\"error\":\"Ядро не запускается\",\"mode\":\"main\",\"state\":\"error\""),
            0);
  auto saved = eng_->snapshotState();
  EXPECT_FALSE(saved.Wanted);
  EXPECT_EQ(StatusField("state"), "disconnected");
}

// A soft restart that fails leaves the tunnel "reconnecting" with the failure's public text
// and a "soft-restart-failed" notice; one that works again afterwards brings "connected" back.
TEST_F(EngineTest, FailedSoftRestartStaysReconnectingWithItsMessage) {
  auto tp = std::make_shared<FakeTunnel>();
  tp->onRestart = [](int n) { return n == 1 ? Status(Error("Ядро не запустилось")) : OkStatus(); };
  Make(tp->MakeHooks());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  tp->alive = false;
  ASSERT_TRUE(events_->WaitFor("\"event\":\"soft-restart-failed\""));
  ASSERT_TRUE(events_->WaitFor(
      "\"error\":\"Ядро не запустилось\",\"mode\":\"main\",\"state\":\"reconnecting\""));
  // Not "connected": the statistics loop reports no further failure while it stays so.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(HealthOf(*events_),
            (std::vector<std::string>{"core-down", "soft-restart-failed Ядро не запустилось"}));
  EXPECT_EQ(StatusField("state"), "reconnecting");
  EXPECT_EQ(StatusField("error"), "Ядро не запустилось");
  EXPECT_TRUE(eng_->snapshotState().Wanted);
}

// With every other server in quarantine a dead core was not restarted: the ladder went from
// its first switch to giving up in about two seconds. The wait applies to switches only.
TEST_F(EngineTest, DeadCoreIsRestartedWhileEveryOtherServerWaits) {
  auto tp = std::make_shared<FakeTunnel>();
  tp->servers = 1;
  // The third restart (the one after the switch found no server) brings the core back.
  tp->onRestart = [tp = tp.get()](int n) {
    if (n == 3) tp->alive = true;
    return OkStatus();
  };
  Make(tp->MakeHooks());
  ASSERT_TRUE(
      Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s","index":-1})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  tp->alive = false;
  ASSERT_TRUE(events_->WaitFor("\"detail\":\"all-dead:core-down\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(HealthOf(*events_),
            (std::vector<std::string>{"core-down", "soft-restart core-down", "core-down",
                                      "soft-restart core-down", "core-down", "all-dead-wait 120000",
                                      "soft-restart all-dead:core-down"}));
  EXPECT_EQ(StatusField("state"), "connected");
  EXPECT_TRUE(eng_->snapshotState().Wanted);
}

// A settings save that failed (a full or read-only disk, a directory in the file's place)
// was answered "applied": the running tunnel took the change, getSettings went on reporting
// the file, the next change was measured against the file, and the next connect ran the
// file's settings. A failed save now changes nothing that runs, and says so. A change that
// was saved reaches the running tunnel as it was handed over, not as another writer may have
// left the file since.
TEST_F(EngineTest, ASettingsSaveThatFailsChangesNothingThatRuns) {
  auto tp = std::make_shared<FakeTunnel>();
  tp->onRestart = [tp = tp.get()](int) {
    tp->alive = true;
    return OkStatus();
  };
  Make(tp->MakeHooks());
  auto doc = [](const std::string& name) {
    return R"({"settings":{"version":1,"routing":{"profile":"custom","directList":[")" + name +
           R"("]}}})";
  };
  auto reported = [&] {
    auto got = Call("getSettings");
    EXPECT_TRUE(got.ok());
    auto routing = jsonx::GetObj(jsonx::GetObj(jsonx::Obj(*got), "settings"), "routing");
    return jsonx::Marshal(jsonx::Get(routing, "directList"));
  };
  ASSERT_TRUE(Call("setSettings", doc("one.example")).ok());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  // Neither written nor read any more: a directory in the file's place.
  fs::remove(dir_ / "settings.json");
  fs::create_directory(dir_ / "settings.json");
  auto r = Call("setSettings", doc("two.example"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "failed");
  EXPECT_EQ(r.error().message(), "settings not saved: is a directory");
  EXPECT_EQ(reported(), R"(["one.example"])");
  // Nothing can be saved, so even asking for what runs fails.
  auto same = Call("setSettings", doc("one.example"));
  EXPECT_FALSE(same.ok());
  // A restart for another reason, and a reconnect, run what ran.
  tp->alive = false;
  ASSERT_TRUE(events_->WaitFor("\"detail\":\"core-down\",\"event\":\"soft-restart\""));
  ASSERT_TRUE(Call("disconnect").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"disconnected\""));
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  // The soft restart came back "connected" too.
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\"", 3));
  EXPECT_EQ(events_->CountLocked("settings-applied"), 0);

  // The file mended: the change is saved and applied, and measured against what runs.
  fs::remove(dir_ / "settings.json");
  auto none = Call("setSettings", doc("one.example"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(jsonx::Str(jsonx::Obj(*none), "applied"), "none");
  auto two = Call("setSettings", doc("two.example"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(jsonx::Str(jsonx::Obj(*two), "applied"), "core");
  ASSERT_TRUE(events_->WaitFor("\"event\":\"settings-applied\""));
  EXPECT_EQ(reported(), R"(["two.example"])");
  // Another writer changes the file: the running tunnel keeps what it was handed.
  settings::Settings outside = settings::Defaults();
  outside.Profile = "custom";
  outside.DirectList = {"three.example"};
  ASSERT_TRUE(settings::Save((dir_ / "settings.json").string(), outside).ok());
  tp->alive = false;
  ASSERT_TRUE(events_->WaitFor("\"detail\":\"core-down\",\"event\":\"soft-restart\"", 2));
  std::lock_guard<std::mutex> lk(tp->mu);
  using List = std::vector<std::string>;
  EXPECT_EQ(tp->builtDirect, (std::vector<List>{{"one.example"}, {"one.example"}}));
  EXPECT_EQ(tp->restartedDirect,
            (std::vector<List>{{"one.example"}, {"two.example"}, {"two.example"}}));
}

// A burst of settings changes with long lists left superseded records alive: the file's last
// reading was a copy of what runs, and the reading the connect checked stayed held through every
// later change. Once the changes are applied, the engine holds one record.
TEST_F(EngineTest, SettingsChangesLeaveOneRecordAlive) {
  auto tp = std::make_shared<FakeTunnel>();
  tp->onRestart = [tp = tp.get()](int) {
    tp->alive = true;
    return OkStatus();
  };
  // Late tasks of an earlier test may still be letting go of their records.
  for (int i = 0; i < 300 && settings::Settings::Alive() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t before = settings::Settings::Alive();
  Make(tp->MakeHooks());
  auto doc = [](int n) {
    std::string s = R"({"settings":{"version":1,"routing":{"profile":"custom","directList":[)";
    for (int i = 0; i < 200; ++i) {
      s += (i ? ",\"" : "\"") + std::to_string(i) + "-" + std::to_string(n) + ".example\"";
    }
    return s + "]}}}";
  };
  ASSERT_TRUE(Call("setSettings", doc(0)).ok());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  constexpr int kChanges = 8;
  for (int n = 1; n <= kChanges; ++n) ASSERT_TRUE(Call("setSettings", doc(n)).ok());
  ASSERT_TRUE(events_->WaitFor("\"event\":\"settings-applied\"", kChanges));
  // A restart task may still be letting go of what it ran.
  for (int i = 0; i < 200 && settings::Settings::Alive() - before > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At most one: a leftover counted in `before` may have gone since.
  EXPECT_LE(settings::Settings::Alive() - before, 1);
}

// A settings change while the tunnel is being built: the reply says it will reconnect, but the
// build had already taken the older settings and nothing ran the new ones once it was up.
TEST_F(EngineTest, SettingsChangedDuringTheBuildRunOnceTheTunnelIsUp) {
  auto tp = std::make_shared<FakeTunnel>();
  auto building = std::make_shared<Signal>(), changed = std::make_shared<Signal>();
  tp->duringBuild = [building, changed] {
    building->Fire();
    changed->WaitFor(std::chrono::seconds(10));
  };
  Make(tp->MakeHooks());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(building->WaitFor(std::chrono::seconds(10)));
  auto r = Call(
      "setSettings",
      R"({"settings":{"version":1,"routing":{"profile":"custom","directList":["late.example"]}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(jsonx::Bool(jsonx::Obj(*r), "willReconnect", false));
  changed->Fire();
  ASSERT_TRUE(events_->WaitFor("\"detail\":\"core\",\"event\":\"settings-applied\""));
  std::lock_guard<std::mutex> lk(tp->mu);
  using List = std::vector<std::string>;
  EXPECT_EQ(tp->builtDirect, (std::vector<List>{{}}));
  EXPECT_EQ(tp->restartedDirect, (std::vector<List>{{"late.example"}}));
}

// An entry of the user's lists that the core refuses ("regexp:(", a routing data file outside
// the data directory, a code the data file lacks) was answered "applied": the restart failed,
// the healthy servers were quarantined one by one and the tunnel sat in "reconnecting". Every
// entry is now checked by the core's own matchers before anything changes.
TEST_F(EngineTest, ListEntriesTheCoreRefusesAreRefusedBeforeAnythingChanges) {
  xcore::InitEnv(ORV_BINARY_DIR "/desktop/engine/cmd/orvd");
  auto tp = std::make_shared<FakeTunnel>();
  Make(tp->MakeHooks());
  auto doc = [](const std::string& list, const std::string& entry) {
    return R"({"settings":{"version":1,"routing":{"profile":"custom",")" + list + R"(":[)" +
           jsonx::Marshal(Value(std::string("ok.example"))) + "," + jsonx::Marshal(Value(entry)) +
           "]}}}";
  };
  ASSERT_TRUE(Call("setSettings", doc("directList", "corp.example")).ok());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  const std::string saved = ReadFile(dir_ / "settings.json");
  struct Case {
    const char* list;
    const char* entry;
  } refused[] = {
      {"directList", "regexp:("},
      {"directList", "ext:logs/orvd.log:x"},
      {"proxyList", "ext:../../../etc/passwd:x"},
      {"blockList", "ext:/etc/passwd:x"},
      {"directList", "geosite:category-rx"},
      {"proxyList", "ext:geosite.dat:nosuchtag"},
      {"blockList", "geoip:nosuchcode"},
  };
  for (const auto& c : refused) {
    auto r = Call("setSettings", doc(c.list, c.entry));
    ASSERT_FALSE(r.ok()) << c.entry;
    EXPECT_EQ(r.error().code(), "bad_request") << c.entry;
    EXPECT_EQ(r.error().message().rfind(std::string(c.list) + " entry " + Quote(c.entry), 0), 0u)
        << r.error().message();
    EXPECT_EQ(ReadFile(dir_ / "settings.json"), saved) << c.entry;
  }
  EXPECT_EQ(events_->CountLocked("settings-applied"), 0);
  EXPECT_EQ(StatusField("state"), "connected");
  const char* taken[] = {
      "geosite:category-ru", "ext:geosite.dat:private", "regexp:^ok\\.example$", "full:www.example",
      "192.0.2.0/24",        "geoip:private",           "*.example.org"};
  for (const char* entry : taken) {
    auto r = Call("setSettings", doc("blockList", entry));
    EXPECT_TRUE(r.ok()) << entry << ": " << (r.ok() ? "" : r.error().message());
  }
}

// A settings file that already holds such an entry (an older version wrote it, or a hand)
// connects with the entry left out; getSettings reports what runs.
TEST_F(EngineTest, ASavedEntryTheCoreRefusesIsLeftOut) {
  xcore::InitEnv(ORV_BINARY_DIR "/desktop/engine/cmd/orvd");
  {
    std::ofstream f(dir_ / "settings.json");
    f << R"({"version":1,"routing":{"profile":"custom","directList":["a.example","regexp:(","b.example"]}})";
  }
  auto tp = std::make_shared<FakeTunnel>();
  Make(tp->MakeHooks());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s"})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  auto got = Call("getSettings");
  ASSERT_TRUE(got.ok());
  auto routing = jsonx::GetObj(jsonx::GetObj(jsonx::Obj(*got), "settings"), "routing");
  EXPECT_EQ(jsonx::Marshal(jsonx::Get(routing, "directList")), R"(["a.example","b.example"])");
  std::lock_guard<std::mutex> lk(tp->mu);
  using List = std::vector<std::string>;
  EXPECT_EQ(tp->builtDirect, (std::vector<List>{{"a.example", "b.example"}}));
}

// A switch to a server whose configuration the core refuses (a top-level "transport"
// section, a "fakedns" DNS server) went ahead: the soft restart failed and the engine sat in
// "reconnecting". The server is now checked before the running tunnel is touched.
TEST_F(EngineTest, ASwitchToAServerTheCoreRefusesKeepsTheRunningTunnel) {
  auto tp = std::make_shared<FakeTunnel>();
  Hooks h = tp->MakeHooks();
  h.validate = [](const jsonx::Object& tree) -> Status {
    if (jsonx::Str(tree, "remarks") != "b") return OkStatus();
    return Error("transport: is not supported by this core");
  };
  Make(std::move(h));
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s","index":0})").ok());
  ASSERT_TRUE(events_->WaitFor("\"state\":\"connected\""));
  // A connect switches the running tunnel only once its launch is over.
  for (int i = 0; i < 1000 && eng_->launching(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(eng_->launching());
  ASSERT_TRUE(Call("connect", R"({"subscriptionUrl":"https://sub.example.com/s","index":1})").ok());
  ASSERT_TRUE(events_->WaitFor(
      "\"detail\":\"Ядро не поддерживает раздел \\\"transport\\\" конфига сервера\","
      "\"event\":\"action-failed\""));
  EXPECT_EQ(StatusField("state"), "connected");
  EXPECT_EQ(StatusField("activeIndex"), "0");
  EXPECT_EQ(eng_->snapshotState().Index, 0);
  EXPECT_EQ(events_->CountLocked("reconnecting"), 0);
  std::lock_guard<std::mutex> lk(tp->mu);
  EXPECT_EQ(tp->restarts, 0);
}

TEST(Retrier, DelaySequence) {
  // retries so far -> seconds until the next attempt
  int want[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RetryDelay(i).count(), want[i]) << i;
  EXPECT_EQ(RetryDelay(-3).count(), 5);
  EXPECT_EQ(RetryDelay(100).count(), 300);
}

TEST(Retrier, WaitsForNetworkThenFiresNoSoonerThanFiveSeconds) {
  std::atomic<bool> net{false};
  // The first reading is the failure; every later one is 10 s on, so the armed retry is
  // already due when it is scheduled.
  std::atomic<int> calls{0};
  auto t0 = std::chrono::steady_clock::now();
  auto clock = [&] { return calls++ == 0 ? t0 : t0 + std::chrono::seconds(10); };
  auto r = std::make_shared<retrier>([&] { return net.load(); }, clock);
  Signal ran;
  r->arm([&] { ran.Fire(); });
  // Due, but no network: the attempt stays armed and nothing runs.
  EXPECT_FALSE(ran.WaitFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(r->retries(), 0);
  // The network comes back: the attempt runs at once (it is past failure + 5 s).
  net = true;
  r->onNetwork();
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(2)));
  EXPECT_EQ(r->retries(), 1);
  r->cancel();
  EXPECT_EQ(r->retries(), 0);
}

TEST(Retrier, NetworkNoticeNeverBringsTheRetryBeforeFiveSeconds) {
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> calls{0};
  // Every reading is the failure time itself: the brought-forward target stays failure + 5 s.
  auto r = std::make_shared<retrier>([] { return true; },
                                     [&] {
                                       ++calls;
                                       return t0;
                                     });
  Signal ran;
  r->arm([&] { ran.Fire(); });
  r->onNetwork();
  EXPECT_FALSE(ran.WaitFor(std::chrono::milliseconds(500)));
  r->cancel();
}

// The override through the proxy core's own resolver slot (not a stand-in): its undo puts the
// system's resolver back, also when a second override replaced the first in between.
TEST(ResolverOverride, UndoWithTheCoreResolverPutsTheSystemOneBack) {
  xcore::ResolverPtr system = xcore::DefaultResolver();
  auto undo = platform::OverrideResolver({"192.0.2.53"}, CoreResolverHooks());
  xcore::ResolverPtr first = xcore::DefaultResolver();
  EXPECT_NE(first, system);
  undo();
  EXPECT_EQ(xcore::DefaultResolver(), system);

  // The tunnel's own order: undo the previous override, install a new one; an older undo
  // called late leaves the newer one alone.
  auto a = platform::OverrideResolver({"192.0.2.53"}, CoreResolverHooks());
  a();
  auto b = platform::OverrideResolver({"192.0.2.54"}, CoreResolverHooks());
  xcore::ResolverPtr second = xcore::DefaultResolver();
  EXPECT_NE(second, system);
  a();
  EXPECT_EQ(xcore::DefaultResolver(), second);
  b();
  EXPECT_EQ(xcore::DefaultResolver(), system);
}

}  // namespace
}  // namespace orv::engine
