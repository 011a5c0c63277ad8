/*
 * Makes and starts the Engine and keeps its small shared pieces: the saved wish in "state.json",
 * the state sent through the emitter, and the accessors of mu-protected fields. New wires the
 * subscription service, the retrier and the network watcher to the engine through weak pointers,
 * so none of them keeps it alive. Start restores the last wish. A paused record stays paused, and
 * a wanted tunnel from the same boot whose host still passes the allowlist is launched again.
 * Shutdown raises the generation before tearing down, so operations already under way see that
 * they are superseded.
 */
#include "engine/engine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/version.h"
#include "httpc/httpc.h"
#include "xconf/errors.h"
#include "xconf/subscription.h"

namespace orv::engine {
namespace {

// An empty file and a missing one both return "", and only *ok tells them apart.
std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string_view EngineWord() { return xcore::CoreName(); }

std::string normMode(std::string_view mode) { return mode == "backup" ? "backup" : "main"; }

// index, wanted and paused are always written, and the other keys only when set. For example,
// Index 2 with Wanted set and the rest at their defaults gives
// {"index":2,"wanted":true,"paused":false}. Labels already holds JSON text, so it goes in without
// quoting.
std::string persisted::Encode() const {
  // A fixed record: its keys keep this order.
  std::string out = "{";
  auto add = [&](std::string_view key, const std::string& json) {
    if (out.size() > 1) out += ",";
    out += jsonx::Marshal(jsonx::Value(key));
    out += ":";
    out += json;
  };
  auto str = [](const std::string& s) { return jsonx::Marshal(jsonx::Value(s)); };
  if (!Sub.empty()) add("sub", str(Sub));
  if (!SubMode.empty()) add("subMode", str(SubMode));
  add("index", std::to_string(Index));
  if (Pinned) add("pinned", "true");
  add("wanted", Wanted ? "true" : "false");
  add("paused", Paused ? "true" : "false");
  if (Boot != 0) add("boot", std::to_string(Boot));
  if (!RescueMirror.empty()) add("rescueMirror", str(RescueMirror));
  if (!RescueBackup.empty()) add("rescueBackup", str(RescueBackup));
  if (!Labels.empty()) add("labels", Labels);
  return out + "}";
}

// Text that doesn't parse gives the default record. A key of the wrong type reads as its default:
// a non-string "sub" gives "", anything but boolean true gives false, and a non-number gives 0.
// labels is kept as re-marshalled JSON text unless it is absent or null, matching the raw text
// that Encode writes.
persisted persisted::Decode(std::string_view text) {
  persisted p;
  auto o = jsonx::ParseObject(text);
  if (!o.ok()) return p;
  const auto& obj = *o;
  auto str = [&](const char* k) {
    jsonx::Value v = jsonx::Get(obj, k);
    auto* s = v.as_string();
    return s ? *s : std::string();
  };
  auto flag = [&](const char* k) {
    jsonx::Value v = jsonx::Get(obj, k);
    auto* b = v.as_bool();
    return b != nullptr && *b;
  };
  auto integer = [&](const char* k) -> int64_t {
    jsonx::Value v = jsonx::Get(obj, k);
    if (!v.is_number()) return 0;
    return jsonx::Int(obj, k, 0);
  };
  p.Sub = str("sub");
  p.SubMode = str("subMode");
  p.Index = integer("index");
  p.Pinned = flag("pinned");
  p.Wanted = flag("wanted");
  p.Paused = flag("paused");
  p.Boot = integer("boot");
  p.RescueMirror = str("rescueMirror");
  p.RescueBackup = str("rescueBackup");
  if (jsonx::Has(obj, "labels") && !jsonx::Get(obj, "labels").is_null()) {
    p.Labels = jsonx::Marshal(jsonx::Get(obj, "labels"));
  }
  return p;
}

Engine::Engine(std::string data_dir, std::shared_ptr<allow::List> allow, Emitter e)
    : dataDir(std::move(data_dir)),
      allow_(std::move(allow)),
      emit(std::move(e)),
      settingsFile_(dataDir + "/settings.json") {}

// headers_ is filled before subs_ is made, which receives it, and an empty user agent falls back
// to the default. AllowURL captures the allowlist itself rather than the engine.
std::shared_ptr<Engine> Engine::New(std::string data_dir, std::shared_ptr<allow::List> allow,
                                    Emitter emit, std::string user_agent, Hooks hooks) {
  auto ranker = std::make_unique<ranker::Ranker>();
  if (!emit) emit = [](std::string_view, const jsonx::Value&) {};
  if (!allow) allow = allow::New(data_dir, logx::InfoFn());
  std::shared_ptr<Engine> e(new Engine(data_dir, std::move(allow), std::move(emit)));
  e->ranker_ = std::move(ranker);
  e->dns = platform::NewDNSGuard(data_dir, logx::InfoFn());
  e->loadState();
  e->headers_ = {
      {"X-Device-Locale", "ru"},
      {"Accept", "*/*"},
      {"User-Agent", user_agent.empty() ? "Radi/2.7.0/Linux" : user_agent},
      {"X-HWID", platform::HWID(data_dir)},
      {"X-Device-Os", "Linux"},
      {"X-Ver-Os", platform::OSVersion()},
      {"X-Device-Model", platform::DeviceModel()},
  };
  e->hooks_ = std::move(hooks);
  std::weak_ptr<Engine> weak = e;
  e->subs_ = std::make_unique<subs::Service>(data_dir, e->headers_, logx::InfoFn(),
                                             [weak]() -> std::pair<xcore::Socks, bool> {
                                               xcore::Socks s;
                                               auto eng = weak.lock();
                                               bool ok = eng && eng->tunnelSocks(&s);
                                               return {s, ok};
                                             });
  e->subs_->Net = subs::EngineNet();
  // A redirect is one more host the engine would dial: it passes the same check.
  e->subs_->AllowURL = [list = e->allow_](const std::string& url) { return list->Check(url); };
  e->retry = std::make_shared<retrier>([weak] {
    // A destroyed engine counts as having a network.
    auto eng = weak.lock();
    return !eng || eng->hasNetwork();
  });
  if (!e->hooks_.noWatcher) {
    e->watcher = std::make_unique<netwatch::Watcher>([weak](const std::string& kind) {
      if (auto eng = weak.lock()) eng->onNetworkChange(kind);
    });
  }
  return e;
}

Engine::~Engine() {
  // Only the retrier and the checker are stopped here. Tearing down the cores is left to Shutdown.
  if (retry) retry->cancel();
  if (checker) checker->Stop();
}

void Engine::loadState() {
  bool ok = false;
  // The file is read before stMu is taken, so the lock covers only the assignment.
  std::string text = ReadFile(dataDir + "/state.json", &ok);
  std::lock_guard<std::mutex> lk(stMu);
  st = ok ? persisted::Decode(text) : persisted{};
}

persisted Engine::snapshotState() {
  std::lock_guard<std::mutex> lk(stMu);
  return st;
}

void Engine::updateState(const std::function<void(persisted&)>& mutate) {
  // The record changes under stMu and reaches the disk outside it, so a reader (getStatus on
  // the socket's loop) never waits for a slow disk; stWriteMu keeps the writes in the order
  // of the changes.
  std::lock_guard<std::mutex> w(stWriteMu);
  std::string text;
  {
    std::lock_guard<std::mutex> lk(stMu);
    mutate(st);
    text = st.Encode();
  }
  auto saved = settings::WriteFileAtomic(dataDir + "/state.json", text, 0600);
  if (!saved.ok()) logx::Warnf("state not saved: {}", saved.error().message());
}

// mu is released before persist, since mu is never held while another lock is taken.
void Engine::persistIfUp(const std::string& url, int64_t idx, bool wanted, bool paused) {
  std::lock_guard<std::mutex> wish(wishMu);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!running || starting) return;  // a later request owns the wish
  }
  persist(url, idx, wanted, paused);
}

