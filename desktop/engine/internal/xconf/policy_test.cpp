/*
 * Checks the subscription fetch policy and cache-file naming against scripted fakes. Script
 * answers each URL from a queue and records every call, FakeCache and FakeTunnel record what they
 * are asked, and Pauses records waits instead of sleeping, so nothing touches the network or
 * blocks. Each test drives one function and compares the recorded calls, pauses, stores and
 * fallbacks with the expected schedule.
 */
#include "xconf/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "xconf/errors.h"

namespace orv::xconf {
namespace {

constexpr const char* kURL = "https://sub.example/s";
constexpr const char* kMirror = "https://mirror.example/s";
constexpr const char* kBody = "vless://u@h.example:443#One\n";

// Compared with the defaulted ==, so a whole call log can be checked in one EXPECT_EQ.
struct Call {
  std::string url;
  int64_t timeout_ms;
  bool operator==(const Call&) const = default;
};

// A scripted getter: answers per URL, records every call.
struct Script {
  std::map<std::string, std::vector<Result<std::string>>> answers;
  std::vector<Call> calls;
  Getter getter() {
    return [this](const std::string& url, Duration t) -> Result<std::string> {
      calls.push_back({url, t.count()});
      auto& list = answers[url];
      // A URL with no script refuses the connection, which the FetchOrCache tests use as an
      // unreachable server.
      if (list.empty()) return NetError(PosixError("connect", ECONNREFUSED));
      auto r = list.front();
      // The last answer is never removed, so it repeats for every later call: one scripted 500
      // answers all four attempts in RetrySchedule.
      if (list.size() > 1) list.erase(list.begin());
      return r;
    };
  }
};

struct FakeCache : Cache {
  bool fresh = false, any = false;
  // Fallback parses this text; anything that is not a JSON array yields an empty array, which the
  // policy does not return.
  std::string fallback;  // serialised list or ""
  std::vector<std::pair<std::string, std::string>> stored;
  // Counts Fallback calls, so tests can tell whether the policy reached the cache at all.
  int fallbacks = 0;
  bool Any(const std::string&) override { return any; }
  bool Fresh(const std::string&) override { return fresh; }
  jsonx::Array Fallback(const std::string&) override {
    ++fallbacks;
    auto a = jsonx::ParseArray(fallback);
    return a.ok() ? *a : jsonx::MakeArr();
  }
  void Store(const std::string& url, const std::string& text) override {
    stored.emplace_back(url, text);
  }
};

struct FakeTunnel : Tunnel {
  bool up = true;
  // By default the tunnel is up, but every download through it fails with a network error.
  Result<std::string> answer = NetError(Error("tunnel is down"));
  std::vector<Call> calls;
  Result<std::string> Body(const std::string& url, Duration t) override {
    calls.push_back({url, t.count()});
    return answer;
  }
  bool Up() override { return up; }
};

struct Pauses {
  std::vector<int64_t> ms;
  Pause fn() {
    return [this](Duration d) { ms.push_back(d.count()); };
  }
};

// Expected to come back from Fallback and Marshal unchanged, byte for byte.
const std::string kCached = R"([{"outbounds":[],"remarks":"cached"}])";

TEST(Download, RetrySchedule) {
  Script s;
  s.answers[kURL] = {HTTPError(500)};
  FakeCache sink;
  Pauses p;
  auto r = download(kURL, kURL, 4, Duration(15000), s.getter(), sink, p.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(HTTPCode(r.error()), 500);
  EXPECT_EQ(s.calls.size(), 4u);
  // Four attempts give three pauses: 500 ms before the second attempt and 1500 ms before each
  // later one.
  EXPECT_EQ(p.ms, (std::vector<int64_t>{500, 1500, 1500}));
  EXPECT_TRUE(sink.stored.empty());

  EXPECT_EQ(download(kURL, kURL, 0, Duration(1), s.getter(), sink, p.fn()).error().message(),
            "Не удалось загрузить подписку");
}

TEST(Download, FatalStopsAtOnceAndSuccessStores) {
  Script s;
  // An HTML page in place of a subscription is expected to be fatal, so only one of the three
  // attempts is made.
  s.answers[kURL] = {Result<std::string>(std::string("<html>nope</html>"))};
  FakeCache sink;
  Pauses p;
  auto r = download(kURL, kURL, 3, Duration(15000), s.getter(), sink, p.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isFatal(r.error()));
  EXPECT_EQ(s.calls.size(), 1u);

  Script ok;
  ok.answers[kMirror] = {NetError(Error("reset")),
                         Result<std::string>("\n  " + std::string(kBody))};
  auto good = download(kMirror, kURL, 3, Duration(15000), ok.getter(), sink, p.fn());
  ASSERT_TRUE(good.ok());
  ASSERT_EQ(sink.stored.size(), 1u);
  EXPECT_EQ(sink.stored[0].first, kURL);
  EXPECT_EQ(sink.stored[0].second, jsonx::Marshal(*good));
}

TEST(Download, EmptyArrayIsFinal) {
  Script s;
  s.answers[kURL] = {Result<std::string>(std::string("[]"))};
  FakeCache sink;
  auto r = download(kURL, kURL, 2, Duration(1), s.getter(), sink, Pauses().fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Подписка вернула JSON-массив неизвестного вида");
  // Two attempts but only one call, because this error stops the loop.
  EXPECT_EQ(s.calls.size(), 1u);
}

TEST(FetchOrCache, ScheduleByCacheState) {
  struct Case {
    bool fresh, any;
    size_t calls_per_address;
    int64_t limit;
  };
  // The cases are a fresh cache, a stale cache and no cache. Every getter call is refused, so each
  // address uses all its attempts, the tunnel is tried once for 10 s, and the empty fallback
  // leaves the error standing.
  for (const Case c :
       {Case{true, true, 1, 6000}, Case{false, true, 1, 10000}, Case{false, false, 3, 15000}}) {
    Script s;
    FakeCache cache;
    cache.fresh = c.fresh;
    cache.any = c.any;
    FakeTunnel tunnel;
    Pauses p;
    auto r = FetchOrCache(kURL, kMirror, cache, s.getter(), &tunnel, p.fn());
    ASSERT_FALSE(r.ok());
    std::vector<Call> want;
    for (size_t i = 0; i < c.calls_per_address; ++i) want.push_back({kURL, c.limit});
    for (size_t i = 0; i < c.calls_per_address; ++i) want.push_back({kMirror, c.limit});
    // All calls to the subscription's own address come before any call to the mirror.
    EXPECT_EQ(s.calls, want);
    EXPECT_EQ(tunnel.calls, (std::vector<Call>{{kURL, 10000}}));
    // The user sees the failure of the subscription's own address.
    EXPECT_EQ(PublicMessage(r.error()), "Failed to connect: connection refused");
  }
}

TEST(FetchOrCache, FreshCacheUnreachableServerEndsAtCache) {
  Script s;
  FakeCache cache;
  cache.fresh = cache.any = true;
  cache.fallback = kCached;
  FakeTunnel tunnel;
  auto r = FetchOrCache(kURL, kMirror, cache, s.getter(), &tunnel, Pauses().fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(jsonx::Marshal(*r), kCached);
  // One call to each address and one through the tunnel, then the cached list is returned.
  EXPECT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(tunnel.calls.size(), 1u);
  EXPECT_EQ(cache.fallbacks, 1);
}

TEST(FetchOrCache, NotFoundStopsEverything) {
  Script s;
  s.answers[kURL] = {HTTPError(404)};
  FakeCache cache;
  cache.any = true;
  cache.fallback = kCached;
  FakeTunnel tunnel;
  auto r = FetchOrCache(kURL, kMirror, cache, s.getter(), &tunnel, Pauses().fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(HTTPCode(r.error()), 404);
  // A 404 from the subscription's own address is expected to end everything: no retry, no mirror,
  // no tunnel and no cache read.
  EXPECT_EQ(s.calls.size(), 1u);
  EXPECT_TRUE(tunnel.calls.empty());
  EXPECT_EQ(cache.fallbacks, 0);
}

TEST(FetchOrCache, FormatErrorSkipsMirrorAndTunnelButCacheAnswers) {
  Script s;
  s.answers[kURL] = {Result<std::string>(std::string("garbage"))};
  FakeCache cache;
  cache.fallback = kCached;
  FakeTunnel tunnel;
  auto r = FetchOrCache(kURL, kMirror, cache, s.getter(), &tunnel, Pauses().fn());
  ASSERT_TRUE(r.ok());
  // Both cache flags are false, so three attempts are allowed, yet the format error stops at one
  // call and skips the mirror and tunnel. The cached list still answers.
  EXPECT_EQ(s.calls.size(), 1u);
  EXPECT_TRUE(tunnel.calls.empty());

  cache.fallback = "[]";  // an empty cache does not answer: the format error comes back
  auto r2 = FetchOrCache(kURL, kMirror, cache, s.getter(), &tunnel, Pauses().fn());
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(isFatal(r2.error()));
}

TEST(FetchOrCache, TunnelAnswersAndIsSkippedWhenDown) {
  Script s;
  FakeCache cache;
  cache.fresh = cache.any = true;
  FakeTunnel tunnel;
  tunnel.answer = Result<std::string>(std::string(kBody));
  // With an empty mirror and a refused getter, only the tunnel can answer.
  auto r = FetchOrCache(kURL, "", cache, s.getter(), &tunnel, Pauses().fn());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(cache.stored.size(), 1u);
  EXPECT_EQ(cache.stored[0].first, kURL);

  tunnel.up = false;
  tunnel.calls.clear();
  auto r2 = FetchOrCache(kURL, "", cache, s.getter(), &tunnel, Pauses().fn());
  EXPECT_FALSE(r2.ok());
  EXPECT_TRUE(tunnel.calls.empty());
  // A null tunnel is skipped and the call still fails cleanly.
  auto r3 = FetchOrCache(kURL, "", cache, s.getter(), nullptr, Pauses().fn());
  EXPECT_FALSE(r3.ok());
}

TEST(FetchWithMirror, MirrorRules) {
  Script s;
  s.answers[kMirror] = {Result<std::string>(std::string(kBody))};
  FakeCache sink;
  Pauses p;
  // A mirror equal to the URL is not tried a second time.
  auto same = FetchWithMirror(kURL, kURL, 1, Duration(1), s.getter(), sink, p.fn());
  EXPECT_FALSE(same.ok());
  EXPECT_EQ(s.calls.size(), 1u);
  // The mirror's list is stored under the subscription's own URL.
  auto viaMirror = FetchWithMirror(kURL, kMirror, 1, Duration(1), s.getter(), sink, p.fn());
  ASSERT_TRUE(viaMirror.ok());
  ASSERT_EQ(sink.stored.size(), 1u);
  EXPECT_EQ(sink.stored[0].first, kURL);
  // The mirror's own error is dropped.
  Script bad;
  bad.answers[kURL] = {HTTPError(503)};
  bad.answers[kMirror] = {HTTPError(404)};
  auto r = FetchWithMirror(kURL, kMirror, 1, Duration(1), bad.getter(), sink, p.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(HTTPCode(r.error()), 503);
}

TEST(MirrorFor, Table) {
  EXPECT_EQ(MirrorFor(kURL, "", ""), "");
  EXPECT_EQ(MirrorFor(kURL, kMirror, ""), kMirror);
  EXPECT_EQ(MirrorFor(kURL, kMirror, "https://backup.example/"), kMirror);
  // The backup subscription itself gets no mirror, even when one is configured.
  EXPECT_EQ(MirrorFor(kURL, kMirror, kURL), "");
}

TEST(ShortHash, StableAndDistinct) {
  EXPECT_EQ(shortHash(""), "da39a3ee5e6b4b0d");  // SHA-1 of nothing
  EXPECT_EQ(shortHash("abc"), "a9993e364706816a");
  std::set<std::string> seen;
  // URLs that differ only in letter case or a trailing slash must give four distinct hashes.
  for (const char* u : {"https://a.example/s", "https://A.example/s", "https://a.example/s/",
                        "https://a.example/S"}) {
    std::string h = shortHash(u);
    EXPECT_EQ(h, shortHash(u));
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(DiskCacheFile("/d", "abc"), "/d/sub_cache_a9993e364706816a.json");
}

}  // namespace
}  // namespace orv::xconf
