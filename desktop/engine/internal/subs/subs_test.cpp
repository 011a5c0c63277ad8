/*
 * Runs Service against a local HTTP test server and a temporary data directory. The tests cover
 * body forms, header casing, memory and disk caching, retry and mirror pauses, redirect limits,
 * allowlist refusals, TLS trust, the socket and resolver hooks, and downloads through a SOCKS
 * proxy. Each test gets its own directory. Make wires in a log recorder and a pause recorder, so
 * tests can assert exact log lines and pause lengths without sleeping. WriteCache backdates cache
 * files to drive the freshness rules.
 */
#include "subs/subs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "allow/allow.h"
#include "httpc/testhttp.h"
#include "xconf/errors.h"
#include "xconf/policy.h"

namespace orv::subs {
namespace {

namespace fs = std::filesystem;
using httpc::testing::Answer;
using httpc::testing::Microsocks;
using httpc::testing::Server;

constexpr const char* kLinkA = "vless://id-a@a.example:443?security=tls#A";
constexpr const char* kLinkB = "trojan://pw@b.example:443#B";

// Standard padded base64, used to build the base64 body form. For example, the 2-byte input "Ma"
// skips the loop and takes the two-byte branch, giving "TWE=".
std::string B64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Handles only whole 3-byte groups: i + 2 < size ensures three bytes remain. A 1- or 2-byte
  // remainder is padded below.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(a[(n >> (6 * k)) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

// A thread-safe log sink. Has matches whole lines exactly, so tests pin the full wording of a log
// line.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  logx::LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    };
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines) {
      if (l == s) return true;
    }
    return false;
  }
};

// Records each pause in milliseconds instead of sleeping, so retry tests run at once and can check
// the backoff sequence.
struct Pauses {
  std::mutex mu;
  std::vector<int64_t> ms;
  xconf::Pause fn() {
    return [this](xconf::Duration d) {
      std::lock_guard<std::mutex> g(mu);
      ms.push_back(d.count());
    };
  }
};

class SubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name combines the process id and the test name, so parallel runs and earlier leftovers
    // do not share cache files. Removing first clears a stale directory.
    dir_ = fs::temp_directory_path() /
           ("subs_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Service> Make(TunnelFn tunnel = nullptr) {
    // Mixed-case keys such as "X-HWID" let HeadersGoOutInCanonicalForm check the canonical form on
    // the wire.
    HeaderMap h = {
        {"X-Device-Locale", "ru"}, {"Accept", "*/*"},        {"User-Agent", "Radi/2.7.0/Linux"},
        {"X-HWID", "hw-1"},        {"X-Device-Os", "Linux"}, {"X-Ver-Os", "12"},
        {"X-Device-Model", "PC"}};
    auto s = std::make_unique<Service>(dir_.string(), h, log_.fn(), std::move(tunnel));
    s->PauseFn = pauses_.fn();
    return s;
  }
  std::string CacheFile(const std::string& url) { return xconf::DiskCacheFile(dir_.string(), url); }
  // Sets both access and modification time to now minus hours_old; the service's age check reads
  // only the modification time. The ASSERT returns from this helper only, not from the calling
  // test.
  void WriteCache(const std::string& url, const std::string& text, int hours_old) {
    std::ofstream(CacheFile(url)) << text;
    auto t = std::chrono::system_clock::now() - std::chrono::hours(hours_old);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, CacheFile(url).c_str(), ts, 0), 0);
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An error becomes a single "error: ..." entry, so a failed ASSERT_EQ on names shows the
  // message.
  static std::vector<std::string> Names(const Result<jsonx::Array>& r) {
    if (!r.ok()) return {"error: " + r.error().message()};
    std::vector<std::string> out;
    for (const auto& v : **r) out.push_back(jsonx::Str(jsonx::Obj(v), "remarks"));
    return out;
  }

  fs::path dir_;
  Lines log_;
  Pauses pauses_;
  Server srv_;
};

