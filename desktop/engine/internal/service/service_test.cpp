/*
 * Runs Install, Uninstall, Start and Stop against a temporary root, with a shell systemctl placed
 * first on PATH. That script logs each call's arguments and fails, with or without output, the
 * verb named in ORV_SYSTEMCTL_FAIL. The Installer fixture builds the root and sets the environment
 * through ScopedEnv entries kept for the whole test. At makes Options that point host.root at the
 * temporary root and use a chosen effective user id. The tests compare unit text, file modes,
 * inodes and the logged calls. Standalone tests cover runCmd, systemdQuote and the exact unit
 * text, and let systemd-analyze check the unit when it is available.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "platform/testutil_test.h"

namespace orv::service {
namespace {

using platform::testing::Exists;
using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Must match requireElevated's text exactly, since every refusal is compared to it.
const std::string kRootMessage =
    "this command needs root (sudo) or an elevated Administrator prompt";

// A machine below a temporary root with a systemctl on PATH that records its arguments
// and fails the verb named in ORV_SYSTEMCTL_FAIL (with output unless ORV_SYSTEMCTL_QUIET).
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    mkdir(root_.c_str(), 0755);
    WriteFile(root_ + "/etc/systemd/system/.keep", "");
    // The script logs $*, so a call reads like enable orvantide-vpn.service. It fails only when
    // its first argument equals ORV_SYSTEMCTL_FAIL, and its message has blanks on both ends for
    // runCmd to trim.
    WriteFile(tmp_ / "bin/systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$ORV_SYSTEMCTL_LOG\"\n"
              "if [ \"$1\" = \"$ORV_SYSTEMCTL_FAIL\" ]; then\n"
              "  [ -n \"$ORV_SYSTEMCTL_QUIET\" ] || echo \"  Failed to $1 unit: boom  \"\n"
              "  exit 1\n"
              "fi\n",
              0755);
    path_ = tmp_ / "bin";
    // The test's bin directory comes first, so this systemctl is found before any real one.
    if (const char* p = std::getenv("PATH")) path_ += std::string(":") + p;
    // A std::list keeps each ScopedEnv at one address as more are added.
    env_.emplace_back("PATH", path_.c_str());
    log_ = tmp_ / "systemctl.log";
    env_.emplace_back("ORV_SYSTEMCTL_LOG", log_.c_str());
    // A null value leaves the variable unset, so the caller's environment cannot make a systemctl
    // fail or move the data directory and socket.
    env_.emplace_back("ORV_SYSTEMCTL_FAIL", nullptr);
    env_.emplace_back("ORV_SYSTEMCTL_QUIET", nullptr);
    env_.emplace_back("ORVD_DATA_DIR", nullptr);
    env_.emplace_back("ORVD_SOCKET", nullptr);
  }

  Options At(const std::string& exe, uid_t euid = 0) {
    Options o;
    o.host.root = root_;
    // euid decides requireElevated: 0 passes, while 1000 is refused.
    o.host.euid = [euid] { return euid; };
    o.exe = exe;
    return o;
  }
  // An engine stand-in at a path below the root.
  std::string Engine(const std::string& sys_path, const std::string& body = "engine") {
    // The body text goes into a comment line, so two engines differ in content. The returned path
    // has the root in front, as a path on this machine.
    WriteFile(root_ + sys_path, "#!/bin/sh\n# " + body + "\n", 0755);
    return root_ + sys_path;
  }
  // Splits the log at newlines; the script ends every entry with one.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::string text = ReadFile(log_), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  std::string Unit() { return ReadFile(root_ + kUnitPath); }

  TempDir tmp_;
  std::string root_, path_, log_;
  std::list<ScopedEnv> env_;
};

// The stop comes before the unit is written, followed by the three verbs in Install's order.
const std::vector<std::string> kInstallCalls = {"stop orvantide-vpn.service", "daemon-reload",
                                                "enable orvantide-vpn.service",
                                                "restart orvantide-vpn.service"};

// Each command must refuse before it has any effect: no systemctl call, the old unit kept, the
// socket left, and nothing staged.
TEST_F(Installer, EveryCommandRefusesAUserOtherThanRoot) {
  std::string exe = Engine("/opt/x/orvd");
  WriteFile(root_ + kUnitPath, "old unit\n");
  WriteFile(root_ + "/run/orvantide-vpn.sock", "");
  for (auto op : {Install, Uninstall, Start, Stop}) {
    Status st = op(At(exe, 1000));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kRootMessage);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Unit(), "old unit\n");
  EXPECT_TRUE(Exists(root_ + "/run/orvantide-vpn.sock"));
  EXPECT_FALSE(Exists(root_ + kStagingDir));
}

// A path under the packaged prefix is used in place: nothing is staged, and the unit names the
// path without the root.
TEST_F(Installer, PackagedEngineRunsInPlace) {
  std::string exe = Engine("/usr/lib/orvantide-vpn/engine/orvd");
  WriteFile(root_ + "/usr/lib/orvantide-vpn/engine/geoip.dat", "ip");
  ASSERT_TRUE(Install(At(exe)).ok());
  EXPECT_EQ(Unit(), unitText("/usr/lib/orvantide-vpn/engine/orvd"));
  EXPECT_NE(Unit().find("\nExecStart=/usr/lib/orvantide-vpn/engine/orvd run\n"), std::string::npos);
  EXPECT_EQ(ModeOf(root_ + kUnitPath), 0644u);
  EXPECT_FALSE(Exists(root_ + kStagingDir));
  EXPECT_EQ(Calls(), kInstallCalls);
}

// The blank in the source path does not matter, because the unit names the staged path. Installing
// through a link stages the link's target.
TEST_F(Installer, EngineElsewhereIsStagedWithItsDataFiles) {
  std::string exe = Engine("/home/u/My Apps/orvd", "first");
  WriteFile(root_ + "/home/u/My Apps/geoip.dat", "ip data");
  // A symbolic link to the engine stands for the engine itself.
  ASSERT_EQ(symlink(exe.c_str(), (root_ + "/home/u/link").c_str()), 0);
  ASSERT_TRUE(Install(At(root_ + "/home/u/link")).ok());

  std::string staged = root_ + kStagingDir + "/orvd";
  EXPECT_EQ(ReadFile(staged), ReadFile(exe));
  EXPECT_EQ(ModeOf(staged), 0755u);
  EXPECT_EQ(ModeOf(root_ + kStagingDir), 0755u);
  EXPECT_EQ(ReadFile(root_ + kStagingDir + "/geoip.dat"), "ip data");
  EXPECT_EQ(ModeOf(root_ + kStagingDir + "/geoip.dat"), 0644u);
  // A data file that is missing beside the engine is not created in the staging directory.
  EXPECT_FALSE(Exists(root_ + kStagingDir + "/geosite.dat"));
  // No temporary file is left behind after the copy.
  EXPECT_FALSE(Exists(staged + ".tmp"));
  // The staged path needs no quotes.
  EXPECT_NE(Unit().find("\nExecStart=/usr/local/lib/orvantide-vpn/orvd run\n"), std::string::npos);
  EXPECT_EQ(Calls(), kInstallCalls);

  // A newer engine replaces the staged copy by a rename: a running old copy keeps its file.
  struct stat before {};
  ASSERT_EQ(stat(staged.c_str(), &before), 0);
  Engine("/home/u/My Apps/orvd", "second");
  ASSERT_TRUE(Install(At(exe)).ok());
  struct stat after {};
  ASSERT_EQ(stat(staged.c_str(), &after), 0);
  // A new inode shows the staged file was replaced rather than rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(staged), ReadFile(exe));
}

// Installing from the staged path copies nothing, so the inode stays the same. The hand-edited
// unit is still rewritten and the service restarted.
TEST_F(Installer, InstallFromTheStagedCopyCopiesNothingAndStillRestarts) {
  std::string exe = Engine("/home/u/orvd");
  ASSERT_TRUE(Install(At(exe)).ok());
  std::string staged = root_ + kStagingDir + "/orvd";
  struct stat before {};
  ASSERT_EQ(stat(staged.c_str(), &before), 0);
  WriteFile(root_ + kUnitPath, "changed by hand\n");
  // Removing the log leaves only the second Install's calls to compare.
  ASSERT_EQ(unlink(log_.c_str()), 0);

  ASSERT_TRUE(Install(At(staged)).ok());
  struct stat after {};
  ASSERT_EQ(stat(staged.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Unit(), unitText("/usr/local/lib/orvantide-vpn/orvd"));
  EXPECT_EQ(Calls(), kInstallCalls);
}

TEST_F(Installer, FailingStepsAndTheirTexts) {
  struct Case {
    const char* fail;
    bool quiet;
    std::string want;
    size_t calls;  // commands run before giving up
  };
  // calls counts log lines: a failing enable has already run stop and daemon-reload, so the count
  // is 3. A quiet failure leaves only runCmd's bare status text. A failing stop is ignored, so all
  // four calls run.
  const Case cases[] = {
      {"enable", false, "systemctl enable orvantide-vpn.service: Failed to enable unit: boom", 3},
      {"enable", true, "exit status 1", 3},
      {"daemon-reload", false, "systemctl daemon-reload: Failed to daemon-reload unit: boom", 2},
      {"restart", false, "systemctl restart orvantide-vpn.service: Failed to restart unit: boom",
       4},
      // The stop before the copy is allowed to fail.
      {"stop", false, "", 4},
  };
  std::string exe = Engine("/usr/lib/orvantide-vpn/engine/orvd");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + (c.quiet ? " quietly" : ""));
    // Each case starts with no log and no unit, so the unit check below shows this very run wrote
    // the unit.
    unlink(log_.c_str());
    unlink((root_ + kUnitPath).c_str());
    // These settings hold for one case only.
    ScopedEnv fail("ORV_SYSTEMCTL_FAIL", c.fail);
    ScopedEnv quiet("ORV_SYSTEMCTL_QUIET", c.quiet ? "1" : nullptr);
    Status st = Install(At(exe));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(Calls().size(), c.calls);
    // The unit is written before systemd is asked; a second run completes the work.
    EXPECT_EQ(Unit(), unitText("/usr/lib/orvantide-vpn/engine/orvd"));
  }
}

// A file in place of the staging directory makes staging fail after the stop. The error names the
// directory by its system path, and no unit is written.
TEST_F(Installer, AStagingFailureNamesTheStagingDirectory) {
  std::string exe = Engine("/home/u/orvd");
  // A file where the staging directory belongs.
  WriteFile(root_ + "/usr/local/lib/orvantide-vpn", "not a directory");
  Status st = Install(At(exe));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("copying the engine to /usr/local/lib/orvantide-vpn: ", 0),
            0u)
      << st.error().message();
  EXPECT_FALSE(Exists(root_ + kUnitPath));
  EXPECT_EQ(Calls(), std::vector<std::string>{"stop orvantide-vpn.service"});
}

// Without a unit, Uninstall still removes the staging directory and the socket. It restores
// resolv.conf from the recorded backup and deletes that backup.
TEST_F(Installer, UninstallWithoutUnitRemovesStagingSocketAndRepairsDNS) {
  WriteFile(root_ + kStagingDir + "/orvd", "x", 0755);
  WriteFile(root_ + kStagingDir + "/geoip.dat", "x");
  WriteFile(root_ + "/run/orvantide-vpn.sock", "");
  WriteFile(root_ + "/usr/lib/orvantide-vpn/engine/orvd", "packaged", 0755);
  const std::string resolv = root_ + "/etc/resolv.conf";
  const std::string before = "nameserver 192.0.2.53\n";
  const std::string written = platform::tunnelResolvConf({"198.51.100.1"}, before);
  WriteFile(resolv, written);
  WriteFile(root_ + "/var/lib/orvantide/dns-backup.json",
            platform::encodeBackup({"file", resolv, before, written, ""}), 0600);

  ASSERT_TRUE(Uninstall(At(root_ + "/usr/lib/orvantide-vpn/engine/orvd")).ok());
  EXPECT_FALSE(Exists(root_ + kStagingDir));
  EXPECT_FALSE(Exists(root_ + "/run/orvantide-vpn.sock"));
  EXPECT_EQ(ReadFile(resolv), before);
  EXPECT_FALSE(Exists(root_ + "/var/lib/orvantide/dns-backup.json"));
  // The data stays and the packaged engine is the package manager's.
  EXPECT_TRUE(Exists(root_ + "/var/lib/orvantide"));
  EXPECT_TRUE(Exists(root_ + "/usr/lib/orvantide-vpn/engine/orvd"));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"disable --now orvantide-vpn.service", "daemon-reload",
                                      "reset-failed orvantide-vpn.service"}));
}

// A failing disable is ignored; the unit and the staging directory are still removed.
TEST_F(Installer, UninstallRemovesTheUnitAndIgnoresSystemdFailures) {
  std::string exe = Engine("/home/u/orvd");
  ASSERT_TRUE(Install(At(exe)).ok());
  ScopedEnv fail("ORV_SYSTEMCTL_FAIL", "disable");
  ASSERT_TRUE(Uninstall(At(exe)).ok());
  EXPECT_FALSE(Exists(root_ + kUnitPath));
  EXPECT_FALSE(Exists(root_ + kStagingDir));
  // A changed resolv.conf that is not ours stays as it is.
  EXPECT_FALSE(Exists(root_ + "/etc/resolv.conf"));
}

// Both commands go through runCmd, so a failure carries the command line and the trimmed output.
TEST_F(Installer, StartAndStopAskSystemd) {
  std::string exe = Engine("/home/u/orvd");
  ASSERT_TRUE(Start(At(exe)).ok());
  ASSERT_TRUE(Stop(At(exe)).ok());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start orvantide-vpn.service",
                                               "stop orvantide-vpn.service"}));
  ScopedEnv fail("ORV_SYSTEMCTL_FAIL", "start");
  Status st = Start(At(exe));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "systemctl start orvantide-vpn.service: Failed to start unit: boom");
}

// The program prints nothing, so runCmd returns the launch error as it is.
TEST(RunCmd, AMissingProgramGivesItsOwnError) {
  Status st = runCmd({"orvd-no-such-program-here"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("executable file not found"), std::string::npos)
      << st.error().message();
}

TEST(SystemdQuote, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/local/lib/orvantide-vpn/orvd", "/usr/local/lib/orvantide-vpn/orvd"},
      {"/home/u/My Apps/orvd", "\"/home/u/My Apps/orvd\""},
      {"/a\tb/orvd", "\"/a\tb/orvd\""},
      {"/a\"b/orvd", "\"/a\\\"b/orvd\""},
      {"/a\\b/orvd", "\"/a\\\\b/orvd\""},
      {"/a \"q\" \\x/orvd", "\"/a \\\"q\\\" \\\\x/orvd\""},
      // Other characters that systemd treats specially are not quoted here.
      {"/a$b%c;d/orvd", "/a$b%c;d/orvd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdQuote(c.in), c.want) << c.in;
}

TEST(UnitText, LineByLine) {
  EXPECT_EQ(unitText("/usr/lib/orvantide-vpn/engine/orvd"),
            "[Unit]\n"
            "Description=Orvantide VPN tunnel engine\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/lib/orvantide-vpn/engine/orvd run\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "# A clean stop tears the tunnel down and gives the system DNS back.\n"
            "KillSignal=SIGTERM\n"
            "TimeoutStopSec=20\n"
            "NoNewPrivileges=yes\n"
            "PrivateTmp=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// systemd itself reads the unit: a plain path and one with blanks name the executable.
// Tabs, quotes and backslashes come back as they were, though systemd refuses such names.
TEST(UnitText, SystemdAcceptsTheUnit) {
  // The test is skipped where systemd-analyze cannot run.
  if (!platform::RunCommand({"systemd-analyze", "--version"}, std::chrono::seconds(10))
           .status.ok()) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  TempDir tmp;
  // Writes a runnable engine below dir and a unit naming it, then returns whether verify passed
  // along with its output.
  auto verify = [&](const std::string& dir) {
    std::string engine = tmp.path() + dir + "/orvd";
    WriteFile(engine, "#!/bin/sh\n", 0755);
    std::string unit = tmp / "orvantide-vpn.service";
    WriteFile(unit, unitText(engine));
    auto r = platform::RunCommand({"systemd-analyze", "verify", "--man=no", unit},
                                  std::chrono::seconds(60));
    return std::make_pair(r.status.ok(), r.output);
  };
  for (std::string dir : {"/plain", "/with blank", "/with  two blanks"}) {
    auto [ok, out] = verify(dir);
    EXPECT_TRUE(ok) << dir << ": " << out;
    // Besides passing, verify must print nothing that mentions the unit.
    EXPECT_EQ(out.find("orvantide-vpn.service"), std::string::npos) << dir << ": " << out;
  }
  for (std::string odd : {"/with \"quote\" and \\backslash", "/with\ttab"}) {
    auto [ok, out] = verify(odd);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("special characters: " + tmp.path() + odd + "/orvd\n"), std::string::npos)
        << out;
  }
}

// The signal fires before Run, so the body can tell it received that very signal, and Run must
// return the body's error unchanged.
TEST(ServiceRun, HandsTheStopSignalToTheBody) {
  Signal stop;
  stop.Fire();
  Status st = service::Run(
      [](const Signal& s) -> Status {
        if (!s.Fired()) return Error("not the stop signal");
        return Error("body result");
      },
      stop);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "body result");
}

}  // namespace
}  // namespace orv::service
