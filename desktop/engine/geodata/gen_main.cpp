// Build tool: writes geoip.dat and geosite.dat from the Debian geoip database and the domain
// list source. Usage: orv_geodata_gen GEOIP GEOIP6 SITES OUT_GEOIP OUT_GEOSITE
#include <cstdio>
#include <fstream>
#include <sstream>

#include "geodata/gen.h"
#include "settings/settings.h"

namespace {

orv::Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orv::Errorf("cannot open {}", path);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

int Fail(const orv::Error& e) {
  std::fprintf(stderr, "orv_geodata_gen: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s GEOIP GEOIP6 SITES OUT_GEOIP OUT_GEOSITE\n", argv[0]);
    return 2;
  }
  auto v4 = ReadFile(argv[1]);
  if (!v4.ok()) return Fail(v4.error());
  auto v6 = ReadFile(argv[2]);
  if (!v6.ok()) return Fail(v6.error());
  auto sites_text = ReadFile(argv[3]);
  if (!sites_text.ok()) return Fail(sites_text.error());

  auto ips = geodat::gen::BuildGeoIP(*v4, *v6);
  if (!ips.ok()) return Fail(ips.error());
  auto sites = geodat::gen::ParseSites(*sites_text);
  if (!sites.ok()) return Fail(Error::Wrap(argv[3], sites.error()));

  // Installed files are read by everyone; written atomically so a broken build leaves none.
  if (auto st = settings::WriteFileAtomic(argv[4], geodat::EncodeGeoIPList(*ips), 0644); !st.ok()) {
    return Fail(st.error());
  }
  if (auto st = settings::WriteFileAtomic(argv[5], geodat::EncodeGeoSiteList(*sites), 0644);
      !st.ok()) {
    return Fail(st.error());
  }
  return 0;
}