// Each body form must give the listed names, write a 0600 cache file holding the marshalled list,
// and be served from memory the second time, with one server hit. The stray "x" entry in the
// /configs body is not among the names.
TEST_F(SubsTest, FourBodyFormsBecomeListsAndAreCached) {
  const std::string lines = std::string(kLinkA) + "\r\n" + kLinkB + "\n";
  srv_.Set("/configs", {200, R"([{"outbounds":[{"protocol":"freedom"}],"remarks":"C1"},"x"])",
                        "application/json"});
  srv_.Set("/links", {200, std::string("[\"") + kLinkA + "\",\"" + kLinkB + "\"]"});
  srv_.Set("/lines", {200, "\n" + lines + "\n"});
  srv_.Set("/base64", {200, B64(lines)});
  auto s = Make();
  const std::pair<const char*, std::vector<std::string>> cases[] = {{"/configs", {"C1"}},
                                                                    {"/links", {"A", "B"}},
                                                                    {"/lines", {"A", "B"}},
                                                                    {"/base64", {"A", "B"}}};
  for (const auto& [path, want] : cases) {
    const std::string url = srv_.URL(path);
    auto r = s->Fetch(url, true, true, "", "");
    ASSERT_EQ(Names(r), want) << path;
    struct stat st {};
    ASSERT_EQ(::stat(CacheFile(url).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Slurp(CacheFile(url)), jsonx::Marshal(*r));
    // The memory cache answers the same URL again, each caller with its own tree.
    auto again = s->Fetch(url, true, true, "", "");
    ASSERT_TRUE(again.ok());
    // Different pointers show that memGet parsed a separate tree for each caller.
    EXPECT_NE(again->get(), r->get());
    EXPECT_EQ(srv_.Hits(path), 1) << path;
    EXPECT_FALSE(s->RefreshPending(url));
  }
  // Not a subscription at all: a format error, final after one attempt.
  srv_.Set("/html", {200, "<html>hello</html>", "text/html"});
  // An HTML page is fatal after one request, with no retry and no mirror.
  auto bad = s->Fetch(srv_.URL("/html"), true, true, "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(xconf::PublicMessage(bad.error()),
            "Неизвестный формат подписки (не JSON-массив и не share-ссылки)");
  EXPECT_EQ(srv_.Hits("/html"), 1);
}

TEST_F(SubsTest, HeadersGoOutInCanonicalForm) {
  srv_.Set("/s", {200, kLinkA});
  auto s = Make();
  // use_memory and mirror_allowed are both false, so exactly one direct request reaches the
  // server.
  ASSERT_TRUE(s->Fetch(srv_.URL("/s"), false, false, "", "").ok());
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Header("X-Hwid"), "hw-1");
  EXPECT_EQ(r.Header("X-Device-Locale"), "ru");
  EXPECT_EQ(r.Header("X-Ver-Os"), "12");
  EXPECT_EQ(r.Header("User-Agent"), "Radi/2.7.0/Linux");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  // The configured "X-HWID" spelling is not on the wire, and a direct download adds no
  // Cache-Control.
  EXPECT_EQ(r.Header("X-HWID"), "");
  EXPECT_EQ(r.Header("Cache-Control"), "");
}

// A fetch with use_memory false still downloads. Fetching B replaces A's memory entry, so A
// downloads a third time.
TEST_F(SubsTest, MemoryCacheRules) {
  srv_.Set("/a", {200, kLinkA});
  srv_.Set("/b", {200, kLinkB});
  auto s = Make();
  const std::string a = srv_.URL("/a"), b = srv_.URL("/b");
  ASSERT_TRUE(s->Fetch(a, true, true, "", "").ok());
  ASSERT_TRUE(s->Fetch(a, false, true, "", "").ok());  // use-memory unset: downloads again
  EXPECT_EQ(srv_.Hits("/a"), 2);
  ASSERT_TRUE(s->Fetch(b, true, true, "", "").ok());  // replaces the entry
  ASSERT_TRUE(s->Fetch(a, true, true, "", "").ok());  // so this downloads again
  EXPECT_EQ(srv_.Hits("/a"), 3);
}

