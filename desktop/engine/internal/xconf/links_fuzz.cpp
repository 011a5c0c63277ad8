// parseLink never crashes, and a parsed port is always 1..65535; the builders accept whatever
// parseLink accepts.
#include <cstdint>
#include <cstdlib>

#include "xconf/errors.h"
#include "xconf/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto l = orv::xconf::parseLink(in);
  (void)orv::xconf::ServerName(in);
  (void)orv::xconf::unescape(in);
  (void)orv::xconf::URLHost(in);
  (void)orv::xconf::ScrubAddresses(in);
  if (!l.ok()) return 0;
  if (l->port < 1 || l->port > 65535 || l->host.empty()) std::abort();
  auto cfg = orv::xconf::BuildLinkConfig(in);
  if (orv::xconf::isShareLink(in) && !cfg.ok()) std::abort();
  auto out = orv::xconf::buildStreamSettings(l->query, l->host);
  if (!out) std::abort();
  return 0;
}
