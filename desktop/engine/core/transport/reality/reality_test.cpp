// REALITY and the vision flow. No packaged server speaks them, so these tests run against our
// own test server (core/testing/reality_server.h), written from the protocols' public descriptions:
// they check that the client is consistent with those descriptions and with fixed vectors (computed
// independently with Python's cryptography package), not interop with other servers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/protocol/protocols.h"
#include "core/testing/reality_server.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;
using tls13::Bytes;

// Turns each pair of hex digits into a byte; an odd last digit is dropped.
Bytes Hex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// n consecutive byte values starting at from: Range(1, 3) is 1, 2, 3.
Bytes Range(int from, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(from + i));
  return b;
}

// The VLESS id that the test server accepts and that Through puts in each request head.
constexpr std::array<uint8_t, 16> kId = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                         0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// Follows one chain of fixed values: the server's public key from a fixed private key, the X25519
// secret with a fixed client key, the auth key salted by rnd, the sealed session id for a fixed
// time and short id, and finally the URL-safe text form of the same public key.
TEST(RealityVectors, AuthKeyAndSealedSessionId) {
  Bytes srv = Range(1, 32), cli = Range(101, 32), rnd = Range(200, 32);
  EVP_PKEY* s = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, srv.data(), 32);
  EVP_PKEY* c = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, cli.data(), 32);
  uint8_t spub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(s, spub, &n);
  EXPECT_EQ(Bytes(spub, spub + 32),
            Hex("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c"));
  Bytes shared = realitytest::X25519Derive(c, tls13::ByteView(spub, 32));
  EXPECT_EQ(shared, Hex("c9ea6a3f79a000b60b076d4afc990b272f3f0b5aaa3f0b8713c209273e363863"));
  Bytes auth = reality::AuthKey(shared, rnd);
  EXPECT_EQ(auth, Hex("67aede71c26b213a04d0ed074522076e6c0387720fdd6a7bc56067b033bab67b"));
  // A stand-in hello: header, version, random, a zero session id, a tail.
  tls13::ClientHello h;
  // Handshake type 1, three length bytes and version 3,3; the whole message is associated data, so
  // these bytes shape the expected vector even though SealSessionId reads only session_id_at.
  h.msg = {1, 0, 0, 0x50, 3, 3};
  h.msg.insert(h.msg.end(), rnd.begin(), rnd.end());
  h.msg.push_back(32);
  h.session_id_at = h.msg.size();
  h.msg.insert(h.msg.end(), 32, 0xee);  // whatever was there is zeroed before sealing
  std::string tail = "tail-of-the-hello";
  h.msg.insert(h.msg.end(), tail.begin(), tail.end());
  auto sid = reality::ParseShortId("0123456789abcdef");
  ASSERT_TRUE(sid.ok());
  reality::SealSessionId(h, rnd, auth, *sid, 0x65000000);
  EXPECT_EQ(
      Bytes(h.msg.begin() + long(h.session_id_at), h.msg.begin() + long(h.session_id_at) + 32),
      Hex("7edc58b21794b55f40ea58638cee51be83e22df1eab6d04586ddf725810d4b35"));
  // The key in its share-link form.
  auto pk = reality::ParsePublicKey("B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw");
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(Bytes(pk->begin(), pk->end()), Bytes(spub, spub + 32));
  EVP_PKEY_free(s);
  EVP_PKEY_free(c);
}

// The certificate proves only with the auth key that made it. Flipping its last DER byte, which
// lies in the signature, also breaks the proof.
TEST(RealityVectors, TemporaryCertificateProvesOnlyWithTheKey) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Bytes auth = Range(7, 32), other = Range(8, 32);
  Bytes der = realitytest::TemporaryCertificate(ed, auth, "www.example.test");
  EXPECT_TRUE(reality::CertificateProves(der, auth));
  EXPECT_FALSE(reality::CertificateProves(der, other));
  der[der.size() - 1] ^= 1;
  EXPECT_FALSE(reality::CertificateProves(der, auth));
  EVP_PKEY_free(ed);
}

// Keys: 43 URL-safe characters or the standard form with padding pass; 42 characters, empty text
// and non-base64 text fail. Short ids: empty text, 2 and 16 digits pass; an odd count, 18 digits
// and non-hex fail.
TEST(RealityVectors, ConfigValues) {
  struct Case {
    const char* text;
    bool ok;
  } keys[] = {{"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw", true},
              {"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=", true},
              {"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHH", false},
              {"", false},
              {"not base64 at all, not at all, not at all!!", false}};
  for (const Case& k : keys) EXPECT_EQ(reality::ParsePublicKey(k.text).ok(), k.ok) << k.text;
  Case ids[] = {{"", true},
                {"ab", true},
                {"0123456789abcdef", true},
                {"abc", false},
                {"0123456789abcdef01", false},
                {"zz", false}};
  for (const Case& k : ids) EXPECT_EQ(reality::ParseShortId(k.text).ok(), k.ok) << k.text;
  auto short_id = reality::ParseShortId("ab");
  // "ab" fills only the first byte; the rest stays zero.
  EXPECT_EQ((*short_id)[0], 0xab);
  EXPECT_EQ((*short_id)[1], 0);
}

