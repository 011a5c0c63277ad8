// Delegated credentials against a small TLS 1.3 server of our own (no packaged server here
// sends them): it checks that the client is consistent with RFC 9345 as written, not interop.
// The server takes one connection on loopback, answers with a credential (or a broken one)
// and sends "ok".
#include "core/transport/tls13/delegated.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/testing/testing.h"
#include "core/transport/tls13/client.h"

namespace orv::core::tls13 {
namespace {

using namespace testing;

// Builds, once per process, a test CA and a P-256 leaf for server.test that permits delegation; ok
// stays false if any openssl command fails.
struct Certs {
  TempDir dir;
  bool ok = false;
  Certs() {
    ok = MakeTestCa(dir.path());
    // A leaf that allows delegation: the DelegationUsage extension and digitalSignature.
    std::string cmd = fmt::format(
        "cd '{}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout dc.key -out dc.csr -subj /CN=server.test >/dev/null 2>&1 && printf "
        "'subjectAltName=DNS:server.test\\nbasicConstraints=CA:FALSE\\nkeyUsage=digitalSignature"
        "\\n1.3.6.1.4.1.44363.44=ASN1:NULL\\n' > dc.cnf && openssl x509 -req -in dc.csr -CA "
        "ca.pem -CAkey ca.key -CAcreateserial -out dc.pem -days 2 -extfile dc.cnf "
        ">/dev/null 2>&1",
        dir.path());
    // Runs only when the CA was made, and needs an openssl binary on PATH.
    ok = ok && std::system(cmd.c_str()) == 0;
  }
};

Certs& Shared() {
  static Certs c;
  return c;
}

std::shared_ptr<EVP_PKEY> LoadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Returns the certificate's DER and stores its notBefore as Unix seconds; on a missing or bad file
// it returns empty and leaves not_before unchanged.
Bytes LoadCertDer(const std::string& path, int64_t* not_before) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!x) return {};
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notBefore(x), &tm);
  *not_before = int64_t(timegm(&tm));
  Bytes der(size_t(i2d_X509(x, nullptr)));
  uint8_t* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

// Always signs with SHA-256, which matches scheme 0x0403 for the P-256 keys used here.
Bytes Sign(EVP_PKEY* key, ByteView content) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(c, nullptr, &n, content.data(), content.size());
  Bytes sig(n);
  EVP_DigestSign(c, sig.data(), &n, content.data(), content.size());
  sig.resize(n);
  EVP_MD_CTX_free(c);
  return sig;
}

// Builds the same padded layout as the client's Content, so the client verifies exactly these
// bytes.
Bytes Padded(const char* context, ByteView a, ByteView b = {}) {
  Bytes c(64, 0x20);
  c.insert(c.end(), context, context + std::strlen(context) + 1);
  c.insert(c.end(), a.begin(), a.end());
  c.insert(c.end(), b.begin(), b.end());
  return c;
}

struct ServerCase {
  std::string cert = "dc";   // dc: allows delegation; server: does not
  int64_t valid_for = 3600;  // seconds from now
  bool send_dc = true;
  bool bad_dc_signature = false;
  bool sign_with_leaf = false;  // CertificateVerify by the certificate's key, not the credential's
  bool bad_cv_signature = false;
  uint16_t cv_scheme = 0x0403;  // the scheme CertificateVerify names (its signature is ECDSA P-256)
};

