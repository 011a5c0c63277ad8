// The proxy-protocol outbounds against real servers from Debian (v2ray, trojan, ss-server)
// on loopback: every row carries an HTTP download and UDP echoes through our SOCKS inbound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

// Both sides of every row take their credentials from kUuid and kPass: the server configs built in
// StartPeer and the outbounds built below use the same constants, so authentication succeeds only
// while they stay shared.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPass = "orv-test-password";
// What the engine writes into every proxy outbound.
constexpr const char* kSockopt =
    R"("sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15,"tcpUserTimeout":15000,"tcpNoDelay":true,)"
    R"("happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}})";

// Runs the shell's command -v. std::system returns 0 only when the program is found on PATH, which
// lets a row be skipped instead of failed when its peer is absent.
bool Have(const char* prog) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

// Replaces every occurrence. The search resumes after the inserted text (p + to.size()), so a
// replacement that itself contains from is not scanned again. Example: Replace("{DIR}/a {DIR}",
// "{DIR}", "/t") gives "/t/a /t".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Process-wide state used by every test: the temporary directory holding the CA files, whether
// making them worked, and the HTTP and UDP echo servers that all rows reach through the proxy.
struct Shared {
  TempDir dir;
  bool ca = false;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<UdpEcho> echo;
};

// Destroyed at exit, so that the servers' threads are joined (the thread sanitizer counts
// threads never joined as leaks).
Shared& Env() {
  // A function-local static, so it is built once, on the first test that calls Env(), and its
  // construction is thread-safe under C++ rules.
  static std::unique_ptr<Shared> s = [] {
    auto e = std::make_unique<Shared>();
    // The tests later read ca.pem, server.pem, server.key and pin.txt from this directory. A false
    // result is not fatal here; each test asserts on ca itself.
    e->ca = MakeTestCa(e->dir.path());
    e->http = std::make_unique<HttpServer>();
    e->echo = std::make_unique<UdpEcho>();
    return e;
  }();
  return *s;
}

// Our instance: a SOCKS inbound with UDP on a free port and the given outbound.
struct Client {
  InstancePtr inst;
  uint16_t socks = 0;
  std::string error;
  // Failures are stored in error instead of thrown, and every test asserts that error is empty.
  // When New fails, inst stays null, so the destructor skips Close.
  explicit Client(const std::string& outbound) {
    socks = FreePort();
    // The doubled braces are fmt escapes for JSON braces. The outbound string is inserted verbatim
    // as the only entry of outbounds, so it must be one complete JSON object.
    std::string cfg = fmt::format(
        R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},)"
        R"("settings":{{"auth":"noauth","udp":true}}}}],"outbounds":[{}]}})",
        socks, outbound);
    auto r = New(cfg);
    if (!r.ok()) {
      // The whole config goes into the message, so a refused outbound shows the exact JSON in the
      // assertion output.
      error = r.error().message() + " in " + cfg;
      return;
    }
    inst = *r;
    Status s = inst->Start();
    if (!s.ok()) error = s.error().message();
  }
  ~Client() {
    if (inst) inst->Close();
  }
};

// One peer/outbound pairing. name is also the gtest parameter name and the stem of the peer's
// .json and .log files, so it must be unique and use only letters and digits.
struct Row {
  const char* name;
  const char* peer;  // "v2ray", "trojan", "ss-server"
  // v2ray: the inbound object; trojan: unused; ss-server: the method.
  std::string server;
  // Our outbound; {PORT} is the server's port.
  std::string outbound;
  // Every row in Matrix keeps the default; false would skip only the UDP echo step.
  bool udp = true;
};

// Client-side TLS fragment that verifies server.test against the roots in SSL_CERT_FILE. extra is
// spliced inside tlsSettings after alpn, so it must begin with a comma, as the pin cases in
// InteropTls do.
std::string Tls(const char* extra = "") {
  return fmt::format(
      R"("security":"tls","tlsSettings":{{"serverName":"server.test","allowInsecure":false,)"
      R"("fingerprint":"chrome","alpn":["http/1.1"]{}}})",
      extra);
}

// {DIR} is a placeholder that StartPeer replaces with the temporary directory before v2ray reads
// the config.
const char* kServerTls =
    R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":"{DIR}/server.pem","keyFile":"{DIR}/server.key"}]})";

// {{PORT}} formats to the literal {PORT}, which the test later replaces with the peer's port.
// stream is followed by a comma and kSockopt inside streamSettings, so it must not end with a
// comma itself.
std::string VlessOut(const std::string& stream) {
  return fmt::format(
      R"({{"tag":"proxy","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{{},{}}},"mux":{{"enabled":false}}}})",
      kUuid, stream, kSockopt);
}

