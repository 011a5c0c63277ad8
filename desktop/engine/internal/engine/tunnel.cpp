// Putting the tunnel together and taking it apart: proxy core, TUN core, bridge, system DNS,
// resolver override; then the statistics loop. Everything here runs with opMu held.
#include <thread>

#include "engine/engine.h"
#include "xconf/errors.h"
#include "xcore/probe.h"

namespace orv::engine {
namespace {

// How long after a start the SOCKS inbound has to accept connections.
constexpr auto kPortWait = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(300);
constexpr int kProxyAttempts = 3;
const char* kDevice = "orvantide0";
// Counter names tunTraffic reads from the TUN core.
const char* kUplink = "inbound>>>tun-in>>>traffic>>>uplink";
const char* kDownlink = "inbound>>>tun-in>>>traffic>>>downlink";

// Copies the proxy inbound's tag and sniffing options; bridgeToProxyLocked adds the core.
xcore::BridgeTarget TargetFromConfig(const jsonx::Object& config) {
  xconf::ProxyInboundInfo info = xconf::ProxyInbound(config);
  xcore::BridgeTarget t;
  t.InboundTag = info.Tag;
  t.Sniffing = info.Sniffing;
  t.RouteOnly = info.RouteOnly;
  t.DestOverride = info.DestOverride;
  return t;
}

}  // namespace

// Adapters that pass xcore resolvers to the platform layer as shared_ptr<void>; swap returns the
// resolver it replaced.
platform::ResolverHooks CoreResolverHooks() {
  platform::ResolverHooks h;
  h.make = [](platform::ResolverDial d) {
    return std::static_pointer_cast<void>(xcore::NewResolver(std::move(d)));
  };
  h.current = [] { return std::static_pointer_cast<void>(xcore::DefaultResolver()); };
  h.swap = [](std::shared_ptr<void> r) {
    return std::static_pointer_cast<void>(
        xcore::SetDefaultResolver(std::static_pointer_cast<xcore::Resolver>(r)));
  };
  h.control = xcore::BoundControl;
  return h;
}

Result<xconf::CoreConfig> Engine::configFor(int64_t idx, const settings::Settings& s) {
  std::vector<jsonx::Value> list;
  std::string m;
  xcore::Socks sk;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A snapshot under mu, so the config is built from one consistent list, mode and SOCKS
    // inbound.
    list = configs;
    m = subMode;
    sk = socks;
  }
  if (list.empty()) return Error("Нет конфигов серверов");
  // An out-of-range index falls back to the first server: index 7 with 3 configs uses 0.
  if (idx < 0 || idx >= static_cast<int64_t>(list.size())) idx = 0;
  jsonx::Object entry = jsonx::Obj(list[static_cast<size_t>(idx)]);
  if (!entry) return Error("Битый конфиг сервера");
  const xconf::SocksInbound in{sk.Port, sk.User, sk.Pass};
  if (m == "backup") return xconf::PrepareCoreConfig(jsonx::CloneObj(entry), s.ForBackup(), in);
  return xconf::PrepareCoreConfig(jsonx::CloneObj(entry), s, in);
}

Status Engine::checkServer(const jsonx::Object& entry, const std::string& m) {
  if (!entry) return Error("Битый конфиг сервера");
  // With the build hook and no validate hook, every parsed entry passes.
  if (hooks_.build && !hooks_.validate) return OkStatus();
  std::shared_ptr<const settings::Settings> s = runSettings();
  xcore::Socks sk;
  {
    std::lock_guard<std::mutex> lk(mu);
    sk = socks;
  }
  // Nothing is bound by the check: any port will do.
  const xconf::SocksInbound in{sk.Port > 0 ? sk.Port : 1080, sk.User, sk.Pass};
  auto cfg =
      xconf::PrepareCoreConfig(jsonx::CloneObj(entry), m == "backup" ? s->ForBackup() : *s, in);
  if (hooks_.validate) return hooks_.validate(cfg.Tree);
  return xcore::ValidateConfig(cfg.Tree, cfg.Domains);
}

std::shared_ptr<const settings::Settings> Engine::runSettings() {
  {
    std::lock_guard<std::mutex> lk(mu);
    // The settings cached on the engine come first; only without them are they loaded.
    if (settings_) return settings_;
  }
  return loadSettings();
}

