// The sniffers read the first bytes of every sniffed connection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/route/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::core::Sniffed s;
  orv::core::Sniff(std::span<const uint8_t>(data, size), &s);
  if (s.domain.size() > 253) __builtin_trap();
  return 0;
}
