/*
 * Tests EngineClient against a FakeEngine that listens on a Unix socket in a fresh temporary
 * directory. SetUp also places an engine program under the app directory and a pkexec script ahead
 * of the real one on PATH; the script logs each run, so installer starts can be counted. The
 * engine and the client are built lazily on first use, so a test can change opts_ before that.
 * Requests go through ask() and wait(), which also check that each callback fires exactly once.
 * connect() returns once the client's two start-up requests and its first state event have been
 * seen.
 */
#include "src/daemon/engine_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/fake_engine.h"
#include "tests/test_util.h"

namespace orv::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::spin_for;
using testing::spin_until;
using Clock = std::chrono::steady_clock;

// One call of the page-event hook: plugin name, event name and data.
struct Event {
  std::string plugin, event;
  Json data;
};

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/orv-engine-client.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/app/engine");
    fs::create_directories(dir_ + "/path");
    // Only the file's existence under exe_dir/engine matters here; it is never run, only named in
    // the pkexec command line.
    std::ofstream(dir_ + "/app/engine/orvd") << "#!/bin/sh\n";
    // The stand-in pkexec notes how it was called.
    std::string stand_in = dir_ + "/path/pkexec";
    // Each run appends its arguments as one line to pkexec.log, which installs() reads back.
    std::ofstream(stand_in) << "#!/bin/sh\necho \"$@\" >> '" << dir_ << "/pkexec.log'\n";
    chmod(stand_in.c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + "/path:" + old_path_).c_str(), 1);

    opts_.socket_path = dir_ + "/orvd.sock";
    // Short backoff, poll and wait limits keep retry loops within a few hundred milliseconds per
    // test.
    opts_.backoff_initial = std::chrono::milliseconds(20);
    opts_.backoff_max = std::chrono::milliseconds(80);
    opts_.wait_poll = std::chrono::milliseconds(20);
    opts_.wait_limit = std::chrono::milliseconds(400);
    opts_.reply_timeout = std::chrono::milliseconds(3000);
    opts_.exe_dir = dir_ + "/app";
    // Compared with the version the engine reports from getDaemonInfo in the AppImage test.
    opts_.version = "0.1.2";
    // main_window_active is global and one test clears it, so every test starts with it set.
    main_window_active = true;
  }
  void TearDown() override {
    client_.reset();
    engine_.reset();
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  FakeEngine& engine() {
    if (!engine_) engine_ = std::make_unique<FakeEngine>(opts_.socket_path);
    return *engine_;
  }
  // Built on first call, so tests that change opts_ must do so before anything calls client().
  EngineClient& client() {
    if (!client_) {
      client_ = std::make_unique<EngineClient>(
          daemon_, opts_,
          EngineHooks{[this](const std::string& p, const std::string& e, Json d) {
                        events_.push_back({p, e, d});
                      },
                      [this](const std::string& e, const Json& d) { tray_.emplace_back(e, d); }});
    }
    return *client_;
  }
  int count(const std::string& event) {
    int n = 0;
    // Adding the bool counts one for each matching event.
    for (auto& e : events_) n += e.event == event;
    return n;
  }
  // One entry per installer run; a missing log file yields an empty list.
  std::vector<std::string> installs() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/pkexec.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  struct Answer {
    int count = 0;
    Outcome last;
  };
  // The Answer is shared with the callback, so a late callback still has somewhere to write; count
  // shows how many times it fired.
  std::shared_ptr<Answer> ask(const std::string& method, Json params = Json::object()) {
    auto a = std::make_shared<Answer>();
    client().request(method, std::move(params), [a](Outcome o) {
      ++a->count;
      a->last = std::move(o);
    });
    return a;
  }
  Outcome wait(const std::shared_ptr<Answer>& a, int ms = 3000) {
    EXPECT_TRUE(spin_until([&] { return a->count > 0; }, ms));
    // Spinning 30 ms past the first answer gives a second callback time to show up and fail the
    // count check.
    spin_for(30);
    EXPECT_EQ(a->count, 1) << "answered more than once";
    return a->last;
  }
  void connect() {
    ASSERT_TRUE(engine().start());
    client().run();
    // The handshake is done once a state event has arrived and the engine has read two lines
    // (getStatus and getDaemonInfo).
    ASSERT_TRUE(spin_until([&] { return count("state") > 0 && engine().lines().size() >= 2; }));
  }

  std::string dir_, old_path_;
  EngineOptions opts_;
  Daemon daemon_;
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<EngineClient> client_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, Json>> tray_;
};