// A 404 is final even with a cache file and a mirror available: one hit, no mirror request, and
// the status line logged.
TEST_F(SubsTest, NotFoundIsFinalAndLogged) {
  srv_.Set("/gone", {404, "nope", "text/plain"});
  auto s = Make();
  const std::string url = srv_.URL("/gone");
  WriteCache(url, R"([{"outbounds":[],"remarks":"old"}])", 1);
  auto r = s->Fetch(url, true, true, srv_.URL("/mirror"), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::HTTPCode(r.error()), 404);
  EXPECT_EQ(xconf::PublicMessage(r.error()), "Подписка вернула HTTP 404");
  EXPECT_EQ(srv_.Hits("/gone"), 1);
  EXPECT_EQ(srv_.Hits("/mirror"), 0);
  EXPECT_TRUE(log_.Has("subscription: host 127.0.0.1, HTTP 404, text/plain, 4 bytes"));
}

// A 500 is retried: 3 tries at the URL with pauses of 500 and 1500 ms, then 3 at the mirror with
// the same pauses.
TEST_F(SubsTest, RetriesThenMirrorStoredUnderOwnURL) {
  srv_.Set("/err", {500, "oops"});
  srv_.Set("/mirror", {500, "oops"});
  auto s = Make();
  const std::string url = srv_.URL("/err");
  auto r = s->Fetch(url, true, true, srv_.URL("/mirror"), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::HTTPCode(r.error()), 500);
  EXPECT_EQ(srv_.Hits("/err"), 3);
  EXPECT_EQ(srv_.Hits("/mirror"), 3);
  EXPECT_EQ(pauses_.ms, (std::vector<int64_t>{500, 1500, 500, 1500}));

  // The mirror's answer is cached under the subscription URL only. No file is created for the
  // mirror's own URL.
  srv_.Set("/mirror", {200, kLinkB});
  auto ok = s->Fetch(url, false, true, srv_.URL("/mirror"), "");
  ASSERT_EQ(Names(ok), std::vector<std::string>{"B"});
  EXPECT_EQ(Slurp(CacheFile(url)), jsonx::Marshal(*ok));
  EXPECT_FALSE(fs::exists(CacheFile(srv_.URL("/mirror"))));

  // With a fresh cache now on disk: one attempt per address, then the cache.
  srv_.Set("/mirror", {503, ""});
  int before = srv_.Hits("/err");
  // With a file written moments ago, and so fresh, each address gets one attempt before the cache
  // answers and the URL is marked pending.
  auto cached = s->Fetch(url, false, true, srv_.URL("/mirror"), "");
  ASSERT_EQ(Names(cached), std::vector<std::string>{"B"});
  EXPECT_EQ(srv_.Hits("/err"), before + 1);
  EXPECT_TRUE(s->RefreshPending(url));
}

TEST_F(SubsTest, BackupURLNeverUsesTheMirror) {
  srv_.Set("/backup", {502, ""});
  srv_.Set("/mirror", {200, kLinkA});
  auto s = Make();
  const std::string url = srv_.URL("/backup");
  // In the first call the backup equals the URL; in the second mirror_allowed is false. In neither
  // case is the mirror asked.
  EXPECT_FALSE(s->Fetch(url, true, true, srv_.URL("/mirror"), url).ok());
  EXPECT_FALSE(s->Fetch(url, true, false, srv_.URL("/mirror"), "").ok());
  EXPECT_EQ(srv_.Hits("/mirror"), 0);
}

