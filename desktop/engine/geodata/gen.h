// Building blocks of the routing-data generator (a build tool): address ranges of the
// Debian geoip database turned into CIDR lists per country, the special-use ranges, and
// the domain list source. Single-threaded, no state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geodata/geodat.h"

namespace orv::geodat::gen {

using U128 = unsigned __int128;

// An inclusive range of addresses of one family (bits 32 or 128).
struct Range {
  U128 first = 0;
  U128 last = 0;
};

// The smallest list of CIDRs covering exactly [first, last], in address order.
std::vector<CIDR> RangeToCIDRs(const Range& r, int bits);
// Sorted, overlapping and adjacent ranges joined.
std::vector<Range> MergeRanges(std::vector<Range> ranges);

// Ranges per country code (upper case) of a database text: lines "first,last,CC" with
// IPv4 addresses as decimal numbers (v6 false) or IPv6 addresses as text (v6 true);
// comments (#) and the unknown country "??" are skipped.
Result<std::map<std::string, std::vector<Range>>> ParseTorGeoIP(std::string_view text, bool v6);

// The code "PRIVATE": private, loopback, link-local, documentation and other special-use
// ranges of both families.
GeoIP PrivateRanges();

// Both databases' countries plus PRIVATE, sorted by code.
Result<std::vector<GeoIP>> BuildGeoIP(std::string_view v4_text, std::string_view v6_text);

// The domain list source: "[code]" starts a list; each further line holds one matcher
// "domain:", "full:", "keyword:" or "regexp:" followed by the value (a bare value is a
// "domain:"); "#" starts a comment. Codes are stored in upper case, in the file's order.
Result<std::vector<GeoSite>> ParseSites(std::string_view text);

}  // namespace orv::geodat::gen
