// Helpers for the tests of the HTTP/2 transports: running a coroutine to its end, a cleartext
// HTTP/2 connection and an echo check over a stream. Test code only.
#pragma once

#include <fmt/format.h>

#include <future>

#include "core/core.h"
#include "core/transport/h2/h2.h"
#include "core/util.h"

namespace orv::core {

// Runs a coroutine on the core's pool and waits for it (at most 60 s).
template <class T>
inline T RunOn(std::function<asio::awaitable<T>()> fn) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(PoolExecutor(), std::move(fn), [&p](std::exception_ptr e, T v) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        v = T(x.what());
      }
    }
    p.set_value(std::move(v));
  });
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return f.get();
}

inline asio::awaitable<Result<h2::ConnectionPtr>> DialH2c(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  error_code ec;
  co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Errorf("connect: {}", ec.message());
  co_return h2::Connection::Start(std::make_shared<TcpStream>(std::move(s)));
}

// Writes n patterned bytes in pieces while reading the echo; "" when all came back intact.
// clean_end: the stream must then end with eof.
inline asio::awaitable<std::string> EchoThrough(StreamPtr s, size_t n, uint8_t seed,
                                                bool clean_end = true) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = [s, n, seed]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(i * 13 + seed);
    error_code ec;
    for (size_t off = 0; off < n && !ec; off += 5000)
      co_await s->WriteAll(asio::buffer(buf.data() + off, std::min<size_t>(5000, n - off)), ec);
    s->ShutdownWrite();
  };
  Spawn(ex, writer);
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  error_code ec;
  Deadline dl(ex, std::chrono::seconds(20), [s] { s->Close(); });
  while (got.size() < n) {
    size_t k = co_await s->ReadSome(asio::buffer(buf), ec);
    if (ec) break;
    got.insert(got.end(), buf, buf + k);
  }
  if (got.size() != n)
    co_return fmt::format("echo gave {} of {} bytes ({})", got.size(), n, ec.message());
  for (size_t i = 0; i < n; ++i)
    if (got[i] != uint8_t(i * 13 + seed)) co_return fmt::format("echo differs at {}", i);
  if (!clean_end) co_return "";
  // The call then ends cleanly.
  co_await s->ReadSome(asio::buffer(buf), ec);
  if (ec != asio::error::eof) co_return "the call did not end cleanly: " + ec.message();
  co_return "";
}

}  // namespace orv::core
