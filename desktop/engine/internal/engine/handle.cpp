// The control methods: the method table with each method's params, checks and results.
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

}  // namespace

Result<Value> Engine::Handle(const std::string& method, const jsonx::Object& params) {
  if (method == "getStatus") return status();
  if (method == "getDaemonInfo") return info();
  if (method == "getSettings") {
    return Value(jsonx::ObjOf(
        {{"settings", Value(loadSettings().ToJSON())}, {"capabilities", Value(Capabilities())}}));
  }
  if (method == "setSettings") return setSettings(params);
  if (method == "connect") return connectCall(params);
  if (method == "disconnect") {
    Disconnect();
    return Value();
  }
  if (method == "pause") {
    Pause();
    return Value();
  }
  if (method == "resume") {
    if (auto st2 = Resume(); !st2.ok()) return st2.error();
    return Value();
  }
  if (method == "setLabels") return setLabels(params);
  if (method == "setRescue") return setRescue(params);
  if (method == "listApps") return Value(jsonx::ObjOf({{"apps", Value(jsonx::MakeArr())}}));
  if (method == "getAppIcons") return Value(jsonx::ObjOf({{"icons", Value(jsonx::MakeObj())}}));
  if (method == "requestAddTile") return Value(jsonx::ObjOf({{"result", "unsupported"}}));
  if (method == "requestNotifications") return Value(jsonx::ObjOf({{"granted", true}}));
  if (method == "openSystemSetting") {
    return errf("unsupported", "openSystemSetting is not available on desktop");
  }
  if (method == "listServers") return listServers(params);
  if (method == "pingServers") return pingServers(params);
  return errf("unknown_method", "unknown method {}", Quote(method));
}

ipc::Lane Engine::Lane(std::string_view method) {
  // getStatus takes mu (held briefly) and stMu (at worst the length of one state.json write);
  // the rest are constants. Whatever reads files, launches or goes to the network is not here.
  if (method == "getStatus" || method == "listApps" || method == "getAppIcons" ||
      method == "requestAddTile" || method == "requestNotifications" ||
      method == "openSystemSetting") {
    return ipc::Lane::kQuick;
  }
  // Requests that change the wish, the settings or the saved state take effect in the order
  // they came: of two pipelined requests the later one wins.
  if (method == "connect" || method == "disconnect" || method == "pause" || method == "resume" ||
      method == "setSettings" || method == "setLabels" || method == "setRescue") {
    return ipc::Lane::kOrdered;
  }
  return ipc::Lane::kWorker;
}

Value Engine::status() {
  jsonx::Object o;
  bool busy;
  {
    std::lock_guard<std::mutex> lk(mu);
    o = stateDataLocked();
    busy = running || starting;
  }
  if (!busy) {
    persisted p = snapshotState();
    if (p.Wanted && p.Paused) {
      (*o)["state"] = kPaused;
      (*o)["activeIndex"] = p.Index;
    }
  }
  (*o)["notificationsGranted"] = true;
  (*o)["foreignVpn"] = Value(jsonx::ObjOf({{"appLabel", Value()}, {"active", false}}));
  return Value(o);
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
  settings::Settings old = loadSettings();
  settings::Settings now = settings::FromJSON(doc);
  if (auto sv = settings::Save(dataDir + "/settings.json", now); !sv.ok()) {
    logx::Warnf("settings not saved: {}", sv.error().message());
  }
  std::string level = settings::LevelBetween(old, now);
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
  return Value(jsonx::ObjOf(
      {{"settings", Value(now.ToJSON())}, {"applied", applied}, {"willReconnect", will}}));
}

Result<Value> Engine::connectCall(const jsonx::Object& params) {
  std::string url = std::string(TrimSpace(jsonx::Str(params, "subscriptionUrl")));
  if (url.empty()) return errf("bad_request", "subscriptionUrl is required");
  if (!allow_->Check(url).ok()) {
    logx::Warnf("refused a subscription on host {}: not on the allowlist", xconf::URLHost(url));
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
      logx::Warnf("refused a rescue address on host {}: not on the allowlist",
                  xconf::URLHost(text));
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
