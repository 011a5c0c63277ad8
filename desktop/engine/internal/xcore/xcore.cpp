/*
 * Wraps the proxy core for the engine. Start and ValidateConfig load a configuration tree, build
 * or reuse a matcher for each domain list, create the core, then start or close it. The core's log
 * is sent through one Handler that filters by a shared threshold and scrubs URLs before calling
 * the sink; it is registered again after each core creation. Bridge hands TUN-core sessions to
 * another core's dispatcher. Engine resolvers and core resolvers are wrapped so that each keeps
 * one identity. Dialer runs keep-alive and the socket-control hooks before a connect that has a
 * deadline.
 */
#include "xcore/xcore.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/core.h"
#include "core/transport/trust.h"
#include "core/route/router.h"

namespace orv::xcore {

std::string_view CoreName() { return core::kName; }
std::string_view CoreVersion() {
  // Built once on the first call; the returned view points into this static string, so it stays
  // valid for the life of the process.
  static const std::string v = core::VersionString();
  return v;
}
// Joins the three numbers, e.g. 1, 0 and 0 give "1.0.0"; the test expects this to equal
// CoreVersion().
std::string Version() {
  return fmt::format("{}.{}.{}", core::kVersionMajor, core::kVersionMinor, core::kVersionPatch);
}

// ---- log routing -----------------------------------------------------------------------

namespace {

// State shared by Handler and the two setters under mu. The default threshold of 2 forwards
// severities 0 to 2, so warning and anything more severe.
struct LogState {
  std::shared_mutex mu;
  int threshold = 2;
  LogSink sink;
};
LogState& Logs() {
  // Allocated on the heap and never freed, so it stays usable during static destruction.
  static LogState* s = new LogState;
  return *s;
}

const re2::RE2& UrlPattern() {
  // Case-insensitive http or https at a word boundary, followed by every character up to the next
  // whitespace.
  static const re2::RE2* re = new re2::RE2(R"((?i)\bhttps?://\S*)");
  return *re;
}

class Handler : public core::LogHandler {
 public:
  // Runs for each core log line. Access lines are dropped, lines above the threshold are dropped,
  // and with no sink the line is dropped; the rest go to the sink with the level word and scrubbed
  // text.
  void Handle(const core::LogMessage& m) override {
    if (m.access) return;
    LogSink sink;
    {
      std::shared_lock l(Logs().mu);
      // The numeric severity is compared with the threshold, e.g. debug (4) passes only after
      // SetLogLevel("debug") sets it to 4.
      if (int(m.severity) > Logs().threshold || !Logs().sink) return;
      // The sink is copied under the shared lock and called after release, so a sink that calls
      // SetLogSink cannot block on the lock it would need.
      sink = Logs().sink;
    }
    int sev = int(m.severity);
    // 0 and 1 map to "error", 2 to "warning", and 3 or 4 to "info", so a debug line reaches the
    // sink labelled "info".
    std::string_view level = sev <= 1 ? "error" : sev == 2 ? "warning" : "info";
    std::string text = m.content;
    re2::RE2::GlobalReplace(&text, UrlPattern(), "<url>");
    sink(level, text);
  }
};

void RegisterHandler() {
  // Every call registers the same Handler object, so registering again only puts it back in place
  // and never adds a second one.
  static std::shared_ptr<core::LogHandler> h = std::make_shared<Handler>();
  core::RegisterLogHandler(h);
}

}  // namespace

void SetLogLevel(std::string_view level) {
  // Any other word, the empty string included, falls back to 2 (warning).
  int t = level == "info" ? 3 : level == "debug" ? 4 : 2;
  std::unique_lock l(Logs().mu);
  Logs().threshold = t;
}

void SetLogSink(LogSink sink) {
  {
    std::unique_lock l(Logs().mu);
    Logs().sink = std::move(sink);
  }
  // Registering after the store means the first line handled already sees the new sink; a nullptr
  // sink makes Handler return before doing any work.
  RegisterHandler();
}

// ---- instances -------------------------------------------------------------------------

Instance::Instance(std::shared_ptr<core::Instance> core) : core_(std::move(core)) {}

Instance::~Instance() { Close(); }

void Instance::Close() {
  std::shared_ptr<core::Instance> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The handle is taken out under the lock, so only one caller ever gets a non-null core and a
    // repeated Close does nothing.
    c.swap(core_);
  }
  // The core is closed outside mu_, so Running and Handle calls from other threads are not held up
  // while it shuts down.
  if (c) c->Close();
}

