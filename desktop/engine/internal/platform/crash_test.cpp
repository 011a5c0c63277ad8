// The DNS guard across crashes: a child process runs the switch and is killed with SIGKILL
// at each step; the next start's Recover must give the previous file back byte for byte.
// The children are this test binary again, running the Child tests below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/platform.h"
#include "platform/testutil_test.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Exists;
using testing::ReadFile;
using testing::SelfExe;
using testing::TempDir;
using testing::WriteFile;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Child: runs ORV_CRASH_ACTION ("apply", "restore", "recover") on the guard over
// ORV_CRASH_DIR and stops for good at step ORV_CRASH_STEP, after telling the parent.
TEST(DNSGuardCrashChild, Run) {
  std::string dir = Env("ORV_CRASH_DIR");
  if (dir.empty()) GTEST_SKIP() << "runs only as a child of the crash tests";
  std::string action = Env("ORV_CRASH_ACTION"), stop = Env("ORV_CRASH_STEP");
  DNSGuardOptions o;
  o.resolv_conf = Env("ORV_CRASH_RESOLV");
  o.resolvectl = dir + "/no-resolvectl";
  o.step = [stop](std::string_view step) {
    if (step != stop) return;
    std::string line = std::string(step) + "\n";
    (void)!write(3, line.data(), line.size());
    alarm(20);  // never outlive a parent that forgot us
    for (;;) pause();
  };
  DNSGuard g(dir + "/data", nullptr, o);
  if (action == "apply" || action == "restore") {
    ASSERT_TRUE(g.Apply("orvantide0", {"10.8.0.1", "2001:db8::8"}).ok());
  }
  if (action == "restore") g.Restore();
  if (action == "recover") g.Recover();
  (void)!write(3, "finished\n", 9);
}

enum class Original { kRegular, kSymlink, kMissing };

struct CrashCase {
  const char* action;
  const char* step;
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.action << " killed at " << c.step; }
void PrintTo(Original o, std::ostream* os) {
  *os << (o == Original::kRegular ? "regular" : o == Original::kSymlink ? "symlink" : "missing");
}

// A previous file with bytes that a lossy record would damage.
const std::string kOriginal =
    "# managed by the network manager \xff\xfe\n"
    "nameserver 192.168.1.1\n"
    "nameserver 127.0.0.53\n"
    "search lan example.org\n"
    "options edns0 \"x\" \\ \t\r\n";

class DNSGuardCrash : public ::testing::TestWithParam<std::tuple<CrashCase, Original>> {};

TEST_P(DNSGuardCrash, NextStartRestoresTheOriginal) {
  auto [c, original] = GetParam();
  TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "etc");
  std::string resolv = tmp / "etc/resolv.conf";
  std::string target = resolv;  // where the content lives
  if (original == Original::kSymlink) {
    target = tmp / "run/resolvconf/resolv.conf";
    WriteFile(target, kOriginal);
    ASSERT_EQ(symlink(target.c_str(), resolv.c_str()), 0);
  } else if (original == Original::kRegular) {
    WriteFile(resolv, kOriginal);
  }
  const std::string want = original == Original::kMissing ? "" : kOriginal;
  const std::string exe = SelfExe();
  auto run = [&](const std::string& action, const std::string& step) {
    Child ch = Child::Start({exe, "--gtest_filter=DNSGuardCrashChild.Run"},
                            {"ORV_CRASH_DIR=" + tmp.path(), "ORV_CRASH_ACTION=" + action,
                             "ORV_CRASH_STEP=" + step, "ORV_CRASH_RESOLV=" + resolv});
    EXPECT_GT(ch.pid, 0);
    EXPECT_EQ(ch.WaitReady(), step + "\n") << action << " did not reach " << step;
    int status = ch.Kill();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  };
  if (std::string(c.action) == "recover") {
    // Killed with the tunnel's file in place, then killed again while the next start was
    // restoring it.
    run("apply", "file-written");
    run("recover", c.step);
  } else {
    run(c.action, c.step);
  }

  DNSGuard next(tmp / "data", nullptr, [&] {
    DNSGuardOptions o;
    o.resolv_conf = resolv;
    o.resolvectl = tmp / "no-resolvectl";
    return o;
  }());
  next.Recover();
  EXPECT_EQ(ReadFile(target), want);
  EXPECT_FALSE(Exists(tmp / "data/dns-backup.json"));
  EXPECT_FALSE(Exists(tmp / "data/dns-backup.json.tmp"));
  if (original == Original::kSymlink) {
    struct stat s {};
    ASSERT_EQ(lstat(resolv.c_str(), &s), 0);
    EXPECT_TRUE(S_ISLNK(s.st_mode));
  }
  // Nothing is left to do for a later start.
  next.Recover();
  EXPECT_EQ(ReadFile(target), want);
}

