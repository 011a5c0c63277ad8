/*
 * Serves a GTK application whose windows show web pages from an in-program asset store over a
 * custom URI scheme, and routes page commands to window actions, plugins or registered handlers.
 * App owns the GApplication, the shared WebKit context, the windows, trays and plugins, and
 * funnels cross-thread work through dispatch() onto the default main context. Start-up happens in
 * the first local command line (appearance, hold, setup, plugin on_ready), and exit() or shutdown
 * runs each plugin's on_exit once. Reply wraps a pending script message so that each page call
 * gets exactly one JSON envelope, or none while restarting.
 */
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "framework/framework.h"
#include "framework/page_scripts.h"

namespace orv::fw {

namespace {
// Set once the program is ending for its restart: the page goes with it, so a call still
// waiting (the install that caused the restart) gets no answer rather than a failure.
std::atomic<bool> restarting{false};
}  // namespace

// Shared by every copy of a Reply, so the answer goes out when the last copy is dropped if no one
// answered it earlier.
struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* ctx = nullptr;
  bool answered = false;

  // Answers at most once; later resolve or reject calls are ignored. Invalid UTF-8 in the envelope
  // is replaced rather than throwing, and the page receives the JSON as one string.
  void send(const Json& envelope) {
    if (answered) return;
    answered = true;
    std::string text = envelope.dump(-1, ' ', true, Json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  ~State() {
    // The reply and context references are kept here on purpose, so the page gets no error while
    // the process is about to be replaced.
    if (!answered && restarting.load()) {
      // Letting go of the reply would answer it with an error; it stays until the exec.
      return;
    }
    if (!answered) send({{"ok", false}, {"error", "the command was dropped without an answer"}});
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
};

Reply Reply::from_script(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // Takes its own references to the reply and context; the destructor releases them.
  auto state = std::make_shared<State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->ctx = JSC_CONTEXT(g_object_ref(ctx));
  return Reply(state);
}

void Reply::resolve(Json value) const { s_->send({{"ok", true}, {"value", std::move(value)}}); }
void Reply::reject(Json error) const { s_->send({{"ok", false}, {"error", std::move(error)}}); }
bool Reply::answered() const { return s_->answered; }

std::string page_url(const std::string& path) {
  return std::string(kScheme) + "://localhost" + path;
}

// When unique, a second launch hands its command line to the running instance, which sees it as
// remote in on_command_line.
App::App(AppConfig cfg) : cfg_(std::move(cfg)) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!cfg_.unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  gapp_ = gtk_application_new(cfg_.identifier.c_str(), flags);
  g_signal_connect(gapp_, "command-line", G_CALLBACK(&App::on_command_line), this);
  g_signal_connect(gapp_, "shutdown", G_CALLBACK(&App::on_shutdown), this);
  // dispatch() queues work onto this context, so it is captured once at construction.
  main_ = g_main_context_ref(g_main_context_default());
}

App::~App() {
  *alive_ = false;
  trays_.clear();
  windows_.clear();
  plugins_.clear();
  if (context_) g_object_unref(context_);
  g_object_unref(gapp_);
  g_main_context_unref(main_);
}

std::string App::executable_path() {
  // Inside an AppImage the mounted binary is temporary, so the image file named by APPIMAGE is
  // what a restart must run.
  if (const char* a = std::getenv("APPIMAGE"); a && *a) return a;
  char buf[PATH_MAX];
  // readlink does not add a terminating NUL; the length n is used instead, with one byte kept in
  // reserve.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A package upgrade replaces the file while it runs; the new one is at the same path.
  const std::string deleted = " (deleted)";
  // For example "/opt/app/bin/run (deleted)" becomes "/opt/app/bin/run".
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

std::string App::data_dir() const {
  // For example a data dir of "~/.local/share" and identifier "com.example.Notes" give
  // "~/.local/share/com.example.Notes"; the other three folders follow the same pattern.
  return std::string(g_get_user_data_dir()) + "/" + cfg_.identifier;
}
std::string App::cache_dir() const {
  return std::string(g_get_user_cache_dir()) + "/" + cfg_.identifier;
}
std::string App::config_dir() const {
  return std::string(g_get_user_config_dir()) + "/" + cfg_.identifier;
}

std::string App::runtime_dir() const {
  return std::string(g_get_user_runtime_dir()) + "/" + cfg_.identifier;
}

void App::add_tray(std::unique_ptr<TrayIcon> t) {
  // trays_ is guarded by tray_mu_ here, so a tray can be added from another thread.
  std::lock_guard<std::mutex> lock(tray_mu_);
  trays_.push_back(std::move(t));
}

std::string App::page_scripts() const {
  // The base page API comes first, then each plugin's non-empty script in plugin order, separated
  // by newlines.
  std::string s = kPageApiScript;
  for (const auto& p : plugins_) {
    std::string ps = p->page_script();
    if (!ps.empty()) s += "\n" + ps;
  }
  return s;
}

Status App::restart() {
  // Checked first so that a failed restart leaves the program running.
  if (executable_path().empty()) return Status::Fail("the program's path is unknown");
  restart_ = true;
  // From here on, pending replies are held unanswered instead of failing (see ~State).
  restarting.store(true);
  exit(0);
  // exit() only queues the quit, so the caller still gets Ok.
  return Status::Ok();
}

std::vector<std::string> App::restart_command() const {
  // argv[0] is replaced by the resolved executable and the remaining arguments are kept as given.
  std::vector<std::string> argv{executable_path()};
  for (size_t i = 1; i < args_.size(); ++i) argv.push_back(args_[i]);
  return argv;
}

int App::run(int argc, char** argv, std::string* error) {
  // Stored before running, since restart_command() reads them later.
  args_.assign(argv, argv + argc);
  int rc = g_application_run(G_APPLICATION(gapp_), argc, argv);
  // A setup failure wins over any GApplication status and is reported through error.
  if (!setup_error_.empty()) {
    if (error) *error = setup_error_;
    return 1;
  }
  return rc != 0 ? rc : exit_code_;
}

void App::exit(int code) {
  // Queued on the main context so that any thread may call it; the exiting_ check makes repeated
  // calls harmless.
  dispatch([this, code] {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    for (auto& p : plugins_) p->on_exit(*this);
    // Drops the hold taken at start-up, otherwise the application would stay alive.
    if (held_) {
      held_ = false;
      g_application_release(G_APPLICATION(gapp_));
    }
    g_application_quit(G_APPLICATION(gapp_));
  });
}

int App::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  auto* app = static_cast<App*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  bool remote = g_application_command_line_get_is_remote(cl);
  if (!remote && app->started_) remote = true;  // a second local start of the same process
  // Plugins see every command line, remote ones included, before the start-up steps below.
  for (auto& p : app->plugins_) p->on_command_line(*app, args, cwd ? cwd : "", remote);
  if (remote) return 0;

  // Only the first local command line gets past this point and starts the program.
  app->started_ = true;
  app->appearance_.start(g_application_get_dbus_connection(G_APPLICATION(app->gapp_)));
  g_application_hold(G_APPLICATION(app->gapp_));
  app->held_ = true;
  if (app->setup_) {
    Status st = app->setup_(*app);
    if (!st.ok()) {
      // An empty message is replaced so that run() still has something to report.
      app->setup_error_ = st.message().empty() ? "set-up failed" : st.message();
      app->exit(1);
      // on_ready is skipped for every plugin when setup fails.
      return 1;
    }
  }
  for (auto& p : app->plugins_) p->on_ready(*app);
  return 0;
}

void App::on_shutdown(GApplication*, gpointer self) {
  auto* app = static_cast<App*>(self);
  // Whichever comes first, exit() or shutdown, runs the plugins' on_exit; the other finds exiting_
  // set.
  if (!app->exiting_) {
    app->exiting_ = true;
    for (auto& p : app->plugins_) p->on_exit(*app);
  }
}

void App::dispatch(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::weak_ptr<bool> alive;
  };
  // The Job holds only a weak reference to alive_, so a job that outlives the App runs nothing.
  auto* job = new Job{std::move(fn), alive_};
  // GLib runs the function at once when the calling thread owns main_, otherwise later from that
  // context; the destroy notify frees the Job in both cases.
  g_main_context_invoke_full(
      main_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (auto a = j->alive.lock(); a && *a) j->fn();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
}

void App::emit_to(const std::string& label, const std::string& event, Json payload) {
  // The label, event and payload are copied into the job because it may run after the caller
  // returns.
  dispatch([this, label, event, payload = std::move(payload)] {
    for (auto& w : windows_)
      if (!w->destroyed_ && w->label() == label) w->emit(event, payload);
  });
}

Window* App::window(const std::string& label) {
  // Windows marked destroyed stay in windows_ until forget() runs and are skipped here.
  for (auto& w : windows_)
    if (!w->destroyed_ && w->label() == label) return w.get();
  return nullptr;
}

void App::forget(Window* w) {
  // Erases on the main context, which destroys the Window; a pointer not found changes nothing.
  dispatch([this, w] {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == w) {
        windows_.erase(it);
        return;
      }
    }
  });
}

