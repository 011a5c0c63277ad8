// Our webview-application layer: one GtkApplication, labelled windows that each hold a
// WebKit view, the embedded-asset scheme, page commands with asynchronous JSON replies,
// events to windows and an ordered list of plugins.
// Everything here runs on the GLib main loop's thread, except App::dispatch and
// App::emit_to, which any thread may call. App outlives its windows and plugins.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/appearance.h"
#include "framework/assets.h"
#include "framework/status.h"
#include "framework/tray.h"

namespace orv::fw {

using Json = nlohmann::json;

class App;
class Window;

// The answer to one page command. Exactly one of resolve/reject takes effect; later calls
// and a reply dropped unanswered are harmless (a dropped one rejects "no answer").
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Reply from_script(WebKitScriptMessageReply* reply, JSCContext* ctx);
  void resolve(Json value) const;
  void reject(Json error) const;  // a text or an error object, as the page will see it
  bool answered() const;

 private:
  std::shared_ptr<State> s_;
};

using CommandHandler =
    std::function<void(App&, Window&, const std::string& command, const Json& args, Reply)>;

enum class WindowEventKind { Resized, CloseRequested, Destroyed, Focus };

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;  // set by a CloseRequested handler to keep the window
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowOptions {
  std::string label;
  std::string url;  // "orv://localhost/index.html" or a remote http(s) address
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  std::optional<GdkRGBA> background;
  // Asked before every navigation; false refuses it.
  std::function<bool(const std::string& url)> navigation;
  // Told each address the top frame goes to (a new page, a redirect), before it loads;
  // frames inside the page are not reported.
  std::function<void(const std::string& url)> top_navigation;
  // Asked when the page wants a new window; no window is ever opened for it. A script's
  // window.open() asks only for what the page's own links could open outside.
  std::function<void(const std::string& url)> new_window;
  // Whether the page may send commands (only the program's own pages ever can).
  bool commands = false;
  // Whether the program's own pages may show here. A window for remote pages says no: its
  // navigations to them, in any frame, are refused, and its requests for them fail.
  bool own_pages = true;
  // The window maps only once its page has been drawn: until its first show the view renders
  // in an offscreen window, so the first frame on screen already holds the page.
  bool paint_before_show = false;
  // With paint_before_show: render offscreen from the start (false: from the first show, for
  // a window that may stay hidden for long).
  bool paint_at_once = true;
};

class Window {
 public:
  ~Window();
  const std::string& label() const { return label_; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }

  void show();
  void hide();
  void focus();
  void minimize();
  void unminimize();
  void toggle_maximize();
  void request_close();  // like the desktop's close button: raises CloseRequested
  void destroy();
  void start_dragging();
  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_fullscreen() const;
  bool is_decorated() const;
  Rect outer_rect() const;
  void set_size(int width, int height);
  void move(int x, int y);
  void center();
  std::optional<Rect> work_area() const;  // of the monitor the window is on, else the primary

  void on_event(std::function<void(Window&, WindowEvent&)> fn) {
    handlers_.push_back(std::move(fn));
  }
  void emit(const std::string& event, const Json& payload);
  void load(const std::string& url);
  void eval(const std::string& script);

 private:
  friend class App;
  Window(App& app, const WindowOptions& o);
  void raise(WindowEvent& ev);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                            gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_resource(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
  static void on_sent(WebKitWebResource*, WebKitURIRequest*, SoupMessage*, gpointer view);
  void report_top(const char* uri);
  static gboolean on_stage_tick(gpointer self);
  void stage();
  void reveal();
  // Ends the offscreen stage; the view goes back into the window first when view_back.
  void drop_stage(bool view_back);
  bool view_painted() const;
  void hold_picture();
  void release_picture();
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);

  App& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WindowOptions opts_;
  std::vector<std::function<void(Window&, WindowEvent&)>> handlers_;
  int last_w_ = 0, last_h_ = 0;
  int pending_w_ = 0, pending_h_ = 0;  // a size asked for before the first map
  GdkEventButton last_press_{};
  bool have_press_ = false;
  bool destroyed_ = false;
  std::string key_;  // known only to the top frame's page API; other frames cannot command
  std::string last_top_uri_;
  GtkWidget* stage_ = nullptr;  // the offscreen window the view renders in before its first show
  guint stage_tick_ = 0;
  gint64 reveal_deadline_ = 0;
  bool want_show_ = false, want_focus_ = false, want_unminimize_ = false;
  bool ever_shown_ = false;
  // The page's last offscreen picture, what the X server fills the window with when it maps,
  // until the window's first paint.
  cairo_pattern_t* held_picture_ = nullptr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Script placed in every commanding page before its own code.
  virtual std::string page_script() const { return {}; }
  // Commands "plugin:<name>|<command>"; return false when not one of this plugin's.
  virtual bool command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) {
    return false;
  }
  virtual void on_ready(App&) {}  // after set-up, main loop running
  // Primary instance start (remote=false) and every later start (remote=true).
  virtual void on_command_line(App&, const std::vector<std::string>& args, const std::string& cwd,
                               bool remote) {}
  virtual void on_window_created(App&, Window&) {}
  virtual void on_window_closing(App&, Window&) {}
  virtual void on_exit(App&) {}
};

