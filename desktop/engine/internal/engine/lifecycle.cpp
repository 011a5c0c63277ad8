// Starting, stopping and re-starting the connection. Long work runs on the launch worker,
// the teardown tasks and the retrier's timer; the generation counter tells late workers
// that a newer operation owns the tunnel.
#include <chrono>

#include "engine/engine.h"
#include "xconf/errors.h"

namespace orv::engine {
namespace {

// Error text returned by startTunnelGen whenever gen_ has moved past its generation; the launch
// worker only logs it, because failStart runs only while the generation still matches.
const char* kCancelled = "Подключение отменено";

// Elapsed milliseconds on the monotonic clock since t, used only for the timing line logged after
// a build.
int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

// Takes the wish lock so that deciding between a switch and a launch, and persisting the request,
// happen as one step against Resume, Disconnect and Pause.
void Engine::connect(const std::string& url, int64_t idx, const std::string& m, bool pin) {
  std::unique_lock<std::mutex> wish(wishMu);
  connectLocked(wish, url, idx, m, pin);
}

// The caller holds wish. If a tunnel is running and no launch is in flight, the request becomes a
// hot switch on a worker. Otherwise mode, pin and wish are saved and a fresh launch starts, unless
// the identical launch is already underway.
void Engine::connectLocked(std::unique_lock<std::mutex>& wish, const std::string& url, int64_t idx,
                           const std::string& m, bool pin) {
  bool launch;
  {
    std::lock_guard<std::mutex> lk(mu);
    // While a launch is in flight, running may still be false or stale, so starting also routes
    // the request to a fresh launch.
    launch = starting || !running;
  }
  if (!launch) {
    // Switching a running tunnel, unless a later request comes first: a later launch,
    // disconnect or pause raises the generation, a later switch the switch count. The switch
    // saves the wish once it knows which tunnel runs.
    const int64_t g = gen_.load();
    const int64_t seq = ++switchSeq_;
    // Released here so the switch worker does not wait on this caller; the caller's unique_lock
    // then owns nothing and will not unlock again.
    wish.unlock();
    // Weak, so a switch queued after the engine is gone does nothing.
    std::weak_ptr<Engine> self = weak_from_this();
    Go([self, url, idx, m, pin, g, seq] {
      if (auto e = self.lock()) e->hotSwitch(url, idx, m, pin, g, seq);
    });
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    subMode = m;
    pinned = pin;
  }
  // Saved before the launch, so a later retry or Resume finds this subscription and index even if
  // the launch fails.
  persist(url, idx, true, false);
  updateState([&](persisted& p) { p.Pinned = pin; });
  {
    std::lock_guard<std::mutex> lk(mu);
    // A repeat of the launch already running in this generation returns early; launching again
    // would raise gen_ and cancel the build that is in progress. A leftover starting flag from a
    // superseded generation does not count.
    if (starting && gen_.load() == startingGen && pendingSub == url && pendingIndex == idx) {
      logx::Info("connect: the same connection is already being set up");
      return;
    }
  }
  launchStartLocked(url, idx, false);
}

void Engine::launchStart(const std::string& url, int64_t idx, bool keep) {
  std::lock_guard<std::mutex> wish(wishMu);
  launchStartLocked(url, idx, keep);
}

// The caller holds wish. keep is true only from retryStart, so the retrier's count survives and
// the backoff keeps growing; every other caller cancels the pending retry, which resets the count
// to zero.
void Engine::launchStartLocked(const std::string& url, int64_t idx, bool keep) {
  if (!keep) retry->cancel();
  // Any worker still holding an older g now sees it is superseded at its next check.
  int64_t g = ++gen_;
  {
    std::lock_guard<std::mutex> lk(mu);
    waitingNetwork = false;
    starting = true;
    pendingSub = url;
    pendingIndex = idx;
    // Set before the build, so a probe run during connecting already puts this server first.
    activeIndex = idx;
    startingGen = g;
  }
  setState(kConnecting, "");
  auto self = shared_from_this();
  Go([self, url, idx, g] {
    Status st = self->startTunnelGen(url, idx, g);
    if (!st.ok()) {
      // Only the current generation reports failure; a superseded launch leaves the state to
      // whichever request raised gen_.
      if (self->gen_.load() == g) {
        self->failStart(st.error(), url, idx, g);
      } else {
        logx::Info("connect: superseded, leaving state alone");
      }
    }
    std::lock_guard<std::mutex> lk(self->mu);
    // A newer launch replaces startingGen, so this check keeps an older worker from clearing that
    // launch's flags.
    if (self->startingGen == g) {
      self->starting = false;
      self->pendingSub.clear();
      self->pendingIndex = -1;
    }
  });
}

// Builds the tunnel for generation g. It fetches the list or rescues, tears down any old tunnel
// under opMu, picks the server, settles the settings and starts the proxy core and tun. It then
// marks the tunnel connected and queues follow-up work. gen_ is checked again after each slow
// step; a non-null given is used instead of reading the settings file.
Status Engine::startTunnelGen(const std::string& url, int64_t idx, int64_t g,
                              std::shared_ptr<const settings::Settings> given) {
  auto t0 = std::chrono::steady_clock::now();
  // A failed geo file sync is ignored and the launch goes on.
  if (!platform::HaveGeoFiles(dataDir)) (void)platform::SyncGeoFiles(dataDir);
  Result<jsonx::Array> list = hooks_.fetch ? hooks_.fetch(url, g) : fetchOrRescue(url, g);
  if (!list.ok()) return list.error();
  auto tFetch = MsSince(t0);
  if (gen_.load() != g) return Error(kCancelled);
  // A null array comes only from a rescue that kept the backup tunnel up under this same
  // generation, so nothing more is built.
  if (!*list) return OkStatus();  // the rescue left the tunnel up on the backup

  // opMu serialises every build and teardown. gen_ is checked again because another operation may
  // have held the lock first.
  std::lock_guard<std::mutex> op(opMu);
  if (gen_.load() != g) return Error(kCancelled);
  // After a successful rescue, this removes the backup tunnel before the own subscription's tunnel
  // is built.
  if (built || tun || proxy) teardownLocked();
  auto tPick0 = std::chrono::steady_clock::now();
  int64_t chosen = idx;
  int64_t n;
  {
    std::lock_guard<std::mutex> lk(mu);
    subURL = url;
    configs.assign((*list)->begin(), (*list)->end());
    n = static_cast<int64_t>(configs.size());
  }
  // A negative idx asks for the automatic pick. Anything still out of range falls back to server
  // 0; for example, a saved index of 7 on a 5-server list becomes 0.
  if (chosen < 0) chosen = pickFastest(**list);
  if (chosen < 0 || chosen >= n) chosen = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    index = chosen;
    activeIndex = chosen;
  }
  auto tPick = MsSince(tPick0);
  std::shared_ptr<const settings::Settings> run = std::move(given);
  uint64_t runSeq;
  // The sequence is read before the file. A change that lands during the read bumps settingsSeq_,
  // and then the newer settings_ is kept instead of the stale read.
  if (!run) {
    {
      std::lock_guard<std::mutex> lk(mu);
      runSeq = settingsSeq_;
    }
    std::shared_ptr<const settings::Settings> read = loadSettings();
    std::lock_guard<std::mutex> lk(mu);
    // A settings change during the read is newer than what was read.
    if (settingsSeq_ == runSeq) settings_ = std::move(read);
    runSeq = settingsSeq_;
    run = settings_;
  } else {
    std::lock_guard<std::mutex> lk(mu);
    runSeq = settingsSeq_;
  }
  const settings::Settings& s = *run;
  auto tProxy0 = std::chrono::steady_clock::now();
  int64_t tProxy = 0, tTun = 0;
  // Set before anything starts, so each failure path's teardownLocked knows there is something to
  // clean up.
  built = true;
  // A build hook replaces both the proxy core and the tun steps, so tTun stays 0.
  if (hooks_.build) {
    Status b = hooks_.build(static_cast<int>(chosen), s);
    tProxy = MsSince(tProxy0);
    if (!b.ok()) {
      teardownLocked();
      return b.error();
    }
  } else {
    if (Status b = startProxyLocked(chosen, s); !b.ok()) {
      teardownLocked();
      return b.error();
    }
    tProxy = MsSince(tProxy0);
    auto tTun0 = std::chrono::steady_clock::now();
    if (Status b = startTunLocked(s); !b.ok()) {
      teardownLocked();
      return b.error();
    }
    tTun = MsSince(tTun0);
  }
  logx::Infof(
      "connect: server {}, subscription {} ms, pick {} ms, proxy core {} ms, tun {} ms, total {} "
      "ms",
      chosen, tFetch, tPick, tProxy, tTun, MsSince(t0));
  // A request that arrived during the build must not find this tunnel marked running, so it is
  // removed here.
  if (gen_.load() != g) {
    teardownLocked();
    return Error(kCancelled);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    running = true;
    waitingNetwork = false;
  }
  ranker_->MarkGood(static_cast<int>(chosen));
  // Clearing the retrier after a success restarts the backoff at 5 s for the next failure.
  retry->cancel();
  resetCoreDown();
  setState(kConnected, "");
  startWatchersLocked();
  std::shared_ptr<const settings::Settings> newer;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A different sequence means the settings changed after this build read them.
    if (settingsSeq_ != runSeq) newer = settings_;
  }
  if (newer) {
    // Changed while the tunnel was built: no change was applied then, as none was up.
    std::string level = settings::LevelBetween(s, *newer);
    if (level != settings::kLevelNone) {
      std::weak_ptr<Engine> self = weak_from_this();
      Go([self, level] {
        if (auto e = self.lock()) e->applySettings(level);
      });
    }
  }
  // The picked index is saved only for the own subscription, and only while this generation still
  // holds a wish to connect that is not paused; a rescue onto the backup never overwrites it.
  if (mode() != "backup") {
    std::lock_guard<std::mutex> wish(wishMu);
    persisted p = snapshotState();
    if (gen_.load() == g && p.Wanted && !p.Paused) {
      updateState([&](persisted& q) { q.Index = chosen; });
    }
  }
  std::weak_ptr<Engine> self = weak_from_this();
  Go([self, url, g] {
    if (auto e = self.lock()) e->refreshCacheIfStale(url, g);
  });
  return OkStatus();
}

