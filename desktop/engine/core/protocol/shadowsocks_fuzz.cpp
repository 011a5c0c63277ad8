// Shadowsocks chunk streams and datagrams from a server. The first byte picks the cipher; the
// input is also sealed properly once so that the decoder's later states are reached.
#include <cstddef>
#include <cstdint>

#include "core/protocol/protocols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::core;
  if (size < 1) return 0;
  auto kind = static_cast<pcrypto::AeadKind>(data[0] % 3);
  auto key = shadowsocks::MasterKey(kind, "fuzz");
  std::span<const uint8_t> in(data + 1, size - 1);
  {
    auto d = shadowsocks::NewDecoder(kind, key);
    std::vector<uint8_t> out;
    size_t used = 0;
    d->Feed(in, &used, out);
  }
  {
    // A valid stream followed by the fuzz bytes.
    auto e = shadowsocks::NewEncoder(kind, key);
    std::vector<uint8_t> wire;
    e->Encode(in.first(std::min<size_t>(in.size(), 64)), wire);
    wire.insert(wire.end(), in.begin(), in.end());
    auto d = shadowsocks::NewDecoder(kind, key);
    std::vector<uint8_t> out;
    size_t used = 0;
    d->Feed(wire, &used, out);
  }
  shadowsocks::OpenPacket(kind, key, in);
  return 0;
}
