#include "core/transport/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>

namespace orv::core {

namespace {

namespace ssl = asio::ssl;

std::string SslError(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return buf;
  }
  return ec.message();
}

class TlsStream : public Stream {
 public:
  TlsStream(std::shared_ptr<TcpStream> tcp, std::shared_ptr<ssl::context> ctx)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), s_(tcp_->socket(), *ctx_) {}

  ssl::stream<tcp::socket&>& ssl() { return s_; }

  // Servers that write small records (2 KiB is common) would otherwise cost one read, one
  // wake-up and one write downstream per record: take every record already received and
  // buffered, without waiting for more.
  size_t Drain(uint8_t* p, size_t room) {
    SSL* h = s_.native_handle();
    size_t got = 0;
    while (room - got > 0) {
      size_t n = 0;
      if (SSL_read_ex(h, p + got, room - got, &n) != 1) {
        ERR_clear_error();
        break;
      }
      got += n;
    }
    return got;
  }

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    size_t n = co_await s_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes without close_notify has still ended the stream.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    if (!ec) n += Drain(static_cast<uint8_t*>(b.data()) + n, b.size() - n);
    co_return n;
  }
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    co_await asio::async_write(s_, b, asio::redirect_error(asio::use_awaitable, ec));
  }
  // TLS has no half-close that servers agree on (close_notify ends the session for most), so
  // the other direction is left to run until the peer or the relay's timers end it.
  void ShutdownWrite() override {}
  void Close() override { tcp_->Close(); }

 private:
  std::shared_ptr<TcpStream> tcp_;
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket&> s_;
};

}  // namespace

asio::awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TcpStream> tcp, const TlsConfig& c,
                                                const std::string& default_name) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (!c.allow_insecure) {
    ctx->set_default_verify_paths(ec);
    if (ec) co_return Errorf("tls: no trust roots: {}", SslError(ec));
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  std::string name = c.server_name.empty() ? default_name : c.server_name;
  auto st = std::make_shared<TlsStream>(tcp, ctx);
  SSL* h = st->ssl().native_handle();
  error_code ipec;
  asio::ip::make_address(name, ipec);
  bool is_ip = !ipec;
  if (!is_ip && !name.empty()) SSL_set_tlsext_host_name(h, name.c_str());
  if (!c.allow_insecure) {
    X509_VERIFY_PARAM* vp = SSL_get0_param(h);
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
    if (ok != 1) co_return Errorf("tls: cannot verify the name {}", Quote(name));
  }
  if (!c.alpn.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : c.alpn) {
      wire.push_back(uint8_t(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(h, wire.data(), unsigned(wire.size()));
  }
  co_await st->ssl().async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    long vr = SSL_get_verify_result(h);
    if (vr != X509_V_OK)
      co_return Errorf("tls {}: certificate rejected: {}", name, X509_verify_cert_error_string(vr));
    co_return Errorf("tls {}: handshake failed: {}", name, SslError(ec));
  }
  if (!c.pinned_chain_sha256.empty()) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(h);
    std::vector<std::vector<uint8_t>> der;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      int n = i2d_X509(x, nullptr);
      if (n <= 0) continue;
      std::vector<uint8_t> b(static_cast<size_t>(n));
      uint8_t* p = b.data();
      i2d_X509(x, &p);
      der.push_back(std::move(b));
    }
    auto got = ChainHash(der);
    bool match = false;
    for (const auto& pin : c.pinned_chain_sha256) match = match || pin == got;
    if (!match) {
      tcp->Close();
      co_return Errorf("tls {}: the certificate chain does not match the pinned hash", name);
    }
  }
  co_return StreamPtr(st);
}

std::string NegotiatedAlpn(const StreamPtr& s) {
  auto* t = dynamic_cast<TlsStream*>(s.get());
  if (!t) return "";
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(t->ssl().native_handle(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

}  // namespace orv::core