// Fetches the list and, if that fails, tries one rescue through the backup subscription. The
// rescue is skipped when there is no backup, the backup is this url, the mode is not main, a
// rescue already ran in this generation, the error is fatal or the backup host is refused.
Result<jsonx::Array> Engine::fetchOrRescue(const std::string& url, int64_t g) {
  std::string m = mode();
  auto [mirror, backup] = rescue();
  if (!subs_) return Error("the subscription service is not available");
  auto list = subs_->Fetch(url, true, m == "main", mirror, backup);
  if (list.ok()) return list;
  const Error& err = list.error();
  bool tried;
  {
    std::lock_guard<std::mutex> lk(mu);
    tried = rescuedGen == g;
  }
  if (backup.empty() || backup == url || m != "main" || tried || xconf::isFatal(err) ||
      !allow_->Check(backup).ok()) {
    return err;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    rescuedGen = g;
  }
  logx::Warnf("subscription unreachable ({}), rescuing through the backup subscription",
              xconf::PublicMessage(err));
  setMode("backup");
  // Nested launch under the same g with index -1, so the fastest backup server is picked. It takes
  // opMu itself, which the outer call has not taken yet.
  Status up = startTunnelGen(backup, -1, g);
  if (up.ok()) {
    auto own = subs_->FetchViaTunnel(url);
    if (!own.ok()) {
      logx::Warn("own subscription did not come through the backup tunnel, staying on the backup");
      emitHealth("action-failed", xconf::PublicMessage(own.error()));
      // The null array tells the outer startTunnelGen to stop with the backup tunnel left up.
      return jsonx::Array();
    }
    logx::Info("rescue worked, back to the own subscription");
    ranker_->Reset();
    setMode("main");
    // The outer call then tears down the backup tunnel and builds from this own list.
    return own;
  }
  setMode("main");
  logx::Warn("rescue failed: the backup tunnel did not come up");
  return err;
}

