// Small network operations around the proxy core: direct TCP pings (through Dialer), free
// local ports, waiting for an inbound to listen, and HTTP(S) through a core's local SOCKS
// inbound for latency, throughput and downloads, on the engine's one HTTP client (httpc). No
// shared state besides the check endpoint setting; every function may run on many threads at
// once and blocks its caller.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpc/httpc.h"
#include "xcore/xcore.h"

namespace orv::xcore {

using Millis = std::chrono::milliseconds;

// Direct TCP connect time to host:port in whole milliseconds (at least 1), or -1.
int TCPPing(std::string_view host, int port, Millis limit);

// n distinct TCP ports on 127.0.0.1 that were free a moment ago (not reserved).
Result<std::vector<int>> FreePorts(int n);

// True when 127.0.0.1:port accepted a connection before the limit ran out.
bool AwaitPort(int port, Millis limit);

// The public HTTPS host that answers "/generate_204" with 204: connect target, TLS server name
// and "Host". The port and trust anchors are there for tests.
struct CheckEndpoint {
  std::string host = "connectivitycheck.gstatic.com";
  int port = 443;
  std::string
      ca_file;  // trust anchors of every TLS connection through an inbound; empty: the system's
};
void SetCheckEndpoint(CheckEndpoint ep);
CheckEndpoint GetCheckEndpoint();

// The client every request through a local inbound starts from: SOCKS5 to 127.0.0.1:Port,
// user and password only when User is set, names resolved by the proxy, the limit as the
// connect, TLS handshake, header and whole-request limit, the check endpoint's trust anchors.
Result<httpc::Request> socksClient(const Socks& s, Millis limit);

// One connectivity check through a proxy core: (ms, "") or (-1, short error text).
std::pair<int, std::string> ProbeLatency(const Socks& s, Millis limit);

// True when at least n body bytes of url arrived through the inbound within the limit.
bool DownloadViaSocks(const Socks& s, const std::string& url, int64_t n, Millis limit);

// A GET through the inbound. status 0 with an error when no answer came; a read failure keeps
// the status with an empty body. Bodies are cut at 8 MiB. No error text holds the URL.
struct SocksFetch {
  int status = 0;
  std::string body;
  std::optional<Error> err;
};
SocksFetch FetchViaSocks(const Socks& s, const std::string& url,
                         const std::map<std::string, std::string>& headers, Millis limit);

// "таймаут %d мс" when the error is a timeout, else its own text.
std::string shortErr(const Error& err, Millis limit);

}  // namespace orv::xcore