// Up to kProxyAttempts starts, 300 ms apart. A refused config or a port that never answers ends
// the loop at once; other start errors are retried, and the last one is returned.
Status Engine::proxyAttemptsLocked(int64_t idx, const settings::Settings& s, const proxyWay& way) {
  Error last("proxy core did not start");
  bool rootsChecked = false;
  for (int attempt = 1; attempt <= kProxyAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kRetryPause);
    xcore::Socks sk;
    if (way.freshSocks) {
      auto ports = xcore::FreePorts(1);
      if (!ports.ok()) return ports.error();
      sk = {(*ports)[0], "orv", platform::RandomToken(16)};
      std::lock_guard<std::mutex> lk(mu);
      // Stored before configFor, which reads socks under mu, so the config listens on this
      // attempt's port and credentials.
      socks = sk;
    } else {
      std::lock_guard<std::mutex> lk(mu);
      sk = socks;
    }
    auto config = configFor(idx, s);
    if (!config.ok()) return config.error();
    // Checked once per call, not on each attempt.
    if (!rootsChecked && xcore::UsesTrustRoots(config->Tree)) {
      // Here, off the core's loops: the first handshake through the new tunnel finds the roots
      // read (and read again when their files changed since the last connect).
      rootsChecked = true;
      if (Status r = xcore::RefreshTrustRoots(); !r.ok())
        logx::Warnf("trusted roots: {}", r.error().message());
    }
    auto inst = xcore::Start(config->Tree, config->Domains);
    if (!inst.ok() && inst.error().Is(xcore::kRefusedConfigKind)) {
      // The same configuration is refused again: no further attempt.
      logx::Warnf("{}: {}", way.what, xconf::PublicMessage(inst.error()));
      return Error::WrapMsg(xconf::CoreRefusalMessage(inst.error()), inst.error());
    }
    if (!inst.ok()) {
      last = inst.error();
      logx::Warnf("{}, attempt {}: {}", way.what, attempt, xconf::PublicMessage(last));
      continue;
    }
    // The core is closed, so a failed attempt leaves nothing running.
    if (!xcore::AwaitPort(sk.Port, kPortWait)) {
      xcore::Close(*inst);
      return Error(way.silent(sk.Port));
    }
    proxy = *inst;
    proxyIn = TargetFromConfig(config->Tree);
    // Points the bridge at the new core.
    bridgeToProxyLocked();
    return OkStatus();
  }
  return last;
}

Status Engine::startProxyLocked(int64_t idx, const settings::Settings& s) {
  // Each attempt gets a fresh port and random credentials.
  static const proxyWay launch{true, "proxy core start", [](int port) {
                                 return fmt::format("socks-инбаунд ядра не отвечает на {}", port);
                               }};
  return proxyAttemptsLocked(idx, s, launch);
}

// The same server, port and credentials, so the TUN core's SOCKS outbound stays valid.
Status Engine::restartProxyLocked(const settings::Settings& s) {
  static const proxyWay restart{false, "proxy core restart", [](int) {
                                  return std::string("socks не поднялся после рестарта");
                                }};
  if (proxy) {
    // No target while the core is replaced: connections arriving meanwhile fail.
    xcore::Close(proxy);
    proxy.reset();
    bridgeToProxyLocked();
  }
  int64_t idx;
  {
    std::lock_guard<std::mutex> lk(mu);
    idx = index;
  }
  return proxyAttemptsLocked(idx, s, restart);
}

// Called whenever the proxy or the bridge changes; without a bridge, traffic goes through SOCKS.
void Engine::bridgeToProxyLocked() {
  if (!bridge) return;
  if (!proxy) {
    bridge->Set(nullptr);
    return;
  }
  auto t = std::make_shared<xcore::BridgeTarget>(proxyIn);
  t->Core = proxy;
  bridge->Set(std::move(t));
}

xconf::TunParams Engine::tunParams(const settings::Settings& s) {
  xconf::TunParams p;
  p.Name = kDevice;
  p.MTU = s.Mtu;
  p.IPv6 = platform::HasIPv6();
  p.WholeRoutes = false;
  // IPv6 is blocked only when the host has it and the settings turn it off.
  p.BlockV6 = p.IPv6 && !s.Ipv6;
  p.DNS = s.TunnelDns;
  std::lock_guard<std::mutex> lk(mu);
  // Points the TUN core's SOCKS outbound at the proxy core; socks is filled by
  // proxyAttemptsLocked, so the proxy is started first.
  p.Proxy = xconf::SocksInbound{socks.Port, socks.User, socks.Pass};
  return p;
}

