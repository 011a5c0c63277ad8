/*
 * Checks the settings rules case by case, mostly with tables: the defaults, the word, boolean,
 * list and MTU rules of FromJSON, the document ToJSON writes and its round trip, ForBackup,
 * LevelBetween and the two address checks. The file tests each run in a fresh directory from the
 * TempDir fixture. Its Names() lists dot-files too, so a leftover temporary file of
 * WriteFileAtomic would show up there. They cover Save and Load, atomic replacement and its
 * failures, concurrent saves, and how File shares, reloads or keeps its last reading as the file
 * is replaced, edited, removed or turned into a directory.
 */
#include "settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace orv::settings {
namespace {

using Strs = std::vector<std::string>;

// A parse failure is reported but does not stop the test. nullptr is returned instead, which
// FromJSON reads as no document.
jsonx::Object Doc(std::string_view text) {
  auto o = jsonx::ParseObject(text);
  EXPECT_TRUE(o.ok()) << text;
  return o.ok() ? *o : nullptr;
}

// Also pins that a null document and an empty object both give exactly the defaults.
TEST(Defaults, MatchTheDocumentedValues) {
  Settings d = Defaults();
  EXPECT_EQ(d.Profile, "auto");
  EXPECT_EQ(d.Quic, "panel");
  EXPECT_TRUE(d.BypassLan);
  EXPECT_TRUE(d.ProxyList.empty() && d.DirectList.empty() && d.BlockList.empty());
  EXPECT_EQ(d.DnsMode, "panel");
  EXPECT_TRUE(d.DnsServers.empty());
  EXPECT_EQ(d.TunnelDns, (Strs{"1.1.1.1", "8.8.8.8"}));
  EXPECT_TRUE(d.DnsForceThroughVpn);
  EXPECT_EQ(d.AppsMode, "off");
  EXPECT_TRUE(d.AppPackages.empty());
  EXPECT_FALSE(d.AutoConnectOnAppStart || d.AutoConnectOnBoot || d.AutoFastestServer);
  EXPECT_TRUE(d.Ipv6);
  EXPECT_EQ(d.Mtu, 8500);
  EXPECT_TRUE(d.Sniffing);
  EXPECT_FALSE(d.SniffRouteOnly);
  EXPECT_FALSE(d.AllowBypass);
  EXPECT_EQ(FromJSON(nullptr), d);
  EXPECT_EQ(FromJSON(jsonx::MakeObj()), d);
}

TEST(FromJSON, OnlyDnsModeGivenKeepsDefaultsElsewhere) {
  Settings s = FromJSON(Doc(R"({"dns":{"mode":"custom"}})"));
  Settings want = Defaults();
  want.DnsMode = "custom";
  EXPECT_EQ(s, want);
}

// Groups that are arrays, strings, null or numbers, unknown keys and any version number all leave
// the defaults.
TEST(FromJSON, StartsFromDefaultsAndIgnoresUnknownOrMisshapenGroups) {
  Settings s = FromJSON(Doc(
      R"({"version":7,"routing":[1,2],"dns":"x","apps":null,"behavior":5,"extra":{"a":1},
          "advanced":{"unknown":true}})"));
  EXPECT_EQ(s, Defaults());
}

// field points to a string member, so one table covers all four word fields.
struct WordCase {
  const char* doc;
  std::string Settings::*field;
  const char* want;
};

// Matching is exact: another case, a leading blank, an empty string, an array, a boolean or null
// all keep the default word.
TEST(FromJSON, OneOfRule) {
  const WordCase cases[] = {
      {R"({"routing":{"profile":"global"}})", &Settings::Profile, "global"},
      {R"({"routing":{"profile":"custom"}})", &Settings::Profile, "custom"},
      {R"({"routing":{"profile":"Global"}})", &Settings::Profile, "auto"},
      {R"({"routing":{"profile":""}})", &Settings::Profile, "auto"},
      {R"({"routing":{"profile":" global"}})", &Settings::Profile, "auto"},
      {R"({"routing":{"profile":["global"]}})", &Settings::Profile, "auto"},
      {R"({"routing":{"quic":"off"}})", &Settings::Quic, "off"},
      {R"({"routing":{"quic":"on"}})", &Settings::Quic, "on"},
      {R"({"routing":{"quic":"OFF"}})", &Settings::Quic, "panel"},
      {R"({"dns":{"mode":"system"}})", &Settings::DnsMode, "system"},
      {R"({"dns":{"mode":"auto"}})", &Settings::DnsMode, "panel"},
      {R"({"apps":{"mode":"allowlist"}})", &Settings::AppsMode, "allowlist"},
      {R"({"apps":{"mode":"blocklist"}})", &Settings::AppsMode, "blocklist"},
      {R"({"apps":{"mode":true}})", &Settings::AppsMode, "off"},
      {R"({"apps":{"mode":null}})", &Settings::AppsMode, "off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromJSON(Doc(c.doc)).*c.field, c.want) << c.doc;
  }
}

struct BoolCase {
  const char* doc;
  bool Settings::*field;
  bool want;
};

// Real booleans and the strings true or false in any case are accepted. Numbers, "no", null and
// objects keep the default, so 0 leaves BypassLan true and 1 leaves AutoConnectOnBoot false.
TEST(FromJSON, BooleanRule) {
  const BoolCase cases[] = {
      {R"({"routing":{"bypassLan":false}})", &Settings::BypassLan, false},
      {R"({"routing":{"bypassLan":"false"}})", &Settings::BypassLan, false},
      {R"({"routing":{"bypassLan":"FALSE"}})", &Settings::BypassLan, false},
      {R"({"routing":{"bypassLan":0}})", &Settings::BypassLan, true},
      {R"({"routing":{"bypassLan":"no"}})", &Settings::BypassLan, true},
      {R"({"routing":{"bypassLan":null}})", &Settings::BypassLan, true},
      {R"({"dns":{"forceThroughVpn":"False"}})", &Settings::DnsForceThroughVpn, false},
      {R"({"behavior":{"autoConnectOnAppStart":true}})", &Settings::AutoConnectOnAppStart, true},
      {R"({"behavior":{"autoConnectOnBoot":"TRUE"}})", &Settings::AutoConnectOnBoot, true},
      {R"({"behavior":{"autoConnectOnBoot":1}})", &Settings::AutoConnectOnBoot, false},
      {R"({"behavior":{"autoFastestServer":"true"}})", &Settings::AutoFastestServer, true},
      {R"({"advanced":{"ipv6":false}})", &Settings::Ipv6, false},
      {R"({"advanced":{"sniffing":"false"}})", &Settings::Sniffing, false},
      {R"({"advanced":{"sniffRouteOnly":true}})", &Settings::SniffRouteOnly, true},
      {R"({"advanced":{"allowBypass":{}}})", &Settings::AllowBypass, false},
      {R"({"advanced":{"allowBypass":"true"}})", &Settings::AllowBypass, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromJSON(Doc(c.doc)).*c.field, c.want) << c.doc;
  }
}

// Each list is fed to all four list fields to show that they share one rule. Numbers keep their
// text as written (1.50 stays "1.50"), and booleans, null, objects and arrays are dropped. Unicode
// blanks are trimmed, and anything that is not an array gives an empty list.
TEST(FromJSON, ListRule) {
  struct {
    const char* list;
    Strs want;
  } cases[] = {
      {R"(["example.org", " example.org ", "", 5, true, null])", {"example.org", "5"}},
      {R"(["b", "a", "b", "\t a\n"])", {"b", "a"}},
      {R"([1.50, "1.50", -0, {}, []])", {"1.50", "-0"}},
      {R"(["  ", "\u00a0x\u3000"])", {"x"}},
      {R"("example.org")", {}},
      {R"({"a":"b"})", {}},
      {R"(null)", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"routing":{"proxyList":)") + c.list + R"(,"directList":)" +
                      c.list + R"(,"blockList":)" + c.list + R"(},"apps":{"packages":)" + c.list +
                      "}}";
    Settings s = FromJSON(Doc(doc));
    EXPECT_EQ(s.ProxyList, c.want) << c.list;
    EXPECT_EQ(s.DirectList, c.want) << c.list;
    EXPECT_EQ(s.BlockList, c.want) << c.list;
    EXPECT_EQ(s.AppPackages, c.want) << c.list;
  }
}

// The round trip shows that the replaced text passes through ToJSON and back unchanged.
TEST(FromJSON, InvalidUtf8InListsBecomesReplacementCharacter) {
  // Two entries that differ only in invalid bytes are one entry once read.
  std::string doc = "{\"routing\":{\"proxyList\":[\"a\xff\",\"a\xfe\",\"b\"]}}";
  Settings s = FromJSON(Doc(doc));
  EXPECT_EQ(s.ProxyList, (Strs{"a\xef\xbf\xbd", "b"}));
  EXPECT_EQ(FromJSON(s.ToJSON()), s);
}

TEST(FromJSON, DnsServersKeepOnlyResolvers) {
  Settings s = FromJSON(Doc(R"({"dns":{"servers":[
      "9.9.9.9", " https://Dns.Example.com/dns-query ", "tls://1.1.1.1", "dns.example.com",
      "tcp://1.1.1.1:53", "9.9.9.9"]}})"));
  EXPECT_EQ(s.DnsServers, (Strs{"9.9.9.9", "https://Dns.Example.com/dns-query"}));

  // An explicit empty list, or one with nothing valid, leaves no servers; unlike TunnelDns there
  // is no fallback.
  EXPECT_TRUE(FromJSON(Doc(R"({"dns":{"servers":[]}})")).DnsServers.empty());
  EXPECT_TRUE(FromJSON(Doc(R"({"dns":{"servers":["bad"]}})")).DnsServers.empty());
}

// An empty result, whether from a non-array or from entries that are all invalid, keeps the
// default pair. A URL, or an address with a "%" zone, is no literal.
TEST(FromJSON, TunnelDnsKeepsLiteralsOrTheDefaultPair) {
  struct {
    const char* list;
    Strs want;
  } cases[] = {
      {R"(["dns.example.com", ""])", {"1.1.1.1", "8.8.8.8"}},
      {R"(["9.9.9.9", "fe80::1"])", {"9.9.9.9", "fe80::1"}},
      {R"(["https://9.9.9.9/dns-query", " 9.9.9.9 ", "fe80::1%eth0"])", {"9.9.9.9"}},
      {R"([])", {"1.1.1.1", "8.8.8.8"}},
      {R"("9.9.9.9")", {"1.1.1.1", "8.8.8.8"}},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"dns":{"tunnelDns":)") + c.list + "}}";
    EXPECT_EQ(FromJSON(Doc(doc)).TunnelDns, c.want) << c.list;
  }
}