// A network error on a launch with a url tears down, sets the error state and arms the retrier,
// keeping the wish. Any other error clears the wish and stops the tunnel. Both paths return
// silently once gen_ has moved on.
void Engine::failStart(const Error& err, const std::string& url, int64_t idx, int64_t g) {
  std::string text = xconf::PublicMessage(err);
  logx::Warnf("connect failed: {}", text);
  if (!url.empty() && xconf::IsNetworkError(err)) {
    {
      std::lock_guard<std::mutex> op(opMu);
      if (gen_.load() != g) return;
      teardownLocked();
    }
    // Captured now, so the retry restores the mode that was active when the launch failed.
    std::string m = mode();
    {
      std::lock_guard<std::mutex> lk(mu);
      waitingNetwork = true;
    }
    setState(kError, text);
    std::weak_ptr<Engine> self = weak_from_this();
    retry->arm([self, url, idx, m, g] {
      if (auto e = self.lock()) e->retryStart(url, idx, m, g);
    });
    return;
  }
  {
    std::lock_guard<std::mutex> wish(wishMu);
    if (gen_.load() != g) return;  // a later request owns the wish
    setState(kError, text);
    persist("", -1, false, false);
  }
  // stopTunnel with the same g tears down and reports disconnected, carrying lastError.
  stopTunnel(g);
}

