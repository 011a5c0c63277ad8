/*
 * Checks Ranker's quarantine timing, the cyclic choice made by Next, use from several threads, and
 * the stateless PickBest, IsRussianNode and letter helpers, mostly through table-driven gtest
 * cases. Each Ranker test builds its own Ranker on a FakeClock and moves the time by hand, so the
 * 300-second boundary is tested exactly. SystemClockByDefault and ConcurrentUse run on the steady
 * clock instead. The PickBest and IsRussianNode tables pin down two rules: the fallback to
 * Russian-named servers, and that a name match counts only when no letter touches it on either
 * side.
 */
#include "ranker/ranker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orv::ranker {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // A fixed start 1000 hours after the clock's epoch; the tests only ever move t forward by whole
  // seconds.
  Ranker::TimePoint t = Ranker::TimePoint{} + 1000h;
  Ranker::Clock fn() {
    // The lambda captures this, so the FakeClock must outlive any Ranker holding the returned
    // Clock. Each test declares the clock first, so it is destroyed last.
    return [this] { return t; };
  }
};

TEST(Ranker, QuarantineEndsAfter300Seconds) {
  FakeClock clock;
  Ranker r(clock.fn());
  EXPECT_FALSE(r.IsQuarantined(4));
  r.MarkBad(4);
  EXPECT_TRUE(r.IsQuarantined(4));
  // At 299 s after MarkBad, the entry's end time still lies after now.
  clock.t += 299s;
  EXPECT_TRUE(r.IsQuarantined(4));
  clock.t += 1s;  // exactly at the end: no longer after now
  EXPECT_FALSE(r.IsQuarantined(4));
  clock.t += 1s;
  EXPECT_FALSE(r.IsQuarantined(4));
  // An index that was never marked is never quarantined.
  EXPECT_FALSE(r.IsQuarantined(3));
}

// The second MarkBad at 200 s moves the end to 500 s. So the server is still out at 400 s and back
// at 501 s; without the restart it would have been free at 300 s.
TEST(Ranker, MarkBadAgainRestartsTheQuarantine) {
  FakeClock clock;
  Ranker r(clock.fn());
  r.MarkBad(1);
  clock.t += 200s;
  r.MarkBad(1);
  clock.t += 200s;
  EXPECT_TRUE(r.IsQuarantined(1));
  clock.t += 101s;
  EXPECT_FALSE(r.IsQuarantined(1));
}

TEST(Ranker, MarkGoodAndResetEndQuarantines) {
  FakeClock clock;
  Ranker r(clock.fn());
  r.MarkBad(0);
  r.MarkBad(1);
  r.MarkBad(2);
  r.MarkGood(1);
  EXPECT_TRUE(r.IsQuarantined(0));
  EXPECT_FALSE(r.IsQuarantined(1));
  EXPECT_TRUE(r.IsQuarantined(2));
  r.MarkGood(7);  // unknown index: nothing happens
  r.Reset();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.IsQuarantined(i)) << i;
}

