/*
 * Routes each page call by plugin name to built-in handlers for Vpn and Desktop or to BridgeHost's
 * hooks, answering through done exactly once, and sends events to the main window as one wrapped
 * JSON object. Shell's atomic flags make ready and quit one-time: ready_reported lets only the
 * first report act, and quitting lets the window close for real.
 */
#include "src/plugins/bridge.h"

#include <memory>

#include "src/lib/timer.h"

namespace orv::shell {

// Starts false; the main window's show, hide and resize handling, together with ready, keep it
// current.
std::atomic<bool> main_window_active{false};

// For example, a message "x" with no code gives {"message":"x"}.
Json BridgeError::to_json() const {
  Json j = {{"message", message}};
  if (code) j["code"] = *code;
  return j;
}

// For example, plugin "Foo" and method "bar" give the message "Foo.bar()" in quotes, followed by "
// is not implemented on desktop", with the code "UNIMPLEMENTED".
BridgeError not_implemented_error(std::string_view plugin, std::string_view method) {
  return BridgeError::New(
      "\"" + std::string(plugin) + "." + std::string(method) + "()\" is not implemented on desktop",
      "UNIMPLEMENTED");
}

namespace {

// Returns null both for a non-object and for a missing key, so callers treat the two the same.
const Json* member(const Json& options, const char* key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

}  // namespace

void PluginBridge::call(const std::string& plugin, const std::string& method, const Json& options,
                        Done done) {
  if (plugin == "Vpn") return vpn(method, options, std::move(done));
  if (plugin == "Desktop") return desktop(method, options, std::move(done));
  // Only getIdentity reaches the identity hook; any other method gets the unimplemented error.
  if (plugin == "DeviceIdentity") {
    if (method != "getIdentity") return done(not_implemented_error(plugin, method));
    return host_.identity(method, options, std::move(done));
  }
  if (plugin == "App") return host_.app(method, options, std::move(done));
  if (plugin == "Links") return host_.links(method, options, std::move(done));
  if (plugin == "InAppBrowser") return host_.browser(method, options, std::move(done));
  done(not_implemented_error(plugin, method));
}

void PluginBridge::vpn(const std::string& method, const Json& options, Done done) {
  // setLabels updates the tray status labels and is still forwarded to the engine below.
  if (method == "setLabels") {
    if (const Json* labels = member(options, "labels"); labels && host_.set_tray_labels)
      host_.set_tray_labels(TrayLabels::Status, *labels);
  }
  if (method == "setSettings") {
    // After the engine answers, settings.behavior.autoConnectOnBoot from the result, when it is a
    // boolean, is mirrored to autostart. For example,
    // {"settings":{"behavior":{"autoConnectOnBoot":true}}} enables it. The outcome is passed on
    // unchanged.
    host_.engine_request(method, options, [this, done = std::move(done)](Outcome o) {
      if (const Json* result = std::get_if<Json>(&o)) {
        const Json* v = result;
        for (const char* k : {"settings", "behavior", "autoConnectOnBoot"}) {
          v = v ? member(*v, k) : nullptr;
        }
        if (v && v->is_boolean()) set_autostart(v->get<bool>());
      }
      done(std::move(o));
    });
    return;
  }
  host_.engine_request(method, options, std::move(done));
}

void PluginBridge::desktop(const std::string& method, const Json& options, Done done) {
  if (method == "quit") {
    // Answers null only after the exit has been requested.
    quit_app([done = std::move(done)] { done(Json(nullptr)); });
    return;
  }
  if (method == "ready") {
    ready();
    return done(Json(nullptr));
  }
  if (method == "launchInfo") {
    return done(
        Json{{"hidden", shell_.started_hidden}, {"platform", "linux"}, {"version", host_.version}});
  }
  if (method == "openExternal") {
    const Json* u = member(options, "url");
    // A missing or non-string url is passed to the opener as an empty text.
    std::string url = u && u->is_string() ? u->get<std::string>() : "";
    std::optional<std::string> err =
        host_.open_url ? host_.open_url(url) : std::optional<std::string>("no opener");
    if (err) return done(BridgeError::New(*err, "open_failed"));
    return done(Json(nullptr));
  }
  if (method == "setTrayLabels") {
    const Json* labels = member(options, "labels");
    if (host_.set_tray_labels)
      host_.set_tray_labels(TrayLabels::Menu, labels ? *labels : Json(nullptr));
    return done(Json(nullptr));
  }
  if (method == "checkUpdate" || method == "installUpdate")
    return host_.updates(method, options, std::move(done));
  done(not_implemented_error("Desktop", method));
}

void PluginBridge::ready() {
  // exchange lets only the first report act. A normal start shows the window; a hidden start stays
  // hidden and is marked inactive unless the window is already visible.
  if (shell_.ready_reported.exchange(true)) return;
  if (!shell_.started_hidden) {
    if (host_.show_main_window) host_.show_main_window();
    return;
  }
  std::optional<bool> visible =
      host_.main_window_visible ? host_.main_window_visible() : std::nullopt;
  if (!visible.value_or(false)) main_window_active.store(false, std::memory_order_relaxed);
}

void PluginBridge::quit_app(std::function<void()> after_exit_requested) {
  shell_.quitting.exchange(true);
  // With no engine connection the program exits at once. Otherwise it asks the engine to
  // disconnect and exits on the reply or after quit_limit_ms, 5000 by default.
  if (!host_.engine_connected || !host_.engine_connected()) {
    host_.exit(0);
    if (after_exit_requested) after_exit_requested();
    return;
  }
  // Whichever comes first, the engine's answer or the limit, ends the program.
  struct Quit {
    Timer limit;
    bool finished = false;
    std::function<void()> then;
  };
  // Both the timer and the engine's reply hold q, and finished makes the second caller return
  // without exiting again.
  auto q = std::make_shared<Quit>();
  q->then = std::move(after_exit_requested);
  auto finish = [this, q] {
    if (q->finished) return;
    q->finished = true;
    q->limit.stop();
    host_.exit(0);
    if (q->then) q->then();
  };
  q->limit.start(host_.quit_limit_ms, finish);
  host_.engine_request("disconnect", Json::object(), [finish](Outcome) { finish(); });
}

void PluginBridge::set_autostart(bool enabled) {
  if (host_.autostart) host_.autostart(enabled);
}

// Dropped when no emit_main hook is set; otherwise wrapped as {"plugin", "event", "data"}.
void PluginBridge::emit_event(const std::string& plugin, const std::string& event, Json data) {
  if (!host_.emit_main) return;
  host_.emit_main(Json{{"plugin", plugin}, {"event", event}, {"data", std::move(data)}});
}

}  // namespace orv::shell