// Builds a padded kContinue frame carrying the id, then a kDirect frame without it, then raw
// bytes. It unpads them fed in pieces of 1, 7 and 64 bytes and all at once, and each split must
// give the same result.
TEST(VisionFrames, PadAndUnpadAcrossAnySplit) {
  Bytes content = Range(0, 200), framed;
  vision::Pad(framed, content, vision::kContinue, true, &kId);
  vision::Pad(framed, Range(50, 10), vision::kDirect, false, nullptr);
  Bytes tail = {'r', 'a', 'w'};
  framed.insert(framed.end(), tail.begin(), tail.end());
  // Long padding brings a short handshake record past 900 bytes.
  EXPECT_GE(framed.size(), 16u + 5 + 900);
  for (size_t step : {size_t(1), size_t(7), size_t(64), framed.size()}) {
    vision::Unpadder u(kId);
    Bytes out, in;
    uint8_t cmd = 0xff;
    size_t at = 0;
    // Feeding stops at kDirect, so the bytes after that frame stay unread, as raw data would.
    while (at < framed.size() && cmd != vision::kDirect) {
      size_t n = std::min(step, framed.size() - at);
      in.insert(in.end(), framed.begin() + long(at), framed.begin() + long(at + n));
      at += n;
      size_t used = 0;
      ASSERT_TRUE(u.Feed(in, &used, out, &cmd));
      // Bytes Feed did not consume stay in in and are fed again with the next piece.
      in.erase(in.begin(), in.begin() + long(used));
    }
    in.insert(in.end(), framed.begin() + long(at), framed.end());
    Bytes want = content;
    Bytes second = Range(50, 10);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(out, want) << step;
    EXPECT_EQ(cmd, vision::kDirect);
    EXPECT_EQ(in, tail) << "bytes after the direct frame are left for the raw copy";
  }
  // Not padded: the id is missing.
  vision::Unpadder u(kId);
  Bytes out;
  size_t used = 0;
  uint8_t cmd = 0xff;
  // Input that does not start with the id is taken as unpadded: Feed succeeds, padded() turns
  // false and nothing is consumed.
  ASSERT_TRUE(u.Feed(Bytes{'H', 'T', 'T', 'P'}, &used, out, &cmd));
  EXPECT_FALSE(u.padded());
  EXPECT_EQ(used, 0u);
  // A bad command is refused.
  Bytes bad(kId.begin(), kId.end());
  // Command 9 is none of the known commands, so Feed returns false.
  bad.insert(bad.end(), {9, 0, 0, 0, 0});
  vision::Unpadder v(kId);
  EXPECT_FALSE(v.Feed(bad, &used, out, &cmd));
}

// Hand-built records of type 0x16. ch holds handshake type 1; sh13 holds type 2 with a
// supported_versions extension (0x2b) naming 3,4, which marks TLS 1.3. sh12 has no such extension.
TEST(VisionFrames, InnerTlsDetection) {
  Bytes ch = {0x16, 3, 1, 0, 10, 1, 0, 0, 6, 3, 3};
  Bytes sh13 = {0x16, 3, 3, 0, 16, 2, 0, 0, 12, 3, 3, 0, 0x2b, 0, 2, 3, 4, 0, 0, 0, 0};
  Bytes sh12 = {0x16, 3, 3, 0, 10, 2, 0, 0, 6, 3, 3, 0, 0, 0, 0};
  vision::InnerTls t;
  t.SawOutgoing(ch);
  t.SawIncoming(sh13);
  EXPECT_TRUE(t.client_hello && t.server_hello && t.tls13);
  vision::InnerTls u;
  u.SawIncoming(sh12);
  EXPECT_TRUE(u.server_hello);
  EXPECT_FALSE(u.tls13);
}

// QUIC would slip past the flow, so "xtls-rprx-vision" refuses UDP to port 443; the
// "-udp443" form and other ports go (as plain VLESS datagrams).
TEST(VisionFlow, Udp443IsRefusedUnlessAllowed) {
  struct Case {
    const char* flow;
    uint16_t port;
    bool ok;
  } cases[] = {
      {vision::kFlow, 443, false}, {vision::kFlow, 53, true}, {vision::kFlowUdp443, 443, true}};
  // Each case runs on its own io_context and pipe. An empty error means OpenPackets accepted the
  // destination; the refusal is matched by its message.
  for (const Case& k : cases) {
    asio::io_context io;
    auto pipe = MakePipe(io.get_executor());
    ProxyOutboundConfig c;
    c.flow = k.flow;
    Destination d;
    d.network = Network::kUdp;
    d.address = Address::Parse("192.0.2.1");
    d.port = k.port;
    std::string error = "not run";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await vless::OpenPackets(pipe.first, c, d);
          error = r.ok() ? "" : r.error().message();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    if (k.ok)
      EXPECT_EQ(error, "") << k.flow << " " << k.port;
    else
      EXPECT_NE(error.find("refuses UDP to port 443"), std::string::npos) << error;
  }
}

