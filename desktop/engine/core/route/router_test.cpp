/*
 * Checks the router and its matchers against small routing data files written for the suite. A
 * table of targets is routed through MatchRule and named by TagOfRule, and each must land on one
 * expected rule, with rule order deciding overlaps. Further tests cover refused geo codes and
 * attributes, and a round-robin balancer with a fallback. Another hands a prebuilt domain matcher
 * to LoadConfig by name. A generated list checks that DomainMatcher::Match agrees with a direct
 * reading of each entry form.
 */
#include "core/route/router.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "geodata/geodat.h"

namespace orv::core {
namespace {

// Small routing data files in a directory of their own, as the asset directory.
class GeoFixture : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. The directory is named by process id, so two processes at
  // once get different directories. The asset variable points geo lookups at it, so it is set
  // before any Router::Build that names geoip, geosite or ext files.
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("orv-core-geo-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    auto cidr = [](std::string ip, uint32_t prefix) {
      geodat::CIDR c;
      auto a = asio::ip::make_address(ip);
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        c.ip.assign(b.begin(), b.end());
      } else {
        auto b = a.to_v6().to_bytes();
        c.ip.assign(b.begin(), b.end());
      }
      c.prefix = prefix;
      return c;
    };
    std::vector<geodat::GeoIP> ips = {
        {"PRIVATE", {cidr("10.0.0.0", 8), cidr("192.168.0.0", 16), cidr("fc00::", 7)}},
        {"XX", {cidr("198.51.100.0", 24)}},
    };
    std::vector<geodat::GeoSite> sites = {
        {"ADS",
         {{geodat::DomainType::RootDomain, "ads.test"},
          {geodat::DomainType::Full, "track.example.test"},
          {geodat::DomainType::Plain, "banner"},
          {geodat::DomainType::Regex, "^pix[0-9]+\\."}}},
    };
    std::ofstream(*dir_ + "/geoip.dat") << geodat::EncodeGeoIPList(ips);
    std::ofstream(*dir_ + "/geosite.dat") << geodat::EncodeGeoSiteList(sites);
    // A second data file under another name, reached only through the "ext:extra.dat:mine" form.
    std::ofstream(*dir_ + "/extra.dat")
        << geodat::EncodeGeoSiteList({{"MINE", {{geodat::DomainType::Full, "mine.test"}}}});
    ::setenv(kAssetEnv, dir_->c_str(), 1);
  }
  // Removes the files and the variable, then frees the directory string allocated in
  // SetUpTestSuite.
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    ::unsetenv(kAssetEnv);
    delete dir_;
  }
  static std::string* dir_;
};
std::string* GeoFixture::dir_ = nullptr;

// Only network, target and port are set; source, user, inbound tag, protocol and resolved
// addresses stay empty, so rules on those fields cannot match unless a case fills them in.
RouteInput To(std::string target, uint16_t port, Network n = Network::kTcp) {
  RouteInput in;
  in.network = n;
  in.target = Address::Parse(target);
  in.port = port;
  return in;
}