TEST(Ranker, Next) {
  struct Case {
    const char* name;
    int current, n;
    std::vector<int> bad;
    int want;
  };
  // The current index is never returned, even when it is free: n=2 with current 0 gives 1, while
  // n=1 gives -1. A current of -1 starts the scan at index 0.
  const Case cases[] = {
      {"no servers", 0, 0, {}, -1},
      {"one server", 0, 1, {}, -1},
      {"two servers", 0, 2, {}, 1},
      {"wraps around", 2, 3, {}, 0},
      {"skips quarantined", 2, 3, {0}, 1},
      {"never the current one", 2, 3, {0, 1}, -1},
      {"all bad", 1, 3, {0, 1, 2}, -1},
      {"current quarantined too", 0, 4, {0, 1, 2}, 3},
      {"first free after current", 1, 5, {2, 3}, 4},
      {"no current yet", -1, 3, {}, 0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Ranker r(clock.fn());
    for (int b : c.bad) r.MarkBad(b);
    EXPECT_EQ(r.Next(c.current, c.n), c.want) << c.name;
  }
}

// With 0 and 1 quarantined, only the current index 2 is free, so Next gives -1. Once 301 s have
// passed both entries have expired, and the scan from 2 wraps to 0.
TEST(Ranker, NextSeesExpiredQuarantines) {
  FakeClock clock;
  Ranker r(clock.fn());
  r.MarkBad(0);
  r.MarkBad(1);
  EXPECT_EQ(r.Next(2, 3), -1);
  clock.t += 301s;
  EXPECT_EQ(r.Next(2, 3), 0);
}

// New passes no clock, so the steady clock is used. The mark is still inside its 300 s, so Next(2,
// 4) skips 3 and wraps to 0.
TEST(Ranker, SystemClockByDefault) {
  auto r = New();
  r->MarkBad(3);
  EXPECT_TRUE(r->IsQuarantined(3));
  EXPECT_EQ(r->Next(2, 4), 0);
}

// Four threads mix the calls on indices 0 to 6; the test only checks that all of them finish.
TEST(Ranker, ConcurrentUse) {
  Ranker r;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Adding t shifts which call each thread makes at the same i, so the threads make
        // different calls side by side.
        switch ((i + t) % 5) {
          case 0:
            r.MarkBad(i % 7);
            break;
          case 1:
            r.MarkGood(i % 7);
            break;
          case 2:
            (void)r.Next(i % 7, 7);
            break;
          case 3:
            (void)r.IsQuarantined(i % 7);
            break;
          default:
            if (i % 100 == 0) r.Reset();
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  SUCCEED();
}

// Ties keep the lower index. A server beyond the end of names counts as not Russian, so it wins
// over a faster Russian one, as in the shorter-names case.
TEST(PickBest, Cases) {
  struct Case {
    const char* name;
    std::vector<int> ms;
    std::vector<std::string> names;
    int want;
  };
  const Case cases[] = {
      {"nothing answered", {0, kNoAnswer, -1}, {"a", "b", "c"}, -1},
      {"empty", {}, {}, -1},
      {"first of equals stays", {50, 50}, {"a", "b"}, 0},
      {"fastest", {80, 20, 30}, {"a", "b", "c"}, 1},
      {"russian one is passed over", {10, 200}, {"Москва РФ", "Amsterdam"}, 1},
      {"only russian ones answered", {30, 10, kNoAnswer}, {"РФ-1", "Россия 2", "Berlin"}, 1},
      {"names shorter than latencies", {40, 30}, {"Россия 1"}, 1},
      {"no names at all", {40, 30}, {}, 1},
      {"non-answering others fall back to russian", {0, 70}, {"NL", "🇷🇺 Moscow"}, 1},
      {"ties inside the russian group", {15, 15}, {"РФ 1", "РФ 2"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PickBest(c.ms, c.names), c.want) << c.name;
}

// A match counts only with no letter directly before or after it. That is why Russian Federation,
// RussiaX and names where the word sits inside a longer word give false, while digits, separators,
// blanks and invalid bytes around the word do not block it.
TEST(IsRussianNode, Names) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"🇷🇺 Москва", true},
      {"Россия 1", true},
      {"РФ-2", true},
      {"russia", true},
      {"Russia", true},
      {"rUsSiA", true},
      {"RUSSIA 3", true},
      {"Санкт-Петербург (России)", true},
      {"рф", true},
      {"Moscow|Russia|01", true},
      {"Arussia Russia", true},  // the first match is glued, the second counts
      {"Russian Federation", false},
      {"Арфа", false},
      {"Белоруссия", false},
      {"Пруссия", false},
      {"", false},
      {"Москва", false},
      {"Amsterdam", false},
      {"RussiaX", false},
      {"xRussia", false},
      {"Россиян", false},
      {"1Russia2", true},  // digits are not letters
      {"🇷 🇺", false},
      {"\xffRussia\xfe", true},  // invalid bytes around count as no letter
  };
  for (const auto& c : cases) EXPECT_EQ(IsRussianNode(c.name), c.want) << c.name;
}

// Positions are byte offsets into the UTF-8 text. letterBefore reads the character ending at pos,
// and letterAfter reads the one starting at pos.
TEST(Letters, BeforeAndAfter) {
  const std::string s = "aЖ1 é";
  // a(0) Ж(1..2) 1(3) ' '(4) é(5..6)
  EXPECT_FALSE(letterBefore(s, 0));
  EXPECT_TRUE(letterBefore(s, 1));
  EXPECT_FALSE(letterBefore(s, 2));  // inside Ж: not a character boundary
  EXPECT_TRUE(letterBefore(s, 3));
  EXPECT_FALSE(letterBefore(s, 4));
  // Offset 7 is the end of the string, and the character ending there is é.
  EXPECT_TRUE(letterBefore(s, 7));
  // An offset past the end gives false rather than failing.
  EXPECT_FALSE(letterBefore(s, 99));
  EXPECT_TRUE(letterAfter(s, 0));
  EXPECT_TRUE(letterAfter(s, 1));
  EXPECT_FALSE(letterAfter(s, 2));
  EXPECT_FALSE(letterAfter(s, 3));
  EXPECT_TRUE(letterAfter(s, 5));
  // At the end there is no character left to read.
  EXPECT_FALSE(letterAfter(s, 7));
  EXPECT_FALSE(letterAfter("", 0));
  EXPECT_FALSE(letterAfter("\xd0", 0));  // cut sequence
  EXPECT_TRUE(letterAfter("中", 0));     // letters of any script
}

}  // namespace
}  // namespace orv::ranker
