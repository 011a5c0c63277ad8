// The server list and latency probes: listServers, pingServers with one temporary probe core
// for the whole list (TCP connects when it will not start), and the automatic fastest pick.
#include <algorithm>
#include <condition_variable>
#include <semaphore>

#include "engine/engine.h"
#include "xconf/errors.h"
#include "xconf/subscription.h"
#include "xcore/probe.h"

namespace orv::engine {
namespace {

using jsonx::Value;
using Millis = std::chrono::milliseconds;

// Probes through the core share 48 concurrent slots, each capped at 3.5 s, and a run waits at most
// 5 s in all. The core's last port is awaited for up to 1.5 s. TCP pings stop at 2 s. The
// automatic pick uses 8 slots and waits at most 8 s.
constexpr int kProbeSlots = 48;
constexpr int kPickSlots = 8;
constexpr auto kProbeLimit = Millis(3500);
constexpr auto kProbeRun = Millis(5000);
constexpr auto kProbePortWait = Millis(1500);
constexpr auto kPingLimit = Millis(2000);
constexpr auto kPickRun = Millis(8000);

// Counts the probes that may run at once; shared with late tasks.
struct slots {
  // The semaphore's maximum is kProbeSlots, so n must not exceed it.
  explicit slots(int n) : sem(n) {}
  std::counting_semaphore<kProbeSlots> sem;
};

// An endpoint label for log lines; "?" when the node yields no endpoint.
std::string nodeName(const jsonx::Object& node) {
  auto ep = xconf::OutboundEndpoint(node);
  return ep ? ep->String() : "?";
}

}  // namespace

// Shared by the probe tasks of one run; tasks may outlive the run, so it lives on the heap.
struct probeState {
  std::mutex mu;
  // State below is protected by mu.
  std::vector<int> latency;
  std::vector<std::string> kinds;
  // Set once the run stops waiting; tasks that finish later neither write results nor emit events.
  bool closed = false;
  int done = 0;
  std::condition_variable cv;
};

// The url is trimmed and must be non-empty, and its host must pass the allowlist; a refusal is
// also reported through warnRefused.
Result<std::string> Engine::subscriptionParam(const jsonx::Object& params) {
  std::string url = std::string(TrimSpace(jsonx::Str(params, "subscriptionUrl")));
  if (url.empty()) return errf("bad_request", "subscriptionUrl is required");
  if (!allow_->Check(url).ok()) {
    warnRefused(fmt::format("refused a subscription on host {}: not on the allowlist",
                            xconf::URLHost(url)));
    return errf("forbidden", "subscription host is not allowed");
  }
  return url;
}

// Fetch errors collapse to "forbidden" or "failed" with the public message, and a null list
// becomes an empty array.
Result<jsonx::Array> Engine::fetchList(const std::string& url, bool use_memory) {
  if (!subs_) return errf("failed", "the subscription service is not available");
  auto [mirror, backup] = rescue();
  auto list = subs_->Fetch(url, use_memory, true, mirror, backup);
  if (!list.ok()) {
    std::string code = list.error().code() == "forbidden" ? "forbidden" : "failed";
    return errf(code, "{}", xconf::PublicMessage(list.error()));
  }
  if (!*list) return jsonx::MakeArr();
  return list;
}

Result<Value> Engine::listServers(const jsonx::Object& params) {
  auto url = subscriptionParam(params);
  if (!url.ok()) return url.error();
  bool force = jsonx::Bool(params, "force", false);
  auto list = fetchList(*url, !force);
  if (!list.ok()) return list.error();
  jsonx::Array items = jsonx::MakeArr();
  int64_t i = 0;
  for (const Value& v : **list) {
    jsonx::Object cfg = jsonx::Obj(v);
    jsonx::Object empty = jsonx::MakeObj();
    const jsonx::Object& c = cfg ? cfg : empty;
    // index is the position in the fetched list; stub marks a config with no proxy node to probe.
    items->push_back(Value(jsonx::ObjOf({{"index", i},
                                         {"name", xconf::ConfigName(c)},
                                         {"protocol", xconf::ConfigProtocol(c)},
                                         {"stub", xconf::ProxyNodes(c).empty()}})));
    ++i;
  }
  return Value(jsonx::ObjOf({{"servers", Value(items)}}));
}

// Each server starts as timeout or, with no nodes or a core refusal, unsupported. Every proxy node
// is flattened into nodes, and owners maps each node back to its server. Example: A with 2 nodes,
// B with none and C with 1 give owners [0,0,2] and latency [-1,-2,-1].
Result<Value> Engine::pingServers(const jsonx::Object& params) {
  auto url = subscriptionParam(params);
  if (!url.ok()) return url.error();
  auto list = fetchList(*url, true);
  if (!list.ok()) return list.error();
  auto state = std::make_shared<probeState>();
  const std::string m = mode();
  std::vector<jsonx::Object> nodes;
  std::vector<int> owners;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    jsonx::Object cfg = jsonx::Obj((**list)[i]);
    std::vector<jsonx::Object> found = cfg ? xconf::ProxyNodes(cfg) : std::vector<jsonx::Object>{};
    if (!found.empty()) {
      if (Status ok = checkServer(cfg, m); !ok.ok()) {
        logx::Infof("probe: server {} is refused by the core: {}", i,
                    xconf::CoreRefusalMessage(ok.error()));
        found.clear();
      }
    }
    state->latency.push_back(found.empty() ? -2 : -1);
    state->kinds.push_back(found.empty() ? "unsupported" : "timeout");
    for (auto& n : found) {
      nodes.push_back(std::move(n));
      owners.push_back(static_cast<int>(i));
    }
  }
  if (!nodes.empty()) {
    // probeMu lets only one probe run, and so one temporary core, exist at a time.
    std::lock_guard<std::mutex> lk(probeMu);
    probeAll(nodes, owners, state);
  }
  jsonx::Array results = jsonx::MakeArr();
  {
    // Locked because a late probe task can still hold state->mu.
    std::lock_guard<std::mutex> lk(state->mu);
    for (size_t i = 0; i < state->latency.size(); ++i) {
      results->push_back(Value(jsonx::ObjOf({{"index", static_cast<int64_t>(i)},
                                             {"latencyMs", state->latency[i]},
                                             {"kind", state->kinds[i]}})));
    }
  }
  return Value(
      jsonx::ObjOf({{"results", Value(results)}, {"viaForeignVpn", false}, {"bypassed", false}}));
}

