// DNS over HTTPS through the core's routing, against a TLS server of the test's own.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "core/testing/testing.h"
#include "xcore/xcore.h"

namespace orv::xcore {
namespace {

using namespace orv::core::testing;

// A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
struct Cert {
  // Owned by the struct and freed in the destructor, together with the certificate.
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  // Path of the PEM copy of the certificate, which is read through SSL_CERT_FILE and removed in
  // the destructor.
  std::string file;
  Cert() {
    key = EVP_EC_gen("P-256");
    x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    // The validity runs from one hour before now to one hour after, which tolerates small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("doh test"), -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject in the extension context, matching the
    // self-signing below.
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x509, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x509, key, EVP_sha256());
    // The process id in the file name keeps test processes running at the same time from
    // overwriting each other's file.
    file = "/tmp/orv-doh-ca-" + std::to_string(::getpid()) + ".pem";
    FILE* f = std::fopen(file.c_str(), "w");
    PEM_write_X509(f, x509);
    std::fclose(f);
  }
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
    std::remove(file.c_str());
  }
};

// A TLS server of the test's own answers DNS-over-HTTPS POSTs and the core's DNS points at it. A
// SOCKS connect to "web.test" can reach the local HTTP server only if that name was resolved
// through DoH to 127.0.0.1.
TEST(Doh, ResolvesThroughRouting) {
  // The certificate file is put into SSL_CERT_FILE before the core starts, so the core's DoH
  // client trusts this self-signed certificate.
  Cert cert;
  ::setenv("SSL_CERT_FILE", cert.file.c_str(), 1);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, cert.x509);
  SSL_CTX_use_PrivateKey(sctx, cert.key);
  std::atomic<int> queries{0};
  TcpServer doh([&](int fd) {
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      size_t body_at = std::string::npos, len = 0;
      // Reads until the blank line ending the headers is found and then until Content-Length body
      // bytes have arrived, or until the peer stops. For example, if the headers end at index 100,
      // body_at becomes 104, and with Content-Length 33 the loop stops once 137 bytes are held.
      while (true) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          size_t cl = in.find("Content-Length: ");
          // Without a Content-Length header the body is taken as empty.
          len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        }
        if (body_at != std::string::npos && in.size() >= body_at + len) break;
      }
      // Only a POST to /dns-query is answered. Any other request just gets a TLS shutdown.
      if (body_at != std::string::npos && in.rfind("POST /dns-query HTTP/1.1\r\n", 0) == 0) {
        queries++;
        std::vector<uint8_t> q(in.begin() + long(body_at), in.begin() + long(body_at + len));
        auto question = core::ParseQuery(q);
        std::vector<core::asio::ip::address> ips;
        // Only an A question for web.test gets an address. Any other question, such as AAAA, gets
        // a reply with no addresses.
        if (question.ok() && question->name == "web.test" && question->qtype == core::kTypeA)
          ips.push_back(core::asio::ip::make_address("127.0.0.1"));
        auto r = core::BuildReply(q, ips, 60, 0);
        // If the reply cannot be built, an empty 200 body is sent.
        std::string body = r.ok() ? std::string(r->begin(), r->end()) : "";
        std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        SSL_write(ssl, resp.data(), int(resp.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
  HttpServer http("over doh");
  uint16_t port = FreePort();
  // The doubled braces are fmt escapes for literal braces. The rule routes traffic from the DNS
  // tag "dns-in" through "direct", so the DoH queries themselves leave by the freedom outbound.
  auto inst = Start(fmt::format(
      R"({{"inbounds":[{{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":{}}}],
          "outbounds":[{{"tag":"direct","protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}}],
          "dns":{{"servers":["https://127.0.0.1:{}/dns-query"],"queryStrategy":"UseIPv4","tag":"dns-in"}},
          "routing":{{"rules":[{{"inboundTag":["dns-in"],"outboundTag":"direct"}}]}}}})",
      port, doh.port()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // The domain name is passed through SOCKS, so resolving it is left to the core.
  int fd = SocksConnect(port, "web.test", http.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET / HTTP/1.1\r\nHost: web.test\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  std::string resp = RecvN(fd, 4096);
  ::close(fd);
  EXPECT_NE(resp.find("over doh"), std::string::npos) << resp;
  // Checks that at least one query reached the DoH server, so the name was resolved over DoH.
  EXPECT_GE(queries.load(), 1);
  Close(*inst);
  SSL_CTX_free(sctx);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace orv::xcore
