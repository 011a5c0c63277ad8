// The xhttp transport against a test server built on Python's h2 (core/testing/xhttp_server.py,
// written from the transport's public description), in every mode over HTTP/1.1 and over
// cleartext HTTP/2. These rows check that our client and that description agree.
#include "core/transport/xhttp/xhttp.h"

#include <gtest/gtest.h>

#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

TEST(XhttpMode, AutoAndPaths) {
  EXPECT_EQ(xhttp::ResolveMode("auto", false), "packet-up");
  EXPECT_EQ(xhttp::ResolveMode("", false), "packet-up");
  EXPECT_EQ(xhttp::ResolveMode("auto", true), "stream-one");
  EXPECT_EQ(xhttp::ResolveMode("stream-up", true), "stream-up");
  struct {
    std::string in, path, query;
  } cases[] = {
      {"/", "/", ""},
      {"", "/", ""},
      {"/x", "/x/", ""},
      {"x/y/", "/x/y/", ""},
      {"/x?ed=1", "/x/", "ed=1"},
  };
  for (const auto& c : cases) {
    auto [p, q] = xhttp::SplitPath(c.in);
    EXPECT_EQ(p, c.path) << c.in;
    EXPECT_EQ(q, c.query) << c.in;
  }
}

bool HaveH2() { return std::system("/usr/bin/python3 -c 'import h2' >/dev/null 2>&1") == 0; }

struct XServer {
  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
  XServer() {
    port = FreePort();
    proc = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3",
                                 ORV_SOURCE_DIR "/desktop/engine/core/testing/xhttp_server.py",
                                 std::to_string(port), "/tun", "echo"},
        dir.path() + "/server.log");
    if (!WaitPort(port)) port = 0;
  }
  std::string log() const { return ReadFile(dir.path() + "/server.log"); }
};

xhttp::Carrier Plain(uint16_t port, bool h2) {
  xhttp::Carrier c;
  c.h2 = h2;
  c.authority = fmt::format("127.0.0.1:{}", port);
  c.dial = [port]() -> asio::awaitable<Result<StreamPtr>> {
    auto s = co_await DialLoopback(port);
    if (!s.ok()) co_return s.error();
    co_return StreamPtr(*s);
  };
  auto conn = std::make_shared<h2::ConnectionPtr>();
  c.h2_connection = [port, conn]() -> asio::awaitable<Result<h2::ConnectionPtr>> {
    if (*conn && (*conn)->Usable()) co_return *conn;
    auto r = co_await DialH2c(port);
    if (r.ok()) *conn = *r;
    co_return r;
  };
  return c;
}

TEST(XhttpEcho, EveryModeOverBothVersions) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  XServer srv;
  ASSERT_NE(srv.port, 0) << srv.log();
  for (bool h2 : {false, true}) {
    for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
      std::string r = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
        xhttp::Settings s;
        s.path = "/tun";
        s.mode = mode;
        s.max_post_bytes = 50000;  // several POSTs for the larger transfer
        s.min_post_interval_ms = 5;
        auto st = co_await xhttp::Open(Plain(srv.port, h2), s, false);
        if (!st.ok()) co_return st.error().message();
        // stream modes end with the upload; packet-up has no end of upload, so only the bytes
        // are compared there
        co_return co_await EchoThrough(*st, 300000, 3, std::string(mode) != "packet-up");
      });
      EXPECT_EQ(r, "") << mode << (h2 ? " h2" : " http/1.1") << "\n" << srv.log();
    }
  }
}