TEST_F(GeoFixture, MatchersTable) {
  RoutingConfig rc;
  // Appends a rule in call order, and that order is the match order, so a target fitting several
  // rules must land on the earliest one listed here.
  auto rule = [&](std::string tag, auto fill) {
    RuleConfig r;
    r.outbound_tag = tag;
    fill(r);
    rc.rules.push_back(r);
  };
  rule("plain", [](RuleConfig& r) { r.domain = {"keyword:shop", "mall"}; });
  rule("suffix", [](RuleConfig& r) { r.domain = {"domain:corp.test"}; });
  rule("full", [](RuleConfig& r) { r.domain = {"full:only.test"}; });
  rule("re", [](RuleConfig& r) { r.domain = {"regexp:^api[0-9]\\.svc\\.test$"}; });
  rule("site", [](RuleConfig& r) { r.domain = {"geosite:ads"}; });
  rule("ext", [](RuleConfig& r) { r.domain = {"ext:extra.dat:mine"}; });
  rule("private", [](RuleConfig& r) { r.ip = {"geoip:private"}; });
  rule("cidr", [](RuleConfig& r) { r.ip = {"203.0.113.0/25", "2001:db8::1"}; });
  rule("notxx", [](RuleConfig& r) {
    r.ip = {"geoip:!xx"};
    r.port = "8443";
    r.has_port = true;
  });
  rule("udp53", [](RuleConfig& r) {
    r.network = "udp";
    r.has_network = true;
    r.port = "53,5353";
    r.has_port = true;
  });
  rule("range", [](RuleConfig& r) {
    r.port = "1000-2000";
    r.has_port = true;
  });
  rule("inbound", [](RuleConfig& r) { r.inbound_tag = {"dns-in"}; });
  rule("proto", [](RuleConfig& r) { r.protocol = {"bittorrent"}; });
  rule("src", [](RuleConfig& r) { r.source = {"192.0.2.0/24"}; });
  rule("user", [](RuleConfig& r) { r.user = {"alice"}; });
  // "first" leads the list as the outbound used when nothing matches; the rest repeat the rule
  // tags, so every rule's outbound exists.
  std::vector<std::string> tags = {"first"};
  for (auto& r : rc.rules) tags.push_back(r.outbound_tag);
  auto router = Router::Build(rc, tags);
  ASSERT_TRUE(router.ok()) << router.error().message();

  struct Case {
    RouteInput in;
    std::string want;  // "" = no rule
  };
  auto with = [](RouteInput in, auto f) {
    f(in);
    return in;
  };
  std::vector<Case> cases = {
      {To("www.shopping.test", 80), "plain"},
      {To("MALL.test", 80), "plain"},
      {To("corp.test", 80), "suffix"},
      {To("a.b.corp.test", 80), "suffix"},
      {To("notcorp.test", 80), ""},
      {To("only.test", 80), "full"},
      {To("x.only.test", 80), ""},
      {To("api7.svc.test", 80), "re"},
      {To("api77.svc.test", 80), ""},
      {To("cdn.ads.test", 80), "site"},
      {To("track.example.test", 80), "site"},
      {To("www.banner.test", 80), "site"},
      {To("pix12.cdn.test", 80), "site"},
      {To("mine.test", 80), "ext"},
      {To("10.2.3.4", 80), "private"},
      {To("192.168.1.1", 80), "private"},
      {To("fd00::1", 80), "private"},
      {To("::ffff:10.0.0.1", 80), "private"},
      {To("203.0.113.127", 80), "cidr"},
      {To("203.0.113.128", 80), ""},
      {To("2001:db8::1", 80), "cidr"},
      {To("192.0.2.1", 8443), "notxx"},
      {To("198.51.100.9", 8443), ""},
      {To("192.0.2.1", 53, Network::kUdp), "udp53"},
      {To("192.0.2.1", 53, Network::kTcp), ""},
      {To("192.0.2.1", 5353, Network::kUdp), "udp53"},
      {To("192.0.2.1", 1500), "range"},
      {with(To("192.0.2.1", 80), [](RouteInput& i) { i.inbound_tag = "dns-in"; }), "inbound"},
      {with(To("192.0.2.1", 80), [](RouteInput& i) { i.protocol = "bittorrent"; }), "proto"},
      {with(To("203.0.113.200", 80),
            [](RouteInput& i) { i.source = asio::ip::make_address("192.0.2.9"); }),
       "src"},
      {with(To("203.0.113.200", 80), [](RouteInput& i) { i.user = "alice"; }), "user"},
      // A domain target matches address rules through its resolved addresses only.
      {with(To("named.test", 80),
            [](RouteInput& i) { i.resolved = {asio::ip::make_address("10.9.9.9")}; }),
       "private"},
  };
  // An index below zero means no rule; otherwise TagOfRule turns the index into that rule's
  // outbound tag.
  for (const auto& c : cases) {
    int i = (*router)->MatchRule(c.in);
    std::string got = i < 0 ? "" : (*router)->TagOfRule(i);
    EXPECT_EQ(got, c.want) << c.in.target.String() << ":" << c.in.port;
  }
}

// Build fails on a geoip code absent from the data file, naming geoip.dat in the message, and on a
// geosite code carrying an @ suffix, with a message about attributes.
TEST_F(GeoFixture, MissingGeoCodeFailsCreate) {
  RoutingConfig rc;
  RuleConfig r;
  r.outbound_tag = "d";
  r.ip = {"geoip:zz"};
  rc.rules.push_back(r);
  auto router = Router::Build(rc, {"d"});
  ASSERT_FALSE(router.ok());
  EXPECT_NE(router.error().message().find("geoip.dat"), std::string::npos)
      << router.error().message();
  // Clears the ip entries so the second Build fails on the domain entry alone.
  rc.rules[0].ip.clear();
  rc.rules[0].domain = {"geosite:ads@cn"};
  router = Router::Build(rc, {"d"});
  ASSERT_FALSE(router.ok());
  EXPECT_NE(router.error().message().find("attributes"), std::string::npos)
      << router.error().message();
}

