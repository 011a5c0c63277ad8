// Proxy-protocol throughput: iperf3 through a SOCKS inbound → VLESS over TLS (and Shadowsocks
// aes-128-gcm, to Debian's v2ray server and to Debian's ss-server) → iperf3 server, with our
// core as the client and with Debian's v2ray as the client, both running at once against the
// same server, their runs taken in turn. TLS is verified against the system's roots with the
// test CA added, as on a user's machine. Prints
// throughput each way (iperf3 and iperf3 -R), Gbit per client CPU-second, the time to open
// connections one after another, one large download checked byte for byte, the resident memory
// of each client holding 1,000 idle connections (SOCKS → freedom as well) both fresh and after
// the traffic, and our/v2ray ratios against the goals. Which client goes first alternates from
// one measurement to the next, and every figure has the machine's load beside it. Arguments:
// [seconds per iperf3 run] [connections to open] [MiB to download] [idle connections] [iperf3
// streams] [only the cases whose name contains this, and with ":fresh", ":upload", ":download",
// ":opens", ":bulk" or ":rss" after it only that measurement]. iperf3 cannot speak SOCKS, so a
// small forwarder process (this program, "forward" mode) opens the SOCKS connections; it is the
// same for both clients and its CPU time is not counted.
//
// Both clients meet the same suites: the server (Go, with AES instructions) answers either
// client's TLS 1.3 hello with TLS_AES_128_GCM_SHA256, and Shadowsocks is aes-128-gcm on both.
// The server runs on every core (Go's scheduler); its CPU use is printed beside each figure, so
// a run where the server is the limit shows as one. Our core is measured in a process of its
// own ("serve" mode), like v2ray, so that its memory is its own.
#include <fmt/format.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/core.h"
#include "core/testing/testing.h"
#include "load.h"

using namespace orv::core;
using namespace orv::core::testing;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// forward <listen port> <socks port> <target port> <ready file>: accept, SOCKS CONNECT, copy
// both ways. The ready file appears once it listens.
int Forward(uint16_t listen, uint16_t socks, uint16_t target, const std::string& ready) {
  uint16_t p = listen;
  int fd = Listen(SOCK_STREAM, &p);
  if (fd < 0) return 1;
  WriteFile(ready, "ready");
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

// Resident memory of a process in MB (VmRSS).
double RssMb(pid_t pid) {
  std::string st = ReadFile(fmt::format("/proc/{}/status", pid));
  size_t at = st.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stod(st.substr(at + 6)) / 1024.0;
}

// Echoes whatever comes and keeps every connection until it closes: the far end of the idle
// connections. One thread, epoll.
class IdleEcho {
 public:
  IdleEcho() {
    listen_ = Listen(SOCK_STREAM, &port_);
    ::listen(listen_, 4096);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(stop_, O_CLOEXEC);
    Add(listen_);
    Add(stop_[0]);
    th_ = std::thread([this] { Run(); });
  }
  ~IdleEcho() {
    ::write(stop_[1], "x", 1);
    th_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
    ::close(ep_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return port_; }

 private:
  void Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void Run() {
    epoll_event ev[64];
    char buf[4096];
    for (;;) {
      int n = ::epoll_wait(ep_, ev, 64, 1000);
      for (int i = 0; i < n; ++i) {
        int fd = ev[i].data.fd;
        if (fd == stop_[0]) return;
        if (fd == listen_) {
          int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            conns_.push_back(c);
            Add(c);
          }
          continue;
        }
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          SendAll(fd, buf, size_t(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          ::shutdown(fd, SHUT_RDWR);
        }
      }
    }
  }
  int listen_ = -1, ep_ = -1, stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::vector<int> conns_;
  std::thread th_;
};

// Resident memory of the client `pid` once `n` connections through its SOCKS port have each
// carried one short exchange and gone idle; 0 when one of them failed.
double IdleRss(pid_t pid, uint16_t socks, uint16_t target, int n) {
  std::vector<int> fds;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    int fd = SocksConnect(socks, target);
    if (fd < 0) {
      std::fprintf(stderr, "idle connection %d: the SOCKS connect failed\n", i);
      ok = false;
      break;
    }
    fds.push_back(fd);
    SetTimeout(fd, 10000);
    char line[16] = "idle-probe-0000", back[16];
    if (!SendAll(fd, line, sizeof line) || !RecvAll(fd, back, sizeof back) ||
        std::memcmp(line, back, sizeof line) != 0) {
      std::fprintf(stderr, "idle connection %d: no echo\n", i);
      ok = false;
    }
  }
  // Let the clients settle (freed buffers, collector runs) before reading.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double rss = ok ? RssMb(pid) : 0;
  for (int fd : fds) ::close(fd);
  return rss;
}

std::string Goal(double ratio, double goal, bool at_least) {
  bool met = ratio > 0 && (at_least ? ratio >= goal : ratio <= goal);
  return fmt::format("goal {}{:.1f}x {}", at_least ? ">=" : "<=", goal, met ? "met" : "NOT met");
}

struct Sample {
  double gbps = 0, cpu = 0, gbit = 0, server_cores = 0;
};

// iperf3 for `secs` through a forwarder to the SOCKS port; cpu() reads the client's CPU time.
Sample Measure(const std::string& dir, const std::string& self, uint16_t socks, uint16_t iperf,
               int secs, int streams, bool download, const std::function<double()>& cpu,
               pid_t server) {
  uint16_t fwd = FreePort();
  std::string ready = dir + "/fwd.ready";
  std::remove(ready.c_str());
  Process f(
      {self, "forward", std::to_string(fwd), std::to_string(socks), std::to_string(iperf), ready},
      dir + "/fwd.log");
  // Probing the forwarder by connecting would open a connection to the iperf3 server and make
  // it refuse the test, so the forwarder says when it listens.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(ready)) {
    std::fprintf(stderr, "the forwarder did not start\n");
    return Sample{};
  }
  double c0 = cpu(), s0 = CpuSeconds(server);
  auto t0 = std::chrono::steady_clock::now();
  std::string out = dir + "/iperf.json";
  std::string cmd = fmt::format("iperf3 -c 127.0.0.1 -p {} -t {} -P {} {} -J > {} 2>&1", fwd, secs,
                                streams, download ? "-R" : "", out);
  int rc = std::system(cmd.c_str());
  double c1 = cpu(), s1 = CpuSeconds(server);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Sample r;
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
  r.server_cores = wall > 0 ? (s1 - s0) / wall : 0;
  return r;
}

