// The "xhttp" transport: a tunnel carried by ordinary HTTP requests. "stream-one" is one POST
// whose request and response bodies carry the two directions; "stream-up" is a GET for the
// download and one streaming POST for the upload; "packet-up" is a GET for the download and a
// numbered POST for each piece of the upload. The requests of one tunnel share a session id in
// their path. HTTP/2 multiplexes them on one connection; HTTP/1.1 uses a connection each.
// Streams may be used from any thread, one reader and one writer at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/net.h"
#include "core/transport/h2/h2.h"

namespace orv::core::xhttp {

struct Settings {
  std::string path = "/";
  std::string host;           // empty: the TLS name or the server's address
  std::string mode = "auto";  // "auto", "packet-up", "stream-up", "stream-one"
  std::vector<std::pair<std::string, std::string>> headers;
  int padding_min = 100, padding_max = 1000;  // "xPaddingBytes"
  bool no_grpc_header = false;
  size_t max_post_bytes = 1000000;  // "scMaxEachPostBytes"
  int min_post_interval_ms = 30;    // "scMinPostsIntervalMs"
};

// The mode "auto" stands for: "stream-one" under REALITY, "packet-up" otherwise.
std::string ResolveMode(const std::string& mode, bool reality);

// The path with a leading and a trailing "/", and its query apart ("" when none).
std::pair<std::string, std::string> SplitPath(const std::string& path);

// How the tunnel reaches the server.
struct Carrier {
  bool tls = false;
  bool h2 = false;  // HTTP/2 on one shared connection, else HTTP/1.1
  std::string authority;
  // HTTP/2: a connection to put requests on.
  std::function<asio::awaitable<Result<h2::ConnectionPtr>>()> h2_connection;
  // HTTP/1.1: a fresh connection (TLS done when configured) for one request.
  std::function<asio::awaitable<Result<StreamPtr>>()> dial;
};

asio::awaitable<Result<StreamPtr>> Open(Carrier c, Settings s, bool reality);

// One HTTP/1.1 request on its own connection, exposed for tests. body: -1 for a chunked
// streaming body, otherwise its length (0: none). Reads give the response body (chunked,
// sized or until the connection ends) after a 2xx head.
class H1Call : public Stream {
 public:
  static asio::awaitable<Result<std::shared_ptr<H1Call>>> Start(
      StreamPtr conn, const std::string& method, const std::string& target, const std::string& host,
      const std::vector<std::pair<std::string, std::string>>& headers, int64_t body);
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override;
  void ShutdownWrite() override;
  void Close() override { conn_->Close(); }
  // Waits for the response head; its status.
  asio::awaitable<Result<int>> Status();
  // True after the whole response body has been read.
  bool Done() const { return done_; }
  StreamPtr connection() const { return conn_; }

 private:
  asio::awaitable<bool> Fill(error_code& ec);
  StreamPtr conn_;
  asio::any_io_executor ex_;  // the executor of the task that started the call
  bool chunked_up_ = false, up_ended_ = false;
  int status_ = 0;
  std::string error_;
  std::vector<uint8_t> in_;  // read, not yet used
  size_t in_off_ = 0;
  enum class Body { kLength, kChunked, kClose } body_ = Body::kClose;
  uint64_t left_ = 0;  // of the body (kLength) or of the current chunk (kChunked)
  bool in_chunk_ = false, done_ = false;
};

}  // namespace orv::core::xhttp
