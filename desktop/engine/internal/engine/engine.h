// Engine: the one object that owns the VPN connection: its state machine, the cores while a
// tunnel is up, the statistics, the saved wish ("state.json") and the event stream.
// Handle is called from many socket dispatcher threads at once. Lock order: opMu first; mu,
// statsMu and stMu are each taken alone or inside opMu (stMu also inside stWriteMu); mu is
// never held while another lock is taken, a core is called or an event is emitted.
//
//                   launchStart                  launch succeeded
//   disconnected ───────────────► connecting ─────────────────────► connected
//        ▲   ▲                     │     ▲  ▲                          │   ▲
//        │   │ wish dropped        │fail │  │ retrier fired    soft     │   │ soft restart
//        │   └─────── error ◄──────┘     │  └───── error        restart ▼   │ succeeded
//        │                               │                         reconnecting
//        │        resume / connect       │
//        └──── any ── disconnect    paused ◄── pause (connecting, connected,
//                                                reconnecting, error waiting for network)
//
// gen rises with every launch (connect, resume, restore, retry), disconnect, pause,
// shutdown, subscription switch and the relaunch after a failed TUN rebuild.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "allow/allow.h"
#include "base/error.h"
#include "base/task.h"
#include "engine/retrier.h"
#include "engine/watchdog.h"
#include "health/health.h"
#include "ipc/ipc.h"
#include "jsonx/jsonx.h"
#include "logx/logx.h"
#include "netwatch/netwatch.h"
#include "platform/platform.h"
#include "ranker/ranker.h"
#include "settings/settings.h"
#include "subs/subs.h"
#include "xconf/rewrite.h"
#include "xconf/tunconfig.h"
#include "xcore/xcore.h"

namespace orv::engine {

using Emitter = std::function<void(std::string_view event, const jsonx::Value& data)>;

// The engine states.
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kError = "error";

// "backup" stays "backup"; anything else is "main".
std::string normMode(std::string_view mode);

// The saved wish, "state.json".
struct persisted {
  std::string Sub;
  std::string SubMode;
  int64_t Index = 0;
  bool Pinned = false;
  bool Wanted = false;
  bool Paused = false;
  int64_t Boot = 0;
  std::string RescueMirror;
  std::string RescueBackup;
  std::string Labels;  // raw JSON text, "" for none

