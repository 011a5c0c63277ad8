// The DNS guard on the real path "/etc/resolv.conf", inside a network namespace made by the
// test: `ip netns exec` gives the child its own mount namespace in which
// /etc/netns/NAME/resolv.conf is bind-mounted over /etc/resolv.conf. The host's file is
// never touched; the child refuses to run unless the bind mount is in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/testutil_test.h"

namespace orv::platform {
namespace {

using testing::Child;
using testing::Exists;
using testing::ReadFile;
using testing::SelfExe;
using testing::WriteFile;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void Report(const std::string& line) { (void)!write(3, (line + "\n").data(), line.size() + 1); }

TEST(DNSGuardNetnsChild, Run) {
  std::string name = Env("ORV_NETNS_NAME");
  if (name.empty()) GTEST_SKIP() << "runs only inside the test's namespace";
  std::string data = Env("ORV_NETNS_DATA"), action = Env("ORV_NETNS_ACTION");
  struct stat ours {
  }, etc{};
  std::string mine = "/etc/netns/" + name + "/resolv.conf";
  if (stat(mine.c_str(), &ours) != 0 || stat("/etc/resolv.conf", &etc) != 0 ||
      ours.st_dev != etc.st_dev || ours.st_ino != etc.st_ino) {
    Report("not-isolated");
    return;
  }
  DNSGuardOptions o;  // the real resolv.conf path
  o.resolvectl = data + "/no-resolvectl";
  o.step = [](std::string_view step) {
    if (step != "file-written") return;
    Report("file-written");
    alarm(20);
    for (;;) pause();
  };
  DNSGuard g(data, nullptr, o);
  if (action == "apply") {
    ASSERT_TRUE(g.Apply("orvantide0", {"10.8.0.1"}).ok());
  }
  if (action == "recover") g.Recover();
  Report("finished");
}

std::string IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Removes the namespace and its /etc/netns entry whatever happens.
struct Netns {
  std::string ip, name;
  bool made = false;
  ~Netns() {
    if (!made) return;
    (void)RunCommand({ip, "netns", "del", name}, std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
    rmdir("/etc/netns");  // only when empty: others may use it
  }
};

TEST(DNSGuardNetns, KilledOnTheRealPathAndRecovered) {
  Netns ns{IpCommand(), "orvdns-" + std::to_string(getpid())};
  if (geteuid() != 0 || ns.ip.empty()) GTEST_SKIP() << "needs root and ip";
  auto add = RunCommand({ns.ip, "netns", "add", ns.name}, std::chrono::seconds(10));
  if (!add.status.ok()) GTEST_SKIP() << "ip netns add: " << add.output;
  ns.made = true;
  testing::TempDir data;
  const std::string original = "# test namespace " + ns.name +
                               "\nnameserver 192.0.2.53\nsearch corp.example\noptions ndots:2\n";
  const std::string file = "/etc/netns/" + ns.name + "/resolv.conf";
  WriteFile(file, original);
  const std::string host_before = ReadFile("/etc/resolv.conf");

  auto start = [&](const std::string& action) {
    return Child::Start(
        {ns.ip, "netns", "exec", ns.name, SelfExe(), "--gtest_filter=DNSGuardNetnsChild.Run"},
        {"ORV_NETNS_NAME=" + ns.name, "ORV_NETNS_DATA=" + data.path(),
         "ORV_NETNS_ACTION=" + action});
  };
  Child apply = start("apply");
  ASSERT_GT(apply.pid, 0);
  ASSERT_EQ(apply.WaitReady(), "file-written\n");
  apply.Kill();
  EXPECT_EQ(ReadFile(file),
            "# Written by Orvantide VPN while the tunnel is up; the original comes back on "
            "disconnect.\nnameserver 10.8.0.1\nsearch corp.example\n");
  EXPECT_TRUE(Exists(data / "dns-backup.json"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), host_before);

  Child recover = start("recover");
  ASSERT_GT(recover.pid, 0);
  EXPECT_EQ(recover.WaitReady(), "finished\n");
  int status = recover.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_FALSE(Exists(data / "dns-backup.json"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), host_before);
}

}  // namespace
}  // namespace orv::platform
