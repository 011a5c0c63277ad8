// VLESS response headers and datagram framing from a server, fed in two slices.
#include <cstddef>
#include <cstdint>

#include "core/protocol/protocols.h"

// The input is split in half so the response header can straddle two Feed calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::core;
  auto d = vless::NewResponseDecoder();
  std::vector<uint8_t> out;
  size_t half = size / 2, used = 0;
  std::vector<uint8_t> buf(data, data + half);
  if (d->Feed(buf, &used, out) != ProtoParse::kBad) {
    // The bytes used by the first Feed are dropped and the second half is appended, as a stream
    // reader would do.
    buf.erase(buf.begin(), buf.begin() + long(used));
    buf.insert(buf.end(), data + half, data + size);
    d->Feed(buf, &used, out);
  }
  // The whole input is also parsed as a series of length-prefixed datagrams.
  std::span<const uint8_t> in(data, size);
  size_t off = 0;
  while (vless::ParsePacket(in, &off, &used) == ProtoParse::kOk) in = in.subspan(used);
  return 0;
}