// Many tunnels at once on one shared HTTP/2 connection, round after round, some of them dropped
// as soon as their upload has ended, so that new sessions start while the requests of earlier
// ones are still being torn down.
TEST(XhttpEcho, ManySessionsShareOneConnection) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  XServer srv;
  ASSERT_NE(srv.port, 0) << srv.log();
  // One connection dialled up front, so every session really shares it.
  h2::ConnectionPtr shared;
  std::string dialled = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
    auto c = co_await DialH2c(srv.port);
    if (!c.ok()) co_return c.error().message();
    shared = *c;
    co_return "";
  });
  ASSERT_EQ(dialled, "");
  xhttp::Carrier carrier = Plain(srv.port, true);
  carrier.h2_connection = [conn = shared]() -> asio::awaitable<Result<h2::ConnectionPtr>> {
    co_return conn;
  };
  constexpr int kSessions = 24, kRounds = 4;
  for (const char* mode : {"stream-up", "stream-one"}) {
    for (int round = 0; round < kRounds; ++round) {
      std::string r = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto results = std::make_shared<std::vector<std::string>>(kSessions, "no result");
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kSessions; ++i) {
          Spawn(NewStrand(), [=, &carrier]() -> asio::awaitable<void> {
            xhttp::Settings s;
            s.path = "/tun";
            s.mode = mode;
            auto st = co_await xhttp::Open(carrier, s, false);
            std::string e;
            if (!st.ok()) {
              e = st.error().message();
            } else if (i % 2 == 1) {
              // A tunnel dropped right after its upload ended: its requests are cancelled
              // while the server may still be answering them.
              std::vector<uint8_t> up(1000 + size_t(i), uint8_t(i));
              error_code ec;
              co_await (*st)->WriteAll(asio::buffer(up), ec);
              (*st)->ShutdownWrite();
              (*st)->Close();
            } else {
              e = co_await EchoThrough(*st, 20000 + size_t(i) * 997, uint8_t(i + round));
            }
            (*results)[size_t(i)] = e;
            done->fetch_add(1);
          });
        }
        asio::steady_timer t(ex);
        for (int w = 0; w < 4000 && done->load() < kSessions; ++w) {
          t.expires_after(std::chrono::milliseconds(10));
          error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (done->load() < kSessions) co_return "sessions still running after 40 s";
        std::string out;
        for (int i = 0; i < kSessions; ++i)
          if (!(*results)[size_t(i)].empty())
            out += fmt::format("session {}: {}\n", i, (*results)[size_t(i)]);
        co_return out;
      });
      EXPECT_EQ(r, "") << mode << " round " << round << "\n" << srv.log();
      if (!r.empty()) break;
    }
  }
}

// Tunnels that end with answer bytes never read: those bytes must go back to the shared
// connection's window, or after some 16 MiB of them the next tunnel waits forever.
TEST(XhttpEcho, UnreadAnswersDoNotUseUpTheSharedWindow) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  XServer srv;
  ASSERT_NE(srv.port, 0) << srv.log();
  h2::ConnectionPtr shared;
  ASSERT_EQ(RunOn<std::string>([&]() -> asio::awaitable<std::string> {
              auto c = co_await DialH2c(srv.port);
              if (!c.ok()) co_return c.error().message();
              shared = *c;
              co_return "";
            }),
            "");
  xhttp::Carrier carrier = Plain(srv.port, true);
  carrier.h2_connection = [conn = shared]() -> asio::awaitable<Result<h2::ConnectionPtr>> {
    co_return conn;
  };
  std::string r = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    xhttp::Settings s;
    s.path = "/tun";
    s.mode = "stream-one";
    // 24 x 900 KB left unread is well past the connection's 16 MiB window.
    for (int i = 0; i < 24; ++i) {
      auto st = co_await xhttp::Open(carrier, s, false);
      if (!st.ok()) co_return fmt::format("tunnel {}: {}", i, st.error().message());
      std::vector<uint8_t> up(900 * 1000, uint8_t(i));
      error_code ec;
      co_await (*st)->WriteAll(asio::buffer(up), ec);
      if (ec) co_return fmt::format("tunnel {}: write: {}", i, ec.message());
      (*st)->ShutdownWrite();
      uint8_t first = 0;
      co_await (*st)->ReadSome(asio::buffer(&first, 1), ec);
      if (ec) co_return fmt::format("tunnel {}: read: {}", i, ec.message());
      // Time for the rest of the answer and its end to arrive, so the stream has closed.
      asio::steady_timer t(ex, std::chrono::milliseconds(150));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      (*st)->Close();
    }
    auto last = co_await xhttp::Open(carrier, s, false);
    if (!last.ok()) co_return last.error().message();
    co_return co_await EchoThrough(*last, 300000, 7);
  });
  EXPECT_EQ(r, "") << srv.log();
}

TEST(XhttpEcho, RefusedPath) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  XServer srv;
  ASSERT_NE(srv.port, 0) << srv.log();
  for (bool h2 : {false, true}) {
    std::string r = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
      xhttp::Settings s;
      s.path = "/elsewhere";
      s.mode = "stream-up";
      auto st = co_await xhttp::Open(Plain(srv.port, h2), s, false);
      if (!st.ok()) co_return st.error().message();
      uint8_t b[16];
      error_code ec;
      co_await (*st)->ReadSome(asio::buffer(b), ec);
      co_return ec.message();
    });
    EXPECT_EQ(r, asio::error::make_error_code(asio::error::connection_refused).message());
  }
}

}  // namespace
}  // namespace orv::core
