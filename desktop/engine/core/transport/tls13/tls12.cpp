/*
 * Finishes a TLS 1.2 handshake on the connection whose TLS 1.3 hello was answered with a TLS 1.2
 * ServerHello. CheckServerHello12 and CheckKeyExchange12 test the server's choices against a
 * summary of the hello as sent. Run then reads the server's messages one at a time through
 * NextMessage and appends each to the transcript in wire order. It derives the master secret and
 * key block with the suite's PRF, sends the client flight, checks the server's Finished and hands
 * both record ciphers to a Conn. ServerFlight carries the state between these steps: the server's
 * change_cipher_spec is refused until Run has put the server's keys in pending.
 */
#include "core/transport/tls13/tls12.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "core/transport/tls13/delegated.h"

namespace orv::core::tls13 {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The last bytes of a TLS 1.2 or older server's random when it also speaks TLS 1.3 (RFC 8446,
// section 4.1.3): seeing them means someone took TLS 1.3 out of the hello on its way.
constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

// In a hello summary GREASE is folded into kGreaseSlot; a server never picks GREASE.
bool Has(const std::vector<uint16_t>& v, uint16_t x) {
  // A value folded to GREASE never counts as offered, so a server that picks GREASE fails every
  // check built on this.
  return !IsGrease(x) && detail::Offered(v, x);
}

void Append(Bytes& t, const Bytes& m) { t.insert(t.end(), m.begin(), m.end()); }

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The server's flights: plaintext handshake records until its change_cipher_spec, then records
// under its keys.
struct ServerFlight {
  HandshakeBuffer hs;
  std::optional<RecordCipher> pending;  // the server's keys, once ours are sent
  // Set from pending when the server's change_cipher_spec arrives; while it is empty, records are
  // taken as plaintext.
  std::optional<RecordCipher> rd;
};

// Returns one whole message with its 4-byte header, so callers read the type at [0] and the body
// from offset 4. Buffered messages are served before any read, so one record carrying several
// messages costs one read. At most 64 records, change_cipher_spec included, are read per call.
asio::awaitable<Result<Bytes>> NextMessage(Stream& raw, ServerFlight& f) {
  for (int guard = 0; guard < 64; ++guard) {
    bool bad = false;
    if (auto m = f.hs.Next(&bad)) co_return std::move(*m);
    if (bad) co_return Error("tls: handshake message too large");
    auto rec = co_await ReadRecord(raw);
    if (!rec.ok()) co_return rec.error();
    auto& [hdr, body] = *rec;
    uint8_t type = hdr[0];
    if (type == kChangeCipherSpec) {
      // The key change is taken once, only after Run has made the server's keys, only at a message
      // boundary (no message may straddle the change), and only with the one-byte body {1}.
      if (f.rd || !f.pending || !f.hs.empty() || body.size() != 1 || body[0] != 1)
        co_return Error("tls: unexpected change_cipher_spec from the server");
      f.rd = std::move(f.pending);
      // Moving out of an optional leaves it engaged, so the reset is what makes pending empty; a
      // second change_cipher_spec then fails the check above.
      f.pending.reset();
      continue;
    }
    // In TLS 1.2 the record's own type stays the type, and on success body becomes the plaintext.
    if (f.rd && !f.rd->Open(hdr, body, &type))
      co_return Error("tls: a handshake record does not decrypt");
    if (type == kAlert) {
      if (body.size() != 2) co_return Error("tls: bad alert");
      // A warning (some servers send unrecognized_name so) ends nothing; close_notify does.
      if (body[0] == 1 && body[1] != 0) continue;
      co_return Errorf("tls: the server refused: {}", detail::AlertName(body[1]));
    }
    if (type != kHandshake)
      co_return Errorf("tls: unexpected record type {} in the handshake", type);
    if (body.empty()) co_return Error("tls: empty handshake record");
    f.hs.Add(body);
  }
  co_return Error("tls: too many records in the handshake");
}

// Maps an EC key's curve name to its group code; any other curve, or a key whose group cannot be
// read, gives 0.
uint16_t CurveOf(EVP_PKEY* key) {
  char name[64] = {};
  size_t n = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &n) != 1) return 0;
  std::string_view g(name, n);
  return g == "prime256v1"  ? kGroupP256
         : g == "secp384r1" ? kGroupP384
         : g == "secp521r1" ? kGroupP521
                            : 0;
}

}  // namespace

