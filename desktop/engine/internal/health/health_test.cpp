/*
 * Drives health::Checker through scripted scenarios on a fake clock. Script stands in for the
 * engine: the test sets network, tunnel and counter values and reads back the logs, events and
 * restart or switch actions. Each CheckerTest builds a checker with manualTick and a clock that
 * returns the fixture's t. Tick therefore moves time and runs one Check synchronously, and probes
 * go through a counter with a settable answer. The times in the tests follow the constants: 12 s
 * of grace, 8 s of stalled samples, a 30 s throttle window, 45 s for Trigger, 60 s for a stall
 * probe and 600 s for a periodic one.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace orv::health {
namespace {

using std::chrono::seconds;

// A scripted engine: counters, network and probe answers set by the test; every call recorded.
struct Script : Actions {
  bool net = true, up = true, counters = true;
  int64_t tx = 0, rx = 0;
  bool throwTraffic = false;
  int trafficCalls = 0;
  std::vector<std::string> logs, events, actions;
  std::function<void(const std::string&)> onAction;

  bool HasNetwork() override { return net; }
  bool IsTunnelUp() override { return up; }
  void Logf(const std::string& line) override { logs.push_back(line); }
  void OnHealthEvent(const std::string& e, const std::string& d) override {
    events.push_back(e + " " + d);
  }
  // No socks endpoint exists; every test replaces the probe or never reaches it.
  std::pair<xcore::Socks, bool> ProbeSocks() override { return {{}, false}; }
  void SoftRestart(const std::string& r) override {
    actions.push_back("soft " + r);
    // onAction lets a test act on the checker from inside SoftRestart or SwitchServer, as the
    // engine may.
    if (onAction) onAction(r);
  }
  void SwitchServer(const std::string& r) override {
    actions.push_back("switch " + r);
    if (onAction) onAction(r);
  }
  std::tuple<int64_t, int64_t, bool> Traffic() override {
    ++trafficCalls;
    // A throw here escapes checkOnce and tests Check's catch.
    if (throwTraffic) throw std::runtime_error("counter read failed");
    return {tx, rx, counters};
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = t0;
    probes = 0;
    probeOk = true;
    s = std::make_shared<Script>();
    // manualTick means no loop task is started, so nothing runs except what Tick calls.
    c = Checker::New(s, Checker::Options{[this] { return t; }, true});
    c->SetProbe([this] {
      ++probes;
      return probeOk;
    });
  }
  // Moves the clock by d and runs one check.
  void Tick(Duration d = kPeriod) {
    // The probe does not advance t, which is why failure logs report 0 ms.
    t += d;
    c->Check();
  }
  // Ticks until the clock is `at` after the start.
  void TickUntil(Duration at) {
    while (t - t0 + kPeriod <= at) Tick();
  }
  // t0 is far from the zero time point, because zero marks an unstarted stall or slow window in
  // the checker.
  TimePoint t0 = TimePoint{} + seconds(100000);
  TimePoint t = t0;
  std::shared_ptr<Script> s;
  std::shared_ptr<Checker> c;
  int probes = 0;
  bool probeOk = true;
};

// Start sets resumeAt to 12 s and lastProbeAt to 0 s, so the first traffic read happens at 12 s
// and the first periodic probe at 600 s.
TEST_F(CheckerTest, GraceAfterStartAndPeriodicProbe) {
  c->Start();
  TickUntil(seconds(10));
  EXPECT_EQ(s->trafficCalls, 0) << "no check in the first 12 s";
  TickUntil(seconds(12));
  EXPECT_EQ(s->trafficCalls, 1);
  TickUntil(seconds(598));
  EXPECT_EQ(probes, 0);
  TickUntil(seconds(600));
  EXPECT_EQ(probes, 1);
  // The probe moved the next periodic one 600 s further.
  TickUntil(seconds(1198));
  EXPECT_EQ(probes, 1);
  TickUntil(seconds(1200));
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(s->events.empty());
}

// Ticks at 12 s store the counters; the stalled samples come at 14, 16, 18, 20 and 22 s. The fifth
// is 8 s after the first and reports the stall. The boundaries are more than 4096 sent and fewer
// than 512 received.
TEST_F(CheckerTest, StalledSamples) {
  struct Case {
    const char* name;
    int64_t sent, received;  // per 2-second sample
    bool reported;
  };
  const Case cases[] = {
      {"4096 sent is not a stalled sample", 4096, 0, false},
      {"4097 sent, 511 received is", 4097, 511, true},
      {"512 received is not", 100000, 512, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    c->Start();
    TickUntil(seconds(12));  // first sample
    for (int i = 0; i < 4; ++i) {
      s->tx += k.sent;
      s->rx += k.received;
      Tick();
    }
    EXPECT_TRUE(s->events.empty()) << "four stalled samples span 6 s";
    s->tx += k.sent;
    s->rx += k.received;
    Tick();  // samples at 0, 2, 4, 6 and 8 s after the first stalled one
    if (k.reported) {
      ASSERT_EQ(s->events.size(), 1u);
      EXPECT_EQ(s->events[0], "stall uplink active, downlink dead");
      EXPECT_EQ(s->logs.back(), "health: downlink dead while uplink is active, looks frozen");
    } else {
      EXPECT_TRUE(s->events.empty());
    }
    EXPECT_EQ(probes, 0) << "a stall within 60 s of the last probe starts none";
  }
}

// Stalled samples come at 14 to 18 s. Receiving 512 at 20 s clears the stall clock, so the stall
// is reported only at 30 s, 8 s after the next stalled sample at 22 s.
TEST_F(CheckerTest, ReceivedBytesRestartTheStallClock) {
  c->Start();
  TickUntil(seconds(12));
  for (int i = 0; i < 3; ++i) {
    s->tx += 5000;
    Tick();
  }
  s->tx += 5000;
  s->rx += 512;
  Tick();
  for (int i = 0; i < 4; ++i) {
    s->tx += 5000;
    Tick();
  }
  EXPECT_TRUE(s->events.empty());
  s->tx += 5000;
  Tick();
  EXPECT_EQ(s->events.size(), 1u);
}

// The first stall is reported at 58 s, before 60 s since the last probe at 0 s, so no probe runs.
// The quiet ticks at 60 and 62 s clear the stall clock, and the second stall, reported at 72 s,
// starts a probe.
TEST_F(CheckerTest, StallStartsAProbeOnlyAfterSixtySeconds) {
  c->Start();
  TickUntil(seconds(48));
  for (int i = 0; i < 5; ++i) {  // stalled samples up to 58 s: reported, no probe
    s->tx += 5000;
    Tick();
  }
  EXPECT_EQ(s->events.size(), 1u);
  EXPECT_EQ(probes, 0);
  TickUntil(seconds(62));
  for (int i = 0; i < 5; ++i) {
    s->tx += 5000;
    Tick();
  }
  EXPECT_EQ(s->events.size(), 2u);
  EXPECT_EQ(probes, 1);
}

// The window opens at 14 s, and its only bytes come at 16 s. It is judged at 44 s: at least 1024
// sent with fewer than 512 received counts as throttled.
TEST_F(CheckerTest, ThrottledWindow) {
  struct Case {
    int64_t sent, received;
    const char* notice;
  };
  const Case cases[] = {
      {1023, 0, nullptr},
      {1024, 511, "stall slow: up=1024 down=511"},
      {1024, 512, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    SetUp();
    c->Start();
    TickUntil(seconds(12));  // first sample
    Tick();                  // opens the window
    for (int i = 0; i < 15; ++i) {
      s->tx += i == 0 ? k.sent : 0;
      s->rx += i == 0 ? k.received : 0;
      Tick();
    }
    if (k.notice) {
      ASSERT_EQ(s->events.size(), 1u);
      EXPECT_EQ(s->events[0], k.notice);
      EXPECT_EQ(s->logs.back(),
                "health: 1024 B sent and 511 B received in 30 s, the stream "
                "looks throttled");
    } else {
      EXPECT_TRUE(s->events.empty());
    }
  }
}

// The probe at 12 s fails, and the soft restart's Resume sets grace to 24 s. The probes at 24 and
// 36 s fail and switch servers, and the one at 48 s succeeds with 3 failures counted.
TEST_F(CheckerTest, FailuresEscalateAndRecover) {
  c->Start();
  // Each action resumes the checker the way the engine's soft restart does.
  s->onAction = [this](const std::string&) { c->Resume(); };
  probeOk = false;
  c->VerifySoon();
  TickUntil(seconds(12));
  EXPECT_EQ(probes, 1);
  ASSERT_EQ(s->actions, std::vector<std::string>{"soft health:trigger"});
  EXPECT_EQ(s->events.back(), "probe-failed trigger x1");
  EXPECT_EQ(s->logs.back(), "health: probe (trigger) failed after 0 ms, 1 in a row");
  // The next probe waits for the grace the restart set, then runs as asked (VerifySoon).
  Tick(seconds(10));
  EXPECT_EQ(probes, 1);
  Tick();
  EXPECT_EQ(probes, 2);
  Tick(seconds(12));
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(s->actions, (std::vector<std::string>{"soft health:trigger", "switch health:trigger",
                                                  "switch health:trigger"}));
  EXPECT_EQ(s->events.back(), "probe-failed trigger x3");
  probeOk = true;
  Tick(seconds(12));
  EXPECT_EQ(probes, 4);
  EXPECT_EQ(s->events.back(), "recovered after 3");
  EXPECT_EQ(s->logs.back(), "health: recovered after 3 failures");
  // Nothing more is asked for after a success.
  Tick(seconds(20));
  EXPECT_EQ(probes, 4);
}

// Without an external Resume, runProbe resumes at 12 s, so the next probe runs at 24 s.
TEST_F(CheckerTest, ActionThatLeavesItPausedIsResumed) {
  c->Start();
  probeOk = false;
  c->VerifySoon();
  TickUntil(seconds(12));
  EXPECT_EQ(s->actions.size(), 1u);
  // No Resume from the action: the checker resumes itself with 12 s of grace.
  Tick(seconds(10));
  EXPECT_EQ(probes, 1);
  Tick(seconds(2));
  EXPECT_EQ(probes, 2);
}

// The switch at 24 s calls PauseFor(120), which sets rest to 144 s and clears failures. runProbe
// does not resume again because paused is false. The probe at 144 s fails as if it were the first,
// which leads to a soft restart.
TEST_F(CheckerTest, PauseForRestsAndClearsFailures) {
  c->Start();
  probeOk = false;
  s->onAction = [this](const std::string& r) {
    if (r == "health:trigger" && s->actions.size() == 2) c->PauseFor(seconds(120));
  };
  c->VerifySoon();
  TickUntil(seconds(12));
  Tick(seconds(12));  // second failure: switch, which rests 120 s
  EXPECT_EQ(probes, 2);
  Tick(seconds(100));
  EXPECT_EQ(probes, 2);
  Tick(seconds(20));  // rest over; VerifySoon asked for a probe
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(s->actions.back(), "soft health:trigger") << "failures were reset by the rest";
}

// A trigger at 40 s is within 45 s of the start's lastProbeAt and is dropped; at 46 s it is
// accepted and probes at 48 s.
TEST_F(CheckerTest, TriggerNeedsFortyFiveQuietSeconds) {
  c->Start();
  TickUntil(seconds(40));
  c->Trigger("network-change");
  Tick();
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(s->logs.empty());
  TickUntil(seconds(46));
  c->Trigger("network-change");
  EXPECT_EQ(s->logs.back(), "health: probe requested (network-change)");
  Tick();
  EXPECT_EQ(probes, 1);
  // A rest puts lastProbeAt in the future: Trigger does nothing.
  c->PauseFor(seconds(30));
  c->Trigger("x");
  EXPECT_EQ(s->logs.back(), "health: probe requested (network-change)");
}

TEST_F(CheckerTest, ResultAfterPauseOrStopIsIgnored) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "pause");
    SetUp();
    c->Start();
    // The probe stops or pauses the checker itself, so the failed result must be dropped without
    // actions or events.
    c->SetProbe([this, stop] {
      ++probes;
      stop ? c->Stop() : c->Pause();
      return false;
    });
    c->VerifySoon();
    TickUntil(seconds(12));
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(s->actions.empty());
    EXPECT_TRUE(s->events.empty());
  }
}

// Going offline at 24 s clears the failure count. The return at 28 s sets grace to 40 s, so the
// still-requested probe runs then and fails as if it were the first.
TEST_F(CheckerTest, NoNetwork) {
  c->Start();
  probeOk = false;
  c->VerifySoon();
  TickUntil(seconds(12));
  EXPECT_EQ(s->actions.size(), 1u);
  s->net = false;
  Tick(seconds(12));
  Tick();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(s->logs.back(), "health: no network, checks paused");
  EXPECT_EQ(std::count(s->logs.begin(), s->logs.end(), "health: no network, checks paused"), 1);
  s->net = true;
  Tick();
  EXPECT_EQ(s->logs.back(), "health: network is back, checks resumed");
  EXPECT_EQ(probes, 1) << "12 s of grace after the network returns";
  Tick(seconds(10));
  EXPECT_EQ(probes, 1);
  Tick(seconds(2));
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(s->actions.back(), "soft health:trigger") << "the failure count went back to 0";
}

TEST_F(CheckerTest, FailureWithoutNetworkIsNotCounted) {
  c->Start();
  // The failure and the network loss arrive together, so the failure is not counted.
  c->SetProbe([this] {
    s->net = false;
    return false;
  });
  c->VerifySoon();
  TickUntil(seconds(12));
  EXPECT_TRUE(s->actions.empty());
  EXPECT_TRUE(s->events.empty());
}

TEST_F(CheckerTest, TunnelDownOrPausedSkipsChecks) {
  c->Start();
  s->up = false;
  TickUntil(seconds(20));
  EXPECT_EQ(s->trafficCalls, 0);
  s->up = true;
  c->Pause();
  Tick();
  EXPECT_EQ(s->trafficCalls, 0);
  // Resume at 22 s sets grace to 34 s, so the next tick at 34 s reads traffic.
  c->Resume();
  Tick(seconds(12));
  EXPECT_EQ(s->trafficCalls, 1);
}

TEST_F(CheckerTest, CountersGoingBackRestartTheWatch) {
  c->Start();
  TickUntil(seconds(12));
  for (int i = 0; i < 3; ++i) {
    s->tx += 5000;
    Tick();
  }
  // tx dropping to 0 at 20 s restarts the windows. The sample at 22 s only stores the counters,
  // stalled samples start at 24 s, and the stall is reported at 32 s.
  s->tx = 0;  // a rebuilt TUN core
  s->rx = 0;
  Tick();
  for (int i = 0; i < 5; ++i) {  // the first sample after the reset only stores the counters
    s->tx += 5000;
    Tick();
  }
  EXPECT_TRUE(s->events.empty());
  s->tx += 5000;
  Tick();
  EXPECT_EQ(s->events.size(), 1u);
}

TEST_F(CheckerTest, FailureInsideACheckIsCaught) {
  c->Start();
  s->throwTraffic = true;
  TickUntil(seconds(12));
  EXPECT_EQ(s->logs.back(), "health: loop failure: counter read failed");
  s->throwTraffic = false;
  Tick();
  // The second read proves the loop went on after the caught throw.
  EXPECT_EQ(s->trafficCalls, 2);
}

// This test uses the real loop task. The checker is freed only after Stop lets the loop return its
// reference; the polling waits at most 2 s for that.
TEST(CheckerLoop, StopEndsTheLoop) {
  auto s = std::make_shared<Script>();
  auto c = Checker::New(s);
  c->Start();
  c->Start();  // no second loop
  c->Stop();
  c->Stop();
  std::weak_ptr<Checker> w = c;
  c.reset();
  for (int i = 0; i < 100 && !w.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(w.expired()) << "the loop let go of the checker";
}

}  // namespace
}  // namespace orv::health
