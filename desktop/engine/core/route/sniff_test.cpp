/*
 * Feeds SniffTls real ClientHellos made by OpenSSL and Sniff a table of HTTP texts, checking the
 * status and, when found, the lower-cased name.
 */
#include "core/route/sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace orv::core {
namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A real ClientHello from OpenSSL with a server name.
std::vector<uint8_t> ClientHello(const char* sni) {
  // With memory BIOs, SSL_connect writes its ClientHello and returns for want of a reply, so the
  // pending bytes in the write BIO are exactly that hello.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, r, w);
  if (sni) SSL_set_tlsext_host_name(ssl, sni);
  SSL_connect(ssl);
  std::vector<uint8_t> out(BIO_pending(w));
  BIO_read(w, out.data(), int(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(Sniff, TlsAndHttp) {
  Sniffed s;
  // The mixed-case name checks lowercasing. The first 40 bytes fall short of the record's declared
  // length, giving kNeedMore. A hello without a name is still found, with an empty domain.
  auto hello = ClientHello("Www.Example.TEST");
  ASSERT_EQ(SniffTls(hello, &s), SniffStatus::kFound);
  EXPECT_EQ(s.protocol, "tls");
  EXPECT_EQ(s.domain, "www.example.test");
  EXPECT_EQ(SniffTls(std::span(hello).first(40), &s), SniffStatus::kNeedMore);
  auto bare = ClientHello(nullptr);
  ASSERT_EQ(SniffTls(bare, &s), SniffStatus::kFound);
  EXPECT_EQ(s.domain, "");

  // The cases cover a lower-case header name with a port, a bracketed address, a header line cut
  // short, a partial method, a non-HTTP text and a host containing a space.
  struct Case {
    std::string text;
    SniffStatus want;
    std::string domain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: site.test\r\n\r\n", SniffStatus::kFound, "site.test"},
      {"POST /x HTTP/1.1\r\nUser-Agent: a\r\nhost: Site.Test:8080\r\n\r\n", SniffStatus::kFound,
       "site.test"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", SniffStatus::kFound, "2001:db8::1"},
      {"GET / HTTP/1.1\r\nHost: sit", SniffStatus::kNeedMore, ""},
      {"GE", SniffStatus::kNeedMore, ""},
      {"SSH-2.0-OpenSSH\r\n", SniffStatus::kNotThis, ""},
      {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", SniffStatus::kNotThis, ""},
  };
  for (const auto& c : cases) {
    Sniffed h;
    EXPECT_EQ(Sniff(B(c.text), &h), c.want) << c.text;
    if (c.want == SniffStatus::kFound) {
      EXPECT_EQ(h.domain, c.domain);
    }
  }
}

}  // namespace
}  // namespace orv::core
