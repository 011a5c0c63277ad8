/*
 * Tests for the allowlist. Table tests fix how splitHosts, normalize and BuildHosts turn raw text
 * into entries, and which URLs Check accepts against lists built by NewWithHosts with no data
 * directory. FileTest gives each test its own temporary data directory, writes "allowed-hosts.txt"
 * with chosen modes or as a link, directory or fifo, and builds lists through a logger that
 * collects lines. Each file case can then check both the resulting Hosts and the exact log output.
 * The owner test needs root, because it changes a file's owner and the process's effective user.
 */
#include "allow/allow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace orv::allow {
namespace {

using Strs = std::vector<std::string>;

// Each case compares the whole output, so both the order and the dropping of repeats are checked.
// In the first case, " Example.COM. " loses its spaces, case and trailing dot, and becomes
// "example.com". "*.example.com" loses its "*." and then repeats it, so only one entry is left. In
// the fourth case, a port, a path, a user part, a space or a tab makes an entry neither a name nor
// an address, so all five entries are dropped.
TEST(Normalize, Table) {
  struct {
    Strs in;
    Strs want;
  } cases[] = {
      {{" Example.COM. ", "*.example.com", "example.com"}, {"example.com"}},
      {{"*.sub.example.org", "SUB.example.org."}, {"sub.example.org"}},
      {{"", "  ", ".", "*.*.", "*."}, {"*"}},  // "*." loses its dot first
      {{"example.com:443", "example.com/path", "user@example.com", "a b.com", "a\tb.com"}, {}},
      {{"2001:DB8::1", "[2001:db8::2]", "192.0.2.1", "192.0.2.1:80"}, {"2001:db8::1", "192.0.2.1"}},
      {{"b.example", "a.example", "b.example"}, {"b.example", "a.example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Commas, semicolons and spaces separate fields, and the empty fields between repeated separators
// vanish. A tab stays inside a field, so "a.example\tb.example" comes back as one field, which
// normalize then drops.
TEST(SplitHosts, Table) {
  struct {
    const char* line;
    Strs want;
  } cases[] = {
      {"a.example, *.b.example;", {"a.example", "*.b.example"}},
      {"a.example,,;; b.example", {"a.example", "b.example"}},
      {"a.example\tb.example", {"a.example\tb.example"}},
      {"", {}},
      {" , ; ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitHosts(c.line), c.want) << c.line;
  }
}

// A blank replacement, empty or only spaces and tabs, keeps the builtin list. Any other text
// replaces the builtin list entirely. In the last case the tab does split "z.example" from
// "w.example", so BuildHosts does not split fields the way splitHosts does.
TEST(BuildHosts, ReplacementTextWinsWhenNotBlank) {
  Strs builtin = {"one.example", "two.example"};
  EXPECT_EQ(BuildHosts(builtin, ""), builtin);
  EXPECT_EQ(BuildHosts(builtin, "  \t "), builtin);
  EXPECT_EQ(BuildHosts(builtin, "x.example, y.example;z.example\tw.example"),
            (Strs{"x.example", "y.example", "z.example", "w.example"}));
}

// The entries are normalised when the list is built, as the ASSERT shows: "*.Wild.Example." is
// stored as "wild.example". Cases cover several rules. A suffix matches only at a dot, so
// "evilsub" and the parent "example.com" are refused. Scheme case, a port and surrounding spaces
// don't matter. Any user part is refused, even a bare "@". "#@", "\\@" and "?@" must not make the
// later name the host. IP entries match only exactly, with no names under them.
TEST(Check, HostMatching) {
  auto l =
      NewWithHosts({"sub.example.com", "*.Wild.Example.", "192.0.2.7", "2001:db8::7"}, "", nullptr);
  ASSERT_EQ(l->Hosts(), (Strs{"sub.example.com", "wild.example", "192.0.2.7", "2001:db8::7"}));
  struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://sub.example.com/s/abc", true},
      {"http://sub.example.com", true},
      {"https://a.b.sub.example.com/x?y=1", true},
      {"https://SUB.EXAMPLE.COM./x", true},
      {"HTTPS://sub.example.com:8443/x", true},
      {"  https://sub.example.com/x  ", true},
      {"https://wild.example/", true},
      {"https://x.wild.example/", true},
      {"https://evilsub.example.com/", false},
      {"https://example.com/", false},
      {"https://sub.example.com.evil.org/", false},
      {"ftp://sub.example.com/", false},
      {"sub.example.com/path", false},
      {"//sub.example.com/path", false},
      {"https:sub.example.com", false},
      {"https://user@sub.example.com/", false},
      {"https://user:pw@sub.example.com/", false},
      {"https://@sub.example.com/", false},
      {"https://evil.org#@sub.example.com", false},
      {"https://evil.org\\@sub.example.com", false},
      {"https:///path", false},
      {"https://192.0.2.7/sub", true},
      {"https://192.0.2.7:8080/sub", true},
      {"https://x.192.0.2.7/", false},
      {"https://192.0.2.70/", false},
      {"https://[2001:db8::7]/x", true},
      {"https://[2001:DB8::7]:443/x", true},
      {"https://a.2001:db8::7/", false},
      {"", false},
      {"not a url", false},
      {"https://sub.example.com/a b?x={y}|z#frag", true},
      {"https://sub.example.com?token=a/b", true},
      {"https://sub.example.com#x", true},
      {"https://evil.org?@sub.example.com/", false},
      {"https://sub.example.com/\x01", false},
      {"https://sub.exa mple.com/", false},
      {"https://sub.example.com\n.evil.org/", false},
  };
  // Every refusal carries the same message, whichever rule refused the URL.
  for (const auto& c : cases) {
    Status st = l->Check(c.url);
    EXPECT_EQ(st.ok(), c.allowed) << c.url;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "subscription host is not allowed");
    }
  }
}

// An IP entry once let through any authority that merely began with that address
// ("127.0.0.1.evil.example" read as the address plus a path), and the download then
// resolved the whole name: the authority must parse whole as a host and a port.
TEST(Check, AuthorityMustBeWholeHost) {
  // The authority must parse whole as a host plus an optional ":port". Anything else after an
  // address or a closing bracket refuses the URL, and "%2e" does not count as a dot in the name.
  auto l = NewWithHosts({"127.0.0.1", "::1", "sub.example.com"}, "", nullptr);
  struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://127.0.0.1/", true},
      {"https://127.0.0.1:8443/sub", true},
      {"https://127.0.0.1", true},
      {"https://[::1]/", true},
      {"https://[::1]:443/x", true},
      {"https://127.0.0.1.evil.example/", false},
      {"https://127.0.0.1evil/", false},
      {"https://127.0.0.1-evil.example/", false},
      {"https://127.0.0.1.evil.example", false},
      {"https://127.0.0.1:80x/", false},
      {"https://[::1]x/", false},
      {"https://[::1]x", false},
      {"https://[::1].evil.example/", false},
      {"https://[::1]:443x/", false},
      {"https://sub.example.com%2eevil.org/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l->Check(c.url).ok(), c.allowed) << c.url;
  }
}

// Four threads share one list and each runs 200 rounds of Check and Hosts, as the header allows
// for concurrent callers.
TEST(Check, ConcurrentReaders) {
  auto l = NewWithHosts({"sub.example.com"}, "", nullptr);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(l->Check("https://a.sub.example.com/").ok());
        EXPECT_FALSE(l->Check("https://example.com/").ok());
        EXPECT_EQ(l->Hosts().size(), 1u);
      }
    });
  }
  for (auto& t : ts) t.join();
}

