// TLS 1.2 inside the browser-shaped client: when a server answers the hello with TLS 1.2, the
// handshake goes on over the same connection, as the browsers' does. ECDHE on X25519 or a NIST
// curve, AES-GCM or ChaCha20-Poly1305 records, the extended master secret when the server takes
// it, an empty renegotiation_info required of a server that sends one, and renegotiation refused
// afterwards. The checks of the server's choices are pure, so that tests can drive them with any
// hello; the connection they lead to is the same Conn as TLS 1.3's.
#pragma once

#include "core/transport/tls13/client.h"

namespace orv::core::tls13 {

// What a TLS 1.2 ServerHello agreed to.
struct Agreed12 {
  Suite12 suite;
  std::string alpn;
  bool ems = false;     // extended master secret
  bool ticket = false;  // a NewSessionTicket will come
  bool status = false;  // a CertificateStatus may come
  uint16_t record_size_limit = 0;
};

// A TLS 1.2 ServerHello against the hello that was sent: the suite, the extensions and the
// session must be ones the hello offered (no resumption is), and nothing may show a downgrade
// from TLS 1.3. A suite that was offered but that this client does not finish (CBC, RSA key
// transport) gives an error of kind kOldVersion.
Result<Agreed12> CheckServerHello12(const ServerHello& sh, const ClientHello& hello);

// A ServerKeyExchange against the hello and the suite: an offered group that ECDHE can use, an
// offered signature scheme, and a certificate key of the suite's kind (for ECDSA, on an offered
// curve).
Status CheckKeyExchange12(const ServerKeyExchange& ske, const Suite12& suite, EVP_PKEY* leaf_key,
                          const HelloSummary& offered);

// Helpers both handshakes share.
namespace detail {
Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peer);
Status VerifyChain(const std::vector<Bytes>& chain, const std::string& name);
std::string AlertName(uint8_t desc);
Bytes Plain(uint8_t type, uint16_t version, ByteView body);
asio::awaitable<Status> Send(Stream& raw, const Bytes& b);
bool Offered(const std::vector<uint16_t>& v, uint16_t x);
}  // namespace detail

// What the TLS 1.3 handshake hands over when the server hello says TLS 1.2.
struct Tls12Start {
  Shape shape;
  ClientOptions opts;
  HelloParams params;
  ClientHello hello;   // as sent
  Bytes transcript;    // the hello and the server hello
  HandshakeBuffer hs;  // handshake bytes after the server hello
  ServerHello sh;
};

struct Tls12Finisher {
  static asio::awaitable<Result<ConnPtr>> Run(StreamPtr raw, Tls12Start start);
};

}  // namespace orv::core::tls13