bool Instance::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return core_ && core_->Running();
}

uint64_t Instance::Counter(std::string_view name) const {
  // The handle is copied out, so mu_ is not held while the statistics are read; a closed instance,
  // one without statistics or an unknown name all give 0.
  std::shared_ptr<core::Instance> c = Handle();
  if (!c || !c->Stats()) return 0;
  auto counter = c->Stats()->Get(name);
  return counter ? uint64_t(counter->Value()) : 0;
}

std::shared_ptr<core::Instance> Instance::Handle() const {
  std::lock_guard<std::mutex> l(mu_);
  return core_;
}

namespace {

// Maps each stage to its own error prefix. Only load failures carry kRefusedConfigKind; create and
// start failures are wrapped without a kind.
Result<InstancePtr> StartLoaded(const Result<core::Config>& cfg) {
  if (!cfg.ok()) {
    return Error::Wrap("конфиг ядра", cfg.error()).WithKind(std::string(kRefusedConfigKind));
  }
  auto c = core::Instance::Create(*cfg);
  // Creating replaced the process-wide log handler with the instance's own.
  RegisterHandler();
  if (!c.ok()) return Error::Wrap("ядро", c.error());
  Status s = (*c)->Start();
  if (!s.ok()) {
    (*c)->Close();
    // Registered again after Close as well, so the engine's Handler is the last one installed on
    // this path.
    RegisterHandler();
    return Error::Wrap("старт ядра", s.error());
  }
  // On success the caller's Instance becomes the sole owner through which Close reaches the core.
  return std::make_shared<Instance>(*c);
}

// Matchers of the domain lists in use, by the list they were built from.
Result<std::shared_ptr<const core::DomainMatcher>> MatcherFor(
    const std::shared_ptr<const std::vector<std::string>>& list) {
  // weak_ptr, so the cache never keeps a list alive; only the matcher is held strongly.
  struct Built {
    std::weak_ptr<const std::vector<std::string>> list;
    std::shared_ptr<const core::DomainMatcher> matcher;
  };
  static std::mutex mu;
  // Keyed by the list's address. The stored weak_ptr is compared as well, because a new list may
  // reuse a freed address.
  static std::map<const void*, Built> built;
  {
    std::lock_guard<std::mutex> l(mu);
    // Every call first drops entries whose list has died; a matcher therefore lingers only until
    // the next call after its list is freed.
    for (auto it = built.begin(); it != built.end();)
      it = it->second.list.expired() ? built.erase(it) : std::next(it);
    auto it = built.find(list.get());
    // A hit needs the live list to be this very object, not just an object at the same address.
    if (it != built.end() && it->second.list.lock() == list) return it->second.matcher;
  }
  // Built outside the lock. Two concurrent callers with a new list may both build, and the later
  // store replaces the earlier one with an equal matcher.
  auto m = core::DomainMatcher::Build(*list);
  if (!m.ok()) return m.error();
  std::shared_ptr<const core::DomainMatcher> matcher = std::move(*m);
  std::lock_guard<std::mutex> l(mu);
  built[list.get()] = Built{list, matcher};
  return matcher;
}

// Null lists are skipped, so a rule that names one fails later in LoadConfig as a missing set. A
// list that fails to build is reported under its own name, e.g. "orv-direct-domain: ...".
Result<core::Config> Load(const jsonx::Object& config, const DomainSets& domains) {
  core::LoadOptions options;
  for (const auto& [name, list] : domains) {
    if (!list) continue;
    auto m = MatcherFor(list);
    if (!m.ok()) return Error::Wrap(name, m.error());
    options.domain_sets[name] = *m;
  }
  return core::LoadConfig(config, options);
}

}  // namespace

Result<InstancePtr> Start(const jsonx::Object& config, const DomainSets& domains) {
  return StartLoaded(Load(config, domains));
}