// The framework commands ("window|...", "plugin:<name>|...") that the program's own pages in
// the window with this label may send. A window without one may send none of them; the
// program's own commands are outside this list.
struct Capability {
  std::string window;
  std::set<std::string> commands;
};

struct AppConfig {
  std::string identifier;  // "com.orvantide.vpn"; also the D-Bus name
  std::string product_name;
  std::string version;
  const AssetTable* assets = nullptr;
  bool unique = true;  // single instance over D-Bus
  std::vector<Capability> capabilities;
  // Development builds only: pages under this origin ("http://localhost:5174") count as the
  // program's own, and the inspector is on.
  std::string dev_origin;
};

// Why a command was refused; the page's call fails with this text.
std::string not_allowed_error(const std::string& cmd, const std::string& window);

inline constexpr const char* kScheme = "orv";
inline constexpr const char* kSchemeHost = "orv.localhost";
inline constexpr const char* kIpcHost = "ipc.localhost";
std::string page_url(const std::string& path);  // "orv://localhost" + path

class App {
 public:
  explicit App(AppConfig cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return cfg_; }
  // Whether url is one of the program's own pages (the embedded scheme, or the development
  // origin in development builds).
  bool own_page(const std::string& url) const;

  // Build-time registration, before run().
  template <class P>
  P& add_plugin(std::unique_ptr<P> p) {
    P& ref = *p;
    plugins_.push_back(std::move(p));
    return ref;
  }
  template <class P>
  P* plugin() {
    for (auto& p : plugins_)
      if (auto* q = dynamic_cast<P*>(p.get())) return q;
    return nullptr;
  }
  void on_command(const std::string& name, CommandHandler h) { commands_[name] = std::move(h); }
  void on_setup(std::function<Status(App&)> fn) { setup_ = std::move(fn); }
  void on_window_event(std::function<void(Window&, WindowEvent&)> fn) {
    window_events_ = std::move(fn);
  }

  // Runs the main loop; returns the exit code or fails when the set-up fails.
  int run(int argc, char** argv, std::string* error);
  void exit(int code);
  // Ends the main loop asking for the program to start again: the process entry then runs
  // restart_command() in place of this process, once the bus name is let go.
  Status restart();
  bool restart_requested() const { return restart_; }
  std::vector<std::string> restart_command() const;  // executable (APPIMAGE when set), args

  Window* create_window(const WindowOptions& o, std::string* error);
  Window* window(const std::string& label);

  // Thread-safe: runs fn on the main loop.
  void dispatch(std::function<void()> fn);
  // Thread-safe: sends a named event to every window with the label.
  void emit_to(const std::string& label, const std::string& event, Json payload);

  // Tray icons by identifier; the registry has its own lock (taken after any caller's).
  void add_tray(std::unique_ptr<TrayIcon> t);
  template <class F>
  bool with_tray(const std::string& id, F&& fn) {
    std::lock_guard<std::mutex> lock(tray_mu_);
    for (auto& t : trays_)
      if (t->id() == id) return fn(*t), true;
    return false;
  }
  std::string runtime_dir() const;

  GtkApplication* gtk() const { return gapp_; }
  const Appearance& appearance() const { return appearance_; }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  std::string page_scripts() const;
  // Where the running program's executable lies (APPIMAGE wins when set).
  static std::string executable_path();
  // The per-user folders named by the identifier, not by the executable's name, so a renamed
  // or linked launcher finds the same files.
  std::string data_dir() const;
  std::string cache_dir() const;
  std::string config_dir() const;

 private:
  friend class Window;
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static void on_scheme(WebKitURISchemeRequest*, gpointer self);
  void run_command(Window& w, const std::string& cmd, const Json& args, Reply r);
  bool granted(const Window& w, const std::string& cmd) const;
  void forget(Window* w);
  WebKitWebContext* context();

  AppConfig cfg_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, CommandHandler> commands_;
  std::function<Status(App&)> setup_;
  std::function<void(Window&, WindowEvent&)> window_events_;
  std::vector<std::unique_ptr<Window>> windows_;
  bool started_ = false;
  bool held_ = false;
  bool exiting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string setup_error_;
  std::vector<std::string> args_;
  bool restart_ = false;
  int exit_code_ = 0;
  GMainContext* main_ = nullptr;
  Appearance appearance_;
  std::mutex tray_mu_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;  // guarded by tray_mu_
};

}  // namespace orv::fw
