// The "streamSettings" of the proxy protocols' outbounds: what carries a protocol's bytes to
// its server (tcp/raw, ws, httpupgrade, grpc, xhttp) and how they are secured (none, tls,
// reality). Parsing
// refuses what the core cannot do; Dial runs on the calling coroutine's executor.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/net.h"
#include "core/transport/reality/reality.h"
#include "jsonx/jsonx.h"

namespace orv::core {

class Instance;

struct TlsConfig {
  std::string server_name;  // empty: the server's address
  std::vector<std::string> alpn;
  bool allow_insecure = false;
  std::vector<std::array<uint8_t, 32>> pinned_chain_sha256;
  // Empty: libssl's own hello. Otherwise the browser shape of our TLS 1.3 client.
  std::string fingerprint;
};

struct StreamConfig {
  // "tcp", "ws", "httpupgrade", "grpc", "xhttp" ("raw" is read as "tcp", "splithttp" as
  // "xhttp")
  std::string network = "tcp";
  std::string security = "none";  // "none", "tls", "reality"
  TlsConfig tls;
  reality::Config reality;
  // ws and httpupgrade
  std::string path = "/";
  std::string host;  // empty: the TLS name or the server's address
  std::vector<std::pair<std::string, std::string>> headers;
  int early_data = 0;  // from "?ed=N" on a ws path; the bytes then go in the first frames
  // grpc
  std::string service_name;
  bool multi_mode = false;
  std::string authority, user_agent;
  // HTTP/2 pings (grpc and xhttp): after this long without a frame from the server, and how
  // long one may go unanswered before the connection is dropped.
  std::chrono::seconds idle_timeout{30}, health_check_timeout{15};
  // xhttp (path, host and headers above)
  std::string mode = "auto";
  int padding_min = 100, padding_max = 1000;
  bool no_grpc_header = false;
  size_t max_post_bytes = 1000000;
  int min_post_interval_ms = 30;
};

// Reads "streamSettings" (may be null) of an outbound at path; sockopt is left to the
// loader of the outbound's common members.
Result<StreamConfig> ParseStreamConfig(const jsonx::Object& st, const std::string& path);

// The chain hash that pins compare against: SHA-256 over the certificates as the server sent
// them, each step hashing the previous value with the next certificate's SHA-256.
std::array<uint8_t, 32> ChainHash(const std::vector<std::vector<uint8_t>>& der_chain);

// Kind of the errors of a tunnel that reached its server but failed above TCP: TLS or REALITY,
// the negotiated protocol, the HTTP upgrade.
inline constexpr const char* kHandshakeFailed = "transport.handshake";

// The ALPN list a TLS dial of this transport offers: ws and httpupgrade only "http/1.1", gRPC
// "h2" first, xhttp what is configured of "h2" and "http/1.1" (both when nothing is).
std::vector<std::string> OfferedAlpn(const StreamConfig& sc);

// TCP, then the configured security within limit; TLS offers alpn, through the browser-shaped
// client when a fingerprint is set (libssl for a server that speaks only TLS 1.2).
struct SecureConn {
  StreamPtr stream;
  std::string alpn;  // what the server chose, "" for none
  std::string name;  // the server's name: the TLS or REALITY name, else its address
};
asio::awaitable<Result<SecureConn>> DialSecure(Instance* inst, const Destination& server,
                                               const StreamConfig& sc, const SockoptConfig& so,
                                               std::chrono::milliseconds limit,
                                               const std::vector<std::string>& alpn);

// A stream to the server through the transport, ready for the protocol's first bytes.
asio::awaitable<Result<StreamPtr>> DialStream(Instance* inst, const Destination& server,
                                              const StreamConfig& sc, const SockoptConfig& so,
                                              std::chrono::milliseconds limit);

}  // namespace orv::core
