// The engine's one HTTP client, on libcurl: a GET directly (every socket passes a control hook
// before connect, names go through a given resolver) or through a local SOCKS5 inbound; TLS
// verified, body and time limits, redirects followed by hand; or only the connection, for a
// request written by hand. Blocking; callable from any thread (each call has its own handle).
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orv::httpc {

using Duration = std::chrono::milliseconds;

// How direct connections leave the machine.
struct DirectNet {
  // Runs on every socket before it connects; an error fails that connect.
  std::function<Status(std::string_view network, std::string_view address, int fd)> control;
  // Name resolution (IP literals back); unset: libcurl's own resolver.
  std::function<Result<std::vector<std::string>>(std::string_view host, Duration limit)> lookup;
};

// A local SOCKS5 inbound on 127.0.0.1; user and password sent only when user is set.
struct Socks5 {
  int port = 0;
  std::string user;
  std::string pass;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  Duration connect_limit{15000};                             // TCP connect and TLS handshake
  Duration header_limit{15000};                              // until the response headers arrived
  Duration total_limit{30000};  // the whole request, redirects and body included
  size_t max_body = 8 << 20;    // reading stops there: a longer body is cut, without an error
  int max_redirects = 10;
  bool http2 = true;            // offered over TLS
  DirectNet direct;             // used when socks is empty
  std::optional<Socks5> socks;  // names resolved by the proxy
  std::string ca_file;          // trust anchors; empty: the system's
  // Every redirect target passes this before it is followed; its error ends the request
  // (unchanged, with the kind kRefusedKind added). Empty: every http(s) target is followed.
  std::function<Status(const std::string& url)> check_redirect;
  // When set: the status of an answer whose headers came but whose body failed.
  int* status_seen = nullptr;
};

// The kind of the error of a redirect that check_redirect refused.
inline constexpr std::string_view kRefusedKind = "redirect-refused";

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
  bool truncated = false;  // the body was cut at max_body
};

// Errors carry the kinds of base/neterr.h and never the URL.
Result<Response> Fetch(const Request& req);

// An absolute http(s) URL that Fetch and Open take.
bool Fetchable(std::string_view url);

struct Session;

// A connection to the URL's host and port made as Fetch makes one (proxy, TLS with its
// verification, trust anchors, connect limit), for a caller that speaks on it by hand. Closed
// when it goes.
class Conn {
 public:
  explicit Conn(std::unique_ptr<Session> s);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();
  Status Send(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Bytes read into buf, 0 at the end of the stream.
  Result<size_t> Recv(char* buf, size_t len, std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<Session> s_;
};

// The request's headers and redirect settings play no part; total_limit bounds the connect.
Result<Conn> Open(const Request& req);

// Where requests without a ca_file of their own get their trust anchors: the store the process
// shares with its other TLS clients, asked for only when a request goes to an https URL. Unset:
// the system's bundle, read by this client once.
void SetSystemRoots(std::function<std::shared_ptr<X509_STORE>()> roots);

// "x-hwid" -> "X-Hwid"; names with characters outside the token set stay as they are.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace orv::httpc