TEST_F(EngineClientTest, IdsRunFromOneAndGoOnAcrossAReconnect) {
  connect();
  auto lines = engine().lines();
  EXPECT_EQ(lines[0], R"({"id":1,"method":"getStatus","params":{}})");
  EXPECT_EQ(lines[1], R"({"id":2,"method":"getDaemonInfo","params":{}})");
  // The start-up status goes to the tray and to the page.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].plugin, "Vpn");
  EXPECT_EQ(events_[0].data, Json({{"state", "disconnected"}}));
  EXPECT_EQ(tray_[0].first, "state");
  EXPECT_TRUE(daemon_.connected);

  // After the handshake's ids 1 and 2, this echo is the third request and gets id 3.
  EXPECT_EQ(std::get<Json>(wait(ask("echo", {{"a", 1}}))), Json({{"a", 1}}));
  EXPECT_EQ(engine().lines()[2], R"({"id":3,"method":"echo","params":{"a":1}})");

  engine().drop();
  // The reconnect sends a second handshake (ids 4 and 5) and raises a second state event, so ids
  // keep counting instead of restarting at 1.
  ASSERT_TRUE(spin_until([&] { return count("state") == 2 && engine().lines().size() >= 5; }));
  EXPECT_EQ(engine().connections(), 2);
  EXPECT_EQ(std::get<Json>(wait(ask("echo", nullptr))), Json(nullptr));
  auto reqs = engine().requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3]["id"], 4);
  EXPECT_EQ(reqs[5]["id"], 6);
  EXPECT_TRUE(reqs[5]["params"].is_null());  // null params go as null
}

TEST_F(EngineClientTest, ARequestWaitsForAnEngineThatComesUpInTime) {
  // Set before client() is first called, so the client gets the longer limit.
  opts_.wait_limit = std::chrono::milliseconds(5000);  // room for a loaded machine
  client().run();
  auto a = ask("echo", {{"x", "y"}});
  // 150 ms with no engine is well inside the 5000 ms wait, so the request must still be waiting.
  spin_for(150);
  EXPECT_EQ(a->count, 0);
  EXPECT_FALSE(daemon_.connected);
  ASSERT_TRUE(engine().start());
  EXPECT_EQ(std::get<Json>(wait(a)), Json({{"x", "y"}}));
  // Several failed attempts in that outage, one installer start.
  EXPECT_EQ(installs(), std::vector<std::string>{dir_ + "/app/engine/orvd install"});
}

TEST_F(EngineClientTest, NoEngineFailsWithServiceUnavailableAfterTheWait) {
  client().run();
  auto start = Clock::now();
  Outcome o = wait(ask("getStatus"), 3000);
  // The request fails no sooner than wait_limit after it was made.
  EXPECT_GE(Clock::now() - start, opts_.wait_limit);
  EXPECT_EQ(std::get<BridgeError>(o),
            BridgeError::New("The Orvantide VPN service is not running", "service_unavailable"));
}

TEST_F(EngineClientTest, InstallerRunsOncePerOutageAndAgainAfterALoss) {
  client().run();
  ASSERT_TRUE(spin_until([&] { return installs().size() == 1; }));
  // 200 ms covers several backoff periods of 20–80 ms, yet the log must still hold a single run.
  spin_for(200);
  EXPECT_EQ(installs().size(), 1u);
  ASSERT_TRUE(engine().start());
  ASSERT_TRUE(spin_until([&] { return daemon_.connected.load(); }));
  engine().stop();  // closes the connection and stops listening: a new outage
  ASSERT_TRUE(spin_until([&] { return installs().size() == 2; }));
  spin_for(200);
  EXPECT_EQ(installs().size(), 2u);
}