// The test CA plus an openssl s_server with -www that plays the real site. ok turns false if the
// CA cannot be made or the port never opens, and SetUp asserts on it.
struct Peers {
  TempDir dir;
  bool ok = false;
  std::unique_ptr<Process> site;  // the real site behind the server
  uint16_t site_port = FreePort();
  HttpServer http;
  Peers() {
    ok = MakeTestCa(dir.path());
    if (!ok) return;
    site = std::make_unique<Process>(
        std::vector<std::string>{"openssl", "s_server", "-tls1_3", "-accept",
                                 std::to_string(site_port), "-cert", dir.path() + "/server.pem",
                                 "-key", dir.path() + "/server.key", "-www", "-quiet"},
        dir.path() + "/site.log");
    ok = WaitPort(site_port);
  }
};

// Destroyed at exit: the HTTP server's threads are joined and the site process ends.
Peers& Shared() {
  // Built once on first use and shared by every test in this file.
  static Peers p;
  return p;
}

// error is empty on success; trusted and group are taken from the outer REALITY connection.
struct Outcome {
  std::string error;
  bool trusted = false;
  uint16_t group = 0;
  std::string body;
};

// REALITY to the test server, then VLESS with the flow to port; sends req and reads to the end.
// With inner_tls, req goes through our TLS client over the flow (as a browser's would).
Outcome Through(const realitytest::Server& srv, const reality::Config& cfg, uint16_t port,
                const std::string& req, bool inner_tls) {
  // Each call has its own io_context, and run_for bounds the whole exchange at 20 seconds.
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        error_code ec;
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()},
                                    asio::redirect_error(asio::use_awaitable, ec));
        auto conn = co_await reality::Handshake(std::make_shared<TcpStream>(std::move(sock)), cfg);
        if (!conn.ok()) {
          out.error = conn.error().message();
          co_return;
        }
        out.trusted = (*conn)->decision() == tls13::CertDecision::kTrusted;
        out.group = (*conn)->group();
        Destination d;
        d.address = Address::Parse("127.0.0.1");
        d.port = port;
        // VLESS request head: version 0, the id, the addons length and bytes naming the flow, then
        // command 1, the big-endian port, address type 1 and 127.0.0.1.
        Bytes head = {0};
        head.insert(head.end(), kId.begin(), kId.end());
        Bytes addons = vision::Addons(vision::kFlow);
        head.push_back(uint8_t(addons.size()));
        head.insert(head.end(), addons.begin(), addons.end());
        head.insert(head.end(), {1, uint8_t(port >> 8), uint8_t(port), 1, 127, 0, 0, 1});
        co_await (*conn)->WriteAll(asio::buffer(head), ec);
        // The vision stream wraps the connection only after the head is written, so the head
        // itself goes out unpadded.
        StreamPtr s = vision::NewClientStream(*conn, kId);
        // With inner_tls, a TLS 1.3 handshake runs inside the flow, which is what makes the flow
        // switch to direct copying.
        if (inner_tls) {
          tls13::ClientOptions o;
          o.server_name = "server.test";
          o.alpn = {"http/1.1"};
          auto t = co_await tls13::Handshake(s, o);
          if (!t.ok()) {
            out.error = "inner: " + t.error().message();
            co_return;
          }
          s = *t;
        }
        co_await s->WriteAll(asio::buffer(req), ec);
        char buf[16384];
        // Reads until an error; eof counts as the clean end and any other error is recorded.
        while (!ec) {
          size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
          out.body.append(buf, n);
        }
        if (ec != asio::error::eof) out.error = "read: " + ec.message();
        s->Close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

class RealityServer : public ::testing::Test {
 protected:
  // Points SSL_CERT_FILE, the environment variable OpenSSL reads for its default certificate file,
  // at the test CA so the site's certificate can be checked.
  void SetUp() override {
    ASSERT_TRUE(Shared().ok) << "openssl could not make the test site";
    ::setenv("SSL_CERT_FILE", (Shared().dir.path() + "/ca.pem").c_str(), 1);
  }
  // The default short id matches the one in Ids(); tests pass another to be unknown to the server.
  reality::Config Cfg(const realitytest::Server& srv, const std::string& sid = "0123abcd") {
    reality::Config c;
    c.server_name = "www.example.test";
    c.public_key = *reality::ParsePublicKey(srv.PublicKey());
    c.short_id = *reality::ParseShortId(sid);
    c.spider_x = "/spider?x=1";
    return c;
  }
  std::vector<std::array<uint8_t, 8>> Ids() { return {*reality::ParseShortId("0123abcd")}; }
};

