/*
 * Runs real programs through RunCommand. It checks that stdout and stderr merge in write order,
 * the exit-status and signal texts, failures to find a program, that arguments pass through no
 * shell, that the time limit kills the whole process group, and that stdin is empty.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "platform/testutil_test.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::TempDir;
using testing::WriteFile;

TEST(RunCommand, CollectsOutputAndErrorTogether) {
  // Both streams share one pipe, so the output keeps the order of the writes.
  auto r = RunCommand({"/bin/sh", "-c", "echo out; echo err >&2; echo out2"}, 5s);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

TEST(RunCommand, WithoutLimitRunsToTheEnd) {
  auto r = RunCommand({"/bin/sh", "-c", "sleep 0.3; echo done; exit 4"},
                      std::chrono::milliseconds::max());
  EXPECT_EQ(r.output, "done\n");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "exit status 4");
}

TEST(RunCommand, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;  // start of the error message
  };
  const Case cases[] = {
      {"exit status", {"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {"signal", {"/bin/sh", "-c", "kill -TERM $$"}, "signal: "},
      {"not on PATH", {"orv-no-such-program"}, "exec: \"orv-no-such-program\""},
      {"missing path", {"/nonexistent/prog"}, "exec: \"/nonexistent/prog\""},
      {"empty", {}, "empty command"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.argv, 5s);
    ASSERT_FALSE(r.status.ok()) << c.name;
    EXPECT_EQ(r.status.error().message().rfind(c.want, 0), 0u)
        << c.name << ": " << r.status.error().message();
  }
}

TEST(RunCommand, ArgumentsReachTheProgramUnchanged) {
  TempDir tmp;
  std::string marker = tmp / "injected";
  // The marker must not exist, showing that ";" and "$(id)" reached echo as plain text.
  auto r = RunCommand({"/bin/echo", "a b", "; touch " + marker, "$(id)"}, 5s);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "a b ; touch " + marker + " $(id)\n");
  EXPECT_FALSE(Exists(marker));
}

TEST(RunCommand, TheTimeLimitEndsTheWholeGroup) {
  TempDir tmp;
  // The script leaves a child behind that holds the output open.
  WriteFile(tmp / "slow", "#!/bin/sh\necho started\nsleep 30 &\nsleep 30\n", 0755);
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand({tmp / "slow"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.error().message().find("killed after 300 ms"), std::string::npos)
      << r.status.error().message();
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 5s);
}

TEST(RunCommand, StdinIsEmpty) {
  // cat reads /dev/null, sees end of file at once and exits with no output.
  auto r = RunCommand({"/bin/cat"}, 5s);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace orv::platform
