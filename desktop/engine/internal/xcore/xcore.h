// The engine's only door to the proxy core (tidecore, desktop/engine/core): instances from
// configuration trees, counters, the core's log routed into the engine's log, the in-process
// bridge from the TUN core into the proxy core, and the socket-control hooks that keep the
// engine's own sockets off the tunnel.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/jsonx.h"

namespace orv::core {
class Instance;
}

namespace orv::xcore {

// The core's name and version, from one place (entry, `version`, getDaemonInfo, the
// "engine" check of connect).
std::string_view CoreName();     // "tidecore"
std::string_view CoreVersion();  // "1.0.0"
// The core's major, minor and patch numbers joined by ".".
std::string Version();

// The local SOCKS inbound of a proxy core (made by the engine for every start).
struct Socks {
  int Port = 0;      // TCP port on 127.0.0.1
  std::string User;  // empty: no authentication
  std::string Pass;
};

// One running core. Every operation also accepts an absent instance (nullptr) and treats it
// as not running.
class Instance {
 public:
  explicit Instance(std::shared_ptr<core::Instance> core);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Closes the core; harmless when repeated. Listeners are released when it returns.
  void Close();
  bool Running() const;
  // Current value of a named counter ("inbound>>>tun-in>>>traffic>>>uplink", ...); 0 when
  // closed, without statistics, or for an unknown name.
  uint64_t Counter(std::string_view name) const;

  // The core handle, or none once closed (for the bridge).
  std::shared_ptr<core::Instance> Handle() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<core::Instance> core_;
};
using InstancePtr = std::shared_ptr<Instance>;

// Domain lists handed over beside a configuration tree, named by the "domainSet" member of its
// rules; the entries are in the core's rule forms and never change once made.
using DomainSets = std::map<std::string, std::shared_ptr<const std::vector<std::string>>>;

// Loads, creates and starts a core from a configuration tree, which is only read. The matcher
// of each domain list is built once and kept while the list lives, so the same list costs
// nothing on the next start. Errors: "конфиг ядра: ..." (load, a domain list's fault too),
// "ядро: ..." (create), "старт ядра: ..." (start).
Result<InstancePtr> Start(const jsonx::Object& config, const DomainSets& domains = {});
// The same from configuration text that comes from outside (a file).
Result<InstancePtr> Start(std::string_view config_text);
// Loads and creates (binding nothing), then closes; the core's error comes back unprefixed.
Status ValidateConfig(const jsonx::Object& config, const DomainSets& domains = {});

// The first entry of a user list that the core's matchers refuse, with the core's reason:
// domain entries in the core's rule forms (as a domain list holds them), address entries as a
// rule's "ip" holds them. None when the core takes every entry.
struct RefusedEntry {
  size_t Index = 0;
  std::string Why;
};
std::optional<RefusedEntry> RefusedDomainEntry(const std::vector<std::string>& entries);
std::optional<RefusedEntry> RefusedIPEntry(const std::vector<std::string>& entries);

// The kind of an error of Start and ValidateConfig whose configuration the core refused.
inline constexpr std::string_view kRefusedConfigKind = "core-config";

// Null-safe forms of the Instance operations.
void Close(const InstancePtr& inst);
bool Running(const InstancePtr& inst);
uint64_t Counter(const InstancePtr& inst, std::string_view name);

// Where the bridge delivers connections; immutable once published.
struct BridgeTarget {
  InstancePtr Core;        // the proxy core
  std::string InboundTag;  // its local SOCKS inbound's tag
  bool Sniffing = false;
  bool RouteOnly = false;
  std::vector<std::string> DestOverride;
};

// The outbound of the TUN core replaced by a hand-over into the proxy core's dispatcher.
class Bridge {
 public:
  explicit Bridge(std::string tag) : tag_(std::move(tag)) {}
  const std::string& Tag() const { return tag_; }
  // Publishes a new target; nullptr means none (new connections fail with
  // "bridge: no proxy core"). Connections keep the target they started with.
  void Set(std::shared_ptr<const BridgeTarget> target);
  std::shared_ptr<const BridgeTarget> Target() const;

