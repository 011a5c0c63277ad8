#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "engine/engine.h"

namespace orv::engine {
namespace {

// A SOCKS server config whose port tells the scripted ping which latency to give; port 0
// means no usable endpoint.
jsonx::Value Server(const std::string& name, int port) {
  std::string out =
      port > 0
          ? R"({"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"192.0.2.5","port":)" +
                std::to_string(port) + "}]}}"
          : R"({"protocol":"freedom","tag":"direct"})";
  auto o = jsonx::ParseObject(R"({"remarks":")" + name + R"(","outbounds":[)" + out + "]}");
  EXPECT_TRUE(o.ok());
  return jsonx::Value(*o);
}

TEST(PickFastest, Table) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> servers;  // name, latency (-1 silent, 0 no endpoint)
    std::vector<int> quarantined;
    int64_t want;
    int wantPings;
  };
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
      int port = c.servers[i].second == 0 ? 0 : 1000 + static_cast<int>(i);
      latency[port] = c.servers[i].second;
      list.push_back(Server(c.servers[i].first, port));
    }
    ranker::Ranker r;
    for (int q : c.quarantined) r.MarkBad(q);
    std::atomic<int> pings{0};
    int64_t got = PickFastestOf(list, r, [&](const xconf::Endpoint& ep) {
      ++pings;
      return latency.at(ep.Port);
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pings.load(), c.wantPings);
  }
}

}  // namespace
}  // namespace orv::engine