void Engine::persist(const std::string& url, int64_t idx, bool wanted, bool paused) {
  // The mode and the boot time are read before updateState, so mu is not taken inside stMu. An
  // empty url leaves Sub and SubMode as they were, and a negative idx leaves Index. Boot changes
  // only when wanted is set: persist("", -1, false, true) just sets Wanted false and Paused true.
  std::string m = mode();
  int64_t boot = wanted ? platform::BootTime() : 0;
  updateState([&](persisted& p) {
    p.Wanted = wanted;
    p.Paused = paused;
    if (!url.empty()) {
      p.Sub = url;
      p.SubMode = m;
    }
    if (idx >= 0) p.Index = idx;
    if (wanted) p.Boot = boot;
  });
}

void Engine::Start() {
  dns->Recover();
  if (auto st2 = platform::SyncGeoFiles(dataDir); !st2.ok()) {
    logx::Warnf("geo files not copied: {}", st2.error().message());
  }
  xcore::InitEnv(dataDir);
  // One store of roots for the process: subscription downloads and probes verify against the
  // core's, read when first needed.
  httpc::SetSystemRoots(xcore::TrustRoots);
  if (watcher) watcher->Start();
  startWatchdog();
  persisted p = snapshotState();
  // A paused restore sets the state directly and emits nothing.
  if (p.Wanted && p.Paused) {
    {
      std::lock_guard<std::mutex> lk(mu);
      state = kPaused;
      activeIndex = p.Index;
      subMode = normMode(p.SubMode);
    }
    logx::Info("restore: paused, the tunnel stays down");
    return;
  }
  // A record from an earlier boot, or with no subscription, does not reconnect. The saved host is
  // checked against the allowlist built for this run.
  if (!(p.Wanted && !p.Sub.empty() && platform::SameBoot(p.Boot))) return;
  if (!allow_->Check(p.Sub).ok()) {
    logx::Warnf("restore: saved subscription host {} is not allowed", xconf::URLHost(p.Sub));
    return;
  }
  logx::Info("restore: the tunnel was up before the daemon restarted, connecting again");
  {
    std::lock_guard<std::mutex> lk(mu);
    subMode = normMode(p.SubMode);
    pinned = p.Pinned;
  }
  launchStart(p.Sub, p.Index, false);
}