Result<InstancePtr> Start(std::string_view config_text) {
  return StartLoaded(core::LoadConfig(config_text));
}

Status ValidateConfig(const jsonx::Object& config, const DomainSets& domains) {
  auto cfg = Load(config, domains);
  // Error kept without a stage prefix, unlike Start, but tagged with kRefusedConfigKind.
  if (!cfg.ok()) return Error(cfg.error()).WithKind(std::string(kRefusedConfigKind));
  // Create without Start, so no listener is bound and a busy port does not count as a refusal.
  auto c = core::Instance::Create(*cfg);
  RegisterHandler();
  if (!c.ok()) return Error(c.error()).WithKind(std::string(kRefusedConfigKind));
  (*c)->Close();
  return OkStatus();
}

std::optional<RefusedEntry> RefusedDomainEntry(const std::vector<std::string>& entries) {
  // Entry by entry into one matcher, as a list's matcher is built.
  core::DomainMatcher m;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries are added one at a time, so the first refused index is the one reported, e.g.
    // {"domain:a.test", "regexp:("} gives index 1.
    if (Status s = m.Add(entries[i]); !s.ok()) return RefusedEntry{i, s.error().message()};
  }
  return std::nullopt;
}

std::optional<RefusedEntry> RefusedIPEntry(const std::vector<std::string>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // One matcher is built per entry, so each entry is judged on its own.
    auto m = core::IpMatcher::Build({entries[i]});
    if (!m.ok()) return RefusedEntry{i, m.error().message()};
  }
  return std::nullopt;
}

void Close(const InstancePtr& inst) {
  if (inst) inst->Close();
}
bool Running(const InstancePtr& inst) { return inst && inst->Running(); }
uint64_t Counter(const InstancePtr& inst, std::string_view name) {
  return inst ? inst->Counter(name) : 0;
}

// ---- bridge ----------------------------------------------------------------------------

void Bridge::Set(std::shared_ptr<const BridgeTarget> target) { target_.store(std::move(target)); }
std::shared_ptr<const BridgeTarget> Bridge::Target() const { return target_.load(); }

namespace {

// Stands in for the TUN core's SOCKS outbound: hands each connection to the proxy core's
// dispatcher as if it had come in on its local SOCKS inbound, with no socket between.
class BridgeHandler : public core::OutboundHandler {
 public:
  explicit BridgeHandler(BridgePtr b) : b_(std::move(b)) {}
  const std::string& Tag() const override { return b_->Tag(); }

  struct Route {
    std::shared_ptr<core::Instance> proxy;
    core::SessionPtr session;
    core::Destination dest;
  };

  // Checks target, proxy liveness, dispatcher and destination in that order; the first one that
  // fails supplies the error text. On success it returns a new session for the proxy core.
  Result<Route> Prepare(const core::SessionPtr& s) {
    // Loaded once per connection, so a later Set does not move connections that are already open.
    std::shared_ptr<const BridgeTarget> t = b_->Target();
    if (!t) return Error("bridge: no proxy core");
    std::shared_ptr<core::Instance> proxy = t->Core ? t->Core->Handle() : nullptr;
    if (!proxy || !proxy->Running()) return Error("bridge: proxy core is down");
    if (!proxy->GetDispatcher()) return Error("bridge: no dispatcher");
    if (s->outbounds.empty() || !s->outbounds.back().target.valid())
      return Error("bridge: no target");
    Route r;
    // The destination comes from the TUN core's last outbound record, not from Process's
    // destination argument.
    r.dest = s->outbounds.back().target;
    r.proxy = proxy;
    // Built as though it came from the proxy core's SOCKS inbound, so its routing, sniffing and
    // per-inbound counters apply; the source address is carried over from the TUN side.
    auto ns = std::make_shared<core::Session>();
    ns->instance = proxy;
    ns->inbound.name = "socks";
    ns->inbound.tag = t->InboundTag;
    ns->inbound.user = "";
    ns->inbound.source = s->inbound.source;
    ns->inbound.can_splice = false;
    // A fresh chain of one empty record, for the proxy core's routing to fill.
    ns->outbounds = {core::OutboundRecord{}};
    ns->sniff.enabled = t->Sniffing;
    ns->sniff.route_only = t->RouteOnly;
    ns->sniff.dest_override = t->DestOverride;
    r.session = ns;
    return r;
  }

