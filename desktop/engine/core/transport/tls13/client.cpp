/*
 * Runs the client side of a TLS 1.3 handshake over a raw Stream, then carries the connection's
 * records. Handshake builds a ClientHello from the fingerprint's shape and reads the ServerHello,
 * taking one HelloRetryRequest if needed; if the server answers TLS 1.2 first and the options
 * allow it, it hands everything to Tls12Finisher. Otherwise it derives the handshake keys, reads
 * the encrypted flight through NextMessage and ReadRecord, checks the certificate, the signature
 * and Finished, and sends its own flight. The returned Conn reads through TakeRecord and Process
 * and writes in WriteAll. Process sets flags for a KeyUpdate answer or a renegotiation refusal,
 * and the next WriteAll sends them before any data.
 */
#include "core/transport/tls13/client.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/transport/tls13/delegated.h"
#include "core/transport/tls13/tls12.h"
#include "core/transport/trust.h"

namespace orv::core::tls13 {

namespace {
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
}  // namespace

namespace detail {

// Maps the alert codes the handshake reports to text; any other code becomes "alert N", so 21
// gives "alert 21".
std::string AlertName(uint8_t desc) {
  switch (desc) {
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 47:
      return "illegal parameter";
    case 50:
      return "decode error";
    case 70:
      return "protocol version";
    case 80:
      return "internal error";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 120:
      return "no application protocol";
  }
  return fmt::format("alert {}", desc);
}

// The result is the raw shared secret fed into HkdfExtract; both the hybrid and the plain paths
// end in the EVP derive below.
Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peer) {
  if (mine.group == kGroupX25519MLKEM768) {
    // The server's share is the ML-KEM ciphertext, then its X25519 key; the secret is
    // ML-KEM's, then X25519's.
    if (peer.size() != mlkem::kCiphertextSize + 32 || !mine.kem)
      return Error("tls: bad X25519MLKEM768 share from the server");
    // Decapsulates with our stored ML-KEM key against the first kCiphertextSize bytes of the
    // server's share; the rest is the X25519 key.
    auto kem = mlkem::Decaps(mine.kem->bytes, peer.first(mlkem::kCiphertextSize));
    if (!kem.ok()) return kem.error();
    // A copy relabelled as X25519 sends the recursive call down the X25519 branch with the same
    // mine.key, so the classical half reuses the code below.
    KeyShare ecdh = mine;
    ecdh.group = kGroupX25519;
    auto dh = SharedSecret(ecdh, peer.subspan(mlkem::kCiphertextSize));
    if (!dh.ok()) return dh.error();
    kem->insert(kem->end(), dh->begin(), dh->end());
    // The X25519 bytes now also live in kem, so the separate copy is wiped before it is freed.
    OPENSSL_cleanse(dh->data(), dh->size());
    return kem;
  }
  EVP_PKEY* pk = nullptr;
  if (mine.group == kGroupX25519) {
    if (peer.size() != 32) return Error("tls: bad X25519 share from the server");
    pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    // For other groups, an empty key gets our key's parameters so that the server's encoded point
    // is read on the same group; if either step fails it is freed and the call reports a bad
    // share.
    pk = EVP_PKEY_new();
    if (pk && (EVP_PKEY_copy_parameters(pk, mine.key.get()) != 1 ||
               EVP_PKEY_set1_encoded_public_key(pk, peer.data(), peer.size()) != 1)) {
      EVP_PKEY_free(pk);
      pk = nullptr;
    }
  }
  if (!pk) return Error("tls: bad key share from the server");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer_key(pk, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(mine.key.get(), nullptr), EVP_PKEY_CTX_free);
  // First call with a null buffer only reports the secret's length n; the second fills a buffer of
  // that size and may shrink n.
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return Error("tls: key exchange failed");
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return Error("tls: key exchange failed");
  out.resize(n);
  // An all-zero X25519 result means a small-order point (RFC 7748, section 6.1).
  if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }))
    return Error("tls: the server's key share is degenerate");
  return out;
}

