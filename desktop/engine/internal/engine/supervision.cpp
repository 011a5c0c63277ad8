// Watching a running tunnel: the one-second statistics loop with dead-core detection, the
// soft restart of the proxy core, the server switch, and the reaction to network changes.
#include <thread>

#include "engine/engine.h"
#include "xconf/errors.h"

namespace orv::engine {
namespace {
// Core failures are counted within a window opened by the first failure; the window is not moved
// by later ones.
constexpr auto kCoreWindow = std::chrono::seconds(60);
// Interval between heartbeat log lines in statsLoop.
constexpr auto kHeartbeat = std::chrono::seconds(60);
}  // namespace

// A hook overrides the watcher; with neither, the network is assumed up, so switchServer goes
// ahead rather than falling back to a soft restart.
bool Engine::hasNetwork() {
  if (hooks_.hasNetwork) return hooks_.hasNetwork();
  return watcher ? watcher->HasNetwork() : true;
}

// Closes the failure window, so the next core failure counts as the first again.
void Engine::resetCoreDown() {
  std::lock_guard<std::mutex> lk(statsMu);
  coreDownAt = {};
  coreDownCount = 0;
}

// Runs once a second until stop fires: takes the cores and counters under opMu, checks that the
// cores live, derives rates, emits "stats", and logs a heartbeat every minute.
void Engine::statsLoop(std::shared_ptr<Signal> stop) {
  // -1 means no earlier sample, so the first tick computes no rate.
  int64_t prevUp = -1, prevDown = -1;
  auto prevAt = std::chrono::steady_clock::now();
  auto beat = prevAt;
  while (!stop->WaitFor(std::chrono::seconds(1))) {
    xcore::InstancePtr t, p;
    int64_t up, down;
    {
      std::lock_guard<std::mutex> op(opMu);
      // Teardown fires stop while holding opMu, so a loop that was waiting for the lock must not
      // read cores that are being torn down.
      if (stop->Fired()) return;
      t = tun;
      p = proxy;
      std::tie(up, down) = tunTraffic();
    }
    std::string st;
    {
      std::lock_guard<std::mutex> lk(mu);
      st = state;
    }
    bool alive;
    if (hooks_.coresRunning) {
      alive = hooks_.coresRunning();
    } else {
      // With the build hook set, the cores count as alive.
      alive = hooks_.build || (xcore::Running(t) && xcore::Running(p));
    }
    // Only a connected tunnel reacts; onCoreDown runs on another thread because it takes opMu for
    // a restart, and the weak pointer lets the engine go away meanwhile.
    if (st == kConnected && !alive) {
      emitHealth("core-down", "");
      std::weak_ptr<Engine> self = weak_from_this();
      Go([self] {
        if (auto e = self.lock()) e->onCoreDown();
      });
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    bool fresh = false;
    int64_t ub, db, bu, bd;
    {
      std::lock_guard<std::mutex> lk(statsMu);
      // Counters going backwards mean a new TUN core: lastUp holds the old core's final count.
      // Example: the old core ended at 500 and the new one reports 20, so 500 joins the base and
      // upTotal shows 520.
      if (prevUp >= 0 && (up < prevUp || down < prevDown)) {
        // A new TUN core counts from zero: the old core's bytes join the base.
        baseUp += lastUp;
        baseDown += lastDown;
        // No rate this tick; up - prevUp would be negative.
        prevUp = prevDown = -1;
      }
      lastUp = up;
      lastDown = down;
      if (prevUp >= 0) {
        double secs = std::chrono::duration<double>(now - prevAt).count();
        if (secs > 0) {
          // Bytes since the last sample divided by elapsed seconds: 3000 bytes over 1.5 s gives
          // 2000 B/s.
          upBps = static_cast<int64_t>(static_cast<double>(up - prevUp) / secs);
          downBps = static_cast<int64_t>(static_cast<double>(down - prevDown) / secs);
          fresh = true;
        }
      }
      ub = upBps;
      db = downBps;
      bu = baseUp;
      bd = baseDown;
    }
    prevUp = up;
    prevDown = down;
    prevAt = now;
    if (fresh) {
      emit(
          "stats",
          jsonx::Value(jsonx::ObjOf(
              {{"uplink", ub}, {"downlink", db}, {"upTotal", up + bu}, {"downTotal", down + bd}})));
    }
    if (now - beat >= kHeartbeat) {
      int64_t ai;
      std::string m;
      {
        std::lock_guard<std::mutex> lk(mu);
        ai = activeIndex;
        m = subMode;
      }
      logx::Infof("heartbeat: state={} mode={} server={} speed={}/{} B/s session={}/{} B", st, m,
                  ai, ub, db, up + bu, down + bd);
      beat = now;
    }
  }
}

// Escalates by how often the core went down inside the window: failures 1 and 2 get a soft
// restart, 3 and 4 a server switch, and the 5th gives up. Example: failures at 0, 5, 10, 15 and 20
// s run restart, restart, switch, switch, give up; a failure 70 s after the first opens a new
// window at count 1.
void Engine::onCoreDown() {
  int n;
  {
    std::lock_guard<std::mutex> lk(statsMu);
    auto now = std::chrono::steady_clock::now();
    // A zero time point means no window is open yet.
    if (coreDownAt == std::chrono::steady_clock::time_point{} || now - coreDownAt > kCoreWindow) {
      coreDownAt = now;
      coreDownCount = 0;
    }
    n = ++coreDownCount;
  }
  if (n <= 2) return softRestart("core-down");
  if (n <= 4) return switchServer("core-down");
  logx::Errorf("the core went down {} times in a row, giving up", n);
  emitHealth("core-down-giveup", std::to_string(n));
  setState(kError, "Ядро не запускается");
  persistIfUp("", -1, false, false);
  int64_t g = gen_.load();
  // A strong reference keeps the engine alive until the stop has run.
  auto self = shared_from_this();
  Go([self, g] { self->stopTunnel(g); });
}

void Engine::softRestart(const std::string& reason) {
  // Held for the whole restart; std::mutex is not recursive, so callers must release opMu first,
  // as switchServer does.
  std::lock_guard<std::mutex> op(opMu);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!running) return;
  }
  logx::Infof("soft restart of the proxy core ({})", reason);
  // The checker is paused for the restart, then asked to verify soon and resumed, on success or
  // failure.
  if (checker) checker->Pause();
  setState(kReconnecting, "");
  Status st = OkStatus();
  std::shared_ptr<const settings::Settings> s = runSettings();
  if (hooks_.restart) {
    int64_t idx;
    {
      std::lock_guard<std::mutex> lk(mu);
      idx = index;
    }
    st = hooks_.restart(static_cast<int>(idx), *s);
  } else {
    st = restartProxyLocked(*s);
  }
  if (!st.ok()) {
    std::string msg = xconf::PublicMessage(st.error());
    logx::Warnf("soft restart failed: {}", msg);
    emitHealth("soft-restart-failed", msg);
    // A failed restart leaves the state reconnecting, carrying the public message.
    setState(kReconnecting, msg);
  } else {
    setState(kConnected, "");
    emitHealth("soft-restart", reason);
  }
  if (checker) {
    checker->VerifySoon();
    checker->Resume();
  }
}