Status Engine::startTunLocked(const settings::Settings& s) {
  // Fallbacks in order: a host with IPv6 and MTU 1400 tries v6/1400, v4/1400, then v4/1500;
  // without IPv6 at MTU 1500 there is one try.
  std::vector<xconf::TunParams> cands{tunParams(s)};
  if (cands[0].IPv6) {
    auto c = cands[0];
    c.IPv6 = false;
    c.BlockV6 = false;
    cands.push_back(c);
  }
  if (cands[0].MTU != 1500) {
    auto c = cands.back();
    c.MTU = 1500;
    cands.push_back(c);
  }
  Error last("no set-up");
  for (size_t i = 0; i < cands.size(); ++i) {
    const auto& c = cands[i];
    // Controllers registered by a failed start are rolled back to this mark; on success the mark
    // is kept in ctlMark for stopTunLocked.
    int mark = xcore::ControllersMark();
    auto inst = xcore::Start(xconf::BuildTunConfig(c));
    if (!inst.ok()) {
      xcore::ControllersReset(mark);
      last = inst.error();
      logx::Warnf("tun core start (ipv6={} mtu={}): {}", c.IPv6, c.MTU, xconf::PublicMessage(last));
      continue;
    }
    if (i > 0) logx::Warnf("tun core is up with a fallback setup (ipv6={} mtu={})", c.IPv6, c.MTU);
    tun = *inst;
    ctlMark = mark;
    auto b = xcore::InstallBridge(tun, xconf::kProxyCoreTag);
    if (!b.ok()) {
      logx::Warnf("tun core: no in-process bridge, traffic goes through socks: {}",
                  b.error().message());
    } else {
      bridge = *b;
      bridgeToProxyLocked();
    }
    // A DNS failure is logged, and the tunnel stays up.
    if (auto d = dns->Apply(kDevice, s.TunnelDns); !d.ok()) {
      logx::Warnf("system DNS not switched to the tunnel: {}", d.error().message());
    }
    if (restoreResolver) {
      // An earlier override is undone first, so overrides do not stack.
      restoreResolver();
      restoreResolver = nullptr;
    }
    restoreResolver = platform::OverrideResolver(dns->Upstreams(), CoreResolverHooks());
    return OkStatus();
  }
  return Error::WrapMsg("TUN не поднялся: " + last.message(), last);
}

// Undoes DNS and the resolver override, saves the final counters, then closes the core.
void Engine::stopTunLocked() {
  dns->Restore();
  if (restoreResolver) {
    restoreResolver();
    restoreResolver = nullptr;
  }
  if (tun) {
    auto [up, down] = tunTraffic();
    {
      bool run;
      {
        std::lock_guard<std::mutex> lk(mu);
        run = running;
      }
      std::lock_guard<std::mutex> lk(statsMu);
      // lastUp keeps the final counts, so statsLoop adds them to the base once the next core's
      // counters start low.
      if (run || up > 0 || down > 0) {
        lastUp = up;
        lastDown = down;
      }
    }
    xcore::Close(tun);
    tun.reset();
    bridge.reset();
  }
  // -1 means no mark is held.
  if (ctlMark >= 0) {
    xcore::ControllersReset(ctlMark);
    ctlMark = -1;
  }
}

void Engine::teardownLocked() {
  {
    std::lock_guard<std::mutex> lk(mu);
    // Cleared first, so health actions and restarts see no tunnel while it comes apart.
    running = false;
  }
  if (checker) {
    checker->Stop();
    checker.reset();
  }
  if (statsStop) {
    statsStop->Fire();
    statsStop.reset();
  }
  if (hooks_.teardown) {
    // The teardown hook runs only after a build.
    if (built) hooks_.teardown();
  } else {
    stopTunLocked();
    if (proxy) {
      xcore::Close(proxy);
      proxy.reset();
      bridgeToProxyLocked();
    }
  }
  built = false;
  std::lock_guard<std::mutex> lk(mu);
  // Cleared last, so ProbeSocks reports no port.
  socks = {};
}

// Callers hold opMu, which guards tun.
std::pair<int64_t, int64_t> Engine::tunTraffic() {
  if (!tun) return {0, 0};
  return {static_cast<int64_t>(xcore::Counter(tun, kUplink)),
          static_cast<int64_t>(xcore::Counter(tun, kDownlink))};
}

// Creates each watcher only if it is absent, so a second call adds none.
void Engine::startWatchersLocked() {
  if (!checker) {
    checker = health::Checker::New(std::make_shared<healthActions>(weak_from_this()));
    checker->Start();
  }
  if (!statsStop) {
    statsStop = std::make_shared<Signal>();
    // The loop keeps its own copy of the signal, so teardown resetting statsStop still leaves it
    // able to see the fire.
    auto stop = statsStop;
    std::weak_ptr<Engine> self = weak_from_this();
    Go([self, stop] {
      if (auto e = self.lock()) e->statsLoop(stop);
    });
  }
}

}  // namespace orv::engine
