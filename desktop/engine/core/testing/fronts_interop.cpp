// Our transports through TLS and HTTP/2 fronts from Debian (nginx, haproxy, caddy) to servers
// behind them: VLESS over WebSocket (v2ray), over httpupgrade (a small server here), over gRPC
// (grpc_server.py on grpcio, through nginx's grpc_pass, haproxy and caddy, over TLS and
// over cleartext h2c) and over xhttp (xhttp_server.py behind an h2 front and behind an
// HTTP/1.1-only one). Every row downloads and echoes patterned bytes through our SOCKS inbound,
// each byte checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/core.h"
#include "core/testing/fronts.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

// httpupgrade: an HTTP/1.1 upgrade on /up, then VLESS (TCP to IPv4 targets) on the raw bytes.
class UpgradeServer {
 public:
  UpgradeServer() : srv_([](int fd) { Serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }

 private:
  // Speaks the httpupgrade handshake and just enough VLESS to reach the target on the raw bytes.
  static void Serve(int fd) {
    SetTimeout(fd, 10000);
    std::string head = ReadHead(fd);
    std::string lower = head;
    // Lowercased so the request line and the Upgrade header match whatever case the client sends;
    // anything else gets a 404.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("get /up", 0) != 0 || lower.find("upgrade: websocket") == std::string::npos) {
      std::string no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      SendAll(fd, no.data(), no.size());
      return;
    }
    std::string ok =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    SendAll(fd, ok.data(), ok.size());
    // VLESS request head: version 0, the 16-byte user id that must equal kFrontId, and the addons
    // length.
    std::string h = RecvN(fd, 18);
    if (h.size() < 18 || h[0] != 0 || std::memcmp(h.data() + 1, kFrontId, 16) != 0) return;
    // The addons are read off and ignored.
    RecvN(fd, uint8_t(h[17]));
    // Command 1 is TCP and address type 1 is IPv4; the port is big-endian, so bytes 0x1F 0x90 give
    // 8080.
    std::string t = RecvN(fd, 4);  // command, port, address type
    if (t.size() < 4 || t[0] != 1 || t[3] != 1) return;
    std::string a = RecvN(fd, 4);
    if (a.size() < 4) return;
    uint16_t port = uint16_t(uint8_t(t[1]) << 8 | uint8_t(t[2]));
    // Only the port is used to connect; the four address bytes above are read off and not used.
    int up = Connect(port);
    if (up < 0) return;
    // The VLESS answer: version 0 and no addons.
    SendAll(fd, "\0\0", 2);
    SetTimeout(fd, 0);
    // One pump per direction; each shuts down the other socket's sending side when its source
    // ends, and both finish before up is closed.
    std::thread back([up, fd] { Pump(up, fd); });
    Pump(fd, up);
    back.join();
    ::close(up);
  }
  TcpServer srv_;
};

// What these fronts reach beyond the shared backends: the httpupgrade server and
// xhttp_server.py, started once; destroyed at exit.
struct Extra {
  std::unique_ptr<UpgradeServer> upgrade;
  uint16_t xhttp = 0;
  std::unique_ptr<Process> xhttp_py;
  std::string log, error;
};

// Built once on first call; its log goes in the shared backends' folder, so Backends() starts
// first.
Extra& Extras() {
  static std::unique_ptr<Extra> x = [] {
    auto e = std::make_unique<Extra>();
    e->upgrade = std::make_unique<UpgradeServer>();
    e->xhttp = FreePort();
    e->log = Backends().dir.path() + "/xhttp.log";
    e->xhttp_py = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", CorePath("testing/xhttp_server.py"),
                                 std::to_string(e->xhttp), "/x", "vless"},
        e->log);
    // Only a listening port is awaited here.
    if (!WaitPort(e->xhttp, kServerStart))
      e->error = "xhttp_server.py did not start: " + ReadFile(e->log);
    return e;
  }();
  return *x;
}