// Values round half away from zero and are clamped to 1280..9000, and numeric strings count. Text
// that gives no finite number keeps 8500, so "1e400", beyond double range, keeps the default while
// the number 1e300 clamps to 9000.
TEST(FromJSON, MtuRule) {
  struct {
    const char* mtu;
    int want;
  } cases[] = {
      {"1400.5", 1401},
      {"1400.4", 1400},
      {"\"1500\"", 1500},
      {"\" 1500 \"", 1500},
      {"100", 1280},
      {"1279", 1280},
      {"1280", 1280},
      {"9000", 9000},
      {"9001", 9000},
      {"20000", 9000},
      {"1e300", 9000},
      {"-1e300", 1280},
      {"\"1e400\"", 8500},
      {"\"abc\"", 8500},
      {"\"\"", 8500},
      {"true", 8500},
      {"null", 8500},
      {"[1500]", 8500},
      {"\"NaN\"", 8500},
      {"\"inf\"", 8500},
      {"1499.5", 1500},
      {"-3.5", 1280},
      // only decimal texts: hex once gave 1536
      {"\"0x600\"", 8500},
      {"\"0X5DC\"", 8500},
      {"\"Infinity\"", 8500},
      {"\"\\u00a01500\"", 1500},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"advanced":{"mtu":)") + c.mtu + "}}";
    EXPECT_EQ(FromJSON(Doc(doc)).Mtu, c.want) << c.mtu;
  }
}