TEST_F(EngineClientTest, WithoutAnEngineProgramNothingIsStarted) {
  // dir_/path holds only pkexec, not engine/orvd.
  opts_.exe_dir = dir_ + "/path";  // holds no engine
  client().run();
  auto a = ask("getStatus");
  wait(a);
  EXPECT_TRUE(installs().empty());
  EXPECT_EQ(install_engine(opts_), std::nullopt);
}

TEST_F(EngineClientTest, ASilentEngineTimesOutAndItsLateReplyIsDropped) {
  opts_.reply_timeout = std::chrono::milliseconds(1000);
  connect();
  auto start = Clock::now();
  Outcome o = wait(ask("silent"));
  EXPECT_GE(Clock::now() - start, opts_.reply_timeout);
  EXPECT_EQ(std::get<BridgeError>(o),
            BridgeError::New("The VPN service did not answer in time", "timeout"));
  // The last request is the silent one; its reply arrives after the timeout and must be discarded,
  // leaving nothing pending.
  int id = engine().requests().back()["id"];
  engine().send(Json{{"id", id}, {"result", 1}}.dump());
  EXPECT_EQ(std::get<Json>(wait(ask("echo", 5))), Json(5));
  EXPECT_TRUE(daemon_.pending.empty());
}

// Each line is sent back through the raw method with $ID set to the request's own id. Any error
// that is present and not null gives an error outcome, whose message is "error" unless it has a
// string message. A line with both an id and an event is still a reply, as the state count of one
// shows.
TEST_F(EngineClientTest, ReplyLineClasses) {
  connect();
  struct Case {
    std::string line;
    Outcome want;
  } cases[] = {
      {R"({"id":$ID,"error":null,"result":{"a":1}})", Json({{"a", 1}})},
      {R"({"id":$ID})", Json(nullptr)},
      {R"({"id":$ID,"error":{"code":7}})", BridgeError::New("error")},
      {R"({"id":$ID,"error":{"message":"labels is required","code":"bad_request"}})",
       BridgeError::New("labels is required", "bad_request")},
      {R"({"id":$ID,"error":{"message":5,"code":"x"}})", BridgeError::New("error", "x")},
      {R"({"id":$ID,"error":"boom"})", BridgeError::New("error")},
      {R"({"id":$ID,"error":false,"result":2})", BridgeError::New("error")},
      {R"({"id":$ID,"event":"state","result":2})", Json(2)},  // an id makes it a reply
      {"{\"id\":$ID,\"result\":\"crlf\"}\r", Json("crlf")},
      {R"({"id":$ID,"result":"Привет"})", Json("Привет")},
  };
  for (const auto& c : cases) {
    Outcome o = wait(ask("raw", {{"line", c.line}}));
    EXPECT_EQ(o, c.want) << c.line;
  }
  EXPECT_EQ(count("state"), 1);
}

TEST_F(EngineClientTest, LinesThatAreNotRepliesAreEventsOrDropped) {
  connect();
  events_.clear();
  for (const char* l :
       {R"({"id":-1,"event":"e1"})", R"({"id":1.5,"event":"e2","data":{"k":1}})",
        R"({"id":"5","event":"e3"})", R"({"id":-1})", R"({"id":99999})", "not json", "[1,2]",
        R"({"event":5})", "", R"("text")", R"({"event":"e4","data":null})"}) {
    engine().send(l);
  }
  // The echo reply comes after every line sent before it on the same connection, so it marks the
  // point where all of them have been handled.
  EXPECT_EQ(std::get<Json>(wait(ask("echo", 1))), Json(1));  // still connected
  // Only e1, e2, e3 and e4 carry a string event; the other lines are dropped without ending the
  // connection.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0].event, "e1");
  EXPECT_TRUE(events_[0].data.is_null());
  EXPECT_EQ(events_[1].data, Json({{"k", 1}}));
  EXPECT_EQ(events_[2].event, "e3");
  EXPECT_EQ(events_[3].event, "e4");
  EXPECT_EQ(count("health"), 0);
}