WebKitWebContext* App::context() {
  // Built lazily, once; create_window() calls this before constructing any window.
  if (context_) return context_;
  // A context of our own: the scheme handler points at this App, not at a process-wide one.
  // Storage lives under the identifier's folders, whatever the executable is called.
  std::string data = data_dir() + "/webview", cache = cache_dir() + "/webview";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(dm);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(dm);
  std::string cookie_file = data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(context_, kScheme, &App::on_scheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  // Marking the scheme secure and CORS-enabled makes its pages secure contexts that are allowed to
  // make cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  return context_;
}

namespace {

void finish_scheme(WebKitURISchemeRequest* req, int status, const std::string& mime, GBytes* body) {
  // The body is served from memory with its exact length; the headers below repeat the type and
  // length for the page.
  GInputStream* in = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  std::string len = std::to_string(g_bytes_get_size(body));
  soup_message_headers_replace(h, "Content-Length", len.c_str());
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
  // Only the program's own pages may frame them: a remote page around them would see what
  // the front end shows.
  soup_message_headers_replace(h, "Content-Security-Policy", "frame-ancestors 'self'");
  soup_message_headers_replace(h, "X-Frame-Options", "SAMEORIGIN");
  // The response and stream references are dropped after finishing, because WebKit keeps what it
  // needs.
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

// The web view keeps frame rules only of web responses, not of the program's scheme, so
// the header's rule is kept here: one of the program's pages shows only in a window whose
// top page is the program's own, and only in a frame of one of its own pages.
bool framed_by_another(const App& app, WebKitURISchemeRequest* req) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  const char* top = view ? webkit_web_view_get_uri(view) : nullptr;
  // A missing view or top URL counts as framed, so it is refused.
  if (!top || !app.own_page(top)) return true;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* from = h ? soup_message_headers_get_one(h, "Referer") : nullptr;
  // An empty or missing Referer is allowed; only a Referer outside the program's pages refuses the
  // load.
  return from && *from && !app.own_page(from);
}

// Only a dot in the last path segment counts: "/assets/app.js" is true, while "/v1.2/login" and
// "/login" are false.
bool has_extension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

}  // namespace

void App::on_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* app = static_cast<App*>(self);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // Windows opened without own_pages never receive the program's pages, whatever the path.
  for (auto& w : app->windows_) {
    if (w->view() == view && !w->opts_.own_pages) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "the program's pages do not show in this window");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
  }
  std::string path =
      webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  if (path.empty() || path == "/") path = "/index.html";
  const AssetEntry* e = app->cfg_.assets ? app->cfg_.assets->find(path) : nullptr;
  // The page routes paths like "/login" itself; a missing file with an extension is a 404.
  if (!e && app->cfg_.assets && !has_extension(path)) e = app->cfg_.assets->find("/index.html");
  // The frame check covers the index fallback too, because it is HTML.
  if (e && g_str_has_prefix(e->mime, "text/html") && framed_by_another(*app, req)) {
    const std::string text = "refused: framed by another site";
    GBytes* b = g_bytes_new(text.data(), text.size());
    finish_scheme(req, 403, "text/plain", b);
    g_bytes_unref(b);
    return;
  }
  std::optional<std::string> data;
  if (e) data = app->cfg_.assets->unpack(*e);
  // An entry that will not unpack is a 500, and no entry at all is a 404.
  if (!data) {
    std::string text = e ? "damaged asset" : "not found";
    GBytes* b = g_bytes_new(text.data(), text.size());
    finish_scheme(req, e ? 500 : 404, "text/plain", b);
    g_bytes_unref(b);
    return;
  }
  // The unpacked data moves onto the heap and is freed by the GBytes, so the body is not copied
  // again.
  auto* owned = new std::string(std::move(*data));
  GBytes* b = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  finish_scheme(req, 200, e->mime, b);
  g_bytes_unref(b);
}

