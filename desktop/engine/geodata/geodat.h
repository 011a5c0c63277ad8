// Routing data files ("geoip.dat", "geosite.dat"): protobuf lists of codes with their
// address ranges or domain matchers, as the proxy core's router reads them. A loaded file is
// immutable and may be shared between threads; the list it returns are independent copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::geodat {

// An address range: ip holds the raw address bytes (4 for IPv4, 16 for IPv6).
struct CIDR {
  std::string ip;
  uint32_t prefix = 0;

  bool operator==(const CIDR&) const = default;
  bool IsV4() const { return ip.size() == 4; }
  // "10.0.0.0/8", "fc00::/7".
  std::string String() const;
  // Whether the raw address (4 or 16 bytes, same family) lies in the range.
  bool Contains(std::string_view addr) const;
};

enum class DomainType : uint32_t { Plain = 0, Regex = 1, RootDomain = 2, Full = 3 };

// Plain: the value occurs in the name; Regex: a regular expression; RootDomain: the domain
// and its subdomains; Full: exactly the name.
struct Domain {
  DomainType type = DomainType::Plain;
  std::string value;

  bool operator==(const Domain&) const = default;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

// Whole-list codecs. Decoding skips unknown fields and fails on malformed input.
std::string EncodeGeoIPList(const std::vector<GeoIP>& list);
std::string EncodeGeoSiteList(const std::vector<GeoSite>& list);
Result<std::vector<GeoIP>> DecodeGeoIPList(std::string_view data);
Result<std::vector<GeoSite>> DecodeGeoSiteList(std::string_view data);

// Upper-case ASCII form under which codes are compared.
std::string CanonicalCode(std::string_view code);

// A loaded "geoip.dat": the codes are indexed at load, an entry is decoded when asked for.
// Codes compare without regard to letter case; of repeated codes the first counts.
class GeoIPFile {
 public:
  static Result<GeoIPFile> Load(const std::string& path);
  static Result<GeoIPFile> FromBytes(std::string data);

  // The codes in file order, as stored.
  std::vector<std::string> Codes() const;
  bool Has(std::string_view code) const;
  // The code's ranges; an error when the code is absent or its entry is malformed.
  Result<std::vector<CIDR>> Get(std::string_view code) const;

 private:
  std::shared_ptr<const std::string> data_;
  std::vector<std::string> codes_;
  std::map<std::string, std::string_view, std::less<>> index_;
};

// A loaded "geosite.dat", with the same rules as GeoIPFile.
class GeoSiteFile {
 public:
  static Result<GeoSiteFile> Load(const std::string& path);
  static Result<GeoSiteFile> FromBytes(std::string data);

  std::vector<std::string> Codes() const;
  bool Has(std::string_view code) const;
  Result<std::vector<Domain>> Get(std::string_view code) const;

 private:
  std::shared_ptr<const std::string> data_;
  std::vector<std::string> codes_;
  std::map<std::string, std::string_view, std::less<>> index_;
};

// Protobuf wire format, the small part these files use.
namespace pb {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

void PutVarint(std::string& out, uint64_t v);
void PutTag(std::string& out, uint32_t field, WireType wt);
void PutUint(std::string& out, uint32_t field, uint64_t v);
void PutBytes(std::string& out, uint32_t field, std::string_view bytes);

struct Field {
  uint32_t number = 0;
  WireType wire = kVarint;
  uint64_t varint = 0;     // kVarint, kFixed64, kFixed32
  std::string_view bytes;  // kLen
};

// Reads the fields of one message in order; Next returns false at the end or on an error.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Next(Field* f);
  // Empty when the message was read to its end without error.
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string msg);
  bool ReadVarint(uint64_t* v);
  std::string_view data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace pb
}  // namespace orv::geodat
