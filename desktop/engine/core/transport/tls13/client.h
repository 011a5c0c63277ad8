// Our own TLS 1.3 client on libcrypto, with a browser-shaped ClientHello; when asked, it also
// finishes TLS 1.2 with a server that answers the hello so (tls12.h). It runs over any
// Stream (a TCP socket in practice). The handshake, and every read after ReadExactRecords,
// takes exactly one record at a time, so the bytes after it are still in the socket (the
// vision flow relies on it); otherwise reads take whatever has arrived.
// A Conn's reads and writes run on the connection's executor; one reader and one writer may
// be active at once. The raw stream must outlive nothing: the Conn owns it.
#pragma once

#include <functional>

#include "core/net.h"
#include "core/transport/tls13/hello.h"
#include "core/transport/tls13/record.h"

namespace orv::core::tls13 {

enum class CertDecision {
  kVerify,     // verify the chain and name with OpenSSL's X.509 functions
  kTrusted,    // the caller has authenticated the server (REALITY); only CertificateVerify
  kUntrusted,  // finish the handshake without trusting the server (REALITY's decoy)
};

struct ClientOptions {
  std::string server_name;        // the name to verify; sent as SNI unless it is an IP literal
  std::vector<std::string> alpn;  // empty: the fingerprint's own list
  std::string fingerprint = "chrome";
  bool verify = true;  // false: allowInsecure (CertificateVerify is still checked)
  // Finish TLS 1.2 on the same connection when the server answers the hello with it (the
  // browsers do); otherwise such an answer ends the handshake with kOldVersion.
  bool tls12 = false;
  // Called with the hello before it is sent; may rewrite its session id.
  std::function<void(ClientHello&, const HelloParams&)> on_hello;
  // Called with the server's chain before any verification.
  std::function<CertDecision(const std::vector<Bytes>&)> on_certificate;
};

class Conn : public Stream {
 public:
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override;
  // TLS has no half-close that servers agree on; the relay's timers end the other side.
  void ShutdownWrite() override {}
  void Close() override { raw_->Close(); }

  const std::vector<Bytes>& chain() const { return chain_; }
  const std::string& alpn() const { return alpn_; }
  uint16_t cipher() const { return suite_.id; }
  uint16_t group() const { return group_; }
  uint16_t version() const { return version_; }  // 0x0304 or 0x0303
  CertDecision decision() const { return decision_; }
  const StreamPtr& raw() const { return raw_; }
  // Decrypted bytes not yet handed out by ReadSome.
  size_t buffered() const { return plain_.size() - plain_off_; }
  // From now on read exactly one record at a time, leaving what follows in the socket (the
  // vision flow switches to the raw socket mid-stream). Call before the first read.
  void ReadExactRecords() { exact_ = true; }

 private:
  friend asio::awaitable<Result<std::shared_ptr<Conn>>> Handshake(StreamPtr, ClientOptions);
  friend struct Tls12Finisher;
  Conn(StreamPtr raw, Suite suite, RecordCipher rd, RecordCipher wr)
      : raw_(std::move(raw)), suite_(suite), rd_(std::move(rd)), wr_(std::move(wr)) {}
  bool tls12() const { return version_ == 0x0303; }

  error_code Process(std::array<uint8_t, 5> hdr, Bytes body);
  bool TakeRecord(std::array<uint8_t, 5>& hdr, Bytes& body, bool* bad);

  StreamPtr raw_;
  Suite suite_;
  RecordCipher rd_, wr_;
  std::vector<Bytes> chain_;
  std::string alpn_;
  uint16_t group_ = 0;
  uint16_t version_ = 0x0304;
  CertDecision decision_ = CertDecision::kVerify;
  size_t max_plain_ = kMaxPlaintext;
  bool key_update_due_ = false;
  bool refusal_due_ = false;  // TLS 1.2: a no_renegotiation alert answers a HelloRequest
  int warnings_ = 0;          // TLS 1.2: warning alerts met, bounded
  bool eof_ = false;
  bool exact_ = false;
  error_code broken_;  // met while taking buffered records; reported after their data
  Bytes in_;           // received records not yet opened
  size_t in_off_ = 0;
  Bytes plain_;
  size_t plain_off_ = 0;
  Bytes out_;
  HandshakeBuffer post_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Runs the handshake; the caller bounds it in time (closing raw wakes it).
asio::awaitable<Result<ConnPtr>> Handshake(StreamPtr raw, ClientOptions opts);

// Reads one record (header and body) from s without reading past it.
asio::awaitable<Result<std::pair<std::array<uint8_t, 5>, Bytes>>> ReadRecord(Stream& s);

// Kind of the error when the server answered with an older version in a way this client does
// not finish (TLS 1.2 not enabled, a TLS 1.2 suite without ECDHE and AEAD, TLS 1.1 and older);
// the caller may retry with libssl.
inline constexpr const char* kOldVersion = "tls13.old_version";

}  // namespace orv::core::tls13
