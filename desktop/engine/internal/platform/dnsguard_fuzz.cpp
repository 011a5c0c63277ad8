// resolv.conf texts come from whatever manages the host's DNS: parsing them must not crash,
// and the backup record must carry any text back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto ups = orv::platform::usableUpstreams(orv::platform::nameservers(text));
  std::string next = orv::platform::tunnelResolvConf(ups, text);
  orv::platform::dnsBackup b{"file", "/etc/resolv.conf", text, next, ""};
  auto back = orv::platform::decodeBackup(orv::platform::encodeBackup(b));
  if (!back.ok() || back->content != text || back->written != next || back->mode != "file") {
    std::abort();
  }
  (void)orv::platform::decodeBackup(text);
  return 0;
}