Window* App::create_window(const WindowOptions& o, std::string* error) {
  // Only live windows count, so a label can be reused once its window is destroyed.
  if (window(o.label)) {
    if (error) *error = "a window labelled " + o.label + " already exists";
    return nullptr;
  }
  context();
  std::unique_ptr<Window> w(new Window(*this, o));
  Window* raw = w.get();
  windows_.push_back(std::move(w));
  // Plugins see the new window before it is first shown.
  for (auto& p : plugins_) p->on_window_created(*this, *raw);
  if (o.visible) raw->show();
  return raw;
}

namespace {

// Action commands resolve null, queries resolve a bool, and an unknown name returns false without
// answering so that the caller can reject.
bool handle_window_command(Window& w, const std::string& c, Reply& r) {
  if (c == "show")
    w.show();
  else if (c == "hide")
    w.hide();
  else if (c == "set_focus")
    w.focus();
  else if (c == "minimize")
    w.minimize();
  else if (c == "unminimize")
    w.unminimize();
  else if (c == "toggle_maximize")
    w.toggle_maximize();
  else if (c == "close")
    w.request_close();
  else if (c == "start_dragging")
    w.start_dragging();
  else if (c == "is_visible")
    return r.resolve(w.is_visible()), true;
  else if (c == "is_maximized")
    return r.resolve(w.is_maximized()), true;
  else if (c == "is_minimized")
    return r.resolve(w.is_minimized()), true;
  else if (c == "is_fullscreen")
    return r.resolve(w.is_fullscreen()), true;
  else if (c == "is_decorated")
    return r.resolve(w.is_decorated()), true;
  else
    return false;
  r.resolve(nullptr);
  return true;
}

}  // namespace

