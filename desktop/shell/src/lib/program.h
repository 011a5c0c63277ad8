// The desktop program's entry and set-up: start options, the framework application with
// its plugins in order, the main window, deep links and the window-side operations that
// other modules call. Main loop only, except show_main_window and emit_app_url_open,
// which any thread may call. Program owns everything it builds and lives until exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "framework/plugins.h"
#include "src/browser/browser.h"
#include "src/daemon/engine_client.h"
#include "src/identity/identity.h"
#include "src/plugins/bridge.h"
#include "src/updater/updates.h"

namespace orv::shell {

inline constexpr const char* kProductName = "Orvantide VPN";
inline constexpr const char* kIdentifier = "com.orvantide.vpn";
inline constexpr const char* kVersion = "0.1.2";
inline constexpr const char* kDeepLinkScheme = "orvantide";

struct StartOptions {
  bool started_hidden = false;
  std::optional<std::string> launch_url;
};

StartOptions scan_start_options(const std::vector<std::string>& args);

// Whether the main window may navigate to url; anything refused goes to open_external.
bool main_navigation_policy(const std::string& url,
                            const std::function<void(const std::string&)>& open_external);
void open_external_link(const std::string& url,
                        const std::function<void(const std::string&)>& open);

// The size to shrink an outer size to so it fits the work area; nullopt when it fits.
std::optional<std::pair<int, int>> fit_to_work_area(int outer_w, int outer_h, int area_w,
                                                    int area_h);

// The framework commands the main window's pages may send.
fw::Capability main_capability();

// The build settings: the maker's domains, the update feed and its signing key.
std::vector<std::string> default_http_domains();
std::string default_update_endpoint();
std::string default_update_pubkey();

// Knobs for tests; the program itself uses the defaults.
struct ProgramConfig {
  std::string identifier = kIdentifier;
  EngineOptions engine;
  const fw::AssetTable* assets = nullptr;                // null: the embedded front end
  std::function<fw::Status(const std::string&)> opener;  // null: the system's
  std::vector<std::string> machine_id_paths = IdentityOptions().machine_id_paths;
  std::vector<std::string> http_domains = default_http_domains();
  std::string update_endpoint = default_update_endpoint();
  std::string update_pubkey = default_update_pubkey();
  unsigned update_first_check_ms = 20000;
  std::uint64_t update_max_bytes = fw::UpdaterConfig().max_package_bytes;
  // The program's log (its error output); one line per call.
  std::function<void(const std::string&)> log;
};

class Program {
 public:
  Program(StartOptions start, ProgramConfig cfg);
  ~Program();

  int run(int argc, char** argv, std::string* error);
  fw::Status setup_app(fw::App& app);

  void show_main_window();
  void emit_app_url_open(const std::string& url);
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  void on_deep_link_url(const std::string& payload);
  void on_main_window_event(fw::Window& w, fw::WindowEvent& ev);
  void fit_main_window(fw::Window& w);

  fw::App& app() { return *app_; }
  Shell& shell() { return shell_; }
  Daemon& daemon() { return daemon_; }
  PluginBridge& bridge() { return *bridge_; }
  EngineClient* engine() { return engine_.get(); }

 private:
  void open_url_dropped(const std::string& url);
  std::optional<std::string> open_url(const std::string& url);

  StartOptions start_;
  ProgramConfig cfg_;
  Shell shell_;
  Daemon daemon_;
  BridgeHost host_;
  std::unique_ptr<fw::App> app_;
  std::unique_ptr<PluginBridge> bridge_;
  std::unique_ptr<EngineClient> engine_;
  std::shared_ptr<DeviceIdentity> identity_;
  std::unique_ptr<AppPlugins> app_plugins_;
  std::unique_ptr<Updates> updates_;
};

// The process entry: builds and runs the program, ending the process on failure.
int run(int argc, char** argv);

}  // namespace orv::shell
