// Our TLS 1.3 client against `openssl s_server -tls1_3` on loopback (every suite, every
// group, EC and RSA certificates, retry requests, the hybrid share's fall-back), certificate
// checks that must fail, compressed certificates, and the hello shapes and their JA4 against
// hellos recorded from Debian's chromium and firefox-esr.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "core/crypto.h"
#include "core/testing/s_server.h"
#include "core/testing/testing.h"
#include "core/transport/tls13/client.h"

namespace orv::core::tls13 {
namespace {

using namespace testing;

ClientOptions Opts(const std::string& fp = "chrome") {
  ClientOptions o;
  o.server_name = "server.test";
  o.fingerprint = fp;
  o.alpn = {"http/1.1"};
  return o;
}

class S_server : public OpensslTest {};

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
    SServer srv("-tls1_3", "server", {"-ciphersuites", k.suite, "-groups", k.group});
    ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
    for (const char* fp :
         {"chrome", "firefox", "safari", "edge", "ios", "android", "random", "randomized"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", k.suite, k.group, fp));
      TlsOutcome o = TalkTls(srv.port, Opts(fp));
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.cipher, k.suite_id);
      EXPECT_EQ(o.group, k.group_id);
      EXPECT_NE(o.body.find("HTTP/1.0 200 ok"), std::string::npos) << o.body.substr(0, 200);
    }
  }
}

// The browser shapes lead with the hybrid X25519MLKEM768 share, which this libssl does not
// know: the server takes the plain X25519 share beside it, or asks for another group with a
// retry request, and the handshake goes on with that.
TEST_F(S_server, HybridOfferFallsBackToWhatTheServerTakes) {
  struct Case {
    const char* groups;
    uint16_t want;
  } cases[] = {{"X25519", kGroupX25519},
               {"P-256", kGroupP256},
               {"P-384:X25519", kGroupX25519},
               {"P-384", kGroupP384}};
  for (const Case& k : cases) {
    SServer srv("-tls1_3", "server", {"-groups", k.groups});
    ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
    for (const char* fp : {"chrome", "firefox"}) {
      SCOPED_TRACE(fmt::format("{} {}", k.groups, fp));
      ClientOptions o = Opts(fp);
      std::vector<uint16_t> offered;
      o.on_hello = [&](ClientHello& h, const HelloParams&) {
        offered = SummariseHello(h.msg)->key_shares;
      };
      TlsOutcome r = TalkTls(srv.port, o);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.group, k.want);
      EXPECT_NE(r.body.find("HTTP/1.0 200 ok"), std::string::npos);
      EXPECT_NE(std::find(offered.begin(), offered.end(), kGroupX25519MLKEM768), offered.end());
    }
  }
}

TEST_F(S_server, RsaCertificateAndAlpn) {
  // An RSA key signs with RSA-PSS; the server's ALPN choice comes back to the caller.
  SServer srv("-tls1_3", "rsa", {"-alpn", "http/1.1"});
  ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
  TlsOutcome o = TalkTls(srv.port, Opts());
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.alpn, "http/1.1");
  EXPECT_NE(o.body.find("HTTP/1.0 200 ok"), std::string::npos);
}

TEST_F(S_server, CertificateChecks) {
  SServer ec("-tls1_3", "server", {});
  SServer self("-tls1_3", "self", {});
  ASSERT_TRUE(ec.Ready() && self.Ready());
  const std::string d = SharedCerts().dir.path();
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
    TlsOutcome r = TalkTls(k.port, o);
    if (*k.error == 0)
      EXPECT_EQ(r.error, "");
    else
      EXPECT_NE(r.error.find(k.error), std::string::npos) << r.error;
  }
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
}

TEST_F(S_server, Tls12ServerIsToldApart) {
  SServer srv("-tls1_2", "server", {});
  ASSERT_TRUE(srv.Ready()) << ReadFile(srv.log);
  TlsOutcome o = TalkTls(srv.port, Opts(), "");
  EXPECT_EQ(o.kind, kOldVersion) << o.error;
}