void Engine::emitPing(int64_t idx, int latency, const std::string& kind) {
  emit("ping", Value(jsonx::ObjOf({{"index", idx}, {"latencyMs", latency}, {"kind", kind}})));
}

// Makes up to 3 attempts, each on fresh free ports with one SOCKS inbound per kept node under a
// shared random password. After the first refusal, each node is validated alone and refused ones
// are dropped; later attempts only retry the ports. kept maps inbound j to a node index. If
// nothing starts, an empty probeCore is returned.
Engine::probeCore Engine::startProbeCore(const std::vector<jsonx::Object>& nodes) {
  std::vector<int> kept(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) kept[i] = static_cast<int>(i);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto ports = xcore::FreePorts(static_cast<int>(kept.size()));
    if (!ports.ok()) break;
    std::string pass = platform::RandomToken(12);
    std::vector<xconf::SocksInbound> ins;
    std::vector<jsonx::Object> use;
    for (size_t j = 0; j < kept.size(); ++j) {
      ins.push_back(xconf::SocksInbound{(*ports)[j], "probe", pass});
      use.push_back(nodes[static_cast<size_t>(kept[j])]);
    }
    auto inst = xcore::Start(xconf::BuildBatchProbeConfig(use, ins));
    if (inst.ok()) return probeCore{*inst, std::move(ins), std::move(kept)};
    logx::Warnf("probe: batch core refused: {}", xconf::PublicMessage(inst.error()));
    if (attempt == 1) {
      std::vector<int> pass_nodes;
      for (int k : kept) {
        if (xcore::ValidateConfig(xconf::BuildSingleNodeProbeConfig(nodes[static_cast<size_t>(k)]))
                .ok()) {
          pass_nodes.push_back(k);
        }
      }
      if (pass_nodes.empty()) break;
      if (pass_nodes.size() < kept.size()) {
        logx::Warnf("probe: {} node(s) the core cannot run were left out",
                    kept.size() - pass_nodes.size());
      }
      kept = std::move(pass_nodes);
    }
  }
  return {};
}

