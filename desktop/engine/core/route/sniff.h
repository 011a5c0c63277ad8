// Protocol sniffers over the first bytes a client sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orv::core {

enum class SniffStatus { kFound, kNeedMore, kNotThis };

struct Sniffed {
  std::string protocol;  // "tls", "http"
  std::string domain;    // lower case, may be empty (TLS without a server name)
};

// A TLS ClientHello's server name.
SniffStatus SniffTls(std::span<const uint8_t> data, Sniffed* out);
// An HTTP/1.x request's Host header (port removed).
SniffStatus SniffHttp(std::span<const uint8_t> data, Sniffed* out);
// Both, in that order.
SniffStatus Sniff(std::span<const uint8_t> data, Sniffed* out);

}  // namespace orv::core