// One TLS 1.3 connection: X25519, TLS_AES_128_GCM_SHA256, ECDSA P-256 signatures.
void Serve(int fd, const ServerCase& k) {
  const std::string d = Shared().dir.path();
  uint8_t hdr[5];
  Bytes hello;
  if (!RecvAll(fd, hdr, 5)) return;
  // The record length comes from header bytes 3 and 4; the ClientHello is assumed to fit in a
  // single record.
  hello.resize(size_t(hdr[3]) << 8 | hdr[4]);
  if (!RecvAll(fd, hello.data(), hello.size())) return;
  Reader r(hello);
  // Walks the ClientHello: type, 3-byte body, version, 32-byte random, session id (kept to echo
  // back), suites, compression, then extensions.
  r.U8();
  Reader b = r.Block(3);
  b.U16();
  b.Take(32);
  ByteView sid = b.Block(1).Rest();
  b.Block(2);
  b.Block(1);
  Reader ex = b.Block(2);
  Bytes x25519;
  while (ex.ok() && !ex.empty()) {
    uint16_t t = ex.U16();
    Reader e = ex.Block(2);
    // Block(2) has already consumed the extension body, so continue moves on to the next
    // extension.
    if (t != kExtKeyShare) continue;
    Reader l = e.Block(2);
    while (l.ok() && !l.empty()) {
      uint16_t g = l.U16();
      ByteView v = l.Block(2).Rest();
      if (g == kGroupX25519) x25519.assign(v.begin(), v.end());
    }
  }
  // Only an X25519 key share is accepted; without one the server drops the connection.
  if (x25519.size() != 32) return;
  Suite s = *FindSuite(0x1301);
  EVP_PKEY* eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  uint8_t pub[32];
  size_t pn = 32;
  EVP_PKEY_get_raw_public_key(eph, pub, &pn);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, x25519.data(), 32);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(eph, nullptr);
  Bytes shared(32);
  size_t sn = 32;
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, peer);
  EVP_PKEY_derive(dctx, shared.data(), &sn);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(eph);

  Writer sh;
  sh.U8(kServerHello);
  // Open/Close write the 3- and 2-byte length prefixes once the content is known. 36 is the key
  // share entry: 2 bytes of group, 2 of length and 32 of key.
  size_t l = sh.Open(3);
  sh.U16(0x0303);
  uint8_t rnd[32];
  RAND_bytes(rnd, 32);
  sh.Put(ByteView(rnd, 32));
  sh.U8(uint8_t(sid.size()));
  sh.Put(sid);
  sh.U16(0x1301);
  sh.U8(0);
  size_t e = sh.Open(2);
  sh.U16(kExtSupportedVersions);
  sh.U16(2);
  sh.U16(0x0304);
  sh.U16(kExtKeyShare);
  sh.U16(36);
  sh.U16(kGroupX25519);
  sh.U16(32);
  sh.Put(ByteView(pub, 32));
  sh.Close(e);
  sh.Close(l);
  // The transcript holds handshake messages without record headers; only the ServerHello goes out
  // in a plaintext record.
  Bytes transcript = hello;
  transcript.insert(transcript.end(), sh.bytes().begin(), sh.bytes().end());
  Bytes out = {kHandshake, 3, 3, uint8_t(sh.bytes().size() >> 8), uint8_t(sh.bytes().size())};
  out.insert(out.end(), sh.bytes().begin(), sh.bytes().end());
  Bytes zeros(s.hash_len, 0);
  // Key schedule from a zero PSK: the early secret, then the handshake secret from the X25519
  // shared secret, then per-direction traffic secrets over ClientHello and ServerHello.
  Bytes early = HkdfExtract(s, {}, zeros);
  Bytes hs = HkdfExtract(s, DeriveSecret(s, early, "derived", {}), shared);
  Bytes c_hs = DeriveSecret(s, hs, "c hs traffic", transcript);
  Bytes s_hs = DeriveSecret(s, hs, "s hs traffic", transcript);
  RecordCipher hw(s, s_hs), hr(s, c_hs);
  // Each later message goes into the transcript before it is sealed, and all of them are batched
  // into out, so the server's flight is sent in one write.
  auto add = [&](const Bytes& m) {
    transcript.insert(transcript.end(), m.begin(), m.end());
    hw.Seal(kHandshake, m, out);
  };
  // EncryptedExtensions with a 2-byte body holding an empty extension list.
  add(Bytes{kEncryptedExtensions, 0, 0, 2, 0, 0});

  int64_t not_before = 0;
  Bytes leaf = LoadCertDer(d + "/" + k.cert + ".pem", &not_before);
  auto leaf_key = LoadKey(d + "/" + k.cert + ".key");
  auto dc_key =
      std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  Writer cred;
  cred.U16(0);
  cred.U16(0);
  // The certificate starts about now: a credential that ended before it is given no time.
  uint32_t valid = uint32_t(std::max<int64_t>(0, ::time(nullptr) + k.valid_for - not_before));
  // The two placeholder U16s are overwritten big-endian with valid_time.
  cred.bytes()[0] = uint8_t(valid >> 24), cred.bytes()[1] = uint8_t(valid >> 16);
  cred.bytes()[2] = uint8_t(valid >> 8), cred.bytes()[3] = uint8_t(valid);
  cred.U16(0x0403);
  Bytes spki(size_t(i2d_PUBKEY(dc_key.get(), nullptr)));
  uint8_t* sp = spki.data();
  i2d_PUBKEY(dc_key.get(), &sp);
  cred.U24(uint32_t(spki.size()));
  cred.Put(spki);
  Bytes signed_part = leaf;
  signed_part.insert(signed_part.end(), cred.bytes().begin(), cred.bytes().end());
  // Appends the algorithm 0x0403 big-endian, mirroring the string the client builds to verify.
  signed_part.push_back(0x04);
  signed_part.push_back(0x03);
  Bytes dc_sig = Sign(leaf_key.get(), Padded("TLS, server delegated credentials", signed_part));
  // Flipping one bit in the middle breaks the DER signature or its value, either of which the
  // client must reject.
  if (k.bad_dc_signature) dc_sig[dc_sig.size() / 2] ^= 1;
  Writer dc;
  dc.Put(cred.bytes());
  dc.U16(0x0403);
  dc.U16(uint16_t(dc_sig.size()));
  dc.Put(dc_sig);

  Writer cm;
  cm.U8(kCertificate);
  size_t cl = cm.Open(3);
  // Certificate request context is empty; the one entry carries the delegated credential as an
  // extension when send_dc is set.
  cm.U8(0);
  size_t ll = cm.Open(3);
  cm.U24(uint32_t(leaf.size()));
  cm.Put(leaf);
  size_t el = cm.Open(2);
  if (k.send_dc) {
    cm.U16(kExtDelegatedCredential);
    cm.U16(uint16_t(dc.bytes().size()));
    cm.Put(dc.bytes());
  }
  cm.Close(el);
  cm.Close(ll);
  cm.Close(cl);
  add(cm.bytes());
  // The credential's key signs only when a credential was sent and sign_with_leaf is off;
  // otherwise the leaf key signs.
  EVP_PKEY* signer = k.send_dc && !k.sign_with_leaf ? dc_key.get() : leaf_key.get();
  // Signs the padded hash of the transcript through the Certificate message.
  Bytes sig = Sign(signer, Padded("TLS 1.3, server CertificateVerify", Hash(s, transcript)));
  if (k.bad_cv_signature) sig[sig.size() / 2] ^= 1;
  Writer cv;
  cv.U8(kCertificateVerify);
  size_t vl = cv.Open(3);
  cv.U16(k.cv_scheme);
  cv.U16(uint16_t(sig.size()));
  cv.Put(sig);
  cv.Close(vl);
  add(cv.bytes());
  Bytes fin = {kFinished, 0, 0, uint8_t(s.hash_len)};
  // The Finished MAC uses the server finished key and covers the transcript through
  // CertificateVerify.
  Bytes mac = Hmac(s, HkdfExpandLabel(s, s_hs, "finished", {}, s.hash_len), Hash(s, transcript));
  fin.insert(fin.end(), mac.begin(), mac.end());
  add(fin);
  if (!SendAll(fd, out.data(), out.size())) return;
  Bytes master = HkdfExtract(s, DeriveSecret(s, hs, "derived", {}), zeros);
  // The application secret covers the transcript through the server's Finished, which add has
  // already appended.
  Bytes s_ap = DeriveSecret(s, master, "s ap traffic", transcript);
  for (;;) {
    Bytes body;
    if (!RecvAll(fd, hdr, 5)) return;
    body.resize(size_t(hdr[3]) << 8 | hdr[4]);
    if (!RecvAll(fd, body.data(), body.size())) return;
    // Compatibility ChangeCipherSpec records from the client are skipped; the next record must
    // open under the client handshake key as a Finished.
    if (hdr[0] == kChangeCipherSpec) continue;
    uint8_t type = 0;
    if (!hr.Open(ByteView(hdr, 5), body, &type) || type != kHandshake || body[0] != kFinished)
      return;
    break;
  }
  // Once the client's Finished arrives, "ok" is sent under the server application key, which is
  // what a successful case reads.
  RecordCipher aw(s, s_ap);
  Bytes data;
  aw.Seal(kApplicationData, Bytes{'o', 'k'}, data);
  SendAll(fd, data.data(), data.size());
}

