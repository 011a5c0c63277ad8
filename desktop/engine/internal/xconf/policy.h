// How hard a subscription download is tried and where it turns on failure: the cache-
// dependent attempts and limits, pauses, the mirror, the running tunnel, the disk cache.
// Runs on the caller's thread and blocks it; keeps no state. Cache, Sink and Tunnel may be
// called from several threads at once, so their implementations must allow that.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/jsonx.h"

namespace orv::xconf {

using Duration = std::chrono::milliseconds;

// Keeps a serialised server list as the cache of a subscription URL.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Store(const std::string& url, const std::string& text) = 0;
};

// The disk cache as the policy sees it.
class Cache : public Sink {
 public:
  virtual bool Any(const std::string& url) = 0;
  // The cached list, empty when there is none; only the last resort.
  virtual jsonx::Array Fallback(const std::string& url) = 0;
  virtual bool Fresh(const std::string& url) = 0;
};

// Downloads through the running tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Result<std::string> Body(const std::string& url, Duration timeout) = 0;
  virtual bool Up() = 0;
};

// A direct download of one URL within the limit; failures carry the error classes.
using Getter = std::function<Result<std::string>(const std::string& url, Duration timeout)>;
// Blocks the calling thread between attempts (tests pass a recorder).
using Pause = std::function<void(Duration)>;
void SleepPause(Duration d);

// The whole policy; tunnel may be null.
Result<jsonx::Array> FetchOrCache(const std::string& url, const std::string& mirror, Cache& cache,
                                  const Getter& get, Tunnel* tunnel,
                                  const Pause& pause = SleepPause);

// Attempts at url, then (when worth it) the same attempts at the mirror, stored under url.
Result<jsonx::Array> FetchWithMirror(const std::string& url, const std::string& mirror,
                                     int attempts, Duration timeout, const Getter& get, Sink& sink,
                                     const Pause& pause = SleepPause);

Result<jsonx::Array> download(const std::string& fetch_url, const std::string& store_key,
                              int attempts, Duration timeout, const Getter& get, Sink& sink,
                              const Pause& pause = SleepPause);

// The mirror to use for url: empty without one, and for the backup subscription itself.
std::string MirrorFor(const std::string& url, const std::string& mirror, const std::string& backup);

// First 8 bytes of the SHA-1 of url as 16 lower-case hex digits.
std::string shortHash(std::string_view url);
// dir + "/sub_cache_" + shortHash(url) + ".json".
std::string DiskCacheFile(const std::string& dir, std::string_view url);

}  // namespace orv::xconf