TEST_F(EngineClientTest, StatsAreHeldBackWhileTheWindowIsNotActive) {
  connect();
  events_.clear();
  tray_.clear();
  // While the window is inactive, stats events are not passed to the page; the other three are.
  main_window_active = false;
  for (const char* e : {"stats", "state", "health", "ping", "stats"})
    engine().send(Json{{"event", e}, {"data", {{"n", 1}}}}.dump());
  wait(ask("echo"));
  std::vector<std::string> names;
  for (auto& e : events_) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"state", "health", "ping"}));
  // Five events were sent and three relayed, so both stats events also miss the tray.
  EXPECT_EQ(tray_.size(), 3u);  // the tray hears every relayed event
  main_window_active = true;
  engine().send(R"({"event":"stats","data":{"uplink":1}})");
  wait(ask("echo"));
  EXPECT_EQ(events_.back().event, "stats");
  EXPECT_EQ(events_.back().data, Json({{"uplink", 1}}));
}

TEST_F(EngineClientTest, ALostConnectionFailsEveryPendingRequestAndReportsCoreDown) {
  connect();
  auto a = ask("silent"), b = ask("silent"), c = ask("silent");
  // Two handshake lines plus three silent requests.
  ASSERT_TRUE(spin_until([&] { return engine().lines().size() == 5; }));
  engine().drop();
  for (auto& x : {a, b, c}) EXPECT_EQ(std::get<BridgeError>(wait(x)).code, "service_unavailable");
  EXPECT_TRUE(daemon_.pending.empty());
  ASSERT_TRUE(spin_until([&] { return count("state") == 2; }));
  int downs = 0;
  for (auto& e : events_) {
    if (e.event == "health") {
      ++downs;
      EXPECT_EQ(e.plugin, "Vpn");
      EXPECT_EQ(e.data, Json({{"event", "core-down"}, {"detail", "service_unavailable"}}));
    }
  }
  // One loss gives exactly one core-down health event.
  EXPECT_EQ(downs, 1);
  // The engine was there at once again, so no installer ran.
  EXPECT_TRUE(installs().empty());
}

TEST_F(EngineClientTest, InvalidUtf8EndsTheConnection) {
  connect();
  // \xff is not valid UTF-8; the connection must end (health plus a second state event) instead of
  // producing an event.
  engine().send("{\"event\":\"x\xff\"}");
  ASSERT_TRUE(spin_until([&] { return count("health") == 1; }));
  ASSERT_TRUE(spin_until([&] { return count("state") == 2; }));
  EXPECT_EQ(count("x\xff"), 0);
}

TEST_F(EngineClientTest, LongLinesBothWays) {
  connect();
  // 100000 bytes crosses FakeEngine's 4096-byte read chunk many times in each direction.
  std::string big(100000, 'z');
  EXPECT_EQ(std::get<Json>(wait(ask("echo", big))), Json(big));
  EXPECT_EQ(engine().requests().back()["params"], Json(big));
}

TEST_F(EngineClientTest, UnderAnAppImageAnotherEngineVersionStartsTheInstallerOnEveryConnect) {
  struct Case {
    std::optional<std::string> appimage;
    std::string engine_version;
    size_t installs;
  } cases[] = {
      {"/tmp/Orvantide.AppImage", "0.0.9", 2},
      {"/tmp/Orvantide.AppImage", "0.1.2", 0},
      {"/tmp/Orvantide.AppImage", "", 0},
      {std::nullopt, "0.0.9", 0},
  };
  for (const auto& c : cases) {
    // Fresh client, engine and log for each case, so counts do not carry over.
    client_.reset();
    engine_.reset();
    fs::remove(dir_ + "/pkexec.log");
    opts_.appimage = c.appimage;
    engine().set_version(c.engine_version);
    ASSERT_TRUE(engine().start());
    client().run();
    ASSERT_TRUE(spin_until([&] { return engine().lines().size() >= 2; }));
    engine().drop();
    // Four lines means the handshake was sent again on the second connection.
    ASSERT_TRUE(spin_until([&] { return engine().lines().size() >= 4; }));
    wait(ask("echo"));
    // Gives an installer started after the reconnect time to write its log line.
    spin_for(100);
    EXPECT_EQ(installs().size(), c.installs) << c.engine_version;
  }
}

}  // namespace
}  // namespace orv::shell