// Parses every certificate and rejects DER with trailing bytes. The first is the leaf and the rest
// are untrusted intermediates. Checks against the process-wide store for server use, matching the
// name as an IP literal or as a host.
Status VerifyChain(const std::vector<Bytes>& chain, const std::string& name) {
  std::vector<X509Ptr> certs;
  for (const Bytes& der : chain) {
    const uint8_t* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      return Error("tls: the server sent a certificate that does not parse");
    }
    certs.emplace_back(x, X509_free);
  }
  // The roots libssl's streams verify against, loaded once for the process.
  std::string why;
  std::shared_ptr<X509_STORE> store = SharedTrustStore(&why);
  if (!store) return Errorf("tls: no trust roots: {}", why);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // The stack borrows pointers owned by certs (sk_X509_free frees only the stack), and ctx is
  // declared last so it is destroyed before both.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get()) != 1)
    return Error("tls: cannot set up certificate verification");
  // "ssl_server" loads libssl's purpose and trust settings for a server certificate.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code ipec;
  asio::ip::make_address(name, ipec);
  int ok = !ipec ? X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str())
                 : X509_VERIFY_PARAM_set1_host(vp, name.c_str(), name.size());
  if (ok != 1) return Errorf("tls: cannot verify the name {}", Quote(name));
  int r = X509_verify_cert(ctx.get());
  // Verification can leave entries on the thread's OpenSSL error queue; clearing them keeps later
  // libssl calls on this thread from seeing stale errors.
  ERR_clear_error();
  if (r != 1)
    return Errorf("tls {}: certificate rejected: {}", name,
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return OkStatus();
}