// The expected text has groups and keys in alphabetical order with no spaces. It depends on
// Marshal's ordering as well as on ToJSON writing empty lists and the version.
TEST(ToJSON, WritesEveryKeyOfTheDocument) {
  Settings s = Defaults();
  s.ProxyList = {"a.example"};
  s.Mtu = 1400;
  EXPECT_EQ(jsonx::Marshal(s.ToJSON()),
            R"({"advanced":{"allowBypass":false,"ipv6":true,"mtu":1400,"sniffRouteOnly":false,)"
            R"("sniffing":true},"apps":{"mode":"off","packages":[]},"behavior":)"
            R"({"autoConnectOnAppStart":false,"autoConnectOnBoot":false,"autoFastestServer":)"
            R"(false},"dns":{"forceThroughVpn":true,"mode":"panel","servers":[],"tunnelDns":)"
            R"(["1.1.1.1","8.8.8.8"]},"routing":{"blockList":[],"bypassLan":true,"directList":)"
            R"([],"profile":"auto","proxyList":["a.example"],"quic":"panel"},"version":1})");
}

// The string "1420.5" rounds to 1421 and the number 7 becomes "7". The record must then survive
// both the object round trip and a text round trip through Marshal and ParseObject.
TEST(ToJSON, RoundTripGivesAnEqualRecord) {
  Settings s = FromJSON(Doc(R"({
      "routing":{"profile":"custom","quic":"off","bypassLan":false,
                 "proxyList":["geosite:category-ru", 7],"directList":["geoip:ru"],
                 "blockList":["geosite:category-ads-all"]},
      "dns":{"mode":"custom","servers":["https://1.1.1.1/dns-query","quic+local://dns.example.org"],
             "tunnelDns":["9.9.9.9"],"forceThroughVpn":false},
      "apps":{"mode":"blocklist","packages":["a","b"]},
      "behavior":{"autoConnectOnAppStart":true,"autoConnectOnBoot":true,"autoFastestServer":true},
      "advanced":{"ipv6":false,"mtu":"1420.5","sniffing":false,"sniffRouteOnly":true,
                  "allowBypass":true}})"));
  EXPECT_EQ(s.Mtu, 1421);
  EXPECT_EQ(s.ProxyList, (Strs{"geosite:category-ru", "7"}));
  EXPECT_EQ(FromJSON(s.ToJSON()), s);
  auto reparsed = jsonx::ParseObject(jsonx::Marshal(s.ToJSON()));
  ASSERT_TRUE(reparsed.ok());
  EXPECT_EQ(FromJSON(*reparsed), s);
}

