/*
 * Tests the SOCKS codec, the TLS and HTTP sniffers and the DNS message builders and parsers
 * against fixed byte strings and expected results. Most checks run a parser on a complete input, a
 * truncated prefix and a malformed one, and expect kOk or kFound, kNeedMore, and kBad or kNotThis
 * in turn. Where a matching builder exists, its output is compared with the bytes just parsed, so
 * each codec is checked in both directions. TLS input comes from a real OpenSSL client handshake
 * rather than a fixed table.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/dns.h"
#include "core/sniff.h"
#include "core/socks.h"

namespace orv::core {
namespace {

// Copies every char of the view into a byte vector; the cases build their strings with explicit
// lengths so embedded zero bytes survive.
std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Each case gives raw bytes, the expected status and, for kOk, the expected host:port text.
TEST(Socks, RequestParsing) {
  struct Case {
    std::string bytes;
    socks::Parse want;
    std::string dest;
  } cases[] = {
      {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10), socks::Parse::kOk,
       "127.0.0.1:80"},
      {std::string("\x05\x01\x00\x03\x08"
                   "a.b.test"
                   "\x01\xbb",
                   15),
       socks::Parse::kOk, "a.b.test:443"},
      {std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x35", 3),
       socks::Parse::kOk, "[::1]:53"},
      {std::string("\x05\x01\x00\x03\x08"
                   "a.b",
                   8),
       socks::Parse::kNeedMore, ""},
      {std::string("\x05\x01", 2), socks::Parse::kNeedMore, ""},
      {std::string("\x04\x01\x00\x01", 4), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x01\x01", 4), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x00\x02\x00", 5), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x00\x03\x00\x00\x50", 7), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x00\x03\x03"
                   "a\0b"
                   "\x00\x50",
                   10),
       socks::Parse::kBad, ""},
  };
  for (const auto& c : cases) {
    uint8_t cmd = 0;
    Destination d;
    size_t used = 0;
    auto bytes = B(c.bytes);
    // The destination text is the failure message, so a failing kOk case names itself; the other
    // cases print nothing.
    EXPECT_EQ(socks::ParseRequest(bytes, &cmd, &d, &used), c.want) << c.dest;
    // A successful parse must consume the whole buffer, and socks::Request must rebuild exactly
    // the parsed bytes.
    if (c.want == socks::Parse::kOk) {
      EXPECT_EQ(d.HostPort(), c.dest);
      EXPECT_EQ(used, bytes.size());
      EXPECT_EQ(socks::Request(cmd, d), bytes);
    }
  }
}

TEST(Socks, GreetingAuthAndUdp) {
  std::vector<uint8_t> methods;
  size_t used = 0;
  // methods and used are reused across calls, so the later calls check only the returned status.
  EXPECT_EQ(socks::ParseGreeting(B(std::string("\x05\x02\x00\x02", 4)), &methods, &used),
            socks::Parse::kOk);
  EXPECT_EQ(methods, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(socks::ParseGreeting(B(std::string("\x05\x00", 2)), &methods, &used),
            socks::Parse::kBad);
  EXPECT_EQ(socks::ParseGreeting(B(std::string("\x05\x03\x00", 3)), &methods, &used),
            socks::Parse::kNeedMore);
  std::string user, pass;
  EXPECT_EQ(socks::ParseAuth(B(std::string("\x01\x02us\x03pwd", 8)), &user, &pass, &used),
            socks::Parse::kOk);
  EXPECT_EQ(user + "/" + pass, "us/pwd");
  EXPECT_EQ(socks::ParseAuth(B(std::string("\x01\x00\x00", 3)), &user, &pass, &used),
            socks::Parse::kBad);
  EXPECT_EQ(socks::ParseAuth(B(std::string("\x01\x02u", 3)), &user, &pass, &used),
            socks::Parse::kNeedMore);
  // frag starts at 9 so the later check for 0 proves that ParseUdp wrote it.
  uint8_t frag = 9;
  Destination d;
  size_t hdr = 0;
  auto pkt = B(std::string("\x00\x00\x00\x01\xc0\x00\x02\x01\x00\x35payload", 17));
  ASSERT_EQ(socks::ParseUdp(pkt, &frag, &d, &hdr), socks::Parse::kOk);
  EXPECT_EQ(frag, 0);
  EXPECT_EQ(d.String(), "udp:192.0.2.1:53");
  // hdr is where the payload starts, and UdpHeader must reproduce exactly those first 10 bytes.
  EXPECT_EQ(hdr, 10u);
  EXPECT_EQ(socks::UdpHeader(d), std::vector<uint8_t>(pkt.begin(), pkt.begin() + 10));
  // A UDP header cut off inside its address gives kBad, not kNeedMore as the stream parsers do.
  EXPECT_EQ(socks::ParseUdp(B(std::string("\x00\x00\x00\x01\xc0", 5)), &frag, &d, &hdr),
            socks::Parse::kBad);
}

// A real ClientHello from OpenSSL with a server name.
std::vector<uint8_t> ClientHello(const char* sni) {
  // With memory BIOs no server ever answers, so SSL_connect cannot finish, but it first writes the
  // ClientHello into w. out is sized from the pending bytes, and the return codes are not checked.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, r, w);
  if (sni) SSL_set_tlsext_host_name(ssl, sni);
  SSL_connect(ssl);
  std::vector<uint8_t> out(BIO_pending(w));
  BIO_read(w, out.data(), int(out.size()));
  // SSL_set_bio handed both BIOs to ssl, so SSL_free releases them too.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(Sniff, TlsAndHttp) {
  Sniffed s;
  // The mixed-case name checks that the sniffer lowercases the SNI.
  auto hello = ClientHello("Www.Example.TEST");
  ASSERT_EQ(SniffTls(hello, &s), SniffStatus::kFound);
  EXPECT_EQ(s.protocol, "tls");
  EXPECT_EQ(s.domain, "www.example.test");
  // A 40-byte prefix of a valid hello must ask for more data.
  EXPECT_EQ(SniffTls(std::span(hello).first(40), &s), SniffStatus::kNeedMore);
  auto bare = ClientHello(nullptr);
  // s still holds the previous domain, so the empty expectation requires SniffTls to overwrite it
  // when no SNI is present.
  ASSERT_EQ(SniffTls(bare, &s), SniffStatus::kFound);
  EXPECT_EQ(s.domain, "");

  // Shows that the Host header name is matched in any case, the port and IPv6 brackets are
  // stripped and the value is lowercased. A truncated request needs more data; non-HTTP text or a
  // host with a space is kNotThis.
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

TEST(Dns, QueryAndReplyRoundTrip) {
  auto q = BuildQuery(0x1234, "a.example.test", kTypeA);
  ASSERT_TRUE(q.ok());
  auto question = ParseQuery(*q);
  ASSERT_TRUE(question.ok());
  EXPECT_EQ(question->id, 0x1234);
  EXPECT_EQ(question->name, "a.example.test");
  EXPECT_EQ(question->qtype, kTypeA);
  auto reply = BuildReply(
      *q, {asio::ip::make_address("192.0.2.5"), asio::ip::make_address("192.0.2.6")}, 120, 0);
  ASSERT_TRUE(reply.ok());
  auto parsed = ParseReply(*reply, kTypeA);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->id, 0x1234);
  ASSERT_EQ(parsed->ips.size(), 2u);
  EXPECT_EQ(parsed->ips[1].to_string(), "192.0.2.6");
  EXPECT_EQ(parsed->ttl, 120u);
  // A reply with no addresses still builds, and its rcode reaches the parsed result unchanged.
  auto nx = BuildReply(*q, {}, 0, 3);
  ASSERT_TRUE(nx.ok());
  EXPECT_EQ(ParseReply(*nx, kTypeA)->rcode, 3);
  EXPECT_FALSE(ParseQuery(*reply).ok());  // an answer is not a query
  EXPECT_FALSE(ParseReply(B("short"), kTypeA).ok());
  // An empty name cannot be encoded into a query.
  EXPECT_FALSE(BuildQuery(1, "", kTypeA).ok());
}

}  // namespace
}  // namespace orv::core
