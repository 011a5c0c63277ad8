/*
 * Implements the client side of REALITY on the project's TLS 1.3 client. Handshake installs two
 * hooks. on_hello takes the X25519 share the hello offers, derives a secret with the server's
 * public key, turns it into an auth key with AuthKey and seals the session id with SealSessionId.
 * on_certificate trusts the leaf only when CertificateProves ties it to that same auth key, which
 * the hooks share through a shared_ptr. A trusted connection is returned for use. Otherwise
 * SpiderRequest sends a browser-like page request, the reply is read within a time and size bound,
 * and the call fails. ParsePublicKey and ParseShortId turn config text into the fixed-size values
 * that Config holds.
 */
#include "core/transport/reality/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "core/crypto.h"
#include "core/transport/user_agent.h"
#include "core/util.h"

namespace orv::core::reality {

namespace {

using tls13::Bytes;
using tls13::ByteView;

// Derives the 32-byte X25519 secret between our private key and the server's raw public key. A
// peer key of the wrong length leaves pk null and gives the error.
Result<Bytes> X25519(EVP_PKEY* mine, ByteView peer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t n = 32;
  Bytes out(32);
  if (!pk || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    return Error("reality: the X25519 exchange with the server's key failed");
  return out;
}

// HPACK literal header field without indexing, new name (RFC 7541, 6.2.2); names and values
// here are short, so their lengths fit the 7-bit prefix.
void Literal(Bytes& b, std::string_view name, std::string_view value) {
  b.push_back(0);
  b.push_back(uint8_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  // The value length is an HPACK integer with a 7-bit prefix: below 127 it fits one byte.
  // Otherwise 127 is written and the rest follows in 7-bit groups, low group first, with bit 128
  // marking that more follow. For a length of 300: 127, then 300-127=173 gives 173%128+128=173,
  // then 1.
  if (value.size() < 127) {
    b.push_back(uint8_t(value.size()));
  } else {
    b.push_back(127);
    size_t v = value.size() - 127;
    while (v >= 128) {
      b.push_back(uint8_t(v % 128 + 128));
      v /= 128;
    }
    b.push_back(uint8_t(v));
  }
  b.insert(b.end(), value.begin(), value.end());
}

// What a browser would send for the page: HTTP/2 when the site chose it, else HTTP/1.1.
// agent: that of the browser the hello imitated.
Bytes SpiderRequest(const std::string& alpn, const std::string& host, const std::string& path,
                    const std::string& agent) {
  // Any ALPN but "h2", an empty one included, gets HTTP/1.1 with Connection: close, so the site
  // ends its reply by closing.
  if (alpn != "h2") {
    std::string r = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: "
        "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.9\r\nConnection: close\r\n\r\n",
        path, host, agent);
    return Bytes(r.begin(), r.end());
  }
  const char* preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The 24-byte HTTP/2 client connection preface.
  Bytes b(preface, preface + 24);
  // An empty SETTINGS frame, then HEADERS with END_STREAM and END_HEADERS on stream 1.
  uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  b.insert(b.end(), settings, settings + 9);
  Bytes block;
  Literal(block, ":method", "GET");
  Literal(block, ":authority", host);
  Literal(block, ":scheme", "https");
  Literal(block, ":path", path);
  Literal(block, "user-agent", agent);
  Literal(block, "accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  Literal(block, "accept-language", "en-US,en;q=0.9");
  size_t n = block.size();
  // Frame header: a 24-bit length, type 1 (HEADERS), flags 0x05 (END_STREAM and END_HEADERS),
  // stream 1. For a 200-byte block the length bytes are 0, 0, 200.
  uint8_t hdr[9] = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 1, 0x05, 0, 0, 0, 1};
  b.insert(b.end(), hdr, hdr + 9);
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

}  // namespace

Result<std::array<uint8_t, 32>> ParsePublicKey(const std::string& text) {
  std::string s = text;
  // Maps the URL-safe alphabet to the standard one and drops padding, so both forms reduce to 43
  // characters: 32 bytes are 256 bits, and 256/6 rounds up to 43.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (s.size() != 43 || s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789+/") != std::string::npos)
    return Errorf("reality: publicKey must be 32 bytes in base64, not {}", Quote(text));
  // One "=" makes a full 44-character block. EVP_DecodeBlock then reports 33 bytes because it does
  // not subtract padding, and only the first 32 are kept.
  s += "=";
  uint8_t out[33];
  if (EVP_DecodeBlock(out, reinterpret_cast<const uint8_t*>(s.data()), int(s.size())) != 33)
    return Errorf("reality: publicKey is not base64: {}", Quote(text));
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), out, 32);
  return k;
}

// Digits fill the id from its first byte and the rest stays zero: "ab" gives ab 00 00 00 00 00 00
// 00, and an empty text gives all zeros.
Result<std::array<uint8_t, 8>> ParseShortId(const std::string& text) {
  if (text.size() > 16 || text.size() % 2 != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return Errorf("reality: shortId must be up to 16 hex digits, an even number: {}", Quote(text));
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < text.size(); i += 2)
    id[i / 2] = uint8_t(std::stoi(text.substr(i, 2), nullptr, 16));
  return id;
}

// The salt is the first 20 bytes of the client random. The info is the 7 letters plus the counter
// byte 1, so the second HMAC is the single expand block T(1).
Bytes AuthKey(ByteView shared, ByteView random) {
  // HKDF (RFC 5869) with SHA-256: extract with the salt, then one block of expand.
  uint8_t prk[32], okm[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), random.data(), 20, shared.data(), shared.size(), prk, &n);
  const char info[] = "REALITY\x01";
  HMAC(EVP_sha256(), prk, 32, reinterpret_cast<const uint8_t*>(info), 8, okm, &n);
  return Bytes(okm, okm + 32);
}