 private:
  std::string tag_;
  std::atomic<std::shared_ptr<const BridgeTarget>> target_;
};
using BridgePtr = std::shared_ptr<Bridge>;

// Replaces the outbound `tag` of a running (TUN) core by a bridge. Errors: "core is not
// running", "no outbound manager", "no outbound TAG".
Result<BridgePtr> InstallBridge(const InstancePtr& inst, std::string_view tag);

// Core log routing. Level words: "info" -> 3, "debug" -> 4, anything else -> 2 (warning).
void SetLogLevel(std::string_view level);
// The sink gets "error", "warning" or "info" and the text with URLs replaced by "<url>";
// nullptr stops the forwarding.
using LogSink = std::function<void(std::string_view level, std::string_view text)>;
void SetLogSink(LogSink sink);

// Points the core's asset directory (where "geoip.dat" and "geosite.dat" live) at dir.
void InitEnv(const std::string& data_dir);

// Socket-control hooks: run on every socket the core's dialers make, before connect.
// network is "tcp" or "udp" (optionally with "4"/"6"), address "host:port".
using SocketControl =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;
// Appends a hook to the process-wide list (the core's own registration call).
void RegisterController(SocketControl hook);
// Current length of the list.
int ControllersMark();
// Cuts the list back to mark when 0 <= mark < length; otherwise nothing.
void ControllersReset(int mark);
// Runs every hook in order on fd (the list is copied under its lock, hooks run outside it);
// the first error stops and is returned. An empty list succeeds without touching fd.
Status BoundControl(std::string_view network, std::string_view address, int fd);

// The process-wide name resolver for the engine's own lookups and the core's direct targets
// (never the system library's resolver). The DNS guard's override replaces it.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // IP literals of host (IPv4 first), or an error; host may itself be an IP literal.
  virtual Result<std::vector<std::string>> LookupIP(std::string_view host,
                                                    std::chrono::milliseconds limit) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;
// A resolver with the core's own DNS client whose every server connection comes from dial
// (network "udp" or "tcp"; it returns a connected socket that the resolver then owns).
ResolverPtr NewResolver(std::function<Result<int>(std::string_view network)> dial);
ResolverPtr DefaultResolver();
// Installs r as the process default and returns the previous one (lookups in flight keep the
// resolver they started with). nullptr restores the built-in resolver (servers of
// /etc/resolv.conf).
ResolverPtr SetDefaultResolver(ResolverPtr r);

// The trusted roots that every TLS client of the process verifies against (the core's and the
// engine's HTTP client): nullptr when the system has none.
std::shared_ptr<X509_STORE> TrustRoots();
// Looks at the root files now and reads them again when they changed since they were read (or
// for the first time). Blocks for the reading: call it off the core's loops, once per connect.
Status RefreshTrustRoots();
// Whether a configuration verifies certificates against the roots: an outbound over TLS or a
// DNS-over-HTTPS server.
bool UsesTrustRoots(const jsonx::Object& config);

// A dialer for the engine's own direct connections: the connect time limit, BoundControl
// before connect and TCP keep-alive probes every 30 s.
class Dialer {
 public:
  explicit Dialer(std::chrono::milliseconds connect_limit) : limit_(connect_limit) {}
  std::chrono::milliseconds Limit() const { return limit_; }
  // Connects network ("tcp", "tcp4", "tcp6", "udp", "udp4", "udp6") to address ("host:port",
  // "[v6]:port"); host names go through DefaultResolver() within the same limit. Returns a
  // connected, blocking socket that the caller owns.
  Result<int> Dial(std::string_view network, std::string_view address) const;
  // The pre-connect treatment alone, for sockets made elsewhere (libcurl's socket callback):
  // keep-alive on TCP, then BoundControl.
  Status Control(std::string_view network, std::string_view address, int fd) const;

 private:
  std::chrono::milliseconds limit_;
};
Dialer MakeDialer(std::chrono::milliseconds connect_limit);

}  // namespace orv::xcore
