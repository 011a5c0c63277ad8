// The cost of a large user domain list: the settings round of setSettings (the old settings
// read, the new ones made from the document and saved) and the engine's part of a connect
// (settings read, the server configuration rewritten, the proxy core loaded, created with its
// router, started on a loopback port and closed), each with a direct list of 45,000 domains
// against an empty list, in the same run. The connect runs two ways: as the engine does it
// (the settings file read through the engine's reader, which parses it only when it changed;
// the tree and the domain lists handed to the core, each list's matcher built once) and the
// text way it replaced (the file parsed, the tree written out with the lists inside, parsed by
// the core, parsed again for the bridge's inbound, the matcher built on every start). Goal: the
// connect within 1.5x of the empty list's. Three rounds; the median ratio is the figure. Wall time,
// as a user waits for it. The connect is timed warm (the list's matcher already built) and cold
// (the first connect after the list changed, which builds it); each round prints the machine's
// load.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "load.h"
#include "settings/settings.h"
#include "xconf/rewrite.h"
#include "xcore/probe.h"
#include "xcore/xcore.h"

namespace {
using namespace orv;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::exit(1);
}

// Names as people paste them: bare names, wildcard labels, a few matcher forms.
std::vector<std::string> DirectList(size_t n) {
  static const char* tld[] = {"ru", "com", "net", "org", "io", "de", "su", "рф"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name = "site" + std::to_string(i * 7919 % 1000003) + ".shop" +
                       std::to_string(i % 97) + "." + tld[i % 8];
    switch (i % 10) {
      case 0:
        out.push_back("*." + name);
        break;
      case 1:
        out.push_back("full:www." + name);
        break;
      case 2:
        out.push_back("Domain:" + name);
        break;
      default:
        out.push_back(name);
    }
  }
  return out;
}

const char* kServer = R"({"remarks":"bench","log":{"loglevel":"warning"},
 "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.10",
 "port":443,"users":[{"id":"0b5b8c2e-1d7a-4c4e-9f0e-3a2b1c0d9e8f","encryption":"none"}]}]},
 "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"example.com"}}},
 {"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
 "routing":{"rules":[{"type":"field","ip":["192.0.2.0/24"],"outboundTag":"direct"}]}})";

struct Figures {
  double set_ms = 0, connect_ms = 0;
  double core_ms = 0;  // the connect after the settings file was read: rewrite, load, start
};

enum class Way { kTree, kText };

