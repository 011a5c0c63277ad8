// Changes to a running tunnel: a switch to another server or subscription, new settings, the
// cache refresh through the tunnel after a start, and network changes. Only the proxy core is
// replaced where that is enough; the TUN core is rebuilt for settings of the level "tun".
#include "engine/engine.h"
#include "xconf/errors.h"

namespace orv::engine {

void Engine::hotSwitch(const std::string& url, int64_t idx, const std::string& m, bool pin,
                       int64_t g, int64_t seq) {
  auto superseded = [&] { return gen_.load() != g || switchSeq_.load() != seq; };
  // The wish names the tunnel that runs: it is saved once the switch is decided, and only
  // while no later request has taken over.
  auto saveWish = [&](const std::string& u, int64_t k) {
    std::lock_guard<std::mutex> wish(wishMu);
    if (superseded()) return false;
    persist(u, k, true, false);
    updateState([&](persisted& p) { p.Pinned = pin; });
    return true;
  };
  std::unique_lock<std::mutex> op(opMu);
  std::unique_lock<std::mutex> lk(mu);
  if (!running || superseded()) return;
  bool other = url != subURL;
  if (!other) {
    if (idx < 0) {
      std::vector<jsonx::Value> list = configs;
      lk.unlock();
      idx = pickFastest(list);
      lk.lock();
    }
    // As a launch does: an index past the end of the list is the first server.
    if (idx < 0 || idx >= static_cast<int64_t>(configs.size())) idx = 0;
    if (idx != index) {
      // Checked before anything of the running tunnel changes: a server the core refuses
      // would leave the tunnel down.
      jsonx::Object entry = jsonx::Obj(configs[static_cast<size_t>(idx)]);
      lk.unlock();
      Status ok = checkServer(entry, m);
      if (!ok.ok()) {
        op.unlock();
        refuseSwitch(idx, ok.error());
        return;
      }
      lk.lock();
    }
    pinned = pin;
    if (idx == index) {
      lk.unlock();
      op.unlock();
      logx::Info("hot switch: the same server, nothing to do");
      std::lock_guard<std::mutex> wish(wishMu);
      if (!superseded()) updateState([&](persisted& p) { p.Pinned = pin; });
      return;
    }
    index = idx;
    activeIndex = idx;
  }
  lk.unlock();
  op.unlock();
  if (!other) {
    ranker_->MarkGood(static_cast<int>(idx));
    setMode(m);
    if (!saveWish(url, idx)) return;
    softRestart("user-switch");
    return;
  }
  auto [mirror, backup] = rescue();
  Result<jsonx::Array> list = subs_ ? subs_->Fetch(url, true, m != "backup", mirror, backup)
                                    : Result<jsonx::Array>(Error("no subscription service"));
  if (!list.ok()) {
    if (superseded()) return;
    if (xconf::IsNetworkError(list.error())) {
      logx::Warn("hot switch: the new subscription is unreachable, staying on the current tunnel");
      emitHealth("action-failed", xconf::PublicMessage(list.error()));
      return;
    }
  }
  if (superseded()) return;
  if (list.ok() && *list && idx >= 0 && idx < static_cast<int64_t>((*list)->size())) {
    if (Status ok = checkServer(jsonx::Obj((**list)[static_cast<size_t>(idx)]), m); !ok.ok()) {
      refuseSwitch(idx, ok.error());
      return;
    }
  }
  int64_t d;
  {
    std::lock_guard<std::mutex> op2(opMu);
    {
      std::lock_guard<std::mutex> wish(wishMu);
      if (superseded()) return;
      {
        std::lock_guard<std::mutex> lk2(mu);
        subMode = m;
        pinned = pin;
      }
      persist(url, idx, true, false);
      updateState([&](persisted& p) { p.Pinned = pin; });
      d = ++gen_;
    }
    teardownLocked();
  }
  Status st = startTunnelGen(url, idx, d);
  if (st.ok()) return;
  if (gen_.load() == d) {
    failStart(st.error(), url, idx, d);
  } else {
    setState(kDisconnected, "");
    stopTunnel(d);
  }
}

void Engine::refuseSwitch(int64_t idx, const Error& err) {
  std::string msg = xconf::CoreRefusalMessage(err);
  logx::Warnf("hot switch: the core refuses server {}, staying on the current tunnel: {}", idx,
              msg);
  emitHealth("action-failed", msg);
}

void Engine::applySettings(const std::string& level) {
  if (level == settings::kLevelTun) restartTun();
  softRestart("settings");
  emitHealth("settings-applied", level);
}

void Engine::restartTun() {
  std::unique_lock<std::mutex> op(opMu);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!running) return;
  }
  if (checker) checker->Pause();
  setState(kReconnecting, "");
  Status st = OkStatus();
  std::shared_ptr<const settings::Settings> s = runSettings();
  if (!hooks_.build) {  // test stand-ins have no TUN core of their own
    stopTunLocked();
    st = startTunLocked(*s);
  }
  if (checker) checker->Resume();
  if (st.ok()) return;
  std::string msg = xconf::PublicMessage(st.error());
  logx::Warnf("rebuilding the TUN failed, setting the tunnel up again: {}", msg);
  emitHealth("settings-apply-failed", msg);
  int64_t g;
  std::string url;
  int64_t idx;
  {
    // A disconnect or pause during the rebuild owns the tunnel now.
    std::lock_guard<std::mutex> wish(wishMu);
    std::lock_guard<std::mutex> lk(mu);
    if (!running) return;
    g = ++gen_;
    url = subURL;
    idx = index;
  }
  teardownLocked();
  op.unlock();
  Status again = startTunnelGen(url, idx, g, s);
  if (!again.ok()) failStart(again.error(), url, idx, g);
}

void Engine::refreshCacheIfStale(const std::string& url, int64_t g) {
  if (!subs_ || !subs_->RefreshPending(url) || gen_.load() != g) return;
  xcore::Socks s;
  if (!tunnelSocks(&s)) return;
  auto r = subs_->FetchViaTunnel(url);
  if (!r.ok()) {
    logx::Warnf("subscription cache not refreshed through the tunnel: {}",
                xconf::PublicMessage(r.error()));
    return;
  }
  logx::Infof("subscription cache refreshed through the tunnel ({} servers)",
              *r ? (*r)->size() : 0);
}

}  // namespace orv::engine