// With an empty data directory no file is read, so Hosts are the build's hosts. normalize leaving
// them unchanged shows that they are stored normalised, and each must pass Check as an https URL
// with a path.
TEST(New, BuildsHostsAreNonEmptyAndNormalised) {
  auto l = New("", nullptr);
  Strs hosts = l->Hosts();
  EXPECT_FALSE(hosts.empty());
  EXPECT_EQ(normalize(hosts), hosts);
  for (const auto& h : hosts) EXPECT_TRUE(l->Check("https://" + h + "/sub").ok()) << h;
}

class FileTest : public ::testing::Test {
 protected:
  // mkdtemp makes a fresh directory for each test, and path_ is the file name the allowlist looks
  // for in it.
  void SetUp() override {
    char tmpl[] = "/tmp/allow_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/allowed-hosts.txt";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // chmod runs after the temporary ofstream is destroyed, so the file is closed and its mode is
  // exactly the one given, whatever the umask.
  void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // logs_ is cleared before every build, so the log lines checked belong to this build alone.
  std::shared_ptr<List> Build() {
    logs_.clear();
    return NewWithHosts({"base.example"}, dir_,
                        [this](std::string_view s) { logs_.emplace_back(s); });
  }
  std::string dir_, path_;
  Strs logs_;
};

// "#" starts a comment anywhere on a line, so "three.example" is ignored, and the "\r" of a CRLF
// line ending is accepted. The log counts 7 fields: one, *.two, FOUR., five:443, six/path,
// 2001:db8::9 and base.example. That count is taken before normalize drops the port, the path and
// the repeat of base.example, so only 4 hosts are added.
TEST_F(FileTest, TrustedFileAddsItsEntries) {
  WriteFile(path_,
            "# operator hosts\n"
            "one.example, *.two.example; # a comment, three.example\n"
            "   # only a comment\n"
            "\n"
            "FOUR.example.\r\n"
            "five.example:443 six.example/path 2001:db8::9 base.example\n",
            0600);
  auto l = Build();
  EXPECT_EQ(l->Hosts(),
            (Strs{"base.example", "one.example", "two.example", "four.example", "2001:db8::9"}));
  EXPECT_EQ(logs_, Strs{"allowlist: 7 extra host(s) from allowed-hosts.txt"});
  EXPECT_TRUE(l->Check("https://x.two.example/").ok());
  EXPECT_FALSE(l->Check("https://three.example/").ok());
}

// In three cases, no file, a file with only comments and an empty data directory with the file
// present, nothing is added and nothing is logged.
TEST_F(FileTest, NoFileOrEmptyDataDirectoryGivesBuildHostsSilently) {
  auto l = Build();
  EXPECT_EQ(l->Hosts(), Strs{"base.example"});
  EXPECT_TRUE(logs_.empty());

  WriteFile(path_, "# nothing here\n\n", 0600);
  l = Build();
  EXPECT_EQ(l->Hosts(), Strs{"base.example"});
  EXPECT_TRUE(logs_.empty());

  WriteFile(path_, "one.example\n", 0600);
  l = NewWithHosts({"base.example"}, "", [this](std::string_view s) { logs_.emplace_back(s); });
  EXPECT_EQ(l->Hosts(), Strs{"base.example"});
  EXPECT_TRUE(logs_.empty());
}

// Each case makes the file untrusted in one way, builds the list, and checks for the build host
// alone plus exactly one log line naming the reason. A link is refused even when its target is a
// good file. One over-long line discards the whole file, including its good first line.
TEST_F(FileTest, UntrustedFilesAreIgnoredWithALogLine) {
  std::string good = dir_ + "/good.txt";
  WriteFile(good, "one.example\n", 0600);
  struct {
    const char* name;
    std::function<void()> make;
    const char* log;
  } cases[] = {
      {"group writable", [&] { WriteFile(path_, "one.example\n", 0620); },
       "allowlist: allowed-hosts.txt ignored: writable by group or others"},
      {"mode 0664", [&] { WriteFile(path_, "one.example\n", 0664); },
       "allowlist: allowed-hosts.txt ignored: writable by group or others"},
      {"others writable", [&] { WriteFile(path_, "one.example\n", 0602); },
       "allowlist: allowed-hosts.txt ignored: writable by group or others"},
      {"symbolic link to a good file", [&] { ASSERT_EQ(symlink(good.c_str(), path_.c_str()), 0); },
       "allowlist: allowed-hosts.txt ignored: not a regular file"},
      {"dangling symbolic link", [&] { ASSERT_EQ(symlink("/nonexistent", path_.c_str()), 0); },
       "allowlist: allowed-hosts.txt ignored: not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); },
       "allowlist: allowed-hosts.txt ignored: not a regular file"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); },
       "allowlist: allowed-hosts.txt ignored: not a regular file"},
      {"line too long",
       [&] { WriteFile(path_, "one.example\n" + std::string(70000, 'a') + "\n", 0600); },
       "allowlist: allowed-hosts.txt ignored: line too long"},
  };
  for (const auto& c : cases) {
    c.make();
    auto l = Build();
    EXPECT_EQ(l->Hosts(), Strs{"base.example"}) << c.name;
    EXPECT_EQ(logs_, Strs{c.log}) << c.name;
    // rm -rf is used because the path may be a directory, a link or a fifo as well as a file.
    ASSERT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0);
  }
}

