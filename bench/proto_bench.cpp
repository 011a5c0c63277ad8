// Proxy-protocol throughput: iperf3 through a SOCKS inbound → VLESS over TLS (and Shadowsocks
// aes-128-gcm) → Debian's v2ray server → iperf3 server, once with our core as the client and
// once with Debian's v2ray as the client, against the same server in the same run. Prints
// throughput, Gbit per client CPU-second and our/v2ray ratios. iperf3 cannot speak SOCKS, so
// a small forwarder process (this program, "forward" mode) opens the SOCKS connections; it is
// the same for both clients and its CPU time is not counted.
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "core/testing/proto_testing.h"

using namespace orv::core;
using namespace orv::core::prototest;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// forward <listen port> <socks port> <target port>: accept, SOCKS CONNECT, copy both ways.
int Forward(uint16_t listen, uint16_t socks, uint16_t target) {
  uint16_t p = listen;
  int fd = Bind(SOCK_STREAM, &p);
  if (fd < 0) return 1;
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return 0;
    std::thread([c, socks, target] {
      int s = SocksConnect(socks, target);
      if (s < 0) {
        ::close(c);
        return;
      }
      SetTimeout(s, 0);
      SetTimeout(c, 0);
      auto pump = [](int from, int to) {
        std::vector<char> buf(256 * 1024);
        ssize_t n;
        while ((n = ::recv(from, buf.data(), buf.size(), 0)) > 0)
          if (!SendAll(to, buf.data(), size_t(n))) break;
        ::shutdown(to, SHUT_WR);
      };
      std::thread up(pump, c, s);
      pump(s, c);
      up.join();
      ::close(s);
      ::close(c);
    }).detach();
  }
}

