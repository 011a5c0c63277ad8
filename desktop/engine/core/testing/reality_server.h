// A REALITY + VLESS + vision server for tests, written from the protocols' public
// descriptions: it checks the sealed session id, answers with a temporary Ed25519 certificate
// signed by HMAC, serves VLESS with the vision padding and direct copy, and hands visitors it
// does not recognise to a fallback site. It checks that our client is consistent with those
// descriptions, not interop with any other server. Test code only: blocking sockets, one
// thread per direction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/testing/testing.h"
#include "core/transport/reality/reality.h"
#include "core/transport/reality/vision.h"
#include "core/transport/tls13/mlkem.h"
#include "core/transport/tls13/record.h"

namespace orv::core::realitytest {

using tls13::Bytes;
using tls13::ByteView;

// Adapts the shared exact-length socket helpers to byte pointers for the record code below; SendN
// and RecvN have the same return rules.
inline bool RecvN(int fd, uint8_t* p, size_t n) { return testing::RecvAll(fd, p, n); }
inline bool SendN(int fd, const uint8_t* p, size_t n) { return testing::SendAll(fd, p, n); }

// Reads one TLS record: a 5-byte header whose last two bytes give the big-endian body length, then
// that many bytes. For example, length bytes 0x01 0x00 give a 256-byte body. A zero-length body
// succeeds without a second read.
inline bool RecvRecord(int fd, uint8_t hdr[5], Bytes& body) {
  if (!RecvN(fd, hdr, 5)) return false;
  body.resize(size_t(hdr[3]) << 8 | hdr[4]);
  return body.empty() || RecvN(fd, body.data(), body.size());
}

// The server side of one TLS 1.3 connection after the handshake.
struct ServerTls {
  int fd = -1;
  // rd opens client records and wr seals server records with the application traffic keys. Both
  // stay empty until Handshake installs them, so Read and Write need a completed handshake.
  std::optional<tls13::RecordCipher> rd, wr;
  // Bytes already decrypted but not yet consumed by ReadExact; the unread part starts at offset
  // off.
  Bytes plain;
  size_t off = 0;
  // Plaintext bytes: at least one, or false at the end.
  bool Read(Bytes& out) {
    // Leftover bytes from ReadExact are handed out first, so callers that mix ReadExact and Read
    // lose nothing.
    if (off < plain.size()) {
      out.assign(plain.begin() + long(off), plain.end());
      plain.clear();
      off = 0;
      return true;
    }
    for (;;) {
      uint8_t hdr[5];
      Bytes body;
      if (!RecvRecord(fd, hdr, body)) return false;
      // Unencrypted change_cipher_spec records are skipped before decryption is attempted.
      if (hdr[0] == tls13::kChangeCipherSpec) continue;
      uint8_t type = 0;
      if (!rd->Open(ByteView(hdr, 5), body, &type)) return false;
      if (type == tls13::kAlert) return false;
      // Other inner content types and empty application records are skipped, so Read returns true
      // only with at least one byte of the opened body.
      if (type != tls13::kApplicationData) continue;
      if (body.empty()) continue;
      out = std::move(body);
      return true;
    }
  }
  // Appends whole Read results to plain until n unread bytes exist, then copies n and advances
  // off; any surplus waits for the next call. For example, with 5 unread bytes and n = 18, one
  // 100-byte record makes plain 105 bytes, 18 are copied, and off becomes 18.
  bool ReadExact(uint8_t* p, size_t n) {
    while (plain.size() - off < n) {
      Bytes more;
      size_t keep = plain.size() - off;
      Bytes rest(plain.begin() + long(off), plain.end());
      plain.clear();
      off = 0;
      if (!Read(more)) return false;
      rest.insert(rest.end(), more.begin(), more.end());
      plain = std::move(rest);
      (void)keep;
    }
    std::memcpy(p, plain.data() + off, n);
    off += n;
    return true;
  }
  // Seals b in chunks of at most kMaxPlaintext, one record each, into one buffer sent by a single
  // SendN. An empty b sends nothing and returns true.
  bool Write(ByteView b) {
    Bytes out;
    for (size_t at = 0; at < b.size(); at += tls13::kMaxPlaintext)
      wr->Seal(tls13::kApplicationData,
               b.subspan(at, std::min(tls13::kMaxPlaintext, b.size() - at)), out);
    return SendN(fd, out.data(), out.size());
  }
};

// The parts of a ClientHello the server needs.
struct Hello {
  // msg is the whole handshake message, type and 3-byte length included. It serves as the start of
  // the transcript and, with the session id zeroed, as the AEAD associated data in Check.
  Bytes msg, random, session_id, x25519, hybrid;
  size_t sid_at = 0;
  std::vector<uint16_t> ciphers;
  // Set when supported_versions lists 0x0304, i.e. TLS 1.3.
  bool tls13 = false;
};

// Walks the ClientHello in wire order: version, random, session id, cipher suites, compression
// methods (skipped by the bare Block(1)), then extensions. Only the X25519 and X25519MLKEM768 key
// shares and the supported versions are kept. Fails on a non-ClientHello type, a reader no longer
// ok at the end, or a session id that is not exactly 32 bytes.
inline std::optional<Hello> ParseHello(const Bytes& msg) {
  Hello h;
  h.msg = msg;
  tls13::Reader r(msg);
  if (r.U8() != tls13::kClientHello) return std::nullopt;
  tls13::Reader b = r.Block(3);
  b.U16();
  ByteView rnd = b.Take(32);
  h.random.assign(rnd.begin(), rnd.end());
  // Offset of the session id inside msg: 4 (type and length) + 2 (legacy version) + 32 (random) +
  // 1 (session id length) = 39.
  h.sid_at = 4 + 2 + 32 + 1;
  ByteView sid = b.Block(1).Rest();
  h.session_id.assign(sid.begin(), sid.end());
  tls13::Reader cs = b.Block(2);
  while (cs.ok() && !cs.empty()) h.ciphers.push_back(cs.U16());
  b.Block(1);
  tls13::Reader ex = b.Block(2);
  while (ex.ok() && !ex.empty()) {
    uint16_t t = ex.U16();
    tls13::Reader d = ex.Block(2);
    if (t == tls13::kExtKeyShare) {
      tls13::Reader l = d.Block(2);
      while (l.ok() && !l.empty()) {
        uint16_t g = l.U16();
        ByteView k = l.Block(2).Rest();
        if (g == tls13::kGroupX25519) h.x25519.assign(k.begin(), k.end());
        if (g == tls13::kGroupX25519MLKEM768) h.hybrid.assign(k.begin(), k.end());
      }
    } else if (t == tls13::kExtSupportedVersions) {
      tls13::Reader l = d.Block(1);
      while (l.ok() && !l.empty())
        if (l.U16() == 0x0304) h.tls13 = true;
    }
  }
  if (!b.ok() || h.session_id.size() != 32) return std::nullopt;
  return h;
}

// The raw 32-byte X25519 shared secret between mine and the peer's raw public key. Any failure,
// such as a peer key of the wrong length, returns an empty vector, which Check treats as a failed
// check.
inline Bytes X25519Derive(EVP_PKEY* mine, ByteView peer) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  Bytes out(32);
  size_t n = 32;
  bool ok = pk && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  if (!ok) out.clear();
  return out;
}

