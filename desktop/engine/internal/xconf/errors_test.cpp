#include "xconf/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orv::xconf {
namespace {

namespace ne = orv::neterr;

Error Dial(int errnum) {
  return NetError(ne::Op("dial", PosixError("connect", errnum), errnum == ETIMEDOUT));
}

TEST(Classes, Texts) {
  EXPECT_EQ(FormatError("плохо").message(), "плохо");
  EXPECT_EQ(HTTPError(404).message(), "Подписка вернула HTTP 404");
  Error inner = PosixError("connect", ECONNREFUSED);
  Error net = NetError(inner);
  EXPECT_EQ(net.message(), inner.message());
  ASSERT_NE(net.cause(), nullptr);
  EXPECT_EQ(net.cause()->kind(), "posix");
  EXPECT_EQ(HTTPCode(Error::Wrap("ctx", HTTPError(503))), 503);
  EXPECT_EQ(HTTPCode(Error("x")), 0);
}

TEST(Predicates, Table) {
  struct Case {
    const char* name;
    Error err;
    bool fatal, cache, network;
  };
  const Case cases[] = {
      {"404", HTTPError(404), true, false, false},
      {"403 wrapped", Error::Wrap("fetch", HTTPError(403)), true, false, false},
      {"408", HTTPError(408), false, true, true},
      {"429", HTTPError(429), false, true, true},
      {"500", HTTPError(500), false, true, true},
      {"503", HTTPError(503), false, true, true},
      {"302", HTTPError(302), false, true, false},
      {"format", FormatError("x"), true, true, false},
      {"format inside net", NetError(FormatError("x")), true, true, false},
      {"net of anything", NetError(Error("tunnel is down")), false, true, true},
      {"refused", PosixError("connect", ECONNREFUSED), false, true, true},
      {"reset", PosixError("read", ECONNRESET), false, true, true},
      {"net unreachable", PosixError("connect", ENETUNREACH), false, true, true},
      {"host unreachable", PosixError("connect", EHOSTUNREACH), false, true, true},
      {"timedout", PosixError("connect", ETIMEDOUT), false, true, true},
      {"other errno", PosixError("open", EACCES), false, true, false},
      {"missing file", Error::Wrap("read", PosixError("open", ENOENT)), false, true, false},
      {"not-exist kind", ne::Make(ne::kNotExist, "no such file"), false, true, false},
      {"timeout flag unset", ne::Make(ne::kTimeout, "x", false), false, true, true},
      {"dns", ne::DNS("lookup failed", false), false, true, true},
      {"url", ne::Make(ne::kURL, "stopped after 10 redirects"), false, true, true},
      {"tls verify", ne::Make(ne::kTLSVerify, "x509: bad"), false, true, true},
      {"record header", ne::Make(ne::kTLSRecordHeader, "tls: not tls"), false, true, true},
      {"eof", ne::Make(ne::kEOF, "EOF"), false, true, true},
      {"unexpected eof", ne::Make(ne::kUnexpectedEOF, "unexpected EOF"), false, true, true},
      {"deadline", ne::Make(ne::kDeadline, "deadline exceeded"), false, true, true},
      {"plain", Error("ядро: что-то"), false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFatal(c.err), c.fatal) << c.name;
    EXPECT_EQ(WorthAnotherAddress(c.err), !c.fatal) << c.name;
    EXPECT_EQ(allowCacheFallback(c.err), c.cache) << c.name;
    EXPECT_EQ(IsNetworkError(c.err), c.network) << c.name;
  }
  const Status none = OkStatus();
  EXPECT_FALSE(isFatal(none));
  EXPECT_TRUE(WorthAnotherAddress(none));
  EXPECT_TRUE(allowCacheFallback(none));
  EXPECT_FALSE(IsNetworkError(none));
  EXPECT_EQ(PublicMessage(none), "Network error");
}

TEST(PublicMessage, Table) {
  struct Case {
    Error err;
    const char* want;
  };
  const Case cases[] = {
      {HTTPError(403), "Подписка вернула HTTP 403"},
      {NetError(HTTPError(502)), "Подписка вернула HTTP 502"},
      {FormatError("Некорректная ссылка подписки"), "Некорректная ссылка подписки"},
      {FormatError("плохой host.example:443"), "плохой ***:443"},
      {NetError(ne::DNS("lookup a.example", true)), "DNS: connection timed out"},
      {NetError(ne::DNS("lookup a.example: no such host", false)), "DNS: unable to resolve host"},
      {Dial(ETIMEDOUT), "Connection timed out"},
      {NetError(ne::Timeout("i/o timeout")), "Connection timed out"},
      {ne::Make(ne::kDeadline, "deadline"), "Connection timed out"},
      {Dial(ECONNREFUSED), "Failed to connect: connection refused"},
      {Error("socks: connection refused by peer"), "Failed to connect: connection refused"},
      {Dial(ENETUNREACH), "Network is unreachable"},
      {Dial(EHOSTUNREACH), "Network is unreachable"},
      {Error("host Unreachable"), "Network is unreachable"},
      {NetError(PosixError("read", ECONNRESET)), "Network error: connection reset"},
      {NetError(ne::Make(ne::kUnknownAuthority, "x509: unknown authority")),
       "Network error: secure connection failed"},
      {NetError(Error("tls: handshake failure")), "Network error: secure connection failed"},
      {Error("x509: certificate has expired"), "Network error: secure connection failed"},
      {NetError(ne::Op("dial", PosixError("connect", EACCES), false)), "Failed to connect"},
      {NetError(Error("tunnel is down")), "Network error"},
      {ne::Make(ne::kEOF, "EOF"), "Network error"},
      {Error("ядро: нет связи с 198.51.100.7:443 через https://x.example/p"),
       "ядро: нет связи с *** через ***"},
      {Error("ядро: сервер [2001:db8::7]:443 не отвечает"), "ядро: сервер *** не отвечает"},
      {Error::Wrap("конфиг ядра", Error("нет файла geoip.dat")),
       "конфиг ядра: нет файла geoip.dat"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicMessage(c.err), c.want) << c.err.message();
}

TEST(PublicMessage, FirstTimeoutFlagDecides) {
  // The outer carrier says "no timeout": the inner timeout does not make it one.
  Error e = ne::Op("read", ne::Timeout("i/o timeout"), false);
  EXPECT_NE(PublicMessage(e), "Connection timed out");
}

// A server the core refused reached the user as "конфиг ядра: ***[0]: unsupported DNS server
// "fakedns"": the member path reads as an address once scrubbed. The refusal names the
// section or the DNS server instead.
TEST(CoreRefusalMessage, Table) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::Wrap("конфиг ядра", Error("dns.servers[0]: unsupported DNS server \"fakedns\"")),
       "Ядро не поддерживает DNS-сервер \"fakedns\" из конфига сервера"},
      {Error("transport: is not supported by this core"),
       "Ядро не поддерживает раздел \"transport\" конфига сервера"},
      {Error::Wrap("конфиг ядра",
                   Error("dns.servers[1]: unsupported DNS server \"tls://192.0.2.1\"")),
       "Ядро не поддерживает DNS-сервер \"***\" из конфига сервера"},
      {Error("outbounds[0].settings.servers[0]: a server address is required"),
       "Ядро не принимает конфиг сервера: a server address is required"},
      {Error("no colon here"), "Ядро не принимает конфиг сервера: no colon here"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoreRefusalMessage(c.err), c.want) << c.err.message();
}