// Carries no listen or port; StartPeer inserts both right after the opening brace.
std::string VlessIn(const std::string& stream) {
  return fmt::format(
      R"({{"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
      R"("streamSettings":{{{}}}}})",
      kUuid, stream);
}

// security picks the VMess body cipher; the rows pass aes-128-gcm, chacha20-poly1305, zero and
// auto.
std::string VmessOut(const std::string& stream, const char* security) {
  return fmt::format(
      R"({{"tag":"proxy","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("users":[{{"id":"{}","alterId":0,"security":"{}"}}]}}]}},"streamSettings":{{{},{}}}}})",
      kUuid, security, stream, kSockopt);
}

// Mux is enabled with concurrency 8, so the Trojan rows also carry their traffic through mux.
std::string TrojanOut(const std::string& stream) {
  return fmt::format(
      R"({{"tag":"proxy","protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("password":"{}"}}]}},"streamSettings":{{{},{}}},"mux":{{"enabled":true,"concurrency":8}}}})",
      kPass, stream, kSockopt);
}

std::string SsOut(const char* method) {
  return fmt::format(
      R"({{"tag":"proxy","protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{{PORT}},)"
      R"("method":"{}","password":"{}"}}]}},"streamSettings":{{"network":"tcp",{}}}}})",
      method, kPass, kSockopt);
}

// The v2ray inbound takes tcp,udp so that the UDP echo step can pass through it.
std::string SsIn(const char* method) {
  return fmt::format(
      R"({{"protocol":"shadowsocks","settings":{{"method":"{}","password":"{}","network":"tcp,udp"}}}})",
      method, kPass);
}

// ParseStreamConfig strips ed=2048 from the path into early_data, as
// StreamConfig.WebSocketPathAndHost shows, so the request path becomes /ws and matches kWsIn.
const std::string kWsOut =
    R"("network":"ws","wsSettings":{"path":"/ws?ed=2048","headers":{"Host":"server.test"}})";
const std::string kWsIn = R"("network":"ws","wsSettings":{"path":"/ws"})";

// Rows whose peer is trojan or ss-server do not use server as a v2ray inbound: trojan leaves it
// empty because StartPeer writes the whole config, and ss-server puts the method name in it.
std::vector<Row> Matrix() {
  return {
      {"V2rayVlessTcp", "v2ray", VlessIn(R"("network":"tcp")"),
       VlessOut(R"("network":"tcp","security":"none")")},
      {"V2rayVlessTcpTls", "v2ray", VlessIn(std::string(R"("network":"tcp",)") + kServerTls),
       VlessOut(R"("network":"raw",)" + Tls())},
      {"V2rayVlessWs", "v2ray", VlessIn(kWsIn), VlessOut(kWsOut)},
      {"V2rayVlessWsTls", "v2ray", VlessIn(kWsIn + "," + kServerTls),
       VlessOut(kWsOut + "," + Tls())},
      {"V2rayTrojanTcpTls", "v2ray",
       fmt::format(
           R"({{"protocol":"trojan","settings":{{"clients":[{{"password":"{}"}}]}},"streamSettings":{{"network":"tcp",{}}}}})",
           kPass, kServerTls),
       TrojanOut(R"("network":"tcp",)" + Tls())},
      {"V2rayShadowsocksAes128Gcm", "v2ray", SsIn("aes-128-gcm"), SsOut("aes-128-gcm")},
      {"V2rayShadowsocksAes256Gcm", "v2ray", SsIn("aes-256-gcm"), SsOut("aes-256-gcm")},
      {"V2rayShadowsocksChacha20", "v2ray", SsIn("chacha20-poly1305"),
       SsOut("chacha20-ietf-poly1305")},
      {"V2rayVmessTcp", "v2ray",
       fmt::format(
           R"({{"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{"network":"tcp"}}}})",
           kUuid),
       VmessOut(R"("network":"tcp")", "aes-128-gcm")},
      {"V2rayVmessTcpChacha20", "v2ray",
       fmt::format(
           R"({{"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{"network":"tcp"}}}})",
           kUuid),
       VmessOut(R"("network":"tcp")", "chacha20-poly1305")},
      // "zero": the body without chunks or encryption, header as always.
      {"V2rayVmessTcpZero", "v2ray",
       fmt::format(
           R"({{"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{"network":"tcp"}}}})",
           kUuid),
       VmessOut(R"("network":"tcp")", "zero")},
      {"V2rayVmessWs", "v2ray",
       fmt::format(
           R"({{"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{{}}}}})",
           kUuid, kWsIn),
       VmessOut(kWsOut, "auto")},
      {"TrojanServerTls", "trojan", "", TrojanOut(R"("network":"tcp",)" + Tls())},
      {"SsServerAes128Gcm", "ss-server", "aes-128-gcm", SsOut("aes-128-gcm")},
      {"SsServerAes256Gcm", "ss-server", "aes-256-gcm", SsOut("aes-256-gcm")},
      {"SsServerChacha20", "ss-server", "chacha20-ietf-poly1305", SsOut("chacha20-ietf-poly1305")},
  };
}

