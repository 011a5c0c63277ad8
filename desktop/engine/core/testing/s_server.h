// For the tests of our TLS client against `openssl s_server`: the test certificates, the server
// process, and one client run that shakes hands and reads what the server sends. Called from
// test threads; the certificates live until the process exits.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/testing.h"
#include "core/transport/tls13/client.h"

namespace orv::core::testing {

struct TlsCerts {
  TempDir dir;
  bool ok = false;
};

// The test CA with its EC (P-256) server certificate (server.pem), an RSA one (rsa.pem) and a
// self-signed EC leaf (self.pem), all for server.test; made once.
inline TlsCerts& SharedCerts() {
  static TlsCerts* c = [] {
    auto* x = new TlsCerts;
    x->ok = MakeTestCa(x->dir.path());
    std::string cmd = fmt::format(
        "cd '{}' && openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr "
        "-subj /CN=server.test >/dev/null 2>&1 && openssl x509 -req -in rsa.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out rsa.pem -days 2 -extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "self.key -out self.pem -days 2 -subj /CN=server.test "
        "-addext subjectAltName=DNS:server.test >/dev/null 2>&1",
        x->dir.path());
    x->ok = x->ok && std::system(cmd.c_str()) == 0;
    return x;
  }();
  return *c;
}

inline bool HaveOpenssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// A test that needs the openssl command and the certificates, with the test CA as the roots.
class OpensslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed (scripts/install-deps)";
    ASSERT_TRUE(SharedCerts().ok) << "the openssl command could not make the test certificates";
    ::setenv("SSL_CERT_FILE", (SharedCerts().dir.path() + "/ca.pem").c_str(), 1);
  }
};

// `openssl s_server` speaking one version ("-tls1_2", "-tls1_3") with a certificate of
// SharedCerts() ("server", "rsa", "self") and more arguments; prefix goes before the command
// (an environment, say).
struct SServer {
  uint16_t port = FreePort();
  std::unique_ptr<Process> proc;
  std::string log;
  SServer(const std::string& version, const std::string& cert,
          const std::vector<std::string>& extra, std::vector<std::string> prefix = {}) {
    const std::string& d = SharedCerts().dir.path();
    log = fmt::format("{}/s_server_{}.log", d, port);
    std::vector<std::string> argv = std::move(prefix);
    std::vector<std::string> cmd = {"openssl",
                                    "s_server",
                                    version,
                                    "-accept",
                                    std::to_string(port),
                                    "-cert",
                                    d + "/" + cert + ".pem",
                                    "-key",
                                    d + "/" + cert + ".key",
                                    "-www",
                                    "-quiet"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv, log);
  }
  bool Ready() { return proc->ok() && WaitPort(port); }
};

struct TlsOutcome {
  std::string error, kind;  // a failed handshake's (or transfer's) message, and its kind
  uint16_t version = 0, cipher = 0, group = 0;
  std::string alpn, body;
};

// Shakes hands with 127.0.0.1:port, sends request (if any) and reads until the server ends.
inline TlsOutcome TalkTls(uint16_t port, tls13::ClientOptions opts,
                          std::string request = "GET / HTTP/1.0\r\n\r\n") {
  asio::io_context io;
  TlsOutcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        error_code ec;
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          out.error = "connect: " + ec.message();
          co_return;
        }
        auto c = co_await tls13::Handshake(std::make_shared<TcpStream>(std::move(sock)), opts);
        if (!c.ok()) {
          out.error = c.error().message();
          out.kind = c.error().kind();
          co_return;
        }
        out.version = (*c)->version();
        out.cipher = (*c)->cipher();
        out.group = (*c)->group();
        out.alpn = (*c)->alpn();
        if (request.empty()) co_return;
        co_await (*c)->WriteAll(asio::buffer(request), ec);
        char buf[4096];
        while (!ec) {
          size_t n = co_await (*c)->ReadSome(asio::buffer(buf), ec);
          out.body.append(buf, n);
        }
        if (ec != asio::error::eof) out.error = "read: " + ec.message();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

}  // namespace orv::core::testing
