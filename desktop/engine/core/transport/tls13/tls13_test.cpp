// Our TLS 1.3 client against `openssl s_server -tls1_3` on loopback (every suite, every
// group, EC and RSA certificates, retry requests), certificate checks that must fail, and the
// hello shapes against a recorded Chromium hello.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/testing/testing.h"
#include "core/transport/tls13/client.h"

namespace orv::core::tls13 {
namespace {

using namespace testing;

struct Env {
  TempDir dir;
  bool ok = false;
};

Env& Shared() {
  static Env* e = [] {
    auto* x = new Env;
    x->ok = MakeTestCa(x->dir.path());
    // An RSA server certificate beside the EC one, and a self-signed leaf.
    std::string cmd = fmt::format(
        "cd '{}' && openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr "
        "-subj /CN=server.test >/dev/null 2>&1 && openssl x509 -req -in rsa.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out rsa.pem -days 2 -extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "self.key -out self.pem -days 2 -subj /CN=server.test "
        "-addext subjectAltName=DNS:server.test >/dev/null 2>&1",
        x->dir.path());
    x->ok = x->ok && std::system(cmd.c_str()) == 0;
    return x;
  }();
  return *e;
}

bool HaveOpenssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

struct Server {
  uint16_t port = FreePort();
  std::unique_ptr<Process> proc;
  std::string log;
  Server(const std::string& cert, const std::vector<std::string>& extra) {
    const std::string& d = Shared().dir.path();
    log = fmt::format("{}/s_server_{}.log", d, port);
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-tls1_3",
                                     "-accept",
                                     std::to_string(port),
                                     "-cert",
                                     d + "/" + cert + ".pem",
                                     "-key",
                                     d + "/" + cert + ".key",
                                     "-www",
                                     "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv, log);
  }
  bool Ready() { return proc->ok() && WaitPort(port); }
};

struct Outcome {
  std::string error;  // handshake or transfer failure
  uint16_t cipher = 0, group = 0;
  std::string alpn, body;
};

// Connects, shakes hands and fetches "/" from s_server's status page.
Outcome Fetch(uint16_t port, ClientOptions opts) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        error_code ec;
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          out.error = "connect: " + ec.message();
          co_return;
        }
        auto raw = std::make_shared<TcpStream>(std::move(sock));
        auto c = co_await Handshake(raw, opts);
        if (!c.ok()) {
          out.error = c.error().message();
          co_return;
        }
        out.cipher = (*c)->cipher();
        out.group = (*c)->group();
        out.alpn = (*c)->alpn();
        std::string req = "GET / HTTP/1.0\r\n\r\n";
        co_await (*c)->WriteAll(asio::buffer(req), ec);
        char buf[4096];
        while (!ec) {
          size_t n = co_await (*c)->ReadSome(asio::buffer(buf), ec);
          out.body.append(buf, n);
        }
        if (ec != asio::error::eof) out.error = "read: " + ec.message();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

ClientOptions Opts(const std::string& fp = "chrome") {
  ClientOptions o;
  o.server_name = "server.test";
  o.fingerprint = fp;
  o.alpn = {"http/1.1"};
  return o;
}

class S_server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed (scripts/install-deps)";
    ASSERT_TRUE(Shared().ok) << "the openssl command could not make the test certificates";
    ::setenv("SSL_CERT_FILE", (Shared().dir.path() + "/ca.pem").c_str(), 1);
  }
};

// Every suite and group the client offers, with each browser shape: s_server is limited to
// one of each so that the choice is forced (groups other than X25519 mean a retry request for
// the shapes that send one share).
TEST_F(S_server, EverySuiteGroupAndShapeCarriesData) {
  struct Case {
    const char* suite;
    uint16_t suite_id;
    const char* group;
    uint16_t group_id;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, "X25519", kGroupX25519},
      {"TLS_AES_256_GCM_SHA384", 0x1302, "P-256", kGroupP256},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "X25519", kGroupX25519},
      {"TLS_AES_128_GCM_SHA256", 0x1301, "P-384", kGroupP384},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "P-256", kGroupP256},
  };
  for (const Case& k : cases) {
    Server srv("server", {"-ciphersuites", k.suite, "-groups", k.group});
    ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
    for (const char* fp :
         {"chrome", "firefox", "safari", "edge", "ios", "android", "random", "randomized"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", k.suite, k.group, fp));
      Outcome o = Fetch(srv.port, Opts(fp));
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.cipher, k.suite_id);
      EXPECT_EQ(o.group, k.group_id);
      EXPECT_NE(o.body.find("HTTP/1.0 200 ok"), std::string::npos) << o.body.substr(0, 200);
    }
  }
}

