// Share links of the types "grpc" and "xhttp", converted by BuildLinkConfig and run by the real
// core behind a SOCKS inbound, carry HTTP downloads through VLESS to test servers built on
// Python's grpcio and h2 (core/testing/grpc_server.py and xhttp_server.py, written from the
// transports' public descriptions). They check that our client and those descriptions agree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/testing/testing.h"
#include "jsonx/jsonx.h"
#include "xconf/configtest.h"
#include "xconf/links.h"

namespace orv::xconf {
namespace {

using namespace core::testing;

// The same user id goes into every link built below.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The exit status of python3 importing the module decides the result, and all of its output is
// discarded. A missing interpreter also gives false.
bool HavePython(const char* module) {
  return std::system(
             fmt::format("/usr/bin/python3 -c 'import {}' >/dev/null 2>&1", module).c_str()) == 0;
}

// A server is one Python server process on a free port. When nothing listens there in time, port
// is reset to 0, and the test then fails showing the server's log.
struct Server {
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
  std::string log;
  // The arguments are the port, the path and "vless". TLS servers also get server.pem and
  // server.key from dir, so the certificates must be written before any Server is built, as World
  // does.
  Server(const TempDir& dir, const std::string& script, const std::string& path, bool tls) {
    port = FreePort();
    log = dir.path() + fmt::format("/{}-{}.log", tls ? "tls" : "plain", port);
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ORV_SOURCE_DIR) + "/desktop/engine/core/testing/" + script,
        std::to_string(port), path, "vless"};
    if (tls) {
      argv.push_back(dir.path() + "/server.pem");
      argv.push_back(dir.path() + "/server.key");
    }
    proc = std::make_unique<Process>(argv, log);
    if (!WaitPort(port)) port = 0;
  }
};

// World holds the state shared by every row: one temp dir, the test CA, the HTTP download target
// and four servers, gRPC and XHTTP, each with and without TLS.
struct World {
  TempDir dir;
  bool ca = false;
  HttpServer http;
  std::unique_ptr<Server> grpc_tls, grpc_plain, xhttp_tls, xhttp_plain;
  // Setting SSL_CERT_FILE, with overwrite, after the CA exists makes later TLS verification in
  // this process that reads that variable use the test CA.
  World() {
    ca = MakeTestCa(dir.path());
    ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
    grpc_tls = std::make_unique<Server>(dir, "grpc_server.py", "svc", true);
    grpc_plain = std::make_unique<Server>(dir, "grpc_server.py", "svc", false);
    xhttp_tls = std::make_unique<Server>(dir, "xhttp_server.py", "/tun", true);
    xhttp_plain = std::make_unique<Server>(dir, "xhttp_server.py", "/tun", false);
  }
};

TEST(HttpTransportLinks, GrpcAndXhttpCarryDownloads) {
  if (!HavePython("grpc") || !HavePython("h2"))
    GTEST_SKIP() << "python3-grpcio or python3-h2 is not installed (scripts/install-deps)";
  // Being static, World is built on first reach, after the skip check, so no servers start when a
  // module is missing. It then lives until the process exits.
  static World w;
  ASSERT_TRUE(w.ca);
  for (auto* s : {w.grpc_tls.get(), w.grpc_plain.get(), w.xhttp_tls.get(), w.xhttp_plain.get()})
    ASSERT_NE(s->port, 0) << ReadFile(s->log);
  auto link = [](uint16_t port, const std::string& q) {
    return fmt::format("vless://{}@127.0.0.1:{}?encryption=none&{}#x", kUuid, port, q);
  };
  const std::string tls = "security=tls&sni=server.test";
  struct Row {
    const char* name;
    std::string link;
    const Server* server;
  } rows[] = {
      {"grpc over TLS", link(w.grpc_tls->port, "type=grpc&serviceName=svc&" + tls),
       w.grpc_tls.get()},
      {"grpc multi over TLS", link(w.grpc_tls->port, "type=grpc&serviceName=svc&mode=multi&" + tls),
       w.grpc_tls.get()},
      {"grpc cleartext", link(w.grpc_plain->port, "type=grpc&serviceName=svc"), w.grpc_plain.get()},
      {"xhttp auto over TLS (HTTP/2)", link(w.xhttp_tls->port, "type=xhttp&path=/tun&" + tls),
       w.xhttp_tls.get()},
      {"xhttp stream-up over TLS (HTTP/2)",
       link(w.xhttp_tls->port, "type=xhttp&path=/tun&mode=stream-up&" + tls), w.xhttp_tls.get()},
      {"xhttp stream-one over TLS (HTTP/1.1)",
       link(w.xhttp_tls->port, "type=xhttp&path=/tun&mode=stream-one&alpn=http/1.1&" + tls),
       w.xhttp_tls.get()},
      {"xhttp packet-up cleartext (HTTP/1.1)",
       link(w.xhttp_plain->port, "type=xhttp&path=/tun&mode=packet-up"), w.xhttp_plain.get()},
  };
  // Each row gets its own core instance on a fresh SOCKS port and closes it at the end. If an
  // ASSERT fails, the rest of the rows are skipped.
  for (const auto& row : rows) {
    auto cfg = BuildLinkConfig(row.link);
    ASSERT_TRUE(cfg.ok()) << row.name;
    uint16_t socks = FreePort();
    (**cfg)["inbounds"] =
        configtest::J(
            fmt::format(
                R"({{"a":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},"settings":{{"auth":"noauth","udp":false}}}}]}})",
                socks))
            ->at("a");
    // core::New takes text, so marshalling must come after the inbound list is replaced.
    std::string text = jsonx::Marshal(*cfg);
    auto inst = core::New(text);
    ASSERT_TRUE(inst.ok()) << row.name << ": " << inst.error().message() << "\n" << text;
    ASSERT_TRUE((*inst)->Start().ok()) << row.name;
    // HttpThrough returns an empty string on success. The first download is 300 × 1024 = 307200
    // bytes.
    EXPECT_EQ(HttpThrough(socks, w.http.port(), 300 * 1024), "") << row.name << "\n"
                                                                 << text << "\n"
                                                                 << ReadFile(row.server->log);
    // A second session on the shared HTTP/2 connection, while the first one's requests may
    // still be being torn down.
    EXPECT_EQ(HttpThrough(socks, w.http.port(), 10), "") << row.name << "\n"
                                                         << ReadFile(row.server->log);
    (*inst)->Close();
  }
}

}  // namespace
}  // namespace orv::xconf
