/*
 * Implements the health checker and the process-wide speed-test host. Check runs every kPeriod,
 * either from the loop task or, with manualTick, from the caller. Each check passes these gates in
 * order: running and not paused, tunnel up, network present, grace over. It then feeds the byte
 * counters to the passive stall and throttle detectors and decides whether an active probe is due.
 * A failed probe pauses the checker, asks for a soft restart on the first failure and a server
 * switch after that, then resumes with fresh grace and asks for another probe. All state lives
 * under mu, and SoftRestart, SwitchServer, Traffic and the probe are called with mu released.
 */
#include "health/health.h"

#include <fmt/format.h>

#include <exception>

#include "xcore/probe.h"

namespace orv::health {
namespace {

// The mutex and the host string are allocated once and never deleted, so they stay usable even
// during static destruction.
std::mutex& hostMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::string& hostRef() {
  static auto* h = new std::string("speed.cloudflare.com");
  return *h;
}

int64_t ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

void SetSpeedTestHost(std::string host) {
  std::lock_guard<std::mutex> lk(hostMu());
  hostRef() = std::move(host);
}

std::string SpeedTestHost() {
  std::lock_guard<std::mutex> lk(hostMu());
  return hostRef();
}

std::shared_ptr<Checker> Checker::New(std::shared_ptr<Actions> a) {
  return New(std::move(a), Options{});
}

std::shared_ptr<Checker> Checker::New(std::shared_ptr<Actions> a, Options o) {
  return std::shared_ptr<Checker>(new Checker(std::move(a), std::move(o)));
}

Checker::Checker(std::shared_ptr<Actions> act, Options o) : a(std::move(act)), opt(std::move(o)) {}

// -1 marks a missing previous sample, so the next passive look only stores the counters. The zero
// time points mark the stall and slow windows as not started.
void Checker::resetCountersLocked() {
  prevTx = prevRx = -1;
  stallSince = {};
  slowSince = {};
}

void Checker::resetSlowLocked(TimePoint t) {
  slowSince = t;
  slowUp = slowDown = 0;
}

// A second Start while running does nothing. Each run gets a fresh Signal, so a loop from an
// earlier run, whose signal Stop fired, stays ended.
void Checker::Start() {
  std::shared_ptr<Signal> s;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (running) return;
    running = true;
    paused = false;
    consecutiveFailures = 0;
    resetCountersLocked();
    auto t = now();
    lastProbeAt = t;
    resumeAt = t + kGrace;
    stop = std::make_shared<Signal>();
    s = stop;
  }
  if (opt.manualTick) return;
  // The loop holds this shared_ptr, which keeps the checker alive until Stop fires and the loop
  // returns.
  auto self = shared_from_this();
  Go([self, s] { self->loop(s); });
}

// A check that is already in progress still finishes, but runProbe drops its result because
// running is now false.
void Checker::Stop() {
  std::lock_guard<std::mutex> lk(mu);
  if (!running) return;
  running = false;
  if (stop) stop->Fire();
}

void Checker::Pause() {
  std::lock_guard<std::mutex> lk(mu);
  paused = true;
}

// Resume keeps consecutiveFailures, so the next failed probe escalates to a server switch. Only
// Start, PauseFor and losing the network clear the count.
void Checker::Resume() {
  std::lock_guard<std::mutex> lk(mu);
  resetCountersLocked();
  resumeAt = now() + kGrace;
  paused = false;
}

// Moving lastProbeAt d into the future has two effects. The stall and periodic probes measure
// their 60 s and 600 s from the end of the rest, and Trigger is ignored during the rest because
// now minus lastProbeAt is negative.
void Checker::PauseFor(Duration d) {
  std::lock_guard<std::mutex> lk(mu);
  resetCountersLocked();
  consecutiveFailures = 0;
  auto t = now();
  lastProbeAt = t + d;
  resumeAt = t + d;
  paused = false;
}

void Checker::VerifySoon() {
  std::lock_guard<std::mutex> lk(mu);
  probeRequested = true;
}

void Checker::Trigger(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mu);
  // Within 45 s of the last probe a trigger is dropped without even being logged.
  if (now() - lastProbeAt < kTriggerQuiet) return;
  logLocked(fmt::format("health: probe requested ({})", reason));
  probeRequested = true;
}

