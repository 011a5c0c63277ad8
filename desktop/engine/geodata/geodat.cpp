/*
 * Reads and writes the routing-data lists in the protobuf wire format. A list is a series of
 * length-delimited entries, each holding a code and length-delimited items (a CIDR or a domain).
 * The pb helpers encode varints, tags and byte fields, and pb::Reader walks a message one field at
 * a time, stopping for good on the first error. GeoIPFile and GeoSiteFile keep the file's bytes in
 * shared storage plus an index from upper-cased code to the raw entry. They decode an entry's
 * items only when Get asks.
 */
#include "geodata/geodat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::geodat {
namespace pb {

// Uses base 128, seven bits per byte, low group first, with the high bit set on every byte but the
// last: 300 becomes AC 02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The key holds the field number above three low bits that carry the wire type.
void PutTag(std::string& out, uint32_t field, WireType wt) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | wt);
}

void PutUint(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;  // proto3 leaves default values out
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

void PutBytes(std::string& out, uint32_t field, std::string_view bytes) {
  PutTag(out, field, kLen);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// Moving pos_ to the end makes every later Next return false, and error_ tells callers that the
// loop ended on a fault rather than at the end of the data.
bool Reader::Fail(std::string msg) {
  error_ = fmt::format("{} at offset {}", msg, pos_);
  pos_ = data_.size();
  return false;
}

bool Reader::ReadVarint(uint64_t* v) {
  uint64_t r = 0;
  // A uint64_t needs at most ten bytes. The tenth byte, read at shift 63, has one bit left and
  // must not continue, so it may only be 0 or 1; anything larger, or an eleventh byte, is an
  // overflow.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return Fail("truncated varint");
    uint8_t b = static_cast<uint8_t>(data_[pos_++]);
    if (shift == 63 && b > 1) return Fail("varint overflow");
    r |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *v = r;
      return true;
    }
  }
  return Fail("varint overflow");
}

bool Reader::Next(Field* f) {
  // Ends the walk at the end of the data or after an earlier error.
  if (pos_ >= data_.size() || !error_.empty()) return false;
  uint64_t key = 0;
  if (!ReadVarint(&key)) return false;
  uint64_t number = key >> 3;
  // Field zero is invalid, and numbers above 2^29-1 do not fit in a key.
  if (number == 0 || number > 0x1fffffff) return Fail("bad field number");
  f->number = static_cast<uint32_t>(number);
  f->bytes = {};
  f->varint = 0;
  switch (key & 7) {
    case kVarint:
      f->wire = kVarint;
      return ReadVarint(&f->varint);
    case kFixed64:
    case kFixed32: {
      // Fixed fields are little-endian and are returned in varint, so callers tell them apart by
      // wire.
      size_t n = (key & 7) == kFixed64 ? 8 : 4;
      if (data_.size() - pos_ < n) return Fail("truncated fixed field");
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(uint8_t(data_[pos_ + i])) << (8 * i);
      pos_ += n;
      f->wire = (key & 7) == kFixed64 ? kFixed64 : kFixed32;
      f->varint = v;
      return true;
    }
    case kLen: {
      uint64_t len = 0;
      if (!ReadVarint(&len)) return false;
      // The length is compared against what is left rather than pos_ + len, which a huge len could
      // wrap.
      if (len > data_.size() - pos_) return Fail("truncated length-delimited field");
      f->wire = kLen;
      // bytes is a view into data_, valid only while the reader's input is.
      f->bytes = data_.substr(pos_, len);
      pos_ += len;
      return true;
    }
    default:
      // Other wire types, such as groups, end the walk with an error.
      return Fail("unsupported wire type");
  }
}

}  // namespace pb

