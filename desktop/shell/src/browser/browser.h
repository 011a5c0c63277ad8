// The App, Links and InAppBrowser plugins of the bridge: application facts, the main
// window's visibility, the launch link, opening links, and the in-app browser window
// "browser" (a plain web view without the command channel).
// Main loop only. The App, Shell and hooks must outlive this object.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/framework.h"
#include "src/plugins/bridge.h"

namespace orv::shell {

struct AppPluginsHost {
  std::string name, id, version;
  // Opens a URL with the system's default handler; the error text on failure.
  std::function<std::optional<std::string>(const std::string& url)> open_url;
  std::function<void(const std::string& plugin, const std::string& event, Json data)> emit;
};

// The "url" member when it is a text beginning with "https://" or "http://".
std::variant<std::string, BridgeError> browser_url_option(const Json& options);

class AppPlugins {
 public:
  AppPlugins(fw::App& app, Shell& shell, AppPluginsHost host)
      : app_(app), shell_(shell), host_(std::move(host)) {}

  void app_plugin_call(const std::string& method, const Json& options, Done done);
  void links_plugin_call(const Json& options, Done done);
  void browser_plugin_call(const std::string& method, const Json& options, Done done);

 private:
  void open_in_web_view(const Json& options, Done done);

  fw::App& app_;
  Shell& shell_;
  AppPluginsHost host_;
};

}  // namespace orv::shell