// Seconds to open `n` connections one after another, each fetching a small body; 0 on a fault.
double Opens(uint16_t socks, uint16_t http, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::string err = HttpThrough(socks, http, 64);
    if (!err.empty()) {
      std::fprintf(stderr, "connection %d: %s\n", i, err.c_str());
      return 0;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// Gbit/s of one download of `bytes` through the SOCKS port, every byte checked; 0 on a fault.
double Download(uint16_t socks, uint16_t http, size_t bytes) {
  int fd = SocksConnect(socks, http);
  if (fd < 0) return 0;
  SetTimeout(fd, 30000);
  auto t0 = std::chrono::steady_clock::now();
  std::string req = fmt::format("GET /{} HTTP/1.1\r\nHost: target.test\r\n\r\n", bytes);
  SendAll(fd, req.data(), req.size());
  std::vector<char> buf(256 * 1024);
  std::string head;
  size_t body = 0;
  bool in_body = false, same = true;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    size_t off = 0;
    if (!in_body) {
      head.append(buf.data(), size_t(r));
      size_t h = head.find("\r\n\r\n");
      if (h == std::string::npos) continue;
      in_body = true;
      off = size_t(r) - (head.size() - h - 4);
    }
    for (size_t i = off; i < size_t(r); ++i, ++body)
      same = same && uint8_t(buf[i]) == BodyByte(body);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  if (!same || body != bytes) {
    std::fprintf(stderr, "download: %zu of %zu bytes, %s\n", body, bytes,
                 same ? "content matches" : "content differs");
    return 0;
  }
  return double(bytes) * 8 / 1e9 / secs;
}
void PrintOpens(const std::string& what, int n, double ours, double theirs, bool ours_first,
                const std::string& load) {
  std::printf("%-36s ours %7.2f s | v2ray %7.2f s | ratio %.2fx time | %s first | %s\n",
              fmt::format("{} open {}", what, n).c_str(), ours, theirs,
              theirs > 0 ? ours / theirs : 0, ours_first ? "ours" : "v2ray", load.c_str());
}
void Print(const std::string& what, const Sample& ours, const Sample& theirs, bool ours_first,
           const std::string& load) {
  auto per = [](const Sample& r) { return r.cpu > 0 ? r.gbit / r.cpu : 0; };
  double tr = theirs.gbps > 0 ? ours.gbps / theirs.gbps : 0;
  double cr = per(theirs) > 0 ? per(ours) / per(theirs) : 0;
  // Per CPU-second the goal is 2x, and 3x for the Shadowsocks upload against ss-server.
  const double cpu_goal = what == "shadowsocks (ss-server) upload" ? 3 : 2;
  std::printf(
      "%-36s ours %6.2f Gbit/s %6.2f Gbit/cpu-s | v2ray %6.2f Gbit/s %6.2f Gbit/cpu-s | ratio "
      "%.2fx throughput (%s), %.2fx per cpu-s (%s) | server %.1f/%.1f cores | %s first | %s\n",
      what.c_str(), ours.gbps, per(ours), theirs.gbps, per(theirs), tr, Goal(tr, 2, true).c_str(),
      cr, Goal(cr, cpu_goal, true).c_str(), ours.server_cores, theirs.server_cores,
      ours_first ? "ours" : "v2ray", load.c_str());
}
void PrintRss(const std::string& what, double ours, double theirs, bool ours_first,
              const std::string& load) {
  double r = theirs > 0 ? ours / theirs : 0;
  std::printf("%-36s ours %7.1f MB | v2ray %7.1f MB | ratio %.2fx (%s) | %s first | %s\n",
              what.c_str(), ours, theirs, r, Goal(r, 0.5, false).c_str(),
              ours_first ? "ours" : "v2ray", load.c_str());
}

// Runs a measurement of both clients, in the order given; returns whether ours went first.
template <typename Fn>
bool Both(bool ours_first, Fn&& ours, Fn&& theirs) {
  if (ours_first) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
  return ours_first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "forward")
    return Forward(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])),
                   uint16_t(std::atoi(argv[4])), argv[5]);
  if (argc == 4 && std::string(argv[1]) == "serve") {
    // serve <config file> <seconds>: runs our core alone, for looking at one path by hand.
    auto inst = New(ReadFile(argv[2]));
    if (!inst.ok() || !(*inst)->Start().ok()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
    (*inst)->Close();
    return 0;
  }
  int secs = argc > 1 ? std::atoi(argv[1]) : 5;
  int opens = argc > 2 ? std::atoi(argv[2]) : 1000;
  size_t bulk = size_t(argc > 3 ? std::atoi(argv[3]) : 1024) << 20;
  int idle = argc > 4 ? std::atoi(argv[4]) : 1000;
  int streams = argc > 5 ? std::atoi(argv[5]) : 1;
  std::string only = argc > 6 ? argv[6] : "";
  std::string step;  // "" for every measurement of a case
  if (size_t colon = only.rfind(':'); colon != std::string::npos) {
    step = only.substr(colon + 1);
    only.resize(colon);
    const char* steps[] = {"fresh", "upload", "download", "opens", "bulk", "rss"};
    if (std::find(std::begin(steps), std::end(steps), step) == std::end(steps)) {
      std::fprintf(stderr, "no measurement named %s\n", step.c_str());
      return 2;
    }
  }
  auto run = [&step](const char* s) { return step.empty() || step == s; };
  // Idle connections take descriptors on both clients, the server and here.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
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
  // As on a user's machine: the system's roots with the test CA added to them (the folder of
  // roots stays the system's too).
  {
    std::string roots = ReadFile(X509_get_default_cert_file());
    if (roots.empty()) {
      std::fprintf(stderr, "no system roots at %s\n", X509_get_default_cert_file());
      return 1;
    }
    WriteFile(dir + "/roots.pem", roots + "\n" + ReadFile(dir + "/ca.pem"));
  }
  ::setenv("SSL_CERT_FILE", (dir + "/roots.pem").c_str(), 1);
  uint16_t iperf = FreePort();
  Process is({"iperf3", "-s", "-p", std::to_string(iperf)}, dir + "/iperf-server.log");
  HttpServer http;
  IdleEcho echo;
  uint16_t vless = FreePort(), ss = FreePort(), ssl = FreePort();
  Process sls({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssl), "-k", "bench", "-m",
               "aes-128-gcm", "-u"},
              dir + "/ss-server.log");
  std::string server = fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
      R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}/server.pem","keyFile":"{}/server.key"}}]}}}}}},)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"shadowsocks","settings":{{"method":"aes-128-gcm","password":"bench","network":"tcp"}}}}],)"
      R"("outbounds":[{{"protocol":"freedom"}}]}})",
      vless, kUuid, dir, dir, ss);
  WriteFile(dir + "/server.json", server);
  Process vs({"v2ray", "-config", dir + "/server.json"}, dir + "/server.log");
  if (!WaitPort(iperf) || !WaitPort(vless) || !WaitPort(ss) || !WaitPort(ssl)) {
    std::fprintf(stderr, "servers did not start: %s\n", ReadFile(dir + "/server.log").c_str());
    return 1;
  }
  const std::string vless_out = fmt::format(
      R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},)"
      R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"serverName":"server.test"{{EXTRA}}}}}}}})",
      vless, kUuid);
  auto ss_to = [](uint16_t port) {
    return fmt::format(
        R"({{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"method":"aes-128-gcm","password":"bench"}}]}}}})",
        port);
  };
  auto config = [](uint16_t socks, const std::string& out) {
    return fmt::format(
        R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"auth":"noauth"}}}}],"outbounds":[{}]}})",
        socks, out);
  };
  struct Case {
    const char* name;
    std::string out;
    pid_t server;
    bool traffic;  // throughput, opens and the large download; else memory only
  } cases[] = {
      {"vless+tls", vless_out, vs.pid(), true},
      {"shadowsocks (v2ray server)", ss_to(ss), vs.pid(), true},
      {"shadowsocks (ss-server)", ss_to(ssl), sls.pid(), true},
      {"socks->freedom", R"({"protocol":"freedom"})", vs.pid(), false},
  };
  bool failed = false;
  // Flipped before every measurement: which client goes first alternates through the run.
  bool flip = false;
  std::printf("start | %s\n", orv::bench::Load().c_str());
  for (const Case& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    // Both clients run at once, each in a process of its own, and every measurement takes one
    // right after the other, so a change in the machine's load falls on both.
    uint16_t s1 = FreePort(), s2 = FreePort();
    std::string ours_out = c.out, theirs_out = c.out;
    size_t e = ours_out.find("{EXTRA}");
    if (e != std::string::npos) ours_out.replace(e, 7, "");
    // v2ray as the client trusts the test CA beside the system's roots.
    e = theirs_out.find("{EXTRA}");
    if (e != std::string::npos)
      theirs_out.replace(
          e, 7,
          fmt::format(R"(,"certificates":[{{"usage":"verify","certificateFile":"{}/ca.pem"}}])",
                      dir));
    WriteFile(dir + "/ours.json", config(s1, ours_out));
    WriteFile(dir + "/client.json", config(s2, theirs_out));
    Sample ours_up, ours_down, theirs_up, theirs_down;
    double ours_opens = 0, ours_bulk = 0, ours_fresh = 0, ours_rss = 0;
    double theirs_opens = 0, theirs_bulk = 0, theirs_fresh = 0, theirs_rss = 0;
    bool first_up = false, first_down = false, first_opens = false, first_bulk = false;
    bool first_fresh = false, first_rss = false;
    std::string load_up, load_down, load_opens, load_bulk, load_fresh, load_rss;
    {
      Process oc({self, "serve", dir + "/ours.json", "3600"}, dir + "/ours.log");
      Process vc({"v2ray", "-config", dir + "/client.json"}, dir + "/client.log");
      if (!WaitPort(s1) || !WaitPort(s2)) {
        std::fprintf(stderr, "a client did not start: %s %s\n", ReadFile(dir + "/ours.log").c_str(),
                     ReadFile(dir + "/client.log").c_str());
        return 1;
      }
      pid_t op = oc.pid(), vp = vc.pid();
      auto our_cpu = [op] { return CpuSeconds(op); };
      auto their_cpu = [vp] { return CpuSeconds(vp); };
      using Step = std::function<void()>;
      // Flipped for a measurement left out too, so each keeps the order it has in a whole run.
      auto both = [&](const char* name, std::string& load, Step ours, Step theirs) {
        flip = !flip;
        if (!run(name)) return flip;
        load = orv::bench::Load();
        return Both(flip, ours, theirs);
      };
      // Both fresh, before any traffic.
      first_fresh = both(
          "fresh", load_fresh, [&] { ours_fresh = IdleRss(op, s1, echo.port(), idle); },
          [&] { theirs_fresh = IdleRss(vp, s2, echo.port(), idle); });
      if (c.traffic) {
        first_up = both(
            "upload", load_up,
            [&] {
              ours_up = Measure(dir, self, s1, iperf, secs, streams, false, our_cpu, c.server);
            },
            [&] {
              theirs_up = Measure(dir, self, s2, iperf, secs, streams, false, their_cpu, c.server);
            });
        first_down = both(
            "download", load_down,
            [&] {
              ours_down = Measure(dir, self, s1, iperf, secs, streams, true, our_cpu, c.server);
            },
            [&] {
              theirs_down = Measure(dir, self, s2, iperf, secs, streams, true, their_cpu, c.server);
            });
        first_opens = both(
            "opens", load_opens, [&] { ours_opens = Opens(s1, http.port(), opens); },
            [&] { theirs_opens = Opens(s2, http.port(), opens); });
        first_bulk = both(
            "bulk", load_bulk, [&] { ours_bulk = Download(s1, http.port(), bulk); },
            [&] { theirs_bulk = Download(s2, http.port(), bulk); });
      }
      // Both again after the traffic (for the memory-only case, a second look).
      first_rss = both(
          "rss", load_rss, [&] { ours_rss = IdleRss(op, s1, echo.port(), idle); },
          [&] { theirs_rss = IdleRss(vp, s2, echo.port(), idle); });
    }
    if (c.traffic) {
      if (run("upload"))
        Print(std::string(c.name) + " upload", ours_up, theirs_up, first_up, load_up);
      if (run("download"))
        Print(std::string(c.name) + " download", ours_down, theirs_down, first_down, load_down);
      if (run("opens"))
        PrintOpens(c.name, opens, ours_opens, theirs_opens, first_opens, load_opens);
      if (run("bulk"))
        std::printf(
            "%-36s ours %6.2f Gbit/s | v2ray %6.2f Gbit/s | ratio %.2fx (content checked) | %s "
            "first | %s\n",
            fmt::format("{} download {} MiB", c.name, bulk >> 20).c_str(), ours_bulk, theirs_bulk,
            theirs_bulk > 0 ? ours_bulk / theirs_bulk : 0, first_bulk ? "ours" : "v2ray",
            load_bulk.c_str());
    }
    if (run("fresh"))
      PrintRss(fmt::format("{} rss, {} idle, fresh", c.name, idle), ours_fresh, theirs_fresh,
               first_fresh, load_fresh);
    if (run("rss"))
      PrintRss(
          fmt::format("{} rss, {} idle, {}", c.name, idle, c.traffic ? "after traffic" : "again"),
          ours_rss, theirs_rss, first_rss, load_rss);
    std::fflush(stdout);
    // Every measurement that ran carried something on both sides.
    auto carried = [&run](const char* name, bool both_carried) {
      return !run(name) || both_carried;
    };
    bool ok = carried("fresh", ours_fresh > 0 && theirs_fresh > 0) &&
              carried("rss", ours_rss > 0 && theirs_rss > 0);
    if (c.traffic)
      ok = ok && carried("upload", ours_up.gbit > 0 && theirs_up.gbit > 0) &&
           carried("download", ours_down.gbit > 0 && theirs_down.gbit > 0) &&
           carried("opens", ours_opens > 0 && theirs_opens > 0) &&
           carried("bulk", ours_bulk > 0 && theirs_bulk > 0);
    if (!ok) {
      std::fprintf(stderr, "%s: a side carried nothing\n", c.name);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