// Runs the server for one connection and our client against it; the client's error or the
// bytes it read.
std::string Connect(const ServerCase& k, const std::string& fp) {
  uint16_t port = 0;
  // One listener per case; the thread serves a single accepted connection with a 10-second socket
  // timeout.
  int lfd = Listen(SOCK_STREAM, &port);
  std::thread srv([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    SetTimeout(fd, 10000);
    Serve(fd, k);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  });
  asio::io_context io;
  std::string out = "not run";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        error_code ec;
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                    asio::redirect_error(asio::use_awaitable, ec));
        ClientOptions o;
        o.server_name = "server.test";
        o.fingerprint = fp;
        auto c = co_await Handshake(std::make_shared<TcpStream>(std::move(sock)), o);
        // On a handshake failure the client's error message becomes the result, and the listener
        // is shut down.
        if (!c.ok()) {
          out = c.error().message();
          (void)::shutdown(lfd, SHUT_RDWR);
          co_return;
        }
        char buf[16];
        // A single read is enough because the server's "ok" fits in one record.
        size_t n = co_await (*c)->ReadSome(asio::buffer(buf), ec);
        out = std::string(buf, n);
        (*c)->Close();
      },
      asio::detached);
  // The client is bounded at 15 seconds, longer than the server's 10-second socket timeout.
  io.run_for(std::chrono::seconds(15));
  ::shutdown(lfd, SHUT_RDWR);
  srv.join();
  ::close(lfd);
  return out;
}

