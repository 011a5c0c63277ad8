/*
 * Turns a subscription URL into a server list. Fetch first tries the one-entry memory cache, then
 * passes xconf::FetchOrCache a direct getter (httpGet), a disk-cache adapter and a tunnel adapter,
 * and that call decides retries, mirror use and fallback. diskCache and tunnelSource are built
 * fresh for each call and reach back into the Service for its directory, logger, memory entry and
 * pending set. Storing a downloaded list writes the file, replaces the memory entry and clears the
 * pending flag; serving the disk fallback sets the flag, which RefreshPending reports. httpGet and
 * viaTunnel each make one request with the same URL check, redirect check and body cap, and map
 * refusals, network failures and non-2xx statuses to distinct errors.
 */
#include "subs/subs.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "base/url.h"
#include "settings/settings.h"
#include "xconf/errors.h"
#include "xconf/subscription.h"

namespace orv::subs {
namespace {

// A format error, not a network one: the tests expect xconf::isFatal on it, so a malformed link is
// not retried.
Error BadURL() { return xconf::FormatError("Некорректная ссылка подписки"); }

// A hop the allowlist refused: final, with the allowlist's own code, as the first URL's
// refusal is.
Error Refused(const Error& refused) {
  // Only the message is carried over. The code becomes forbidden, as the tests check, and the
  // refused kind is attached again so later Is(httpc::kRefusedKind) checks still match.
  Error e = Error::Forbidden(refused.message());
  e.WithKind(std::string(httpc::kRefusedKind));
  return e;
}

bool ValidURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !WholeAuthority(*parsed) || parsed->host_address().empty()) return false;
  // Without regard to case, as the allowlist reads it: the two always agree.
  std::string scheme = AsciiLower(parsed->scheme());
  return scheme == "http" || scheme == "https";
}

// Modification time of path, or nullopt when it cannot be read.
std::optional<struct stat> Stat(const std::string& path) {
  // Zero-initialised so that nothing from a failed call is read. A missing file gives nullopt,
  // which the cache treats as neither fresh nor present.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whole seconds since the mtime, reading only tv_sec. An mtime in the future gives a negative age,
// which Fallback clamps to 0 hours.
std::chrono::seconds Age(const struct stat& st) {
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - mtime);
}

}  // namespace

// The disk cache as the policy's Cache and Sink.
class Service::diskCache : public xconf::Cache {
 public:
  explicit diskCache(Service& s) : s_(s) {}

  // Fresh only while the age is at most kFreshAge, 7 days. A file 72 h old counts as fresh; one 8
  // days old does not.
  bool Fresh(const std::string& url) override {
    auto st = Stat(xconf::DiskCacheFile(s_.Dir, url));
    return st && Age(*st) <= kFreshAge;
  }
  // Only checks for a non-empty file. A 2-byte "[]" passes here, but Fallback still refuses to
  // serve it.
  bool Any(const std::string& url) override {
    auto st = Stat(xconf::DiskCacheFile(s_.Dir, url));
    return st && st->st_size > 0;
  }
  // A failed disk write is only logged. The list still goes into memory and the pending flag is
  // cleared, so the current download is served either way.
  void Store(const std::string& url, const std::string& text) override {
    Status st = settings::WriteFileAtomic(xconf::DiskCacheFile(s_.Dir, url), text, 0600);
    if (!st.ok()) s_.logf(fmt::format("subscription cache not written: {}", st.error().message()));
    s_.memPut(url, text);
    s_.setPending(url, false);
  }
  // Returns an empty array in three cases: no file, text that does not parse, or an empty list.
  // That is how the caller is told there is nothing to fall back on.
  jsonx::Array Fallback(const std::string& url) override {
    const std::string path = xconf::DiskCacheFile(s_.Dir, url);
    std::ifstream in(path, std::ios::binary);
    if (!in) return jsonx::MakeArr();
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // Surrounding whitespace is trimmed first, so a file holding "  [...]\n" still parses.
    auto list = jsonx::ParseArray(TrimSpace(text));
    if (!list.ok() || !*list || (*list)->empty()) return jsonx::MakeArr();
    auto st = Stat(path);
    // Integer hours: a file 259200 s old is logged as 72 h old. If stat fails here, 0 is logged.
    int64_t hours = st ? std::max<int64_t>(0, Age(*st).count() / 3600) : 0;
    s_.logf(fmt::format("subscription unreachable, using the cache ({} servers, {} h old)",
                        (*list)->size(), hours));
    // Marking the URL pending and loading the cached text into memory means the next use_memory
    // Fetch within 30 s answers from memory, with no network.
    s_.setPending(url, true);
    s_.memPut(url, text);
    return *list;
  }