TEST_F(SubsTest, CacheFallbackWhenNetworkIsDown) {
  auto s = Make();
  // DeadPort gives a port with no listener, so the direct connect is refused at once.
  const std::string url = "http://127.0.0.1:" + std::to_string(httpc::testing::DeadPort()) + "/s";
  const std::string list = R"([{"outbounds":[],"remarks":"one"},{"outbounds":[],"remarks":"two"}])";
  // Padded with whitespace to show the fallback trims; backdated 72 h so the hour count in the log
  // can be checked.
  WriteCache(url, "  " + list + "\n", 72);
  auto r = s->Fetch(url, true, true, "", "");
  ASSERT_EQ(Names(r), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(log_.Has("subscription unreachable, using the cache (2 servers, 72 h old)"));
  EXPECT_TRUE(log_.Has("subscription: host 127.0.0.1, Failed to connect: connection refused"));
  EXPECT_TRUE(s->RefreshPending(url));
  // Not fresh (72 h is within 7 days, so one attempt), no retries.
  EXPECT_TRUE(pauses_.ms.empty());
  // The served list sits in memory now.
  ASSERT_EQ(Names(s->Fetch(url, true, true, "", "")), (std::vector<std::string>{"one", "two"}));
}

// An empty list and non-JSON text are never served. The network error comes through and nothing is
// marked pending.
TEST_F(SubsTest, StaleAndEmptyCaches) {
  auto s = Make();
  const std::string url = "http://127.0.0.1:" + std::to_string(httpc::testing::DeadPort()) + "/s";
  WriteCache(url, "[]", 1);
  auto r = s->Fetch(url, true, true, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::PublicMessage(r.error()), "Failed to connect: connection refused");
  EXPECT_FALSE(s->RefreshPending(url));
  WriteCache(url, "not json", 1);
  EXPECT_FALSE(s->Fetch(url, true, true, "", "").ok());
  // Older than 7 days: still used as the last resort.
  WriteCache(url, R"([{"outbounds":[],"remarks":"old"}])", 24 * 8);
  EXPECT_EQ(Names(s->Fetch(url, true, true, "", "")), std::vector<std::string>{"old"});
}

// Store clears the pending flag that an earlier fallback set.
TEST_F(SubsTest, PendingClearedByTheNextDownload) {
  srv_.Set("/s", {503, ""});
  auto s = Make();
  const std::string url = srv_.URL("/s");
  WriteCache(url, R"([{"outbounds":[],"remarks":"c"}])", 2);
  ASSERT_TRUE(s->Fetch(url, false, true, "", "").ok());
  EXPECT_TRUE(s->RefreshPending(url));
  srv_.Set("/s", {200, kLinkA});
  ASSERT_EQ(Names(s->Fetch(url, false, true, "", "")), std::vector<std::string>{"A"});
  EXPECT_FALSE(s->RefreshPending(url));
}

// Every one of these must fail in httpGet as a fatal format error, before any request reaches the
// server.
TEST_F(SubsTest, BadURLs) {
  auto s = Make();
  for (const char* url :
       {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http:///path",
        "http://exa mple.com/",
        // an address that runs on into a name is no address
        "http://127.0.0.1.evil.example/", "http://127.0.0.1evil/", "http://[::1]x/"}) {
    auto r = s->httpGet(url, xconf::Duration(500));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(), "Некорректная ссылка подписки") << url;
    EXPECT_TRUE(xconf::isFatal(r.error()));
  }
  EXPECT_TRUE(srv_.Requests().empty());
}