  core::asio::awaitable<void> Process(core::SessionPtr s, core::Destination,
                                      core::StreamPtr link) override {
    auto r = Prepare(s);
    if (!r.ok()) {
      // Logged at info level, so these lines reach the sink only after SetLogLevel("info").
      core::Log(core::Severity::kInfo, r.error().message());
      link->Close();
      co_return;
    }
    // The shared_ptr lives in the coroutine frame, so the proxy core object outlives the dispatch
    // even if its Instance is closed meanwhile.
    std::shared_ptr<core::Instance> proxy = r->proxy;
    core::Dispatcher* d = proxy->GetDispatcher();
    core::SessionPtr ns = r->session;
    core::Destination dest = r->dest;
    co_await d->Dispatch(ns, dest, link);
  }

  core::asio::awaitable<void> ProcessPacket(core::SessionPtr s, core::Destination,
                                            core::PacketStreamPtr link) override {
    auto r = Prepare(s);
    if (!r.ok()) {
      core::Log(core::Severity::kInfo, r.error().message());
      link->Close();
      co_return;
    }
    std::shared_ptr<core::Instance> proxy = r->proxy;
    core::Dispatcher* d = proxy->GetDispatcher();
    core::SessionPtr ns = r->session;
    core::Destination dest = r->dest;
    co_await d->DispatchPacket(ns, dest, link);
  }

 private:
  BridgePtr b_;
};

}  // namespace

// The tag must already exist. The bridge comes back with no target, so until Set every connection
// fails with "bridge: no proxy core".
Result<BridgePtr> InstallBridge(const InstancePtr& inst, std::string_view tag) {
  std::shared_ptr<core::Instance> c = inst ? inst->Handle() : nullptr;
  if (!c || !c->Running()) return Error("core is not running");
  core::OutboundManager* om = c->Outbounds();
  if (!om) return Error("no outbound manager");
  if (!om->Get(tag)) return Error(fmt::format("no outbound {}", tag));
  auto b = std::make_shared<Bridge>(std::string(tag));
  // The old outbound is removed before the BridgeHandler, which has the same tag, is added.
  Status s = om->Remove(tag);
  if (!s.ok()) return s.error();
  s = om->Add(std::make_shared<BridgeHandler>(b));
  if (!s.ok()) return s.error();
  return b;
}

// ---- environment and hooks -------------------------------------------------------------

void InitEnv(const std::string& data_dir) { ::setenv(core::kAssetEnv, data_dir.c_str(), 1); }

void RegisterController(SocketControl hook) { core::RegisterSocketControl(std::move(hook)); }
// The count returned here is what ControllersReset takes to drop hooks added later.
int ControllersMark() { return core::SocketControlCount(); }
void ControllersReset(int mark) { core::TruncateSocketControls(mark); }
Status BoundControl(std::string_view network, std::string_view address, int fd) {
  return core::ApplySocketControls(network, address, fd);
}

// ---- resolver --------------------------------------------------------------------------

namespace {

// Presents a core resolver to the engine, listing IPv4 literals before IPv6 ones.
class FromCore : public Resolver {
 public:
  explicit FromCore(std::shared_ptr<core::HostResolver> r) : r_(std::move(r)) {}
  Result<std::vector<std::string>> LookupIP(std::string_view host,
                                            std::chrono::milliseconds limit) override {
    auto r = r_->Lookup(host, limit);
    if (!r.ok()) return r.error();
    std::vector<std::string> out;
    for (const auto& ip : *r)
      if (ip.is_v4()) out.push_back(ip.to_string());
    for (const auto& ip : *r)
      if (ip.is_v6()) out.push_back(ip.to_string());
    return out;
  }
  std::shared_ptr<core::HostResolver> inner() const { return r_; }