 private:
  Service& s_;
};

// The running tunnel as the policy's Tunnel.
class Service::tunnelSource : public xconf::Tunnel {
 public:
  explicit tunnelSource(Service& s) : s_(s) {}
  // False when no tunnel function was given. Otherwise it is the up flag that the function
  // reports.
  bool Up() override { return s_.Tunnel && s_.Tunnel().second; }
  // Called by the policy after the direct download fails. It logs the host and then makes one
  // viaTunnel attempt.
  Result<std::string> Body(const std::string& url, Duration timeout) override {
    s_.logf(fmt::format("subscription: direct download failed, trying through the tunnel (host {})",
                        xconf::URLHost(url)));
    return s_.viaTunnel(url, timeout);
  }

 private:
  Service& s_;
};

// Net starts as EngineNet's hooks. AllowURL and CAFile start empty, which means no redirect check
// and the system trust store.
Service::Service(std::string dir, HeaderMap headers, logx::LogFn log, TunnelFn tunnel)
    : Dir(std::move(dir)),
      Headers(std::move(headers)),
      Log(std::move(log)),
      Tunnel(std::move(tunnel)),
      Net(EngineNet()) {}

void Service::logf(const std::string& line) const {
  if (Log) Log(line);
}

// Keys are put in canonical form for each request, so the configured "X-HWID" goes out as
// "X-Hwid", as the tests check.
std::vector<std::pair<std::string, std::string>> Service::requestHeaders() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : Headers) out.emplace_back(httpc::CanonicalHeaderKey(k), v);
  return out;
}

// The JSON text is copied under the lock and parsed outside it. Each caller therefore gets its own
// tree and can edit it freely. A different URL, an entry older than kMemoryAge (30 s), or text
// that is empty or does not parse is a miss.
std::optional<jsonx::Array> Service::memGet(const std::string& url) {
  std::string json;
  {
    std::lock_guard<std::mutex> lock(memMu);
    if (!mem || mem->url != url || std::chrono::steady_clock::now() - mem->at > kMemoryAge) {
      return std::nullopt;
    }
    json = mem->json;
  }
  auto list = jsonx::ParseArray(json);
  if (!list.ok() || !*list || (*list)->empty()) return std::nullopt;
  return *list;
}

// Holds one entry only. Putting URL B replaces URL A's entry, so A's next Fetch downloads again.
void Service::memPut(const std::string& url, const std::string& json) {
  std::lock_guard<std::mutex> lock(memMu);
  mem = memEntry{url, json, std::chrono::steady_clock::now()};
}

void Service::setPending(const std::string& url, bool on) {
  std::lock_guard<std::mutex> lock(pendMu);
  if (on) {
    pending.insert(url);
  } else {
    pending.erase(url);
  }
}

bool Service::RefreshPending(const std::string& url) {
  std::lock_guard<std::mutex> lock(pendMu);
  return pending.count(url) > 0;
}

// With use_memory false the memory lookup is skipped, but a successful download still refreshes
// memory through Store. When mirror_allowed is false the mirror is the empty string; the tests
// also show no mirror when backup equals the URL.
Result<jsonx::Array> Service::Fetch(const std::string& url, bool use_memory, bool mirror_allowed,
                                    const std::string& mirror, const std::string& backup) {
  if (use_memory) {
    if (auto hit = memGet(url)) return *hit;
  }
  const std::string m = mirror_allowed ? xconf::MirrorFor(url, mirror, backup) : "";
  // Both adapters hold a reference to *this and live only for this call.
  diskCache cache(*this);
  tunnelSource tunnel(*this);
  xconf::Getter get = [this](const std::string& u, Duration t) { return httpGet(u, t); };
  return xconf::FetchOrCache(url, m, cache, get, &tunnel, PauseFn);
}

