// TLS 1.2 in the browser-shaped client: every ECDHE suite, group and shape against
// `openssl s_server -tls1_2` (EC and RSA certificates, with and without the extended master
// secret, ALPN), the records under each suite, a server that misbehaves from a script (a suite,
// group, scheme or extension the hello did not offer, a downgrade, a resumption, a bad
// signature), and a libssl server that asks to renegotiate.
#include "core/transport/tls13/tls12.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "core/testing/s_server.h"
#include "core/testing/testing.h"
#include "core/transport/tls13/client.h"

namespace orv::core::tls13 {
namespace {

using namespace testing;

class Tls12 : public OpensslTest {};

ClientOptions Opts(const std::string& fp = "chrome", std::vector<std::string> alpn = {}) {
  ClientOptions o;
  o.server_name = "server.test";
  o.fingerprint = fp;
  o.alpn = std::move(alpn);
  o.tls12 = true;
  return o;
}

// What goes before s_server for a server that refuses the extended master secret (no flag of
// s_server does it).
std::vector<std::string> LegacyMasterSecret() {
  const std::string& d = SharedCerts().dir.path();
  WriteFile(d + "/legacy_ms.cnf",
            "openssl_conf = oc\n[oc]\nssl_conf = sc\n[sc]\nsystem_default = sd\n[sd]\n"
            "Options = -ExtendedMasterSecret\n");
  return {"env", "OPENSSL_CONF=" + d + "/legacy_ms.cnf"};
}

// Each suite with the certificate it needs, each group, each shape: the suite and group are
// forced, the status page comes back whole.
TEST_F(Tls12, EverySuiteGroupAndShapeCarriesData) {
  struct Case {
    const char* suite;
    uint16_t id;
    const char* cert;
    const char* group;
    uint16_t group_id;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, "server", "X25519", kGroupX25519},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c, "server", "P-256", kGroupP256},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9, "server", "P-384", kGroupP384},
      {"ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, "rsa", "P-256", kGroupP256},
      {"ECDHE-RSA-AES256-GCM-SHA384", 0xc030, "rsa", "X25519", kGroupX25519},
      {"ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, "rsa", "X25519", kGroupX25519},
  };
  for (const Case& k : cases) {
    SServer srv("-tls1_2", k.cert, {"-cipher", k.suite, "-groups", k.group});
    ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
    for (const char* fp :
         {"chrome", "firefox", "safari", "edge", "ios", "android", "random", "randomized"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", k.suite, k.group, fp));
      TlsOutcome o = TalkTls(srv.port, Opts(fp, {"http/1.1"}));
      if (std::string(fp) == "randomized" && o.error.find("handshake failure") != std::string::npos)
        continue;  // the randomized shape may leave this suite out
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.version, 0x0303);
      EXPECT_EQ(o.cipher, k.id);
      EXPECT_EQ(o.group, k.group_id);
      EXPECT_NE(o.body.find("HTTP/1.0 200 ok"), std::string::npos) << o.body.substr(0, 200);
    }
  }
}

// The server's choices come back as negotiated: ALPN, and the legacy master secret when the
// server does not take the extended one; tickets and OCSP stapling requests are answered.
TEST_F(Tls12, AlpnMasterSecretAndTickets) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    std::vector<std::string> offer;
    const char* alpn;
    bool legacy_ms;
  } cases[] = {
      {"h2 chosen", {"-alpn", "h2,http/1.1"}, {"h2", "http/1.1"}, "h2", false},
      {"http/1.1 chosen", {"-alpn", "http/1.1"}, {"h2", "http/1.1"}, "http/1.1", false},
      {"no ALPN", {}, {"h2", "http/1.1"}, "", false},
      {"no extended master secret", {}, {"http/1.1"}, "", true},
      {"no tickets", {"-no_ticket"}, {"http/1.1"}, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SServer srv("-tls1_2", "server", k.server,
                k.legacy_ms ? LegacyMasterSecret() : std::vector<std::string>{});
    ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
    TlsOutcome o = TalkTls(srv.port, Opts("chrome", k.offer));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.version, 0x0303);
    EXPECT_EQ(o.alpn, k.alpn);
    EXPECT_NE(o.body.find("HTTP/1.0 200 ok"), std::string::npos);
  }
}

