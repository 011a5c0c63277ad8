/*
 * Tests how the engine picks a server and how it answers listServers and pingServers. The PickFast
 * table runs PickFastestOf with a scripted ping that looks up a latency by endpoint port, and
 * checks both the index chosen and how many pings were made. The ServersTest fixture builds a real
 * Engine in a temporary data directory for each test and serves the subscription from a loopback
 * HTTP test server. It records the engine's "ping" events under a mutex so tests can compare them
 * as marshalled JSON.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "httpc/testhttp.h"
#include "xcore/probe.h"

namespace orv::engine {
namespace {

// A SOCKS server config whose port tells the scripted ping which latency to give; port 0
// means no usable endpoint.
jsonx::Value Server(const std::string& name, int port) {
  // The address is never dialed: the scripted ping receives the endpoint and answers from the port
  // alone.
  std::string out =
      port > 0
          ? R"({"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"192.0.2.5","port":)" +
                std::to_string(port) + "}]}}"
          : R"({"protocol":"freedom","tag":"direct"})";
  // The name goes only into remarks, so the picker's treatment of Russian names in the table below
  // is driven by this field.
  auto o = jsonx::ParseObject(R"({"remarks":")" + name + R"(","outbounds":[)" + out + "]}");
  EXPECT_TRUE(o.ok());
  return jsonx::Value(*o);
}

TEST(PickFastest, Table) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> servers;  // name, latency (-1 silent, 0 no endpoint)
    // Indexes marked bad on the Ranker before picking.
    std::vector<int> quarantined;
    int64_t want;
    // Pings actually made: quarantined and endpoint-less servers are not pinged, and a single
    // server is returned without any ping.
    int wantPings;
  };
  // Traces: with B (index 1, 20 ms) quarantined, C (30 ms) wins after 2 pings; if all are silent
  // or all quarantined the result is 0; on equal times, or even at 10 ms against 200 ms, the
  // non-Russian Berlin wins, while with Berlin silent the faster "RUSSIA 2" (index 1) beats
  // "Russia", so names in either case and in Cyrillic count as Russian.
  const Case cases[] = {
      {"one server: no connect", {{"A", 50}}, {}, 0, 0},
      {"the fastest", {{"A", 50}, {"B", 20}, {"C", 30}}, {}, 1, 3},
      {"quarantine skips the fastest", {{"A", 50}, {"B", 20}, {"C", 30}}, {1}, 2, 2},
      {"every server in quarantine", {{"A", 50}, {"B", 20}}, {0, 1}, 0, 0},
      {"every server silent", {{"A", -1}, {"B", -1}}, {}, 0, 2},
      {"equal times: the earlier", {{"A", 30}, {"B", 30}}, {}, 0, 2},
      {"equal times, the earlier Russian", {{"Москва РФ", 30}, {"Berlin", 30}}, {}, 1, 2},
      {"a faster Russian server loses", {{"Россия 1", 10}, {"Berlin", 200}}, {}, 1, 2},
      {"only Russian servers answer", {{"Russia", 40}, {"RUSSIA 2", 10}, {"Berlin", -1}}, {}, 1, 3},
      {"no endpoint is skipped", {{"stub", 0}, {"B", 90}}, {}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<jsonx::Value> list;
    std::map<int, int> latency;  // port -> ms
    for (size_t i = 0; i < c.servers.size(); ++i) {
      // Port 1000+i is unique per server so the ping can map back to its latency; servers without
      // an endpoint get port 0 and are never looked up.
      int port = c.servers[i].second == 0 ? 0 : 1000 + static_cast<int>(i);
      latency[port] = c.servers[i].second;
      list.push_back(Server(c.servers[i].first, port));
    }
    ranker::Ranker r;
    for (int q : c.quarantined) r.MarkBad(q);
    // Atomic so the count stays exact if PickFastestOf calls the ping from more than one thread.
    std::atomic<int> pings{0};
    int64_t got = PickFastestOf(list, r, [&](const xconf::Endpoint& ep) {
      ++pings;
      // at() throws on a port missing from the map, so an unexpected endpoint fails the test
      // instead of reading as 0 ms.
      return latency.at(ep.Port);
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pings.load(), c.wantPings);
  }
}

// listServers and pingServers against a subscription served on loopback.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent test processes and separate tests out of each other's
    // data; remove_all clears a leftover directory with the same name.
    dir = std::filesystem::temp_directory_path() /
          ("servers_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("ORVD_DATA_DIR", dir.c_str(), 1);
    // As in orvd: a probe that writes into a connection the core already closed gets EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    Hooks hooks;
    hooks.noWatcher = true;
    eng = Engine::New(
        dir.string(), allow::NewWithHosts({"127.0.0.1"}, "", nullptr),
        [this](std::string_view ev, const jsonx::Value& d) {
          // Only ping events are kept, marshalled so tests compare exact JSON text.
          if (ev != "ping") return;
          // The callback runs on engine threads while the test body reads through Pings.
          std::lock_guard<std::mutex> lk(mu);
          pings.push_back(jsonx::Marshal(d));
        },
        "", hooks);
  }
  void TearDown() override {
    // The engine is stopped and released before its data directory is removed from under it.
    eng->Shutdown();
    eng.reset();
    std::filesystem::remove_all(dir);
  }
  // Parses params and dispatches through Engine::Handle, just as a control request would.
  Result<jsonx::Value> Call(const std::string& method, const std::string& params) {
    auto p = jsonx::ParseObject(params);
    EXPECT_TRUE(p.ok()) << params;
    return eng->Handle(method, *p);
  }
  std::string Params(const std::string& extra = "") {
    // The URL sits between spaces inside the quotes, so every call also relies on the engine
    // trimming subscriptionUrl; extra lands after the closing quote and must begin with a comma,
    // as in ,"force":true.
    return R"({"subscriptionUrl":" )" + sub.URL("/list") + R"( ")" + extra + "}";
  }
  std::vector<std::string> Pings() {
    // Returns a copy taken under the lock.
    std::lock_guard<std::mutex> lk(mu);
    return pings;
  }

  std::filesystem::path dir;
  httpc::testing::Server sub;
  std::shared_ptr<Engine> eng;
  std::mutex mu;
  std::vector<std::string> pings;
};

// printf format: %d takes the SOCKS port.
const char* kSocks =
    R"({"remarks":"Alpha","outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.2","port":%d}]}}]})";
// No remarks and only a freedom outbound: listServers reports it as name "Server", empty protocol,
// stub true.
const char* kStub = R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})";

std::string SocksAt(int port) {
  char buf[512];
  // 512 bytes hold the format plus any int port.
  std::snprintf(buf, sizeof buf, kSocks, port);
  return buf;
}

TEST_F(ServersTest, ListItemsAndForce) {
  sub.Set("/list",
          httpc::testing::Answer(200, "[" + SocksAt(1080) + "," + kStub + "]", "application/json"));
  auto r = Call("listServers", Params());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Alpha's name comes from remarks; the stub gets the default name.
  EXPECT_EQ(jsonx::Marshal(*r),
            R"({"servers":[{"index":0,"name":"Alpha","protocol":"socks","stub":false},)"
            R"({"index":1,"name":"Server","protocol":"","stub":true}]})");
  ASSERT_TRUE(Call("listServers", Params()).ok());
  // Hits counts requests the test server received for the path.
  EXPECT_EQ(sub.Hits("/list"), 1) << "the memory cache serves the second call";
  ASSERT_TRUE(Call("listServers", Params(R"(,"force":true)")).ok());
  EXPECT_EQ(sub.Hits("/list"), 2) << "force skips the memory cache";
}

TEST_F(ServersTest, ParameterAndFetchErrors) {
  struct Case {
    std::string method, params, code, message;
  };
  const Case cases[] = {
      {"listServers", "{}", "bad_request", "subscriptionUrl is required"},
      {"pingServers", R"({"subscriptionUrl":"  "})", "bad_request", "subscriptionUrl is required"},
      {"pingServers", R"({"subscriptionUrl":"https://elsewhere.example/s"})", "forbidden",
       "subscription host is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto r = Call(c.method, c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  sub.Set("/list", httpc::testing::Answer(404, "no"));
  auto r = Call("listServers", Params());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "failed");
  // The fetch failure must not carry the subscription host into the message.
  EXPECT_EQ(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

TEST_F(ServersTest, StubsAnswerAtOnceWithoutEvents) {
  sub.Set("/list", httpc::testing::Answer(200, std::string("[") + kStub + "," + kStub + "]",
                                          "application/json"));
  // Listing first puts the subscription fetch before the clock starts, so the 500 ms bound applies
  // to pinging.
  ASSERT_TRUE(Call("listServers", Params()).ok());
  auto t0 = std::chrono::steady_clock::now();
  auto r = Call("pingServers", Params());
  ASSERT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
      << "no probe core for a list without nodes";
  // Stubs are answered as unsupported with latencyMs -2 and raise no ping event.
  EXPECT_EQ(jsonx::Marshal(*r),
            R"({"bypassed":false,"results":[{"index":0,"kind":"unsupported","latencyMs":-2},)"
            R"({"index":1,"kind":"unsupported","latencyMs":-2}],"viaForeignVpn":false})");
  EXPECT_TRUE(Pings().empty());
}

TEST_F(ServersTest, DeadNodeIsATimeoutWithOneEvent) {
  // A port just reported free has no listener, so the SOCKS node is dead.
  int dead = (*xcore::FreePorts(1))[0];
  sub.Set("/list", httpc::testing::Answer(200, "[" + std::string(kStub) + "," + SocksAt(dead) + "]",
                                          "application/json"));
  auto r = Call("pingServers", Params());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(jsonx::Marshal(*r),
            R"({"bypassed":false,"results":[{"index":0,"kind":"unsupported","latencyMs":-2},)"
            R"({"index":1,"kind":"timeout","latencyMs":-1}],"viaForeignVpn":false})");
  // Exactly one event: the dead node's timeout (-1); the stub at index 0 raises none.
  EXPECT_EQ(Pings(), std::vector<std::string>{R"({"index":1,"kind":"timeout","latencyMs":-1})"});
}

}  // namespace
}  // namespace orv::engine
