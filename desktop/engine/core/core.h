// tidecore: the engine's own proxy core. Instances are made from a JSON configuration tree
// (create validates everything and binds nothing), started (listeners bound) and closed
// (listeners released on return). Every instance of the process runs on the same event loops.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/net.h"

namespace orv::core {

inline constexpr std::string_view kName = "tidecore";
inline constexpr int kVersionMajor = 1, kVersionMinor = 0, kVersionPatch = 0;
std::string VersionString();  // "1.0.0"

// The core's event loops: one io_context per processor core, each run by a thread of its
// own, shared by every instance of the process. A connection and everything it opens stay
// on one loop, so their handlers run inline and need no lock.
int LoopCount();
// Loop i's executor (0 <= i < LoopCount()).
asio::any_io_executor LoopExecutor(int i);
// The loop the calling thread runs, -1 on any other thread.
int CurrentLoop();
// The loops in turn, for spreading new connections.
int NextLoopIndex();
asio::any_io_executor NextLoop();
// The calling thread's loop, else the next one in turn.
asio::any_io_executor ThisLoop();
// Same as ThisLoop(); the older name.
asio::any_io_executor PoolExecutor();
// A strand on the next loop, for state shared by connections of several loops (a
// multiplexed session); a connection's own path uses its loop's executor directly.
asio::strand<asio::any_io_executor> NewStrand();

// ---- log -------------------------------------------------------------------------------

enum class Severity { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

struct LogMessage {
  Severity severity = Severity::kInfo;
  bool access = false;  // a per-connection access record, not a general message
  std::string content;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void Handle(const LogMessage& m) = 0;
};
// Replaces the process-wide handler (creating an instance installs its own).
void RegisterLogHandler(std::shared_ptr<LogHandler> h);
void Log(Severity s, std::string content);
void AccessLog(std::string content);
template <class... Args>
void Logf(Severity s, fmt::format_string<Args...> f, Args&&... args) {
  Log(s, fmt::format(f, std::forward<Args>(args)...));
}

// ---- environment -----------------------------------------------------------------------

// Directory of "geoip.dat" and "geosite.dat": the environment variable
// TIDECORE_LOCATION_ASSET, else the executable's directory.
inline constexpr const char* kAssetEnv = "TIDECORE_LOCATION_ASSET";
std::string AssetDir();

// ---- socket-control hooks --------------------------------------------------------------

using SocketControl =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;
void RegisterSocketControl(SocketControl c);
int SocketControlCount();
void TruncateSocketControls(int n);
std::vector<SocketControl> SocketControls();
// Runs the hooks in order, outside the list's lock; the first error stops.
Status ApplySocketControls(std::string_view network, std::string_view address, int fd);

// ---- process-wide resolver -------------------------------------------------------------

// Names of direct targets and of DNS servers resolve through this (never the C library).
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual Result<std::vector<asio::ip::address>> Lookup(std::string_view host,
                                                        std::chrono::milliseconds limit) = 0;
};
std::shared_ptr<HostResolver> DefaultHostResolver();
std::shared_ptr<HostResolver> SetDefaultHostResolver(std::shared_ptr<HostResolver> r);
// A resolver speaking DNS to sockets that dial returns ("udp" or "tcp").
std::shared_ptr<HostResolver> NewDnsHostResolver(
    std::function<Result<int>(std::string_view network)> dial);
// Resolves on a helper thread and resumes on the caller's executor.
asio::awaitable<Result<std::vector<asio::ip::address>>> LookupAsync(
    std::string host, std::chrono::milliseconds limit);

// ---- geo data --------------------------------------------------------------------------

// Reader of the routing data files, so the router does not depend on their format.
class GeoProvider {
 public:
  virtual ~GeoProvider() = default;
  // CIDR texts of a code of an IP file ("geoip.dat"), or an error.
  virtual Result<std::vector<std::string>> Cidrs(const std::string& file,
                                                 const std::string& code) = 0;
  // Domain rules of a code of a site file, written in the rule forms ("domain:x", "full:x",
  // "regexp:x", "keyword:x"); attrs ("@cn") filter entries.
  virtual Result<std::vector<std::string>> Domains(const std::string& file, const std::string& code,
                                                   const std::string& attr) = 0;
};
void SetGeoProvider(std::shared_ptr<GeoProvider> p);
std::shared_ptr<GeoProvider> GetGeoProvider();

// ---- connection context ----------------------------------------------------------------

struct InboundRecord {
  std::string name;  // "socks"
  std::string tag;
  Destination source;
  std::string user;
  bool can_splice = true;
};

struct OutboundRecord {
  Destination target;
  std::string tag;
};

struct SniffRequest {
  bool enabled = false;
  bool route_only = false;
  std::vector<std::string> dest_override;
  std::vector<std::string> excluded;
};

class Instance;

struct Session {
  std::weak_ptr<Instance> instance;
  InboundRecord inbound;
  std::vector<OutboundRecord> outbounds;
  SniffRequest sniff;
  std::string protocol;      // sniffed
  std::string sniffed_host;  // sniffed domain, "" when none
  int level = 0;
  uint64_t id = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// ---- features --------------------------------------------------------------------------

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  virtual const std::string& Tag() const = 0;
  virtual Status Start() { return OkStatus(); }
  virtual void Close() {}
  // Carries one stream connection to dest; returns when done. The link is closed after.
  virtual asio::awaitable<void> Process(SessionPtr s, Destination dest, StreamPtr link) = 0;
  // Carries one datagram flow whose first target is dest.
  virtual asio::awaitable<void> ProcessPacket(SessionPtr s, Destination dest, PacketStreamPtr link);
};
using OutboundHandlerPtr = std::shared_ptr<OutboundHandler>;

class OutboundManager {
 public:
  OutboundHandlerPtr Get(std::string_view tag) const;
  OutboundHandlerPtr First() const;
  std::vector<std::string> Tags() const;
  Status Add(OutboundHandlerPtr h);
  Status Remove(std::string_view tag);