// The temporary certificate: Ed25519, its signature replaced by HMAC-SHA512(auth key, key).
inline Bytes TemporaryCertificate(EVP_PKEY* ed, ByteView auth, const std::string& name) {
  // Self-signed version-3 certificate (field value 2) for name, with serial 1, valid from one hour
  // ago to one hour ahead.
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, ed);
  // A real Ed25519 signature is made so that the encoding has its final layout and length; its 64
  // bytes are overwritten below.
  X509_sign(x, ed, nullptr);
  int len = i2d_X509(x, nullptr);
  Bytes der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  uint8_t pub[32];
  size_t pn = 32;
  EVP_PKEY_get_raw_public_key(ed, pub, &pn);
  unsigned m = 0;
  // The signature is the last 64 bytes of the certificate's encoding.
  HMAC(EVP_sha512(), auth.data(), int(auth.size()), pub, 32, der.data() + der.size() - 64, &m);
  return der;
}

// Listens on an ephemeral loopback port, with one accept thread and one thread per connection.
// Each connection is either served as an authenticated client or relayed to the fallback port, and
// the public counters are updated from those threads for tests to read.
class Server {
 public:
  // id: the VLESS user; short_ids: accepted; fallback: the port of the real site.
  Server(const std::array<uint8_t, 16>& id, std::vector<std::array<uint8_t, 8>> short_ids,
         uint16_t fallback, std::string name = "www.example.test")
      : id_(id), short_ids_(std::move(short_ids)), fallback_(fallback), name_(std::move(name)) {
    // A fresh long-term X25519 key per instance; clients must be given PublicKey() to pass Check.
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_, pub_.data(), &n);
    listen_ = testing::Listen(SOCK_STREAM, &port_);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Stops accepting first, then shuts down every tracked socket under mu_ to wake blocked reads so
  // that connection threads can be joined. Descriptors are closed only after all threads are done,
  // so no thread touches a descriptor number that has been closed and reused.
  ~Server() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accept_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    EVP_PKEY_free(key_);
  }
  uint16_t port() const { return port_; }
  // Base64 of the 32-byte public key, switched to the URL-safe alphabet without padding.
  // EVP_EncodeBlock gives 44 characters ending in one '=', which leaves 43.
  std::string PublicKey() const {
    uint8_t out[48];
    int n = EVP_EncodeBlock(out, pub_.data(), 32);
    std::string s(reinterpret_cast<char*>(out), size_t(n));
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  }

  // authenticated and fallbacks count the decision per connection; visitor_records counts
  // application-data records sent by fallback visitors. direct_up and direct_down count switches
  // to raw copying, and vision_flows counts VLESS requests naming the vision flow.
  std::atomic<int> authenticated{0}, fallbacks{0}, visitor_records{0};
  std::atomic<int> direct_up{0}, direct_down{0}, vision_flows{0};
  // The largest difference seen, in seconds, between the timestamp inside a session id and this
  // machine's clock.
  std::atomic<int64_t> max_clock_skew{0};
  // Takes an X25519MLKEM768 share when offered (as current servers do); hybrid counts the
  // handshakes that completed with one.
  std::atomic<bool> accept_hybrid{true};
  std::atomic<int> hybrid{0};

 private:
  // Records a socket for the destructor to shut down and close. fds_ is appended from every
  // connection thread, hence the mutex.
  void Track(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(fd);
  }
  // Returns when accept fails after the destructor's shutdown. Each connection thread shuts its
  // socket down when Serve returns, and closing is left to the destructor.
  void AcceptLoop() {
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Track(fd);
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([this, fd] {
        testing::SetTimeout(fd, 10000);
        Serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  // Peeks at the hello; our client gets the REALITY handshake, anyone else the real site.
  void Serve(int fd) {
    // Peek until the whole first record has arrived, leaving it in the socket for the site.
    Bytes rec(5);
    // Peeks the 5-byte header first. Once it is complete and is a handshake record, rec grows to
    // header plus body length and peeking repeats until the whole record is buffered. It polls
    // every 1 ms for at most 5000 tries; e.g. length bytes 0x02 0x00 make rec 517 bytes. Any other
    // first record ends the connection.
    for (int i = 0; i < 5000; ++i) {
      ssize_t got = ::recv(fd, rec.data(), rec.size(), MSG_PEEK);
      if (got <= 0) return;
      if (size_t(got) == 5 && rec.size() == 5) {
        if (rec[0] != tls13::kHandshake) return;
        rec.resize(5 + (size_t(rec[3]) << 8 | rec[4]));
        continue;
      }
      if (size_t(got) == rec.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto hello = ParseHello(Bytes(rec.begin() + 5, rec.end()));
    Bytes auth;
    // Only a TLS 1.3 hello with a 32-byte X25519 share is checked. Anything else, or a failed
    // check, goes to the fallback with the hello still unread in the socket.
    if (hello && hello->tls13 && hello->x25519.size() == 32) auth = Check(*hello);
    if (auth.empty()) {
      ++fallbacks;
      Visit(fd);
      return;
    }
    ++authenticated;
    ::recv(fd, rec.data(), rec.size(), MSG_WAITALL);  // now take it
    ServerTls tls;
    tls.fd = fd;
    if (!Handshake(*hello, auth, tls)) return;
    Vless(tls);
  }

  // Opens the session id; the auth key when it proves our key and an accepted short id.
  Bytes Check(const Hello& h) {
    // The shared secret with the client's X25519 share, together with the ClientHello random,
    // gives the auth key through reality::AuthKey.
    Bytes shared = X25519Derive(key_, h.x25519);
    if (shared.empty()) return {};
    Bytes auth = reality::AuthKey(shared, h.random);
    Bytes aad = h.msg;
    // The associated data is the hello with its session id field zeroed, because the sealed id
    // itself occupies that field.
    std::memset(aad.data() + h.sid_at, 0, 32);
    pcrypto::Aead aead(pcrypto::AeadKind::kAes256Gcm, auth);
    uint8_t plain[16];
    // The nonce is random bytes 20 to 31, and the 32-byte sealed id opens to 16 plaintext bytes.
    if (!aead.Open(h.random.data() + 20, h.session_id, aad, plain)) return {};
    std::array<uint8_t, 8> sid;
    std::memcpy(sid.data(), plain + 8, 8);
    if (std::find(short_ids_.begin(), short_ids_.end(), sid) == short_ids_.end()) return {};
    // The plaintext layout as checked: bytes 0 to 2 equal reality::kVersion, byte 3 is zero, bytes
    // 4 to 7 hold a big-endian Unix time, and bytes 8 to 15 hold the short id.
    if (plain[3] != 0 || std::memcmp(plain, reality::kVersion, 3) != 0) return {};
    int64_t t = int64_t(plain[4]) << 24 | plain[5] << 16 | plain[6] << 8 | plain[7];
    // The skew is only recorded and never causes a refusal.
    max_clock_skew = std::max<int64_t>(max_clock_skew, std::abs(t - int64_t(::time(nullptr))));
    return auth;
  }

  // Takes the first client suite that FindSuite knows and sends ServerHello and a
  // change_cipher_spec in the clear. EncryptedExtensions, Certificate, CertificateVerify and
  // Finished follow in the same send, sealed with the server handshake key. Only a client Finished
  // matching the transcript is accepted, after which tls gets the application keys.
  bool Handshake(const Hello& h, ByteView auth, ServerTls& tls) {
    uint16_t cipher = 0;
    for (uint16_t c : h.ciphers)
      if (!cipher && tls13::FindSuite(c)) cipher = c;
    if (!cipher) return false;
    tls13::Suite s = *tls13::FindSuite(cipher);
    EVP_PKEY* eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t eph_pub[32];
    size_t pn = 32;
    EVP_PKEY_get_raw_public_key(eph, eph_pub, &pn);
    // With the hybrid share: the ML-KEM ciphertext, then our X25519 key; the secret is
    // ML-KEM's, then X25519's.
    bool hybrid_share =
        accept_hybrid && h.hybrid.size() == tls13::mlkem::kEncapsulationKeySize + 32;
    Bytes shared, share;
    if (hybrid_share) {
      auto enc =
          tls13::mlkem::Encaps(ByteView(h.hybrid).first(tls13::mlkem::kEncapsulationKeySize));
      if (!enc.ok()) {
        EVP_PKEY_free(eph);
        return false;
      }
      shared = enc->shared;
      Bytes dh = X25519Derive(eph, ByteView(h.hybrid).subspan(tls13::mlkem::kEncapsulationKeySize));
      shared.insert(shared.end(), dh.begin(), dh.end());
      share = enc->ciphertext;
    } else {
      shared = X25519Derive(eph, h.x25519);
    }
    share.insert(share.end(), eph_pub, eph_pub + 32);
    EVP_PKEY_free(eph);
    tls13::Writer sh;
    sh.U8(tls13::kServerHello);
    size_t l = sh.Open(3);
    // Legacy version 0x0303 and the echoed session id; the real version goes in
    // supported_versions.
    sh.U16(0x0303);
    uint8_t rnd[32];
    RAND_bytes(rnd, 32);
    sh.Put(ByteView(rnd, 32));
    sh.U8(32);
    sh.Put(h.session_id);
    sh.U16(cipher);
    sh.U8(0);
    size_t e = sh.Open(2);
    sh.U16(tls13::kExtSupportedVersions);
    sh.U16(2);
    sh.U16(0x0304);
    sh.U16(tls13::kExtKeyShare);
    // The extension length is 4 (group and key length fields) plus the key, e.g. 36 for a plain
    // X25519 share.
    sh.U16(uint16_t(4 + share.size()));
    sh.U16(hybrid_share ? tls13::kGroupX25519MLKEM768 : tls13::kGroupX25519);
    sh.U16(uint16_t(share.size()));
    sh.Put(share);
    sh.Close(e);
    sh.Close(l);
    // The transcript is ClientHello then ServerHello as handshake messages, without record
    // headers.
    Bytes transcript = h.msg;
    transcript.insert(transcript.end(), sh.bytes().begin(), sh.bytes().end());
    Bytes out = {tls13::kHandshake, 3, 3, uint8_t(sh.bytes().size() >> 8),
                 uint8_t(sh.bytes().size())};
    out.insert(out.end(), sh.bytes().begin(), sh.bytes().end());
    // A single change_cipher_spec record follows the ServerHello in the clear; the client's own
    // one is skipped when reading below.
    Bytes ccs = {tls13::kChangeCipherSpec, 3, 3, 0, 1, 1};
    out.insert(out.end(), ccs.begin(), ccs.end());
    // Key schedule without a PSK: the early secret comes from zeros, the handshake secret from the
    // derived early secret and the shared secret. The handshake traffic secrets are then taken
    // over ClientHello and ServerHello.
    Bytes zeros(s.hash_len, 0);
    Bytes early = tls13::HkdfExtract(s, {}, zeros);
    Bytes hs = tls13::HkdfExtract(s, tls13::DeriveSecret(s, early, "derived", {}), shared);
    Bytes c_hs = tls13::DeriveSecret(s, hs, "c hs traffic", transcript);
    Bytes s_hs = tls13::DeriveSecret(s, hs, "s hs traffic", transcript);
    tls13::RecordCipher hw(s, s_hs), hr(s, c_hs);
    // add appends each message to the transcript before sealing it, so later hashes for
    // CertificateVerify and Finished cover it.
    auto add = [&](const Bytes& m) {
      transcript.insert(transcript.end(), m.begin(), m.end());
      hw.Seal(tls13::kHandshake, m, out);
    };
    // EncryptedExtensions with an empty list: a header with length 2, then a zero extensions
    // length.
    add(Bytes{tls13::kEncryptedExtensions, 0, 0, 2, 0, 0});
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    Bytes der = TemporaryCertificate(ed, auth, name_);
    tls13::Writer cm;
    cm.U8(tls13::kCertificate);
    size_t cl = cm.Open(3);
    cm.U8(0);
    size_t ll = cm.Open(3);
    cm.U24(uint32_t(der.size()));
    cm.Put(der);
    cm.U16(0);
    cm.Close(ll);
    cm.Close(cl);
    add(cm.bytes());
    // The signed content is 64 spaces, the context string with its terminating zero, then the
    // transcript hash through Certificate.
    Bytes content(64, 0x20);
    const char* label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label, label + std::strlen(label) + 1);
    Bytes th = tls13::Hash(s, transcript);
    content.insert(content.end(), th.begin(), th.end());
    EVP_MD_CTX* mc = EVP_MD_CTX_new();
    uint8_t sig[64];
    size_t sn = 64;
    EVP_DigestSignInit(mc, nullptr, nullptr, nullptr, ed);
    EVP_DigestSign(mc, sig, &sn, content.data(), content.size());
    EVP_MD_CTX_free(mc);
    EVP_PKEY_free(ed);
    // Length 68 = 2-byte scheme 0x0807 (Ed25519) + 2-byte signature length + 64-byte signature.
    Bytes cv = {tls13::kCertificateVerify, 0, 0, 68, 0x08, 0x07, 0, 64};
    cv.insert(cv.end(), sig, sig + 64);
    add(cv);
    Bytes fin = {tls13::kFinished, 0, 0, uint8_t(s.hash_len)};
    // Server Finished is an HMAC of the transcript hash through CertificateVerify, under a key
    // expanded from the server handshake secret.
    Bytes fk = tls13::HkdfExpandLabel(s, s_hs, "finished", {}, s.hash_len);
    Bytes mac = tls13::Hmac(s, fk, tls13::Hash(s, transcript));
    fin.insert(fin.end(), mac.begin(), mac.end());
    add(fin);
    if (!SendN(tls.fd, out.data(), out.size())) return false;
    // The application secrets hash the transcript through the server Finished, which is why they
    // are derived before anything from the client is read.
    Bytes master = tls13::HkdfExtract(s, tls13::DeriveSecret(s, hs, "derived", {}), zeros);
    Bytes c_ap = tls13::DeriveSecret(s, master, "c ap traffic", transcript);
    Bytes s_ap = tls13::DeriveSecret(s, master, "s ap traffic", transcript);
    // The client's Finished.
    Bytes want_fk = tls13::HkdfExpandLabel(s, c_hs, "finished", {}, s.hash_len);
    Bytes want = tls13::Hmac(s, want_fk, tls13::Hash(s, transcript));
    for (;;) {
      uint8_t rh[5];
      Bytes body;
      if (!RecvRecord(tls.fd, rh, body)) return false;
      if (rh[0] == tls13::kChangeCipherSpec) continue;
      uint8_t type = 0;
      if (!hr.Open(ByteView(rh, 5), body, &type) || type != tls13::kHandshake) return false;
      // The opened message must be exactly 4 header bytes plus hash_len and carry the expected
      // MAC; any other handshake message fails.
      if (body.size() != 4 + s.hash_len || body[0] != tls13::kFinished ||
          !std::equal(want.begin(), want.end(), body.begin() + 4))
        return false;
      break;
    }
    tls.rd.emplace(s, c_ap);
    tls.wr.emplace(s, s_ap);
    if (hybrid_share) ++hybrid;
    return true;
  }

  // VLESS with the flow: the request, the response header, then both directions.
  void Vless(ServerTls& tls) {
    uint8_t head[18];
    // The request is version 0, the 16-byte user id, the addons length and addons, then the
    // command, port, address type and address.
    if (!tls.ReadExact(head, 18) || head[0] != 0 || !std::equal(id_.begin(), id_.end(), head + 1))
      return;
    Bytes addons(head[17]);
    if (!addons.empty() && !tls.ReadExact(addons.data(), addons.size())) return;
    std::string flow;
    // The flow is taken only from addons starting with tag byte 0x0a, followed by a one-byte
    // length that fits inside the addons; anything else leaves flow empty.
    if (addons.size() >= 2 && addons[0] == 0x0a && addons[1] + 2u <= addons.size())
      flow.assign(addons.begin() + 2, addons.begin() + 2 + addons[1]);
    uint8_t cmd[4];
    if (!tls.ReadExact(cmd, 4) || cmd[0] != 1) return;  // TCP only here
    uint16_t port = uint16_t(cmd[1] << 8 | cmd[2]);
    // The address is read only to consume it: type 1 is 4 IPv4 bytes, and type 2 is a
    // length-prefixed domain of up to 255 bytes.
    if (cmd[3] == 1) {
      uint8_t a[4];
      if (!tls.ReadExact(a, 4)) return;
    } else if (cmd[3] == 2) {
      uint8_t n = 0;
      Bytes d(256);
      if (!tls.ReadExact(&n, 1) || !tls.ReadExact(d.data(), n)) return;
    } else {
      return;
    }
    // Targets are on loopback whatever the request named.
    int target = testing::Connect(port);
    if (target < 0) return;
    Track(target);
    // The response header is version 0 and no addons.
    uint8_t resp[2] = {0, 0};
    if (!tls.Write(ByteView(resp, 2))) return;
    bool vision = flow == vision::kFlow;
    if (vision) ++vision_flows;
    // mu guards inner, which Up fills from client-to-target bytes and Down reads when choosing its
    // padding command.
    std::mutex mu;
    vision::InnerTls inner;
    std::thread up([&] {
      Up(tls, target, vision, mu, inner);
      ::shutdown(target, SHUT_WR);
    });
    // Down runs on this thread. When it ends, the client side is half-closed, Up is joined, and
    // the target is shut down.
    Down(tls, target, vision, mu, inner);
    ::shutdown(tls.fd, SHUT_WR);
    up.join();
    ::shutdown(target, SHUT_RDWR);
  }

  // Client to target: padded input is fed to the Unpadder until it reports a command. kEnd stops
  // unpadding but keeps reading outer TLS records, and kDirect also switches to raw reads from the
  // socket. Bytes left in `in` after the switching frame are forwarded unchanged.
  void Up(ServerTls& tls, int target, bool vision, std::mutex& mu, vision::InnerTls& inner) {
    vision::Unpadder un(id_);
    bool padded = vision, raw = false;
    int seen = 0;
    Bytes in;
    for (;;) {
      Bytes got;
      // After kDirect the client's bytes arrive on the socket without the outer TLS layer.
      if (raw) {
        got.resize(65536);
        ssize_t n = ::recv(tls.fd, got.data(), got.size(), 0);
        if (n <= 0) return;
        got.resize(size_t(n));
      } else if (!tls.Read(got)) {
        return;
      }
      if (!padded) {
        if (!SendN(target, got.data(), got.size())) return;
        continue;
      }
      in.insert(in.end(), got.begin(), got.end());
      Bytes content;
      size_t used = 0;
      uint8_t c = 0xff;
      if (!un.Feed(in, &used, content, &c)) return;
      // If the first input is not padded at all, the whole buffer is taken as content and
      // unpadding stops for good.
      if (!un.padded()) {
        padded = false;
        content = in;
        used = in.size();
      }
      in.erase(in.begin(), in.begin() + long(used));
      // Only the first 8 non-empty pieces of content are shown to inner.
      if (!content.empty() && seen++ < 8) {
        std::lock_guard<std::mutex> l(mu);
        inner.SawOutgoing(content);
      }
      if (!SendN(target, content.data(), content.size())) return;
      if (c == vision::kEnd || c == vision::kDirect) {
        padded = false;
        raw = c == vision::kDirect;
        if (raw) ++direct_up;
        if (!in.empty() && !SendN(target, in.data(), in.size())) return;
        in.clear();
      }
    }
  }

  // Target to client: while padding, each read is framed by vision::Pad with a command chosen from
  // what inner has seen, and only the first frame carries the user id.
  void Down(ServerTls& tls, int target, bool vision, std::mutex& mu, vision::InnerTls& inner) {
    bool padding = vision, raw = false, first = true;
    int writes = 0;
    Bytes buf(8192);
    for (;;) {
      ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      ByteView data(buf.data(), size_t(n));
      if (raw) {
        if (!SendN(tls.fd, data.data(), data.size())) return;
        continue;
      }
      if (!padding) {
        if (!tls.Write(data)) return;
        continue;
      }
      uint8_t c = vision::kContinue;
      bool hello = false;
      {
        std::lock_guard<std::mutex> l(mu);
        if (writes < 8) inner.SawIncoming(data);
        ++writes;
        // Marks a chunk starting with an application-data record header, 0x17 0x03 0x03.
        bool app = data.size() >= 3 && data[0] == 0x17 && data[1] == 3 && data[2] == 3;
        // Switches to direct copy once the inner connection is TLS 1.3 and application data flows.
        // Padding ends if no inner ClientHello was seen, if the inner server is not TLS 1.3, or on
        // the 8th padded write.
        if (inner.tls13 && app)
          c = vision::kDirect;
        else if (!inner.client_hello || (inner.server_hello && !inner.tls13) || writes >= 8)
          c = vision::kEnd;
        hello = inner.client_hello;
      }
      Bytes framed;
      vision::Pad(framed, data, c, hello, first ? &id_ : nullptr);
      first = false;
      if (!tls.Write(framed)) return;
      // After kDirect, later target bytes are written to the raw socket without outer TLS.
      if (c == vision::kDirect) {
        raw = true;
        ++direct_down;
      }
      if (c != vision::kContinue) padding = false;
    }
  }

  // The real site for visitors: bytes both ways, counting the visitor's encrypted records.
  void Visit(int fd) {
    // The visitor's first record is still unread in fd, so the site sees the connection from its
    // first byte.
    int site = testing::Connect(fallback_);
    if (site < 0) return;
    Track(site);
    Bytes rec;
    pollfd p[2] = {{fd, POLLIN, 0}, {site, POLLIN, 0}};
    uint8_t buf[16384];
    // Relays until 10 s pass with no data either way, or until either side closes or fails.
    while (::poll(p, 2, 10000) > 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          rec.insert(rec.end(), buf, buf + n);
          // Counts complete records from the visitor by their 5-byte headers and keeps a partial
          // record in rec for the next read. For example, length bytes 0x00 0x20 consume 37 bytes.
          while (rec.size() >= 5 && rec.size() >= 5 + (size_t(rec[3]) << 8 | rec[4])) {
            if (rec[0] == tls13::kApplicationData) ++visitor_records;
            rec.erase(rec.begin(), rec.begin() + long(5 + (size_t(rec[3]) << 8 | rec[4])));
          }
        }
        if (!SendN(p[1 - i].fd, buf, size_t(n))) done = true;
      }
      if (done) break;
    }
    ::shutdown(site, SHUT_RDWR);
  }

  std::array<uint8_t, 16> id_;
  std::vector<std::array<uint8_t, 8>> short_ids_;
  uint16_t fallback_;
  std::string name_;
  // The long-term X25519 pair: Check derives with key_, and PublicKey exports pub_.
  EVP_PKEY* key_ = nullptr;
  std::array<uint8_t, 32> pub_{};
  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  // Guards fds_ and threads_, which the accept thread, the connection threads and the destructor
  // all touch.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace orv::core::realitytest