 private:
  std::shared_ptr<core::HostResolver> r_;
};

// Presents an engine resolver to the core, turning literals back into addresses.
class ToCore : public core::HostResolver {
 public:
  explicit ToCore(ResolverPtr r) : r_(std::move(r)) {}
  Result<std::vector<core::asio::ip::address>> Lookup(std::string_view host,
                                                      std::chrono::milliseconds limit) override {
    auto r = r_->LookupIP(host, limit);
    if (!r.ok()) return r.error();
    std::vector<core::asio::ip::address> out;
    for (const auto& s : *r) {
      core::error_code ec;
      auto ip = core::asio::ip::make_address(s, ec);
      // Strings that do not parse are skipped silently; if none parse, the lookup fails.
      if (!ec) out.push_back(ip);
    }
    if (out.empty()) return Errorf("lookup {}: no address", host);
    return out;
  }
  ResolverPtr outer() const { return r_; }

 private:
  ResolverPtr r_;
};

// The engine's face of each core resolver, one per resolver while anyone holds it: the
// override's undo asks whether the default is still the very one it installed, so a fresh
// wrapper per ask would never compare equal and the override would stay for good.
struct Faces {
  std::mutex mu;
  // Weak entries, so a face lives only while someone holds it; the face in turn holds its
  // resolver.
  std::map<const core::HostResolver*, std::weak_ptr<FromCore>> by_inner;
};
Faces& TheFaces() {
  static Faces* f = new Faces;
  return *f;
}

// Returns the live face for r if one exists, otherwise makes and records a new one, so repeated
// calls give pointer-equal results.
std::shared_ptr<FromCore> FaceOf(std::shared_ptr<core::HostResolver> r) {
  Faces& f = TheFaces();
  std::lock_guard<std::mutex> l(f.mu);
  for (auto it = f.by_inner.begin(); it != f.by_inner.end();)
    it = it->second.expired() ? f.by_inner.erase(it) : std::next(it);
  // A live face holds its resolver, so the address cannot belong to another one meanwhile.
  if (auto face = f.by_inner[r.get()].lock()) return face;
  auto face = std::make_shared<FromCore>(r);
  f.by_inner[r.get()] = face;
  return face;
}

ResolverPtr Wrap(std::shared_ptr<core::HostResolver> r) {
  // A core resolver that wraps an engine resolver is unwrapped to the original, so a round trip
  // through SetDefaultResolver returns the same engine object.
  if (auto t = std::dynamic_pointer_cast<ToCore>(r)) return t->outer();
  if (!r) return nullptr;
  return FaceOf(std::move(r));
}

}  // namespace

ResolverPtr NewResolver(std::function<Result<int>(std::string_view network)> dial) {
  return FaceOf(core::NewDnsHostResolver(std::move(dial)));
}

ResolverPtr DefaultResolver() { return Wrap(core::DefaultHostResolver()); }

// A FromCore hands back its inner core resolver instead of being wrapped again; any other non-null
// resolver is wrapped in a ToCore, and nullptr is passed on as it is.
ResolverPtr SetDefaultResolver(ResolverPtr r) {
  std::shared_ptr<core::HostResolver> in;
  if (auto f = std::dynamic_pointer_cast<FromCore>(r))
    in = f->inner();
  else if (r)
    in = std::make_shared<ToCore>(r);
  return Wrap(core::SetDefaultHostResolver(in));
}

// ---- trusted roots ---------------------------------------------------------------------

std::shared_ptr<X509_STORE> TrustRoots() { return core::SharedTrustStore(nullptr); }

Status RefreshTrustRoots() {
  std::string err;
  if (!core::RefreshTrustStore(&err)) return Error(err);
  return OkStatus();
}

// True when any outbound has streamSettings.security "tls", or when any DNS server, given as a
// string or as an object's "address", starts with "https".
bool UsesTrustRoots(const jsonx::Object& config) {
  if (auto outbounds = jsonx::GetArr(config, "outbounds")) {
    for (const auto& o : *outbounds) {
      jsonx::Object stream = jsonx::GetObj(jsonx::Obj(o), "streamSettings");
      if (stream && jsonx::Str(stream, "security") == "tls") return true;
    }
  }
  if (auto servers = jsonx::GetArr(jsonx::GetObj(config, "dns"), "servers")) {
    for (const auto& v : *servers) {
      std::string address = v.as_string() ? *v.as_string() : jsonx::Str(jsonx::Obj(v), "address");
      if (address.rfind("https", 0) == 0) return true;
    }
  }
  return false;
}

