// Control socket throughput: 16 clients, each with one request in flight at a time, against
// a trivial method. Prints requests per second and the per-request latency p50/p99.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ipc/ipc.h"

int main(int argc, char** argv) {
  using namespace orv;
  int clients = 16;
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string path = "/tmp/orvd-bench-" + std::to_string(::getpid()) + ".sock";
  auto server = ipc::Server::New(
      [](const std::string&, const jsonx::Object&) -> Result<jsonx::Value> {
        return jsonx::Value(jsonx::ObjOf({{"state", "disconnected"}}));
      },
      [](std::string_view) {});
  auto ln = server->Listen(path);
  if (!ln.ok()) {
    std::fprintf(stderr, "listen: %s\n", ln.error().message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server->Serve(*ln); });
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      auto fd = ipc::Dial(path);
      if (!fd.ok()) return;
      ipc::LineReader r(*fd);
      const std::string req = "{\"id\":1,\"method\":\"getStatus\"}\n";
      while (!stop) {
        auto t0 = std::chrono::steady_clock::now();
        if (!ipc::WriteAll(*fd, req).ok()) break;
        if (!r.Next(5000).ok()) break;
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      ::close(*fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  server->Close();
  serve.join();
  ::unlink(path.c_str());
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return 1;
  double rps = static_cast<double>(all.size()) / seconds;
  std::printf("ipc: %d clients, %zu requests in %d s: %.0f requests/s (goal 20000)\n", clients,
              all.size(), seconds, rps);
  std::printf("ipc: latency p50 %.1f us, p99 %.1f us\n", all[all.size() / 2],
              all[all.size() * 99 / 100]);
  return 0;
}
