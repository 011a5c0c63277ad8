// The plugin bridge: the page's one command plugin_call, dispatched by plugin and method,
// and the one event "orv://plugin-event" back to the main window.
// Main loop only (every call's outcome is delivered there too). Shell and the host hooks
// must outlive the bridge.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace orv::shell {

using Json = nlohmann::json;

struct BridgeError {
  std::string message;
  std::optional<std::string> code;

  static BridgeError New(std::string message, std::optional<std::string> code = std::nullopt) {
    return BridgeError{std::move(message), std::move(code)};
  }
  static BridgeError from_parts(std::string_view message, std::optional<std::string_view> code) {
    return BridgeError{std::string(message),
                       code ? std::optional<std::string>(std::string(*code)) : std::nullopt};
  }
  Json to_json() const;  // {"message", "code"}; "code" left out when absent
  bool operator==(const BridgeError&) const = default;
};

// A call's result: a JSON value or a BridgeError.
using Outcome = std::variant<Json, BridgeError>;
using Done = std::function<void(Outcome)>;

BridgeError not_implemented_error(std::string_view plugin, std::string_view method);

inline constexpr const char* kPluginEvent = "orv://plugin-event";

// Whether the main window is in use; the engine client holds "stats" back while false.
extern std::atomic<bool> main_window_active;

struct Shell {
  std::mutex launch_mu;
  std::optional<std::string> launch_url;  // guarded by launch_mu
  std::atomic<bool> quitting{false};
  std::atomic<bool> ready_reported{false};
  bool started_hidden = false;
};

enum class TrayLabels { Status, Menu };

// What the bridge reaches outside itself; set-up fills it with the real program.
struct BridgeHost {
  std::string version;
  std::function<void(const std::string& method, Json params, Done)> engine_request;
  std::function<bool()> engine_connected;
  std::function<void()> show_main_window;
  std::function<std::optional<bool>()> main_window_visible;                    // nullopt: no window
  std::function<std::optional<std::string>(const std::string& url)> open_url;  // error text
  std::function<void(bool)> autostart;  // failures dropped inside
  std::function<void(int code)> exit;
  std::function<void(TrayLabels, Json)> set_tray_labels;
  std::function<void(Json event)> emit_main;  // to the window "main"
  // The other plugins' handlers; the program sets every one before the bridge is made.
  std::function<void(const std::string&method, const Json&options, Done)> updates, identity, app,
      links, browser;
  unsigned quit_limit_ms = 5000;
};

class PluginBridge {
 public:
  PluginBridge(Shell& shell, BridgeHost& host) : shell_(shell), host_(host) {}

  // Answers exactly once through done.
  void call(const std::string& plugin, const std::string& method, const Json& options, Done done);
  void emit_event(const std::string& plugin, const std::string& event, Json data);
  void quit_app(std::function<void()> after_exit_requested = nullptr);
  void set_autostart(bool enabled);

 private:
  void desktop(const std::string& method, const Json& options, Done done);
  void vpn(const std::string& method, const Json& options, Done done);
  void ready();

  Shell& shell_;
  BridgeHost& host_;
};

}  // namespace orv::shell