// Only the profile and the three routing lists change; Quic, BypassLan, DNS and the advanced
// values carry over.
TEST(ForBackup, DropsRoutingCustomisationOnly) {
  Settings s = Defaults();
  s.Profile = "custom";
  s.ProxyList = {"a"};
  s.DirectList = {"b"};
  s.BlockList = {"c"};
  s.Quic = "off";
  s.BypassLan = false;
  s.DnsMode = "custom";
  s.DnsServers = {"1.1.1.1"};
  s.Ipv6 = false;
  s.Mtu = 1400;
  s.Sniffing = false;
  Settings b = s.ForBackup();
  Settings want = s;
  want.Profile = "auto";
  want.ProxyList.clear();
  want.DirectList.clear();
  want.BlockList.clear();
  EXPECT_EQ(b, want);
  EXPECT_EQ(s.ProxyList, Strs{"a"});  // the original keeps its lists
}

// Each case changes a copy of base and compares in both directions, so the level does not depend
// on which record is old. base has a two-entry DirectList so that swapping its order is a real
// change. The last case shows that a tun field outranks a core field changed along with it.
TEST(LevelBetween, Table) {
  struct {
    const char* name;
    void (*change)(Settings&);
    const char* want;
  } cases[] = {
      {"nothing", [](Settings&) {}, "none"},
      {"AutoConnectOnBoot", [](Settings& s) { s.AutoConnectOnBoot = true; }, "none"},
      {"AutoConnectOnAppStart", [](Settings& s) { s.AutoConnectOnAppStart = true; }, "none"},
      {"AutoFastestServer", [](Settings& s) { s.AutoFastestServer = true; }, "none"},
      {"Sniffing", [](Settings& s) { s.Sniffing = false; }, "core"},
      {"SniffRouteOnly", [](Settings& s) { s.SniffRouteOnly = true; }, "core"},
      {"Profile", [](Settings& s) { s.Profile = "global"; }, "core"},
      {"Quic", [](Settings& s) { s.Quic = "on"; }, "core"},
      {"BypassLan", [](Settings& s) { s.BypassLan = false; }, "core"},
      {"ProxyList", [](Settings& s) { s.ProxyList = {"a"}; }, "core"},
      {"DirectList order",
       [](Settings& s) {
         s.DirectList = {"b", "a"};
       },
       "core"},
      {"BlockList", [](Settings& s) { s.BlockList = {"a"}; }, "core"},
      {"DnsMode", [](Settings& s) { s.DnsMode = "system"; }, "core"},
      {"DnsServers", [](Settings& s) { s.DnsServers = {"1.1.1.1"}; }, "core"},
      {"DnsForceThroughVpn", [](Settings& s) { s.DnsForceThroughVpn = false; }, "core"},
      {"Mtu", [](Settings& s) { s.Mtu = 1400; }, "tun"},
      {"Ipv6", [](Settings& s) { s.Ipv6 = false; }, "tun"},
      {"AppsMode", [](Settings& s) { s.AppsMode = "allowlist"; }, "tun"},
      {"AppPackages", [](Settings& s) { s.AppPackages = {"x"}; }, "tun"},
      {"AllowBypass", [](Settings& s) { s.AllowBypass = true; }, "tun"},
      {"TunnelDns order",
       [](Settings& s) {
         s.TunnelDns = {"8.8.8.8", "1.1.1.1"};
       },
       "tun"},
      {"Mtu and Sniffing",
       [](Settings& s) {
         s.Mtu = 1400;
         s.Sniffing = false;
       },
       "tun"},
  };
  Settings base = Defaults();
  base.DirectList = {"a", "b"};
  for (const auto& c : cases) {
    Settings changed = base;
    c.change(changed);
    EXPECT_EQ(LevelBetween(base, changed), c.want) << c.name;
    EXPECT_EQ(LevelBetween(&changed, &base), c.want) << c.name;
  }
  EXPECT_EQ(LevelBetween(nullptr, &base), "tun");
  EXPECT_EQ(LevelBetween(&base, nullptr), "tun");
  EXPECT_EQ(LevelBetween(nullptr, nullptr), "tun");
}