TEST_F(RealityServer, PlainHttpThroughVisionEndsPaddingAndCarriesData) {
  realitytest::Server srv(kId, Ids(), Shared().site_port);
  // One flow per fingerprint, so the server must count four vision flows.
  for (const char* fp : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(fp);
    reality::Config c = Cfg(srv);
    c.fingerprint = fp;
    Outcome r =
        Through(srv, c, Shared().http.port(), "GET /300000 HTTP/1.1\r\nHost: t\r\n\r\n", false);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.trusted);
    size_t h = r.body.find("\r\n\r\n");
    ASSERT_NE(h, std::string::npos);
    ASSERT_EQ(r.body.size() - h - 4, 300000u);
    for (size_t i = 0; i < 300000; ++i)
      if (uint8_t(r.body[h + 4 + i]) != BodyByte(i)) {
        ADD_FAILURE() << "body differs at " << i;
        break;
      }
  }
  EXPECT_EQ(srv.vision_flows, 4);
  EXPECT_EQ(srv.direct_up, 0);  // no inner TLS: padding ends, records stay encrypted
  // The time sealed in each session id must lie within 5 of the server's clock as the server
  // measures it.
  EXPECT_LE(srv.max_clock_skew, 5);
}

// The hybrid post-quantum share end to end: the browser shapes that offer X25519MLKEM768 get
// it from a server that takes it, the others plain X25519, and the REALITY proof still rides on
// the plain X25519 share. The server is our own, so this checks consistency, not interop.
TEST_F(RealityServer, HybridKeyShareWhenTheServerTakesIt) {
  realitytest::Server srv(kId, Ids(), Shared().site_port);
  struct Case {
    const char* fp;
    bool accept;
    bool hybrid;
  } cases[] = {{"chrome", true, true},   {"firefox", true, true},  {"edge", true, true},
               {"android", true, false}, {"chrome", false, false}, {"firefox", false, false}};
  // want counts the hybrid cases so far, since srv.hybrid keeps adding up over the cases.
  int want = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} accept={}", k.fp, k.accept));
    srv.accept_hybrid = k.accept;
    reality::Config c = Cfg(srv);
    c.fingerprint = k.fp;
    Outcome r =
        Through(srv, c, Shared().http.port(), "GET /5000 HTTP/1.1\r\nHost: t\r\n\r\n", false);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.trusted);
    size_t h = r.body.find("\r\n\r\n");
    ASSERT_NE(h, std::string::npos);
    EXPECT_EQ(r.body.size() - h - 4, 5000u);
    EXPECT_EQ(r.group, k.hybrid ? tls13::kGroupX25519MLKEM768 : tls13::kGroupX25519);
    want += k.hybrid;
    EXPECT_EQ(srv.hybrid, want);
  }
}

TEST_F(RealityServer, InnerTls13GoesDirectBothWays) {
  realitytest::Server srv(kId, Ids(), Shared().site_port);
  // An inner TLS 1.3 session to the site through the flow should switch to direct copying once in
  // each direction.
  Outcome r = Through(srv, Cfg(srv), Shared().site_port, "GET / HTTP/1.0\r\n\r\n", true);
  EXPECT_EQ(r.error, "");
  EXPECT_NE(r.body.find("HTTP/1.0 200 ok"), std::string::npos) << r.body.substr(0, 100);
  EXPECT_EQ(srv.direct_up, 1);
  EXPECT_EQ(srv.direct_down, 1);
}

TEST_F(RealityServer, UnprovenServerIsVisitedThenRefused) {
  realitytest::Server srv(kId, Ids(), Shared().site_port);
  struct Case {
    const char* what;
    std::string short_id;
    bool wrong_key;
  } cases[] = {{"unknown short id", "ffff", false}, {"other server key", "0123abcd", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int before = srv.visitor_records;
    reality::Config c = Cfg(srv, k.short_id);
    if (k.wrong_key) c.public_key[0] ^= 1;
    Outcome r = Through(srv, c, Shared().http.port(), "GET /10 HTTP/1.1\r\n\r\n", false);
    EXPECT_NE(r.error.find("did not prove the key"), std::string::npos) << r.error;
    // The client's Finished and the page request went to the real site.
    EXPECT_GE(srv.visitor_records - before, 2);
  }
  // Neither case authenticated, and both were handed to the real site.
  EXPECT_EQ(srv.authenticated, 0);
  EXPECT_EQ(srv.fallbacks, 2);
}

}  // namespace
}  // namespace orv::core
