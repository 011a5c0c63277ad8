// The control methods: the method table with each method's params, checks and results.
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "base/caller.h"
#include "engine/engine.h"
#include "engine/version.h"
#include "ipc/ipc.h"
#include "xconf/errors.h"
#include "xconf/subscription.h"

namespace orv::engine {
namespace {

using jsonx::Value;

jsonx::Object Capabilities() {
  return jsonx::ObjOf({{"perApp", false},
                       {"appIcons", false},
                       {"alwaysOnHint", false},
                       {"bootAutoConnect", true},
                       {"customDns", true},
                       {"mtu", true},
                       {"ipv6Toggle", true},
                       {"quickTile", false},
                       {"quickTileRequest", false}});
}

// Why a file could not be written, in the system's words ("no space left on device").
std::string WriteReason(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->status() == 0) continue;
    std::string text = std::strerror(c->status());
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  return e.message();
}

}  // namespace

const std::vector<Engine::Method>& Engine::Methods() {
  using L = ipc::Lane;
  using P = const jsonx::Object&;
  // Quick: answered from memory at once on the socket's loop (getStatus takes mu and stMu
  // briefly, neither is held for the disk); whatever reads files, launches or goes to the
  // network is not. Ordered: changes the wish, the settings or the saved state, so of two
  // pipelined requests the later one wins.
  static const std::vector<Method> table = {
      {"getStatus", L::kQuick, [](Engine& e, P) -> Result<Value> { return e.status(); }},
      {"getDaemonInfo", L::kWorker, [](Engine& e, P) -> Result<Value> { return e.info(); }},
      {"getSettings", L::kWorker,
       [](Engine& e, P) -> Result<Value> {
         return Value(jsonx::ObjOf({{"settings", Value(e.loadSettings()->ToJSON())},
                                    {"capabilities", Value(Capabilities())}}));
       }},
      {"setSettings", L::kOrdered, [](Engine& e, P p) { return e.setSettings(p); }},
      {"connect", L::kOrdered, [](Engine& e, P p) { return e.connectCall(p); }},
      {"disconnect", L::kOrdered,
       [](Engine& e, P) -> Result<Value> {
         e.Disconnect();
         return Value();
       }},
      {"pause", L::kOrdered,
       [](Engine& e, P) -> Result<Value> {
         e.Pause();
         return Value();
       }},
      {"resume", L::kOrdered,
       [](Engine& e, P) -> Result<Value> {
         if (auto st = e.Resume(); !st.ok()) return st.error();
         return Value();
       }},
      {"setLabels", L::kOrdered, [](Engine& e, P p) { return e.setLabels(p); }},
      {"setRescue", L::kOrdered, [](Engine& e, P p) { return e.setRescue(p); }},
      {"listApps", L::kQuick,
       [](Engine&, P) -> Result<Value> {
         return Value(jsonx::ObjOf({{"apps", Value(jsonx::MakeArr())}}));
       }},
      {"getAppIcons", L::kQuick,
       [](Engine&, P) -> Result<Value> {
         return Value(jsonx::ObjOf({{"icons", Value(jsonx::MakeObj())}}));
       }},
      {"requestAddTile", L::kQuick,
       [](Engine&, P) -> Result<Value> {
         return Value(jsonx::ObjOf({{"result", "unsupported"}}));
       }},
      {"requestNotifications", L::kQuick,
       [](Engine&, P) -> Result<Value> {
         return Value(jsonx::ObjOf({{"granted", true}}));
       }},
      {"openSystemSetting", L::kQuick,
       [](Engine&, P) -> Result<Value> {
         return errf("unsupported", "openSystemSetting is not available on desktop");
       }},
      {"listServers", L::kWorker, [](Engine& e, P p) { return e.listServers(p); }},
      {"pingServers", L::kWorker, [](Engine& e, P p) { return e.pingServers(p); }},
  };
  return table;
}

namespace {

const Engine::Method* FindMethod(std::string_view name) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Engine::Method*>();
    for (const auto& row : Engine::Methods()) m->emplace(row.name, &row);
    return m;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

}  // namespace

void warnRefused(std::string_view text) {
  if (const Caller* c = CurrentCaller()) {
    logx::Limited().Log(fmt::format("refusals of user {}", c->uid), text);
  } else {
    logx::Warn(text);
  }
}

Result<Value> Engine::Handle(const std::string& method, const jsonx::Object& params) {
  if (const Method* m = FindMethod(method)) return m->run(*this, params);
  return errf("unknown_method", "unknown method {}", Quote(method));
}

ipc::Lane Engine::Lane(std::string_view method) {
  const Method* m = FindMethod(method);
  return m ? m->lane : ipc::Lane::kWorker;
}

Value Engine::status() {
  Value stateName, err, m;
  int64_t idx;
  bool busy;
  {
    std::lock_guard<std::mutex> lk(mu);
    stateName = Value(state);
    err = lastError.empty() ? Value() : Value(lastError);
    idx = activeIndex;
    m = Value(subMode);
    busy = running || starting;
  }
  if (!busy) {
    std::lock_guard<std::mutex> lk(stMu);
    if (st.Wanted && st.Paused) {
      stateName = Value(kPaused);
      idx = st.Index;
    }
  }
  // The same on this platform for every call; shared read-only by every reply.
  static const Value foreignVpn(jsonx::ObjOf({{"appLabel", Value()}, {"active", false}}));
  // Members in key order with room for all of them: each goes on at the end, none moves.
  auto o = std::make_shared<jsonx::Map>();
  o->reserve(6);
  o->try_emplace("activeIndex", idx);
  o->try_emplace("error", std::move(err));
  o->try_emplace("foreignVpn", foreignVpn);
  o->try_emplace("mode", std::move(m));
  o->try_emplace("notificationsGranted", true);
  o->try_emplace("state", std::move(stateName));
  return Value(std::move(o));
}