void Engine::Shutdown() {
  // The generation rises before the teardown, so launches comparing their generation give up. The
  // teardown runs under opMu, as the ...Locked functions require.
  retry->cancel();
  ++gen_;
  {
    std::lock_guard<std::mutex> lk(mu);
    running = false;
  }
  {
    std::lock_guard<std::mutex> lk(opMu);
    teardownLocked();
  }
  if (watcher) watcher->Stop();
  dns->Restore();
}

jsonx::Object Engine::stateDataLocked() {
  // An empty lastError is sent as null.
  return jsonx::ObjOf({{"state", state},
                       {"error", lastError.empty() ? jsonx::Value() : jsonx::Value(lastError)},
                       {"activeIndex", activeIndex},
                       {"mode", subMode}});
}

void Engine::setState(const std::string& s, const std::string& err) {
  std::string old;
  jsonx::Object data;
  {
    std::lock_guard<std::mutex> lk(mu);
    old = state;
    state = s;
    lastError = err;
    data = stateDataLocked();
  }
  if (!err.empty()) {
    logx::Infof("state: {} -> {} ({})", old, s, err);
  } else {
    logx::Infof("state: {} -> {}", old, s);
  }
  // The event is emitted after mu is released, as the lock order requires.
  emit("state", jsonx::Value(data));
}

void Engine::emitHealth(const std::string& event, const std::string& detail) {
  int64_t idx;
  {
    std::lock_guard<std::mutex> lk(mu);
    idx = activeIndex;
  }
  emit(
      "health",
      jsonx::Value(jsonx::ObjOf({{"event", event},
                                 {"detail", detail.empty() ? jsonx::Value() : jsonx::Value(detail)},
                                 {"activeIndex", idx}})));
}

std::string Engine::mode() {
  std::lock_guard<std::mutex> lk(mu);
  return subMode;
}

void Engine::setMode(const std::string& m) {
  std::lock_guard<std::mutex> lk(mu);
  subMode = m;
}

bool Engine::isRunning() {
  std::lock_guard<std::mutex> lk(mu);
  // paused, error and disconnected all count as not running.
  return state == kConnected || state == kConnecting || state == kReconnecting;
}

bool Engine::launching() {
  std::lock_guard<std::mutex> lk(mu);
  return starting;
}

bool Engine::tunnelSocks(xcore::Socks* out) {
  std::lock_guard<std::mutex> lk(mu);
  // A tunnel still connecting, or one whose SOCKS port was never set, reports no inbound.
  if (!running || state != kConnected || socks.Port <= 0) return false;
  *out = socks;
  return true;
}

std::pair<std::string, std::string> Engine::rescue() {
  persisted p = snapshotState();
  return {std::string(TrimSpace(p.RescueMirror)), std::string(TrimSpace(p.RescueBackup))};
}

}  // namespace orv::engine
