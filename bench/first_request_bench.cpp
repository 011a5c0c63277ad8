// The first request through a fresh tunnel: a fresh process starts our core (SOCKS inbound →
// VLESS over TLS to Debian's v2ray, verified against the system's roots with the test CA added,
// as on a user's machine) and sends one HTTP request through it at once. Baseline: the roots
// are read at the first handshake, on the core's loop, as before. Now: they are read before the
// tunnel is reported up (as the engine's connect does, off the loops). Each side runs in its
// own processes, taken in turn, rounds times; the medians, the time the roots took to read and
// the ratio are printed. Arguments: [rounds]. Never part of the tests.
#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/core.h"
#include "core/testing/testing.h"
#include "core/transport/trust.h"

using namespace orv::core;
using namespace orv::core::testing;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// one <config file> <socks port> <http port> <preload 0|1> <out file>: in a fresh process,
// the roots read first or not, the core started, then one request timed; writes
// "<first request ms> <roots ms>" to the out file.
int One(const std::string& config, uint16_t socks, uint16_t http, bool preload,
        const std::string& out) {
  double roots_ms = 0;
  if (preload) {
    auto t0 = std::chrono::steady_clock::now();
    std::string err;
    if (!RefreshTrustStore(&err)) {
      std::fprintf(stderr, "no roots: %s\n", err.c_str());
      return 1;
    }
    roots_ms = MsSince(t0);
  }
  auto inst = New(ReadFile(config));
  if (!inst.ok() || !(*inst)->Start().ok()) return 1;
  if (!WaitPort(socks)) return 1;
  auto t0 = std::chrono::steady_clock::now();
  int fd = SocksConnect(socks, http);
  if (fd < 0) return 1;
  SetTimeout(fd, 10000);
  std::string req = "GET /16 HTTP/1.1\r\nHost: target.test\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    got.append(buf, size_t(n));
    if (got.find("\r\n\r\n") != std::string::npos && got.size() >= got.find("\r\n\r\n") + 4 + 16)
      break;
  }
  double first_ms = MsSince(t0);
  ::close(fd);
  (*inst)->Close();
  if (got.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "the request through the tunnel failed: %s\n", got.substr(0, 80).c_str());
    return 1;
  }
  WriteFile(out, fmt::format("{:.3f} {:.3f}\n", first_ms, roots_ms));
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "one")
    return One(argv[2], uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])),
               std::string(argv[5]) == "1", argv[6]);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) self.assign(exe, size_t(n));
  TempDir tmp;
  const std::string dir = tmp.path();
  if (!MakeTestCa(dir)) {
    std::fprintf(stderr, "openssl could not make the test CA\n");
    return 1;
  }
  // As on a user's machine: the system's roots with the test CA added (the folder of roots
  // stays the system's too).
  std::string roots = ReadFile(X509_get_default_cert_file());
  if (roots.empty()) {
    std::fprintf(stderr, "no system roots at %s\n", X509_get_default_cert_file());
    return 1;
  }
  WriteFile(dir + "/roots.pem", roots + "\n" + ReadFile(dir + "/ca.pem"));
  ::setenv("SSL_CERT_FILE", (dir + "/roots.pem").c_str(), 1);
  HttpServer http;
  uint16_t vless = FreePort();
  WriteFile(
      dir + "/server.json",
      fmt::format(
          R"({{"log":{{"loglevel":"warning"}},"inbounds":[)"
          R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
          R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}/server.pem","keyFile":"{}/server.key"}}]}}}}}}],)"
          R"("outbounds":[{{"protocol":"freedom"}}]}})",
          vless, kUuid, dir, dir));
  Process vs({"v2ray", "-config", dir + "/server.json"}, dir + "/server.log");
  if (!WaitPort(vless)) {
    std::fprintf(stderr, "v2ray did not start: %s\n", ReadFile(dir + "/server.log").c_str());
    return 1;
  }
  std::vector<double> cold, warm, read;
  for (int r = 0; r < rounds; ++r) {
    for (bool preload : {false, true}) {
      uint16_t socks = FreePort();
      WriteFile(
          dir + "/client.json",
          fmt::format(
              R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"auth":"noauth"}}}}],)"
              R"("outbounds":[{{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},)"
              R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"serverName":"server.test"}}}}}}]}})",
              socks, vless, kUuid));
      std::string out = dir + "/out.txt";
      std::remove(out.c_str());
      {
        Process one({self, "one", dir + "/client.json", std::to_string(socks),
                     std::to_string(http.port()), preload ? "1" : "0", out},
                    dir + "/one.log");
        for (int i = 0; i < 300 && ReadFile(out).empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      double first = 0, roots_ms = 0;
      if (std::sscanf(ReadFile(out).c_str(), "%lf %lf", &first, &roots_ms) != 2 || first <= 0) {
        std::fprintf(stderr, "a run through the tunnel carried nothing (%s): %s\n",
                     preload ? "roots read before" : "roots read at the handshake",
                     ReadFile(dir + "/one.log").c_str());
        return 1;
      }
      (preload ? warm : cold).push_back(first);
      if (preload) read.push_back(roots_ms);
    }
  }
  double c = Median(cold), w = Median(warm);
  std::printf(
      "first request through a fresh tunnel (vless+tls, median of %d): roots read at the "
      "first handshake %.1f ms | roots read before connected %.1f ms (reading took %.1f "
      "ms) | ratio %.2fx time\n",
      rounds, c, w, Median(read), c > 0 ? w / c : 0);
  return 0;
}