// chown to 65534 needs root. Under root, a file owned by someone else is refused. The directory
// then gets mode 0711 so uid 65534 can pass through it. seteuid can switch back to 0 because the
// real uid stays root. Built as that user, the same file, now its own, adds one host.
TEST_F(FileTest, FileOfAnotherOwner) {
  WriteFile(path_, "one.example\n", 0600);
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0) << "the test runs as root";
  auto l = Build();
  if (geteuid() == 0) {
    EXPECT_EQ(l->Hosts(), Strs{"base.example"});
    EXPECT_EQ(logs_, Strs{"allowlist: allowed-hosts.txt ignored: not owned by root"});
  }
  // An engine running as an ordinary user accepts a file of any owner.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(seteuid(65534), 0);
  l = Build();
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(l->Hosts(), (Strs{"base.example", "one.example"}));
  EXPECT_EQ(logs_, Strs{"allowlist: 1 extra host(s) from allowed-hosts.txt"});
}

// trusted refuses the link even though its target passes. readFile gives the same error, so it
// applies the trust test itself.
TEST_F(FileTest, TrustTestDoesNotFollowLinks) {
  std::string good = dir_ + "/good.txt";
  WriteFile(good, "one.example\n", 0600);
  EXPECT_TRUE(trusted(good).ok());
  ASSERT_EQ(symlink(good.c_str(), path_.c_str()), 0);
  Status st = trusted(path_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "not a regular file");
  auto r = readFile(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not a regular file");
  EXPECT_TRUE(readFile(good).ok());
}

}  // namespace
}  // namespace orv::allow