// Each /rN redirects to /rN+1, and /r12 goes on to /s. From /r3 that is 9 hops to /r12 plus 1 to
// /s, 10 in all. From /r2 it is 11, one over the limit.
TEST_F(SubsTest, RedirectsFollowedUpToTen) {
  srv_.Set("/s", {200, kLinkA});
  for (int i = 0; i < 12; ++i) {
    srv_.Set("/r" + std::to_string(i),
             {302, "", "text/plain", {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  srv_.Set("/r12", {301, "", "text/plain", {{"Location", srv_.URL("/s")}}});
  srv_.Set("/file", {302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});
  auto s = Make();
  EXPECT_TRUE(s->httpGet(srv_.URL("/r3"), xconf::Duration(2000)).ok());  // 10 redirects
  auto r = s->httpGet(srv_.URL("/r2"), xconf::Duration(2000));           // 11 redirects
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stopped after 10 redirects");
  EXPECT_TRUE(xconf::IsNetworkError(r.error()));
  // A redirect to a file: URL is not followed to a result.
  EXPECT_FALSE(s->httpGet(srv_.URL("/file"), xconf::Duration(2000)).ok());
}

// A subscription host on the allowlist that answered 302 to another host was followed, and the
// root engine dialled wherever the redirect pointed. Each hop passes the first URL's check.
TEST_F(SubsTest, RedirectTargetsPassTheAllowlist) {
  Server elsewhere;  // reached as "localhost", a name the list does not hold
  elsewhere.Set("/s", {200, kLinkA});
  srv_.Set("/s", {200, kLinkA});
  srv_.Set("/here", {302, "", "text/plain", {{"Location", "/s"}}});
  srv_.Set("/away",
           {302,
            "",
            "text/plain",
            {{"Location", "http://localhost:" + std::to_string(elsewhere.Port()) + "/s"}}});
  srv_.Set("/away-late", {302, "", "text/plain", {{"Location", "/away"}}});
  auto list = allow::NewWithHosts({"127.0.0.1"}, "", nullptr);
  auto s = Make();
  s->AllowURL = [list](const std::string& url) { return list->Check(url); };
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"/here", true}, {"/away", false}, {"/away-late", false}};
  for (const auto& c : cases) {
    auto r = s->httpGet(srv_.URL(c.path), xconf::Duration(2000));
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    if (r.ok()) continue;
    EXPECT_EQ(r.error().message(), allow::kNotAllowed) << c.path;
    EXPECT_FALSE(xconf::IsNetworkError(r.error())) << c.path;
  }
  // Through the whole download policy the refusal is the error, with no retry on the network.
  auto r = s->Fetch(srv_.URL("/away"), false, false, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), allow::kNotAllowed);
  EXPECT_EQ(elsewhere.Hits("/s"), 0);
}

// A redirect the allowlist refused was taken for a network failure: tried three times with
// pauses, then at the mirror, then answered from the disk cache, and reported as "failed". A
// refused hop is final at once, with the allowlist's own code, and no cache answers for it.
TEST_F(SubsTest, ARefusedRedirectIsFinalAtOnce) {
  Server elsewhere;
  elsewhere.Set("/s", {200, kLinkA});
  const std::string away = "http://localhost:" + std::to_string(elsewhere.Port()) + "/s";
  srv_.Set("/away", {302, "", "text/plain", {{"Location", away}}});
  srv_.Set("/cached", {302, "", "text/plain", {{"Location", away}}});
  srv_.Set("/mirror", {200, kLinkB});
  auto list = allow::NewWithHosts({"127.0.0.1"}, "", nullptr);
  auto s = Make();
  s->AllowURL = [list](const std::string& url) { return list->Check(url); };
  // With a fresh cache file for /cached, a refused redirect must still not be answered from that
  // cache.
  WriteCache(srv_.URL("/cached"), R"([{"remarks":"old","outbounds":[]}])", 1);
  for (const char* path : {"/away", "/cached"}) {
    auto r = s->Fetch(srv_.URL(path), false, true, srv_.URL("/mirror"), "");
    ASSERT_FALSE(r.ok()) << path << ": " << Names(r)[0];
    EXPECT_EQ(r.error().code(), "forbidden") << path;
    EXPECT_EQ(r.error().message(), allow::kNotAllowed) << path;
    EXPECT_TRUE(xconf::isFatal(r.error())) << path;
    EXPECT_FALSE(xconf::allowCacheFallback(r.error())) << path;
    EXPECT_FALSE(xconf::IsNetworkError(r.error())) << path;
    EXPECT_EQ(srv_.Hits(path), 1) << path;
    EXPECT_FALSE(s->RefreshPending(srv_.URL(path))) << path;
  }
  EXPECT_EQ(srv_.Hits("/mirror"), 0);
  EXPECT_EQ(elsewhere.Hits("/s"), 0);
  // Locked because the pause recorder's vector is read here.
  std::lock_guard<std::mutex> g(pauses_.mu);
  EXPECT_TRUE(pauses_.ms.empty());
}

// "HTTP://" passed the allowlist, which reads the scheme without regard to case, and was then
// refused by the download as a malformed link. Both read it alike.
TEST_F(SubsTest, SchemesAreReadWithoutRegardToCase) {
  srv_.Set("/s", {200, kLinkA});
  auto list = allow::NewWithHosts({"127.0.0.1"}, "", nullptr);
  auto s = Make();
  for (const char* scheme : {"HTTP", "Http", "hTtP"}) {
    std::string url = srv_.URL("/s");
    // Replaces the leading "http" of the server URL with the mixed-case scheme.
    url.replace(0, 4, scheme);
    EXPECT_TRUE(list->Check(url).ok()) << url;
    auto r = s->httpGet(url, xconf::Duration(2000));
    EXPECT_TRUE(r.ok()) << url << ": " << (r.ok() ? "" : r.error().message());
  }
  for (const char* url : {"FTP://127.0.0.1/s", "HTTPX://127.0.0.1/s"}) {
    EXPECT_FALSE(list->Check(url).ok()) << url;
    auto r = s->httpGet(url, xconf::Duration(2000));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(xconf::isFatal(r.error())) << url;
  }
}

TEST_F(SubsTest, BodyCutAtEightMiB) {
  // An endless body must be cut at exactly kMaxBody (8 << 20 = 8388608 bytes), and the cut body is
  // still a success.
  srv_.Set("/endless", {200, "", "text/plain", {}, 0, true});
  auto s = Make();
  auto r = s->httpGet(srv_.URL("/endless"), xconf::Duration(5000));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), kMaxBody);
}

