// The DNS guard on a bad disk: a data folder that is full or read-only, and a resolv.conf
// that cannot be written for a while. The folders are small tmpfs mounts made in a private
// mount namespace: the parent test starts this binary again under `unshare -m`, and only
// that child makes mounts.
//
// A disconnect on a full data disk once gave up before writing resolv.conf back (its record
// could not be rewritten), and nothing tried again: the next connect took the tunnel's own
// text for the original, and the user's resolvers were gone for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.h"
#include "platform/testutil_test.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::SelfExe;
using testing::TempDir;
using testing::WriteFile;

const std::string kHeader =
    "# Written by Orvantide VPN while the tunnel is up; the original comes back on disconnect.\n";
const std::string kOriginal = "nameserver 192.168.1.1\nsearch corp.example\noptions ndots:2\n";
const std::string kTunnelText =
    kHeader + "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch corp.example\n";

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  logx::LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  bool has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

bool InChild() { return std::getenv("ORV_DNSDISK_CHILD") != nullptr; }

bool MountTmpfs(const std::string& dir) {
  return mount("orvtest", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
}
bool Remount(const std::string& dir, bool ro) {
  return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0),
               "size=256k,mode=0700") == 0;
}

// Fills the folder's file system until it has no room for one more byte.
bool Fill(const std::string& dir) {
  static int n = 0;
  int fd = open((dir + "/filler" + std::to_string(++n)).c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string chunk(4096, 'x');
  for (int i = 0; i < 4096; ++i) {
    if (write(fd, chunk.data(), chunk.size()) < 0) break;
  }
  close(fd);
  int probe = open((dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool full = probe >= 0 && write(probe, "x", 1) < 0 && errno == ENOSPC;
  if (probe >= 0) close(probe);
  unlink((dir + "/probe").c_str());
  return full;
}

struct Disk {
  TempDir tmp;
  Log log;
  std::string etc = tmp / "etc";
  std::string resolv = etc + "/resolv.conf";
  std::string data = tmp / "data";
  std::string backup = data + "/dns-backup.json";
  std::vector<std::string> mounts;
  Disk() {
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(data);
  }
  ~Disk() {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  bool Own(const std::string& dir) {
    if (!MountTmpfs(dir)) return false;
    mounts.push_back(dir);
    return true;
  }
  std::unique_ptr<DNSGuard> guard() {
    DNSGuardOptions o;
    o.resolv_conf = resolv;
    o.resolved_conf = tmp / "run/systemd/resolve/resolv.conf";
    o.resolvectl = tmp / "bin/no-resolvectl";
    return std::make_unique<DNSGuard>(data, log.fn(), o);
  }
};

TEST(DNSGuardDiskChild, RestoresOnAFullOrReadOnlyDataFolder) {
  if (!InChild()) GTEST_SKIP() << "runs in the private mount namespace of DNSGuardDisk";
  for (const char* kind : {"full", "read-only"}) {
    SCOPED_TRACE(kind);
    Disk d;
    ASSERT_TRUE(d.Own(d.data)) << strerror(errno);
    WriteFile(d.resolv, kOriginal);
    auto g = d.guard();
    ASSERT_TRUE(g->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
    ASSERT_EQ(ReadFile(d.resolv), kTunnelText);
    const bool full = std::string(kind) == "full";
    if (full) {
      ASSERT_TRUE(Fill(d.data));
    } else {
      ASSERT_TRUE(Remount(d.data, true)) << strerror(errno);
    }
    g->Restore();
    EXPECT_EQ(ReadFile(d.resolv), kOriginal);
    EXPECT_FALSE(g->RestoreOwed());
    EXPECT_TRUE(d.log.has("dns: " + d.resolv + " restored"));

    // Another cycle on the same bad disk: no record, so no switch, and the original stays.
    // (Removing the record freed a page of the full disk.)
    if (full) {
      ASSERT_TRUE(Fill(d.data));
    }
    EXPECT_FALSE(g->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
    EXPECT_EQ(ReadFile(d.resolv), kOriginal);
    g->Restore();
    EXPECT_EQ(ReadFile(d.resolv), kOriginal);

    // The disk mended, the next start finds nothing to undo (a record the read-only disk
    // kept names a file that is no longer ours), and the cycle works again.
    if (full) {
      for (const auto& e : std::filesystem::directory_iterator(d.data)) {
        if (e.path().filename().string().rfind("filler", 0) == 0) unlink(e.path().c_str());
      }
    } else {
      ASSERT_TRUE(Remount(d.data, false)) << strerror(errno);
    }
    auto started = d.guard();
    started->Recover();
    EXPECT_EQ(ReadFile(d.resolv), kOriginal);
    EXPECT_FALSE(Exists(d.backup));
    ASSERT_TRUE(started->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
    EXPECT_EQ(ReadFile(d.resolv), kTunnelText);
    started->Restore();
    EXPECT_EQ(ReadFile(d.resolv), kOriginal);
    EXPECT_FALSE(Exists(d.backup));
  }
}

TEST(DNSGuardDiskChild, AFailedRestoreIsTriedAgain) {
  if (!InChild()) GTEST_SKIP() << "runs in the private mount namespace of DNSGuardDisk";
  for (const char* trigger : {"disconnect", "connect", "network change", "start"}) {
    SCOPED_TRACE(trigger);
    Disk d;
    ASSERT_TRUE(d.Own(d.etc)) << strerror(errno);
    WriteFile(d.resolv, kOriginal);
    auto g = d.guard();
    ASSERT_TRUE(g->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
    ASSERT_TRUE(Remount(d.etc, true)) << strerror(errno);
    g->Restore();
    EXPECT_EQ(ReadFile(d.resolv), kTunnelText);
    EXPECT_TRUE(g->RestoreOwed());
    EXPECT_TRUE(d.log.has("dns: " + d.resolv + " not restored: "));

    // A connect while the file still cannot be written does not take the tunnel's text for
    // the original: the record keeps the user's.
    EXPECT_FALSE(g->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
    EXPECT_EQ(ReadFile(d.resolv), kTunnelText);
    EXPECT_EQ(g->Upstreams(), std::vector<std::string>{"192.168.1.1"});
    auto rec = decodeBackup(ReadFile(d.backup));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->content, kOriginal);
    g->Restore();
    EXPECT_TRUE(g->RestoreOwed());

    ASSERT_TRUE(Remount(d.etc, false)) << strerror(errno);
    std::string t = trigger;
    if (t == "disconnect") {
      g->Restore();
    } else if (t == "connect") {
      ASSERT_TRUE(g->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
      EXPECT_EQ(ReadFile(d.resolv), kTunnelText);
      auto again = decodeBackup(ReadFile(d.backup));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->content, kOriginal);
      g->Restore();
    } else if (t == "network change") {
      g->Recover();
    } else {
      g.reset();  // the engine was restarted: only the record on disk is left
      d.guard()->Recover();
    }
    EXPECT_EQ(ReadFile(d.resolv), kOriginal);
    EXPECT_FALSE(Exists(d.backup));
    if (g) {
      EXPECT_FALSE(g->RestoreOwed());
    }
  }
}

TEST(DNSGuardDisk, InAPrivateMountNamespace) {
  if (InChild()) GTEST_SKIP() << "the child runs only the tests above";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for its mounts";
  ScopedEnv child("ORV_DNSDISK_CHILD", "1");
  ScopedEnv shards("GTEST_TOTAL_SHARDS", nullptr);
  ScopedEnv shard("GTEST_SHARD_INDEX", nullptr);
  ScopedEnv status("GTEST_SHARD_STATUS_FILE", nullptr);
  ScopedEnv out("GTEST_OUTPUT", nullptr);
  auto probe = RunCommand({"unshare", "-m", "--propagation", "private", "true"}, 20s);
  if (!probe.status.ok()) GTEST_SKIP() << "no private mount namespace: " << probe.output;
  auto r = RunCommand({"unshare", "-m", "--propagation", "private", SelfExe(),
                       "--gtest_filter=DNSGuardDiskChild.*"},
                      120s);
  EXPECT_TRUE(r.status.ok()) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 2 tests."), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("SKIPPED"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace orv::platform