TEST_F(S_server, RsaCertificateAndAlpn) {
  // An RSA key signs with RSA-PSS; the server's ALPN choice comes back to the caller.
  Server srv("rsa", {"-alpn", "http/1.1"});
  ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
  Outcome o = Fetch(srv.port, Opts());
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.alpn, "http/1.1");
  EXPECT_NE(o.body.find("HTTP/1.0 200 ok"), std::string::npos);
}

TEST_F(S_server, CertificateChecks) {
  Server ec("server", {});
  Server self("self", {});
  ASSERT_TRUE(ec.Ready() && self.Ready());
  const std::string d = Shared().dir.path();
  struct Case {
    const char* what;
    uint16_t port;
    const char* roots;
    std::string name;
    bool verify;
    const char* error;  // "" when it must work
  } cases[] = {
      {"trusted CA", ec.port, "ca.pem", "server.test", true, ""},
      {"IP address in the certificate", ec.port, "ca.pem", "127.0.0.1", true, ""},
      {"unknown CA", ec.port, "self.pem", "server.test", true, "certificate rejected"},
      {"unknown CA, insecure allowed", ec.port, "self.pem", "server.test", false, ""},
      {"name not in the certificate", ec.port, "ca.pem", "other.test", true,
       "certificate rejected"},
      {"self-signed leaf", self.port, "ca.pem", "server.test", true, "certificate rejected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::setenv("SSL_CERT_FILE", (d + "/" + k.roots).c_str(), 1);
    ClientOptions o = Opts();
    o.server_name = k.name;
    o.verify = k.verify;
    Outcome r = Fetch(k.port, o);
    if (*k.error == 0)
      EXPECT_EQ(r.error, "");
    else
      EXPECT_NE(r.error.find(k.error), std::string::npos) << r.error;
  }
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
}

TEST_F(S_server, Tls12ServerIsToldApart) {
  const std::string d = Shared().dir.path();
  uint16_t port = FreePort();
  Process srv({"openssl", "s_server", "-tls1_2", "-accept", std::to_string(port), "-cert",
               d + "/server.pem", "-key", d + "/server.key", "-www", "-quiet"},
              d + "/s_server_tls12.log");
  ASSERT_TRUE(srv.ok() && WaitPort(port));
  asio::io_context io;
  std::string kind, msg;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                    asio::use_awaitable);
        auto c = co_await Handshake(std::make_shared<TcpStream>(std::move(sock)), Opts());
        if (!c.ok()) kind = c.error().kind(), msg = c.error().message();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(kind, kOldVersion) << msg;
}

