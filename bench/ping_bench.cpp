// pingServers over 50 servers on loopback: the time from the call to the last "ping" event,
// against 50 sequential TCP connects to the same servers (the baseline), and their ratio.
// The servers are SOCKS inbounds of one proxy-core instance on 127.0.0.2 (127.0.0.1 does not
// count as a server address); the check endpoint is a local TLS server trusted through its
// own CA file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "subs/testhttp.h"
#include "xcore/probe.h"
#include "xcore/xcore.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServers = 50;

// The check endpoint: 204 to every request, each connection on a thread of its own so that
// the server never stands in line for the engine's parallel probes.
class CheckServer {
 public:
  CheckServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ping bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1"},
                              {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    ca = (std::filesystem::temp_directory_path() /
          ("ping_bench_ca_" + std::to_string(::getpid()) + ".pem"))
             .string();
    FILE* f = std::fopen(ca.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 128);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lk(mu);
        conns.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~CheckServer() {
    ::shutdown(lfd, SHUT_RDWR);
    acceptor.join();
    for (auto& t : conns) t.join();
    ::close(lfd);
    SSL_CTX_free(ctx);
    std::filesystem::remove(ca);
  }
  std::string ca;
  int port = 0;

 private:
  void Serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
  SSL_CTX* ctx = nullptr;
  int lfd = -1;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> conns;
};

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
  CheckServer check;
  xcore::SetCheckEndpoint(xcore::CheckEndpoint{"127.0.0.1", check.port, check.ca});
  subs::testing::Server sub;
  sub.Set("/list", subs::testing::Answer(200, "[" + list + "]", "application/json"));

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
