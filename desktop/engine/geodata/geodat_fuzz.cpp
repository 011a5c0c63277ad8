// Decoding arbitrary bytes must fail cleanly, and what decodes must encode and decode again
// to the same lists.
#include <cstdlib>

#include "geodata/geodat.h"

// Runs each input through both list decoders and both file loaders. A GeoIP list that decodes is
// encoded and decoded again and must match code for code and range for range; a GeoSite list need
// only keep its entry count. Every listed code of a loaded file is fetched, so each entry gets
// decoded on demand. Any mismatch aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::geodat;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ip = DecodeGeoIPList(in); ip.ok()) {
    auto again = DecodeGeoIPList(EncodeGeoIPList(*ip));
    if (!again.ok() || again->size() != ip->size()) std::abort();
    for (size_t i = 0; i < ip->size(); ++i) {
      if ((*again)[i].country_code != (*ip)[i].country_code || (*again)[i].cidr != (*ip)[i].cidr) {
        std::abort();
      }
    }
  }
  if (auto site = DecodeGeoSiteList(in); site.ok()) {
    auto again = DecodeGeoSiteList(EncodeGeoSiteList(*site));
    if (!again.ok() || again->size() != site->size()) std::abort();
  }
  if (auto f = GeoIPFile::FromBytes(std::string(in)); f.ok()) {
    for (const auto& c : f->Codes()) (void)f->Get(c);
  }
  if (auto f = GeoSiteFile::FromBytes(std::string(in)); f.ok()) {
    for (const auto& c : f->Codes()) (void)f->Get(c);
  }
  return 0;
}