// Without TLS 1.2 enabled (REALITY), a TLS 1.2 answer is told apart for the caller; with it,
// the certificate checks are those of TLS 1.3.
TEST_F(Tls12, OffByDefaultAndCertificateChecks) {
  SServer srv("-tls1_2", "server", {});
  ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
  ClientOptions off = Opts();
  off.tls12 = false;
  TlsOutcome o = TalkTls(srv.port, off);
  EXPECT_EQ(o.kind, kOldVersion) << o.error;
  struct Case {
    const char* what;
    std::string name;
    bool verify;
    const char* error;
  } cases[] = {
      {"trusted", "server.test", true, ""},
      {"IP address", "127.0.0.1", true, ""},
      {"wrong name", "other.test", true, "certificate rejected"},
      {"wrong name, insecure allowed", "other.test", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClientOptions c = Opts();
    c.server_name = k.name;
    c.verify = k.verify;
    TlsOutcome r = TalkTls(srv.port, c);
    if (*k.error == 0)
      EXPECT_EQ(r.error, "");
    else
      EXPECT_NE(r.error.find(k.error), std::string::npos) << r.error;
  }
  const std::string d = SharedCerts().dir.path();
  ::setenv("SSL_CERT_FILE", (d + "/rsa.pem").c_str(), 1);
  TlsOutcome u = TalkTls(srv.port, Opts());
  EXPECT_NE(u.error.find("certificate rejected"), std::string::npos) << u.error;
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
}

// Records sealed under a suite open under the same keys in order, and not once changed,
// replayed or out of order. GCM records carry an 8-byte explicit nonce.
TEST(Tls12Records, SealAndOpenUnderEachSuite) {
  for (uint16_t id : {0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8}) {
    SCOPED_TRACE(fmt::format("{:#06x}", id));
    auto s = FindSuite12(id);
    ASSERT_TRUE(s);
    Bytes key(s->suite.key_len, 0x11), iv(s->fixed_iv, 0x22);
    RecordCipher w = RecordCipher::Tls12(*s, key, iv), r = RecordCipher::Tls12(*s, key, iv);
    Bytes out;
    std::string a = "first record", b(3000, 'x');
    w.Seal(kApplicationData, ByteView(reinterpret_cast<const uint8_t*>(a.data()), a.size()), out);
    size_t first = out.size();
    w.Seal(kAlert, ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()), out);
    EXPECT_EQ(first, 5 + (s->fixed_iv == 4 ? 8 : 0) + a.size() + 16);
    EXPECT_EQ(out[0], kApplicationData);
    EXPECT_EQ(out[first], kAlert);
    auto open = [](RecordCipher& c, ByteView rec, std::string* text) {
      Bytes body(rec.begin() + 5, rec.end());
      uint8_t type = 0;
      if (!c.Open(rec.first(5), body, &type)) return -1;
      text->assign(body.begin(), body.end());
      return int(type);
    };
    ByteView all(out);
    std::string got;
    // Out of order: the second record under the first sequence number.
    RecordCipher early = RecordCipher::Tls12(*s, key, iv);
    EXPECT_EQ(open(early, all.subspan(first), &got), -1);
    Bytes changed(out.begin(), out.begin() + long(first));
    changed[first - 1] ^= 1;
    RecordCipher fresh = RecordCipher::Tls12(*s, key, iv);
    EXPECT_EQ(open(fresh, changed, &got), -1);
    EXPECT_EQ(open(r, all.first(first), &got), kApplicationData);
    EXPECT_EQ(got, a);
    EXPECT_EQ(open(r, all.subspan(first), &got), kAlert);
    EXPECT_EQ(got, b);
    EXPECT_EQ(open(r, all.first(first), &got), -1);  // replayed
  }
}

// ---- a server that misbehaves from a script ----------------------------------------

struct Script {
  uint16_t cipher = 0xc02b;
  uint16_t group = kGroupX25519;
  uint16_t scheme = 0x0403;
  bool bad_signature = false;
  bool downgrade = false;
  bool echo_session = false;
  std::vector<std::pair<uint16_t, Bytes>> extensions = {{kExtRenegotiationInfo, {0}},
                                                        {kExtExtendedMasterSecret, {}}};
};

Bytes Der(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  Bytes out;
  if (!x) return out;
  int n = i2d_X509(x, nullptr);
  out.resize(size_t(n));
  uint8_t* p = out.data();
  i2d_X509(x, &p);
  X509_free(x);
  return out;
}

Bytes SignWithServerKey(ByteView content) {
  FILE* f = std::fopen((SharedCerts().dir.path() + "/server.key").c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  Bytes sig(256);
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!k || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &n, content.data(), content.size()) != 1)
    n = 0;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  sig.resize(n);
  return sig;
}

