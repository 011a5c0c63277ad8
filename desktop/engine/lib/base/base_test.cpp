/*
 * Unit tests for the base library: error wrapping and codes, Go-style quoting, Result values,
 * background tasks with timers, and ASCII lowercasing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/task.h"
#include "base/text.h"

namespace orv {
namespace {

TEST(Error, WrapKeepsCauseCodeAndKind) {
  Error inner = Error::Forbidden("no");
  inner.WithKind("net");
  // The outer error has no code or kind of its own, so code() and Is() find them by walking to the
  // wrapped inner error.
  Error outer = Error::Wrap("fetch", inner);
  EXPECT_EQ(outer.message(), "fetch: no");
  EXPECT_EQ(outer.code(), "forbidden");
  EXPECT_TRUE(outer.Is("net"));
  EXPECT_FALSE(outer.Is("format"));
  // No error in this one-link chain carries a code, so code() falls back to the empty string.
  EXPECT_EQ(Error("plain").code(), "");
}

TEST(Error, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"nl\n", "\"nl\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"кириллица", "\"кириллица\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Result, ValueAndError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("x");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "x");
  Status s;
  EXPECT_TRUE(s.ok());
}

TEST(Task, GoRunsAndTimerStops) {
  std::atomic<int> n{0};
  Signal done;
  for (int i = 0; i < 50; ++i)
    Go([&] {
      // fetch_add returns the old count, so only the fiftieth task sees 49 and fires done.
      if (n.fetch_add(1) == 49) done.Fire();
    });
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(5)));

  std::atomic<bool> fired{false};
  Timer t(std::chrono::milliseconds(50), [&] { fired = true; });
  EXPECT_TRUE(t.Stop());
  // Sleeping twice the 50 ms delay means a timer that was not stopped would have fired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fired.load());

  Signal ran;
  Timer t2(std::chrono::milliseconds(10), [&] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(5)));
  // Stop returns false once the callback has already run.
  EXPECT_FALSE(t2.Stop());
}

}  // namespace
}  // namespace orv

// The @, [, ` and { bytes sit just outside the A–Z and a–z ranges and check both bounds, while
// bytes of 0x80 and above stay as they are.
TEST(Text, AsciiLowerTouchesOnlyAsciiLetters) {
  struct {
    std::string in, want;
  } cases[] = {{"WWW.Example.COM:443", "www.example.com:443"},
               {"", ""},
               {"ДОМЕН.РФ", "ДОМЕН.РФ"},  // Cyrillic bytes are not ASCII letters
               {"\xC3\x84Z\x80@[`{", "\xC3\x84z\x80@[`{"}};
  for (const auto& c : cases) EXPECT_EQ(orv::AsciiLower(c.in), c.want) << c.in;
}