void Checker::SetProbe(std::function<bool()> p) {
  std::lock_guard<std::mutex> lk(mu);
  probe = std::move(p);
}

void Checker::loop(std::shared_ptr<Signal> s) {
  // WaitFor from one deadline to the next: a long check drops the ticks it covered.
  auto next = Clock::now() + kPeriod;
  for (;;) {
    auto wait = next - Clock::now();
    if (wait < Duration::zero()) wait = Duration::zero();
    // WaitFor returns true once Stop has fired the run's signal.
    if (s->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) return;
    Check();
    auto t = Clock::now();
    while (next <= t) next += kPeriod;
  }
}

// Catching here keeps one throwing check from ending the loop. paused is cleared because a throw
// inside runProbe after its Pause would otherwise leave the checker paused for good.
void Checker::Check() {
  try {
    checkOnce();
  } catch (const std::exception& ex) {
    std::lock_guard<std::mutex> lk(mu);
    logLocked(fmt::format("health: loop failure: {}", ex.what()));
    paused = false;
  } catch (...) {
    std::lock_guard<std::mutex> lk(mu);
    logLocked("health: loop failure: unknown");
    paused = false;
  }
}

void Checker::checkOnce() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!running || paused) return;
  }
  if (!a->IsTunnelUp()) return;
  // While offline, the counters and the failure count are reset on every tick, but the log line is
  // written only once.
  if (!a->HasNetwork()) {
    std::lock_guard<std::mutex> lk(mu);
    if (!offline) {
      offline = true;
      logLocked("health: no network, checks paused");
    }
    resetCountersLocked();
    consecutiveFailures = 0;
    return;
  }
  auto t = now();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (offline) {
      offline = false;
      logLocked("health: network is back, checks resumed");
      // A later resumeAt, for example one set by PauseFor, is kept.
      if (resumeAt < t + kGrace) resumeAt = t + kGrace;
    }
    if (t < resumeAt) return;
  }
  bool stall = false;
  // When there are no counters the passive look is skipped and stall stays false.
  if (auto [tx, rx, ok] = a->Traffic(); ok) {
    std::lock_guard<std::mutex> lk(mu);
    stall = passiveLocked(tx, rx, t);
  }
  std::string reason;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A stall less than 60 s after the last probe has already been reported as an event but starts
    // no probe. A requested probe is labelled "trigger" unless 600 s have passed, in which case it
    // counts as periodic.
    bool counts = stall && t - lastProbeAt >= kStallQuiet;
    auto since = t - lastProbeAt;
    if (counts || probeRequested || since >= kPeriodic) {
      probeRequested = false;
      lastProbeAt = t;
      reason = counts ? "stall" : since < kPeriodic ? "trigger" : "periodic";
    }
  }
  if (!reason.empty()) runProbe(reason);
}

