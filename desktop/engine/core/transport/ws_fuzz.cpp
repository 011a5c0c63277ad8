// WebSocket frame headers from a server.
#include <cstddef>
#include <cstdint>

#include "core/transport/ws.h"

// Runs arbitrary bytes through ParseFrameHeader frame after frame, skipping each header and
// whatever of its payload remains, until a parse stops succeeding or the input is used up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::core::ws::FrameHeader h;
  std::span<const uint8_t> in(data, size);
  while (orv::core::ws::ParseFrameHeader(in, &h) == orv::core::ws::FrameParse::kOk) {
    size_t skip = h.header_size + size_t(std::min<uint64_t>(h.length, in.size()));
    if (skip >= in.size()) break;
    in = in.subspan(skip);
  }
  return 0;
}
