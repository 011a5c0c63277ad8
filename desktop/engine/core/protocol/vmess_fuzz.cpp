// VMess response headers and body chunks from a server.
#include <cstddef>
#include <cstdint>

#include "core/protocol/protocols.h"

// The fixed key, IV and response auth make runs repeatable. Bytes must open the header AEAD under
// them to reach the chunk parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::core;
  vmess::Session s;
  for (size_t i = 0; i < 16; ++i) s.body_key[i] = uint8_t(i), s.body_iv[i] = uint8_t(i * 3);
  s.response_auth = 7;
  static const char* kSec[] = {"aes-128-gcm", "chacha20-poly1305", "none"};
  // The first byte picks the body security, and the remaining bytes are fed to the decoder in one
  // call.
  s.security = size > 0 ? kSec[data[0] % 3] : kSec[0];
  auto d = vmess::NewResponseDecoder(s);
  std::vector<uint8_t> out;
  size_t used = 0;
  std::span<const uint8_t> in(data, size);
  if (!in.empty()) in = in.subspan(1);
  d->Feed(in, &used, out);
  return 0;
}