void Engine::probeAll(const std::vector<jsonx::Object>& nodes, const std::vector<int>& owners,
                      const std::shared_ptr<probeState>& state) {
  probeCore pc = startProbeCore(nodes);
  if (!pc.inst) {
    logx::Warn("probe: the temporary core did not start, falling back to TCP connect");
    fallbackTCPPing(nodes, owners, state);
    return;
  }
  struct closer {
    xcore::InstancePtr inst;
    ~closer() { xcore::Close(inst); }
  } close_at_end{pc.inst};

  // A server whose every node was dropped, and is still pending, becomes unsupported.
  std::vector<bool> covered(state->latency.size(), false);
  for (int k : pc.kept) covered[static_cast<size_t>(owners[static_cast<size_t>(k)])] = true;
  {
    std::lock_guard<std::mutex> lk(state->mu);
    for (size_t i = 0; i < covered.size(); ++i) {
      if (!covered[i] && state->latency[i] == -1) {
        state->latency[i] = -2;
        state->kinds[i] = "unsupported";
      }
    }
  }
  // Only the last inbound's port is awaited, as a sign that the core is listening.
  if (!pc.inbounds.empty()) (void)xcore::AwaitPort(pc.inbounds.back().Port, kProbePortWait);

  int64_t active;
  {
    std::lock_guard<std::mutex> lk(mu);
    active = activeIndex;
  }
  std::vector<size_t> order(pc.kept.size());
  for (size_t j = 0; j < order.size(); ++j) order[j] = j;
  // The active server's nodes are probed first; the stable partition keeps the others in list
  // order.
  std::stable_partition(order.begin(), order.end(), [&](size_t j) {
    return owners[static_cast<size_t>(pc.kept[j])] == active;
  });

  auto sl = std::make_shared<slots>(kProbeSlots);
  // Copied so the tasks do not need the engine.
  Emitter out = emit;
  auto started = std::chrono::steady_clock::now();
  for (size_t j : order) {
    const jsonx::Object& node = nodes[static_cast<size_t>(pc.kept[j])];
    int owner = owners[static_cast<size_t>(pc.kept[j])];
    const xconf::SocksInbound& in = pc.inbounds[j];
    xcore::Socks s{in.Port, in.User, in.Pass};
    std::string name = nodeName(node);
    Go([state, sl, s, name, owner, out] {
      sl->sem.acquire();
      auto [ms, err] = xcore::ProbeLatency(s, kProbeLimit);
      sl->sem.release();
      if (ms < 0) {
        logx::Infof("probe {}: {}", name, err);
      } else {
        logx::Infof("probe {}: {} ms", name, ms);
        bool report = false;
        {
          std::lock_guard<std::mutex> lk(state->mu);
          auto& cur = state->latency[static_cast<size_t>(owner)];
          // A server reports its fastest node: answers of 120 ms and then 80 ms store 80 and emit
          // two events, while a later 150 ms emits nothing.
          if (!state->closed && (cur <= 0 || ms < cur)) {
            cur = ms;
            state->kinds[static_cast<size_t>(owner)] = "probe";
            report = true;
          }
        }
        if (report) {
          out("ping",
              Value(jsonx::ObjOf(
                  {{"index", static_cast<int64_t>(owner)}, {"latencyMs", ms}, {"kind", "probe"}})));
        }
      }
      std::lock_guard<std::mutex> lk(state->mu);
      ++state->done;
      state->cv.notify_all();
    });
  }
  std::vector<int> timeouts;
  {
    std::unique_lock<std::mutex> lk(state->mu);
    int total = static_cast<int>(order.size());
    // Waits until every task is done or 5 s have passed since start; closed then mutes late tasks.
    state->cv.wait_until(lk, started + kProbeRun, [&] { return state->done >= total; });
    state->closed = true;
    std::vector<bool> seen(state->latency.size(), false);
    for (int k : pc.kept) {
      auto owner = static_cast<size_t>(owners[static_cast<size_t>(k)]);
      // A server with several nodes still gets at most one timeout event.
      if (seen[owner]) continue;
      seen[owner] = true;
      if (state->latency[owner] == -1) timeouts.push_back(static_cast<int>(owner));
    }
  }
  for (int owner : timeouts) emitPing(owner, -1, "timeout");
}

