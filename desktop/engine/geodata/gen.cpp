/*
 * Turns the geoip database text into ranges per country, with addresses as 128-bit integers. Each
 * country's ranges are merged and split into CIDR blocks, and the fixed special-use list is added
 * under PRIVATE. The file also parses the domain list source. Addresses move between integer and
 * big-endian byte form through ToBytes and FromBytes.
 */
#include "geodata/gen.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace orv::geodat::gen {
namespace {

// Writes the low bits/8 bytes of v most significant first, so with bits 32 the value 0x0A000001
// becomes 0A 00 00 01; any higher bits of v are dropped.
std::string ToBytes(U128 v, int bits) {
  std::string out(bits / 8, '\0');
  for (int i = bits / 8 - 1; i >= 0; --i) {
    out[i] = static_cast<char>(static_cast<uint8_t>(v & 0xff));
    v >>= 8;
  }
  return out;
}

U128 FromBytes(const unsigned char* b, int n) {
  U128 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// The whole text must be a decimal number that fits in 32 bits, so a trailing space or a sign
// makes it an error.
Result<U128> ParseV4(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xffffffffu) {
    return Errorf("bad IPv4 number {}", Quote(s));
  }
  return static_cast<U128>(v);
}

Result<U128> ParseV6(std::string_view s) {
  unsigned char b[16];
  if (inet_pton(AF_INET6, std::string(s).c_str(), b) != 1) {
    return Errorf("bad IPv6 address {}", Quote(s));
  }
  return FromBytes(b, 16);
}

// Converts a literal address of the given family to its 4 or 16 raw bytes; it is called only with
// the fixed tables of PrivateRanges.
CIDR MustCIDR(int family, const char* addr, uint32_t prefix) {
  unsigned char b[16];
  (void)inet_pton(family, addr, b);
  return CIDR{std::string(reinterpret_cast<char*>(b), family == AF_INET ? 4 : 16), prefix};
}

// The count of low zero bits bounds the largest block that can start at v. Zero gives bits, so
// address zero may start a block covering the whole family.
int TrailingZeros(U128 v, int bits) {
  if (v == 0) return bits;
  int n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

std::vector<CIDR> RangeToCIDRs(const Range& r, int bits) {
  std::vector<CIDR> out;
  if (r.first > r.last) return out;
  U128 start = r.first;
  while (true) {
    // Worked example with bits 32 and range 10..20. Start 10 gives k 1, block 10-11 (/31). Start
    // 12 gives k 2, block 12-15 (/30). Start 16 gives k 4, shrunk to 2, block 16-19 (/30). Start
    // 20 gives k 2, shrunk to 0, block 20 (/32).
    int k = TrailingZeros(start, bits);
    // Shrink the block until it ends within the range.
    while (k > 0) {
      // A block of 2^k addresses ends size_minus_one past start. k 128 is taken as all ones,
      // because shifting a 128-bit value by 128 is undefined.
      U128 size_minus_one = k >= 128 ? ~U128(0) : (U128(1) << k) - 1;
      if (size_minus_one <= r.last - start) break;
      --k;
    }
    out.push_back(CIDR{ToBytes(start, bits), static_cast<uint32_t>(bits - k)});
    U128 block_last = start + (k >= 128 ? ~U128(0) : (U128(1) << k) - 1);
    // Stopping here, before start is advanced, keeps block_last + 1 from wrapping to zero when the
    // range ends at the family's last address.
    if (block_last >= r.last) break;
    start = block_last + 1;
  }
  return out;
}

std::vector<Range> MergeRanges(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  for (const auto& r : ranges) {
    if (r.first > r.last) continue;
    // Sorting by first lets one pass join a range that overlaps or directly follows the last kept
    // one. For example, [1,5] then [6,9] gives [1,9], and [1,5] then [3,4] stays [1,5] through the
    // max. A first of zero already passes the first test, so the subtraction never wraps.
    if (!out.empty() && (r.first <= out.back().last || r.first - 1 == out.back().last)) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Result<std::map<std::string, std::vector<Range>>> ParseTorGeoIP(std::string_view text, bool v6) {
  std::map<std::string, std::vector<Range>> out;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // A last line without a newline is taken whole and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t c1 = line.find(',');
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
    // The line needs two commas; everything after the second, trimmed and upper-cased, is the
    // code.
    if (c2 == std::string_view::npos) return Errorf("line {}: expected first,last,code", line_no);
    std::string_view a = line.substr(0, c1), b = line.substr(c1 + 1, c2 - c1 - 1);
    std::string code = CanonicalCode(TrimSpace(line.substr(c2 + 1)));
    if (code == "??" || code.empty()) continue;
    auto first = v6 ? ParseV6(a) : ParseV4(a);
    auto last = v6 ? ParseV6(b) : ParseV4(b);
    if (!first.ok()) return Error::Wrap(fmt::format("line {}", line_no), first.error());
    if (!last.ok()) return Error::Wrap(fmt::format("line {}", line_no), last.error());
    if (*first > *last) return Errorf("line {}: range ends before it starts", line_no);
    out[code].push_back(Range{*first, *last});
  }
  return out;
}

GeoIP PrivateRanges() {
  GeoIP g;
  g.country_code = "PRIVATE";
  const std::pair<const char*, uint32_t> v4[] = {
      {"0.0.0.0", 8},        // "this" network
      {"10.0.0.0", 8},       // private
      {"100.64.0.0", 10},    // shared address space (carrier NAT)
      {"127.0.0.0", 8},      // loopback
      {"169.254.0.0", 16},   // link-local
      {"172.16.0.0", 12},    // private
      {"192.0.0.0", 24},     // protocol assignments
      {"192.0.2.0", 24},     // documentation
      {"192.88.99.0", 24},   // former 6to4 relays
      {"192.168.0.0", 16},   // private
      {"198.18.0.0", 15},    // benchmarking
      {"198.51.100.0", 24},  // documentation
      {"203.0.113.0", 24},   // documentation
      {"224.0.0.0", 4},      // multicast
      {"240.0.0.0", 4},      // reserved, limited broadcast
  };
  const std::pair<const char*, uint32_t> v6[] = {
      {"::", 128},         // unspecified
      {"::1", 128},        // loopback
      {"100::", 64},       // discard-only
      {"2001:db8::", 32},  // documentation
      {"fc00::", 7},       // unique local
      {"fe80::", 10},      // link-local
      {"ff00::", 8},       // multicast
  };
  for (const auto& [a, p] : v4) g.cidr.push_back(MustCIDR(AF_INET, a, p));
  for (const auto& [a, p] : v6) g.cidr.push_back(MustCIDR(AF_INET6, a, p));
  return g;
}

// Ranges are merged per code and family before splitting, so a country's IPv4 blocks come before
// its IPv6 blocks. The std::map keeps codes sorted, which gives the output order.
Result<std::vector<GeoIP>> BuildGeoIP(std::string_view v4_text, std::string_view v6_text) {
  auto v4 = ParseTorGeoIP(v4_text, false);
  if (!v4.ok()) return Error::Wrap("geoip", v4.error());
  auto v6 = ParseTorGeoIP(v6_text, true);
  if (!v6.ok()) return Error::Wrap("geoip6", v6.error());
  std::map<std::string, GeoIP> by_code;
  for (auto& [code, ranges] : *v4) {
    auto& g = by_code[code];
    g.country_code = code;
    for (const auto& r : MergeRanges(std::move(ranges))) {
      for (auto& c : RangeToCIDRs(r, 32)) g.cidr.push_back(std::move(c));
    }
  }
  for (auto& [code, ranges] : *v6) {
    auto& g = by_code[code];
    g.country_code = code;
    for (const auto& r : MergeRanges(std::move(ranges))) {
      for (auto& c : RangeToCIDRs(r, 128)) g.cidr.push_back(std::move(c));
    }
  }
  // Codes were upper-cased while parsing, so a database code spelling PRIVATE in any case is
  // refused rather than overwritten by the special-use list.
  if (by_code.count("PRIVATE") != 0) return Error("the database already holds a code PRIVATE");
  by_code["PRIVATE"] = PrivateRanges();
  std::vector<GeoIP> out;
  for (auto& [code, g] : by_code) out.push_back(std::move(g));
  return out;
}

Result<std::vector<GeoSite>> ParseSites(std::string_view text) {
  std::vector<GeoSite> out;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A # anywhere cuts the rest of the line, so no value can contain #.
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // The header needs a closing bracket and at least one character between the brackets, so []
      // is refused.
      if (line.back() != ']' || line.size() < 3) return Errorf("line {}: bad list header", line_no);
      std::string code = CanonicalCode(TrimSpace(line.substr(1, line.size() - 2)));
      // Repeated codes, compared after upper-casing, are refused by a linear scan of the lists so
      // far.
      for (const auto& g : out) {
        if (g.country_code == code) return Errorf("line {}: list {} repeated", line_no, code);
      }
      out.push_back(GeoSite{code, {}});
      continue;
    }
    if (out.empty()) return Errorf("line {}: entry before the first list header", line_no);
    Domain d{DomainType::RootDomain, std::string(line)};
    // The text before the first colon must be a known matcher, so a bare value holding a colon is
    // refused as an unknown matcher.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view kind = line.substr(0, colon);
      std::string_view value = TrimSpace(line.substr(colon + 1));
      if (kind == "domain") {
        d.type = DomainType::RootDomain;
      } else if (kind == "full") {
        d.type = DomainType::Full;
      } else if (kind == "keyword") {
        d.type = DomainType::Plain;
      } else if (kind == "regexp") {
        d.type = DomainType::Regex;
      } else {
        return Errorf("line {}: unknown matcher {}", line_no, Quote(kind));
      }
      d.value = std::string(value);
    }
    if (d.value.empty()) return Errorf("line {}: empty value", line_no);
    // Values other than regular expressions are lower-cased, ASCII only, since the case of a
    // pattern changes what it matches.
    if (d.type != DomainType::Regex) {
      for (char& c : d.value) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out.back().domain.push_back(std::move(d));
  }
  return out;
}

}  // namespace orv::geodat::gen