void Engine::switchServer(const std::string& reason) {
  // Offline, a soft restart takes the place of the switch.
  if (!hasNetwork()) {
    logx::Infof("server switch canceled: no network ({})", reason);
    return softRestart("offline:" + reason);
  }
  std::unique_lock<std::mutex> op(opMu);
  int64_t n, cur;
  bool pin;
  std::string m;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!running) return;
    n = static_cast<int64_t>(configs.size());
    cur = index;
    m = subMode;
    // A server chosen by hand is kept, except in backup mode.
    pin = pinned && m != "backup";
  }
  if (pin) {
    // Released before softRestart and currentChecker, which both take opMu.
    op.unlock();
    logx::Infof("server switch skipped: server {} was chosen by hand ({})", cur, reason);
    emitHealth("pinned-unreachable", std::to_string(cur));
    softRestart("pinned:" + reason);
    if (auto c = currentChecker()) c->PauseFor(std::chrono::seconds(30));
    return;
  }
  // The current server is marked bad before asking for the next; a negative result means no server
  // is left.
  ranker_->MarkBad(static_cast<int>(cur));
  int k = ranker_->Next(static_cast<int>(cur), static_cast<int>(n));
  if (k < 0) {
    logx::Warnf("no live servers, waiting {} ms", 120000);
    emitHealth("all-dead-wait", "120000");
    // After the wait every server is a candidate again.
    ranker_->Reset();
    op.unlock();
    // The wait is for other servers; a core that is down is restarted all the same, or it
    // would go from its first switch to giving up in a few seconds.
    if (reason == "core-down") softRestart("all-dead:" + reason);
    if (auto c = currentChecker()) c->PauseFor(std::chrono::seconds(120));
    return;
  }
  logx::Infof("switching server {} -> {} ({})", cur, k, reason);
  std::string url;
  {
    std::lock_guard<std::mutex> lk(mu);
    index = k;
    activeIndex = k;
    url = subURL;
    m = subMode;
  }
  // The new choice is persisted except in backup mode.
  if (m != "backup") persistIfUp(url, k, true, false);
  op.unlock();
  emitHealth("server-switch", std::to_string(k));
  softRestart("switch:" + reason);
}

