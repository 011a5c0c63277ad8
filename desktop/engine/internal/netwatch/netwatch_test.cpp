/*
 * Drives Watcher's poll by hand with a scripted fingerprint and wall clock to check which reports
 * each sequence gives. It also checks HasNetwork and that Start runs a single poller that Stop
 * ends. EgressTo is checked inside a fresh network namespace built with the ip tool. That test
 * needs the right to create namespaces, and runs EgressTo on a thread that has joined the
 * namespace while the rest of the process keeps its own network.
 */
#include "netwatch/netwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <deque>
#include <thread>

namespace orv::netwatch {
namespace {

using namespace std::chrono_literals;

// A watcher driven by hand: each poll takes the next fingerprint and the wall clock moves by
// the given step.
struct Script {
  struct Step {
    std::string fp;
    std::chrono::seconds after;
  };
  std::deque<Step> steps;
  // Starts well after the epoch so that lastWall and lastRecover, which treat a zero time as
  // unset, never look unset after a poll.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + 1000000s;
  std::vector<std::string> seen;
  std::string current;

  std::unique_ptr<Watcher> Make() {
    return std::make_unique<Watcher>([this](const std::string& k) { seen.push_back(k); },
                                     [this] { return current; }, [this] { return now; });
  }
  void Run(Watcher& w) {
    while (!steps.empty()) {
      // The clock moves before the fingerprint is set, so each step's after is the gap since the
      // previous poll.
      now += steps.front().after;
      current = steps.front().fp;
      steps.pop_front();
      w.poll();
    }
  }
};

TEST(Watcher, ChangeKinds) {
  struct Case {
    std::string name;
    std::vector<Script::Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"first poll only records", {{"eth0/192.0.2.2", 0s}}, {}},
      {"route moves", {{"eth0/192.0.2.2", 0s}, {"wlan0/192.0.2.9", 6s}}, {"network-change"}},
      {"route comes back",
       {{"eth0/192.0.2.2", 0s}, {"", 6s}, {"eth0/192.0.2.2", 6s}},
       {"network-restored"}},
      {"no route first", {{"", 0s}, {"eth0/192.0.2.2", 2s}}, {"network-restored"}},
      {"tun keeps the previous fingerprint",
       {{"eth0/192.0.2.2", 0s}, {"tun", 6s}, {"tun", 6s}},
       {}},
      {"wake after 11 s", {{"eth0/192.0.2.2", 0s}, {"eth0/192.0.2.2", 11s}}, {"network-wake"}},
      {"no wake after 9 s", {{"eth0/192.0.2.2", 0s}, {"eth0/192.0.2.2", 9s}}, {}},
      {"wake with a change is a change",
       {{"eth0/192.0.2.2", 0s}, {"eth1/192.0.2.3", 20s}},
       {"network-change"}},
      {"de-bounce 3 s apart",
       {{"a/192.0.2.1", 0s}, {"b/192.0.2.2", 6s}, {"c/192.0.2.3", 3s}, {"c/192.0.2.3", 2s}},
       {"network-change"}},
  };
  for (const auto& c : cases) {
    // A fresh Script and watcher for each case, so no primed, fingerprint or debounce state
    // carries over.
    Script s;
    s.steps.assign(c.steps.begin(), c.steps.end());
    auto w = s.Make();
    s.Run(*w);
    EXPECT_EQ(s.seen, c.want) << c.name;
  }
}

TEST(Watcher, HasNetwork) {
  Script s;
  auto w = s.Make();
  EXPECT_TRUE(w->HasNetwork());  // before the first poll
  // An empty fingerprint on the first poll only primes without a report, and HasNetwork then turns
  // false.
  s.steps = {{"", 0s}};
  s.Run(*w);
  EXPECT_FALSE(w->HasNetwork());
  EXPECT_TRUE(s.seen.empty());
  // tun keeps the empty previous fingerprint, so there is still no network.
  s.steps = {{"tun", 2s}};
  s.Run(*w);
  EXPECT_FALSE(w->HasNetwork());
  // Going from empty to a real fingerprint also reports network-restored; only HasNetwork is
  // checked here.
  s.steps = {{"eth0/192.0.2.2", 2s}};
  s.Run(*w);
  EXPECT_TRUE(w->HasNetwork());
}

TEST(Watcher, StartPollsAndStops) {
  std::atomic<int> polls{0};
  Watcher w([](const std::string&) {},
            [&] {
              ++polls;
              return std::string("eth0/192.0.2.2");
            },
            [] { return std::chrono::system_clock::now(); });
  w.Start();
  w.Start();  // once only
  // Waits up to about a second for the first poll; the next comes only after kTick (2 s), so
  // exactly one is expected.
  for (int i = 0; i < 100 && polls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(polls.load(), 1);
  w.Stop();
  EXPECT_TRUE(w.HasNetwork());
}

// Egress in a network namespace of the test's own, on a thread that enters it.
class NetnsEgress : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "orvnw" + std::to_string(::getpid());
    Sh("ip netns add " + ns_);
    // veth pairs stand in for interfaces (no dummy driver everywhere).
    Sh("ip -n " + ns_ + " link add d0 type veth peer name d0p");
    Sh("ip -n " + ns_ + " link set d0p up");
    Sh("ip -n " + ns_ + " addr add 192.0.2.2/24 dev d0");
    Sh("ip -n " + ns_ + " link set d0 up");
    Sh("ip -n " + ns_ + " link set lo up");
  }
  void TearDown() override { Sh("ip netns del " + ns_); }
  static void Sh(const std::string& cmd) {
    // Each command's stderr is discarded, and a nonzero exit status fails the test.
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
  }
  std::string EgressInside(const std::vector<std::string>& targets) {
    std::string out = "unset";
    std::thread t([&] {
      // setns changes only the calling thread, so the test process stays in its own namespace. If
      // opening or entering the namespace fails, out stays "unset".
      int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      out = EgressTo(targets);
    });
    t.join();
    return out;
  }
  std::string ns_;
};

TEST_F(NetnsEgress, Fingerprints) {
  // With no default route, connect fails and the fingerprint is empty.
  EXPECT_EQ(EgressInside({"198.51.100.7:53"}), "");
  Sh("ip -n " + ns_ + " route add default via 192.0.2.1");
  EXPECT_EQ(EgressInside({"198.51.100.7:53"}), "d0/192.0.2.2");
  // The second target is tried when the first has no route.
  EXPECT_EQ(EgressInside({"[2001:db8::1]:53", "198.51.100.7:53"}), "d0/192.0.2.2");
  // A route into the tunnel's own network.
  Sh("ip -n " + ns_ + " link add t0 type veth peer name t0p");
  Sh("ip -n " + ns_ + " link set t0p up");
  Sh("ip -n " + ns_ + " addr add 198.18.0.1/30 dev t0");
  Sh("ip -n " + ns_ + " link set t0 up");
  Sh("ip -n " + ns_ + " route add 198.51.100.0/24 dev t0 src 198.18.0.1");
  EXPECT_EQ(EgressInside({"198.51.100.7:53"}), "tun");
}

}  // namespace
}  // namespace orv::netwatch
