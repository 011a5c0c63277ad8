// Configuration loading must never crash on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = orv::core::LoadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)c;
  return 0;
}