Value Engine::info() {
  return Value(jsonx::ObjOf({{"version", Version()},
                             {"core", xcore::Version()},
                             {"os", "linux"},
                             {"arch", "amd64"},
                             {"dataDir", dataDir},
                             {"socket", ipc::SocketPath()},
                             {"allowedHosts", Value(jsonx::Strings(allow_->Hosts()))},
                             {"hwid", platform::HWID(dataDir)}}));
}

Result<Value> Engine::setSettings(const jsonx::Object& params) {
  auto doc = jsonx::GetObj(params, "settings");
  if (!doc) return errf("bad_request", "settings is required");
  // Measured against what runs, which is what the file holds as long as every save that
  // failed changed nothing.
  std::shared_ptr<const settings::Settings> old = runSettings();
  settings::Settings now = settings::FromJSON(doc);
  // An entry the core refuses would take the running tunnel down at its restart.
  if (auto refused = RefusedListEntries(now); !refused.empty()) {
    const RefusedListEntry& r = refused.front();
    return errf("bad_request", "{} entry {} is refused: {}", r.List, Quote(r.Entry), r.Why);
  }
  // The restarts run these, not the file read back: another writer may have changed it.
  auto handed = std::make_shared<const settings::Settings>(std::move(now));
  if (auto sv = settingsFile_.Write(handed); !sv.ok()) {
    // Applied anyway, the change would run until the next connect read the file again.
    logx::Warnf("settings not saved: {}", sv.error().message());
    return errf("failed", "settings not saved: {}", WriteReason(sv.error()));
  }
  std::string level = settings::LevelBetween(*old, *handed);
  jsonx::Object saved = handed->ToJSON();
  {
    // Checked above, and now the file's reading: the next connect takes it as it is, and the
    // reading checked before no longer holds its lists.
    std::lock_guard<std::mutex> lk(cleanMu);
    cleanOf_ = handed;
    clean_ = handed;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    settings_ = std::move(handed);
    ++settingsSeq_;
  }
  bool runningState = isRunning();
  std::string applied = runningState ? level : std::string(settings::kLevelNone);
  bool will = runningState && level != settings::kLevelNone;
  bool tunnelUp;
  {
    std::lock_guard<std::mutex> lk(mu);
    tunnelUp = running;
  }
  if (will && tunnelUp) {
    std::weak_ptr<Engine> self = weak_from_this();
    Go([self, level] {
      if (auto e = self.lock()) e->applySettings(level);
    });
  }
  return Value(
      jsonx::ObjOf({{"settings", Value(saved)}, {"applied", applied}, {"willReconnect", will}}));
}

Result<Value> Engine::connectCall(const jsonx::Object& params) {
  std::string url = std::string(TrimSpace(jsonx::Str(params, "subscriptionUrl")));
  if (url.empty()) return errf("bad_request", "subscriptionUrl is required");
  if (!allow_->Check(url).ok()) {
    warnRefused(fmt::format("refused a subscription on host {}: not on the allowlist",
                            xconf::URLHost(url)));
    return errf("forbidden", "subscription host is not allowed");
  }
  std::string eng = jsonx::Str(params, "engine");
  if (!eng.empty() && eng != EngineWord()) {
    return errf("unsupported", "engine {} is not supported", Quote(eng));
  }
  int64_t idx = jsonx::Int(params, "index", 0);
  std::string m = jsonx::Str(params, "mode") == "backup" ? "backup" : "main";
  connect(url, idx, m, idx >= 0);
  return Value();
}

Result<Value> Engine::setLabels(const jsonx::Object& params) {
  auto labels = jsonx::GetObj(params, "labels");
  if (!labels) return errf("bad_request", "labels is required");
  std::string text = jsonx::Marshal(Value(labels));
  updateState([&](persisted& p) { p.Labels = text; });
  return Value();
}

Result<Value> Engine::setRescue(const jsonx::Object& params) {
  struct Taken {
    bool taken = false;
    std::string value;
  } mirror, backup;
  for (auto [key, slot] : {std::pair<const char*, Taken*>{"subMirror", &mirror},
                           std::pair<const char*, Taken*>{"backupSub", &backup}}) {
    Value v = jsonx::Get(params, key);
    if (!jsonx::Has(params, key) || v.is_null()) continue;
    std::string text = v.is_string() ? std::string(TrimSpace(*v.as_string())) : "";
    if (!text.empty() && !allow_->Check(text).ok()) {
      warnRefused(fmt::format("refused a rescue address on host {}: not on the allowlist",
                              xconf::URLHost(text)));
      return errf("forbidden", "{} host is not allowed", key);
    }
    slot->taken = true;
    slot->value = text;
  }
  updateState([&](persisted& p) {
    if (mirror.taken) p.RescueMirror = mirror.value;
    if (backup.taken) p.RescueBackup = backup.value;
  });
  return Value();
}

}  // namespace orv::engine