const CrashCase kCrashCases[] = {
    {"apply", "backup-written"},      {"apply", "file-truncated"},
    {"apply", "file-partial"},        {"apply", "file-written"},
    {"restore", "restore-truncated"}, {"restore", "restore-partial"},
    {"restore", "restore-written"},   {"recover", "restore-truncated"},
    {"recover", "restore-partial"},   {"recover", "restore-written"},
};

std::string CrashName(const ::testing::TestParamInfo<std::tuple<CrashCase, Original>>& info) {
  const CrashCase& c = std::get<0>(info.param);
  Original o = std::get<1>(info.param);
  std::string name = std::string(c.action) + "_" + c.step + "_" +
                     (o == Original::kRegular   ? "regular"
                      : o == Original::kSymlink ? "symlink"
                                                : "missing");
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, DNSGuardCrash,
                         ::testing::Combine(::testing::ValuesIn(kCrashCases),
                                            ::testing::Values(Original::kRegular,
                                                              Original::kSymlink,
                                                              Original::kMissing)),
                         CrashName);

// Child for the restore that cannot write: Recover with a read-only file in place.
TEST(DNSGuardCrashChild, RecoverReadOnly) {
  std::string dir = Env("ORV_RO_DIR");
  if (dir.empty()) GTEST_SKIP() << "runs only as a child";
  std::vector<std::string> lines;
  DNSGuardOptions o;
  o.resolv_conf = dir + "/etc/resolv.conf";
  o.resolvectl = dir + "/no-resolvectl";
  DNSGuard g(
      dir + "/data", [&](std::string_view l) { lines.emplace_back(l); }, o);
  g.Recover();
  for (const auto& l : lines) (void)!write(3, (l + "\n").data(), l.size() + 1);
}

// A restore whose write fails keeps the record, so a later start tries again.
TEST(DNSGuardCrash, AFailedRestoreKeepsTheRecord) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare";
  }
  TempDir tmp;
  std::string resolv = tmp / "etc/resolv.conf";
  WriteFile(resolv, kOriginal);
  {
    DNSGuardOptions o;
    o.resolv_conf = resolv;
    o.resolvectl = tmp / "no-resolvectl";
    std::filesystem::create_directories(tmp / "data");
    DNSGuard g(tmp / "data", nullptr, o);
    ASSERT_TRUE(g.Apply("orvantide0", {"10.8.0.1"}).ok());
  }
  std::string written = ReadFile(resolv);
  // In a mount namespace of its own the file is read-only for the child.
  std::string script =
      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\" "
      "--gtest_filter=DNSGuardCrashChild.RecoverReadOnly";
  Child ch = Child::Start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                           "-c", script, resolv, SelfExe()},
                          {"ORV_RO_DIR=" + tmp.path()});
  ASSERT_GT(ch.pid, 0);
  std::string out;
  for (std::string part; !(part = ch.WaitReady()).empty();) out += part;
  int status = ch.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.rfind("dns: " + resolv + " not restored: ", 0), 0u) << out;
  EXPECT_TRUE(Exists(tmp / "data/dns-backup.json"));
  EXPECT_EQ(ReadFile(resolv), written);
  // Writable again: the next start restores.
  DNSGuardOptions o;
  o.resolv_conf = resolv;
  o.resolvectl = tmp / "no-resolvectl";
  DNSGuard g(tmp / "data", nullptr, o);
  g.Recover();
  EXPECT_EQ(ReadFile(resolv), kOriginal);
  EXPECT_FALSE(Exists(tmp / "data/dns-backup.json"));
}

}  // namespace
}  // namespace orv::platform
