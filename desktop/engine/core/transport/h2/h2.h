// An HTTP/2 client connection (nghttp2) over any byte stream: TLS that chose "h2", or a
// cleartext stream spoken to with prior knowledge. One connection carries many requests; each
// request is a Stream whose writes are the request body and whose reads are the response body.
// Any thread may use a connection and its request streams; the session is guarded by one
// mutex and its I/O runs on the connection's own strand. The connection owns the inner stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/net.h"

namespace orv::core::h2 {

struct Request {
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool has_body = true;  // false: the request ends with its headers
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;   // lower-case names
  std::vector<std::pair<std::string, std::string>> trailers;  // lower-case names
  std::string Header(std::string_view name) const;            // "" when absent
  std::string Trailer(std::string_view name) const;
};

class RequestStream;
class Session;

class Connection;

struct Options {
  // The connection ends after this long without requests.
  std::chrono::milliseconds idle_close = std::chrono::seconds(60);
  // A ping goes out after this long without a frame from the server; the connection is
  // dropped when ping_timeout passes without its answer (a server that stopped answering).
  std::chrono::milliseconds ping_after = std::chrono::seconds(30);
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(15);
  // Where a request the server refused unseen (above its GOAWAY's last stream id, reset with
  // REFUSED_STREAM, or never sent before the connection ended) is sent again: a connection
  // other than this one. Without it such a request fails.
  std::function<asio::awaitable<Result<std::shared_ptr<Connection>>>()> successor;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Speaks HTTP/2 over inner from now on; on_close runs once when the connection ends, on
  // any thread.
  static std::shared_ptr<Connection> Start(StreamPtr inner, Options o,
                                           std::function<void()> on_close = nullptr);
  static std::shared_ptr<Connection> Start(
      StreamPtr inner, std::chrono::seconds idle_close = std::chrono::seconds(60),
      std::function<void()> on_close = nullptr) {
    Options o;
    o.idle_close = idle_close;
    return Start(std::move(inner), o, std::move(on_close));
  }
  ~Connection();
  // A new request; fails when the connection is closed or has been told GOAWAY.
  Result<std::shared_ptr<RequestStream>> Open(const Request& req);
  // False once the connection cannot take another request.
  bool Usable() const;
  size_t ActiveStreams() const;
  // Pings sent and pings the server answered.
  uint64_t PingsSent() const;
  uint64_t PingsAnswered() const;
  // Why the connection ended ("" while it lives).
  std::string Reason() const;
  // Ends every request and the inner stream.
  void Close();

 private:
  friend class RequestStream;
  Connection() = default;
  std::shared_ptr<Session> s_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// One request. Reads wait for the response head; a status other than 2xx, a reset or a
// closed connection end the read with an error (Error() tells which). ShutdownWrite ends the
// request body; Close resets the stream. A request the server refused before it saw it is
// sent again, with the body written so far, on the connection's successor; the body is kept
// for that until the server first answers on the stream (up to a bound).
class RequestStream : public Stream {
 public:
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override;
  void ShutdownWrite() override;
  void Close() override;
  // The response head: waits for it (or for the end of the stream).
  asio::awaitable<Result<Response>> Head();
  // The response with its trailers once the body has been read to its end.
  Response Final() const;
  std::string Error() const;
  // True when the request failed because its connection ended or the server refused it and
  // it could not be sent again: the tunnel was lost with the connection, not by its peer.
  bool LostWithConnection() const;
  // How many times the request was sent again on a fresh connection.
  int Resent() const;
  ~RequestStream() override;

 private:
  friend class Session;
  friend class Connection;
  struct State;
  struct Binding;
  std::shared_ptr<Binding> b_;
};

}  // namespace orv::core::h2
