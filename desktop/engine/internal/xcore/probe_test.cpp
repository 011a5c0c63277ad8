/*
 * Tests the probe helpers against local servers. Plain listeners serve TCPPing, FreePorts and
 * AwaitPort. A microsocks server stands in for a core's SOCKS inbound, with TLS and HTTP test
 * servers behind it. ProbeTest points the process-wide check endpoint at a test TLS server and its
 * CA file, and restores the default in TearDown so the change does not leak into later tests. The
 * cases check results, the exact probe request, the error texts for refusal, bad credentials,
 * untrusted certificates and timeouts, and that probe, downloads and plain httpc fetches agree on
 * certificates and redirects.
 */
#include "xcore/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/neterr.h"
#include "httpc/httpc.h"
#include "httpc/testhttp.h"

namespace orv::xcore {
namespace {

using Clock = std::chrono::steady_clock;
using orv::httpc::testing::Answer;
using orv::httpc::testing::DeadPort;
using orv::httpc::testing::TLSServer;

// A listening socket on 127.0.0.1 (or ::1) with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binds port 0 and reads back the ephemeral port. If the bind fails, port stays 0, which the
  // IPv6 case uses to skip on hosts without ::1. The socket never accepts, so connections wait in
  // the backlog of 16.
  explicit Listener(bool v6 = false) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ::listen(fd, 16);
  }
  ~Listener() { ::close(fd); }
};

// A refused port gives -1, and a listening port gives a positive time, over both IPv4 and IPv6
// loopback.
TEST(TCPPing, RefusedListeningAndIPv6) {
  EXPECT_EQ(TCPPing("127.0.0.1", DeadPort(), Millis(1000)), -1);
  Listener l;
  int ms = TCPPing("127.0.0.1", l.port, Millis(1000));
  EXPECT_GE(ms, 1);  // a sub-millisecond connect still counts as 1
  Listener l6(true);
  if (l6.port == 0) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_GE(TCPPing("::1", l6.port, Millis(1000)), 1);
  EXPECT_EQ(TCPPing("::1", DeadPort(), Millis(1000)), -1);
}

TEST(FreePorts, DistinctAndClosed) {
  auto ports = FreePorts(3);
  ASSERT_TRUE(ports.ok());
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ(std::set<int>(ports->begin(), ports->end()).size(), 3u);
  for (int p : *ports) {
    EXPECT_GT(p, 0);
    // A 1 ms wait is enough to see a refusal, because FreePorts closed its sockets before
    // returning.
    EXPECT_FALSE(AwaitPort(p, Millis(1)));  // nobody listens any more
  }
  // Zero ports yields an empty list, not an error.
  EXPECT_TRUE(FreePorts(0)->empty());
}

// First the full limit must elapse against a dead port. Then a listener that appears after 150 ms
// must be found by the retries within 3 s.
TEST(AwaitPort, WaitsForAListener) {
  int port = DeadPort();
  auto t0 = Clock::now();
  EXPECT_FALSE(AwaitPort(port, Millis(300)));
  EXPECT_GE(Clock::now() - t0, Millis(300));

  std::atomic<int> fd{-1};
  std::thread late([&] {
    std::this_thread::sleep_for(Millis(150));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4);
    // The descriptor is stored atomically because the main thread closes it after join.
    fd = s;
  });
  EXPECT_TRUE(AwaitPort(port, Millis(3000)));
  late.join();
  ::close(fd);
}

// microsocks as a core's SOCKS inbound.
class Microsocks : public orv::httpc::testing::Microsocks {
 public:
  using orv::httpc::testing::Microsocks::Microsocks;
  // Builds inbound credentials for this server's port. Empty strings mean no authentication.
  Socks Creds(std::string user = "", std::string pass = "") const {
    return Socks{Port(), std::move(user), std::move(pass)};
  }
};

class ProbeTest : public ::testing::Test {
 protected:
  // Cases that expect an answer other than the time-out: a sanitizer build on a busy machine
  // can spend seconds loading the trust store before the handshake.
  static constexpr auto kAnswerLimit = std::chrono::milliseconds(20000);
  // Restores the default endpoint so a later test never probes a test server that no longer
  // exists.
  void TearDown() override { SetCheckEndpoint(CheckEndpoint{}); }
  // Points the probe at the server by IP, so both the Host header and the certificate name are
  // 127.0.0.1.
  void PointAt(const TLSServer& s) {
    SetCheckEndpoint(CheckEndpoint{"127.0.0.1", s.Port(), s.CAFile()});
  }
};

