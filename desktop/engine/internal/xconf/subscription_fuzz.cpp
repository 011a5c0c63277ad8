// Any body either fails or yields a non-empty list whose every entry has an "outbounds" array.
#include <cstdint>
#include <cstdlib>

#include "xconf/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = orv::xconf::ParseSubscription(in);
  if (!r.ok()) return 0;
  if (!*r || (*r)->empty()) std::abort();
  for (const auto& v : **r) {
    if (!orv::jsonx::GetArr(orv::jsonx::Obj(v), "outbounds")) std::abort();
  }
  (void)orv::jsonx::Marshal(*r);
  return 0;
}