namespace {

// Field numbers of the lists and their entries.
constexpr uint32_t kListEntry = 1;
constexpr uint32_t kCode = 1;
constexpr uint32_t kItems = 2;  // GeoIP.cidr, GeoSite.domain
constexpr uint32_t kCidrIP = 1;
constexpr uint32_t kCidrPrefix = 2;
constexpr uint32_t kDomainType = 1;
constexpr uint32_t kDomainValue = 2;

Result<CIDR> DecodeCIDR(std::string_view data) {
  CIDR c;
  pb::Reader r(data);
  pb::Field f;
  // Unknown fields and fields with an unexpected wire type are ignored; a repeated field keeps its
  // last value.
  while (r.Next(&f)) {
    if (f.number == kCidrIP && f.wire == pb::kLen) c.ip = std::string(f.bytes);
    if (f.number == kCidrPrefix && f.wire == pb::kVarint) {
      if (f.varint > 128) return Error("invalid prefix length");
      c.prefix = static_cast<uint32_t>(f.varint);
    }
  }
  if (!r.error().empty()) return Error(r.error());
  // Only 4- or 16-byte addresses pass, and the prefix may not exceed their bit count: a 4-byte
  // address with prefix 33 is refused.
  if (c.ip.size() != 4 && c.ip.size() != 16)
    return Errorf("invalid address length {}", c.ip.size());
  if (c.prefix > c.ip.size() * 8) return Errorf("invalid prefix length {}", c.prefix);
  return c;
}

Result<Domain> DecodeDomain(std::string_view data) {
  Domain d;
  pb::Reader r(data);
  pb::Field f;
  while (r.Next(&f)) {
    if (f.number == kDomainType && f.wire == pb::kVarint) {
      // Values above Full, the highest type accepted here, are refused.
      if (f.varint > static_cast<uint64_t>(DomainType::Full)) {
        return Errorf("unknown domain type {}", f.varint);
      }
      d.type = static_cast<DomainType>(f.varint);
    }
    if (f.number == kDomainValue && f.wire == pb::kLen) d.value = std::string(f.bytes);
  }
  if (!r.error().empty()) return Error(r.error());
  return d;
}

// The code of one list entry without decoding its items.
Result<std::string> EntryCode(std::string_view entry) {
  std::string code;
  pb::Reader r(entry);
  pb::Field f;
  while (r.Next(&f)) {
    if (f.number == kCode && f.wire == pb::kLen) code = std::string(f.bytes);
  }
  if (!r.error().empty()) return Error(r.error());
  return code;
}

// Items of one entry, each decoded by decode.
template <class T, class Fn>
Result<std::vector<T>> EntryItems(std::string_view entry, Fn decode) {
  std::vector<T> items;
  pb::Reader r(entry);
  pb::Field f;
  while (r.Next(&f)) {
    // Only length-delimited items of field kItems are decoded, and the first item that fails fails
    // the whole entry.
    if (f.number != kItems || f.wire != pb::kLen) continue;
    auto item = decode(f.bytes);
    if (!item.ok()) return item.error();
    items.push_back(std::move(*item));
  }
  if (!r.error().empty()) return Error(r.error());
  return items;
}

// The entries of a list, as raw messages.
Result<std::vector<std::string_view>> ListEntries(std::string_view data) {
  // The views point into data, which must outlive them.
  std::vector<std::string_view> out;
  pb::Reader r(data);
  pb::Field f;
  while (r.Next(&f)) {
    if (f.number == kListEntry && f.wire == pb::kLen) out.push_back(f.bytes);
  }
  if (!r.error().empty()) return Error(r.error());
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);
  struct stat st {};
  std::string data;
  // The size from fstat only reserves space; reading goes on to the end of the file whatever the
  // size said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PosixError("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

struct Index {
  // codes keeps each entry's code as stored, repeats included, in file order; index maps the
  // upper-cased code to the entry's raw bytes.
  std::vector<std::string> codes;
  std::map<std::string, std::string_view, std::less<>> index;
};

Result<Index> BuildIndex(std::string_view data) {
  auto entries = ListEntries(data);
  if (!entries.ok()) return entries.error();
  Index ix;
  for (auto e : *entries) {
    auto code = EntryCode(e);
    if (!code.ok()) return code.error();
    ix.codes.push_back(*code);
    ix.index.emplace(CanonicalCode(*code), e);  // the first of repeated codes stays
  }
  return ix;
}

}  // namespace

std::string CIDR::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else {
    return "invalid";
  }
  return fmt::format("{}/{}", buf, prefix);
}

bool CIDR::Contains(std::string_view addr) const {
  // An address of the other family, or a prefix longer than the address, never matches.
  if (addr.size() != ip.size() || prefix > ip.size() * 8) return false;
  uint32_t full = prefix / 8;
  if (std::memcmp(addr.data(), ip.data(), full) != 0) return false;
  // Whole bytes are compared first, then the top bits of the next byte: prefix 20 compares two
  // bytes, then the third byte under mask 0xf0.
  uint32_t rest = prefix % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (uint8_t(addr[full]) & mask) == (uint8_t(ip[full]) & mask);
}