// Five-byte record header, then the body: type, version high and low, length high and low. For
// version 0x0303 and a 300-byte body the header is t, 3, 3, 1, 44.
Bytes Plain(uint8_t type, uint16_t version, ByteView body) {
  Bytes out = {type, uint8_t(version >> 8), uint8_t(version), uint8_t(body.size() >> 8),
               uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Writes the whole buffer and turns a socket error into a Status.
asio::awaitable<Status> Send(Stream& raw, const Bytes& b) {
  error_code ec;
  co_await raw.WriteAll(asio::buffer(b), ec);
  if (ec) co_return Errorf("tls: write: {}", ec.message());
  co_return OkStatus();
}

bool Offered(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace detail

namespace {

using detail::AlertName;
using detail::Offered;
using detail::Plain;
using detail::Send;
using detail::SharedSecret;
using detail::VerifyChain;

// The server's CertificateVerify under its certificate's key.
Status VerifyCertificateVerify(const Bytes& leaf_der, uint16_t scheme, ByteView sig,
                               ByteView transcript_hash) {
  // Parses the leaf again; key is borrowed from leaf and stays valid while leaf lives.
  const uint8_t* p = leaf_der.data();
  X509Ptr leaf(d2i_X509(nullptr, &p, long(leaf_der.size())), X509_free);
  if (!leaf) return Error("tls: the server's certificate does not parse");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!key) return Error("tls: the server's certificate has no usable key");
  return VerifyScheme(key, scheme, sig, CertificateVerifyContent(transcript_hash),
                      "the certificate's key", "the server's CertificateVerify signature");
}

// Handshake state carried between the steps.
struct Flight {
  // Shape is resolved from the fingerprint and decides groups, ciphers, ALPN and signature schemes
  // offered.
  Shape shape;
  ClientOptions opts;
  HelloParams params;
  Bytes transcript;
  // Reassembles handshake messages that span records or share one.
  HandshakeBuffer hs;
  // Empty until the server's handshake keys exist; once set, NextMessage accepts only encrypted
  // records.
  std::optional<RecordCipher> rd;
  // Set when a change_cipher_spec went out with the second hello, so the final flight does not
  // send another.
  bool sent_ccs = false;
};

}  // namespace

// Reads exactly one record: the header, then a body of the length it gives. Header 23 3 3 0 32
// means a 32-byte body; the major version must be 3 and the length from 1 to kMaxCiphertext. A
// closed socket reads as "connection closed", which Conn::ReadSome looks for.
asio::awaitable<Result<std::pair<std::array<uint8_t, 5>, Bytes>>> ReadRecord(Stream& s) {
  std::array<uint8_t, 5> hdr{};
  error_code ec;
  co_await ReadFull(s, asio::buffer(hdr), ec);
  if (ec)
    co_return Errorf("tls: read: {}", ec == asio::error::eof ? "connection closed" : ec.message());
  size_t n = size_t(hdr[3]) << 8 | hdr[4];
  if (hdr[1] != 3 || n > kMaxCiphertext || n == 0)
    co_return Error("tls: the server sent something that is not a TLS record");
  Bytes body(n);
  co_await ReadFull(s, asio::buffer(body), ec);
  if (ec)
    co_return Errorf("tls: read: {}", ec == asio::error::eof ? "connection closed" : ec.message());
  co_return std::make_pair(hdr, std::move(body));
}

namespace {

// The next handshake message, reading (and opening) records as needed.
asio::awaitable<Result<Bytes>> NextMessage(Stream& raw, Flight& f) {
  // At most 64 records are read per message; dummy change_cipher_spec records are skipped without
  // counting.
  for (int guard = 0; guard < 64; ++guard) {
    bool bad = false;
    // A message already buffered is returned before any socket read; bad means its declared length
    // is too large.
    if (auto m = f.hs.Next(&bad)) co_return std::move(*m);
    if (bad) co_return Error("tls: handshake message too large");
    auto rec = co_await ReadRecord(raw);
    if (!rec.ok()) co_return rec.error();
    auto& [hdr, body] = *rec;
    uint8_t type = hdr[0];
    if (type == kChangeCipherSpec) {
      if (body.size() != 1 || body[0] != 1) co_return Error("tls: bad change_cipher_spec");
      --guard;
      continue;
    }
    if (f.rd) {
      if (type != kApplicationData) co_return Error("tls: plaintext record after the server hello");
      // Open decrypts in place and replaces type with the inner content type.
      if (!f.rd->Open(hdr, body, &type))
        co_return Error("tls: a handshake record does not decrypt");
    }
    if (type == kAlert) {
      if (body.size() != 2) co_return Error("tls: bad alert");
      co_return Errorf("tls: the server refused: {}", AlertName(body[1]));
    }
    if (type != kHandshake)
      co_return Errorf("tls: unexpected record type {} in the handshake", type);
    if (body.empty()) co_return Error("tls: empty handshake record");
    // Buffered only; the next loop turn tries to cut a whole message out of it.
    f.hs.Add(body);
  }
  co_return Error("tls: too many records in the handshake");
}

void Append(Bytes& t, const Bytes& m) { t.insert(t.end(), m.begin(), m.end()); }

}  // namespace

asio::awaitable<Result<ConnPtr>> Handshake(StreamPtr raw, ClientOptions opts) {
  // Resolve below needs a known fingerprint.
  if (!KnownFingerprint(opts.fingerprint))
    co_return Errorf("tls: unknown fingerprint {}", Quote(opts.fingerprint));
  Flight f;
  f.shape = Resolve(opts.fingerprint);
  f.opts = std::move(opts);
  const std::string& name = f.opts.server_name;
  error_code ipec;
  // server_name, which becomes the SNI, is left unset for IP literals.
  asio::ip::make_address(name, ipec);
  if (ipec) f.params.server_name = name;
  f.params.alpn = f.opts.alpn;
  // Fresh client random and a 32-byte random legacy session id; the session id check below relies
  // on the 32.
  RAND_bytes(f.params.random.data(), 32);
  RAND_bytes(f.params.session_id.data(), 32);
  auto shares = NewKeyShares(f.shape);
  if (!shares.ok()) co_return shares.error();
  f.params.shares = std::move(*shares);
  ClientHello ch = BuildClientHello(f.shape, f.params);
  // The hook gets the built hello and its parameters before anything is sent.
  if (f.opts.on_hello) f.opts.on_hello(ch, f.params);
  // Only this first record uses the shape's record version; later ones use 0x0303.
  if (Status st = co_await Send(*raw, Plain(kHandshake, f.shape.record_version, ch.msg)); !st.ok())
    co_return st.error();
  Append(f.transcript, ch.msg);

  // ServerHello, or a HelloRetryRequest and then the ServerHello.
  ServerHello sh;
  std::optional<Suite> suite;
  // Round 0 reads the answer to the first hello, round 1 the answer to the retried one.
  for (int round = 0;; ++round) {
    auto m = co_await NextMessage(*raw, f);
    if (!m.ok()) co_return m.error();
    if ((*m)[0] != kServerHello)
      co_return Error("tls: the server did not answer with a server hello");
    auto p = ParseServerHello(ByteView(*m).subspan(4));
    if (!p.ok()) co_return p.error();
    sh = *p;
    // TLS 1.2 is taken only as the first answer and only when allowed; the state moves into the
    // finisher with the server hello appended, and f must not be used after this.
    if (sh.version == 0x0303 && round == 0 && f.opts.tls12) {
      Tls12Start start{std::move(f.shape), std::move(f.opts),       std::move(f.params),
                       std::move(ch),      std::move(f.transcript), std::move(f.hs),
                       std::move(sh)};
      Append(start.transcript, *m);
      co_return co_await Tls12Finisher::Run(raw, std::move(start));
    }
    if (sh.version != 0x0304 && round > 0)
      co_return Error("tls: the server left TLS 1.3 after its retry request");
    if (sh.version != 0x0304) {
      Error e = Errorf("tls: the server chose TLS {}; this client speaks TLS 1.3",
                       sh.version == 0x0303 ? "1.2" : fmt::format("version {:#06x}", sh.version));
      e.WithKind(kOldVersion);
      co_return e;
    }
    // The suite is set here, so the retry branch below can already hash the transcript with it.
    if (!Offered(f.shape.ciphers, sh.cipher) || !(suite = FindSuite(sh.cipher)))
      co_return Errorf("tls: the server chose cipher suite {:#06x}, which was not offered",
                       sh.cipher);
    // The server must echo the 32 bytes at session_id_at of the hello last sent.
    if (!std::equal(sh.session_id.begin(), sh.session_id.end(),
                    ch.msg.begin() + long(ch.session_id_at)) ||
        sh.session_id.size() != 32)
      co_return Error("tls: the server did not echo the session id");
    // A real ServerHello ends the loop; a retry request falls through.
    if (!sh.retry) {
      Append(f.transcript, *m);
      break;
    }
    if (round > 0) co_return Error("tls: the server asked for a second retry");
    bool have = false;
    for (const KeyShare& k : f.params.shares) have = have || k.group == sh.group;
    // A retry may ask only for an offered group that no existing share covers and that is not the
    // GREASE slot.
    if (have || !Offered(f.shape.groups, sh.group) || sh.group == kGreaseSlot)
      co_return Errorf("tls: the server asked for key-share group {} again or unoffered", sh.group);
    auto k = NewKeyShare(sh.group);
    if (!k.ok()) co_return k.error();
    // The transcript restarts with the hash of the first hello (RFC 8446, section 4.4.1).
    Bytes h1 = Hash(*suite, f.transcript);
    // The header is message_hash, a 24-bit length and the hash: with a 32-byte hash that is 4 + 32
    // bytes, then the retry request itself.
    f.transcript = {kMessageHash, 0, 0, uint8_t(h1.size())};
    Append(f.transcript, h1);
    Append(f.transcript, *m);
    // The second hello carries one share for the requested group and echoes the server's cookie.
    f.params.shares = {*k};
    f.params.cookie = sh.cookie;
    f.params.retry = true;
    // Copies the first hello's session id into the rebuilt hello, so the echo check on round 1
    // compares the same bytes.
    Bytes sid(ch.msg.begin() + long(ch.session_id_at),
              ch.msg.begin() + long(ch.session_id_at) + 32);
    ch = BuildClientHello(f.shape, f.params);
    std::copy(sid.begin(), sid.end(), ch.msg.begin() + long(ch.session_id_at));
    // The change_cipher_spec goes in the same write, just before the second hello.
    Bytes out = Plain(kChangeCipherSpec, 0x0303, Bytes{1});
    Append(out, Plain(kHandshake, 0x0303, ch.msg));
    f.sent_ccs = true;
    if (Status st = co_await Send(*raw, out); !st.ok()) co_return st.error();
    Append(f.transcript, ch.msg);
  }
  // Finds the share we sent for the group the server picked.
  const KeyShare* mine = nullptr;
  for (const KeyShare& k : f.params.shares)
    if (k.group == sh.group) mine = &k;
  if (!mine)
    co_return Errorf("tls: the server answered for key-share group {}, not offered", sh.group);
  auto shared = SharedSecret(*mine, sh.share);
  if (!shared.ok()) co_return shared.error();
  const Suite& s = *suite;
  // Key schedule without a PSK: the early secret comes from zeros, the handshake secret from the
  // derived early secret and the shared secret, and both traffic secrets hash the transcript
  // through ServerHello.
  Bytes zeros(s.hash_len, 0);
  Bytes early = HkdfExtract(s, {}, zeros);
  Bytes hs_secret = HkdfExtract(s, DeriveSecret(s, early, "derived", {}), *shared);
  Bytes c_hs = DeriveSecret(s, hs_secret, "c hs traffic", f.transcript);
  Bytes s_hs = DeriveSecret(s, hs_secret, "s hs traffic", f.transcript);
  // From here the server's records must decrypt under its handshake key.
  f.rd.emplace(s, s_hs);

  // EncryptedExtensions, [CertificateRequest], Certificate, CertificateVerify, Finished.
  auto m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  if ((*m)[0] != kEncryptedExtensions) co_return Error("tls: expected encrypted extensions");
  auto ee = ParseEncryptedExtensions(ByteView(*m).subspan(4));
  if (!ee.ok()) co_return ee.error();
  // The offered list is the caller's ALPN if given, else the shape's; an empty choice from the
  // server is accepted.
  const std::vector<std::string>& alpn = f.params.alpn.empty() ? f.shape.alpn : f.params.alpn;
  if (!ee->alpn.empty() && std::find(alpn.begin(), alpn.end(), ee->alpn) == alpn.end())
    co_return Errorf("tls: the server chose ALPN {}, which was not offered", Quote(ee->alpn));
  Append(f.transcript, *m);
  // A CertificateRequest is optional; only its context is kept, for the empty Certificate we send
  // back.
  bool cert_requested = false;
  Bytes request_context;
  m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  if ((*m)[0] == kCertificateRequest) {
    cert_requested = true;
    Reader r(ByteView(*m).subspan(4));
    ByteView c = r.Block(1).Rest();
    request_context.assign(c.begin(), c.end());
    Append(f.transcript, *m);
    m = co_await NextMessage(*raw, f);
    if (!m.ok()) co_return m.error();
  }
  // Placeholder error; each branch below either sets chain or returns.
  Result<std::vector<Bytes>> chain = Error("");
  Bytes delegated;
  if ((*m)[0] == kCertificate) {
    chain = ParseCertificate(ByteView(*m).subspan(4), &delegated);
  } else if ((*m)[0] == kCompressedCertificate) {
    // Decompressed with the algorithms the shape offered.
    auto body = DecompressCertificate(ByteView(*m).subspan(4), f.shape.cert_compression);
    if (!body.ok()) co_return body.error();
    chain = ParseCertificate(*body, &delegated);
  } else {
    co_return Error("tls: expected the server's certificate");
  }
  if (!chain.ok()) co_return chain.error();
  Append(f.transcript, *m);
  // The hook chooses: kVerify checks the chain when opts.verify is set; kTrusted and kUntrusted
  // skip the chain check.
  CertDecision decision =
      f.opts.on_certificate ? f.opts.on_certificate(*chain) : CertDecision::kVerify;
  if (decision == CertDecision::kVerify && f.opts.verify) {
    if (Status st = VerifyChain(*chain, name); !st.ok()) co_return st.error();
  }
  // A delegated credential's key signs CertificateVerify in the certificate's place.
  std::optional<DelegatedCredential> dc;
  // A delegated credential is accepted only if the shape offered its schemes; unless kUntrusted it
  // is checked against the leaf and the current time.
  if (!delegated.empty()) {
    if (f.shape.dc_sig_algs.empty())
      co_return Error("tls: the server sent a delegated credential, which was not asked for");
    auto d = ParseDelegatedCredential(delegated);
    if (!d.ok()) co_return d.error();
    if (decision != CertDecision::kUntrusted) {
      if (Status st = CheckDelegatedCredential(*d, (*chain)[0], f.shape.sig_algs,
                                               f.shape.dc_sig_algs, std::time(nullptr));
          !st.ok())
        co_return st.error();
    }
    dc = std::move(*d);
  }
  // Hashed before CertificateVerify is appended: the signature covers the transcript through
  // Certificate.
  Bytes cv_hash = Hash(s, f.transcript);
  m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  if ((*m)[0] != kCertificateVerify)
    co_return Error("tls: expected the server's CertificateVerify");
  {
    Reader r(ByteView(*m).subspan(4));
    // Body: a 16-bit scheme and a signature with a 16-bit length, and nothing after it.
    uint16_t scheme = r.U16();
    ByteView sig = r.Block(2).Rest();
    if (!r.ok() || !r.empty()) co_return Error("tls: bad CertificateVerify");
    // The REALITY server signs with its temporary Ed25519 key whatever the hello offered.
    bool allowed = Offered(f.shape.sig_algs, scheme) || (dc && scheme == dc->scheme) ||
                   (decision == CertDecision::kTrusted && scheme == 0x0807);
    // Under kUntrusted no scheme or signature is checked at all.
    if (!allowed && decision != CertDecision::kUntrusted)
      co_return Errorf("tls: the server signed with scheme {:#06x}, which was not offered", scheme);
    if (dc && decision != CertDecision::kUntrusted) {
      if (scheme != dc->scheme)
        co_return Errorf("tls: the server signed with scheme {:#06x}, not its credential's",
                         scheme);
      Status st = VerifyScheme(dc->key.get(), scheme, sig, CertificateVerifyContent(cv_hash),
                               "the credential's key", "the server's CertificateVerify signature");
      // Whatever failed, the credential's key did not sign this handshake.
      if (!st.ok()) co_return Error("tls: the server's CertificateVerify signature is wrong");
    } else if (decision != CertDecision::kUntrusted) {
      if (Status st = VerifyCertificateVerify((*chain)[0], scheme, sig, cv_hash); !st.ok())
        co_return st.error();
    }
  }
  Append(f.transcript, *m);
  m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  if ((*m)[0] != kFinished) co_return Error("tls: expected the server's Finished");
  {
    // Finished is an HMAC over the transcript through CertificateVerify, keyed from the server's
    // handshake secret and compared in constant time.
    Bytes key = HkdfExpandLabel(s, s_hs, "finished", {}, s.hash_len);
    Bytes want = Hmac(s, key, Hash(s, f.transcript));
    ByteView got = ByteView(*m).subspan(4);
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      co_return Error("tls: the server's Finished does not verify");
  }
  Append(f.transcript, *m);
  // Bytes left after Finished would have been sent under handshake keys and are refused.
  if (!f.hs.empty()) co_return Error("tls: extra handshake data after the server's Finished");
  // The application secrets hash the transcript through the server's Finished, before our own
  // EncryptedExtensions or Certificate is appended.
  Bytes master = HkdfExtract(s, DeriveSecret(s, hs_secret, "derived", {}), zeros);
  Bytes c_ap = DeriveSecret(s, master, "c ap traffic", f.transcript);
  Bytes s_ap = DeriveSecret(s, master, "s ap traffic", f.transcript);

  // The client's second flight: [CCS], [EncryptedExtensions for ALPS], [Certificate], Finished.
  Bytes out;
  // Skipped when the retry path already sent one.
  if (!f.sent_ccs) Append(out, Plain(kChangeCipherSpec, 0x0303, Bytes{1}));
  // Our second flight is sealed under the client handshake key.
  RecordCipher hw(s, c_hs);
  if (ee->alps) {
    // The server took application settings: ours are empty HTTP/2 settings.
    Bytes msg = {kEncryptedExtensions,        0, 0, 6, 0, 4, uint8_t(kExtAlpsNew >> 8),
                 uint8_t(kExtAlpsNew & 0xff), 0, 0};
    Append(f.transcript, msg);
    hw.Seal(kHandshake, msg, out);
  }
  if (cert_requested) {
    // No client certificate: an empty list.
    Writer w;
    w.U8(kCertificate);
    size_t l = w.Open(3);
    w.U8(uint8_t(request_context.size()));
    w.Put(request_context);
    w.U24(0);
    w.Close(l);
    Append(f.transcript, w.bytes());
    hw.Seal(kHandshake, w.bytes(), out);
  }
  // Our Finished covers the transcript including any EncryptedExtensions and Certificate just
  // appended.
  Bytes fin_key = HkdfExpandLabel(s, c_hs, "finished", {}, s.hash_len);
  Bytes fin = {kFinished, 0, 0, uint8_t(s.hash_len)};
  Append(fin, Hmac(s, fin_key, Hash(s, f.transcript)));
  hw.Seal(kHandshake, fin, out);
  // The whole flight goes out in one write.
  if (Status st = co_await Send(*raw, out); !st.ok()) co_return st.error();

  // The Conn reads with the server's application key and writes with ours.
  auto conn = ConnPtr(new Conn(raw, s, RecordCipher(s, s_ap), RecordCipher(s, c_ap)));
  conn->chain_ = std::move(*chain);
  conn->alpn_ = ee->alpn;
  conn->group_ = sh.group;
  conn->decision_ = decision;
  if (ee->record_size_limit)
    conn->max_plain_ = std::min<size_t>(kMaxPlaintext, ee->record_size_limit - 1u);
  co_return conn;
}

// Opens one record and acts on it; a non-empty error_code means the stream is finished with that
// error.
error_code Conn::Process(std::array<uint8_t, 5> hdr, Bytes body) {
  uint8_t type = hdr[0];
  // TLS 1.3 ignores it (middlebox compatibility); in TLS 1.2 it would start renegotiation.
  if (type == kChangeCipherSpec) return tls12() ? asio::error::connection_aborted : error_code();
  if ((!tls12() && type != kApplicationData) || !rd_.Open(hdr, body, &type))
    return asio::error::connection_aborted;
  // If all buffered plaintext is read, body takes its place without a copy; otherwise it is
  // appended.
  if (type == kApplicationData) {
    warnings_ = 0;
    if (plain_off_ == plain_.size()) {
      plain_ = std::move(body);
      plain_off_ = 0;
    } else {
      plain_.insert(plain_.end(), body.begin(), body.end());
    }
    return {};
  }
  if (type == kAlert) {
    // In TLS 1.2 a warning (user_canceled before close_notify, say) ends nothing; a few in a
    // row are allowed.
    if (tls12() && body.size() == 2 && body[0] == 1 && body[1] != 0 && ++warnings_ <= 4) return {};
    // Any other alert ends reading: close_notify as a clean eof, the rest as a reset.
    eof_ = true;
    if (body.size() == 2 && body[1] == 0) return {};  // close_notify
    return asio::error::connection_reset;
  }
  if (type != kHandshake) return asio::error::connection_aborted;
  warnings_ = 0;
  // Post-handshake messages are reassembled in their own buffer.
  post_.Add(body);
  bool bad = false;
  while (auto m = post_.Next(&bad)) {
    if (tls12()) {
      // A HelloRequest asks to renegotiate, which this client never does: refused with a
      // no_renegotiation warning before our next data. Nothing else belongs here.
      if ((*m)[0] == kHelloRequest && m->size() == 4) {
        refusal_due_ = true;
        continue;
      }
      bad = true;
      break;
    }
    if ((*m)[0] == kNewSessionTicket) continue;  // no resumption
    // KeyUpdate is a 4-byte header and a request byte of 0 or 1; reading moves to the next key at
    // once, and 1 obliges us to update ours, done in the next WriteAll.
    if ((*m)[0] == kKeyUpdate && m->size() == 5 && (*m)[4] <= 1) {
      rd_ = rd_.Next();
      if ((*m)[4] == 1) key_update_due_ = true;
      continue;
    }
    bad = true;
    break;
  }
  return bad ? error_code(asio::error::connection_aborted) : error_code();
}

// Cuts one whole record from in_ at in_off_. It returns false with bad unset while the record is
// incomplete (20 bytes buffered for a 32-byte body waits), and false with bad set for a header
// that is not TLS.
bool Conn::TakeRecord(std::array<uint8_t, 5>& hdr, Bytes& body, bool* bad) {
  size_t have = in_.size() - in_off_;
  *bad = false;
  if (have < 5) return false;
  const uint8_t* p = in_.data() + in_off_;
  size_t n = size_t(p[3]) << 8 | p[4];
  if (p[1] != 3 || n == 0 || n > kMaxCiphertext) {
    *bad = true;
    return false;
  }
  if (have < 5 + n) return false;
  std::copy(p, p + 5, hdr.begin());
  body.assign(p + 5, p + 5 + n);
  in_off_ += 5 + n;
  // A fully consumed buffer is emptied so the next socket read starts at offset 0.
  if (in_off_ == in_.size()) in_.clear(), in_off_ = 0;
  return true;
}

// Returns plaintext already decrypted, then pulls records either one at a time from the socket
// (exact_) or from large reads buffered in in_.
asio::awaitable<size_t> Conn::ReadSome(asio::mutable_buffer b, error_code& ec) {
  auto* out = static_cast<uint8_t*>(b.data());
  for (;;) {
    if (plain_off_ < plain_.size()) {
      size_t n = 0;
      // Take every record already received while there is room, without waiting for more.
      for (;;) {
        // Copies as much as fits, then goes on decrypting records already in in_, without waiting
        // on the socket, until b is full.
        size_t k = std::min(b.size() - n, plain_.size() - plain_off_);
        std::memcpy(out + n, plain_.data() + plain_off_, k);
        n += k;
        plain_off_ += k;
        if (plain_off_ == plain_.size()) plain_.clear(), plain_off_ = 0;
        std::array<uint8_t, 5> hdr{};
        Bytes body;
        bool bad = false;
        if (n == b.size() || broken_ || eof_ || !TakeRecord(hdr, body, &bad)) {
          if (bad) broken_ = asio::error::connection_aborted;
          break;
        }
        if (error_code e = Process(hdr, std::move(body))) {
          // The error is kept in broken_ so the bytes already copied are returned first; the next
          // call reports it.
          broken_ = e;
          break;
        }
      }
      co_return n;
    }
    if (broken_) {
      ec = broken_;
      co_return 0;
    }
    if (eof_) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::array<uint8_t, 5> hdr{};
    Bytes body;
    bool bad = false;
    if (!TakeRecord(hdr, body, &bad)) {
      if (bad) {
        ec = asio::error::connection_aborted;
        co_return 0;
      }
      // exact_ mode reads one record and never takes bytes past it from the socket.
      if (exact_) {
        auto rec = co_await ReadRecord(*raw_);
        if (!rec.ok()) {
          // A peer that closes without close_notify has still ended the stream.
          ec = rec.error().message().find("connection closed") != std::string::npos
                   ? error_code(asio::error::eof)
                   : error_code(asio::error::connection_aborted);
          co_return 0;
        }
        hdr = rec->first;
        body = std::move(rec->second);
      } else {
        // Read what has arrived, up to a few records' worth.
        if (in_off_ > 0) {
          in_.erase(in_.begin(), in_.begin() + long(in_off_));
          in_off_ = 0;
        }
        size_t used = in_.size();
        // At least 64 KiB, or 16 KiB more than is held: with nothing held that is 64 KiB, with 60
        // KiB held it is 76 KiB.
        in_.resize(std::max(used + 16 * 1024, size_t(64 * 1024)));
        size_t n = co_await raw_->ReadSome(asio::buffer(in_.data() + used, in_.size() - used), ec);
        in_.resize(used + n);
        if (ec) co_return 0;  // eof without close_notify has still ended the stream
        continue;
      }
    }
    if (error_code e = Process(hdr, std::move(body))) {
      ec = e;
      co_return 0;
    }
  }
}

// Seals b into records in out_, first any KeyUpdate answer or renegotiation refusal due, and
// writes them in chunks of about 64 KiB.
asio::awaitable<void> Conn::WriteAll(asio::const_buffer b, error_code& ec) {
  out_.clear();
  if (key_update_due_) {
    // The answer to the server's KeyUpdate goes before our next data (RFC 8446, 4.6.3).
    key_update_due_ = false;
    uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, 0};
    // The KeyUpdate is sealed under the old key; only what follows uses the next one.
    wr_.Seal(kHandshake, ByteView(ku, 5), out_);
    wr_ = wr_.Next();
  }
  if (refusal_due_) {
    refusal_due_ = false;
    uint8_t alert[2] = {1, 100};  // warning, no_renegotiation
    wr_.Seal(kAlert, ByteView(alert, 2), out_);
  }
  auto p = static_cast<const uint8_t*>(b.data());
  size_t left = b.size();
  while (left > 0) {
    // With max_plain_ at 16384, 100 KiB becomes six full records and one of 4096 bytes.
    size_t n = std::min(left, max_plain_);
    wr_.Seal(kApplicationData, ByteView(p, n), out_);
    p += n;
    left -= n;
    // Once 64 KiB of records are sealed and more data is left, they are written out, so out_ stays
    // bounded.
    if (out_.size() >= 64 * 1024 && left > 0) {
      Bytes chunk = std::move(out_);
      out_.clear();
      co_await raw_->WriteAll(asio::buffer(chunk), ec);
      if (ec) co_return;
    }
  }
  // An empty b with nothing pending writes nothing.
  if (out_.empty()) co_return;
  Bytes chunk = std::move(out_);
  out_.clear();
  co_await raw_->WriteAll(asio::buffer(chunk), ec);
}

}  // namespace orv::core::tls13
