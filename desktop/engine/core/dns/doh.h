// DNS over HTTPS (RFC 8484) on an HTTP/2 connection: one POST of the query as
// "application/dns-message" per exchange. Any thread; the connection may carry others.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/transport/h2/h2.h"

namespace orv::core {

// "https://host[:port][/path]" split into its parts; the path defaults to "/dns-query".
struct DohUrl {
  std::string host;       // without brackets
  std::string authority;  // as written: "host[:port]"
  uint16_t port = 443;
  std::string path = "/dns-query";
};
Result<DohUrl> ParseDohUrl(std::string_view url);

// One exchange within limit (the request alone is reset when it runs out).
asio::awaitable<Result<std::vector<uint8_t>>> DohExchange(
    const h2::ConnectionPtr& c, const DohUrl& u, const std::vector<uint8_t>& query,
    std::chrono::steady_clock::duration limit);

}  // namespace orv::core