std::string not_allowed_error(const std::string& cmd, const std::string& window) {
  return cmd + " not allowed on window \"" + window + "\"";
}

bool App::own_page(const std::string& url) const {
  gchar* s = g_uri_parse_scheme(url.c_str());
  bool own = s && std::string(s) == kScheme;
  g_free(s);
  if (own) return true;
  const std::string& dev = cfg_.dev_origin;
  return !dev.empty() && url.size() > dev.size() && url.compare(0, dev.size(), dev) == 0 &&
         url[dev.size()] == '/';
}

bool App::granted(const Window& w, const std::string& cmd) const {
  // The first capability entry whose window label matches decides; later entries for the same
  // label are ignored, and having none denies.
  for (const auto& c : cfg_.capabilities)
    if (c.window == w.label()) return c.commands.count(cmd) > 0;
  return false;
}

void App::run_command(Window& w, const std::string& cmd, const Json& args, Reply r) {
  // Only window and plugin commands are checked against capabilities; handlers in commands_ are
  // reached without this check.
  bool framework = cmd.rfind("window|", 0) == 0 || cmd.rfind("plugin:", 0) == 0;
  if (framework && !granted(w, cmd)) {
    r.reject(not_allowed_error(cmd, w.label()));
    return;
  }
  if (cmd.rfind("window|", 0) == 0) {
    if (!handle_window_command(w, cmd.substr(7), r)) r.reject("command " + cmd + " not found");
    return;
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    auto bar = cmd.find('|');
    // "plugin:fs|read" gives name "fs" and sub "read", while "plugin:fs" gives name "fs" and an
    // empty sub.
    std::string name = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string sub = bar == std::string::npos ? "" : cmd.substr(bar + 1);
    for (auto& p : plugins_) {
      // Plugins with the same name are tried in order until one claims the command.
      if (p->name() == name && p->command(*this, w, sub, args, r)) return;
    }
    r.reject("command " + cmd + " not found");
    return;
  }
  auto it = commands_.find(cmd);
  if (it == commands_.end()) {
    r.reject("command " + cmd + " not found");
    return;
  }
  it->second(*this, w, cmd, args, std::move(r));
}

}  // namespace orv::fw
