// The gRPC framing, and our HTTP/2 client and gRPC transport against a test server built on
// Python's grpcio (core/testing/grpc_server.py, written from the transport's public description).
// The echo rows check that our client and that description agree, over cleartext HTTP/2.
#include "core/transport/grpc/grpc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "core/core.h"
#include "core/testing/testing.h"
#include "core/util.h"

namespace orv::core {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// Copies the characters of s into a byte vector, with no terminating zero, so string literals can
// serve as payloads.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Each row gives a service name, the form, and the wanted path or "" for an error; the rows show
// that a slash inside a plain name is escaped as %2F, a space is refused, an empty name still
// yields "//Tun", a whole path without "|" names both forms, and a whole path ending in "/" is
// refused.
TEST(GrpcPath, ServiceNames) {
  struct {
    std::string name;
    bool multi;
    std::string want;  // "" for an error
  } cases[] = {
      {"svc", false, "/svc/Tun"},
      {"svc", true, "/svc/TunMulti"},
      {"", false, "//Tun"},
      {"a b", false, ""},
      {"my.Service-1", true, "/my.Service-1/TunMulti"},
      {"x/y", false, "/x%2Fy/Tun"},
      {"/custom/path/One|Two", false, "/custom/path/One"},
      {"/custom/path/One|Two", true, "/custom/path/Two"},
      {"/only", true, "/only"},
      {"/p/", false, ""},
  };
  for (const auto& c : cases) {
    auto r = grpc::MethodPath(c.name, c.multi);
    if (c.want.empty())
      EXPECT_FALSE(r.ok()) << c.name;
    else
      EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.name;
  }
}

// Three messages: a short one, one of 70000 bytes whose length does not fit in 16 bits, and an
// empty one that adds nothing to the output but must still be consumed.
TEST(GrpcCodec, RoundTripAndSplitFeeding) {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  grpc::AppendMessage(wire, B("hello"));
  grpc::AppendMessage(wire, big);
  grpc::AppendMessage(wire, {});
  // Fed one byte at a time, the payloads come out joined and in order.
  grpc::Decoder d;
  std::vector<uint8_t> out;
  std::string err;
  // One byte per Feed makes the decoder hold every partial length prefix and partial field between
  // calls.
  for (uint8_t b : wire) ASSERT_TRUE(d.Feed(std::span(&b, 1), out, &err)) << err;
  EXPECT_TRUE(d.Idle());
  std::vector<uint8_t> want = B("hello");
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(out, want);
}

// A protobuf tag is the field number shifted left by three plus the wire type: 0x0a is field 1
// length-delimited, 0x10 field 2 varint (0x96 0x01 is 150), 0x19 field 3 fixed64 with eight bytes,
// 0x25 field 4 fixed32 with four.
TEST(GrpcCodec, MultiFieldsAndUnknownFields) {
  // field 1 "ab", a varint field 2, field 1 "cd", a fixed64 field 3, a fixed32 field 4
  std::vector<uint8_t> msg = {0x0a, 2, 'a', 'b', 0x10, 0x96, 0x01, 0x0a, 2, 'c', 'd', 0x19, 1,
                              2,    3, 4,   5,   6,    7,    8,    0x25, 1, 2,   3,   4};
  // The gRPC prefix is a zero compression flag and then a four-byte big-endian length; the message
  // is 25 bytes, so only the last length byte is non-zero.
  std::vector<uint8_t> wire = {0, 0, 0, 0, uint8_t(msg.size())};
  wire.insert(wire.end(), msg.begin(), msg.end());
  grpc::Decoder d;
  std::vector<uint8_t> out;
  std::string err;
  ASSERT_TRUE(d.Feed(wire, out, &err)) << err;
  EXPECT_EQ(out, B("abcd"));
}

// Compressed sets flag 1; TooLarge has no body at all, so it must be refused from its prefix
// alone; FieldPastEnd claims 5 bytes in a 3-byte message; 0x0b is field 1 with wire type 3;
// TruncatedVarint ends on a byte whose continuation bit is set.
TEST(GrpcCodec, BadMessages) {
  struct {
    const char* name;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"Compressed", {1, 0, 0, 0, 2, 0x0a, 0}},         {"TooLarge", {0, 0x7f, 0, 0, 0}},
      {"FieldPastEnd", {0, 0, 0, 0, 3, 0x0a, 5, 'a'}},  {"BadWireType", {0, 0, 0, 0, 2, 0x0b, 0}},
      {"TruncatedVarint", {0, 0, 0, 0, 2, 0x08, 0x80}},
  };
  for (const auto& c : cases) {
    grpc::Decoder d;
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_FALSE(d.Feed(c.wire, out, &err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
  // A partial message is held, not refused.
  grpc::Decoder d;
  std::vector<uint8_t> out;
  std::string err;
  // The prefix announces 9 bytes but only one follows, so Feed succeeds and keeps that byte
  // buffered.
  std::vector<uint8_t> part = {0, 0, 0, 0, 9, 0x0a};
  EXPECT_TRUE(d.Feed(part, out, &err));
  EXPECT_FALSE(d.Idle());
}

// Starts the Python test server on a free port; certificate and key are passed only when the test
// CA could be made, and port becomes 0 when nothing listens, so callers assert on it and print the
// server log.
struct PyServer {
  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
  PyServer(const std::string& mode, bool tls) {
    port = FreePort();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     ORV_SOURCE_DIR "/desktop/engine/core/testing/grpc_server.py",
                                     std::to_string(port), "svc", mode};
    if (tls && MakeTestCa(dir.path())) {
      argv.push_back(dir.path() + "/server.pem");
      argv.push_back(dir.path() + "/server.key");
    }
    proc = std::make_unique<Process>(argv, dir.path() + "/server.log");
    if (!WaitPort(port)) port = 0;
  }
};

bool HaveGrpcio() { return std::system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") == 0; }

// All six calls share one cleartext HTTP/2 connection; odd i use the multi form, and the joined
// error strings must come out empty.
TEST(GrpcEcho, SingleAndMultiOnOneConnection) {
  if (!HaveGrpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
  PyServer srv("echo", false);
  ASSERT_NE(srv.port, 0) << ReadFile(srv.dir.path() + "/server.log");
  std::string r = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
    auto c = co_await DialH2c(srv.port);
    if (!c.ok()) co_return c.error().message();
    // Six calls at once, both forms, one of them large enough to need window updates.
    auto call = [&](int i) -> asio::awaitable<std::string> {
      grpc::Settings gs{"svc", i % 2 == 1, "", "orv-test"};
      auto st = grpc::Open(*c, gs, fmt::format("127.0.0.1:{}", srv.port), false);
      if (!st.ok()) co_return st.error().message();
      // 3 << 20 is 3145728 bytes, three times the 1 MiB per-stream receive window the client
      // advertises, so the echoed data cannot all arrive unless the client returns window credit
      // as it reads.
      co_return co_await EchoThrough(*st, i == 0 ? (3 << 20) : 20000, uint8_t(i));
    };
    auto [e0, e1, e2, e3, e4, e5] =
        co_await (call(0) && call(1) && call(2) && call(3) && call(4) && call(5));
    std::vector<std::string> errs = {e0, e1, e2, e3, e4, e5};
    if ((*c)->ActiveStreams() > 0) co_return "streams left open";
    std::string all;
    for (auto& e : errs) all += e;
    co_return all;
  });
  EXPECT_EQ(r, "") << ReadFile(srv.dir.path() + "/server.log");
}

// The server does not serve "other", so the call ends with a gRPC status; the transport reports
// that ending as connection_reset on the read.
TEST(GrpcEcho, UnknownServiceEndsWithStatus) {
  if (!HaveGrpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
  PyServer srv("echo", false);
  ASSERT_NE(srv.port, 0);
  std::string r = RunOn<std::string>([&]() -> asio::awaitable<std::string> {
    auto c = co_await DialH2c(srv.port);
    if (!c.ok()) co_return c.error().message();
    auto st = grpc::Open(*c, grpc::Settings{"other", false, "", ""}, "127.0.0.1", false);
    if (!st.ok()) co_return st.error().message();
    error_code ec;
    co_await (*st)->WriteAll(asio::buffer("x", 1), ec);
    uint8_t buf[16];
    co_await (*st)->ReadSome(asio::buffer(buf), ec);
    co_return ec.message();
  });
  EXPECT_EQ(r, asio::error::make_error_code(asio::error::connection_reset).message());
}

}  // namespace
}  // namespace orv::core