// A sample is stalled when more than 4096 bytes went out and fewer than 512 came back. The first
// stalled sample stamps stallSince. With 2 s ticks, the fifth stalled sample in a row (0, 2, 4, 6
// and 8 s) reports the stall, restarts both windows and skips the throttle check.
bool Checker::passiveLocked(int64_t tx, int64_t rx, TimePoint t) {
  if (prevTx < 0 || prevRx < 0) {
    prevTx = tx;
    prevRx = rx;
    return false;
  }
  int64_t dTx = tx - prevTx, dRx = rx - prevRx;
  prevTx = tx;
  prevRx = rx;
  // Counters going back mean the counter source was replaced, so every window restarts from the
  // next sample.
  if (dTx < 0 || dRx < 0) {
    resetCountersLocked();
    return false;
  }
  bool stalled = dTx > kStallSent && dRx < kStallReceived;
  if (!stalled) {
    stallSince = {};
  } else {
    if (stallSince == TimePoint{}) {
      stallSince = t;
    } else if (t - stallSince >= kStallFor) {
      stallSince = {};
      resetSlowLocked(t);
      logLocked("health: downlink dead while uplink is active, looks frozen");
      a->OnHealthEvent("stall", "uplink active, downlink dead");
      return true;
    }
  }
  // The sample that opens the throttle window only stamps it, and its bytes are not added. The
  // window is judged on the first sample at least 30 s later and is then restarted whatever the
  // verdict.
  if (slowSince == TimePoint{}) {
    resetSlowLocked(t);
    return false;
  }
  slowUp += dTx;
  slowDown += dRx;
  if (t - slowSince < kSlowWindow) return false;
  bool throttled = slowUp >= kSlowSent && slowDown < kSlowReceived;
  int64_t up = slowUp, down = slowDown;
  resetSlowLocked(t);
  if (!throttled) return false;
  logLocked(fmt::format("health: {} B sent and {} B received in 30 s, the stream looks throttled",
                        up, down));
  a->OnHealthEvent("stall", fmt::format("slow: up={} down={}", up, down));
  return true;
}

// The probe is copied under the lock but called without it, so it may call Pause or Stop on this
// checker.
bool Checker::activeProbe() {
  std::function<bool()> p;
  {
    std::lock_guard<std::mutex> lk(mu);
    p = probe;
  }
  if (p) return p();
  auto [s, ok] = a->ProbeSocks();
  if (!ok) return false;
  std::string url = "https://" + SpeedTestHost() + "/__down?bytes=" + std::to_string(kProbeAsk);
  // The download asks for kProbeAsk (65536) bytes and passes kProbeNeed and kProbeLimit on to
  // DownloadViaSocks.
  return xcore::DownloadViaSocks(s, url, kProbeNeed, kProbeLimit);
}

void Checker::runProbe(const std::string& reason) {
  auto t0 = now();
  bool ok = activeProbe();
  auto took = now() - t0;
  bool drop;
  {
    std::lock_guard<std::mutex> lk(mu);
    drop = paused || !running;
  }
  // The result is ignored if the checker was paused or stopped during the probe, if the tunnel
  // went down, or if a failure came together with a lost network.
  if (drop || !a->IsTunnelUp() || (!ok && !a->HasNetwork())) return;
  if (ok) {
    int was;
    {
      std::lock_guard<std::mutex> lk(mu);
      was = consecutiveFailures;
      consecutiveFailures = 0;
    }
    if (was > 0) {
      a->Logf(fmt::format("health: recovered after {} failures", was));
      a->OnHealthEvent("recovered", "after " + std::to_string(was));
    }
    return;
  }
  int n;
  {
    std::lock_guard<std::mutex> lk(mu);
    n = ++consecutiveFailures;
  }
  // The notice goes out without the lock: the engine may hold its own locks meanwhile.
  a->Logf(fmt::format("health: probe ({}) failed after {} ms, {} in a row", reason, ms(took), n));
  a->OnHealthEvent("probe-failed", reason + " x" + std::to_string(n));
  // Pausing before the action stops checks while the engine acts. If the action neither resumed
  // the checker nor called PauseFor, it resumes here with 12 s of grace. VerifySoon makes the
  // first check after that grace probe again.
  Pause();
  if (n == 1) {
    a->SoftRestart("health:" + reason);
  } else {
    a->SwitchServer("health:" + reason);
  }
  bool still;
  {
    std::lock_guard<std::mutex> lk(mu);
    still = paused;
  }
  if (still) Resume();
  VerifySoon();
}

}  // namespace orv::health
