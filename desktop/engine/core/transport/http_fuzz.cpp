// Upgrade answers (ws and httpupgrade) from a server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transport/httpupgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::core::HttpHead h;
  size_t used = 0;
  orv::core::ParseResponseHead(std::string_view(reinterpret_cast<const char*>(data), size), &h,
                               &used);
  return 0;
}