// Leading zeros pass up to three digits per group. IPv6 text must be hex and colons only, so an
// IPv4 tail, a zone, a prefix length or brackets fail. "abcd" fails because text without a colon
// must be a dotted quad.
TEST(IsIPLiteral, Table) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"1.1.1.1", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"01.2.3.4", true},
      {"001.002.003.004", true},
      {"0001.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.4.", false},
      {".1.2.3.4", false},
      {" 9.9.9.9\t", true},
      {"::", true},
      {"fe80::1", true},
      {"2001:DB8::AbCd", true},
      {"::ffff:1.2.3.4", false},
      {"fe80::1%eth0", false},
      {"2001:db8::/32", false},
      {"[::1]", false},
      {"::g", false},
      {"abcd", false},
      {"", false},
      {"   ", false},
      {"1.2.3.4:53", false},
      {"example.com", false},
      {"+1.2.3.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPLiteral(c.text), c.want) << '"' << c.text << '"';
  }
}

// URLs may carry a path but no port after a plain host. The domain needs a dot and a final label
// of two or more letters, so localhost, c0m and c fail, as do an underscore and a user part.
TEST(IsResolver, Table) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"1.1.1.1", true},
      {"2606:4700::1111", true},
      {"https://1.1.1.1/dns-query", true},
      {"HTTPS://DNS.Example.COM/dns-query", true},
      {"https://dns.example.com", true},
      {"tcp://9.9.9.9", true},
      {"quic://dns.example.org", true},
      {"https+local://dns.example.org/q", true},
      {"tcp+local://8.8.8.8", true},
      {"quic+local://[2606:4700::1111]", true},
      {"https://[2606:4700::1111]/dns-query", true},
      {"https://[2606:4700::1111]:443/dns-query", true},  // still reads as IPv6 once unbracketed
      {"tcp://1.1.1.1:53", false},
      {"https://dns.example.com:443/dns-query", false},
      {"tls://1.1.1.1", false},
      {"udp://1.1.1.1", false},
      {"dns.example.com", false},
      {"https://", false},
      {"https:///dns-query", false},
      {"https://localhost/dns-query", false},
      {"https://dns.example.c0m", false},
      {"https://dns.example.c", false},
      {"https://.example.com", true},
      {"https://dns_x.example.com", false},
      {"https://user@dns.example.com", false},
      {"https://256.1.1.1/dns-query", false},
      {"  https://dns.example.com/dns-query  ", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsResolver(c.text), c.want) << '"' << c.text << '"';
  }
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's with a unique name and creates the directory; a failure stops the
  // test before dir_ is set.
  void SetUp() override {
    char tmpl[] = "/tmp/settings_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Owner access is restored before removal, so the rm -rf does not depend on the mode a test left
  // on the directory.
  void TearDown() override {
    (void)chmod(dir_.c_str(), 0700);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Sorted entry names without "." and ".."; temporary files start with a dot and are listed too.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
  }
  // ofstream truncates an existing file and writes in place, so the inode stays the same, which
  // the same-size edit case relies on.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Only the permission and special bits, so a mode compares directly with 0600 or 0640.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

using FileTest = TempDir;

// The umask is cleared around the save so the mode seen is only what the writer sets. The text
// must equal Marshal's output with no newline at the end, and the target must be the only name
// left.
TEST_F(FileTest, SaveWritesTheCompactDocumentWithMode0600) {
  std::string path = dir_ + "/settings.json";
  Settings s = Defaults();
  s.Profile = "global";
  mode_t old = umask(0);
  Status st = Save(path, s);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Mode(path), 0600u);
  std::string text = Read(path);
  EXPECT_EQ(text, jsonx::Marshal(s.ToJSON()));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Load(path), s);
  EXPECT_EQ(Names(), Strs{"settings.json"});
}