// Picks go through TagOfRule, which is not const, so repeated calls can advance the round robin.
// Four picks over the two "node-" outbounds must show both, and never "other" or "direct". Port 81
// skips the first rule and reaches the balancer whose selector matches no outbound, which answers
// with its fallback tag.
TEST(Balancer, RoundRobinAndFallback) {
  RoutingConfig rc;
  BalancerConfig b;
  b.tag = "bal";
  b.selector = {"node-"};
  b.strategy = "roundRobin";
  rc.balancers.push_back(b);
  BalancerConfig empty;
  empty.tag = "none";
  empty.selector = {"absent-"};
  empty.fallback_tag = "direct";
  rc.balancers.push_back(empty);
  RuleConfig r1;
  r1.balancer_tag = "bal";
  r1.port = "80";
  r1.has_port = true;
  RuleConfig r2;
  r2.balancer_tag = "none";
  rc.rules = {r1, r2};
  auto router = Router::Build(rc, {"direct", "node-a", "node-b", "other"});
  ASSERT_TRUE(router.ok());
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i)
    seen.insert((*router)->TagOfRule((*router)->MatchRule(To("192.0.2.1", 80))));
  EXPECT_EQ(seen, (std::set<std::string>{"node-a", "node-b"}));
  EXPECT_EQ((*router)->TagOfRule((*router)->MatchRule(To("192.0.2.1", 81))), "direct");
}

// A matcher handed over beside the configuration: the rule that names it by "domainSet" matches
// what it matches, alone or beside the rule's own "domain" entries, and the matcher is shared,
// not rebuilt; a name no set answers to is refused when loading.
TEST(DomainSet, HandedOverBesideTheTree) {
  // Built apart from any configuration and registered by name in the load options; each rule's
  // domainSet field looks the matcher up by that name.
  auto set = DomainMatcher::Build({"domain:listed.test", "full:exact.test"});
  ASSERT_TRUE(set.ok());
  LoadOptions opts;
  opts.domain_sets["orv-direct-domain"] = *set;
  auto c = LoadConfig(
      *jsonx::ParseObject(
          R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
              "routing":{"rules":[{"ruleTag":"orv-direct-domain","domainSet":"orv-direct-domain","outboundTag":"direct"},
                                  {"domain":["keyword:own"],"domainSet":"orv-direct-domain","outboundTag":"block"}]}})"),
      opts);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Pointer equality shows the loaded rule holds the very matcher handed in.
  EXPECT_EQ(c->routing.rules.at(0).domain_set.get(), set->get());
  auto router = Router::Build(c->routing, {"proxy", "direct", "block"});
  ASSERT_TRUE(router.ok()) << router.error().message();
  struct Case {
    const char* target;
    int rule;
  } cases[] = {
      {"listed.test", 0},     {"www.listed.test", 0}, {"exact.test", 0},
      {"www.exact.test", -1}, {"my-own.test", 1},     {"elsewhere.test", -1},
  };
  for (const auto& k : cases)
    EXPECT_EQ((*router)->MatchRule(To(k.target, 443)), k.rule) << k.target;

  // A rule naming a set the options lack is refused, with the rule's position in the message; the
  // same text loaded without options fails as well.
  for (
      const char* text : {
          R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"domainSet":"orv-proxy-domain","outboundTag":"d"}]}})",
      }) {
    auto missing = LoadConfig(*jsonx::ParseObject(text), opts);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find(
                  "routing.rules[0].domainSet: no domain set \"orv-proxy-domain\""),
              std::string::npos)
        << missing.error().message();
    EXPECT_FALSE(LoadConfig(std::string_view(text)).ok()) << "text carries no sets";
  }
}