TEST_F(ProbeTest, LatencyThroughSocks) {
  Microsocks socks("user", "secret");
  ASSERT_TRUE(socks.Ready());
  TLSServer ok("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  PointAt(ok);
  auto [ms, err] = ProbeLatency(socks.Creds("user", "secret"), kAnswerLimit);
  EXPECT_GE(ms, 1);
  EXPECT_EQ(err, "");
  const std::string req = ok.LastRequest();
  // The probe sends exactly this request, with the bare host in Host and Connection: close.
  EXPECT_EQ(req,
            "HEAD /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Orvantide\r\n"
            "Connection: close\r\n\r\n");

  // Wrong password: the inbound refuses, the probe says so.
  auto [bad_ms, bad_err] = ProbeLatency(socks.Creds("user", "nope"), kAnswerLimit);
  // A SOCKS authentication failure keeps its own text instead of becoming a timeout.
  EXPECT_EQ(bad_ms, -1);
  EXPECT_EQ(bad_err, "socks: username/password authentication failed");
}

TEST_F(ProbeTest, RedirectIsNotConnectivity) {
  Microsocks socks("", "");
  ASSERT_TRUE(socks.Ready());
  TLSServer moved("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
  PointAt(moved);
  auto [ms, err] = ProbeLatency(socks.Creds(), kAnswerLimit);
  EXPECT_EQ(ms, -1);
  // The 302 fails as a probe, and only the first 16 bytes of the status line are shown.
  EXPECT_EQ(err, "ответ не 204: HTTP/1.1 302 Fou");
}

TEST_F(ProbeTest, UntrustedCertificateFails) {
  Microsocks socks("", "");
  ASSERT_TRUE(socks.Ready());
  TLSServer ok("HTTP/1.1 204 No Content\r\n\r\n");
  // An empty ca_file means the system roots only, which do not include the test server's
  // self-signed CA.
  SetCheckEndpoint(CheckEndpoint{"127.0.0.1", ok.Port(), ""});  // system roots only
  auto [ms, err] = ProbeLatency(socks.Creds(), kAnswerLimit);
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(err, "x509: certificate signed by unknown authority");
}

TEST_F(ProbeTest, SilentInboundEndsAtTheLimit) {
  Listener silent;  // accepts (by the backlog) and never answers
  auto t0 = Clock::now();
  // The listener never accepts, so the SOCKS greeting goes unanswered until the 500 ms limit. The
  // bounds allow scheduling slack.
  auto [ms, err] = ProbeLatency(Socks{silent.port, "", ""}, Millis(500));
  auto took = Clock::now() - t0;
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(err, "таймаут 500 мс");
  EXPECT_GE(took, Millis(450));
  EXPECT_LT(took, Millis(2000));
  // A refused connect is reported as a dial error, not as a timeout.
  auto [ms2, err2] = ProbeLatency(Socks{DeadPort(), "", ""}, Millis(500));
  EXPECT_EQ(ms2, -1);
  EXPECT_EQ(err2, "dial: connect: Connection refused");
}

TEST_F(ProbeTest, FetchAndDownloadThroughSocks) {
  Microsocks socks("", "");
  ASSERT_TRUE(socks.Ready());
  orv::httpc::testing::Server srv;
  srv.Set("/s", Answer(200, "hello"));
  srv.Set("/missing", Answer(404, "nope"));
  srv.Set("/endless", Answer(200, "", "text/plain", {}, 0, true));
  srv.Set("/moved", Answer(302, "", "text/plain", {{"Location", "/s"}}));
  srv.Set("/small", Answer(200, std::string(100, 'x')));
  const Socks c = socks.Creds();

  // The redirect from /moved is followed to /s. The lower-case x-hwid arrives in canonical form,
  // and the caller's cache-control is replaced by no-cache.
  auto r = FetchViaSocks(c, srv.URL("/moved"), {{"x-hwid", "hw"}, {"cache-control", "max-age=5"}},
                         Millis(3000));
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  auto seen = srv.Requests().back();
  EXPECT_EQ(seen.Header("X-Hwid"), "hw");
  EXPECT_EQ(seen.Header("Cache-Control"), "no-cache");

  // A 404 is a normal answer with its body, not an error.
  auto nf = FetchViaSocks(c, srv.URL("/missing"), {}, Millis(3000));
  EXPECT_FALSE(nf.err);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "nope");

  // The endless body stops at exactly 8 MiB without an error.
  auto big = FetchViaSocks(c, srv.URL("/endless"), {}, Millis(5000));
  ASSERT_FALSE(big.err) << big.err->message();
  EXPECT_EQ(big.body.size(), size_t{8} << 20);

  auto bad = FetchViaSocks(c, "not a url", {}, Millis(1000));
  EXPECT_EQ(bad.status, 0);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "некорректная ссылка");

  // The unreachable URL contains a path and host that must not appear in the error text.
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/secret-path";
  auto down = FetchViaSocks(c, dead, {}, Millis(1000));
  EXPECT_EQ(down.status, 0);
  ASSERT_TRUE(down.err);
  EXPECT_EQ(down.err->message().find("secret-path"), std::string::npos);
  EXPECT_EQ(down.err->message().find("127.0.0.1"), std::string::npos);

  EXPECT_TRUE(DownloadViaSocks(c, srv.URL("/endless"), 50000, Millis(5000)));
  // 100 body bytes fall short of the 50000 asked for, and a 404 or an invalid URL fails too.
  EXPECT_FALSE(DownloadViaSocks(c, srv.URL("/small"), 50000, Millis(5000)));
  EXPECT_FALSE(DownloadViaSocks(c, srv.URL("/missing"), 1, Millis(5000)));
  EXPECT_FALSE(DownloadViaSocks(c, "::bad::", 1, Millis(5000)));
}

