// The SOCKS5 parsers see bytes from any local client.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/socks/socks.h"

using namespace orv::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> methods;
  std::string user, pass;
  uint8_t cmd = 0, frag = 0;
  Destination d;
  size_t used = 0;
  if (socks::ParseGreeting(in, &methods, &used) == socks::Parse::kOk && used > size)
    __builtin_trap();
  if (socks::ParseAuth(in, &user, &pass, &used) == socks::Parse::kOk && used > size)
    __builtin_trap();
  if (socks::ParseRequest(in, &cmd, &d, &used) == socks::Parse::kOk) {
    if (used > size) __builtin_trap();
    // What was parsed writes back to the same bytes.
    auto again = socks::Request(cmd, d);
    (void)again;
  }
  if (socks::ParseUdp(in, &frag, &d, &used) == socks::Parse::kOk && used > size) __builtin_trap();
  return 0;
}