// ---- dialer ----------------------------------------------------------------------------

namespace {

bool SplitHostPort(std::string_view address, std::string* host, uint16_t* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= address.size()) return false;
  std::string h(address.substr(0, colon));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string p(address.substr(colon + 1));
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
  int n = std::atoi(p.c_str());
  if (n < 1 || n > 65535) return false;
  *host = h;
  *port = uint16_t(n);
  return true;
}

Status KeepAlive(int fd) {
  int on = 1, secs = 30;
  // Turns keep-alive on with 30 s idle time and a 30 s probe interval; the first setsockopt that
  // fails stops the rest.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return PosixError("keep-alive", errno);
  return OkStatus();
}

}  // namespace

Dialer MakeDialer(std::chrono::milliseconds connect_limit) { return Dialer(connect_limit); }

Status Dialer::Control(std::string_view network, std::string_view address, int fd) const {
  // A prefix test, so "tcp4" and "tcp6" get keep-alive too.
  if (network.substr(0, 3) == "tcp") {
    Status s = KeepAlive(fd);
    if (!s.ok()) return s;
  }
  return BoundControl(network, address, fd);
}

Result<int> Dialer::Dial(std::string_view network, std::string_view address) const {
  bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!tcp && !udp) return Errorf("dial: unknown network {}", Quote(network));
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(address, &host, &port)) return Errorf("dial: bad address {}", Quote(address));
  // The deadline starts before the lookup, but the lookup itself is given the whole limit;
  // connects use whatever time is left.
  auto until = std::chrono::steady_clock::now() + limit_;
  auto ips = DefaultResolver()->LookupIP(host, limit_);
  if (!ips.ok()) return Error::Wrap(fmt::format("dial {} {}", network, address), ips.error());
  Error last = Errorf("dial {} {}: no usable address", network, address);
  for (const std::string& text : *ips) {
    core::error_code ec;
    auto ip = core::asio::ip::make_address(text, ec);
    if (ec) continue;
    // A "4" or "6" suffix keeps only that family; "tcp" and "udp" accept both.
    if ((network.back() == '4' && !ip.is_v4()) || (network.back() == '6' && !ip.is_v6())) continue;
    core::asio::ip::tcp::endpoint ep(ip, port);
    // IPv6 is bracketed so the hooks get "host:port", and the network is reduced to plain "tcp" or
    // "udp".
    std::string addr =
        ip.is_v6() ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port);
    int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET,
                      (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    // Socket and hook failures end the dial at once instead of trying the next address.
    if (fd < 0) return PosixError("socket", errno);
    Status s = Control(tcp ? "tcp" : "udp", addr, fd);
    if (!s.ok()) {
      ::close(fd);
      return s.error();
    }
    if (udp) {
      // A UDP connect only sets the peer, so a failure here moves on to the next address.
      if (::connect(fd, ep.data(), ep.size()) == 0) return fd;
      last = PosixError(fmt::format("dial udp {}", addr), errno);
      ::close(fd);
      continue;
    }
    // Non-blocking so the connect can be bounded by poll instead of the kernel's own timeout.
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = ::connect(fd, ep.data(), ep.size());
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // Waits at most the remaining milliseconds. A poll result of 0 or -1, or no time left, is
      // all treated as ETIMEDOUT.
      int n = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
      if (n == 1) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
    if (err == 0) {
      ::fcntl(fd, F_SETFL, fl);
      return fd;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? Errorf("dial tcp {}: i/o timeout", addr)
                            : PosixError(fmt::format("dial tcp {}", addr), err);
    // e.g. with a 2 s limit, a lookup of 0.3 s and a first address that never answers, poll waits
    // about 1.7 s and no later address is tried.
    if (std::chrono::steady_clock::now() >= until) break;
  }
  // The error of the last address tried, or "no usable address" when none survived the parse and
  // family filters.
  return last;
}

}  // namespace orv::xcore