void Engine::onNetworkChange(const std::string& kind) {
  bool run;
  {
    std::lock_guard<std::mutex> lk(mu);
    run = running;
  }
  logx::Infof("network: {}", kind);
  // A restore of the system DNS that failed earlier (a full or read-only disk) is tried again.
  dns->Recover();
  if (!run) {
    retry->onNetwork();
    return;
  }
  emitHealth("network", kind);
  std::weak_ptr<Engine> self = weak_from_this();
  // The restart blocks on opMu, so it runs off the caller's thread; the checker is triggered after
  // the restart has returned.
  Go([self, kind] {
    auto e = self.lock();
    if (!e) return;
    e->softRestart(kind);
    if (auto c = e->currentChecker()) c->Trigger(kind);
  });
}

std::shared_ptr<health::Checker> Engine::currentChecker() {
  // Takes opMu, so callers must not hold it.
  std::lock_guard<std::mutex> op(opMu);
  return checker;
}

// Each healthActions method goes through the weak engine pointer and gives a neutral answer once
// the engine is gone.
bool healthActions::HasNetwork() {
  auto eng = e.lock();
  return eng && eng->hasNetwork();
}

bool healthActions::IsTunnelUp() {
  auto eng = e.lock();
  if (!eng) return false;
  std::lock_guard<std::mutex> lk(eng->mu);
  return eng->running;
}

void healthActions::Logf(const std::string& line) { logx::Info(line); }

void healthActions::OnHealthEvent(const std::string& event, const std::string& detail) {
  if (auto eng = e.lock()) eng->emitHealth(event, detail);
}

std::pair<xcore::Socks, bool> healthActions::ProbeSocks() {
  auto eng = e.lock();
  if (!eng) return {{}, false};
  std::lock_guard<std::mutex> lk(eng->mu);
  // Usable only while running with a port assigned; teardown clears socks.
  return {eng->socks, eng->running && eng->socks.Port > 0};
}

void healthActions::SoftRestart(const std::string& reason) {
  if (auto eng = e.lock()) eng->softRestart(reason);
}

void healthActions::SwitchServer(const std::string& reason) {
  if (auto eng = e.lock()) eng->switchServer(reason);
}

std::tuple<int64_t, int64_t, bool> healthActions::Traffic() {
  auto eng = e.lock();
  if (!eng) return {0, 0, false};
  // tun is guarded by opMu, the same lock statsLoop takes to read the counters.
  std::lock_guard<std::mutex> op(eng->opMu);
  if (!eng->tun) return {0, 0, false};
  auto [up, down] = eng->tunTraffic();
  return {up, down, true};
}

}  // namespace orv::engine
