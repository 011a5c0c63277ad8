/*
 * Exercises the DNS guard against files in a temporary directory. It covers the pure helpers that
 * parse nameserver lines, filter upstreams and build the tunnel's resolv.conf text. In file mode
 * Apply saves a JSON record in the data directory and rewrites resolv.conf, and Restore or Recover
 * puts the old text back. In systemd-resolved mode Apply drives resolvectl instead. Fixture lays
 * out the paths and collects log lines, and FakeResolvectl is a shell script that logs each call,
 * so tests can assert the exact command sequence and force a verb to fail or hang.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "jsonx/jsonx.h"
#include "platform/platform.h"
#include "platform/testutil_test.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// The first line of every text the guard writes. Tests compare whole files against it and check
// that a backed-up original never contains it.
const std::string kHeader =
    "# Written by Orvantide VPN while the tunnel is up; the original comes back on disconnect.\n";

// The guard's log lines.
struct Log {
  // Guards lines, because the guard may log from the four threads of ConcurrentCallsStaySerialised
  // while a test reads the log.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback captures this, so the Log must outlive every guard given it. That holds here
  // because each guard is declared after its Fixture and is destroyed first.
  logx::LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Matches a whole logged line exactly, not a substring.
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A stand-in resolvectl that records its arguments, one call per line. A file "fail-VERB"
// beside it makes that verb fail, "hang-VERB" makes it hang.
struct FakeResolvectl {
  // The script appends "$*", all arguments joined by spaces, to calls.log beside itself. A fail
  // marker prints "no VERB" on stderr and "details" on stdout, then exits 1. A hang marker sleeps
  // 30 s before exiting 0.
  explicit FakeResolvectl(const TempDir& tmp) : dir(tmp / "bin"), path(dir + "/resolvectl") {
    WriteFile(path,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$*\" >> \"$d/calls.log\"\n"
              "if [ -e \"$d/fail-$1\" ]; then echo \"no $1\" >&2; echo \"details\"; exit 1; fi\n"
              "if [ -e \"$d/hang-$1\" ]; then sleep 30; fi\n"
              "exit 0\n",
              0755);
  }
  // Splits calls.log into one entry per line. Every line the script writes ends in a newline, so
  // each find returns a real position.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string all = ReadFile(dir + "/calls.log");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      out.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  // Deletes the log so a later calls() sees only what happened after this point.
  void clear() const { unlink((dir + "/calls.log").c_str()); }
  // The script checks markers by its first argument, so fail("dns") breaks only "resolvectl dns
  // ..." calls.
  void fail(const std::string& verb) const { WriteFile(dir + "/fail-" + verb, ""); }
  void hang(const std::string& verb) const { WriteFile(dir + "/hang-" + verb, ""); }
  // Declared in this order because the constructor builds path from dir.
  std::string dir, path;
};

// A guard over files of a temporary directory: tmp/etc/resolv.conf, tmp/data, and no
// resolvectl unless the test makes one.
struct Fixture {
  // Declared first so the path fields below can use it in their initializers.
  TempDir tmp;
  Log log;
  std::string resolv = tmp / "etc/resolv.conf";
  std::string data = tmp / "data";
  // The record file the guard keeps in its data directory.
  std::string backup = data + "/dns-backup.json";
  // Only etc and data are created; run and bin exist only when a test writes into them.
  Fixture() {
    std::filesystem::create_directories(tmp / "etc");
    std::filesystem::create_directories(data);
  }
  // With no resolvectl given, the option names a file that never exists, so the guard cannot use
  // systemd-resolved and works on the file.
  DNSGuardOptions opts(const std::string& resolvectl = "") {
    DNSGuardOptions o;
    o.resolv_conf = resolv;
    o.resolved_conf = tmp / "run/systemd/resolve/resolv.conf";
    o.resolvectl = resolvectl.empty() ? tmp / "bin/no-resolvectl" : resolvectl;
    return o;
  }
  // Each call builds a fresh guard over the same data directory. Two guards therefore share one
  // record, which lets a test recover with a guard that never applied anything.
  std::unique_ptr<DNSGuard> guard(const std::string& resolvectl = "") {
    return std::make_unique<DNSGuard>(data, log.fn(), opts(resolvectl));
  }
};

TEST(Nameservers, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "nameserver 192.0.2.1\nnameserver 2001:db8::1\n", {"192.0.2.1", "2001:db8::1"}},
      {"blanks and tabs", "  nameserver\t192.0.2.2   extra\n", {"192.0.2.2"}},
      {"no address", "nameserver\nnameserver   \n", {}},
      {"other keywords", "search example.org\n#nameserver 192.0.2.3\nNameserver 192.0.2.4\n", {}},
      {"CRLF", "nameserver 192.0.2.5\r\n", {"192.0.2.5"}},
      {"no final newline", "nameserver 192.0.2.6", {"192.0.2.6"}},
      {"long line ends the scan",
       "nameserver 192.0.2.7\n" + std::string(70000, 'x') + "\nnameserver 192.0.2.8\n",
       {"192.0.2.7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nameservers(c.text), c.want) << c.name;
}

TEST(UsableUpstreams, Filtering) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {"stubs dropped", {"127.0.0.53", "192.0.2.1", "127.0.0.54"}, {"192.0.2.1"}},
      {"local cache kept", {"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}},
      {"zone cut", {"fe80::1%eth0", "fe80::1%wlan0"}, {"fe80::1"}},
      {"names dropped", {"dns.example", "192.0.2.300", ""}, {}},
      {"duplicates", {"192.0.2.1", " 192.0.2.1 ", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
      {"order kept", {"2001:db8::53", "198.51.100.1"}, {"2001:db8::53", "198.51.100.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(usableUpstreams(c.in), c.want) << c.name;
}

// The result is the header, one nameserver line per upstream in order, then every line whose first
// word is "search" or "domain", even when indented. Comments, nameserver and options lines are
// dropped, and so is "searchx". Empty input yields the header alone.
TEST(TunnelResolvConf, KeepsOnlySearchAndDomain) {
  std::string prev =
      "# from the network manager\n"
      "nameserver 192.168.1.1\n"
      "search lan example.org\n"
      "options edns0 trust-ad\n"
      "domain home.arpa\n"
      "  search indented\n"
      "searchx no\n";
  EXPECT_EQ(tunnelResolvConf({"10.8.0.1", "2001:db8::1"}, prev), kHeader +
                                                                     "nameserver 10.8.0.1\n"
                                                                     "nameserver 2001:db8::1\n"
                                                                     "search lan example.org\n"
                                                                     "domain home.arpa\n"
                                                                     "  search indented\n");
  EXPECT_EQ(tunnelResolvConf({}, ""), kHeader);
}

TEST(DNSGuardFile, ApplyAndRestore) {
  Fixture f;
  const std::string prev =
      "nameserver 192.168.1.1\nnameserver 127.0.0.53\nsearch lan\noptions edns0\n";
  WriteFile(f.resolv, prev);
  auto g = f.guard();
  ASSERT_TRUE(g->Apply("orvantide0", {"1.1.1.1", "8.8.8.8"}).ok());
  const std::string next = kHeader + "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\n";
  EXPECT_EQ(ReadFile(f.resolv), next);
  EXPECT_EQ(g->Upstreams(), std::vector<std::string>{"192.168.1.1"});
  // The record: fixed key order, compact, no trailing newline, mode 0600.
  EXPECT_EQ(ReadFile(f.backup), "{\"mode\":\"file\",\"path\":" + jsonx::Marshal(f.resolv) +
                                    ",\"content\":" + jsonx::Marshal(prev) +
                                    ",\"written\":" + jsonx::Marshal(next) + "}");
  // The record must be private to its owner, and no .tmp file may be left beside it after Apply.
  EXPECT_EQ(ModeOf(f.backup), 0600u);
  EXPECT_FALSE(Exists(f.backup + ".tmp"));
  EXPECT_TRUE(f.log.has("dns: " + f.resolv + " points at the tunnel (1.1.1.1, 8.8.8.8)"));

  // Restore returns the exact old text, deletes the record and forgets the upstreams.
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), prev);
  EXPECT_FALSE(Exists(f.backup));
  EXPECT_TRUE(g->Upstreams().empty());
  EXPECT_TRUE(f.log.has("dns: " + f.resolv + " restored"));
  // Restoring again with nothing applied touches nothing.
  WriteFile(f.resolv, "changed\n");
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), "changed\n");
}

TEST(DNSGuardFile, SecondApplyChangesNothing) {
  Fixture f;
  WriteFile(f.resolv, "nameserver 192.0.2.1\n");
  auto g = f.guard();
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
  std::string file = ReadFile(f.resolv), rec = ReadFile(f.backup);
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.2"}).ok());
  EXPECT_EQ(ReadFile(f.resolv), file);
  EXPECT_EQ(ReadFile(f.backup), rec);
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), "nameserver 192.0.2.1\n");
}

// Restore compares the file with the text it wrote. When another writer has replaced it, the file
// stays as it is, but the record is still deleted.
TEST(DNSGuardFile, SomeoneElseRewroteTheFile) {
  Fixture f;
  WriteFile(f.resolv, "nameserver 192.0.2.1\n");
  auto g = f.guard();
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
  WriteFile(f.resolv, "nameserver 198.51.100.7\n");  // the network manager
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), "nameserver 198.51.100.7\n");
  EXPECT_FALSE(Exists(f.backup));
}

TEST(DNSGuardFile, MissingFile) {
  Fixture f;
  auto g = f.guard();
  // A zero umask makes the 0644 check reflect the mode the guard asks for rather than the test
  // process's umask.
  mode_t old = umask(0);
  Status st = g->Apply("orvantide0", {"10.0.0.1"});
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(ReadFile(f.resolv), kHeader + "nameserver 10.0.0.1\n");
  EXPECT_EQ(ModeOf(f.resolv), 0644u);
  auto rec = jsonx::ParseObject(ReadFile(f.backup));
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(jsonx::Has(*rec, "content"));  // empty previous content is left out
  EXPECT_TRUE(g->Upstreams().empty());
  // With no original, Restore leaves an empty file rather than removing it.
  g->Restore();
  EXPECT_TRUE(Exists(f.resolv));
  EXPECT_EQ(ReadFile(f.resolv), "");
  EXPECT_FALSE(Exists(f.backup));
}

// The guard writes through the symbolic link into its target, the link itself stays a link, and
// upstreams come from the target's old text.
TEST(DNSGuardFile, SymbolicLinkIsFollowed) {
  Fixture f;
  std::string target = f.tmp / "run/NetworkManager/resolv.conf";
  WriteFile(target, "nameserver 192.0.2.9\n");
  ASSERT_EQ(symlink(target.c_str(), f.resolv.c_str()), 0);
  auto g = f.guard();
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
  struct stat s {};
  ASSERT_EQ(lstat(f.resolv.c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_EQ(ReadFile(target), kHeader + "nameserver 10.0.0.1\n");
  EXPECT_EQ(g->Upstreams(), std::vector<std::string>{"192.0.2.9"});
  g->Restore();
  ASSERT_EQ(lstat(f.resolv.c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_EQ(ReadFile(target), "nameserver 192.0.2.9\n");
}

TEST(DNSGuardFile, Failures) {
  {
    // The file cannot be written: the fresh record goes away, and a later Apply tries again.
    Fixture f;
    DNSGuardOptions o = f.opts();
    // A resolv.conf in a missing directory makes the file write fail. The record saved just before
    // it must be removed, and once the directory exists the same guard applies normally, showing
    // the failed Apply left nothing marked as applied.
    o.resolv_conf = f.tmp / "nodir/resolv.conf";
    DNSGuard g(f.data, f.log.fn(), o);
    EXPECT_FALSE(g.Apply("orvantide0", {"10.0.0.1"}).ok());
    EXPECT_FALSE(Exists(f.backup));
    std::filesystem::create_directories(f.tmp / "nodir");
    EXPECT_TRUE(g.Apply("orvantide0", {"10.0.0.1"}).ok());
    EXPECT_TRUE(Exists(f.backup));
  }
  {
    // The record cannot be written: the file stays as it was.
    Fixture f;
    WriteFile(f.resolv, "nameserver 192.0.2.1\n");
    // The missing data directory makes saving the record fail. Because the record is written
    // before resolv.conf, the file is never touched.
    DNSGuard g(f.tmp / "no-data-dir", f.log.fn(), f.opts());
    EXPECT_FALSE(g.Apply("orvantide0", {"10.0.0.1"}).ok());
    EXPECT_EQ(ReadFile(f.resolv), "nameserver 192.0.2.1\n");
  }
  {
    // An unreadable file (not merely missing) is an error.
    Fixture f;
    // A directory at the resolv.conf path gives a read error other than "missing", so Apply fails
    // before writing any record.
    std::filesystem::create_directories(f.resolv);
    auto g = f.guard();
    EXPECT_FALSE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
    EXPECT_FALSE(Exists(f.backup));
  }
}

TEST(DNSGuardFile, EveryByteComesBack) {
  Fixture f;
  // Bytes that are not UTF-8, escapes and characters a JSON writer treats specially.
  std::string prev = "# caf\xe9 \xff\xfe\n\"quoted\" \\back\\ \t tab\r\n\x01\x1f <&> \u2028\n";
  // The search line holds bytes that are not UTF-8, and the text has no final newline. The line
  // must still reach the tunnel text unchanged.
  prev += "search \xc3\x28 example.org\nnameserver 192.0.2.1";
  WriteFile(f.resolv, prev);
  {
    auto g = f.guard();
    ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
    EXPECT_NE(ReadFile(f.resolv).find("search \xc3\x28 example.org\n"), std::string::npos);
    g->Restore();
    EXPECT_EQ(ReadFile(f.resolv), prev);
  }
  {
    // The same through the record alone, as after a crash.
    auto g = f.guard();
    ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
    // A second guard with no in-memory state recovers from the record alone, while the first is
    // never restored.
    auto g2 = f.guard();
    g2->Recover();
    EXPECT_EQ(ReadFile(f.resolv), prev);
    EXPECT_FALSE(Exists(f.backup));
  }
}

// Four threads each make 25 calls, and (i + t) % 3 picks Apply, Restore or Upstreams. Every
// Upstreams result must be either empty or the whole filtered list, and the final Restore must
// leave the original text and no record.
TEST(DNSGuardFile, ConcurrentCallsStaySerialised) {
  Fixture f;
  const std::string prev = "nameserver 192.0.2.1\nsearch lan\n";
  WriteFile(f.resolv, prev);
  auto g = f.guard();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        switch ((i + t) % 3) {
          case 0:
            EXPECT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
            break;
          case 1:
            g->Restore();
            break;
          default: {
            auto ups = g->Upstreams();
            EXPECT_TRUE(ups.empty() || ups == std::vector<std::string>{"192.0.2.1"});
          }
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), prev);
  EXPECT_FALSE(Exists(f.backup));
}

// Records carry extra "service" and "servers" fields, which decoding must tolerate. A file-mode
// record restores only when the file still holds the written text. A resolved-mode record is just
// deleted, and a record that cannot be parsed or has no mode is kept.
TEST(DNSGuardRecover, Records) {
  struct Case {
    const char* name;
    std::string record;  // the record's text; "<none>" = no record
    std::string file_before;
    std::string file_after;
    bool record_kept;
  };
  const std::string written = kHeader + "nameserver 10.0.0.1\n";
  auto rec = [&](const std::string& path, const std::string& mode) {
    return "{\"mode\":\"" + mode + "\",\"path\":" + jsonx::Marshal(path) +
           ",\"content\":\"nameserver 192.0.2.1\\n\",\"written\":" + jsonx::Marshal(written) +
           ",\"service\":\"x\",\"servers\":[\"1.2.3.4\"]}";
  };
  Fixture probe;  // only for the path layout
  const std::string resolvPath = probe.resolv;
  (void)resolvPath;
  const Case cases[] = {
      {"no record", "<none>", written, written, false},
      {"restores ours", "", written, "nameserver 192.0.2.1\n", false},
      {"leaves someone else's", "", "nameserver 198.51.100.1\n", "nameserver 198.51.100.1\n",
       false},
      {"resolved mode: record only deleted", "resolved", written, written, false},
      {"unparsable record stays", "{not json", written, written, true},
      {"record without mode stays", "{\"path\":\"/x\"}", written, written, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    WriteFile(f.resolv, c.file_before);
    if (c.record == "") {
      WriteFile(f.backup, rec(f.resolv, "file"), 0600);
    } else if (c.record == "resolved") {
      WriteFile(f.backup, rec(f.resolv, "resolved"), 0600);
    } else if (c.record != "<none>") {
      WriteFile(f.backup, c.record, 0600);
    }
    f.guard()->Recover();
    EXPECT_EQ(ReadFile(f.resolv), c.file_after) << c.name;
    EXPECT_EQ(Exists(f.backup), c.record_kept) << c.name;
  }
}

// A restore once wrote the old file back whenever the current one was a strict prefix of
// what the engine wrote or of the old file, so an empty resolv.conf, or one without its last
// line, written by a network manager was overwritten. A piece counts only of the text the
// record says the engine was writing.
TEST(DNSGuardRecover, PiecesCountOnlyWhileTheEngineWasWriting) {
  const std::string content = "nameserver 192.0.2.1\nsearch lan\n";
  const std::string written = kHeader + "nameserver 10.0.0.1\nsearch lan\n";
  // The header plus the nameserver line, which is the written text without its last "search lan"
  // line.
  const std::string shortened = written.substr(0, written.rfind("search"));
  // The "writing" field names the text the engine was writing when it stopped. With no write under
  // way, only the exact written text is restored. During a write, any prefix of the named text,
  // including empty, or the untouched old text counts. For example, "switch killed midway" holds a
  // prefix of written and is restored, while "a piece of ours during the restore" holds a prefix
  // of written, not of content, and is left alone.
  struct Case {
    const char* name;
    std::string writing;  // the record's "writing"; "" = none
    std::string file_before;
    bool restored;
  } cases[] = {
      {"exact text, no write under way", "", written, true},
      {"empty file by a network manager", "", "", false},
      {"our text without its last line", "", shortened, false},
      {"a piece of the old file", "", "nameserver 192.0.2.1\n", false},
      {"switch killed after truncating", "written", "", true},
      {"switch killed midway", "written", shortened, true},
      {"switch killed before truncating", "written", content, true},
      {"a piece of the old file during the switch", "written", "nameserver 192.0.2.1\n", false},
      {"restore killed after truncating", "content", "", true},
      {"restore killed midway", "content", "nameserver 192.0.2.1\n", true},
      {"a piece of ours during the restore", "content", shortened, false},
      {"someone else's during the switch", "written", "nameserver 198.51.100.1\n", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    WriteFile(f.resolv, c.file_before);
    dnsBackup rec{"file", f.resolv, content, written, c.writing};
    WriteFile(f.backup, encodeBackup(rec), 0600);
    f.guard()->Recover();
    EXPECT_EQ(ReadFile(f.resolv), c.restored ? content : c.file_before) << c.name;
    // Every case removes the record, whether or not the file was restored.
    EXPECT_FALSE(Exists(f.backup)) << c.name;
  }
}

TEST(DNSGuardFile, RecordMarksOnlyTheWriteUnderWay) {
  Fixture f;
  WriteFile(f.resolv, "nameserver 192.0.2.1\n");
  auto g = f.guard();
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
  auto rec = decodeBackup(ReadFile(f.backup));
  ASSERT_TRUE(rec.ok());
  // After a successful Apply no write is marked as under way, and written matches the file byte
  // for byte.
  EXPECT_EQ(rec->writing, "");
  EXPECT_EQ(rec->written, ReadFile(f.resolv));
  auto round = decodeBackup(encodeBackup({"file", "/p", "a", "b", "content"}));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->writing, "content");
  // A non-empty writing field is encoded last, after written.
  EXPECT_EQ(encodeBackup({"file", "/p", "a", "b", "written"}),
            R"({"mode":"file","path":"/p","content":"a","written":"b","writing":"written"})");
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), "nameserver 192.0.2.1\n");
}

// A file that already carries the engine's own first line, with no record of what it
// replaced (an older run lost the record), was backed up as the "original": every later
// disconnect put the tunnel's text back under a header promising the original.
TEST(DNSGuardFile, OwnTextIsNeverTheOriginal) {
  // The file starts with the header but no record exists. The saved original must not contain the
  // header, and Restore gives back the text that followed it, with a log line noting the case.
  Fixture f;
  const std::string stale = kHeader + "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\n";
  WriteFile(f.resolv, stale);
  auto g = f.guard();
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
  auto rec = decodeBackup(ReadFile(f.backup));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->content.find(kHeader), std::string::npos);
  EXPECT_TRUE(f.log.has("dns: " + f.resolv +
                        " held the engine's own text without a record of the original"));
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\n");
  // The next cycle sees a file that is not ours, and gives it back unchanged.
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1"}).ok());
  g->Restore();
  EXPECT_EQ(ReadFile(f.resolv), "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\n");
}

// ---- systemd-resolved ------------------------------------------------------------------------

TEST(DNSGuardResolved, LinkIntoResolvedsDirectory) {
  // resolv.conf links to the stub file in systemd-resolved's directory, so the guard uses
  // resolvectl. The calls are status, dns with every server, a "~." routing domain, default-route
  // and flush-caches. No record is written and the stub is untouched. Upstreams come from
  // resolved's own resolv.conf, with the stub address dropped and the zone cut.
  Fixture f;
  FakeResolvectl rc(f.tmp);
  std::string stub = f.tmp / "run/systemd/resolve/stub-resolv.conf";
  WriteFile(stub, "nameserver 127.0.0.53\noptions edns0\n");
  WriteFile(f.tmp / "run/systemd/resolve/resolv.conf",
            "nameserver 192.0.2.53\nnameserver 127.0.0.53\nnameserver 2001:db8::53%eth0\n");
  ASSERT_EQ(symlink(stub.c_str(), f.resolv.c_str()), 0);
  auto g = f.guard(rc.path);
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.1", "10.0.0.2"}).ok());
  EXPECT_EQ(rc.calls(), (std::vector<std::string>{
                            "status", "dns orvantide0 10.0.0.1 10.0.0.2", "domain orvantide0 ~.",
                            "default-route orvantide0 true", "flush-caches"}));
  EXPECT_FALSE(Exists(f.backup));
  EXPECT_EQ(ReadFile(stub), "nameserver 127.0.0.53\noptions edns0\n");
  EXPECT_EQ(g->Upstreams(), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  EXPECT_TRUE(f.log.has("dns: systemd-resolved points at the tunnel (10.0.0.1, 10.0.0.2)"));
  rc.clear();
  // Already applied, so a new server list makes no resolvectl call at all.
  ASSERT_TRUE(g->Apply("orvantide0", {"10.0.0.3"}).ok());  // already applied
  EXPECT_TRUE(rc.calls().empty());
  g->Restore();
  EXPECT_EQ(rc.calls(), (std::vector<std::string>{"revert orvantide0", "flush-caches"}));
  EXPECT_TRUE(g->Upstreams().empty());
}

// A regular file listing the stub address, with working status and a device name, selects resolved
// mode. A failing status, another resolver or an empty device falls back to file mode. Either way
// Restore must give the content back.
TEST(DNSGuardResolved, Detection) {
  struct Case {
    const char* name;
    std::string content;  // a regular file with this content
    bool status_fails;
    std::string dev;
    bool want_resolved;
  };
  const Case cases[] = {
      {"stub address in the file", "nameserver 127.0.0.53\n", false, "orvantide0", true},
      {"status fails", "nameserver 127.0.0.53\n", true, "orvantide0", false},
      {"another resolver", "nameserver 192.0.2.1\n", false, "orvantide0", false},
      {"no device", "nameserver 127.0.0.53\n", false, "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    FakeResolvectl rc(f.tmp);
    if (c.status_fails) rc.fail("status");
    WriteFile(f.resolv, c.content);
    auto g = f.guard(rc.path);
    ASSERT_TRUE(g->Apply(c.dev, {"10.0.0.1"}).ok()) << c.name;
    bool resolved = false;
    // rfind with position 0 is a starts-with test, so any "dns ..." call marks resolved mode.
    for (const auto& call : rc.calls()) resolved |= call.rfind("dns ", 0) == 0;
    EXPECT_EQ(resolved, c.want_resolved) << c.name;
    EXPECT_EQ(Exists(f.backup), !c.want_resolved) << c.name;
    EXPECT_EQ(ReadFile(f.resolv) == c.content, c.want_resolved) << c.name;
    g->Restore();
    EXPECT_EQ(ReadFile(f.resolv), c.content) << c.name;
  }
}

TEST(DNSGuardResolved, FoundOnThePath) {
  Fixture f;
  FakeResolvectl rc(f.tmp);
  WriteFile(f.resolv, "nameserver 127.0.0.53\n");
  // A bare "resolvectl" is found through PATH, and ScopedEnv puts PATH back afterwards.
  ScopedEnv path("PATH", (rc.dir + ":/usr/bin:/bin").c_str());
  DNSGuardOptions o = f.opts();
  o.resolvectl = "resolvectl";
  DNSGuard g(f.data, f.log.fn(), o);
  ASSERT_TRUE(g.Apply("orvantide0", {"10.0.0.1"}).ok());
  // Five calls are the full apply sequence.
  EXPECT_EQ(rc.calls().size(), 5u);
  EXPECT_FALSE(Exists(f.backup));
  g.Restore();
}

// A failing dns stops at once with nothing to revert, and a failing domain reverts the link.
// Failures of default-route and flush-caches are ignored, and a dns that hangs past command_limit
// fails like a failing dns.
TEST(DNSGuardResolved, FailingSteps) {
  struct Case {
    const char* name;
    std::string fail, hang;
    bool ok;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"dns fails", "dns", "", false, {"status", "dns orvantide0 10.0.0.1"}},
      {"domain fails: reverted",
       "domain",
       "",
       false,
       {"status", "dns orvantide0 10.0.0.1", "domain orvantide0 ~.", "revert orvantide0"}},
      {"default-route failure ignored",
       "default-route",
       "",
       true,
       {"status", "dns orvantide0 10.0.0.1", "domain orvantide0 ~.",
        "default-route orvantide0 true", "flush-caches"}},
      {"flush failure ignored",
       "flush-caches",
       "",
       true,
       {"status", "dns orvantide0 10.0.0.1", "domain orvantide0 ~.",
        "default-route orvantide0 true", "flush-caches"}},
      {"dns hangs past the limit", "", "dns", false, {"status", "dns orvantide0 10.0.0.1"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    FakeResolvectl rc(f.tmp);
    if (!c.fail.empty()) rc.fail(c.fail);
    if (!c.hang.empty()) rc.hang(c.hang);
    WriteFile(f.resolv, "nameserver 127.0.0.53\n");
    DNSGuardOptions o = f.opts(rc.path);
    o.command_limit = 1500ms;  // a loaded machine may take a while to start the stand-in
    DNSGuard g(f.data, f.log.fn(), o);
    Status st = g.Apply("orvantide0", {"10.0.0.1"});
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    EXPECT_EQ(rc.calls(), c.calls) << c.name;
    EXPECT_FALSE(Exists(f.backup)) << c.name;
    if (c.fail == "dns") {
      // The log joins the exit text and the command's combined stderr and stdout output, with its
      // final newline dropped.
      EXPECT_TRUE(f.log.has("dns: resolvectl dns failed: exit status 1 no dns\ndetails")) << c.name;
    }
    // A failed Apply leaves nothing applied, so the next one tries again.
    rc.clear();
    g.Restore();
    // Restore runs resolvectl only after a successful Apply.
    EXPECT_EQ(rc.calls().empty(), !c.ok) << c.name;
    // With the markers gone, the same guard must run the full five-call sequence.
    if (!c.ok) {
      unlink((rc.dir + "/fail-" + c.fail).c_str());
      unlink((rc.dir + "/hang-" + c.hang).c_str());
      rc.clear();
      EXPECT_TRUE(g.Apply("orvantide0", {"10.0.0.1"}).ok()) << c.name;
      EXPECT_EQ(rc.calls().size(), 5u) << c.name;
      g.Restore();
    }
  }
}

// The run option replaces spawning processes. argv[0] is the resolvectl option as given, and this
// runner fails only the domain verb.
TEST(DNSGuardResolved, InMemoryRunner) {
  Fixture f;
  WriteFile(f.resolv, "nameserver 127.0.0.53\n");
  std::vector<std::vector<std::string>> calls;
  DNSGuardOptions o = f.opts("resolvectl");
  o.run = [&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    CommandResult r;
    if (argv.size() > 1 && argv[1] == "domain") r.status = Error("exit status 1");
    return r;
  };
  DNSGuard g(f.data, f.log.fn(), o);
  // Every server is one argument of its own, whatever it holds.
  Status st = g.Apply("orvantide0", {"10.0.0.1", "10.0.0.2 ; true"});
  ASSERT_FALSE(st.ok());
  // The error names the resolvectl option and the verb, followed by the runner's status.
  EXPECT_EQ(st.error().message(), "resolvectl domain: exit status 1");
  using V = std::vector<std::string>;
  // Each server is passed as one element of argv, so the text after the semicolon never reaches a
  // shell. Domain's failure is followed by revert.
  EXPECT_EQ(calls,
            (std::vector<V>{V{"resolvectl", "status"},
                            V{"resolvectl", "dns", "orvantide0", "10.0.0.1", "10.0.0.2 ; true"},
                            V{"resolvectl", "domain", "orvantide0", "~."},
                            V{"resolvectl", "revert", "orvantide0"}}));
}

}  // namespace
}  // namespace orv::platform