// Connects to the nodes one at a time. A node without an endpoint or without an answer leaves its
// server's value unchanged; otherwise the server keeps its lowest time, marked approx.
void Engine::fallbackTCPPing(const std::vector<jsonx::Object>& nodes,
                             const std::vector<int>& owners,
                             const std::shared_ptr<probeState>& state) {
  for (size_t j = 0; j < nodes.size(); ++j) {
    auto ep = xconf::OutboundEndpoint(nodes[j]);
    if (!ep) continue;
    int ms = xcore::TCPPing(ep->Host, ep->Port, kPingLimit);
    if (ms < 0) continue;
    auto owner = static_cast<size_t>(owners[j]);
    {
      std::lock_guard<std::mutex> lk(state->mu);
      int cur = state->latency[owner];
      if (cur > 0 && cur <= ms) continue;
      state->latency[owner] = ms;
      state->kinds[owner] = "approx";
    }
    emitPing(static_cast<int64_t>(owner), ms, "approx");
  }
}

// Lists with fewer than two entries return 0 without pinging. Non-object and quarantined entries
// get no ping and keep kNoAnswer; only positive times are recorded. ranker::PickBest chooses the
// winner, and 0 is returned when none answered.
int64_t PickFastestOf(const std::vector<jsonx::Value>& list, ranker::Ranker& r,
                      const EndpointPing& ping) {
  const size_t n = list.size();
  if (n < 2) return 0;
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> latency;
    int done = 0;
    std::counting_semaphore<kPickSlots> sem{kPickSlots};
  };
  auto sh = std::make_shared<shared>();
  sh->latency.assign(n, ranker::kNoAnswer);
  std::vector<std::string> names(n);
  // Quarantine is read here, not in the tasks: a task may outlive this call.
  std::vector<std::optional<xconf::Endpoint>> targets(n);
  for (size_t i = 0; i < n; ++i) {
    jsonx::Object cfg = jsonx::Obj(list[i]);
    if (!cfg) continue;
    names[i] = xconf::ConfigName(cfg);
    if (!r.IsQuarantined(static_cast<int>(i))) targets[i] = xconf::ConfigEndpoint(cfg);
  }
  auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto target = targets[i];
    // Each task copies its target and the ping function, because it may outlive this call.
    Go([sh, target, i, ping] {
      sh->sem.acquire();
      int ms = target ? ping(*target) : -1;
      sh->sem.release();
      std::lock_guard<std::mutex> lk(sh->mu);
      if (ms > 0) sh->latency[i] = ms;
      ++sh->done;
      sh->cv.notify_all();
    });
  }
  std::vector<int> lat;
  {
    std::unique_lock<std::mutex> lk(sh->mu);
    sh->cv.wait_until(lk, started + kPickRun, [&] { return sh->done >= static_cast<int>(n); });
    // The result is copied under the lock; late tasks write only into sh.
    lat = sh->latency;
  }
  int best = ranker::PickBest(lat, names);
  if (best >= 0) {
    logx::Infof("auto-pick: server {} ({} ms)", best, lat[static_cast<size_t>(best)]);
    return best;
  }
  logx::Warn("auto-pick: no server answered, taking the first one");
  return 0;
}

int64_t Engine::pickFastest(const std::vector<jsonx::Value>& list) {
  // The production ping: a TCP connect capped at 2 s.
  return PickFastestOf(list, *ranker_, [](const xconf::Endpoint& ep) {
    return xcore::TCPPing(ep.Host, ep.Port, kPingLimit);
  });
}

}  // namespace orv::engine