double CpuSeconds(pid_t pid) {
  std::string st = ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t rp = st.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t pos = rp + 2;
  while (pos < st.size()) {
    size_t sp = st.find(' ', pos);
    f.push_back(st.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (f.size() < 13) return 0;
  return double(std::stoll(f[11]) + std::stoll(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double gbps = 0, cpu = 0, gbit = 0;
};

// iperf3 for `secs` through a forwarder to the SOCKS port; cpu() reads the client's CPU time.
Run Measure(const std::string& dir, const std::string& self, uint16_t socks, uint16_t iperf,
            int secs, const std::function<double()>& cpu) {
  uint16_t fwd = FreePort();
  Process f({self, "forward", std::to_string(fwd), std::to_string(socks), std::to_string(iperf)},
            dir + "/fwd.log");
  // Probing the forwarder by connecting would open a connection to the iperf3 server and
  // make it refuse the test; a port that cannot be bound is taken.
  for (int i = 0; i < 500; ++i) {
    uint16_t probe = fwd;
    int fd = Bind(SOCK_STREAM, &probe);
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double c0 = cpu();
  std::string out = dir + "/iperf.json";
  std::string cmd = fmt::format("iperf3 -c 127.0.0.1 -p {} -t {} -J > {} 2>&1", fwd, secs, out);
  int rc = std::system(cmd.c_str());
  double c1 = cpu();
  Run r;
  std::string j = ReadFile(out);
  size_t at = j.find("\"sum_received\"");
  if (rc != 0 || at == std::string::npos) {
    std::fprintf(stderr, "iperf3 failed: %s\n", j.substr(0, 400).c_str());
    return r;
  }
  size_t b = j.find("\"bytes\":", at);
  size_t s = j.find("\"seconds\":", at);
  double bytes = std::stod(j.substr(b + 8)), seconds = std::stod(j.substr(s + 10));
  r.gbit = bytes * 8 / 1e9;
  r.gbps = r.gbit / seconds;
  r.cpu = c1 - c0;
  return r;
}

void Print(const char* what, const Run& ours, const Run& theirs) {
  auto per = [](const Run& r) { return r.cpu > 0 ? r.gbit / r.cpu : 0; };
  std::printf(
      "%-26s ours %6.2f Gbit/s %6.2f Gbit/cpu-s | v2ray %6.2f Gbit/s %6.2f Gbit/cpu-s | ratio "
      "%.2fx throughput, %.2fx per cpu-s\n",
      what, ours.gbps, per(ours), theirs.gbps, per(theirs),
      theirs.gbps > 0 ? ours.gbps / theirs.gbps : 0, per(theirs) > 0 ? per(ours) / per(theirs) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "forward")
    return Forward(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])),
                   uint16_t(std::atoi(argv[4])));
  if (argc == 4 && std::string(argv[1]) == "serve") {
    // serve <config file> <seconds>: runs our core alone, for looking at one path by hand.
    auto inst = New(ReadFile(argv[2]));
    if (!inst.ok() || !(*inst)->Start().ok()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
    (*inst)->Close();
    return 0;
  }
  int secs = argc > 1 ? std::atoi(argv[1]) : 5;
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
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  uint16_t iperf = FreePort();
  Process is({"iperf3", "-s", "-p", std::to_string(iperf)}, dir + "/iperf-server.log");
  uint16_t vless = FreePort(), ss = FreePort();
  std::string server = fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
      R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}/server.pem","keyFile":"{}/server.key"}}]}}}}}},)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"shadowsocks","settings":{{"method":"aes-128-gcm","password":"bench","network":"tcp"}}}}],)"
      R"("outbounds":[{{"protocol":"freedom"}}]}})",
      vless, kUuid, dir, dir, ss);
  WriteFile(dir + "/server.json", server);
  Process vs({"v2ray", "-config", dir + "/server.json"}, dir + "/server.log");
  if (!WaitPort(iperf) || !WaitPort(vless) || !WaitPort(ss)) {
    std::fprintf(stderr, "servers did not start: %s\n", ReadFile(dir + "/server.log").c_str());
    return 1;
  }
  const std::string vless_out = fmt::format(
      R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},)"
      R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"serverName":"server.test"{{EXTRA}}}}}}}})",
      vless, kUuid);
  const std::string ss_out = fmt::format(
      R"({{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"method":"aes-128-gcm","password":"bench"}}]}}}})",
      ss);
  auto config = [](uint16_t socks, const std::string& out) {
    return fmt::format(
        R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"auth":"noauth"}}}}],"outbounds":[{}]}})",
        socks, out);
  };
  auto self_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  struct Case {
    const char* name;
    std::string out;
  } cases[] = {
      {"vless+tls", vless_out},
      {"shadowsocks aes-128-gcm", ss_out},
  };
  for (const Case& c : cases) {
    // Ours, in this process.
    uint16_t s1 = FreePort();
    std::string ours_out = c.out;
    size_t e = ours_out.find("{EXTRA}");
    if (e != std::string::npos) ours_out.replace(e, 7, "");
    auto inst = New(config(s1, ours_out));
    if (!inst.ok() || !(*inst)->Start().ok()) {
      std::fprintf(stderr, "our core: %s\n",
                   inst.ok() ? "start failed" : inst.error().message().c_str());
      return 1;
    }
    Run ours = Measure(dir, self, s1, iperf, secs, self_cpu);
    (*inst)->Close();
    // v2ray as the client, trusting the test CA the same way.
    uint16_t s2 = FreePort();
    std::string theirs_out = c.out;
    e = theirs_out.find("{EXTRA}");
    if (e != std::string::npos)
      theirs_out.replace(
          e, 7,
          fmt::format(R"(,"certificates":[{{"usage":"verify","certificateFile":"{}/ca.pem"}}])",
                      dir));
    WriteFile(dir + "/client.json", config(s2, theirs_out));
    Process vc({"v2ray", "-config", dir + "/client.json"}, dir + "/client.log");
    WaitPort(s2);
    pid_t pid = vc.pid();
    Run theirs = Measure(dir, self, s2, iperf, secs, [pid] { return CpuSeconds(pid); });
    Print(c.name, ours, theirs);
  }
  return 0;
}