// A connect reads the settings through one File: the document is parsed again exactly when the
// file is another one or was modified, and a failed write is never taken for the file's text.
TEST_F(FileTest, ReadingIsSharedUntilTheFileChanges) {
  const std::string path = dir_ + "/settings.json";
  auto with_mtu = [](int mtu) {
    Settings s = Defaults();
    s.Mtu = mtu;
    s.DirectList = {"one.example", "two.example"};
    return s;
  };
  File f(path);
  // With no file yet, Read loads and returns the defaults.
  EXPECT_EQ(*f.Read(), Defaults());  // no file yet
  ASSERT_TRUE(f.Write(with_mtu(1400)).ok());
  auto first = f.Read();
  EXPECT_EQ(*first, with_mtu(1400));
  // Pointer equality shows that the cached reading is returned, not an equal record parsed again.
  EXPECT_EQ(f.Read(), first) << "an unchanged file was parsed again";
  // A second File starts with no cache, so it parses the file and shows that the written text
  // reads back as the record.
  File other(path);
  EXPECT_EQ(*other.Read(), *first) << "what was written is what the file reads back as";
  struct Case {
    const char* name;
    std::function<void()> change;
    Settings want;
  } cases[] = {
      {"replaced by another writer", [&] { ASSERT_TRUE(Save(path, with_mtu(1300)).ok()); },
       with_mtu(1300)},
      {"edited in place to another size",
       [&] { Write(path, R"({"version":1,"advanced":{"mtu":1500}})"); },
       [] {
         Settings s = Defaults();
         s.Mtu = 1500;
         return s;
       }()},
      {"edited in place, same size, a moment later",
       [&] {
         Write(path, R"({"version":1,"advanced":{"mtu":1600}})");
         // The document has the same size as the 1500 one and is written in place, so device,
         // inode and size stay the same. The mtime is moved five seconds ahead so that the stamp
         // differs even with coarse timestamps.
         struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       },
       [] {
         Settings s = Defaults();
         s.Mtu = 1600;
         return s;
       }()},
      {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, Defaults()},
      {"a directory in its place", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, Defaults()},
  };
  // In the removed case the stat fails, so the file is loaded again and gives the defaults. In the
  // directory case last_ is those defaults, and that reading is kept.
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(*f.Read(), c.want) << c.name;
    struct stat st {};
    // Sharing is checked only while a regular file is there, since a missing path is loaded again
    // on every call.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(f.Read(), f.Read()) << c.name;
    }
  }
  // The directory is still there: the write fails and the reading stays the file's.
  EXPECT_FALSE(f.Write(with_mtu(1400)).ok());
  // Renaming a file over a directory fails, so the write fails and clears the stamp, but last_
  // stays and the directory still gives no stamp.
  EXPECT_EQ(*f.Read(), Defaults());
  ASSERT_EQ(rmdir(path.c_str()), 0);
}

