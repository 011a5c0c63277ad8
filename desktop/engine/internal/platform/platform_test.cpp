/*
 * Table-driven tests for the host facts and data-file helpers. Host-fact tests use FakeHost, whose
 * root is a temporary directory where each case writes the /proc, /sys, /etc or /var/lib files it
 * needs, with a fixed kernel release, user and random source. Data-directory tests steer DataDir
 * through ORVD_DATA_DIR with ScopedEnv. File tests check contents, modes and that no ".tmp" file
 * is left behind. Some checks also run against the real host.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/testutil_test.h"

namespace orv::platform {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A host whose files live below a temporary root.
Host FakeHost(const TempDir& root) {
  Host h;
  h.root = root.path();
  h.kernel_release = [] { return std::string("6.1.0-test"); };
  h.euid = [] { return uid_t{1000}; };
  // The random source fills bytes 0, 1, 2, … so derived values are repeatable. euid 1000 makes
  // IsElevated false unless a test overrides it.
  h.random = [](unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i);
    return true;
  };
  return h;
}

TEST(DataDir, Environment) {
  struct Case {
    const char* value;
    std::string want;
  };
  // Covers unset, empty and set; the empty value must behave like unset.
  const Case cases[] = {
      {nullptr, "/var/lib/orvantide"},
      {"", "/var/lib/orvantide"},
      {"/tmp/orv-data", "/tmp/orv-data"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ORVD_DATA_DIR", c.value);
    EXPECT_EQ(DataDir(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnsureDataDir, CreatesWithModes) {
  TempDir tmp;
  std::string dir = tmp / "a/b/data";
  ScopedEnv env("ORVD_DATA_DIR", dir.c_str());
  // A zero umask makes the observed modes exactly those passed to mkdir and chmod. It is restored
  // before the first assertion could return early.
  mode_t old = umask(0);
  std::string got;
  Status st = EnsureDataDir(&got);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(got, dir);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/logs"), 0700u);
  // Parents created on the way get 0700 as well.
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
}

TEST(EnsureDataDir, TightensAnExistingDirectory) {
  TempDir tmp;
  std::string dir = tmp / "data";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The chmod is needed because mkdir's 0755 could have been narrowed by the umask.
  chmod(dir.c_str(), 0755);
  ScopedEnv env("ORVD_DATA_DIR", dir.c_str());
  std::string got;
  ASSERT_TRUE(EnsureDataDir(&got).ok());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_TRUE(Exists(dir + "/logs"));
  // A second call on a finished directory must also succeed.
  ASSERT_TRUE(EnsureDataDir(&got).ok());  // again: nothing to do, no error
}

TEST(EnsureDataDir, ReportsThePathWithTheError) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  // The parent is a regular file, so mkdirAll climbs to it and fails with ENOTDIR.
  std::string dir = tmp / "file/data";
  ScopedEnv env("ORVD_DATA_DIR", dir.c_str());
  std::string got;
  Status st = EnsureDataDir(&got);
  EXPECT_FALSE(st.ok());
  // The path is reported even though the call failed.
  EXPECT_EQ(got, dir);
}

TEST(ExeDir, IsTheTestBinarysDirectory) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<size_t>(n));
  // Compares against the raw readlink result, which equals ExeDir's resolved directory only when
  // that path holds no further links.
  EXPECT_EQ(ExeDir(), exe.substr(0, exe.rfind('/')));
}

// Sets a file's modification time to now + offset seconds.
void Touch(const std::string& path, int offset) {
  // Access and modification time are set to the same instant.
  timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += offset;
  ts[1] = ts[0];
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST(SyncGeoFiles, CopiesOnlyWhatChanged) {
  struct Case {
    const char* name;
    // Source files (absent when empty) and destination state.
    std::string src_ip, src_site;
    std::string dst_ip, dst_site;
    int src_site_age;  // seconds added to the source geosite.dat time
    std::string want_ip, want_site;
  };
  const Case cases[] = {
      {"fresh data directory", "IP", "SITE", "", "", 0, "IP", "SITE"},
      {"geoip missing beside the exe, geosite newer", "", "SITE-NEW", "", "SITE-OLD", 60, "",
       "SITE-NEW"},
      {"same size and older source: left alone", "IP", "NEWS", "IP", "OLDS", -60, "IP", "OLDS"},
      {"size differs", "IP2", "SITE", "IP", "SITE", -60, "IP2", "SITE"},
      {"nothing beside the exe", "", "", "", "X", 0, "", "X"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string src = tmp / "exe", dst = tmp / "data";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    if (!c.dst_ip.empty()) WriteFile(dst + "/geoip.dat", c.dst_ip);
    if (!c.dst_site.empty()) WriteFile(dst + "/geosite.dat", c.dst_site);
    if (!c.src_ip.empty()) {
      WriteFile(src + "/geoip.dat", c.src_ip);
      Touch(src + "/geoip.dat", -60);
    }
    if (!c.src_site.empty()) {
      WriteFile(src + "/geosite.dat", c.src_site);
      Touch(src + "/geosite.dat", c.src_site_age);
    }
    Status st = SyncGeoFilesFrom(src, dst);
    EXPECT_TRUE(st.ok()) << c.name;
    EXPECT_EQ(Exists(dst + "/geoip.dat") ? ReadFile(dst + "/geoip.dat") : "", c.want_ip) << c.name;
    EXPECT_EQ(Exists(dst + "/geosite.dat") ? ReadFile(dst + "/geosite.dat") : "", c.want_site)
        << c.name;
    EXPECT_FALSE(Exists(dst + "/geoip.dat.tmp")) << c.name;
    EXPECT_FALSE(Exists(dst + "/geosite.dat.tmp")) << c.name;
  }
}

// After the first copy, dst's time is newer than the source's and the sizes match, so the second
// sync must skip it. An unchanged inode proves that, since copyFile's rename would install a new
// one.
TEST(SyncGeoFiles, AnUnchangedSourceIsNotCopiedAgain) {
  TempDir tmp;
  std::string src = tmp / "exe", dst = tmp / "data";
  WriteFile(src + "/geoip.dat", "IP");
  WriteFile(src + "/geosite.dat", "SITE");
  std::filesystem::create_directories(dst);
  ASSERT_TRUE(SyncGeoFilesFrom(src, dst).ok());
  struct stat first {};
  ASSERT_EQ(stat((dst + "/geoip.dat").c_str(), &first), 0);
  ASSERT_TRUE(SyncGeoFilesFrom(src, dst).ok());
  struct stat second {};
  ASSERT_EQ(stat((dst + "/geoip.dat").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_TRUE(HaveGeoFiles(dst));
}

TEST(SyncGeoFiles, GoesOnAfterAFailedCopy) {
  TempDir tmp;
  std::string src = tmp / "exe", dst = tmp / "data";
  WriteFile(src + "/geoip.dat", "IP");
  WriteFile(src + "/geosite.dat", "SITE");
  // A non-empty directory at the destination makes the geoip rename fail. geosite is still copied,
  // and the error is returned.
  std::filesystem::create_directories(dst + "/geoip.dat");  // a directory in the way
  WriteFile(dst + "/geoip.dat/keep", "x");
  Status st = SyncGeoFilesFrom(src, dst);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadFile(dst + "/geosite.dat"), "SITE");
  EXPECT_FALSE(Exists(dst + "/geoip.dat.tmp"));
}

TEST(HaveGeoFiles, Cases) {
  struct Case {
    const char* name;
    const char* ip;
    const char* site;
    bool want;
  };
  // An empty file counts the same as a missing one.
  const Case cases[] = {
      {"both", "a", "b", true},
      {"geoip empty", "", "b", false},
      {"geosite missing", "a", nullptr, false},
      {"none", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.ip) WriteFile(tmp / "geoip.dat", c.ip);
    if (c.site) WriteFile(tmp / "geosite.dat", c.site);
    EXPECT_EQ(HaveGeoFiles(tmp.path()), c.want) << c.name;
  }
}

// 200000 bytes spans several 64 KiB chunks of the copy loop. 0755 shows that CopyFile's chmod
// overrides the temporary's 0644.
TEST(CopyFile, SetsTheModeAndReplaces) {
  TempDir tmp;
  WriteFile(tmp / "src", std::string(200000, 'z'));
  WriteFile(tmp / "dst", "old", 0600);
  ASSERT_TRUE(CopyFile(tmp / "src", tmp / "dst", 0755).ok());
  EXPECT_EQ(ReadFile(tmp / "dst"), std::string(200000, 'z'));
  EXPECT_EQ(ModeOf(tmp / "dst"), 0755u);
  EXPECT_FALSE(Exists(tmp / "dst.tmp"));
}

TEST(CopyFile, AFailureKeepsTheOldFile) {
  TempDir tmp;
  WriteFile(tmp / "dst", "old");
  EXPECT_FALSE(CopyFile(tmp / "missing", tmp / "dst", 0644).ok());
  EXPECT_EQ(ReadFile(tmp / "dst"), "old");
  // The source is a directory: reading fails after the temporary file was made.
  std::filesystem::create_directories(tmp / "dir");
  EXPECT_FALSE(CopyFile(tmp / "dir", tmp / "dst", 0644).ok());
  EXPECT_EQ(ReadFile(tmp / "dst"), "old");
  EXPECT_FALSE(Exists(tmp / "dst.tmp"));
  // The destination's directory is missing.
  EXPECT_FALSE(CopyFile(tmp / "dst", tmp / "nodir/dst", 0644).ok());
}

TEST(HWID, DerivedFromTheMachineID) {
  TempDir root, data;
  Host host = FakeHost(root);
  WriteFile(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  std::string id = HWID(data.path(), host);
  // SHA-256("orvantide-desktop:0123456789abcdef0123456789abcdef"), first 12 bytes.
  EXPECT_TRUE(std::regex_match(id, std::regex("orvantide-[0-9a-f]{24}"))) << id;
  EXPECT_EQ(ReadFile(data / "hwid"), id + "\n");
  EXPECT_EQ(ModeOf(data / "hwid"), 0600u);
  // Deleting the file gives the same identifier again on the same machine.
  unlink((data / "hwid").c_str());
  EXPECT_EQ(HWID(data.path(), host), id);
  // Another machine, another identifier.
  TempDir root2, data2;
  Host other = FakeHost(root2);
  WriteFile(root2 / "etc/machine-id", "ffffffffffffffffffffffffffffffff\n");
  EXPECT_NE(HWID(data2.path(), other), id);
}

// Compares with the first 24 hex digits from the system sha256sum, which are the first 12 digest
// bytes. The machine-id "abc" has no newline, so it is used as it stands.
TEST(HWID, KnownDigest) {
  TempDir root, data;
  Host host = FakeHost(root);
  WriteFile(root / "etc/machine-id", "abc");
  // printf 'orvantide-desktop:abc' | sha256sum | cut -c1-24
  FILE* p = popen("printf 'orvantide-desktop:abc' | sha256sum | cut -c1-24", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof(buf), p), nullptr);
  pclose(p);
  std::string want = std::string("orvantide-") + std::string(buf, 24);
  EXPECT_EQ(HWID(data.path(), host), want);
}

// Each case is compared with a reference machine whose /etc/machine-id holds the value expected to
// win, so equal identifiers prove which source was read. A blank file counts as missing.
TEST(HWID, SourcesInOrder) {
  struct Case {
    const char* name;
    const char* etc;   // /etc/machine-id, nullptr = missing
    const char* dbus;  // /var/lib/dbus/machine-id
    const char* same_as;
  };
  const Case cases[] = {
      {"etc wins", "abc", "def", "abc"},
      {"blank etc falls back to dbus", " \n", "def", "def"},
      {"missing etc falls back to dbus", nullptr, "def\n", "def"},
  };
  for (const auto& c : cases) {
    TempDir root, data, ref_root, ref_data;
    Host host = FakeHost(root);
    if (c.etc) WriteFile(root / "etc/machine-id", c.etc);
    if (c.dbus) WriteFile(root / "var/lib/dbus/machine-id", c.dbus);
    Host ref = FakeHost(ref_root);
    WriteFile(ref_root / "etc/machine-id", c.same_as);
    EXPECT_EQ(HWID(data.path(), host), HWID(ref_data.path(), ref)) << c.name;
  }
}

// derived comes from a separate empty data directory. Stored content is trimmed but not validated,
// and a blank stored file is overwritten with the derived identifier.
TEST(HWID, StoredFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "" = derived
  };
  const Case cases[] = {
      {"plain", "orvantide-aaaaaaaaaaaaaaaaaaaaaaaa\n", "orvantide-aaaaaaaaaaaaaaaaaaaaaaaa"},
      {"trailing blank lines", "orvantide-bbb\n\n  \n", "orvantide-bbb"},
      {"leading blanks", "  \tsomething-else\r\n", "something-else"},
      {"empty file", "", ""},
      {"only blanks", " \n\n", ""},
  };
  for (const auto& c : cases) {
    TempDir root, data;
    Host host = FakeHost(root);
    WriteFile(root / "etc/machine-id", "m1");
    TempDir ref_data;
    std::string derived = HWID(ref_data.path(), host);
    WriteFile(data / "hwid", c.content);
    std::string got = HWID(data.path(), host);
    EXPECT_EQ(got, c.want.empty() ? derived : c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(ReadFile(data / "hwid"), derived + "\n") << c.name;
    }
  }
}

// The static counter gives fresh bytes on each call. The data directory does not exist, so the
// write fails and every call derives a new identifier.
TEST(HWID, NoMachineIDAndAnUnwritableDirectory) {
  TempDir root;
  Host host = FakeHost(root);
  host.random = [](unsigned char* p, size_t n) {
    static unsigned char k = 0;
    for (size_t i = 0; i < n; ++i) p[i] = ++k;
    return true;
  };
  std::string missing = root / "no/such/dir";
  std::string a = HWID(missing, host);
  std::string b = HWID(missing, host);
  EXPECT_TRUE(std::regex_match(a, std::regex("orvantide-[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, b);  // derived from fresh randomness each time it cannot be stored
}

TEST(RandomToken, Lengths) {
  // n = 0 gives an empty string, which the pattern still matches.
  for (size_t n : {0u, 1u, 12u, 16u, 40u}) {
    std::string t = RandomToken(n);
    EXPECT_EQ(t.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]*"))) << t;
  }
  EXPECT_NE(RandomToken(16), RandomToken(16));
}

TEST(RandomToken, FallsBackWhenTheRandomSourceFails) {
  TempDir root;
  Host host = FakeHost(root);
  host.random = [](unsigned char*, size_t) { return false; };
  // With the source failing, the time digest supplies the digits.
  EXPECT_EQ(RandomToken(12, host).size(), 24u);
  EXPECT_EQ(RandomToken(16, host).size(), 32u);
  EXPECT_EQ(RandomToken(40, host).size(), 64u);  // the digest has 32 bytes
}

TEST(BootTime, ProcStat) {
  struct Case {
    const char* name;
    const char* stat;  // nullptr = missing
    int64_t want;
  };
  // With a missing file the stream fails and 0 comes back. "blanks around" shows trimming, and
  // "first line wins" shows the search stops at the first btime line.
  const Case cases[] = {
      {"missing", nullptr, 0},
      {"plain", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n", 1700000000},
      {"blanks around", "btime   1700000001  \n", 1700000001},
      {"first line wins", "btime 5\nbtime 6\n", 5},
      {"garbage", "btime soon\n", 0},
      {"no line", "cpu 1\n", 0},
      {"not at line start", "xbtime 7\n", 0},
      {"empty value", "btime \n", 0},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.stat) WriteFile(root / "proc/stat", c.stat);
    EXPECT_EQ(BootTime(FakeHost(root)), c.want) << c.name;
  }
  // The real host's /proc/stat must give a boot time.
  EXPECT_GT(BootTime(), 0);
}

TEST(SameBoot, Cases) {
  struct Case {
    int64_t now, stored;
    bool want;
  };
  // These cases probe both edges of the 120 s window: 119 apart matches, 120 does not, and a 0 on
  // either side never matches.
  const Case cases[] = {
      {1000000, 1000000, true},
      {1000000, 1000119, true},
      {1000000, 999881, true},
      {1000000, 1000120, false},
      {1000000, 999880, false},
      {1000000, 0, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    // now = 0 leaves /proc/stat absent, so BootTime gives 0.
    if (c.now != 0) WriteFile(root / "proc/stat", "btime " + std::to_string(c.now) + "\n");
    EXPECT_EQ(SameBoot(c.stored, FakeHost(root)), c.want) << c.now << " " << c.stored;
  }
  // The real boot time always matches itself.
  EXPECT_TRUE(SameBoot(BootTime()));
}

TEST(OSVersion, Cases) {
  struct Case {
    const char* name;
    const char* os_release;  // nullptr = missing
    bool kernel;
    std::string want;
  };
  // The cases cover the quote styles, CRLF, the first-line rule and the fallback to the kernel
  // release.
  const Case cases[] = {
      {"double quotes", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n", true, "12"},
      {"single quotes", "VERSION_ID='22.04'\n", true, "22.04"},
      {"bare", "VERSION_ID=39\n", true, "39"},
      {"stacked quotes", "VERSION_ID=\"'7'\"\n", true, "7"},
      {"first line wins", "VERSION_ID=1\nVERSION_ID=2\n", true, "1"},
      {"no line: kernel", "NAME=Arch\n", true, "6.1.0-test"},
      {"missing: kernel", nullptr, true, "6.1.0-test"},
      {"nothing at all", nullptr, false, ""},
      {"CRLF", "VERSION_ID=\"11\"\r\n", true, "11"},
  };
  for (const auto& c : cases) {
    TempDir root;
    Host h = FakeHost(root);
    // With an empty kernel release and no os-release, the result is "".
    if (!c.kernel) h.kernel_release = [] { return std::string(); };
    if (c.os_release) WriteFile(root / "etc/os-release", c.os_release);
    EXPECT_EQ(OSVersion(h), c.want) << c.name;
  }
}

TEST(DeviceModel, Cases) {
  struct Case {
    const char* product;  // nullptr = missing
    std::string want;
  };
  // Upper- and mixed-case placeholders both give "PC", as does a blank name.
  const Case cases[] = {
      {"ThinkPad X1 Carbon\n", "ThinkPad X1 Carbon"},
      {"  Standard PC (Q35 + ICH9, 2009)  \n", "Standard PC (Q35 + ICH9, 2009)"},
      {"To Be Filled By O.E.M.\n", "PC"},
      {"TO BE FILLED BY O.E.M.", "PC"},
      {"\n", "PC"},
      {nullptr, "PC"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.product) WriteFile(root / "sys/class/dmi/id/product_name", c.product);
    EXPECT_EQ(DeviceModel(FakeHost(root)), c.want) << (c.product ? c.product : "(missing)");
  }
}

TEST(HasIPv6, Cases) {
  struct Case {
    const char* name;
    bool if_inet6;
    const char* disable;  // nullptr = missing; "dir" = unreadable (a directory)
    bool want;
  };
  // Only exactly "1" switches IPv6 off. "2" and an unreadable switch leave it on. The "dir" case
  // makes readFile fail because reading a directory errors.
  const Case cases[] = {
      {"no IPv6 in the kernel", false, "0", false},
      {"enabled", true, "0\n", true},
      {"disabled by the all switch", true, "1\n", false},
      {"switch unreadable", true, "dir", true},
      {"switch missing", true, nullptr, true},
      {"odd value", true, "2", true},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.if_inet6) WriteFile(root / "proc/net/if_inet6", "");
    std::string sw = root / "proc/sys/net/ipv6/conf/all/disable_ipv6";
    if (c.disable && std::string(c.disable) == "dir") {
      std::filesystem::create_directories(sw);
    } else if (c.disable) {
      WriteFile(sw, c.disable);
    }
    EXPECT_EQ(HasIPv6(FakeHost(root)), c.want) << c.name;
  }
}

// FakeHost's euid is 1000, so the first check is false. The last check uses RealHost and follows
// the process's own effective user.
TEST(IsElevated, FollowsTheEffectiveUser) {
  TempDir root;
  Host h = FakeHost(root);
  EXPECT_FALSE(IsElevated(h));
  h.euid = [] { return uid_t{0}; };
  EXPECT_TRUE(IsElevated(h));
  EXPECT_EQ(IsElevated(), geteuid() == 0);
}

}  // namespace
}  // namespace orv::platform