// One setSettings round and one connect for the settings in dir/settings.json.
// file: the engine's reader of dir/settings.json, one for the whole run as in the engine.
Figures Once(settings::File& file, const jsonx::Object& doc, const jsonx::Object& server,
             size_t want, Way way) {
  Figures f;
  auto t = Clock::now();
  {
    std::shared_ptr<const settings::Settings> old = file.Read();
    settings::Settings now = settings::FromJSON(doc);
    if (auto s = file.Write(now); !s.ok()) Fail("settings not saved: " + s.error().message());
    (void)settings::LevelBetween(*old, now);
    jsonx::Object reply = now.ToJSON();
    if (now.DirectList.size() != want || !reply) Fail("settings lost the direct list");
  }
  f.set_ms = Since(t);

  t = Clock::now();
  std::shared_ptr<const settings::Settings> read =
      way == Way::kTree ? file.Read()
                        : std::make_shared<const settings::Settings>(settings::Load(file.Path()));
  const settings::Settings& s = *read;
  if (s.DirectList.size() != want) Fail("settings file lost the direct list");
  const auto after_load = Clock::now();
  auto ports = xcore::FreePorts(1);
  if (!ports.ok()) Fail("no free port");
  const xconf::SocksInbound in{(*ports)[0], "orv", "secret"};
  Result<xcore::InstancePtr> inst = Error("not started");
  if (way == Way::kTree) {
    xconf::CoreConfig config = xconf::PrepareCoreConfig(jsonx::CloneObj(server), s, in);
    if (want > 0 && config.Domains.empty()) Fail("the direct list was not handed over");
    inst = xcore::Start(config.Tree, config.Domains);
    if (xconf::ProxyInbound(config.Tree).Tag.empty()) Fail("no inbound for the bridge");
  } else {
    std::string text =
        jsonx::Marshal(jsonx::Value(xconf::PrepareConfig(jsonx::CloneObj(server), s, in)));
    // A fresh matcher every time, as the core built from the text on every start.
    inst = xcore::Start(text);
    auto again = jsonx::ParseObject(text);
    if (!again.ok() || xconf::ProxyInbound(*again).Tag.empty()) Fail("no inbound for the bridge");
  }
  if (!inst.ok()) Fail("proxy core did not start: " + inst.error().message());
  if (!xcore::Running(*inst)) Fail("proxy core not running");
  xcore::Close(*inst);
  f.connect_ms = Since(t);
  f.core_ms = Since(after_load);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 45000;
  char tmpl[] = "/tmp/route_bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) Fail("no temporary directory");
  auto server = jsonx::ParseObject(kServer);
  if (!server.ok()) Fail("server configuration");

  auto make_doc = [](const std::vector<std::string>& direct) {
    settings::Settings s = settings::Defaults();
    s.Profile = "custom";
    s.BypassLan = false;  // no routing data files needed
    s.DirectList = direct;
    return s.ToJSON();
  };
  const std::vector<std::string> big = DirectList(n);
  const jsonx::Object empty_doc = make_doc({});
  const jsonx::Object big_doc = make_doc(big);

  // The list must reach the core's router: the rewritten configuration carries its rule.
  {
    settings::Settings s = settings::FromJSON(big_doc);
    std::string text = jsonx::Marshal(jsonx::Value(
        xconf::PrepareConfig(jsonx::CloneObj(*server), s, xconf::SocksInbound{1080, "", ""})));
    if (text.find("orv-direct-domain") == std::string::npos || text.size() < n * 10)
      Fail("the direct list did not reach the configuration");
  }

  settings::File file(std::string(dir) + "/settings.json");
  Once(file, empty_doc, *server, 0, Way::kTree);  // warm-up
  Once(file, big_doc, *server, n, Way::kTree);    // the list's matcher, built once
  std::vector<double> ratios, cold_ratios, gains, core_gains;
  for (int round = 1; round <= 3; ++round) {
    // A list this round has not seen: its first connect builds the matcher.
    std::vector<std::string> changed = big;
    changed.back() = "round" + std::to_string(round) + ".changed.test";
    const jsonx::Object changed_doc = make_doc(changed);
    Figures e = Once(file, empty_doc, *server, 0, Way::kTree);
    Figures c = Once(file, changed_doc, *server, n, Way::kTree);
    Figures b = Once(file, changed_doc, *server, n, Way::kTree);
    Figures t = Once(file, big_doc, *server, n, Way::kText);
    if (e.connect_ms <= 0 || b.connect_ms <= 0 || t.connect_ms <= 0 || c.connect_ms <= 0)
      Fail("a side took no time");
    double r = b.connect_ms / e.connect_ms;
    ratios.push_back(r);
    cold_ratios.push_back(c.connect_ms / e.connect_ms);
    gains.push_back(t.connect_ms / b.connect_ms);
    if (b.core_ms <= 0 || t.core_ms <= 0) Fail("a side took no time after the settings load");
    core_gains.push_back(t.core_ms / b.core_ms);
    std::printf(
        "round %d: setSettings %.1f ms (empty list) vs %.1f ms (%zu domains); connect %.1f ms "
        "(empty list, baseline) vs %.1f ms (%zu domains, tree), ratio %.2f; the text way %.1f "
        "ms, %.2fx the tree way | %s\n",
        round, e.set_ms, b.set_ms, n, e.connect_ms, b.connect_ms, n, r, t.connect_ms,
        t.connect_ms / b.connect_ms, orv::bench::Load().c_str());
    std::printf(
        "         cold connect (the list just changed, its matcher built): %.1f ms, ratio %.2f "
        "against the empty list\n",
        c.connect_ms, c.connect_ms / e.connect_ms);
    std::printf(
        "         after the settings file was read: %.1f ms (empty list) vs %.1f ms (tree way) "
        "vs %.1f ms (text way), %.2fx\n",
        e.core_ms, b.core_ms, t.core_ms, t.core_ms / b.core_ms);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cold_ratios.begin(), cold_ratios.end());
  std::sort(gains.begin(), gains.end());
  std::sort(core_gains.begin(), core_gains.end());
  std::printf("connect ratio min/median/max: %.2f / %.2f / %.2f (goal <= 1.5): %s\n", ratios[0],
              ratios[1], ratios[2], ratios[1] <= 1.5 ? "met" : "NOT met");
  // The goal is the warm connect's; the cold one is shown beside it.
  std::printf("cold connect ratio min/median/max: %.2f / %.2f / %.2f (goal <= 1.5 %s) | %s\n",
              cold_ratios[0], cold_ratios[1], cold_ratios[2],
              cold_ratios[1] <= 1.5 ? "met here too" : "applies to the warm connect only",
              orv::bench::Load().c_str());
  std::printf(
      "the text way against the tree way, median: %.2fx (after the settings file was read: "
      "%.2fx)\n",
      gains[1], core_gains[1]);
  std::string rm = std::string("rm -rf ") + dir;
  (void)std::system(rm.c_str());
  return 0;
}