// The engine hands over the record it runs: the file keeps that one as its reading rather than
// a copy, so the lists are held once.
TEST_F(FileTest, AWrittenRecordIsTheNextReadingItself) {
  const std::string path = dir_ + "/settings.json";
  File f(path);
  Settings s = Defaults();
  s.DirectList = {"one.example", "two.example"};
  auto mine = std::make_shared<const Settings>(s);
  ASSERT_TRUE(f.Write(mine).ok());
  // The pointer handed to Write comes back itself, so the engine and the file hold one record.
  EXPECT_EQ(f.Read(), mine);
  EXPECT_EQ(Load(path), s);
  Status none = f.Write(std::shared_ptr<const Settings>());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "nil settings");
  // The failed null write left the reading as it was.
  EXPECT_EQ(f.Read(), mine);
}

// A directory put in the place of a file that was read made every later reading the
// defaults: getSettings and the next connect went back to them while the tunnel ran the
// user's settings, and a failed write dropped the reading as well.
TEST_F(FileTest, NoFileInItsPlaceKeepsTheLastReading) {
  const std::string path = dir_ + "/settings.json";
  Settings mine = Defaults();
  mine.Mtu = 1400;
  mine.DirectList = {"corp.example"};
  File f(path);
  ASSERT_TRUE(f.Write(mine).ok());
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The directory gives no stamp but last_ exists, so the written record stays the reading without
  // a parse.
  EXPECT_EQ(*f.Read(), mine);
  Settings other = Defaults();
  other.Mtu = 1300;
  // The rename over the directory fails, and the reading stays the last one written.
  EXPECT_FALSE(f.Write(other).ok());
  EXPECT_EQ(*f.Read(), mine);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  // A removed file is the documented reset to the defaults.
  EXPECT_EQ(*f.Read(), Defaults());
}