// Up to 2 attempts, 15 s each, no mirror, and viaTunnel as the only getter. When the tunnel is
// down, the tests see a single 500 ms pause between the two attempts.
Result<jsonx::Array> Service::FetchViaTunnel(const std::string& url) {
  diskCache cache(*this);
  xconf::Getter get = [this](const std::string& u, Duration t) { return viaTunnel(u, t); };
  return xconf::FetchWithMirror(url, "", 2, Duration(15000), get, cache, PauseFn);
}

Result<std::string> Service::httpGet(const std::string& url, Duration limit) {
  if (!ValidURL(url)) return BadURL();
  httpc::Request req;
  req.url = url;
  req.headers = requestHeaders();
  req.connect_limit = limit;
  req.header_limit = limit;
  // The whole transfer may take twice the connect and header limit: a 2000 ms limit allows 4000 ms
  // in total.
  req.total_limit = 2 * limit;
  req.max_body = kMaxBody;
  req.direct = Net;
  req.ca_file = CAFile;
  // Every redirect target passes AllowURL, the same check the first URL passed. If it is empty, no
  // check is made.
  req.check_redirect = AllowURL;
  auto resp = httpc::Fetch(req);
  const std::string host = xconf::URLHost(url);
  // Tested before the general mapping so that an allowlist refusal is never recast as a retryable
  // network error.
  if (!resp.ok() && resp.error().Is(httpc::kRefusedKind)) {
    logf(fmt::format("subscription: host {} redirected to a host that is not allowed", host));
    return Refused(resp.error());
  }
  if (!resp.ok()) {
    Error err = xconf::NetError(resp.error());
    logf(fmt::format("subscription: host {}, {}", host, xconf::PublicMessage(err)));
    return err;
  }
  logf(fmt::format("subscription: host {}, HTTP {}, {}, {} bytes", host, resp->status,
                   resp->content_type, resp->body.size()));
  // The status line is logged first, so a 404 still shows "HTTP 404, text/plain, 4 bytes" in the
  // log before the HTTP error is returned.
  if (resp->status < 200 || resp->status > 299) return xconf::HTTPError(resp->status);
  return std::move(resp->body);
}

Result<std::string> Service::viaTunnel(const std::string& url, Duration limit) {
  std::optional<xcore::Socks> socks;
  if (Tunnel) {
    auto [s, up] = Tunnel();
    if (up) socks = s;
  }
  // Tunnel state is checked before the URL. With the tunnel down, even a malformed URL reports
  // "tunnel is down" as a network error.
  if (!socks) return xconf::NetError(Error("tunnel is down"));
  if (!ValidURL(url)) return BadURL();
  httpc::Request req;
  req.url = url;
  // Any configured Cache-Control is dropped, since keys are already canonical here, and exactly
  // one "no-cache" is sent in its place.
  for (auto& [k, v] : requestHeaders()) {
    if (k != "Cache-Control") req.headers.emplace_back(k, v);
  }
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.connect_limit = limit;
  req.header_limit = limit;
  // Unlike httpGet, the total limit here equals the per-step limit.
  req.total_limit = limit;
  req.max_body = kMaxBody;
  req.socks = httpc::Socks5{socks->Port, socks->User, socks->Pass};
  req.ca_file = CAFile;
  req.check_redirect = AllowURL;
  auto resp = httpc::Fetch(req);
  // Unlike httpGet, failures here are returned without a log line. Only a completed answer is
  // logged.
  if (!resp.ok() && resp.error().Is(httpc::kRefusedKind)) return Refused(resp.error());
  if (!resp.ok()) return xconf::NetError(resp.error());
  logf(fmt::format("subscription through the tunnel: host {}, HTTP {}, {} bytes",
                   xconf::URLHost(url), resp->status, resp->body.size()));
  if (resp->status < 200 || resp->status > 299) return xconf::HTTPError(resp->status);
  return std::move(resp->body);
}

}  // namespace orv::subs
