// Parse then Marshal must not crash; marshalled text must parse back, and after one round
// (invalid UTF-8 becomes the escape \ufffd, which then reads as the character) the text is
// stable.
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
  std::string twice = orv::jsonx::Marshal(*back);
  auto again = orv::jsonx::Parse(twice);
  if (!again.ok() || orv::jsonx::Marshal(*again) != twice) std::abort();
  (void)orv::jsonx::Clone(*v);
  return 0;
}