// The null check comes before any open, so not even a temporary file appears.
TEST_F(FileTest, SaveOfAbsentRecordFails) {
  Status st = Save(dir_ + "/settings.json", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "nil settings");
  EXPECT_TRUE(Names().empty());
}

// Each case that gives no object falls back to the defaults, including a truncated document and a
// top-level null; the last file shows that a real document is still read.
TEST_F(FileTest, LoadFallsBackToDefaults) {
  struct {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},     {"empty", ""},       {"array", "[1,2]"},
      {"garbage", "{\"dns\":"}, {"string", "\"x\""}, {"null", "null"},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.name + ".json";
    if (c.content) Write(path, c.content);
    EXPECT_EQ(Load(path), Defaults()) << c.name;
  }
  EXPECT_EQ(Load(dir_), Defaults());  // a directory cannot be read
  Write(dir_ + "/ok.json", R"({"advanced":{"mtu":1400}})");
  EXPECT_EQ(Load(dir_ + "/ok.json").Mtu, 1400);
}

// The old 0644 gives way to the requested 0640, because the new file carries the mode fchmod set.
// Empty data still create and rename a file.
TEST_F(FileTest, WriteFileAtomicReplacesAndSetsTheMode) {
  std::string path = dir_ + "/state.json";
  Write(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0640).ok());
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0640u);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600).ok());
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(Names(), Strs{"state.json"});
}

TEST_F(FileTest, FailedRenameLeavesPreviousFileAndNoTemporary) {
  // The target is a non-empty directory: the rename fails after the data were written.
  std::string path = dir_ + "/settings.json";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  Write(path + "/keep", "previous");
  Status st = WriteFileAtomic(path, "new", 0600);
  ASSERT_FALSE(st.ok());
  // The message names the failed step, which tells a rename error apart from write or open errors.
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(Read(path + "/keep"), "previous");
  EXPECT_EQ(Names(), Strs{"settings.json"});
}

TEST_F(FileTest, FailedWriteLeavesPreviousFileAndNoTemporary) {
  std::string path = dir_ + "/settings.json";
  ASSERT_TRUE(Save(path, Defaults()).ok());
  std::string before = Read(path);

  // A file size limit below the document's size makes the write itself fail (EFBIG),
  // after the temporary file exists; root is bound by it too.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that going over the limit makes write return an error instead of ending
  // the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Settings s = Defaults();
  s.Mtu = 1400;
  Status st = Save(path, s);
  // The limit and the handler are restored before any ASSERT, since a failing ASSERT returns at
  // once and would leave them set for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("write"), std::string::npos) << st.error().message();
  // The earlier document is still there byte for byte, and the temporary file was unlinked.
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Names(), Strs{"settings.json"});
}

TEST_F(FileTest, MissingDirectoryFailsWithoutLeavingAnything) {
  // A missing directory makes open fail with an error other than EEXIST, so there is no retry and
  // the message names open.
  Status st = WriteFileAtomic(dir_ + "/missing/settings.json", "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("open"), std::string::npos) << st.error().message();
  EXPECT_TRUE(Names().empty());
}

// Eight threads each save ten times to one path. Temporary names are random and exclusive, and the
// rename replaces the target whole, so the file ends as one thread's complete document, with an
// MTU from 1300 to 1307 and nothing else left in the directory.
TEST_F(FileTest, ConcurrentSavesLeaveOneCompleteFile) {
  std::string path = dir_ + "/settings.json";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      Settings s = Defaults();
      s.Mtu = 1300 + i;
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(Save(path, s).ok());
    });
  }
  for (auto& t : ts) t.join();
  Settings got = Load(path);
  EXPECT_GE(got.Mtu, 1300);
  EXPECT_LT(got.Mtu, 1308);
  EXPECT_EQ(Names(), Strs{"settings.json"});
}

}  // namespace
}  // namespace orv::settings