// One front's three listeners: TLS with h2 and http/1.1, TLS with http/1.1 only, cleartext
// HTTP/2 (h2c). Ports are 0 where a front has no such listener.
struct Front {
  // StartCaddy never sets tls_h1, so it stays 0 for caddy and no row uses that listener.
  uint16_t tls = 0, tls_h1 = 0, h2c = 0;
  std::string log;
  std::unique_ptr<Process> proc;
};

// http_extra: more directives for nginx's http block.
std::unique_ptr<Front> StartNginx(const std::string& d, const FrontBackends& b, const Extra& x,
                                  const std::string& http_extra = "") {
  auto f = std::make_unique<Front>();
  f->tls = FreePort();
  f->tls_h1 = FreePort();
  f->h2c = FreePort();
  // Only nginx sets log; AccessLog and the agent and protocol checks skip a front whose log is
  // empty.
  f->log = d + "/nginx-access.log";
  // The same locations go in all three server blocks; the /x/ location turns off buffering both
  // ways so streamed xhttp bodies pass through as they come.
  std::string locations = fmt::format(R"(
    location /ws {{ proxy_pass http://127.0.0.1:{0}; proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade"; }}
    location /up {{ proxy_pass http://127.0.0.1:{1}; proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade"; }}
    location /svc/ {{ grpc_pass grpc://127.0.0.1:{2}; grpc_read_timeout 60s; }}
    location /x/ {{ proxy_pass http://127.0.0.1:{3}; proxy_http_version 1.1;
      proxy_buffering off; proxy_request_buffering off; }}
)",
                                      b.ws, x.upgrade->port(), b.grpc, x.xhttp);
  // The log line ends with conn=N, which RetiredConnections counts; protocol and agent are checked
  // by DownloadAndEchoThroughSocks. {5} puts http_extra in the http block ahead of the servers.
  f->proc = StartNginxWith(d, fmt::format(R"(
  log_format ua '$msec $connection_time $request_time $status $request_method $uri '
                '$server_protocol "$http_user_agent" conn=$connection';
  access_log {0}/nginx-access.log ua;
  {5}
  server {{ listen 127.0.0.1:{1} ssl http2; {4} }}
  server {{ listen 127.0.0.1:{2} ssl; {4} }}
  server {{ listen 127.0.0.1:{3} http2; {4} }}
)",
                                          d, f->tls, f->tls_h1, f->h2c, locations, http_extra));
  return f;
}

std::unique_ptr<Front> StartHaproxy(const std::string& d, const FrontBackends& b, const Extra& x) {
  auto f = std::make_unique<Front>();
  f->tls = FreePort();
  f->tls_h1 = FreePort();
  f->h2c = FreePort();
  // Path prefixes pick the backend; any other path, such as /x/, goes to the xhttp server.
  std::string routes = R"(
  use_backend grpc if { path_beg /svc/ }
  use_backend ws if { path_beg /ws }
  use_backend up if { path_beg /up }
  default_backend x
)";
  // The gRPC backend and the h2c frontend both use proto h2, since grpc_server.py and the h2c
  // clients speak cleartext HTTP/2.
  f->proc = StartHaproxyWith(d, fmt::format(R"(
frontend tls
  bind 127.0.0.1:{0} ssl crt {4}/haproxy.pem alpn h2,http/1.1
{5}
frontend tls_h1
  bind 127.0.0.1:{1} ssl crt {4}/haproxy.pem alpn http/1.1
{5}
frontend h2c
  bind 127.0.0.1:{2} proto h2
{5}
backend grpc
  server g 127.0.0.1:{3} proto h2
backend ws
  server w 127.0.0.1:{6}
backend up
  server u 127.0.0.1:{7}
backend x
  server x 127.0.0.1:{8}
)",
                                            f->tls, f->tls_h1, f->h2c, b.grpc, d, routes, b.ws,
                                            x.upgrade->port(), x.xhttp));
  return f;
}

std::unique_ptr<Front> StartCaddy(const std::string& d, const FrontBackends& b, const Extra& x) {
  auto f = std::make_unique<Front>();
  f->tls = FreePort();
  f->h2c = FreePort();
  // gRPC goes over h2c; flush_interval -1 makes caddy flush xhttp responses at once instead of
  // buffering them.
  std::string routes = fmt::format(R"(
  reverse_proxy /svc/* h2c://127.0.0.1:{0}
  reverse_proxy /ws* 127.0.0.1:{1}
  reverse_proxy /up* 127.0.0.1:{2}
  reverse_proxy /x/* 127.0.0.1:{3} {{
    flush_interval -1
  }}
)",
                                   b.grpc, b.ws, x.upgrade->port(), x.xhttp);
  WriteFile(d + "/Caddyfile", fmt::format(R"(
{{
  admin off
  auto_https off
  storage file_system {0}/caddy
  servers {{
    protocols h1 h2 h2c
  }}
}}
https://:{1} {{
  bind 127.0.0.1
  tls {0}/server.pem {0}/server.key
{3}
}}
http://:{2} {{
  bind 127.0.0.1
{3}
}}
)",
                                          d, f->tls, f->h2c, routes));
  // HOME and the XDG folders point at d so caddy keeps its files inside the test folder.
  f->proc = std::make_unique<Process>(
      std::vector<std::string>{"env", "HOME=" + d, "XDG_DATA_HOME=" + d, "XDG_CONFIG_HOME=" + d,
                               "caddy", "run", "--config", d + "/Caddyfile", "--adapter",
                               "caddyfile"},
      d + "/caddy.out");
  return f;
}

// nginx's access log, for a failure: when each request ended, and how long before that its
// connection and the request itself came.
std::string AccessLog(const Front& f) {
  if (f.log.empty()) return "";
  return "\naccess log (end time, connection's age, request's age, status, request):\n" +
         ReadFile(f.log);
}

enum class Listener { kTls, kTlsH1, kH2c };

struct Row {
  std::string name;
  const char* front;  // "nginx", "haproxy", "caddy"
  Listener at;
  std::string stream;  // streamSettings members
  bool needs_v2ray = false;
};

// alpn is raw JSON text spliced into tlsSettings, empty or starting with a comma; Tls("") ends
// with "fingerprint":"chrome"}.
std::string Tls(const char* alpn) {
  return fmt::format(
      R"("security":"tls","tlsSettings":{{"serverName":"server.test","fingerprint":"chrome"{}}})",
      alpn);
}

const std::string kWs =
    R"("network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"server.test"}})";
const std::string kUp = R"("network":"httpupgrade","httpupgradeSettings":{"path":"/up"})";
const std::string kGrpc = R"("network":"grpc","grpcSettings":{"serviceName":"svc"})";
const std::string kXhttp = R"("network":"xhttp","xhttpSettings":{"path":"/x"})";

// Sixteen rows: six for nginx, five for haproxy without httpupgrade, five for caddy without the
// HTTP/1.1-only listener.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const char* front : {"nginx", "haproxy", "caddy"}) {
    std::string f = front;
    // Capitalised for the test names, as in NginxGrpcTls.
    f[0] = char(std::toupper(f[0]));
    auto name = [&](const char* what) { return f + what; };
    // The link's "h2,http/1.1" must not let an h2 front take the upgrade.
    rows.push_back({name("WsAlpnH2AndHttp11"), front, Listener::kTls,
                    kWs + "," + Tls(R"(,"alpn":"h2,http/1.1")"), true});
    // haproxy refuses an upgrade to "websocket" without the WebSocket key, which httpupgrade
    // does not send.
    if (std::string(front) != "haproxy")
      rows.push_back(
          {name("HttpupgradeAlpnH2"), front, Listener::kTls, kUp + "," + Tls(R"(,"alpn":["h2"])")});
    rows.push_back({name("GrpcTls"), front, Listener::kTls, kGrpc + "," + Tls("")});
    rows.push_back({name("GrpcH2c"), front, Listener::kH2c, kGrpc});
    rows.push_back({name("XhttpH2Front"), front, Listener::kTls,
                    kXhttp + "," + Tls(R"(,"alpn":["h2","http/1.1"])")});
    if (std::string(front) != "caddy")
      rows.push_back({name("XhttpHttp11OnlyFront"), front, Listener::kTlsH1,
                      kXhttp + "," + Tls(R"(,"alpn":["h2","http/1.1"])")});
  }
  return rows;
}

// gtest prints a parameter through PrintTo, so failures show the row's name.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Fronts : public ::testing::TestWithParam<Row> {};

TEST_P(Fronts, DownloadAndEchoThroughSocks) {
  const Row& row = GetParam();
  if (!Have(row.front)) GTEST_SKIP() << row.front << " is not installed (scripts/install-deps)";
  if (row.needs_v2ray && !Have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  FrontBackends& b = Backends();
  ASSERT_EQ(b.error, "");
  Extra& x = Extras();
  ASSERT_EQ(x.error, "");
  // Made before the front starts so the front finds server.pem and server.key in d.
  FrontDir dir(b);
  const std::string& d = dir.path();
  std::string front = row.front;
  auto f = front == "nginx"     ? StartNginx(d, b, x)
           : front == "haproxy" ? StartHaproxy(d, b, x)
                                : StartCaddy(d, b, x);
  uint16_t port = row.at == Listener::kTls     ? f->tls
                  : row.at == Listener::kTlsH1 ? f->tls_h1
                                               : f->h2c;
  // Fails a row that names a listener its front does not have.
  ASSERT_NE(port, 0);
  ASSERT_TRUE(WaitPort(port)) << front << " did not start: " << ReadFile(d + "/" + front + ".out")
                              << ReadFile(d + "/nginx-error.log");
  uint16_t socks = FreePort();
  auto inst = New(SocksToVless(socks, port, row.stream));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  // A 1 MiB download and a 300 KiB echo; an empty string means every byte matched.
  EXPECT_EQ(HttpThrough(socks, *b.http, 1 << 20), "");
  EXPECT_EQ(EchoThroughSocks(socks, b.echo->port(), 300 * 1024), "");
  (*inst)->Close();
  if (!f->log.empty()) {
    // gRPC and xhttp requests name a browser as their agent; the HTTP/1.1-only front saw
    // HTTP/1.1.
    std::string log = ReadFile(f->log);
    if (row.stream.find("grpc") != std::string::npos ||
        row.stream.find("xhttp") != std::string::npos) {
      EXPECT_NE(log.find("\"Mozilla/5.0"), std::string::npos) << log;
    }
    // The HTTP/1.1-only listener must have seen HTTP/1.1 requests and no HTTP/2.
    if (row.at == Listener::kTlsH1) {
      EXPECT_NE(log.find("HTTP/1.1"), std::string::npos) << log;
      EXPECT_EQ(log.find("HTTP/2.0"), std::string::npos) << log;
    }
  }
  // The logs are added only on failure to keep passing runs quiet.
  if (HasFailure())
    ADD_FAILURE() << "front: " << ReadFile(d + "/" + front + ".out")
                  << ReadFile(d + "/nginx-error.log") << AccessLog(*f) << "\nbackends: " << b.Logs()
                  << ReadFile(x.log) << b.http->Seen();
}

INSTANTIATE_TEST_SUITE_P(Matrix, Fronts, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

// nginx retires an HTTP/2 connection with a GOAWAY after keepalive_requests streams and
// refuses the streams that were already on their way; those never reached it and go again on
// a fresh connection. Tunnels in sequence, then many at once, every byte of each checked.
constexpr int kRequestsPerConnection = 5;

struct RetireRow {
  std::string name;
  Listener at;
  std::string stream;
};

std::vector<RetireRow> RetireRows() {
  auto xhttp = [](const char* mode) {
    return fmt::format(R"("network":"xhttp","xhttpSettings":{{"path":"/x","mode":"{}"}},{})", mode,
                       Tls(R"(,"alpn":["h2"])"));
  };
  return {
      {"GrpcTls", Listener::kTls, kGrpc + "," + Tls("")},
      {"GrpcH2c", Listener::kH2c, kGrpc},
      {"GrpcMultiTls", Listener::kTls,
       R"("network":"grpc","grpcSettings":{"serviceName":"svc","multiMode":true},)" + Tls("")},
      {"XhttpPacketUp", Listener::kTls, xhttp("packet-up")},
      {"XhttpStreamUp", Listener::kTls, xhttp("stream-up")},
      {"XhttpStreamOne", Listener::kTls, xhttp("stream-one")},
  };
}

void PrintTo(const RetireRow& r, std::ostream* os) { *os << r.name; }

class RetiredConnections : public ::testing::TestWithParam<RetireRow> {};

TEST_P(RetiredConnections, EveryTunnelCarriesItsBytes) {
  const RetireRow& row = GetParam();
  if (!Have("nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
  FrontBackends& b = Backends();
  ASSERT_EQ(b.error, "");
  Extra& x = Extras();
  ASSERT_EQ(x.error, "");
  FrontDir dir(b);
  const std::string& d = dir.path();
  // keepalive_requests 5 makes nginx retire each HTTP/2 connection after five streams.
  auto f = StartNginx(d, b, x, fmt::format("keepalive_requests {};", kRequestsPerConnection));
  uint16_t port = row.at == Listener::kTls ? f->tls : f->h2c;
  ASSERT_TRUE(WaitPort(port)) << ReadFile(d + "/nginx.out") << ReadFile(d + "/nginx-error.log");
  uint16_t socks = FreePort();
  auto inst = New(SocksToVless(socks, port, row.stream));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  // Sizes grow by 997 bytes per tunnel: tunnel 0 carries 16384 bytes, tunnel 11 carries 27351.
  constexpr int kInSequence = 12, kAtOnce = 40;
  for (int i = 0; i < kInSequence; ++i)
    EXPECT_EQ(EchoThroughSocks(socks, b.echo->port(), 16 * 1024 + size_t(i) * 997), "")
        << "tunnel " << i << " in sequence";
  std::vector<std::string> errs(kAtOnce);
  {
    // Odd tunnels echo and even ones download; each thread writes only its own slot of errs.
    std::vector<std::thread> at_once;
    for (int i = 0; i < kAtOnce; ++i)
      at_once.emplace_back([&, i] {
        errs[size_t(i)] = i % 2 ? EchoThroughSocks(socks, b.echo->port(), 24 * 1024 + size_t(i))
                                : HttpThrough(socks, *b.http, 32 * 1024 + size_t(i));
      });
    for (auto& t : at_once) t.join();
  }
  for (int i = 0; i < kAtOnce; ++i) EXPECT_EQ(errs[size_t(i)], "") << "tunnel " << i << " at once";
  (*inst)->Close();
  // nginx did retire connections: the requests came on many of them.
  std::string log = ReadFile(f->log);
  std::set<std::string> conns;
  // conn= is the last field of each line, so the text up to the newline is one connection's
  // number.
  for (size_t at = log.find("conn="); at != std::string::npos; at = log.find("conn=", at + 1))
    conns.insert(log.substr(at, log.find('\n', at) - at));
  // With at most five streams per connection, the 40 concurrent tunnels alone need more than 40 /
  // 5 = 8 connections.
  EXPECT_GT(conns.size(), size_t(kAtOnce / kRequestsPerConnection)) << log;
  if (HasFailure())
    ADD_FAILURE() << "front: " << ReadFile(d + "/nginx-error.log") << "\nbackends: " << b.Logs()
                  << ReadFile(x.log);
}

INSTANTIATE_TEST_SUITE_P(Nginx, RetiredConnections, ::testing::ValuesIn(RetireRows()),
                         [](const ::testing::TestParamInfo<RetireRow>& i) { return i.param.name; });

}  // namespace
}  // namespace orv::core
