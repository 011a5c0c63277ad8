// The servers behind Debian's TLS and HTTP/2 fronts, for the tests that tunnel through nginx,
// haproxy or caddy: a test CA, an HTTP and an echo server, v2ray (VLESS over WebSocket) and
// grpc_server.py, started once per process and ready only once they answer; and the pieces every
// front's set-up shares. Called from test threads; the servers live until the process exits.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/testing/testing.h"
#include "core/transport/trust.h"

namespace orv::core::testing {

// The VLESS user every backend takes.
constexpr const char* kFrontUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr uint8_t kFrontId[16] = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                         0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

inline bool Have(const char* prog) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

// A file of the core's sources (test servers, recorded data).
inline std::string CorePath(const std::string& rel) {
  return std::string(ORV_SOURCE_DIR) + "/desktop/engine/core/" + rel;
}

// Copies from one socket to the other until the first ends, then ends the other's sending side.
inline void Pump(int from, int to) {
  char b[65536];
  for (;;) {
    ssize_t r = ::recv(from, b, sizeof b, 0);
    if (r <= 0 || !SendAll(to, b, size_t(r))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// One VLESS request over WebSocket straight to v2ray (no front, not our core) for GET /0 from
// the HTTP server behind it; "" once the answer came.
inline std::string AskV2ray(uint16_t ws, uint16_t http) {
  int fd = Connect(ws);
  if (fd < 0) return "no connection";
  std::string up =
      "GET /ws HTTP/1.1\r\nHost: server.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string got = SendAll(fd, up.data(), up.size()) ? ReadHead(fd) : "";
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 101", 0) != 0 || end == std::string::npos) {
    ::close(fd);
    return "upgrade answered " + Quote(got.substr(0, 40));
  }
  got.erase(0, end + 4);
  // Version, id, no addons, TCP to 127.0.0.1:http; the request rides along.
  std::string p(1, '\0');
  p.append(reinterpret_cast<const char*>(kFrontId), 16);
  p += std::string{'\0', '\x01', char(http >> 8), char(http & 0xff), '\x01', 127, 0, 0, 1};
  p += "GET /0 HTTP/1.1\r\nHost: target.test\r\n\r\n";
  // One binary frame, masked with zeros (the bytes stay as they are); p is under 126 bytes.
  std::string frame{char(0x82), char(0x80 | p.size()), 0, 0, 0, 0};
  frame += p;
  bool sent = SendAll(fd, frame.data(), frame.size());
  // Unmasked server frames; their payload is the VLESS answer, then the HTTP answer (small
  // frames: a 64-bit length is not expected).
  std::string payload;
  auto answered = [&] { return payload.find("HTTP/1.1 200") != std::string::npos; };
  char b[4096];
  while (sent && !answered()) {
    size_t len = got.size() >= 2 ? uint8_t(got[1]) & 0x7f : 0, hdr = len == 126 ? 4 : 2;
    if (got.size() >= hdr && len == 126) len = size_t(uint8_t(got[2])) << 8 | uint8_t(got[3]);
    if (got.size() >= hdr && len < 127 && got.size() >= hdr + len) {
      payload += got.substr(hdr, len);
      got.erase(0, hdr + len);
      continue;
    }
    ssize_t r = ::recv(fd, b, sizeof b, 0);
    if (r <= 0) break;
    got.append(b, size_t(r));
  }
  ::close(fd);
  return answered() ? "" : "no HTTP answer through v2ray (" + Quote(payload) + ")";
}

// How long a spawned server may take to listen: Python's gRPC took nearly 6 s at load 28.
constexpr auto kServerStart = std::chrono::seconds(30);

struct FrontBackends {
  TempDir dir;  // the test CA, server.pem and server.key, the servers' logs
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<EchoServer> echo;
  uint16_t ws = 0, grpc = 0;  // ws is 0 without v2ray
  std::unique_ptr<Process> v2ray, grpc_py;
  std::string error;  // "" once every server answers
  std::string Logs() const {
    return ReadFile(dir.path() + "/v2ray.log") + ReadFile(dir.path() + "/grpc.log");
  }
};

// Started once, ready when error() is empty; destroyed at exit.
inline FrontBackends& Backends() {
  static std::unique_ptr<FrontBackends> b = [] {
    auto e = std::make_unique<FrontBackends>();
    const std::string& d = e->dir.path();
    if (!MakeTestCa(d)) {
      e->error = "the openssl command could not make the test CA";
      return e;
    }
    e->http = std::make_unique<HttpServer>();
    e->echo = std::make_unique<EchoServer>();
    if (Have("v2ray")) {
      e->ws = FreePort();
      WriteFile(
          d + "/v2ray.json",
          fmt::format(
              R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
              R"("protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
              R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/ws"}}}}}}],)"
              R"("outbounds":[{{"protocol":"freedom"}}]}})",
              e->ws, kFrontUuid));
      e->v2ray = std::make_unique<Process>(
          std::vector<std::string>{"v2ray", "-config", d + "/v2ray.json"}, d + "/v2ray.log");
    }
    e->grpc = FreePort();
    e->grpc_py = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", CorePath("testing/grpc_server.py"),
                                 std::to_string(e->grpc), "svc", "vless"},
        d + "/grpc.log");
    if ((e->ws && !WaitPort(e->ws, kServerStart)) || !WaitPort(e->grpc, kServerStart)) {
      e->error = "a backend did not start: " + e->Logs();
      return e;
    }
    // A port that accepts is not yet a v2ray that answers: wait for a real request through it.
    std::string asked = e->ws ? "no answer" : "";
    for (auto until = std::chrono::steady_clock::now() + kServerStart;
         !asked.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      asked = AskV2ray(e->ws, e->http->port());
    if (!asked.empty()) {
      e->error = "v2ray does not answer: " + asked + "\n" + e->Logs();
      return e;
    }
    // The roots every tunnel verifies against (the system's and the test CA) are built once
    // per process, by the first handshake on the core's loop. Under a sanitizer on a busy
    // machine that takes seconds, all within the first tunnel's read limit: build them here.
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    std::string why;
    if (!RefreshTrustStore(&why)) e->error = "the roots did not load: " + why;
    return e;
  }();
  return *b;
}

// A folder for one front holding the test server's certificate and key; makes the test CA the
// roots again (other tests of the process may have named theirs).
class FrontDir {
 public:
  explicit FrontDir(const FrontBackends& b) {
    for (const char* f : {"server.pem", "server.key"})
      WriteFile(dir_.path() + "/" + f, ReadFile(b.dir.path() + "/" + f));
    ::setenv("SSL_CERT_FILE", (b.dir.path() + "/ca.pem").c_str(), 1);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The core's configuration: a SOCKS inbound on socks, one VLESS outbound to 127.0.0.1:port
// with the given streamSettings members.
inline std::string SocksToVless(uint16_t socks, uint16_t port, const std::string& stream) {
  return fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"protocol":"socks","listen":"127.0.0.1",)"
      R"("port":{},"settings":{{"auth":"noauth"}}}}],"outbounds":[{{"protocol":"vless",)"
      R"("settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}",)"
      R"("encryption":"none"}}]}}]}},"streamSettings":{{{}}}}}]}})",
      socks, port, kFrontUuid, stream);
}

// nginx in one process with its files in d and the test certificate; http: the rest of the
// http block. Its errors go to d/nginx-error.log.
inline std::unique_ptr<Process> StartNginxWith(const std::string& d, const std::string& http) {
  WriteFile(d + "/nginx.conf", fmt::format(R"(
daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;
  client_max_body_size 0;
{1}
}}
)",
                                           d, http));
  return std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
}

// haproxy in HTTP mode with the test certificate as d/haproxy.pem; rest: its frontends and
// backends. Its output goes to d/haproxy.out.
inline std::unique_ptr<Process> StartHaproxyWith(const std::string& d, const std::string& rest) {
  WriteFile(d + "/haproxy.pem", ReadFile(d + "/server.pem") + ReadFile(d + "/server.key"));
  WriteFile(d + "/haproxy.cfg", R"(
global
  maxconn 256
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout tunnel 60s
)" + rest);
  return std::make_unique<Process>(
      std::vector<std::string>{"haproxy", "-db", "-f", d + "/haproxy.cfg"}, d + "/haproxy.out");
}

}  // namespace orv::core::testing
