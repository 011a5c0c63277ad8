// The health checker of one running tunnel: every 2 seconds a passive look at the tunnel's
// byte counters (a dead downlink, a throttled stream) and, when due, an active download
// through the proxy core; failed downloads escalate to a soft restart, then to server
// switches. It knows the engine only through Actions. Every public operation takes the one
// mutex and returns at once; the checks run on the checker's own loop task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/task.h"
#include "xcore/xcore.h"

namespace orv::health {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The checker's view of the engine. Logf and OnHealthEvent may be called with the checker's
// lock held and must not call back into it; SoftRestart and SwitchServer are called without
// it and may call any public operation of the checker.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual bool HasNetwork() = 0;
  virtual bool IsTunnelUp() = 0;
  virtual void Logf(const std::string& line) = 0;
  virtual void OnHealthEvent(const std::string& event, const std::string& detail) = 0;
  virtual std::pair<xcore::Socks, bool> ProbeSocks() = 0;
  virtual void SoftRestart(const std::string& reason) = 0;
  virtual void SwitchServer(const std::string& reason) = 0;
  // Cumulative bytes sent into and received from the tunnel, and whether counters exist.
  virtual std::tuple<int64_t, int64_t, bool> Traffic() = 0;
};

inline constexpr auto kPeriod = std::chrono::seconds(2);
inline constexpr auto kGrace = std::chrono::seconds(12);
inline constexpr auto kTriggerQuiet = std::chrono::seconds(45);
inline constexpr auto kStallQuiet = std::chrono::seconds(60);
inline constexpr auto kPeriodic = std::chrono::seconds(600);
inline constexpr int64_t kStallSent = 4096;
inline constexpr int64_t kStallReceived = 512;
inline constexpr auto kStallFor = std::chrono::seconds(8);
inline constexpr auto kSlowWindow = std::chrono::seconds(30);
inline constexpr int64_t kSlowSent = 1024;
inline constexpr int64_t kSlowReceived = 512;
inline constexpr int64_t kProbeAsk = 65536;
inline constexpr int64_t kProbeNeed = 50000;
inline constexpr auto kProbeLimit = std::chrono::seconds(10);

// The host (optionally ":port") of the speed-test endpoint that answers "/__down?bytes=N".
void SetSpeedTestHost(std::string host);
std::string SpeedTestHost();

class Checker : public std::enable_shared_from_this<Checker> {
 public:
  struct Options {
    std::function<TimePoint()> now;  // empty: the monotonic clock
    bool manualTick = false;         // no loop task: the caller runs Check() itself
  };
  static std::shared_ptr<Checker> New(std::shared_ptr<Actions> a);
  static std::shared_ptr<Checker> New(std::shared_ptr<Actions> a, Options o);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void Start();
  void Stop();
  void Pause();
  void Resume();
  void PauseFor(Duration d);
  void VerifySoon();
  void Trigger(const std::string& reason);

  // One check, as the loop runs it on every tick.
  void Check();
  // Replaces the active probe (tests); empty: the download through ProbeSocks.
  void SetProbe(std::function<bool()> probe);

 private:
  Checker(std::shared_ptr<Actions> a, Options o);
  void loop(std::shared_ptr<Signal> stop);
  void checkOnce();
  bool passiveLocked(int64_t tx, int64_t rx, TimePoint now);
  bool activeProbe();
  void runProbe(const std::string& reason);
  void resetCountersLocked();
  void resetSlowLocked(TimePoint now);
  void logLocked(const std::string& line) { a->Logf(line); }

  // Constant after construction.
  const std::shared_ptr<Actions> a;
  const Options opt;
  TimePoint now() const { return opt.now ? opt.now() : Clock::now(); }

  std::mutex mu;
  // State below is protected by mu.
  bool running = false;
  bool paused = false;
  TimePoint lastProbeAt{};
  TimePoint resumeAt{};
  bool probeRequested = false;
  int consecutiveFailures = 0;
  bool offline = false;
  int64_t prevTx = -1, prevRx = -1;
  TimePoint stallSince{};
  TimePoint slowSince{};
  int64_t slowUp = 0, slowDown = 0;
  std::shared_ptr<Signal> stop;
  std::function<bool()> probe;
};

}  // namespace orv::health