TEST_F(ProbeTest, FetchOverTLSThroughSocks) {
  Microsocks socks("", "");
  ASSERT_TRUE(socks.Ready());
  // The chunked body "3 abc, 2 de, 0" must arrive decoded as "abcde".
  TLSServer srv(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  PointAt(srv);
  auto r = FetchViaSocks(socks.Creds(), "https://127.0.0.1:" + std::to_string(srv.Port()) + "/p",
                         {}, Millis(3000));
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcde");
}

// The probe, the downloads and the subscription client reach a server through one client, so
// none of them takes a server for broken that another one accepts.
TEST_F(ProbeTest, ProbeAndDownloadJudgeOneServerAlike) {
  Microsocks socks("", "");
  ASSERT_TRUE(socks.Ready());
  const Socks c = socks.Creds();
  // A bare httpc fetch through the same inbound, used as the reference the probe helpers must
  // agree with.
  auto client = [&](const std::string& url, const std::string& ca_file) {
    httpc::Request req;
    req.url = url;
    req.socks = httpc::Socks5{c.Port, c.User, c.Pass};
    req.ca_file = ca_file;
    return httpc::Fetch(req);
  };

  // Check hosts: a certificate the client takes, the probe takes too.
  for (bool common_name_only : {false, true}) {
    // The certificate carries the name either in subjectAltName or only in the common name, and
    // the probe must accept it whenever the plain client does.
    SCOPED_TRACE(common_name_only ? "name in the common name only" : "name in subjectAltName");
    TLSServer check("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                    {.common_name_only = common_name_only});
    PointAt(check);
    auto got = client("https://127.0.0.1:" + std::to_string(check.Port()) + "/generate_204",
                      check.CAFile());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->status, 204);
    auto [ms, err] = ProbeLatency(c, kAnswerLimit);
    EXPECT_EQ(err, "");
    EXPECT_GE(ms, 1);
  }

  // Redirect targets: the downloads land where the client lands.
  orv::httpc::testing::Server srv;
  // Relative redirect targets: a query-only "?v=2", a parent path "../d" resolving to /d, and
  // "./f#part", whose fragment is not sent.
  srv.Set("/a/b", Answer(302, "", "text/plain", {{"Location", "?v=2"}}));
  srv.Set("/a/b?v=2", Answer(200, "query"));
  srv.Set("/a/c", Answer(301, "", "text/plain", {{"Location", "../d"}}));
  srv.Set("/d", Answer(200, "parent"));
  srv.Set("/a/e", Answer(307, "", "text/plain", {{"Location", "./f#part"}}));
  srv.Set("/a/f", Answer(200, "here"));
  const struct {
    const char* path;
    const char* body;
  } moves[] = {{"/a/b", "query"}, {"/a/c", "parent"}, {"/a/e", "here"}};
  for (const auto& m : moves) {
    SCOPED_TRACE(m.path);
    auto want = client(srv.URL(m.path), "");
    ASSERT_TRUE(want.ok()) << want.error().message();
    EXPECT_EQ(want->status, 200);
    EXPECT_EQ(want->body, m.body);
    auto got = FetchViaSocks(c, srv.URL(m.path), {}, Millis(5000));
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_EQ(got.status, want->status);
    EXPECT_EQ(got.body, want->body);
    // Asking for exactly the body length the reference client got must succeed after the same
    // redirect.
    EXPECT_TRUE(DownloadViaSocks(c, srv.URL(m.path), int64_t(want->body.size()), Millis(5000)));
  }
}

// A timeout is recognised both from a neterr operation marked as a timeout and from a wrapped
// ETIMEDOUT. Any other error keeps its own text.
TEST(ShortErr, Table) {
  EXPECT_EQ(shortErr(neterr::Op("read", neterr::Timeout("i/o timeout"), true), Millis(3500)),
            "таймаут 3500 мс");
  EXPECT_EQ(shortErr(Error::Wrap("x", PosixError("connect", ETIMEDOUT)), Millis(10)),
            "таймаут 10 мс");
  EXPECT_EQ(shortErr(Error("socks: boom"), Millis(10)), "socks: boom");
}

}  // namespace
}  // namespace orv::xcore