// The shapes against hellos that Debian's chromium 156 and firefox-esr 153 sent to a loopback
// listener (testdata/record_hello.py made them).
Bytes Recorded(const std::string& name) {
  std::ifstream f(
      std::string(ORV_SOURCE_DIR) + "/desktop/engine/core/transport/tls13/testdata/" + name,
      std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// Each extension of a hello message: type and body.
std::vector<std::pair<uint16_t, Bytes>> Extensions(ByteView msg) {
  Reader r(msg.subspan(4));
  r.U16();
  r.Take(32);
  r.Block(1);
  r.Block(2);
  r.Block(1);
  Reader ex = r.Block(2);
  std::vector<std::pair<uint16_t, Bytes>> out;
  while (ex.ok() && !ex.empty()) {
    uint16_t t = ex.U16();
    ByteView d = ex.Block(2).Rest();
    out.emplace_back(t, Bytes(d.begin(), d.end()));
  }
  return out;
}

// The key shares of a hello: group and key.
std::vector<std::pair<uint16_t, Bytes>> Shares(ByteView msg) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (auto& [t, body] : Extensions(msg)) {
    if (t != kExtKeyShare) continue;
    Reader l = Reader(body).Block(2);
    while (l.ok() && !l.empty()) {
      uint16_t g = l.U16();
      ByteView k = l.Block(2).Rest();
      out.emplace_back(IsGrease(g) ? kGreaseSlot : g, Bytes(k.begin(), k.end()));
    }
  }
  return out;
}

std::string Hex12(const std::string& text) {
  if (text.empty()) return "000000000000";
  Bytes h = pcrypto::Sha256(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string out;
  for (size_t i = 0; i < 6; ++i) out += fmt::format("{:02x}", h[i]);
  return out;
}

// JA4 (over TCP) of a hello summary: "t", version, SNI or not, cipher and extension counts and
// the first ALPN's ends; then the truncated SHA-256 of the sorted ciphers; then of the sorted
// extensions less SNI and ALPN, "_", the signature algorithms in order. GREASE never counts.
std::string Ja4(const HelloSummary& h) {
  auto real = [](std::vector<uint16_t> v) {
    std::erase(v, kGreaseSlot);
    return v;
  };
  std::vector<uint16_t> ciphers = real(h.ciphers), exts = real(h.extensions);
  std::vector<uint16_t> versions = real(h.versions), sigs = real(h.sig_algs);
  uint16_t version =
      versions.empty() ? 0x0303 : *std::max_element(versions.begin(), versions.end());
  std::string v = version == 0x0304 ? "13" : version == 0x0303 ? "12" : "00";
  std::string alpn = "00";
  if (!h.alpn.empty() && !h.alpn[0].empty()) {
    const std::string& a = h.alpn[0];
    if (std::isalnum(uint8_t(a.front())) && std::isalnum(uint8_t(a.back())))
      alpn = {a.front(), a.back()};
    else
      alpn = fmt::format("{:02x}", uint8_t(a.front())).substr(0, 1) +
             fmt::format("{:02x}", uint8_t(a.back())).substr(1, 1);
  }
  bool sni = std::find(exts.begin(), exts.end(), kExtServerName) != exts.end();
  std::string a =
      fmt::format("t{}{}{:02d}{:02d}{}", v, sni ? "d" : "i", std::min<size_t>(ciphers.size(), 99),
                  std::min<size_t>(exts.size(), 99), alpn);
  auto join = [](std::vector<uint16_t> list, bool sort) {
    if (sort) std::sort(list.begin(), list.end());
    std::string out;
    for (uint16_t x : list) out += fmt::format("{}{:04x}", out.empty() ? "" : ",", x);
    return out;
  };
  std::erase_if(exts, [](uint16_t x) { return x == kExtServerName || x == kExtAlpn; });
  std::string c = join(exts, true);
  if (!sigs.empty()) c += "_" + join(sigs, false);
  return a + "_" + Hex12(join(ciphers, true)) + "_" + Hex12(c);
}

// What a browser sends that a shape leaves out (it could not finish it): its extensions,
// signature schemes and the bytes they take.
struct LeftOut {
  std::vector<uint16_t> extensions, sig_algs;
};

HelloSummary Without(HelloSummary h, const LeftOut& l) {
  auto drop = [](std::vector<uint16_t>& v, const std::vector<uint16_t>& out) {
    std::erase_if(v, [&](uint16_t x) { return std::find(out.begin(), out.end(), x) != out.end(); });
  };
  drop(h.extensions, l.extensions);
  drop(h.sig_algs, l.sig_algs);
  return h;
}

struct Recording {
  const char* file;
  const char* fp;
  bool permuted;  // the browser shuffles its extensions per connection
  bool reuses_x25519;
  LeftOut left_out;
};

const Recording kRecordings[] = {
    // ML-DSA-44/65/87: no verifier here, so no such scheme is offered.
    {"chromium156_hello.bin", "chrome", true, false, {{}, {0x0904, 0x0905, 0x0906}}},
    {"chromium156_hello_2.bin", "chrome", true, false, {{}, {0x0904, 0x0905, 0x0906}}},
    {"firefox153_hello.bin", "firefox", false, true, {}},
};

// Our hello as the shape makes it for the recording's server name, with the recording's GREASE
// encrypted_client_hello size, so that the two can be compared byte count for byte count.
ClientHello OurHello(const Recording& r, ByteView recorded, Shape* shape_out = nullptr) {
  Shape s = Resolve(r.fp);
  for (auto& [t, body] : Extensions(recorded))
    if (t == kExtEch) s.ech_payload = uint16_t(body.size() - 42);
  HelloParams p;
  p.server_name = "localhost";
  p.shares = *NewKeyShares(s);
  if (shape_out) *shape_out = s;
  return BuildClientHello(s, p);
}

TEST(Shapes, MatchTheRecordedBrowsers) {
  for (const Recording& r : kRecordings) {
    SCOPED_TRACE(r.file);
    Bytes rec = Recorded(r.file);
    ASSERT_GT(rec.size(), 5u);
    ByteView msg = ByteView(rec).subspan(5);
    auto want = SummariseHello(msg);
    ASSERT_TRUE(want);
    Shape shape;
    ClientHello ours = OurHello(r, msg, &shape);
    auto got = SummariseHello(ours.msg);
    ASSERT_TRUE(got);
    EXPECT_EQ(shape.record_version, uint16_t(rec[1] << 8 | rec[2]));
    EXPECT_EQ(got->ciphers, want->ciphers);
    EXPECT_EQ(got->alpn, want->alpn);
    EXPECT_EQ(got->versions, want->versions);
    EXPECT_EQ(got->groups, want->groups);
    EXPECT_EQ(got->key_shares, want->key_shares);
    EXPECT_EQ(got->server_name, "localhost");
    HelloSummary less = Without(*want, r.left_out);
    EXPECT_EQ(got->sig_algs, less.sig_algs);
    if (r.permuted) {
      auto sorted = [](std::vector<uint16_t> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      EXPECT_EQ(sorted(got->extensions), sorted(less.extensions));
      EXPECT_EQ(got->extensions.front(), kGreaseSlot);
      EXPECT_EQ(got->extensions.back(), kGreaseSlot);
    } else {
      EXPECT_EQ(got->extensions, less.extensions);
    }
    // Every extension the browser sends and we send has its length, padding included.
    auto ours_ext = Extensions(ours.msg);
    std::vector<const Bytes*> ours_grease;  // GREASE extensions pair up in order
    for (auto& [t, body] : ours_ext)
      if (IsGrease(t)) ours_grease.push_back(&body);
    size_t left_bytes = 0, grease_seen = 0;
    for (auto& [t, body] : Extensions(msg)) {
      std::string what = fmt::format("extension {:#06x}", t);
      bool dropped = std::find(r.left_out.extensions.begin(), r.left_out.extensions.end(), t) !=
                     r.left_out.extensions.end();
      if (dropped) {
        left_bytes += 4 + body.size();
        continue;
      }
      const Bytes* mine = nullptr;
      if (IsGrease(t)) {
        ASSERT_LT(grease_seen, ours_grease.size()) << what;
        mine = ours_grease[grease_seen++];
      } else {
        auto it =
            std::find_if(ours_ext.begin(), ours_ext.end(), [&](auto& e) { return e.first == t; });
        ASSERT_NE(it, ours_ext.end()) << what;
        mine = &it->second;
      }
      size_t extra = t == kExtSignatureAlgorithms ? 2 * r.left_out.sig_algs.size() : 0;
      EXPECT_EQ(mine->size() + extra, body.size()) << what;
      left_bytes += extra;
    }
    EXPECT_EQ(ours.msg.size() + left_bytes, msg.size());
    // The hybrid share: ML-KEM's key, then X25519's; Firefox repeats its X25519 key in the
    // plain share, Chrome makes two.
    auto shares = Shares(ours.msg), recorded_shares = Shares(msg);
    ASSERT_EQ(shares.size(), recorded_shares.size());
    const Bytes *hybrid = nullptr, *x25519 = nullptr, *rec_hybrid = nullptr, *rec_x25519 = nullptr;
    for (size_t i = 0; i < shares.size(); ++i) {
      EXPECT_EQ(shares[i].second.size(), recorded_shares[i].second.size());
      if (shares[i].first == kGroupX25519MLKEM768) hybrid = &shares[i].second;
      if (shares[i].first == kGroupX25519) x25519 = &shares[i].second;
      if (recorded_shares[i].first == kGroupX25519MLKEM768) rec_hybrid = &recorded_shares[i].second;
      if (recorded_shares[i].first == kGroupX25519) rec_x25519 = &recorded_shares[i].second;
    }
    ASSERT_TRUE(hybrid && x25519 && rec_hybrid && rec_x25519);
    EXPECT_EQ(hybrid->size(), mlkem::kEncapsulationKeySize + 32);
    auto tail = [](const Bytes& b) { return Bytes(b.end() - 32, b.end()); };
    EXPECT_EQ(tail(*rec_hybrid) == *rec_x25519, r.reuses_x25519);
    EXPECT_EQ(tail(*hybrid) == *x25519, r.reuses_x25519);
  }
}

TEST(Shapes, Ja4MatchesTheBrowserLessWhatIsLeftOut) {
  for (const Recording& r : kRecordings) {
    SCOPED_TRACE(r.file);
    Bytes rec = Recorded(r.file);
    ASSERT_GT(rec.size(), 5u);
    ByteView msg = ByteView(rec).subspan(5);
    auto want = SummariseHello(msg);
    ASSERT_TRUE(want);
    // JA4 ignores order, so every permutation and GREASE pick gives one value.
    std::set<std::string> ours;
    for (int i = 0; i < 8; ++i) ours.insert(Ja4(*SummariseHello(OurHello(r, msg).msg)));
    ASSERT_EQ(ours.size(), 1u);
    std::string browser = Ja4(*want), less = Ja4(Without(*want, r.left_out));
    std::cout << r.fp << " JA4 " << *ours.begin() << ", " << r.file << " " << browser << "\n";
    EXPECT_EQ(*ours.begin(), less);
    // The first two parts (counts, ciphers) are the browser's except for a dropped extension.
    if (r.left_out.extensions.empty())
      EXPECT_EQ(ours.begin()->substr(0, 24), browser.substr(0, 24));
    else
      EXPECT_EQ(ours.begin()->substr(10, 14), browser.substr(10, 14));
  }
  // The shapes without a recording, for the record.
  for (const char* fp : {"edge", "safari", "ios", "android"}) {
    Shape s = Resolve(fp);
    HelloParams p;
    p.server_name = "localhost";
    p.shares = *NewKeyShares(s);
    std::cout << fp << " JA4 " << Ja4(*SummariseHello(BuildClientHello(s, p).msg)) << "\n";
  }
  // A fixed hello gives the published form: JA4's own example for a Chrome hello without
  // post-quantum shares.
  HelloSummary h;
  h.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  h.extensions = {0x001b, 0x0000, 0x0033, 0x0010, 0x4469, 0x0017, 0x002d, 0x000d,
                  0x0005, 0x0023, 0x0012, 0x002b, 0xff01, 0x000b, 0x000a, 0x0015};
  h.sig_algs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  h.versions = {0x0304, 0x0303};
  h.alpn = {"h2", "http/1.1"};
  EXPECT_EQ(Ja4(h), "t13d1516h2_8daaf6152771_e5627efa2ab1");
}

TEST(Shapes, EachFingerprintHasItsOwnLists) {
  struct Case {
    const char* fp;
    size_t ciphers;
    bool grease;
    uint16_t first_cipher;
    std::vector<uint16_t> key_shares;
  } cases[] = {
      {"chrome", 16, true, kGreaseSlot, {kGreaseSlot, kGroupX25519MLKEM768, kGroupX25519}},
      {"edge", 16, true, kGreaseSlot, {kGreaseSlot, kGroupX25519MLKEM768, kGroupX25519}},
      {"firefox", 16, false, 0x1301, {kGroupX25519MLKEM768, kGroupX25519, kGroupP256}},
      {"safari", 21, true, kGreaseSlot, {kGreaseSlot, kGroupX25519}},
      {"ios", 21, true, kGreaseSlot, {kGreaseSlot, kGroupX25519}},
      {"android", 15, false, 0x1301, {kGroupX25519}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fp);
    Shape s = Resolve(k.fp);
    HelloParams p;
    p.server_name = "example.test";
    p.shares = *NewKeyShares(s);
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

TEST(Shapes, SecondHelloRepeatsTheGreaseEch) {
  // After a retry request the hello is built again from the same shape: its GREASE
  // encrypted_client_hello must be the first one's, as browsers send it.
  for (const char* fp : {"chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    Shape s = Resolve(fp);
    HelloParams p;
    p.server_name = "example.test";
    p.shares = *NewKeyShares(s);
    auto ech = [](const ClientHello& h) {
      for (auto& [t, body] : Extensions(h.msg))
        if (t == kExtEch) return body;
      return Bytes();
    };
    Bytes first = ech(BuildClientHello(s, p));
    ASSERT_EQ(first.size(), 42u + s.ech_payload);
    p.retry = true;
    p.shares = {*NewKeyShare(kGroupP256)};
    EXPECT_EQ(ech(BuildClientHello(s, p)), first);
    EXPECT_NE(ech(BuildClientHello(Resolve(fp), p)), first);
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

// Certificates compressed with each method a shape may offer (brotli has no encoder here).
TEST(Record, CompressedCertificates) {
  Bytes cert(3000);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i % 251 ^ (i >> 7));
  auto wrap = [&](uint16_t alg, const Bytes& data, size_t len) {
    Writer w;
    w.U16(alg);
    w.U24(uint32_t(len));
    size_t m = w.Open(3);
    w.Put(data);
    w.Close(m);
    return w.bytes();
  };
  Bytes zl(compressBound(uLong(cert.size())));
  uLongf zn = zl.size();
  ASSERT_EQ(compress(zl.data(), &zn, cert.data(), uLong(cert.size())), Z_OK);
  zl.resize(zn);
  Bytes zs(ZSTD_compressBound(cert.size()));
  zs.resize(ZSTD_compress(zs.data(), zs.size(), cert.data(), cert.size(), 3));
  struct Case {
    const char* what;
    Bytes body;
    std::vector<uint16_t> offered;
    const char* error;  // "" when it must work
  } cases[] = {
      {"zlib", wrap(1, zl, cert.size()), {1, 2, 3}, ""},
      {"zstd", wrap(3, zs, cert.size()), {1, 2, 3}, ""},
      {"zstd not offered", wrap(3, zs, cert.size()), {2}, "unoffered"},
      {"zstd, length understated", wrap(3, zs, cert.size() - 1), {3}, "does not decompress"},
      {"zstd, length overstated", wrap(3, zs, cert.size() + 1), {3}, "does not decompress"},
      {"zstd garbage", wrap(3, Bytes(40, 0x55), cert.size()), {3}, "does not decompress"},
      {"zlib garbage", wrap(1, Bytes(40, 0x55), cert.size()), {1}, "does not decompress"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto out = DecompressCertificate(k.body, k.offered);
    if (*k.error == 0) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, cert);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().message().find(k.error), std::string::npos) << out.error().message();
    }
  }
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