// The matcher against the forms' plain meaning on a generated list: the name itself for
// "full:", the name or a parent for "domain:", a substring for "keyword:" and bare entries,
// a partial match for "regexp:". Entries are lower-cased (regular expressions stay as
// written); names arrive lower-case.
TEST(DomainMatcher, SameAnswersAsPlainMatching) {
  // Entries take six forms by i mod 6; e.g. i = 1 gives domain:n37.z1.test. Case 5 always yields
  // domain:z2.test, because i mod 6 equal to 5 forces i mod 3 equal to 2.
  std::vector<std::string> entries;
  for (int i = 0; i < 1500; ++i) {
    std::string name =
        "n" + std::to_string(i * 37 % 1009) + ".z" + std::to_string(i % 13) + ".test";
    switch (i % 6) {
      case 0:
        entries.push_back("full:" + name);
        break;
      case 1:
        entries.push_back("domain:" + name);
        break;
      case 2:
        entries.push_back("Domain:" + name);
        break;  // not a prefix: a bare entry
      case 3:
        // For i = 3 this gives DOMAIN-n111, a bare entry that becomes the substring domain-n111.
        entries.push_back("DOMAIN-" + name.substr(0, 4));
        break;
      case 4:
        // Only i = 4, 64, 124 and so on add a keyword, one of k0 to k6; short substrings match
        // widely, and the bounds at the end require misses too.
        if (i % 60 == 4) entries.push_back("keyword:k" + std::to_string(i % 7));
        break;
      case 5:
        entries.push_back("domain:Z" + std::to_string(i % 3) + ".TEST");
        break;
    }
  }
  entries.push_back("regexp:^r[0-9]+\\.x\\.test$");
  entries.push_back("domain:single");
  auto m = DomainMatcher::Build(entries);
  ASSERT_TRUE(m.ok()) << m.error().message();

  auto lower = [](std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The list once more, each entry as its form and its lower-cased text.
  enum Form { kFull, kDomain, kSub, kRegexp };
  // Only exact lower-case prefixes count here, so "Domain:" and "DOMAIN-" entries fall to the
  // substring form, just as the matcher must treat them.
  std::vector<std::pair<Form, std::string>> forms;
  for (const auto& e : entries) {
    if (e.rfind("full:", 0) == 0) {
      forms.emplace_back(kFull, lower(e.substr(5)));
    } else if (e.rfind("domain:", 0) == 0) {
      forms.emplace_back(kDomain, lower(e.substr(7)));
    } else if (e.rfind("keyword:", 0) == 0) {
      forms.emplace_back(kSub, lower(e.substr(8)));
    } else if (e.rfind("regexp:", 0) == 0) {
      forms.emplace_back(kRegexp, e.substr(7));
    } else {
      forms.emplace_back(kSub, lower(e));
    }
  }
  // A parent match needs a longer name with a dot before the entry, so z2.test matches q.z2.test
  // but not xz2.test. The regular expression is compiled anew on each call.
  auto plain = [&](const std::string& d) {
    for (const auto& [form, x] : forms) {
      switch (form) {
        case kFull:
          if (d == x) return true;
          break;
        case kDomain:
          if (d == x || (d.size() > x.size() && d.ends_with("." + x))) return true;
          break;
        case kSub:
          if (d.find(x) != std::string::npos) return true;
          break;
        case kRegexp:
          if (re2::RE2::PartialMatch(d, re2::RE2(x))) return true;
          break;
      }
    }
    return false;
  };
  std::vector<std::string> names = {
      "single",       "a.single", "xsingle",   "z3.test",  "q.z3.test", "z3.testx", "r12.x.test",
      "r12.x.test.y", "k3",       "ak5b.test", "domain-n", "test",      ""};
  for (int i = 0; i < 1000; ++i) {
    std::string base =
        "n" + std::to_string(i * 53 % 1200) + ".z" + std::to_string(i % 15) + ".test";
    names.push_back(base);
    names.push_back("www." + base);
    names.push_back("x" + base);
    names.push_back(base.substr(1));
  }
  size_t hits = 0;
  for (const auto& d : names) {
    // The empty name must never match, so the reference is not consulted for it.
    bool want = !d.empty() && plain(d);
    EXPECT_EQ(m.value()->Match(d), want) << d;
    hits += want;
  }
  // Both answers must occur often, or the table proves nothing.
  EXPECT_GT(hits, names.size() / 20);
  EXPECT_LT(hits, names.size() * 19 / 20);
}

}  // namespace
}  // namespace orv::core