void SealSessionId(tls13::ClientHello& hello, ByteView random, ByteView auth_key,
                   const std::array<uint8_t, 8>& short_id, uint32_t unix_time) {
  // The id is zeroed first because the whole hello, these 32 zero bytes included, is the
  // associated data; the server can check it by zeroing the same bytes.
  uint8_t* sid = hello.msg.data() + hello.session_id_at;
  std::memset(sid, 0, 32);
  // The plaintext is 16 bytes: 3 version bytes, a zero, the big-endian unix time and the 8-byte
  // short id. AES-GCM adds a 16-byte tag, giving exactly the 32-byte session id.
  uint8_t plain[16] = {kVersion[0],
                       kVersion[1],
                       kVersion[2],
                       0,
                       uint8_t(unix_time >> 24),
                       uint8_t(unix_time >> 16),
                       uint8_t(unix_time >> 8),
                       uint8_t(unix_time)};
  std::memcpy(plain + 8, short_id.data(), 8);
  pcrypto::Aead aead(pcrypto::AeadKind::kAes256Gcm, auth_key);
  Bytes aad = hello.msg;  // with the session id still zero
  uint8_t sealed[32];
  // The nonce is random bytes 20 to 31, the 12 bytes not used as salt by AuthKey.
  aead.Seal(random.data() + 20, ByteView(plain, 16), aad, sealed);
  std::memcpy(sid, sealed, 32);
}

// Parses the leaf DER and requires an Ed25519 key. Its signature field is not checked as an
// Ed25519 signature; it is compared with HMAC-SHA512 of the raw public key under the auth key.
// Both are 64 bytes, and CRYPTO_memcmp takes the same time wherever the bytes differ.
bool CertificateProves(const Bytes& leaf_der, ByteView auth_key) {
  const uint8_t* p = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(leaf_der.size())),
                                                X509_free);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return false;
  uint8_t pub[32];
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != 32) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x.get());
  uint8_t mac[64];
  unsigned m = 0;
  HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), pub, 32, mac, &m);
  return sig && ASN1_STRING_length(sig) == 64 &&
         CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac, 64) == 0;
}

asio::awaitable<Result<tls13::ConnPtr>> Handshake(StreamPtr raw, const Config& c) {
  // auth and failed are shared with the hooks, so what on_hello writes is visible to
  // on_certificate and to the checks after the handshake.
  auto auth = std::make_shared<Bytes>();
  auto failed = std::make_shared<std::string>();
  tls13::ClientOptions o;
  o.server_name = c.server_name;
  o.fingerprint = c.fingerprint.empty() ? "chrome" : c.fingerprint;
  o.verify = false;  // the decoy site's certificate is never trusted for data
  std::array<uint8_t, 32> pub = c.public_key;
  std::array<uint8_t, 8> sid = c.short_id;
  o.on_hello = [auth, failed, pub, sid](tls13::ClientHello& h, const tls13::HelloParams& p) {
    const tls13::KeyShare* x = nullptr;
    // If the hello offers more than one X25519 share, the last one is used.
    for (const auto& k : p.shares)
      if (k.group == tls13::kGroupX25519) x = &k;
    if (!x) {
      *failed = "reality: the fingerprint offers no X25519 key share";
      return;
    }
    auto shared = X25519(x->key.get(), ByteView(pub.data(), 32));
    if (!shared.ok()) {
      *failed = shared.error().message();
      return;
    }
    *auth = AuthKey(*shared, ByteView(p.random.data(), 32));
    SealSessionId(h, ByteView(p.random.data(), 32), *auth, sid, uint32_t(std::time(nullptr)));
  };
  o.on_certificate = [auth](const std::vector<Bytes>& chain) {
    // An empty auth key, left when on_hello failed, always gives kUntrusted.
    return !auth->empty() && CertificateProves(chain[0], *auth) ? tls13::CertDecision::kTrusted
                                                                : tls13::CertDecision::kUntrusted;
  };
  auto conn = co_await tls13::Handshake(raw, o);
  // A hook failure is reported before any handshake error, since it is the first cause.
  if (!failed->empty()) co_return Error(*failed);
  if (!conn.ok()) co_return Error::Wrap("reality " + c.server_name, conn.error());
  if ((*conn)->decision() == tls13::CertDecision::kTrusted) co_return conn;
  // Not our server (or it did not recognise us): behave like a browser that came for the
  // page, then give up on the connection.
  auto ex = co_await asio::this_coro::executor;
  tls13::ConnPtr site = *conn;
  // After 3 seconds the deadline closes the connection, which ends the read loop below with an
  // error.
  Deadline dl(ex, std::chrono::seconds(3), [site] { site->Close(); });
  error_code ec;
  // An empty spiderX falls back to "/", and the user agent follows the fingerprint so the request
  // matches the hello it came with.
  Bytes req = SpiderRequest(site->alpn(), c.server_name, c.spider_x.empty() ? "/" : c.spider_x,
                            BrowserUserAgent(c.fingerprint));
  co_await site->WriteAll(asio::buffer(req), ec);
  uint8_t buf[16384];
  size_t total = 0;
  while (!ec && total < (1 << 18)) total += co_await site->ReadSome(asio::buffer(buf), ec);
  dl.Cancel();
  site->Close();
  co_return Errorf("reality {}: the server did not prove the key (it answered as the real site)",
                   c.server_name);
}

}  // namespace orv::core::reality