// Run by the retrier's timer. It does nothing if a newer request raised gen_ or a launch or tunnel
// is already active. A paused wish just stops waiting for the network, and a cleared wish also
// stops the tunnel.
void Engine::retryStart(const std::string& url, int64_t idx, const std::string& m, int64_t g) {
  std::unique_lock<std::mutex> wish(wishMu);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (gen_.load() != g || starting || running) return;
  }
  persisted p = snapshotState();
  if (p.Paused || !p.Wanted) {
    {
      std::lock_guard<std::mutex> lk(mu);
      waitingNetwork = false;
    }
    wish.unlock();
    if (!p.Wanted) stopTunnel(g);
    return;
  }
  logx::Info("retrying the connection after a network failure");
  setMode(m);
  // keep=true preserves the retry count, so after a third failure the next delay is 40 s instead
  // of 5 s.
  launchStartLocked(url, idx, true);
}

void Engine::Disconnect() {
  logx::Info("command: disconnect");
  std::lock_guard<std::mutex> wish(wishMu);
  persist("", -1, false, false);
  retry->cancel();
  {
    std::lock_guard<std::mutex> lk(statsMu);
    // Every counter is zeroed, whereas Pause folds the last totals into the base so they carry on
    // after a resume.
    baseUp = baseDown = lastUp = lastDown = upBps = downBps = 0;
  }
  int64_t g = ++gen_;
  {
    std::lock_guard<std::mutex> lk(mu);
    waitingNetwork = false;
    running = false;
  }
  setState(kDisconnected, "");
  auto self = shared_from_this();
  // The state reads disconnected at once; the teardown itself runs on a worker that skips it if a
  // newer request takes over.
  Go([self, g] { self->stopTunnel(g); });
}

void Engine::Pause() {
  std::lock_guard<std::mutex> wish(wishMu);
  {
    std::lock_guard<std::mutex> lk(mu);
    // A launch worker that a disconnect superseded may not have cleared starting yet.
    bool launching = starting && startingGen == gen_.load();
    // Pause does nothing unless a tunnel runs, a current-generation launch is building or a retry
    // is waiting for the network.
    if (!running && !launching && !waitingNetwork) return;
  }
  logx::Info("command: pause");
  persist("", -1, true, true);
  retry->cancel();
  {
    std::lock_guard<std::mutex> lk(statsMu);
    baseUp += lastUp;
    baseDown += lastDown;
    lastUp = lastDown = upBps = downBps = 0;
  }
  int64_t g = ++gen_;
  {
    std::lock_guard<std::mutex> lk(mu);
    waitingNetwork = false;
    running = false;
  }
  setState(kPaused, "");
  auto self = shared_from_this();
  // It tears down directly instead of calling stopTunnel, so the state stays paused instead of
  // being overwritten with disconnected.
  Go([self, g] {
    std::lock_guard<std::mutex> op(self->opMu);
    if (self->gen_.load() != g) return;  // a newer operation owns the tunnel
    self->teardownLocked();
  });
}

Status Engine::Resume() {
  logx::Info("command: resume");
  // The wish is read, cleared of its pause and acted on in one step: a request or a worker
  // that changes it meanwhile would otherwise be undone.
  std::unique_lock<std::mutex> wish(wishMu);
  persisted p = snapshotState();
  if (p.Sub.empty()) return errf("failed", "Нет сохранённой подписки");
  if (!allow_->Check(p.Sub).ok()) return errf("forbidden", "subscription host is not allowed");
  updateState([](persisted& q) { q.Paused = false; });
  // connectLocked may release wish on its switch path, which is why the lock is passed in.
  connectLocked(wish, p.Sub, p.Index, normMode(p.SubMode), p.Pinned);
  return OkStatus();
}

void Engine::stopTunnel(int64_t g) {
  {
    std::lock_guard<std::mutex> op(opMu);
    if (gen_.load() != g) return;
    teardownLocked();
  }
  // Checked again after opMu is released: a launch that started in between owns the state, and its
  // connecting state must not be overwritten.
  if (gen_.load() != g) return;
  std::string err;
  {
    std::lock_guard<std::mutex> lk(mu);
    err = lastError;
  }
  setState(kDisconnected, err);
}

}  // namespace orv::engine
