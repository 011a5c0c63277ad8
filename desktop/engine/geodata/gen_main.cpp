// Build tool: writes geoip.dat and geosite.dat from the Debian geoip database and the domain
// list source. Usage: orv_geodata_gen GEOIP GEOIP6 SITES OUT_GEOIP OUT_GEOSITE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "geodata/gen.h"

namespace {

orv::Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orv::Errorf("cannot open {}", path);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

// Written beside the target and renamed over it, so that a failed run leaves no partial file.
orv::Status WriteFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return orv::PosixError("open " + tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return orv::PosixError("write " + tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  // Installed files are read by everyone.
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return orv::PosixError("close " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return orv::PosixError("rename " + tmp, err);
  }
  return orv::OkStatus();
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

  if (auto st = WriteFile(argv[4], geodat::EncodeGeoIPList(*ips)); !st.ok())
    return Fail(st.error());
  if (auto st = WriteFile(argv[5], geodat::EncodeGeoSiteList(*sites)); !st.ok()) {
    return Fail(st.error());
  }
  return 0;
}