Result<Agreed12> CheckServerHello12(const ServerHello& sh, const ClientHello& hello) {
  auto offered = SummariseHello(hello.msg);
  // The 32 bytes at session_id_at are the session id as sent, compared with the server's below.
  if (!offered || hello.session_id_at + 32 > hello.msg.size())
    return Error("tls: cannot read the hello that was sent");
  if (sh.retry) return Error("tls: a retry request cannot choose TLS 1.2");
  if (sh.version != 0x0303) return Errorf("tls: the server chose version {:#06x}", sh.version);
  // Only a full 32-byte random is tested, on its last 8 bytes.
  if (sh.random.size() == 32 && (std::equal(sh.random.end() - 8, sh.random.end(), kDowngrade12) ||
                                 std::equal(sh.random.end() - 8, sh.random.end(), kDowngrade11)))
    return Error("tls: the server's hello shows that TLS 1.3 was taken out of ours on the way");
  // The server echoing our 32-byte session id would mean resumption, which this client never
  // offers.
  if (sh.session_id.size() == 32 && std::equal(sh.session_id.begin(), sh.session_id.end(),
                                               hello.msg.begin() + long(hello.session_id_at)))
    return Error("tls: the server resumed a session that was not offered");
  if (!Has(offered->ciphers, sh.cipher))
    return Errorf("tls: the server chose cipher suite {:#06x}, which was not offered", sh.cipher);
  auto suite = FindSuite12(sh.cipher);
  // A TLS 1.3 suite here is a plain error; any other offered suite that FindSuite12 lacks gets
  // kind kOldVersion, set apart from other failures.
  if (!suite) {
    if (FindSuite(sh.cipher))
      return Errorf("tls: the server chose TLS 1.3 suite {:#06x} for TLS 1.2", sh.cipher);
    Error e =
        Errorf("tls: the server chose TLS 1.2 suite {:#06x}, which this client does not finish",
               sh.cipher);
    e.WithKind(kOldVersion);
    return e;
  }
  Agreed12 a;
  a.suite = *suite;
  for (const auto& [t, body] : sh.extensions) {
    if (!Has(offered->extensions, t))
      return Errorf("tls: the server answered extension {}, which was not offered", t);
    Reader r(body);
    switch (t) {
      case kExtRenegotiationInfo: {
        // On a new connection the renegotiated_connection field is empty (RFC 5746, 3.4).
        ByteView v = r.Block(1).Rest();
        if (!r.ok() || !r.empty() || !v.empty())
          return Error("tls: the server's renegotiation_info is not empty on a new connection");
        break;
      }
      case kExtExtendedMasterSecret:
        a.ems = true;
        break;
      case kExtSessionTicket:
        a.ticket = true;
        break;
      case kExtStatusRequest:
        a.status = true;
        break;
      case kExtServerName:
        break;
      case kExtSct:
        // Consuming the body lets the emptiness check after the switch pass.
        r.Rest();  // the timestamps are not checked
        break;
      case kExtEcPointFormats: {
        ByteView f = r.Block(1).Rest();
        // A list without 0 (uncompressed) is refused; a malformed list falls through to the check
        // after the switch.
        if (r.ok() && std::find(f.begin(), f.end(), 0) == f.end())
          return Error("tls: the server does not take uncompressed points");
        break;
      }
      case kExtAlpn: {
        // A two-byte list length, then exactly one protocol behind a one-byte length, with nothing
        // after it.
        Reader l = r.Block(2);
        ByteView p = l.Block(1).Rest();
        if (!l.ok() || !l.empty() || p.empty())
          return Error("tls: the server must choose exactly one ALPN protocol");
        a.alpn.assign(p.begin(), p.end());
        if (std::find(offered->alpn.begin(), offered->alpn.end(), a.alpn) == offered->alpn.end())
          return Errorf("tls: the server chose ALPN {}, which was not offered", Quote(a.alpn));
        break;
      }
      case kExtRecordSizeLimit:
        a.record_size_limit = r.U16();
        // Values below 64 are refused, and only once the two bytes were read.
        if (r.ok() && a.record_size_limit < 64) return Error("tls: record size limit under 64");
        break;
      default:
        return Errorf("tls: extension {} does not belong in a TLS 1.2 server hello", t);
    }
    // Each case must consume its whole body: extended_master_secret reads nothing, so a non-empty
    // body for it fails here.
    if (!r.ok() || !r.empty()) return Errorf("tls: bad server hello extension {}", t);
  }
  return a;
}