// Only ASCII a-z are changed; all other bytes stay as they are.
std::string CanonicalCode(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string EncodeGeoIPList(const std::vector<GeoIP>& list) {
  // entry and item are cleared and reused each time. Each item is nested as a length-delimited
  // field of its entry, and each entry is nested in out, code first.
  std::string out, entry, item;
  for (const auto& g : list) {
    entry.clear();
    pb::PutBytes(entry, kCode, g.country_code);
    for (const auto& c : g.cidr) {
      item.clear();
      pb::PutBytes(item, kCidrIP, c.ip);
      pb::PutUint(item, kCidrPrefix, c.prefix);
      pb::PutBytes(entry, kItems, item);
    }
    pb::PutBytes(out, kListEntry, entry);
  }
  return out;
}

std::string EncodeGeoSiteList(const std::vector<GeoSite>& list) {
  std::string out, entry, item;
  for (const auto& g : list) {
    entry.clear();
    pb::PutBytes(entry, kCode, g.country_code);
    for (const auto& d : g.domain) {
      item.clear();
      // PutUint leaves out a type of zero, so such an item carries only its value.
      pb::PutUint(item, kDomainType, static_cast<uint32_t>(d.type));
      pb::PutBytes(item, kDomainValue, d.value);
      pb::PutBytes(entry, kItems, item);
    }
    pb::PutBytes(out, kListEntry, entry);
  }
  return out;
}

// Decodes every entry and item at once, unlike GeoIPFile::Get, which decodes one code on demand.
Result<std::vector<GeoIP>> DecodeGeoIPList(std::string_view data) {
  auto entries = ListEntries(data);
  if (!entries.ok()) return entries.error();
  std::vector<GeoIP> out;
  for (auto e : *entries) {
    auto code = EntryCode(e);
    if (!code.ok()) return code.error();
    auto items = EntryItems<CIDR>(e, DecodeCIDR);
    if (!items.ok()) return Error::Wrap("geoip " + *code, items.error());
    out.push_back({std::move(*code), std::move(*items)});
  }
  return out;
}

Result<std::vector<GeoSite>> DecodeGeoSiteList(std::string_view data) {
  auto entries = ListEntries(data);
  if (!entries.ok()) return entries.error();
  std::vector<GeoSite> out;
  for (auto e : *entries) {
    auto code = EntryCode(e);
    if (!code.ok()) return code.error();
    auto items = EntryItems<Domain>(e, DecodeDomain);
    if (!items.ok()) return Error::Wrap("geosite " + *code, items.error());
    out.push_back({std::move(*code), std::move(*items)});
  }
  return out;
}

// The bytes are moved into shared storage before indexing, because the index holds views into
// them. Those views stay valid as long as data_ keeps the string alive.
Result<GeoIPFile> GeoIPFile::FromBytes(std::string data) {
  GeoIPFile f;
  f.data_ = std::make_shared<const std::string>(std::move(data));
  auto ix = BuildIndex(*f.data_);
  if (!ix.ok()) return Error::Wrap("geoip", ix.error());
  f.codes_ = std::move(ix->codes);
  f.index_ = std::move(ix->index);
  return f;
}

Result<GeoIPFile> GeoIPFile::Load(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  auto f = FromBytes(std::move(*data));
  if (!f.ok()) return Error::Wrap(path, f.error());
  return f;
}

// Returns a copy of the codes in their stored case and file order.
std::vector<std::string> GeoIPFile::Codes() const { return codes_; }

// Lookups ignore case, because both the index keys and the code asked for are upper-cased.
bool GeoIPFile::Has(std::string_view code) const {
  return index_.find(CanonicalCode(code)) != index_.end();
}

// Each call decodes the entry's items again; nothing is cached.
Result<std::vector<CIDR>> GeoIPFile::Get(std::string_view code) const {
  auto it = index_.find(CanonicalCode(code));
  if (it == index_.end()) return Errorf("code {} not found in geoip list", Quote(code));
  auto items = EntryItems<CIDR>(it->second, DecodeCIDR);
  if (!items.ok()) return Error::Wrap("geoip " + std::string(code), items.error());
  return items;
}

Result<GeoSiteFile> GeoSiteFile::FromBytes(std::string data) {
  GeoSiteFile f;
  f.data_ = std::make_shared<const std::string>(std::move(data));
  auto ix = BuildIndex(*f.data_);
  if (!ix.ok()) return Error::Wrap("geosite", ix.error());
  f.codes_ = std::move(ix->codes);
  f.index_ = std::move(ix->index);
  return f;
}

Result<GeoSiteFile> GeoSiteFile::Load(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  auto f = FromBytes(std::move(*data));
  if (!f.ok()) return Error::Wrap(path, f.error());
  return f;
}

std::vector<std::string> GeoSiteFile::Codes() const { return codes_; }

bool GeoSiteFile::Has(std::string_view code) const {
  return index_.find(CanonicalCode(code)) != index_.end();
}

Result<std::vector<Domain>> GeoSiteFile::Get(std::string_view code) const {
  auto it = index_.find(CanonicalCode(code));
  if (it == index_.end()) return Errorf("code {} not found in geosite list", Quote(code));
  auto items = EntryItems<Domain>(it->second, DecodeDomain);
  if (!items.ok()) return Error::Wrap("geosite " + std::string(code), items.error());
  return items;
}

}  // namespace orv::geodat