TEST(DelegatedCredentials, CheckedBeforeTheirKeyIsTrusted) {
  ASSERT_TRUE(Shared().ok) << "openssl could not make the test certificates";
  ::setenv("SSL_CERT_FILE", (Shared().dir.path() + "/ca.pem").c_str(), 1);
  struct Case {
    const char* what;
    ServerCase server;
    const char* fp;
    const char* want;  // what the client read, or a part of its error
  } cases[] = {
      {"credential for an hour", {}, "firefox", "ok"},
      {"no credential", {.send_dc = false}, "firefox", "ok"},
      {"valid for eight days", {.valid_for = 8 * 24 * 3600}, "firefox", "more than seven days"},
      {"expired", {.valid_for = -60}, "firefox", "expired"},
      {"credential not signed by the certificate's key",
       {.bad_dc_signature = true},
       "firefox",
       "credential's signature is wrong"},
      {"certificate without delegation usage", {.cert = "server"}, "firefox", "does not allow"},
      {"CertificateVerify by the certificate's key",
       {.sign_with_leaf = true},
       "firefox",
       "CertificateVerify signature is wrong"},
      {"not asked for", {}, "chrome", "not asked for"},
      // Without a credential the certificate's key signs, and is checked by the same scheme table.
      {"no credential, CertificateVerify damaged",
       {.send_dc = false, .bad_cv_signature = true},
       "firefox",
       "tls: the server's CertificateVerify signature is wrong"},
      {"no credential, RSA scheme for the certificate's EC key",
       {.send_dc = false, .cv_scheme = 0x0804},
       "firefox",
       "tls: signature scheme 0x0804 does not fit the certificate's key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string got = Connect(k.server, k.fp);
    // Each case passes when its expected text appears in the output, either the "ok" that was read
    // or the error message.
    EXPECT_NE(got.find(k.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace orv::core::tls13
