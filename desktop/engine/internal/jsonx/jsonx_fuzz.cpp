// Parse then Marshal must not crash, and a marshalled tree must parse back to the same text.
#include <cstdint>
#include <cstdlib>

#include "jsonx/jsonx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = orv::jsonx::Parse(in);
  if (!v.ok()) return 0;
  std::string once = orv::jsonx::Marshal(*v);
  auto back = orv::jsonx::Parse(once);
  if (!back.ok()) std::abort();
  if (orv::jsonx::Marshal(*back) != once) std::abort();
  (void)orv::jsonx::Clone(*v);
  return 0;
}
