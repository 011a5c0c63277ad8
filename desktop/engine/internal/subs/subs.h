// The subscription service: a subscription URL becomes a server list, through a one-entry
// memory cache (30 s), direct downloads whose sockets leave by the physical interface,
// downloads through the running tunnel's SOCKS inbound, and the disk cache in the data
// directory. One per engine; every method may run on several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "httpc/httpc.h"
#include "jsonx/jsonx.h"
#include "logx/logx.h"
#include "xconf/policy.h"
#include "xcore/xcore.h"

namespace orv::subs {

// The running proxy core's local SOCKS inbound, and whether the tunnel is up.
using TunnelFn = std::function<std::pair<xcore::Socks, bool>()>;
using HeaderMap = std::map<std::string, std::string>;
using Duration = std::chrono::milliseconds;

inline constexpr Duration kMemoryAge{30000};
inline constexpr std::chrono::seconds kFreshAge{7 * 24 * 3600};
inline constexpr size_t kMaxBody = 8 << 20;

class Service {
 public:
  // headers: the engine's subscription request headers; log and tunnel may be empty.
  Service(std::string dir, HeaderMap headers, logx::LogFn log, TunnelFn tunnel);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<jsonx::Array> Fetch(const std::string& url, bool use_memory, bool mirror_allowed,
                             const std::string& mirror, const std::string& backup);
  Result<jsonx::Array> FetchViaTunnel(const std::string& url);
  // The URL was last served from the disk cache and wants a refresh.
  bool RefreshPending(const std::string& url);

  // One direct attempt / one attempt through the tunnel; body text or a classified error.
  Result<std::string> httpGet(const std::string& url, Duration limit);
  Result<std::string> viaTunnel(const std::string& url, Duration limit);

  // Constant after construction (tests may set Net, CAFile and PauseFn before first use).
  const std::string Dir;
  const HeaderMap Headers;
  const logx::LogFn Log;
  const TunnelFn Tunnel;
  httpc::DirectNet Net;  // how direct sockets are treated; see EngineNet
  // The check every redirect target passes, as the first URL did; empty: none.
  std::function<Status(const std::string& url)> AllowURL;
  std::string CAFile;                        // trust anchors for tests; empty: the system's
  xconf::Pause PauseFn = xconf::SleepPause;  // the policy's pause between attempts

 private:
  struct memEntry {
    std::string url;
    std::string json;
    std::chrono::steady_clock::time_point at;
  };
  class diskCache;
  class tunnelSource;

  std::optional<jsonx::Array> memGet(const std::string& url);
  void memPut(const std::string& url, const std::string& json);
  void setPending(const std::string& url, bool on);
  void logf(const std::string& line) const;
  std::vector<std::pair<std::string, std::string>> requestHeaders() const;

  std::mutex memMu;
  std::optional<memEntry> mem;  // guarded by memMu
  std::mutex pendMu;
  std::set<std::string> pending;  // guarded by pendMu
};

// Direct sockets as the engine needs them: xcore's pre-connect treatment (keep-alive and the
// bound-socket hooks) and its process-wide resolver.
httpc::DirectNet EngineNet();

}  // namespace orv::subs