 private:
  mutable std::mutex mu_;
  std::vector<OutboundHandlerPtr> handlers_;            // in configuration order
  std::map<std::string, size_t, std::less<>> removed_;  // tag -> former position
};

class Counter {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class StatsManager {
 public:
  std::shared_ptr<Counter> Register(const std::string& name);
  std::shared_ptr<Counter> Get(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> counters_;
};

class Router;
class DnsClient;

class Dispatcher {
 public:
  explicit Dispatcher(Instance* inst) : inst_(inst) {}
  // Runs a stream through sniffing, routing and the chosen outbound; returns when done and
  // closes the link.
  asio::awaitable<void> Dispatch(SessionPtr s, Destination dest, StreamPtr link);
  asio::awaitable<void> DispatchPacket(SessionPtr s, Destination dest, PacketStreamPtr link);

 private:
  Instance* inst_;
};

// ---- instance --------------------------------------------------------------------------

class Inbound;

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Builds every feature from the configuration; binds nothing.
  static Result<std::shared_ptr<Instance>> Create(const Config& c);
  ~Instance();

  Status Start();
  // Idempotent; the listeners are closed and live connections aborted when it returns.
  void Close();
  bool Running() const { return running_.load(); }

  OutboundManager* Outbounds() { return &outbounds_; }
  Dispatcher* GetDispatcher() { return &dispatcher_; }
  StatsManager* Stats() { return stats_ ? stats_.get() : nullptr; }
  Router* GetRouter() { return router_.get(); }
  DnsClient* Dns() { return dns_.get(); }
  // A domain's addresses from the DNS client (family 4 or 6: that family only).
  asio::awaitable<Result<std::vector<asio::ip::address>>> Lookup(std::string domain, int family);
  const Config& config() const { return config_; }

  // Live connections, so that Close can abort them.
  uint64_t Track(std::function<void()> abort);
  void Untrack(uint64_t id);
  bool Closed() const { return closed_.load(); }

 private:
  explicit Instance(Config c);

  Config config_;
  OutboundManager outbounds_;
  Dispatcher dispatcher_{this};
  std::unique_ptr<StatsManager> stats_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<DnsClient> dns_;
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  std::atomic<bool> running_{false}, closed_{false};
  std::mutex mu_, close_mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> live_;
};
using InstancePtr = std::shared_ptr<Instance>;

// Load + Create in one call.
Result<InstancePtr> New(const jsonx::Object& config);
Result<InstancePtr> New(std::string_view config_text);

}  // namespace orv::core
