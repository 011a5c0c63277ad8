// The framework's plugins: single instance, deep link, autostart, opener and window state.
// Main loop only. Each is registered with App::add_plugin in the order the program wants;
// the single-instance plugin looks the deep-link plugin up through the App.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace orv::fw {

// A second start of the program hands its arguments and working directory to the first.
class SingleInstancePlugin : public Plugin {
 public:
  using Callback =
      std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
  explicit SingleInstancePlugin(Callback cb, bool deep_link_integration = true)
      : cb_(std::move(cb)), deep_link_(deep_link_integration) {}
  std::string name() const override { return "single-instance"; }
  void on_command_line(App&, const std::vector<std::string>& args, const std::string& cwd,
                       bool remote) override;

 private:
  Callback cb_;
  bool deep_link_;
};

// URL schemes that open the program, registered with the desktop through a desktop entry.
class DeepLinkPlugin : public Plugin {
 public:
  static constexpr const char* kNotice = "deep-link://new-url";
  explicit DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::string name() const override { return "deep-link"; }
  bool command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) override;
  void on_command_line(App&, const std::vector<std::string>& args, const std::string&,
                       bool remote) override;

  // Listeners get the notice's payload: a JSON array of URLs, as text.
  void listen(std::function<void(const std::string& payload)> fn) {
    listeners_.push_back(std::move(fn));
  }
  // Records and announces a link when the arguments after the program path are exactly one
  // URL of a registered scheme.
  void handle_args(const std::vector<std::string>& args);
  Status register_all(const std::string& product_name, const std::string& exe);
  const std::vector<std::string>& schemes() const { return schemes_; }
  bool is_registered_url(const std::string& url) const;

 private:
  std::vector<std::string> schemes_;
  std::vector<std::function<void(const std::string&)>> listeners_;
  std::optional<std::vector<std::string>> current_;
};

// Launch at login through an XDG autostart entry.
class AutostartPlugin : public Plugin {
 public:
  AutostartPlugin(std::string product_name, std::vector<std::string> launch_args)
      : product_(std::move(product_name)), args_(std::move(launch_args)) {}
  std::string name() const override { return "autostart"; }
  bool command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) override;
  Status enable();
  Status disable();
  bool is_enabled() const;
  std::string entry_path() const;

 private:
  std::string product_;
  std::vector<std::string> args_;
};

// The system's default handler for URLs.
// Whether the opener may be handed url from a page: mail, telephone and web links only,
// since anything else could start local programs.
bool opener_may_open(const std::string& url);

class OpenerPlugin : public Plugin {
 public:
  using Launcher = std::function<Status(const std::string& url)>;
  OpenerPlugin();
  std::string name() const override { return "opener"; }
  std::string page_script() const override;
  bool command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) override;
  Status open_url(const std::string& url);
  void set_launcher(Launcher l) { launcher_ = std::move(l); }  // tests

 private:
  Launcher launcher_;
};

// Saves and restores window geometry in ".window-state.json".
class WindowStatePlugin : public Plugin {
 public:
  explicit WindowStatePlugin(std::set<std::string> deny) : deny_(std::move(deny)) {}
  std::string name() const override { return "window-state"; }
  bool command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) override;
  void on_window_created(App&, Window&) override;
  void on_window_closing(App&, Window&) override;
  void on_exit(App&) override;
  // Whether a saved "visible" may show a window at restore (a hidden start says no).
  void set_may_show(std::function<bool()> fn) { may_show_ = std::move(fn); }
  std::string file_path(const App& app) const;
  Status save(App& app);

 private:
  struct Saved {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false, visible = false, decorated = true, fullscreen = false;
    bool have_pos = false;
  };
  void track(Window& w);
  Json load(const App& app) const;
  std::set<std::string> deny_;
  std::function<bool()> may_show_;
  std::map<std::string, Saved> live_;
};

// Desktop-entry Exec quoting of one argument (double quotes, escapes, "%%").
std::string desktop_exec_quote(const std::string& arg);

}  // namespace orv::fw