// The shapes: what each hello lists, and Chrome's against the hello Debian's chromium sent to
// a loopback listener (kept in testdata). The recorded browser also offers post-quantum and
// newer extensions that this client leaves out; those are listed here.
TEST(Shapes, ChromeMatchesTheRecordedChromium) {
  std::ifstream f(std::string(ORV_SOURCE_DIR) +
                      "/desktop/engine/core/transport/tls13/testdata/chromium156_hello.bin",
                  std::ios::binary);
  Bytes rec((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(rec.size(), 5u);
  auto want = SummariseHello(ByteView(rec).subspan(5));
  ASSERT_TRUE(want);
  HelloParams p;
  p.server_name = "localhost";
  p.shares.push_back(*NewKeyShare(kGroupX25519));
  auto got = SummariseHello(BuildClientHello(Resolve("chrome"), p).msg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ciphers, want->ciphers);
  EXPECT_EQ(got->alpn, want->alpn);
  EXPECT_EQ(got->versions, want->versions);
  EXPECT_EQ(got->server_name, "localhost");
  // Chromium permutes its extensions; compare them as sets, less what we leave out.
  const std::vector<uint16_t> left_out = {0xca34 /* trust anchors */};
  auto sorted = [&](std::vector<uint16_t> v, bool drop) {
    if (drop)
      std::erase_if(v, [&](uint16_t x) {
        return std::find(left_out.begin(), left_out.end(), x) != left_out.end();
      });
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<uint16_t> got_ext = got->extensions;
  std::erase(got_ext, kExtPadding);  // only present for short hellos
  EXPECT_EQ(sorted(got_ext, false), sorted(want->extensions, true));
  // Groups and shares: the recording leads with X25519MLKEM768 (0x11ec).
  std::vector<uint16_t> groups = want->groups, shares = want->key_shares;
  std::erase(groups, 0x11ec);
  std::erase(shares, 0x11ec);
  EXPECT_EQ(got->groups, groups);
  EXPECT_EQ(got->key_shares, shares);
  // Signature algorithms: the recording adds GREASE and ML-DSA (0x0904..0x0906) at the front.
  std::vector<uint16_t> sigs = want->sig_algs;
  std::erase_if(sigs, [](uint16_t x) { return x == kGreaseSlot || (x >= 0x0904 && x <= 0x0906); });
  EXPECT_EQ(got->sig_algs, sigs);
}

TEST(Shapes, EachFingerprintHasItsOwnLists) {
  struct Case {
    const char* fp;
    size_t ciphers;
    bool grease;
    uint16_t first_cipher;
    std::vector<uint16_t> key_shares;
  } cases[] = {
      {"chrome", 16, true, kGreaseSlot, {kGreaseSlot, kGroupX25519}},
      {"edge", 16, true, kGreaseSlot, {kGreaseSlot, kGroupX25519}},
      {"firefox", 17, false, 0x1301, {kGroupX25519, kGroupP256}},
      {"safari", 21, true, kGreaseSlot, {kGreaseSlot, kGroupX25519}},
      {"ios", 21, true, kGreaseSlot, {kGreaseSlot, kGroupX25519}},
      {"android", 15, false, 0x1301, {kGroupX25519}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fp);
    Shape s = Resolve(k.fp);
    HelloParams p;
    p.server_name = "example.test";
    for (uint16_t g : s.key_shares)
      if (g != kGreaseSlot) p.shares.push_back(*NewKeyShare(g));
    auto h = SummariseHello(BuildClientHello(s, p).msg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ciphers.size(), k.ciphers);
    EXPECT_EQ(h->ciphers[0], k.first_cipher);
    EXPECT_EQ(h->key_shares, k.key_shares);
    bool has_grease =
        std::find(h->extensions.begin(), h->extensions.end(), kGreaseSlot) != h->extensions.end();
    EXPECT_EQ(has_grease, k.grease);
    EXPECT_EQ(h->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h->server_name, "example.test");
  }
  // Safari's repeated rsa_pss_rsae_sha384 is part of its shape.
  auto safari = Resolve("safari").sig_algs;
  EXPECT_EQ(std::count(safari.begin(), safari.end(), 0x0805), 2);
  // Chrome permutes its extensions per connection; GREASE stays at both ends.
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    Shape s = Resolve("chrome");
    EXPECT_EQ(s.extensions.front(), kGreaseSlot);
    EXPECT_EQ(s.extensions.back(), kExtPadding);
    orders.insert(s.extensions);
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_FALSE(KnownFingerprint("netscape"));
  // Randomized hellos differ, but each carries an X25519 share (REALITY derives its proof
  // from it).
  for (int i = 0; i < 32; ++i) {
    Shape r = Resolve("randomized");
    EXPECT_NE(std::find(r.key_shares.begin(), r.key_shares.end(), kGroupX25519),
              r.key_shares.end());
  }
}

TEST(Shapes, ShortHellosArePaddedTo512) {
  // An Android hello falls between 256 and 511 bytes: BoringSSL's padding brings it to 512.
  Shape s = Resolve("android");
  HelloParams p;
  p.server_name = "example.test";
  p.shares.push_back(*NewKeyShare(kGroupX25519));
  ClientHello h = BuildClientHello(s, p);
  EXPECT_EQ(h.msg.size(), 512u);
  // Without the name it is under 256 bytes and stays as it is.
  HelloParams q = p;
  q.server_name.clear();
  EXPECT_LT(BuildClientHello(s, q).msg.size(), 256u);
  // The session id sits where the builder says.
  std::fill(p.session_id.begin(), p.session_id.end(), 0x5a);
  h = BuildClientHello(s, p);
  EXPECT_EQ(h.msg[h.session_id_at], 0x5a);
  EXPECT_EQ(h.msg[h.session_id_at - 1], 32);
}

// RFC 8448's simple 1-RTT handshake: the key schedule gives its handshake traffic secrets.
TEST(KeySchedule, Rfc8448Vectors) {
  auto hex = [](std::string_view s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
  };
  Suite s = *FindSuite(0x1301);
  Bytes early = HkdfExtract(s, {}, Bytes(32, 0));
  EXPECT_EQ(early, hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  Bytes derived = DeriveSecret(s, early, "derived", {});
  EXPECT_EQ(derived, hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  Bytes shared = hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  Bytes hs = HkdfExtract(s, derived, shared);
  EXPECT_EQ(hs, hex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
  Bytes key = HkdfExpandLabel(
      s, hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"), "key", {}, 16);
  EXPECT_EQ(key, hex("3fce516009c21727d0f2e4e86ee403bc"));
}

}  // namespace
}  // namespace orv::core::tls13
