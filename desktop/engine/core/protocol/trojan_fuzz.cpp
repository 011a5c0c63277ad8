// Trojan datagrams from a server.
#include <cstddef>
#include <cstdint>

#include "core/protocol/protocols.h"

// The fuzzer walks the input as back-to-back datagrams until the first non-kOk result. HostPort is
// exercised on every parsed address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::core;
  std::span<const uint8_t> in(data, size);
  Destination from;
  size_t off = 0, used = 0;
  while (trojan::ParseUdpPacket(in, &from, &off, &used) == ProtoParse::kOk) {
    (void)from.HostPort();
    in = in.subspan(used);
  }
  return 0;
}
