/*
 * Tests the wire codec, the file loaders, the gen helpers that build lists from source text, and
 * the data files the build produced. Small helpers turn address text into the raw bytes CIDR
 * holds, and bytes into hex for comparing encodings. Ranges sorts thousands of ranges into numeric
 * intervals so that checking every line of a source database stays fast, while AnyContains scans a
 * short list through CIDR::Contains. The Generated fixture loads the two built files once per
 * suite and shares them among its tests, which only read them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "geodata/gen.h"
#include "geodata/geodat.h"

namespace orv::geodat {
namespace {

// Raw network-order bytes of a dotted IPv4 literal; a literal that inet_pton rejects fails the
// test.
std::string V4(const char* s) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, s, b), 1) << s;
  return std::string(reinterpret_cast<char*>(b), 4);
}

// The same for IPv6 text, giving the 16 bytes CIDR expects for that family.
std::string V6(const char* s) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, s, b), 1) << s;
  return std::string(reinterpret_cast<char*>(b), 16);
}

// Two lower-case hex digits per byte, high nibble first, so byte 0xac gives "ac"; used to compare
// encoder output with expected bytes.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::vector<std::string> Strings(const std::vector<CIDR>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.String());
  return out;
}

// Address ranges of a list, sorted, for lookups in lists of many thousand entries.
class Ranges {
 public:
  explicit Ranges(const std::vector<CIDR>& cs) {
    for (const auto& c : cs) {
      gen::U128 first = Num(c.ip), size_minus_one = 0;
      int host_bits = static_cast<int>(c.ip.size() * 8 - c.prefix);
      // Shifting a 128-bit value by 128 is undefined, so ::/0, with host_bits 128, takes the
      // all-ones mask directly.
      size_minus_one = host_bits >= 128 ? ~gen::U128(0) : (gen::U128(1) << host_bits) - 1;
      auto& v = c.IsV4() ? v4_ : v6_;
      v.push_back({first, first + size_minus_one});
    }
    std::sort(v4_.begin(), v4_.end());
    std::sort(v6_.begin(), v6_.end());
  }
  // upper_bound with (a, all ones) finds the first interval starting above a, since no end exceeds
  // all ones; the interval before it is the last one starting at or below a, and a counts as
  // inside when that interval's end reaches it.
  bool Contains(const std::string& addr) const {
    const auto& v = addr.size() == 4 ? v4_ : v6_;
    gen::U128 a = Num(addr);
    auto it = std::upper_bound(v.begin(), v.end(), std::pair{a, ~gen::U128(0)});
    return it != v.begin() && std::prev(it)->second >= a;
  }

 private:
  // Big-endian bytes to an integer: 4 bytes fill the low 32 bits, 16 bytes all 128.
  static gen::U128 Num(const std::string& b) {
    gen::U128 v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  }
  std::vector<std::pair<gen::U128, gen::U128>> v4_, v6_;
};

// Linear scan, enough for short lists where building a Ranges index isn't worth it.
bool AnyContains(const std::vector<CIDR>& cs, const std::string& addr) {
  for (const auto& c : cs) {
    if (c.Contains(addr)) return true;
  }
  return false;
}

TEST(Wire, VarintBytes) {
  struct {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16384, "808001"},
      {~0ull, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    std::string out;
    pb::PutVarint(out, c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
    // Tag byte 0x08 is field 1 with wire type varint (1 << 3 | 0), so the reader must hand the
    // value back as field 1.
    std::string msg = std::string("\x08", 1) + out;
    pb::Reader r(msg);
    pb::Field f;
    ASSERT_TRUE(r.Next(&f));
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(f.varint, c.v);
    // After the one field Next returns false with an empty error, which tells a clean end from a
    // failure.
    EXPECT_FALSE(r.Next(&f));
    EXPECT_EQ(r.error(), "");
  }
}

TEST(Wire, KnownEncodings) {
  // GeoIPList{entry{country_code "RU", cidr{ip 10.0.0.0, prefix 8}}}
  std::string ip = EncodeGeoIPList({GeoIP{"RU", {CIDR{V4("10.0.0.0"), 8}}}});
  // Fixed bytes pin the layout itself, so an encoder change that its own decoder would still
  // accept is caught here.
  EXPECT_EQ(Hex(ip),
            "0a0e"
            "0a025255"
            "1208"
            "0a040a000000"
            "1008");
  // A zero prefix is a default value and left out.
  EXPECT_EQ(Hex(EncodeGeoIPList({GeoIP{"A", {CIDR{V4("0.0.0.0"), 0}}}})),
            "0a0b"
            "0a0141"
            "1206"
            "0a0400000000");
  // GeoSiteList{entry{country_code "X", domain{type Full, value "a.b"}, domain{Plain "ad"}}}
  std::string site = EncodeGeoSiteList(
      {GeoSite{"X", {Domain{DomainType::Full, "a.b"}, Domain{DomainType::Plain, "ad"}}}});
  EXPECT_EQ(Hex(site),
            "0a12"
            "0a0158"
            "1207"
            "0803"
            "1203612e62"
            "1204"
            "12026164");
}

TEST(Wire, MalformedInputFails) {
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"truncated varint", std::string("\x08\x80", 2)},
      {"length past end", std::string("\x0a\x05"
                                      "ab",
                                      4)},
      {"group wire type", std::string("\x0b", 1)},
      {"field zero", std::string("\x00\x01", 2)},
      {"overlong varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11)},
      {"bad address length", EncodeGeoIPList({GeoIP{"X", {CIDR{"abc", 8}}}})},
      {"prefix too long", EncodeGeoIPList({GeoIP{"X", {CIDR{V4("1.2.3.0"), 33}}}})},
  };
  // Wire-level breakage and out-of-range CIDR contents alike must fail the GeoIP decoder; the last
  // two cases come from the encoder, which writes the values as given, so only decoding checks the
  // address length and the prefix against the family.
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeGeoIPList(c.data).ok()) << c.name;
  }
  std::string bad_type;
  {
    // A domain item with type 9, outside DomainType's values 0 to 3, is built with the raw field
    // writers: item inside an entry with code "X", entry inside the list.
    std::string item, entry;
    pb::PutUint(item, 1, 9);
    pb::PutBytes(item, 2, "x");
    pb::PutBytes(entry, 1, "X");
    pb::PutBytes(entry, 2, item);
    pb::PutBytes(bad_type, 1, entry);
  }
  EXPECT_FALSE(DecodeGeoSiteList(bad_type).ok());
}

TEST(Codec, RoundTripSkipsUnknownFields) {
  std::vector<GeoIP> ips = {
      GeoIP{"RU", {CIDR{V4("5.8.0.0"), 16}, CIDR{V6("2a00:1fa0::"), 29}}},
      GeoIP{"private", {CIDR{V6("::1"), 128}}},
  };
  std::string data = EncodeGeoIPList(ips);
  // Unknown fields of every wire type on the list level are ignored.
  pb::PutUint(data, 7, 42);
  pb::PutBytes(data, 9, "zz");
  data += std::string("\x2d\x01\x02\x03\x04", 5);  // field 5, fixed32
  auto back = DecodeGeoIPList(data);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].country_code, "RU");
  EXPECT_EQ((*back)[0].cidr, ips[0].cidr);
  EXPECT_EQ(Strings((*back)[0].cidr), (std::vector<std::string>{"5.8.0.0/16", "2a00:1fa0::/29"}));
  EXPECT_EQ((*back)[1].cidr, ips[1].cidr);

  // Regex and RootDomain values must come back unchanged, the regex's backslash included.
  std::vector<GeoSite> sites = {GeoSite{
      "ADS", {Domain{DomainType::Regex, "^ad\\."}, Domain{DomainType::RootDomain, "ads.example"}}}};
  auto sback = DecodeGeoSiteList(EncodeGeoSiteList(sites));
  ASSERT_TRUE(sback.ok());
  EXPECT_EQ((*sback)[0].domain, sites[0].domain);
}

TEST(Files, CaseInsensitiveCodesAndFirstOfRepeats) {
  // The third entry repeats the first one's code in lower case with a different range.
  auto f = GeoIPFile::FromBytes(EncodeGeoIPList({
      GeoIP{"RU", {CIDR{V4("5.8.0.0"), 16}}},
      GeoIP{"PRIVATE", {CIDR{V4("10.0.0.0"), 8}}},
      GeoIP{"ru", {CIDR{V4("1.1.1.0"), 24}}},
  }));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Codes(), (std::vector<std::string>{"RU", "PRIVATE", "ru"}));
  EXPECT_TRUE(f->Has("private"));
  EXPECT_FALSE(f->Has("us"));
  auto ru = f->Get("Ru");
  ASSERT_TRUE(ru.ok());
  EXPECT_EQ(Strings(*ru), std::vector<std::string>{"5.8.0.0/16"});
  auto missing = f->Get("xx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "code \"xx\" not found in geoip list");
  // A list field announcing 9 bytes with none following fails at load, so broken framing shows
  // before any Get.
  EXPECT_FALSE(GeoIPFile::FromBytes("\x0a\x09").ok());
  EXPECT_FALSE(GeoIPFile::Load("/nonexistent/geoip.dat").ok());
}

TEST(CIDR, Contains) {
  CIDR c{V4("172.16.0.0"), 12};
  EXPECT_TRUE(c.Contains(V4("172.31.255.255")));
  EXPECT_FALSE(c.Contains(V4("172.32.0.0")));
  // Families never mix: even ::/0 rejects a 4-byte address.
  EXPECT_FALSE(c.Contains(V6("::1")));
  CIDR all{V6("::"), 0};
  EXPECT_TRUE(all.Contains(V6("2001:db8::1")));
  EXPECT_FALSE(all.Contains(V4("1.2.3.4")));
  // A /7 leaves the last bit of the first byte free, so fc and fd are inside and fe is not.
  CIDR fc{V6("fc00::"), 7};
  EXPECT_TRUE(fc.Contains(V6("fdff::1")));
  EXPECT_FALSE(fc.Contains(V6("fe00::1")));
}

TEST(Gen, RangeToCIDRs) {
  using gen::Range;
  using gen::U128;
  // IPv4 text to its numeric value, the form Range takes.
  auto v4 = [](const char* a) {
    unsigned char b[4];
    inet_pton(AF_INET, a, b);
    return U128((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  };
  struct {
    const char* first;
    const char* last;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.0", "10.255.255.255", {"10.0.0.0/8"}},
      {"1.2.3.4", "1.2.3.4", {"1.2.3.4/32"}},
      {"1.0.0.1", "1.0.0.6", {"1.0.0.1/32", "1.0.0.2/31", "1.0.0.4/31", "1.0.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"15.0.0.0", "15.1.0.255", {"15.0.0.0/16", "15.1.0.0/24"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Strings(gen::RangeToCIDRs(Range{v4(c.first), v4(c.last)}, 32)), c.want) << c.first;
  }
  // A range whose first lies above its last gives no blocks.
  EXPECT_TRUE(gen::RangeToCIDRs(Range{5, 4}, 32).empty());
  EXPECT_EQ(Strings(gen::RangeToCIDRs(Range{0, ~U128(0)}, 128)), std::vector<std::string>{"::/0"});
  // base + 2^96 + 1 covers the whole /32 at 2001:db8:: plus two more addresses, which form one
  // /127 at 2001:db9::.
  U128 base = U128(0x2001'0db8) << 96;
  EXPECT_EQ(Strings(gen::RangeToCIDRs(Range{base, base + (U128(1) << 96) + 1}, 128)),
            (std::vector<std::string>{"2001:db8::/32", "2001:db9::/127"}));
}

TEST(Gen, MergeRanges) {
  using gen::Range;
  // The input is unsorted; 20-30 and 25-40 overlap into 20-40, 41 touches 40 and joins, 0-9 and
  // 10-12 are adjacent and join, while 50 stays alone after the gap from 42 to 49.
  auto m = gen::MergeRanges({{20, 30}, {0, 9}, {10, 12}, {25, 40}, {50, 50}, {41, 41}});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].first == 0 && m[0].last == 12);
  EXPECT_TRUE(m[1].first == 20 && m[1].last == 41);
  EXPECT_TRUE(m[2].first == 50 && m[2].last == 50);
}

TEST(Gen, ParseTorGeoIP) {
  auto r = gen::ParseTorGeoIP(
      "# comment\n16777216,16777471,AU\n\n16777472,16778239,??\n"
      "16778240,16778495,au\r\n",
      false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ(r->at("AU").size(), 2u);
  auto g = gen::BuildGeoIP("16777216,16777471,AU\n16777472,16777727,AU\n",
                           "2001:2::,2001:2:0:ffff:ffff:ffff:ffff:ffff,JP\n");
  ASSERT_TRUE(g.ok()) << g.error().message();
  ASSERT_EQ(g->size(), 3u);
  EXPECT_EQ((*g)[0].country_code, "AU");
  EXPECT_EQ(Strings((*g)[0].cidr), std::vector<std::string>{"1.0.0.0/23"});  // joined
  EXPECT_EQ((*g)[1].country_code, "JP");
  EXPECT_EQ(Strings((*g)[1].cidr), std::vector<std::string>{"2001:2::/48"});
  EXPECT_EQ((*g)[2].country_code, "PRIVATE");

  // Rejected lines: a missing code column, a non-number, first above last, and 4294967296, which
  // is 2^32 and past the last IPv4 address.
  const char* bad[] = {"1,2\n", "x,2,US\n", "5,4,US\n", "1,4294967296,US\n"};
  for (const char* b : bad) EXPECT_FALSE(gen::ParseTorGeoIP(b, false).ok()) << b;
  // With true the addresses are IPv6 text, and an unreadable last address still fails.
  EXPECT_FALSE(gen::ParseTorGeoIP("2001::,nope,US\n", true).ok());
}

TEST(Gen, ParseSites) {
  // Section names become upper-case codes; bare names and domain: give lower-cased RootDomain,
  // full: gives Full, keyword: Plain and regexp: Regex with its case kept; a trailing # note is
  // dropped and an empty section still yields a code.
  auto r = gen::ParseSites(
      "# lists\n[Category-X]\nExample.COM\ndomain:b.example # note\nfull:c.example\n"
      "keyword:ads\nregexp:^Ad[0-9]\\.\n[other]\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].country_code, "CATEGORY-X");
  EXPECT_EQ((*r)[0].domain, (std::vector<Domain>{{DomainType::RootDomain, "example.com"},
                                                 {DomainType::RootDomain, "b.example"},
                                                 {DomainType::Full, "c.example"},
                                                 {DomainType::Plain, "ads"},
                                                 {DomainType::Regex, "^Ad[0-9]\\."}}));
  EXPECT_EQ((*r)[1].country_code, "OTHER");
  EXPECT_TRUE((*r)[1].domain.empty());
  // Failures: a name before any section, an unknown prefix, a section repeated in another case, an
  // unclosed bracket and an empty value.
  const char* bad[] = {"a.example\n", "[x]\nwhat:a.example\n", "[x]\n[X]\n", "[x\n",
                       "[x]\nfull:\n"};
  for (const char* b : bad) EXPECT_FALSE(gen::ParseSites(b).ok()) << b;
  // Lines pasted from elsewhere may carry other white space: a form feed, a vertical tab or a
  // no-break space is no part of a code or a value.
  auto spaced = gen::ParseSites(
      "[x]\f\nfull:d.example\xc2\xa0\n\vkeyword:\xc2\xa0"
      "ads\n");
  ASSERT_TRUE(spaced.ok()) << spaced.error().message();
  ASSERT_EQ(spaced->size(), 1u);
  EXPECT_EQ((*spaced)[0].country_code, "X");
  EXPECT_EQ((*spaced)[0].domain,
            (std::vector<Domain>{{DomainType::Full, "d.example"}, {DomainType::Plain, "ads"}}));
}

TEST(Gen, PrivateRanges) {
  auto p = gen::PrivateRanges().cidr;
  const char* inside4[] = {"10.1.2.3",        "127.0.0.1",  "169.254.1.1", "172.16.0.1",
                           "192.168.1.1",     "100.64.0.1", "0.0.0.0",     "224.0.0.251",
                           "255.255.255.255", "192.0.2.1"};
  for (const char* a : inside4) EXPECT_TRUE(AnyContains(p, V4(a))) << a;
  const char* outside4[] = {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "11.0.0.1"};
  for (const char* a : outside4) EXPECT_FALSE(AnyContains(p, V4(a))) << a;
  const char* inside6[] = {"::1", "::", "fe80::1", "fd12:3456::1", "ff02::1", "2001:db8::5"};
  for (const char* a : inside6) EXPECT_TRUE(AnyContains(p, V6(a))) << a;
  // The IPv4-mapped form of a public address must not match through any IPv6 range.
  const char* outside6[] = {"2001:4860:4860::8888", "2a00:1450::1", "::ffff:8.8.8.8"};
  for (const char* a : outside6) EXPECT_FALSE(AnyContains(p, V6(a))) << a;
}

// The files the build put beside orvd decode to the expected codes and addresses.
class Generated : public ::testing::Test {
 protected:
  // Each file is loaded once for the whole suite from a path the build defines. A failed ASSERT
  // here only returns early and leaves its pointer null, which is why every test checks the
  // pointer first.
  static void SetUpTestSuite() {
    auto ip = GeoIPFile::Load(ORV_GEOIP_DAT);
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    geoip_ = new GeoIPFile(std::move(*ip));
    auto site = GeoSiteFile::Load(ORV_GEOSITE_DAT);
    ASSERT_TRUE(site.ok()) << site.error().message();
    geosite_ = new GeoSiteFile(std::move(*site));
  }
  static void TearDownTestSuite() {
    delete geoip_;
    delete geosite_;
    geoip_ = nullptr;
    geosite_ = nullptr;
  }
  static GeoIPFile* geoip_;
  static GeoSiteFile* geosite_;
};
GeoIPFile* Generated::geoip_ = nullptr;
GeoSiteFile* Generated::geosite_ = nullptr;

TEST_F(Generated, GeoIPHoldsCountriesAndPrivate) {
  ASSERT_NE(geoip_, nullptr);
  auto codes = geoip_->Codes();
  EXPECT_GT(codes.size(), 200u);
  // The generator writes codes in sorted order, and lookups find them in any letter case.
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  for (const char* c : {"RU", "us", "De", "private", "CN"}) EXPECT_TRUE(geoip_->Has(c)) << c;
  EXPECT_FALSE(geoip_->Has("??"));

  auto priv = geoip_->Get("private");
  ASSERT_TRUE(priv.ok());
  EXPECT_TRUE(AnyContains(*priv, V4("192.168.0.1")));
  EXPECT_TRUE(AnyContains(*priv, V6("fe80::1")));

  auto ru = geoip_->Get("ru");
  ASSERT_TRUE(ru.ok());
  // More than 1000 ranges with at least one IPv6 range shows both address sources fed the RU
  // entry.
  EXPECT_GT(ru->size(), 1000u);
  EXPECT_TRUE(AnyContains(*ru, V4("77.88.8.8")));  // a resolver of a Russian service
  bool has_v6 = false;
  for (const auto& c : *ru) has_v6 = has_v6 || !c.IsV4();
  EXPECT_TRUE(has_v6);
  EXPECT_FALSE(AnyContains(*ru, V4("8.8.8.8")));
  EXPECT_FALSE(AnyContains(*ru, V4("10.0.0.1")));
}

TEST_F(Generated, GeoIPAgreesWithTheDatabaseLines) {
  // Every line of a few countries of the source: its first and last address lie in the list.
  ASSERT_NE(geoip_, nullptr);
  // Ranges keeps each lookup to a binary search, against thousands of source lines.
  std::map<std::string, Ranges> lists;
  for (const char* code : {"RU", "JP", "AU", "UA"}) {
    auto got = geoip_->Get(code);
    ASSERT_TRUE(got.ok()) << code;
    lists.emplace(code, Ranges(*got));
  }
  std::ifstream in(ORV_GEOIP_V4);
  ASSERT_TRUE(in);
  std::string line;
  std::map<std::string, int> checked;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Lines are first,last,CODE; the code is matched exactly, so only lines carrying these
    // upper-case codes are checked.
    auto c1 = line.find(','), c2 = line.find(',', c1 + 1);
    auto it = lists.find(line.substr(c2 + 1));
    if (it == lists.end()) continue;
    for (const auto& num : {line.substr(0, c1), line.substr(c1 + 1, c2 - c1 - 1)}) {
      uint32_t v = static_cast<uint32_t>(std::stoul(num));
      // Big-endian bytes, as CIDR stores them.
      std::string addr = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
      ASSERT_TRUE(it->second.Contains(addr)) << line;
    }
    ++checked[it->first];
  }
  // Every chosen code must occur in the source, and RU over 100 times, so an empty or unrelated
  // file can't pass.
  EXPECT_EQ(checked.size(), 4u);
  EXPECT_GT(checked["RU"], 100);
}

TEST_F(Generated, GeoSiteHoldsThePresetCodes) {
  ASSERT_NE(geosite_, nullptr);
  // Codes are asked for in lower and upper case alike.
  for (const char* c : {"category-ru", "CATEGORY-GOV-RU", "category-ads-all", "private"}) {
    auto d = geosite_->Get(c);
    ASSERT_TRUE(d.ok()) << c;
    EXPECT_FALSE(d->empty()) << c;
  }
  auto ru = geosite_->Get("category-ru");
  ASSERT_TRUE(ru.ok());
  // Entries compare with their type, so the expected matcher must be RootDomain, not just the same
  // text.
  EXPECT_NE(std::find(ru->begin(), ru->end(), Domain{DomainType::RootDomain, "ru"}), ru->end());
  EXPECT_NE(std::find(ru->begin(), ru->end(), Domain{DomainType::RootDomain, "xn--p1ai"}),
            ru->end());
  auto gov = geosite_->Get("category-gov-ru");
  ASSERT_TRUE(gov.ok());
  EXPECT_NE(std::find(gov->begin(), gov->end(), Domain{DomainType::RootDomain, "gosuslugi.ru"}),
            gov->end());
  auto priv = geosite_->Get("private");
  ASSERT_TRUE(priv.ok());
  EXPECT_NE(std::find(priv->begin(), priv->end(), Domain{DomainType::Full, "localhost"}),
            priv->end());
}

}  // namespace
}  // namespace orv::geodat