  // The file's text: keys in this order, empty optional ones left out.
  std::string Encode() const;
  static persisted Decode(std::string_view text);
};

// errf: an engine error with a code.
template <class... Args>
Error errf(std::string code, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Coded(std::move(code), fmt::format(f, std::forward<Args>(args)...));
}

// A warning about a request the engine refused. A local user can send such requests at will,
// so a control client's are rate-limited per user (logx::Limited); the engine's own are not.
void warnRefused(std::string_view text);

// What the launch needs from the parts that download server lists and build the tunnel.
// The engine calls these with the locks the comments name; tests and later stages replace
// them. Every hook has a working default.
struct Hooks {
  // Downloads the server list; a null list with no error means the rescue left the tunnel
  // up on the backup subscription.
  std::function<Result<jsonx::Array>(const std::string& url, int64_t gen)> fetch;
  // The parts below stand in for the tunnel builders in tests; when empty the engine uses
  // its own (subscription service, proxy core, TUN core).
  // Builds the proxy core and the TUN core for server index; called under opMu.
  std::function<Status(int index, const settings::Settings& s)> build;
  // Tears down whatever build made; called under opMu.
  std::function<void()> teardown;
  // Replaces the proxy core of server index with the settings s (a soft restart); called under
  // opMu. Empty: the engine's own restart.
  std::function<Status(int index, const settings::Settings& s)> restart;
  // Whether both cores run, as the statistics loop asks each second. Empty: the cores
  // themselves, or always when build stands in for them.
  std::function<bool()> coresRunning;
  // Whether a network is present; empty: the engine's network watcher.
  std::function<bool()> hasNetwork;
  // Checks a server's prepared configuration before a switch or a probe; empty: the core's
  // own check, or none when build stands in for the cores.
  std::function<Status(const jsonx::Object& tree)> validate;
  // No network watcher (tests that drive the network view themselves).
  bool noWatcher = false;
  // The resource watchdog's tick and busy level; zero: every 15 s, above 1.5 cores.
  std::chrono::milliseconds watchdogTick{0};
  double watchdogBusyCores = 0;
};

// Connect time to a server's endpoint in ms (at least 1), or -1.
using EndpointPing = std::function<int(const xconf::Endpoint&)>;
// The fastest server of list by TCP connect, at most 8 connects at once and 8 s in all:
// servers in quarantine and without an endpoint are skipped; 0 when none answered.
int64_t PickFastestOf(const std::vector<jsonx::Value>& list, ranker::Ranker& r,
                      const EndpointPing& ping);

// An entry of the user's routing lists that the core refuses: the list's key in the settings
// document, the entry as written there, and the core's reason.
struct RefusedListEntry {
  std::string List, Entry, Why;
};
// Every such entry, list by list (proxy, direct, block), each in its order.
std::vector<RefusedListEntry> RefusedListEntries(const settings::Settings& s);
settings::Settings WithoutEntries(const settings::Settings& s,
                                  const std::vector<RefusedListEntry>& refused);

struct probeState;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // An absent emitter drops events; an absent allowlist is built from the data directory.
  static std::shared_ptr<Engine> New(std::string data_dir, std::shared_ptr<allow::List> allow,
                                     Emitter emit, std::string user_agent, Hooks hooks = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start();
  void Shutdown();

  // The control handler: method table with its checks.
  Result<jsonx::Value> Handle(const std::string& method, const jsonx::Object& params);
  // Where the socket server runs a method: from memory at once on its loop, in order with the
  // other state changes, or on a worker.
  static ipc::Lane Lane(std::string_view method);
  // The method table: every control method, where it runs and what runs it.
  struct Method {
    std::string_view name;
    ipc::Lane lane;
    Result<jsonx::Value> (*run)(Engine& e, const jsonx::Object& params);
  };
  static const std::vector<Method>& Methods();

  // Connection lifecycle.
  void connect(const std::string& url, int64_t index, const std::string& mode, bool pinned);
  void launchStart(const std::string& url, int64_t index, bool keep);
  void Disconnect();
  void Pause();
  Status Resume();
  void stopTunnel(int64_t gen);
  void failStart(const Error& err, const std::string& url, int64_t index, int64_t gen);
  void retryStart(const std::string& url, int64_t index, const std::string& mode, int64_t gen);

  void setState(const std::string& state, const std::string& err);
  void emitHealth(const std::string& event, const std::string& detail);
  std::string mode();
  void setMode(const std::string& m);
  bool isRunning();
  // A launch is under way (a connect now starts another one rather than a switch).
  bool launching();
  // The proxy core's SOCKS inbound while connected.
  bool tunnelSocks(xcore::Socks* out);
  // The saved mirror and backup URL, trimmed.
  std::pair<std::string, std::string> rescue();

  persisted snapshotState();
  void updateState(const std::function<void(persisted&)>& mutate);
  void persist(const std::string& url, int64_t index, bool wanted, bool paused);
  // persist, only while the tunnel that is up is still the newest operation's.
  void persistIfUp(const std::string& url, int64_t index, bool wanted, bool paused);
  // "settings.json", parsed again only when it changed, without the list entries the core
  // refuses (each named once in the log).
  std::shared_ptr<const settings::Settings> loadSettings();

  // The subscription request headers, made once by New.
  const std::map<std::string, std::string>& headers() const { return headers_; }
  int64_t generation() const { return gen_.load(); }

 private:
  Engine(std::string data_dir, std::shared_ptr<allow::List> allow, Emitter emit);
  void launchStartLocked(const std::string& url, int64_t index, bool keep);  // wishMu held
  void connectLocked(std::unique_lock<std::mutex>& wish, const std::string& url, int64_t index,
                     const std::string& mode, bool pinned);

  // given: the settings to run (a relaunch while applying them); none: the settings file's.
  Status startTunnelGen(const std::string& url, int64_t index, int64_t gen,
                        std::shared_ptr<const settings::Settings> given = nullptr);
  Result<jsonx::Array> fetchOrRescue(const std::string& url, int64_t gen);
  int64_t pickFastest(const std::vector<jsonx::Value>& list);

  // Server list and latency probes.
  Result<std::string> subscriptionParam(const jsonx::Object& params);
  Result<jsonx::Array> fetchList(const std::string& url, bool use_memory);
  Result<jsonx::Value> listServers(const jsonx::Object& params);
  Result<jsonx::Value> pingServers(const jsonx::Object& params);
  struct probeCore {
    xcore::InstancePtr inst;
    std::vector<xconf::SocksInbound> inbounds;
    std::vector<int> kept;  // positions in the node list, one per inbound
  };
  probeCore startProbeCore(const std::vector<jsonx::Object>& nodes);
  void probeAll(const std::vector<jsonx::Object>& nodes, const std::vector<int>& owners,
                const std::shared_ptr<probeState>& state);
  void fallbackTCPPing(const std::vector<jsonx::Object>& nodes, const std::vector<int>& owners,
                       const std::shared_ptr<probeState>& state);
  void emitPing(int64_t index, int latency, const std::string& kind);
  Result<xconf::CoreConfig> configFor(int64_t index, const settings::Settings& s);
  // The server's configuration as the core would load it for a start (settings of the mode
  // m); the core's refusal, kind xcore::kRefusedConfigKind.
  Status checkServer(const jsonx::Object& entry, const std::string& m);
  // What a restart of the running tunnel runs: the settings its launch read, or the newer
  // ones a settings change handed over since.
  std::shared_ptr<const settings::Settings> runSettings();

  // Tunnel assembly; every ...Locked expects opMu held.
  // What differs between a launch's start of the proxy core and a restart's.
  struct proxyWay {
    bool freshSocks;                  // a new port and password for every attempt
    std::string_view what;            // "proxy core start", "proxy core restart": the attempts' log
    std::string (*silent)(int port);  // the error when the started core's port stays shut
  };
  Status startProxyLocked(int64_t index, const settings::Settings& s);
  Status restartProxyLocked(const settings::Settings& s);
  Status proxyAttemptsLocked(int64_t index, const settings::Settings& s, const proxyWay& way);
  void bridgeToProxyLocked();
  xconf::TunParams tunParams(const settings::Settings& s);
  Status startTunLocked(const settings::Settings& s);
  void stopTunLocked();
  void teardownLocked();
  std::pair<int64_t, int64_t> tunTraffic();
  void startWatchersLocked();

  // Resource watchdog (watchdog.cpp).
  bool idleForWatchdog();
  void startWatchdog();
  static void watchdog(std::weak_ptr<Engine> self, std::chrono::milliseconds tick, watchdogState s);
  [[noreturn]] void watchdogRestart(uint64_t heap, double cores);

  // Supervision.
  void statsLoop(std::shared_ptr<Signal> stop);
  void resetCoreDown();
  void onCoreDown();
  void softRestart(const std::string& reason);
  void switchServer(const std::string& reason);
  void onNetworkChange(const std::string& kind);
  bool hasNetwork();
  std::shared_ptr<health::Checker> currentChecker();
  friend class healthActions;

  // Changes to a running tunnel.
  // gen and seq: the generation and the switch count when the request was taken; a later
  // request cancels the switch.
  void hotSwitch(const std::string& url, int64_t index, const std::string& mode, bool pinned,
                 int64_t gen, int64_t seq);
  // A switch the core refuses: the running tunnel and the saved wish stay as they are.
  void refuseSwitch(int64_t idx, const Error& err);
  void applySettings(const std::string& level);
  void restartTun();
  void refreshCacheIfStale(const std::string& url, int64_t gen);
  void loadState();
  jsonx::Value status();
  jsonx::Value info();
  Result<jsonx::Value> setSettings(const jsonx::Object& params);
  Result<jsonx::Value> connectCall(const jsonx::Object& params);
  Result<jsonx::Value> setRescue(const jsonx::Object& params);
  Result<jsonx::Value> setLabels(const jsonx::Object& params);
  jsonx::Object stateDataLocked();

  // Constant after construction.
  const std::string dataDir;
  const std::shared_ptr<allow::List> allow_;
  const Emitter emit;
  settings::File settingsFile_;
  std::unique_ptr<ranker::Ranker> ranker_;
  std::unique_ptr<platform::DNSGuard> dns;
  std::shared_ptr<retrier> retry;
  std::unique_ptr<subs::Service> subs_;
  std::unique_ptr<netwatch::Watcher> watcher;
  std::map<std::string, std::string> headers_;
  Hooks hooks_;

  // Serialises operations on the tunnel; taken before every other lock.
  std::mutex opMu;
  std::atomic<int64_t> gen_{0};

  // Held while a request records its wish, raises the generation and sets the state, so
  // that of two pipelined requests the later one wins both "state.json" and the running
  // state. May be taken with opMu held, never the other way round; taken before mu and stMu.
  std::mutex wishMu;
  // Raised under wishMu by every connect that switches a running tunnel.
  std::atomic<int64_t> switchSeq_{0};

  std::mutex mu;
  // State below is protected by mu.
  std::string state = kDisconnected;
  std::string lastError;
  int64_t activeIndex = 0;
  std::string subMode = "main";
  std::string subURL;
  int64_t index = 0;
  bool pinned = false;
  std::vector<jsonx::Value> configs;
  bool running = false;
  bool starting = false;
  int64_t startingGen = 0;
  std::string pendingSub;
  int64_t pendingIndex = -1;
  int64_t rescuedGen = 0;
  bool waitingNetwork = false;
  xcore::Socks socks;
  std::shared_ptr<const settings::Settings> settings_;  // see runSettings
  uint64_t settingsSeq_ = 0;                            // raised by every setSettings

  // State below is protected by opMu.
  xcore::InstancePtr proxy;
  xcore::BridgeTarget proxyIn;
  xcore::InstancePtr tun;
  xcore::BridgePtr bridge;
  int ctlMark = -1;
  std::function<void()> restoreResolver;
  std::shared_ptr<Signal> statsStop;
  std::shared_ptr<health::Checker> checker;
  bool built = false;

  std::mutex statsMu;
  // State below is protected by statsMu.
  int64_t baseUp = 0, baseDown = 0, lastUp = 0, lastDown = 0, upBps = 0, downBps = 0;
  std::chrono::steady_clock::time_point coreDownAt{};
  int coreDownCount = 0;

  // Held while "state.json" is written, outside stMu: taken alone or inside opMu, wishMu,
  // never inside stMu or mu.
  std::mutex stWriteMu;
  std::mutex stMu;
  // State below is protected by stMu; the file follows it under stWriteMu.
  persisted st;

  // One probe batch at a time.
  std::mutex probeMu;

  std::mutex cleanMu;
  // State below is protected by cleanMu: the last reading of the settings file and the same
  // without the entries the core refuses.
  std::shared_ptr<const settings::Settings> cleanOf_, clean_;
};

// The health checker's actions on the engine. It holds the engine weakly: the engine owns the
// checker, and a checker that outlives it finds every action a no-op.
class healthActions : public health::Actions {
 public:
  explicit healthActions(std::weak_ptr<Engine> e) : e(std::move(e)) {}
  bool HasNetwork() override;
  bool IsTunnelUp() override;
  void Logf(const std::string& line) override;
  void OnHealthEvent(const std::string& event, const std::string& detail) override;
  std::pair<xcore::Socks, bool> ProbeSocks() override;
  void SoftRestart(const std::string& reason) override;
  void SwitchServer(const std::string& reason) override;
  std::tuple<int64_t, int64_t, bool> Traffic() override;

 private:
  std::weak_ptr<Engine> e;
};

// The proxy core's word accepted as connect's "engine".
std::string_view EngineWord();

// How the resolver override reaches the proxy core's process resolver.
platform::ResolverHooks CoreResolverHooks();

}  // namespace orv::engine