TEST_F(SubsTest, SlowAnswerRunsOutOfTime) {
  srv_.Set("/slow", {200, kLinkA, "text/plain", {}, 3000});
  auto s = Make();
  auto t0 = std::chrono::steady_clock::now();
  // A 300 ms limit against a 3000 ms server delay. With a 600 ms total limit, the failure must
  // come well under 2500 ms.
  auto r = s->httpGet(srv_.URL("/slow"), xconf::Duration(300));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::PublicMessage(r.error()), "Connection timed out");
  EXPECT_TRUE(xconf::IsNetworkError(r.error()));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(SubsTest, PlainServerOverTLSIsASecureConnectionFailure) {
  srv_.Set("/s", {200, kLinkA});
  auto s = Make();
  // https to a plain HTTP server fails as a secure-connection error, and the message does not
  // contain the address.
  auto r =
      s->httpGet("https://127.0.0.1:" + std::to_string(srv_.Port()) + "/s", xconf::Duration(8000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::PublicMessage(r.error()), "Network error: secure connection failed");
  EXPECT_EQ(r.error().message().find("127.0.0.1"), std::string::npos);
}

TEST_F(SubsTest, HTTPSIsVerified) {
  const std::string body = std::string(kLinkA) + "\n";
  httpc::testing::TLSServer tls("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/s";
  auto s = Make();
  auto untrusted = s->httpGet(url, xconf::Duration(3000));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(xconf::PublicMessage(untrusted.error()), "Network error: secure connection failed");
  EXPECT_TRUE(xconf::IsNetworkError(untrusted.error()));
  EXPECT_EQ(untrusted.error().message(), "x509: certificate signed by unknown authority");

  // Trusting the test server's CA lets the same URL succeed. The raw request shows the canonical
  // X-Hwid header went out over TLS.
  s->CAFile = tls.CAFile();
  auto r = s->Fetch(url, false, true, "", "");
  ASSERT_EQ(Names(r), std::vector<std::string>{"A"});
  EXPECT_NE(tls.LastRequest().find("X-Hwid: hw-1\r\n"), std::string::npos);
}

// The process's shared roots are asked for only by a download that speaks TLS: an http://
// subscription reads no bundle at all.
TEST_F(SubsTest, OnlyTLSAsksForTheSharedRoots) {
  srv_.Set("/s", {200, kLinkA});
  std::atomic<int> asked{0};
  // Counts how often the shared roots are requested. It is reset to nullptr at the end so later
  // tests are not affected.
  httpc::SetSystemRoots([&asked] {
    ++asked;
    return std::shared_ptr<X509_STORE>();
  });
  auto s = Make();
  const std::string where = "127.0.0.1:" + std::to_string(srv_.Port()) + "/s";
  EXPECT_TRUE(s->httpGet("http://" + where, xconf::Duration(8000)).ok());
  EXPECT_EQ(asked.load(), 0);
  // The https request goes to the plain server and fails, but it still asks for the roots exactly
  // once.
  EXPECT_FALSE(s->httpGet("https://" + where, xconf::Duration(8000)).ok());
  EXPECT_EQ(asked.load(), 1);
  httpc::SetSystemRoots(nullptr);
}

TEST_F(SubsTest, EverySocketPassesTheControlHook) {
  srv_.Set("/r", {302, "", "text/plain", {{"Location", "/s"}}});
  srv_.Set("/s", {200, kLinkA});
  auto s = Make();
  std::mutex mu;
  std::vector<std::string> seen;
  // The redirect /r to /s opens one socket per request, so the hook records the same tcp4 address
  // twice.
  s->Net.control = [&](std::string_view network, std::string_view address, int fd) -> Status {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(std::string(network) + " " + std::string(address));
    return fd >= 0 ? OkStatus() : Status(Error("bad fd"));
  };
  ASSERT_TRUE(s->httpGet(srv_.URL("/r"), xconf::Duration(2000)).ok());
  const std::string want = "tcp4 127.0.0.1:" + std::to_string(srv_.Port());
  EXPECT_EQ(seen, (std::vector<std::string>{want, want}));

  // A hook error before connecting becomes the network error "Failed to connect".
  s->Net.control = [](std::string_view, std::string_view, int) -> Status {
    return Error("bind to device: no such device");
  };
  auto r = s->httpGet(srv_.URL("/s"), xconf::Duration(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::PublicMessage(r.error()), "Failed to connect");
  EXPECT_TRUE(xconf::IsNetworkError(r.error()));
}

TEST_F(SubsTest, NamesGoThroughTheGivenResolver) {
  srv_.Set("/s", {200, kLinkA});
  auto s = Make();
  s->Net.lookup = [](std::string_view host, xconf::Duration) -> Result<std::vector<std::string>> {
    if (host == "sub.test") return std::vector<std::string>{"127.0.0.1"};
    return neterr::DNS("lookup " + std::string(host) + ": no such host", false);
  };
  const std::string port = std::to_string(srv_.Port());
  ASSERT_TRUE(s->httpGet("http://sub.test:" + port + "/s", xconf::Duration(2000)).ok());
  // The Host header keeps the name and port, not the resolved address.
  EXPECT_EQ(srv_.Requests().back().Header("Host"), "sub.test:" + port);
  auto r = s->httpGet("http://other.test:" + port + "/s", xconf::Duration(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(xconf::PublicMessage(r.error()), "DNS: unable to resolve host");
}

TEST_F(SubsTest, TunnelDownFailsAfterTwoAttempts) {
  // The tunnel reports down on every call. FetchViaTunnel's two attempts leave one 500 ms pause,
  // and a service with no tunnel function gives the same message.
  auto s = Make([] { return std::make_pair(xcore::Socks{}, false); });
  auto r = s->FetchViaTunnel(srv_.URL("/s"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tunnel is down");
  EXPECT_TRUE(xconf::IsNetworkError(r.error()));
  EXPECT_EQ(pauses_.ms, std::vector<int64_t>{500});
  auto none = Make();
  EXPECT_EQ(none->FetchViaTunnel(srv_.URL("/s")).error().message(), "tunnel is down");
}

TEST_F(SubsTest, ConcurrentFetchesShareOneDownload) {
  srv_.Set("/s", {200, kLinkA});
  auto s = Make();
  const std::string url = srv_.URL("/s");
  // This first fetch fills the memory entry that the threads below read.
  ASSERT_TRUE(s->Fetch(url, true, true, "", "").ok());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto r = s->Fetch(url, true, true, "", "");
      if (r.ok() && (*r)->size() == 1) {
        (**r)[0] = jsonx::Value("changed by this caller");
        ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(srv_.Hits("/s"), 1);
  // Parallel downloads of one URL all store; the file stays a whole list.
  std::vector<std::thread> dl;
  // Four concurrent downloads each store the list. The cache file must still parse as one whole
  // array.
  for (int i = 0; i < 4; ++i) dl.emplace_back([&] { (void)s->Fetch(url, false, true, "", ""); });
  for (auto& t : dl) t.join();
  EXPECT_TRUE(jsonx::ParseArray(Slurp(CacheFile(url))).ok());
}

TEST_F(SubsTest, FetchViaTunnelThroughSocks) {
  Microsocks socks("u1", "p1");
  ASSERT_TRUE(socks.Ready()) << "microsocks did not start";
  srv_.Set("/s", {200, std::string(kLinkA) + "\n" + kLinkB});
  bool up = true;
  xcore::Socks creds{socks.Port(), "u1", "p1"};
  // creds is captured by reference, so changing creds.Pass below changes what the next tunnel call
  // hands to viaTunnel.
  auto s = Make([&] { return std::make_pair(creds, up); });
  const std::string url = srv_.URL("/s");
  // A 100-hour-old cache file that the tunnel download then replaces.
  WriteCache(url, R"([{"outbounds":[],"remarks":"c"}])", 100);

  auto r = s->FetchViaTunnel(url);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Slurp(CacheFile(url)), jsonx::Marshal(*r));
  auto req = srv_.Requests().back();
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(req.Header("X-Hwid"), "hw-1");
  // The byte count is the two links plus the one newline between them.
  EXPECT_TRUE(log_.Has("subscription through the tunnel: host 127.0.0.1, HTTP 200, " +
                       std::to_string(std::string(kLinkA).size() + 1 + std::string(kLinkB).size()) +
                       " bytes"));

  // Wrong credentials: refused by the proxy, a network error without the URL in it.
  creds.Pass = "wrong";
  auto bad = s->viaTunnel(url, xconf::Duration(2000));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(xconf::IsNetworkError(bad.error()));
  EXPECT_EQ(bad.error().message().find(url), std::string::npos);

  // A 404 through the tunnel is the HTTP error.
  creds.Pass = "p1";
  auto nf = s->viaTunnel(srv_.URL("/nothing"), xconf::Duration(2000));
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(xconf::HTTPCode(nf.error()), 404);
}

TEST_F(SubsTest, DirectFailureFallsBackToTheTunnel) {
  Microsocks socks("", "");
  ASSERT_TRUE(socks.Ready()) << "microsocks did not start";
  srv_.Set("/s", {200, kLinkB});
  auto s = Make([&] { return std::make_pair(xcore::Socks{socks.Port(), "", ""}, true); });
  // Direct sockets are refused by the hook, as when the physical interface is gone.
  s->Net.control = [](std::string_view, std::string_view, int) -> Status {
    return PosixError("connect", ENETUNREACH);
  };
  const std::string url = srv_.URL("/s");
  auto r = s->Fetch(url, false, true, "", "");
  ASSERT_EQ(Names(r), std::vector<std::string>{"B"});
  EXPECT_TRUE(
      log_.Has("subscription: direct download failed, trying through the tunnel (host "
               "127.0.0.1)"));
  EXPECT_TRUE(fs::exists(CacheFile(url)));
}

}  // namespace
}  // namespace orv::subs