// Answers one hello with the scripted flight (signed with the test CA's EC server key), then
// reports the type of the client's next handshake message (16: it sent its key exchange).
class ScriptServer {
 public:
  explicit ScriptServer(Script s) : script_(std::move(s)), srv_([this](int fd) { Serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }
  int client_next() const { return next_; }

 private:
  void Serve(int fd) {
    SetTimeout(fd, 10000);
    std::string hdr = RecvN(fd, 5);
    if (hdr.size() < 5) return;
    std::string body = RecvN(fd, size_t(uint8_t(hdr[3])) << 8 | uint8_t(hdr[4]));
    Bytes hello(body.begin(), body.end());
    if (hello.size() < 4 + 2 + 32 + 1 + 32) return;
    Bytes client_random(hello.begin() + 6, hello.begin() + 38);
    Bytes sid(hello.begin() + 39, hello.begin() + 71);
    const Script& s = script_;
    Bytes server_random(32);
    RAND_bytes(server_random.data(), 32);
    if (s.downgrade) std::memcpy(server_random.data() + 24, "DOWNGRD\x01", 8);
    Writer w;
    w.U8(kServerHello);
    size_t m = w.Open(3);
    w.U16(0x0303);
    w.Put(server_random);
    w.U8(32);
    if (s.echo_session) {
      w.Put(sid);
    } else {
      Bytes own(32);
      RAND_bytes(own.data(), 32);
      w.Put(own);
    }
    w.U16(s.cipher);
    w.U8(0);
    size_t ex = w.Open(2);
    for (const auto& [t, b] : s.extensions) {
      w.U16(t);
      w.U16(uint16_t(b.size()));
      w.Put(b);
    }
    w.Close(ex);
    w.Close(m);
    // Certificate.
    Bytes der = Der(SharedCerts().dir.path() + "/server.pem");
    w.U8(kCertificate);
    m = w.Open(3);
    size_t list = w.Open(3);
    w.U24(uint32_t(der.size()));
    w.Put(der);
    w.Close(list);
    w.Close(m);
    // ServerKeyExchange: an X25519 key whatever the group says.
    Bytes point = NewKeyShare(kGroupX25519)->public_bytes;
    Writer params;
    params.U8(3);
    params.U16(s.group);
    params.U8(uint8_t(point.size()));
    params.Put(point);
    Bytes content = client_random;
    content.insert(content.end(), server_random.begin(), server_random.end());
    content.insert(content.end(), params.bytes().begin(), params.bytes().end());
    Bytes sig = SignWithServerKey(content);
    if (s.bad_signature && !sig.empty()) sig[sig.size() / 2] ^= 1;
    w.U8(kServerKeyExchange);
    m = w.Open(3);
    w.Put(params.bytes());
    w.U16(s.scheme);
    w.U16(uint16_t(sig.size()));
    w.Put(sig);
    w.Close(m);
    w.U8(kServerHelloDone);
    w.U24(0);
    const Bytes& flight = w.bytes();
    Bytes rec = {kHandshake, 3, 3, uint8_t(flight.size() >> 8), uint8_t(flight.size())};
    rec.insert(rec.end(), flight.begin(), flight.end());
    SendAll(fd, rec.data(), rec.size());
    std::string next = RecvN(fd, 6);
    if (next.size() == 6 && next[0] == kHandshake) next_ = uint8_t(next[5]);
  }
  Script script_;
  std::atomic<int> next_{-1};
  TcpServer srv_;
};

TEST_F(Tls12, RefusesWhatTheHelloDidNotOffer) {
  auto ext = [](std::vector<std::pair<uint16_t, Bytes>> more) {
    std::vector<std::pair<uint16_t, Bytes>> v = {{kExtRenegotiationInfo, {0}}};
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    const char* what;
    Script script;
    const char* error;  // "": the client got past every check and sent its key exchange
    const char* kind = "";
  } cases[] = {
      {"a sound flight", {}, ""},
      {"no extended master secret, no renegotiation_info", {.extensions = {}}, ""},
      {"suite not offered", {.cipher = 0x009f}, "0x009f, which was not offered"},
      {"GREASE suite", {.cipher = 0x3a3a}, "which was not offered"},
      {"offered suite without ECDHE and AEAD", {.cipher = 0xc013}, "does not finish", kOldVersion},
      {"TLS 1.3 suite", {.cipher = 0x1301}, "TLS 1.3 suite"},
      {"group not offered", {.group = kGroupP521}, "group 25, which was not offered"},
      {"hybrid group in TLS 1.2", {.group = kGroupX25519MLKEM768}, "cannot use"},
      {"GREASE group", {.group = 0x2a2a}, "which was not offered"},
      {"scheme not offered", {.scheme = 0x0203}, "scheme 0x0203, which was not offered"},
      {"scheme of another key", {.scheme = 0x0804}, "does not fit"},
      {"signature wrong", {.bad_signature = true}, "key exchange signature is wrong"},
      {"downgrade from TLS 1.3", {.downgrade = true}, "TLS 1.3 was taken out"},
      {"resumption", {.echo_session = true}, "resumed a session"},
      {"renegotiation_info not empty",
       {.extensions = {{kExtRenegotiationInfo, {2, 1, 2}}}},
       "renegotiation_info is not empty"},
      {"extension not offered", {.extensions = ext({{22, {}}})}, "extension 22, which was not"},
      {"supported_versions in TLS 1.2",
       {.extensions = ext({{kExtSupportedVersions, {3, 3}}})},
       "does not belong in a TLS 1.2"},
      {"ALPN not offered",
       {.extensions = ext({{kExtAlpn, {0, 7, 6, 's', 'p', 'd', 'y', '/', '3'}}})},
       "ALPN \"spdy/3\", which was not offered"},
      {"ec_point_formats without uncompressed",
       {.extensions = ext({{kExtEcPointFormats, {1, 1}}})},
       "uncompressed points"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptServer srv(k.script);
    TlsOutcome o = TalkTls(srv.port(), Opts("chrome", {"h2", "http/1.1"}), "");
    if (*k.error == 0) {
      // The script ends there: the client waited for the server's Finished.
      EXPECT_NE(o.error.find("tls: read:"), std::string::npos) << o.error;
      EXPECT_EQ(srv.client_next(), kClientKeyExchange);
    } else {
      EXPECT_NE(o.error.find(k.error), std::string::npos) << o.error;
      EXPECT_EQ(o.kind, k.kind);
      EXPECT_NE(srv.client_next(), kClientKeyExchange);
    }
  }
}

// ---- renegotiation -----------------------------------------------------------------

// A libssl TLS 1.2 server that asks to renegotiate after the first request, then sends its
// answer; it records why its next read ended.
class RenegotiatingServer {
 public:
  RenegotiatingServer() : srv_([this](int fd) { Serve(fd); }) {}
  uint16_t port() const { return srv_.port(); }
  // Why the server's read after its answer ended, once it has (0 when it did not within 10 s).
  unsigned long WaitReason() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reason_;
  }

 private:
  void Serve(int fd) {
    SetTimeout(fd, 10000);
    const std::string& d = SharedCerts().dir.path();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(ctx, (d + "/server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (d + "/server.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char buf[256];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
      SSL_renegotiate(ssl);
      SSL_do_handshake(ssl);
      std::string answer = "after the request to renegotiate";
      SSL_write(ssl, answer.data(), int(answer.size()));
      if (SSL_read(ssl, buf, sizeof buf) <= 0) reason_ = ERR_GET_REASON(ERR_peek_last_error());
    }
    done_ = true;
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::atomic<unsigned long> reason_{0};
  std::atomic<bool> done_{false};
  TcpServer srv_;
};

// The client keeps reading through a HelloRequest and answers it, before its next data, with
// a no_renegotiation warning, which the server reads as the refusal.
TEST_F(Tls12, RenegotiationIsRefused) {
  RenegotiatingServer srv;
  asio::io_context io;
  std::string got, error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto raw = co_await DialLoopback(srv.port());
        if (!raw.ok()) co_return;
        auto c = co_await Handshake(*raw, Opts());
        if (!c.ok()) {
          error = c.error().message();
          co_return;
        }
        error_code ec;
        co_await (*c)->WriteAll(asio::buffer(std::string("request")), ec);
        char buf[256];
        while (!ec && got.size() < 32) {
          size_t n = co_await (*c)->ReadSome(asio::buffer(buf), ec);
          got.append(buf, n);
        }
        co_await (*c)->WriteAll(asio::buffer(std::string("more")), ec);
        co_await (*c)->ReadSome(asio::buffer(buf), ec);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, "after the request to renegotiate");
  EXPECT_EQ(srv.WaitReason(), unsigned(SSL_R_NO_RENEGOTIATION));
}

}  // namespace
}  // namespace orv::core::tls13
