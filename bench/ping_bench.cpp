// pingServers over 50 servers on loopback: the time from the call to the last "ping" event,
// against 50 sequential TCP connects to the same servers (the baseline), and their ratio.
// The servers are SOCKS inbounds of one proxy-core instance on 127.0.0.2 (127.0.0.1 does not
// count as a server address); the check endpoint is a local TLS server trusted through its
// own CA file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "httpc/testhttp.h"
#include "xcore/probe.h"
#include "xcore/xcore.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServers = 50;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "ping_bench: FAILED: %s\n", why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  namespace fs = std::filesystem;
  using namespace orv;
  fs::path dir = fs::temp_directory_path() / ("ping_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "allowed-hosts.txt") << "127.0.0.1\n";
  fs::permissions(dir / "allowed-hosts.txt", fs::perms(0644));

  if (std::getenv("PING_BENCH_SHOW")) (void)logx::Init((dir / "logs").string(), true);
  auto ports = xcore::FreePorts(kServers);
  if (!ports.ok()) Fail("no free ports: " + ports.error().message());
  std::string inbounds, list;
  for (int i = 0; i < kServers; ++i) {
    int p = (*ports)[static_cast<size_t>(i)];
    inbounds += (i ? "," : "") + std::string(R"({"tag":"s)") + std::to_string(i) +
                R"(","listen":"127.0.0.2","port":)" + std::to_string(p) +
                R"(,"protocol":"socks","settings":{"auth":"noauth"}})";
    list +=
        (i ? "," : "") + std::string(R"({"remarks":"S)") + std::to_string(i) +
        R"(","outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.2","port":)" +
        std::to_string(p) + "}]}}]}";
  }
  auto servers = xcore::Start(R"({"inbounds":[)" + inbounds +
                              R"(],"outbounds":[{"protocol":"freedom","tag":"direct"}]})");
  if (!servers.ok()) Fail("the SOCKS servers did not start: " + servers.error().message());
  for (int p : *ports) {
    if (xcore::TCPPing("127.0.0.2", p, std::chrono::seconds(3)) < 0) {
      Fail("a SOCKS server does not listen");
    }
  }
  // The check endpoint: 204 to every request, each connection served at once so that it
  // never stands in line for the engine's parallel probes.
  httpc::testing::TLSServer check(
      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
      httpc::testing::TLSOptions{.parallel = true, .read_timeout_s = 5});
  xcore::SetCheckEndpoint(xcore::CheckEndpoint{"127.0.0.1", check.Port(), check.CAFile()});
  httpc::testing::Server sub;
  sub.Set("/list", httpc::testing::Answer(200, "[" + list + "]", "application/json"));

  std::mutex mu;
  std::vector<Clock::time_point> pings;
  int probes = 0;
  engine::Hooks hooks;
  hooks.noWatcher = true;
  auto eng = engine::Engine::New(
      dir.string(), nullptr,
      [&](std::string_view ev, const jsonx::Value& data) {
        if (ev != "ping") return;
        std::lock_guard<std::mutex> lk(mu);
        pings.push_back(Clock::now());
        auto o = jsonx::Obj(data);
        if (o && jsonx::Str(o, "kind") == "probe") ++probes;
      },
      "", hooks);
  auto params = jsonx::ObjOf({{"subscriptionUrl", sub.URL("/list")}});
  // The list once, so that both sides start with it in memory.
  auto listed = eng->Handle("listServers", params);
  if (!listed.ok()) Fail("listServers: " + listed.error().message());

  auto t0 = Clock::now();
  auto res = eng->Handle("pingServers", params);
  auto answered = Clock::now();
  if (!res.ok()) Fail("pingServers: " + res.error().message());
  if (std::getenv("PING_BENCH_SHOW")) std::printf("%s\n", jsonx::Marshal(*res).c_str());
  Clock::time_point first, last;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (probes != kServers) {
      Fail("expected " + std::to_string(kServers) + " probe events, got " + std::to_string(probes));
    }
    last = *std::max_element(pings.begin(), pings.end());
    first = *std::min_element(pings.begin(), pings.end());
  }

  auto b0 = Clock::now();
  for (int p : *ports) {
    if (xcore::TCPPing("127.0.0.2", p, std::chrono::seconds(2)) < 0) Fail("a TCP connect failed");
  }
  auto b1 = Clock::now();

  double probeMs = Ms(last - t0), baseMs = Ms(b1 - b0);
  std::printf(
      "pingServers over %d loopback servers: last ping event after %.1f ms (reply after %.1f ms)\n",
      kServers, probeMs, Ms(answered - t0));
  std::printf("first ping event after %.1f ms\n", Ms(first - t0));
  std::printf("%d sequential TCP connects: %.2f ms\n", kServers, baseMs);
  std::printf("ratio (probe run / sequential connects): %.1f\n",
              baseMs > 0 ? probeMs / baseMs : 0.0);
  xcore::Close(*servers);
  eng->Shutdown();
  fs::remove_all(dir);
  return 0;
}