TEST(ScrubAddresses, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"see https://sub.example.com/x?y=1, then", "see *** then"},
      {"FTP://Host/x and git+ssh://a", "*** and ***"},
      {"to 192.0.2.1:8080 and 10.0.0.1.", "to *** and ***."},
      {"host api.example.com failed", "host *** failed"},
      {"files geoip.dat settings.json orvd.log stay",
       "files geoip.dat settings.json orvd.log stay"},
      {"my_file.example.com stays, a.example-b too", "my_file.example.com stays, *** too"},
      {"-x.example .x.example", "-x.example .x.example"},
      {"x.y.example.com(", "***.com("},
      {"call strings.Contains(x) and fmt.println(y)",
       "call strings.Contains(x) and fmt.println(y)"},
      {"UPPER.EXAMPLE.COM stays", "UPPER.EXAMPLE.COM stays"},
      {"v1.2.3 and 1.2", "v1.2.3 and 1.2"},
      {"end www.example.org", "end ***"},
      {"a.example.com_x", "***.com_x"},
      {"sub.example.com.", "***."},
      {"ok.com-x", "***"},
      {"name.yaml.example", "***"},
      {"Сервер host.example недоступен", "Сервер *** недоступен"},
      {"to [2001:db8::1]:443 and 2001:db8::2.", "to *** and ***."},
      {"fe80::1%eth0 or [::1]", "***%eth0 or ***"},
      {"2001:db8:0:0:0:0:0:1 up", "*** up"},
      {"std::string at 12:30:45 and a::b::c", "std::string at 12:30:45 and a::b::c"},
      {"[not:an:addr]:443 x:y", "[not:an:addr]:443 x:y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubAddresses(in), want) << in;
}

TEST(ScrubAddresses, HostileInputIsLinear) {
  std::string dots;
  for (int i = 0; i < 200000; ++i) dots += "ab.";
  dots += "(";
  std::string out = ScrubAddresses(dots);
  EXPECT_EQ(out.back(), '(');
  std::string ip(300000, '1');
  EXPECT_EQ(ScrubAddresses(ip), ip);
}

TEST(URLHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://sub.example.com:8443/path?q \n", "sub.example.com"},
      {"http://[2001:db8::5]:80/", "2001:db8::5"},
      {"https://user:pw@h.example/", "h.example"},
      {"not a url", "?"},
      {"/just/a/path", "?"},
      {"", "?"},
      {"https:///nohost", "?"},
      // Boost.URL stops such hosts at the address; the log names the whole name.
      {"https://127.0.0.1.evil.example/sub", "127.0.0.1.evil.example"},
      {"https://[::1]x/", "[::1]x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(URLHost(in), want) << in;
}

TEST(Patterns, Shared) {
  EXPECT_TRUE(HasSchemePrefix("https://x"));
  EXPECT_FALSE(HasSchemePrefix("HTTPS://x"));
  EXPECT_TRUE(IsIPv4Literal("192.0.2.1"));
  EXPECT_TRUE(IsIPv4Literal("999.0.0.1"));
  EXPECT_FALSE(IsIPv4Literal("192.0.2.1:53"));
  EXPECT_TRUE(IsIPv6Like("2001:db8::1"));
  EXPECT_FALSE(IsIPv6Like("2001:DB8::1"));
  EXPECT_TRUE(IsKeptExtension("json"));
  EXPECT_FALSE(IsKeptExtension("com"));
}

}  // namespace
}  // namespace orv::xconf