// Starts the row's server on port; the process lives as long as the returned object.
std::unique_ptr<Process> StartPeer(const Row& row, uint16_t port) {
  // Configs and logs are named after the row, so rows sharing a name would overwrite each other's
  // files.
  const std::string& dir = Env().dir.path();
  std::string log = fmt::format("{}/{}.log", dir, row.name);
  if (std::string(row.peer) == "v2ray") {
    std::string in = Replace(row.server, "{DIR}", dir);
    // Index 1 is just after the inbound object's opening brace, so server must start with {.
    in.insert(1, fmt::format(R"("listen":"127.0.0.1","port":{},)", port));
    // The freedom outbound sends the decoded traffic directly to the loopback HTTP and echo
    // servers.
    std::string cfg = fmt::format(
        R"({{"log":{{"loglevel":"warning"}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})",
        in);
    std::string file = fmt::format("{}/{}.json", dir, row.name);
    WriteFile(file, cfg);
    return std::make_unique<Process>(std::vector<std::string>{"v2ray", "-config", file}, log);
  }
  if (std::string(row.peer) == "trojan") {
    // remote_addr and remote_port name the shared HTTP server, and the certificate and key come
    // from the same directory the test CA was written to.
    std::string cfg = fmt::format(
        R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1","remote_port":{},)"
        R"("password":["{}"],"log_level":2,"ssl":{{"cert":"{}/server.pem","key":"{}/server.key","key_password":"",)"
        R"("prefer_server_cipher":true,"alpn":["http/1.1"],"reuse_session":true,"session_ticket":false,)"
        R"("session_timeout":600,"plain_http_response":"","curves":"","dhparam":""}},)"
        R"("tcp":{{"prefer_ipv4":true,"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,"fast_open_qlen":20}}}})",
        port, Env().http->port(), kPass, dir, dir);
    std::string file = fmt::format("{}/{}.json", dir, row.name);
    WriteFile(file, cfg);
    return std::make_unique<Process>(std::vector<std::string>{"trojan", "-c", file}, log);
  }
  // This is the ss-server case. -u turns on the UDP relay that the echo step needs, and -t sets
  // the idle timeout in seconds.
  return std::make_unique<Process>(
      std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                               kPass, "-m", row.server, "-u", "-t", "30"},
      log);
}

class Interop : public ::testing::TestWithParam<Row> {};

TEST_P(Interop, HttpAndUdpThroughSocks) {
  const Row& row = GetParam();
  // A missing peer program skips the row instead of failing it.
  if (!Have(row.peer)) GTEST_SKIP() << row.peer << " is not installed (scripts/install-deps)";
  ASSERT_TRUE(Env().ca) << "the openssl command could not make the test CA";
  ::setenv("SSL_CERT_FILE", (Env().dir.path() + "/ca.pem").c_str(), 1);
  uint16_t port = FreePort();
  auto peer = StartPeer(row, port);
  ASSERT_TRUE(peer->ok());
  // The Client is made only after the peer listens; on timeout, the peer's own log is shown.
  ASSERT_TRUE(WaitPort(port)) << row.peer << " did not start: "
                              << ReadFile(fmt::format("{}/{}.log", Env().dir.path(), row.name));
  // The outbound templates all carry {PORT}, which is replaced here with the port the peer was
  // given.
  Client c(Replace(row.outbound, "{PORT}", std::to_string(port)));
  ASSERT_EQ(c.error, "");
  // A large body crosses many records and chunks; a small one fits in the first.
  EXPECT_EQ(HttpThrough(c.socks, Env().http->port(), 300 * 1024), "");
  EXPECT_EQ(HttpThrough(c.socks, Env().http->port(), 10), "");
  // A bulk download, byte for byte: servers write records and chunks of their own sizes, and
  // the read path must take them however they come (the benchmark runs this with 1 GiB).
  EXPECT_EQ(HttpThrough(c.socks, Env().http->port(), 8 << 20), "");
  if (row.udp) {
    EXPECT_EQ(UdpThrough(c.socks, Env().echo->port(), 3, 1200), "");
  }
  // HasFailure counts every EXPECT above, so the server log is attached only when something went
  // wrong.
  if (HasFailure())
    ADD_FAILURE() << "server log: "
                  << ReadFile(fmt::format("{}/{}.log", Env().dir.path(), row.name));
}