Status CheckKeyExchange12(const ServerKeyExchange& ske, const Suite12& suite, EVP_PKEY* key,
                          const HelloSummary& offered) {
  if (!Has(offered.groups, ske.group))
    return Errorf("tls: the server chose key-exchange group {}, which was not offered", ske.group);
  if (ske.group != kGroupX25519 && ske.group != kGroupP256 && ske.group != kGroupP384 &&
      ske.group != kGroupP521)
    return Errorf("tls: the server chose group {}, which TLS 1.2's ECDHE cannot use", ske.group);
  if (!Has(offered.sig_algs, ske.scheme))
    return Errorf("tls: the server signed with scheme {:#06x}, which was not offered", ske.scheme);
  // With no key, base stays 0, which fits neither branch below and so fails.
  int base = key ? EVP_PKEY_get_base_id(key) : 0;
  if (suite.ecdsa ? base != EVP_PKEY_EC : base != EVP_PKEY_RSA)
    return Errorf("tls: the server's certificate key does not fit suite {:#06x}", suite.suite.id);
  // RSA keys have no curve to check.
  if (base == EVP_PKEY_EC && !Has(offered.groups, CurveOf(key)))
    return Error("tls: the server's certificate key is on a curve that was not offered");
  return OkStatus();
}

asio::awaitable<Result<ConnPtr>> Tls12Finisher::Run(StreamPtr raw, Tls12Start st) {
  auto agreed = CheckServerHello12(st.sh, st.hello);
  if (!agreed.ok()) co_return agreed.error();
  // CheckServerHello12 already failed if the hello could not be summarised, so this dereference
  // follows a successful summary.
  HelloSummary offered = *SummariseHello(st.hello.msg);
  const Suite12& s12 = agreed->suite;
  const Suite& s = s12.suite;
  Bytes& transcript = st.transcript;
  ServerFlight f;
  f.hs = std::move(st.hs);
  const std::string& name = st.opts.server_name;

  // Certificate, [CertificateStatus], ServerKeyExchange, [CertificateRequest], ServerHelloDone.
  auto m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  if ((*m)[0] != kCertificate) co_return Error("tls: expected the server's certificate");
  auto chain = ParseCertificate12(ByteView(*m).subspan(4));
  if (!chain.ok()) co_return chain.error();
  Append(transcript, *m);
  // Without a callback the chain is verified, and only when opts.verify is also set; any other
  // decision skips the chain check.
  CertDecision decision =
      st.opts.on_certificate ? st.opts.on_certificate(*chain) : CertDecision::kVerify;
  if (decision == CertDecision::kVerify && st.opts.verify) {
    if (Status v = detail::VerifyChain(*chain, name); !v.ok()) co_return v.error();
  }
  m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  // CertificateStatus is taken only when the server agreed to status_request; otherwise it fails
  // the key-exchange check below.
  if ((*m)[0] == kCertificateStatus && agreed->status) {
    Append(transcript, *m);  // the OCSP answer is not checked
    m = co_await NextMessage(*raw, f);
    if (!m.ok()) co_return m.error();
  }
  if ((*m)[0] != kServerKeyExchange) co_return Error("tls: expected the server's key exchange");
  auto ske = ParseServerKeyExchange(ByteView(*m).subspan(4));
  if (!ske.ok()) co_return ske.error();
  {
    const Bytes& der = (*chain)[0];
    const uint8_t* p = der.data();
    X509Ptr leaf(d2i_X509(nullptr, &p, long(der.size())), X509_free);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
    if (!key) co_return Error("tls: the server's certificate has no usable key");
    if (Status c = CheckKeyExchange12(*ske, s12, key, offered); !c.ok()) co_return c.error();
    // kUntrusted skips the signature, but the group, scheme and key-kind checks above still run.
    if (decision != CertDecision::kUntrusted) {
      // The signed content is the client random, the server random, then the params exactly as
      // sent.
      Bytes content(st.params.random.begin(), st.params.random.end());
      Append(content, st.sh.random);
      Append(content, ske->params);
      if (Status v =
              VerifyScheme(key, ske->scheme, ske->signature, content, "the certificate's key",
                           "the server's key exchange signature", true);
          !v.ok())
        co_return v.error();
    }
  }
  // The key exchange joins the transcript only once it has passed every check.
  Append(transcript, *m);
  m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  bool cert_requested = false;
  if ((*m)[0] == kCertificateRequest) {
    cert_requested = true;
    Append(transcript, *m);
    m = co_await NextMessage(*raw, f);
    if (!m.ok()) co_return m.error();
  }
  // ServerHelloDone has an empty body, so the whole message is its 4-byte header.
  if ((*m)[0] != kServerHelloDone || m->size() != 4)
    co_return Error("tls: expected the server's hello done");
  Append(transcript, *m);

  // [Certificate], ClientKeyExchange, ChangeCipherSpec, Finished.
  auto mine = NewKeyShare(ske->group);
  if (!mine.ok()) co_return mine.error();
  auto shared = detail::SharedSecret(*mine, ske->point);
  if (!shared.ok()) co_return shared.error();
  Bytes flight;
  if (cert_requested) {
    // No client certificate: an empty list.
    Bytes none = {kCertificate, 0, 0, 3, 0, 0, 0};
    Append(transcript, none);
    Append(flight, none);
  }
  {
    Writer w;
    w.U8(kClientKeyExchange);
    // Open(3) reserves the 24-bit message length that Close fills in; the point follows behind a
    // one-byte length.
    size_t l = w.Open(3);
    w.U8(uint8_t(mine->public_bytes.size()));
    w.Put(mine->public_bytes);
    w.Close(l);
    Append(transcript, w.bytes());
    Append(flight, w.bytes());
  }
  ByteView client_random(st.params.random.data(), 32);
  // With EMS the secret binds the transcript hash through ClientKeyExchange; without it, the two
  // randoms in client-then-server order.
  Bytes master = agreed->ems
                     ? Prf12(s, *shared, "extended master secret", Hash(s, transcript), 48)
                     : Prf12(s, *shared, "master secret", Concat(client_random, st.sh.random), 48);
  OPENSSL_cleanse(shared->data(), shared->size());
  size_t kl = s.key_len, il = s12.fixed_iv;
  // Layout: client key, server key, client IV, server IV; with kl 16 and il 4 the block is 40
  // bytes, and the server IV is bytes 36 to 40.
  Bytes kb = Prf12(s, master, "key expansion", Concat(st.sh.random, client_random), 2 * (kl + il));
  ByteView keys(kb);
  RecordCipher wr = RecordCipher::Tls12(s12, keys.subspan(0, kl), keys.subspan(2 * kl, il));
  // Setting pending is what lets NextMessage accept the server's change_cipher_spec from here on.
  f.pending = RecordCipher::Tls12(s12, keys.subspan(kl, kl), keys.subspan(2 * kl + il, il));
  OPENSSL_cleanse(kb.data(), kb.size());
  Bytes fin = {kFinished, 0, 0, 12};
  // verify_data covers the transcript before our Finished; appending it afterwards makes the
  // server's Finished cover it.
  Append(fin, Prf12(s, master, "client finished", Hash(s, transcript), 12));
  Append(transcript, fin);
  // The flight goes as one plaintext record, then change_cipher_spec, then the Finished sealed
  // under our write keys, all in one send.
  Bytes out = detail::Plain(kHandshake, 0x0303, flight);
  Append(out, detail::Plain(kChangeCipherSpec, 0x0303, Bytes{1}));
  wr.Seal(kHandshake, fin, out);
  if (Status w = co_await detail::Send(*raw, out); !w.ok()) co_return w.error();

  // [NewSessionTicket], ChangeCipherSpec, Finished.
  m = co_await NextMessage(*raw, f);
  if (!m.ok()) co_return m.error();
  // A ticket is taken only if agreed to and only before the server's key change.
  if ((*m)[0] == kNewSessionTicket && agreed->ticket && !f.rd) {
    Append(transcript, *m);  // no resumption: the ticket is not kept
    m = co_await NextMessage(*raw, f);
    if (!m.ok()) co_return m.error();
  }
  // A Finished that arrives before the key change, and so unencrypted, is refused.
  if ((*m)[0] != kFinished || !f.rd) co_return Error("tls: expected the server's Finished");
  {
    Bytes want = Prf12(s, master, "server finished", Hash(s, transcript), 12);
    ByteView got = ByteView(*m).subspan(4);
    // CRYPTO_memcmp compares in constant time; a length mismatch is refused first.
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      co_return Error("tls: the server's Finished does not verify");
  }
  OPENSSL_cleanse(master.data(), master.size());
  // The handshake buffer must hold nothing after the server's Finished.
  if (!f.hs.empty()) co_return Error("tls: extra handshake data after the server's Finished");

  // Conn takes the server's cipher for reading and ours for writing; their sequence numbers
  // continue from the Finished messages.
  auto conn = ConnPtr(new Conn(raw, s, std::move(*f.rd), std::move(wr)));
  conn->version_ = 0x0303;
  conn->chain_ = std::move(*chain);
  conn->alpn_ = agreed->alpn;
  conn->group_ = ske->group;
  conn->decision_ = decision;
  // In TLS 1.2 the limit counts the plaintext alone (RFC 8449, section 4).
  if (agreed->record_size_limit)
    conn->max_plain_ = std::min<size_t>(kMaxPlaintext, agreed->record_size_limit);
  co_return conn;
}

}  // namespace orv::core::tls13
