/*
 * Fetches a subscription's server list with retries, falling back in turn from the subscription's
 * own address to its mirror, then to one attempt through the running tunnel, then to the disk
 * cache. download runs the attempt loop and stores each non-empty list it parses. FetchWithMirror
 * runs that loop at most twice, and FetchOrCache picks the attempt count and time limit from the
 * cache state before calling it. FetchWithMirror and FetchOrCache store every list under the
 * subscription's own URL, whichever address answered.
 */
#include "xconf/policy.h"

#include <openssl/evp.h>

#include <thread>

#include "base/caller.h"
#include "xconf/errors.h"
#include "xconf/subscription.h"

namespace orv::xconf {

// A download that nobody waits for any more does not sit out its pauses.
void SleepPause(Duration d) { PauseForCaller(d); }

Result<jsonx::Array> download(const std::string& fetch_url, const std::string& store_key,
                              int attempts, Duration timeout, const Getter& get, Sink& sink,
                              const Pause& pause) {
  // With zero or negative attempts, last would stay unset, so a plain error is returned without
  // calling get.
  if (attempts <= 0) return Error("Не удалось загрузить подписку");
  Error last;
  for (int k = 1; k <= attempts; ++k) {
    // Pauses fall only between attempts: four attempts wait 500, 1500 and 1500 ms.
    if (k == 2) pause(Duration(500));
    if (k >= 3) pause(Duration(1500));
    auto body = get(fetch_url, timeout);
    if (!body.ok()) {
      last = body.error();
    } else {
      auto list = ParseSubscription(TrimSpace(*body));
      // A list that parses but holds no servers counts as a failure and is not stored.
      if (list.ok() && !(*list)->empty()) {
        sink.Store(store_key, jsonx::Marshal(*list));
        return list;
      }
      last = list.ok() ? FormatError("Подписка вернула пустой список серверов") : list.error();
    }
    // Errors that isFatal accepts end the loop at once; others are retried until the attempts run
    // out.
    if (isFatal(last)) break;
  }
  return last;
}

Result<jsonx::Array> FetchWithMirror(const std::string& url, const std::string& mirror,
                                     int attempts, Duration timeout, const Getter& get, Sink& sink,
                                     const Pause& pause) {
  auto first = download(url, url, attempts, timeout, get, sink, pause);
  if (first.ok()) return first;
  if (!mirror.empty() && mirror != url && WorthAnotherAddress(first.error())) {
    // The mirror's list is stored under url; if the mirror fails too, the caller sees the error
    // from url.
    auto viaMirror = download(mirror, url, attempts, timeout, get, sink, pause);
    if (viaMirror.ok()) return viaMirror;
  }
  return first;
}

Result<jsonx::Array> FetchOrCache(const std::string& url, const std::string& mirror, Cache& cache,
                                  const Getter& get, Tunnel* tunnel, const Pause& pause) {
  // With no cache there are three attempts of 15 s each, with a fresh cache one of 6 s, and with
  // an older cache one of 10 s.
  int attempts = 3;
  Duration limit(15000);
  if (cache.Fresh(url)) {
    attempts = 1;
    limit = Duration(6000);
  } else if (cache.Any(url)) {
    attempts = 1;
    limit = Duration(10000);
  }
  auto res = FetchWithMirror(url, mirror, attempts, limit, get, cache, pause);
  if (res.ok()) return res;
  const Error err = res.error();
  if (tunnel != nullptr && WorthAnotherAddress(err) && tunnel->Up()) {
    Getter body = [tunnel](const std::string& u, Duration t) { return tunnel->Body(u, t); };
    auto viaTunnel = download(url, url, 1, Duration(10000), body, cache, pause);
    if (viaTunnel.ok()) return viaTunnel;
  }
  // An empty cached list does not answer; err, the failure at the subscription's own address, is
  // returned instead.
  if (allowCacheFallback(err)) {
    auto cached = cache.Fallback(url);
    if (cached && !cached->empty()) return cached;
  }
  return err;
}

std::string MirrorFor(const std::string& url, const std::string& mirror,
                      const std::string& backup) {
  if (mirror.empty()) return "";
  if (!backup.empty() && url == backup) return "";
  return mirror;
}

std::string shortHash(std::string_view url) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(url.data(), url.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  // Each of the first 8 digest bytes gives two hex digits, high nibble first: 0x3e becomes "3e".
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

std::string DiskCacheFile(const std::string& dir, std::string_view url) {
  return dir + "/sub_cache_" + shortHash(url) + ".json";
}

}  // namespace orv::xconf