// The lambda names each instance after row.name, which is why the names are identifier-safe.
INSTANTIATE_TEST_SUITE_P(Matrix, Interop, ::testing::ValuesIn(Matrix()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.name);
                         });

// The plain outbounds carry the same bulk download: freedom, and our SOCKS client through a
// second instance's SOCKS inbound.
TEST(InteropBulk, FreedomAndSocksOutbounds) {
  // A freedom-only instance: its SOCKS inbound connects straight to the HTTP server.
  Client direct(R"({"protocol":"freedom"})");
  ASSERT_EQ(direct.error, "");
  EXPECT_EQ(HttpThrough(direct.socks, Env().http->port(), 8 << 20), "");
  // The second instance's SOCKS outbound points at the first instance's inbound, so the traffic
  // crosses both. direct is declared first, so it is destroyed last and outlives chained.
  Client chained(fmt::format(
      R"({{"protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}}}})",
      direct.socks));
  ASSERT_EQ(chained.error, "");
  EXPECT_EQ(HttpThrough(chained.socks, Env().http->port(), 8 << 20), "");
  EXPECT_EQ(HttpThrough(chained.socks, Env().http->port(), 10), "");
}

// Verification of the server's certificate: on by default against the roots OpenSSL finds
// (SSL_CERT_FILE here), off only with allowInsecure, and pinned chains checked.
TEST(InteropTls, VerificationAndPins) {
  if (!Have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  ASSERT_TRUE(Env().ca);
  const std::string dir = Env().dir.path();
  Row row{"TlsChecks", "v2ray", VlessIn(std::string(R"("network":"tcp",)") + kServerTls), ""};
  uint16_t port = FreePort();
  auto peer = StartPeer(row, port);
  ASSERT_TRUE(WaitPort(port));
  // pin.txt was written beside the CA; trailing CR and LF are stripped so the string can be
  // spliced into JSON.
  std::string pin = ReadFile(dir + "/pin.txt");
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  std::string wrong_pin = pin;
  // Swapping the first character between A and B keeps the length and the base64 alphabet, so
  // create still accepts the pin (a malformed one is refused with "not a base64 SHA-256"), but it
  // no longer matches.
  wrong_pin[0] = wrong_pin[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    // server.key holds no certificate of the test CA, so using it as the roots leaves the server's
    // chain with no trusted issuer.
    const char* roots;  // SSL_CERT_FILE
    std::string tls;
    bool works;
  } cases[] = {
      {"trusted CA", "ca.pem", Tls(), true},
      {"unknown CA", "server.key", Tls(), false},
      {"unknown CA, insecure allowed", "server.key",
       R"("security":"tls","tlsSettings":{"serverName":"server.test","allowInsecure":true})", true},
      {"name not in the certificate", "ca.pem",
       R"("security":"tls","tlsSettings":{"serverName":"other.test"})", false},
      {"IP address in the certificate", "ca.pem", R"("security":"tls","tlsSettings":{})", true},
      {"matching pin", "ca.pem",
       Tls(fmt::format(R"(,"pinnedPeerCertificateChainSha256":["{}"])", pin).c_str()), true},
      {"other pin", "ca.pem",
       Tls(fmt::format(R"(,"pinnedPeerCertificateChainSha256":["{}"])", wrong_pin).c_str()), false},
  };
  // Each case gets a fresh Client, and SSL_CERT_FILE is set before that Client is built and the
  // download runs.
  for (const Case& k : cases) {
    ::setenv("SSL_CERT_FILE", (dir + "/" + k.roots).c_str(), 1);
    Client c(Replace(VlessOut(R"("network":"tcp",)" + k.tls), "{PORT}", std::to_string(port)));
    ASSERT_EQ(c.error, "") << k.what;
    // A non-empty result is a failure description; it is expected exactly for the cases with works
    // false.
    std::string r = HttpThrough(c.socks, Env().http->port(), 1000);
    if (k.works)
      EXPECT_EQ(r, "") << k.what;
    else
      EXPECT_NE(r, "") << k.what;
  }
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
}

}  // namespace
}  // namespace orv::core
