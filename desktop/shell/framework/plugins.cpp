/*
 * Implements the built-in plugins that reach outside the web view: forwarding later starts to the
 * running instance, handling and registering deep-link schemes, autostart entries, opening outside
 * links, and saving window geometry. Desktop entries go through write_file, which creates missing
 * folders, and every executable path and argument in them passes through desktop_exec_quote.
 * SingleInstancePlugin hands later starts' arguments to DeepLinkPlugin::handle_args, which tells
 * its listeners with a JSON array holding the normalized link. WindowStatePlugin keeps a snapshot
 * per label, refreshed on resize and close, and merges it into the saved file so that labels not
 * seen in this run keep their entries.
 */
#include "framework/plugins.h"

#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>

#include "framework/page_scripts.h"

namespace orv::fw {

namespace {

std::string config_dir() { return g_get_user_config_dir(); }

Status write_file(const std::string& path, const std::string& text) {
  gchar* dir = g_path_get_dirname(path.c_str());
  // A missing folder is created readable by the owner only; an existing one is left as it is.
  int rc = g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  if (rc != 0) return Status::Fail(std::string("cannot create the folder of ") + path);
  GError* err = nullptr;
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &err)) {
    std::string m = err->message;
    g_error_free(err);
    return Status::Fail(m);
  }
  return Status::Ok();
}

std::string lower_scheme(const std::string& url) {
  gchar* s = g_uri_parse_scheme(url.c_str());
  // No valid scheme gives an empty string, which every caller refuses.
  if (!s) return {};
  std::string out = s;
  g_free(s);
  return out;
}

}  // namespace

// For example, the argument a"b is written as "a\\"b"; key-file unescaping turns that into a\"b,
// and Exec parsing turns it into a"b. A backslash goes in as four for the same reason. Line breaks
// become spaces because an entry value must stay on one line.
std::string desktop_exec_quote(const std::string& arg) {
  // Exec rules first (backslash-escape " ` $ \ inside double quotes), then the key file's
  // own escaping of backslashes, then field codes.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// ---- single instance ----

void SingleInstancePlugin::on_command_line(App& app, const std::vector<std::string>& args,
                                           const std::string& cwd, bool remote) {
  // The first start is not forwarded; DeepLinkPlugin's own on_command_line takes its link.
  if (!remote) return;
  if (deep_link_) {
    if (auto* dl = app.plugin<DeepLinkPlugin>()) dl->handle_args(args);
  }
  if (cb_) cb_(app, args, cwd);
}

// ---- deep link ----

bool DeepLinkPlugin::is_registered_url(const std::string& url) const {
  std::string s = lower_scheme(url);
  // Schemes compare without regard to case.
  if (s.empty()) return false;
  for (const auto& k : schemes_)
    if (g_ascii_strcasecmp(k.c_str(), s.c_str()) == 0) return true;
  return false;
}

void DeepLinkPlugin::on_command_line(App&, const std::vector<std::string>& args, const std::string&,
                                     bool remote) {
  // The first start's link is kept for "get current"; later ones arrive through the
  // single-instance plugin.
  if (remote || args.size() != 2 || !is_registered_url(args[1])) return;
  // Parsing and rebuilding hands pages a normalized link; a link that does not parse is ignored.
  GUri* u = g_uri_parse(args[1].c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!u) return;
  gchar* norm = g_uri_to_string(u);
  current_ = std::vector<std::string>{norm};
  g_free(norm);
  g_uri_unref(u);
}

void DeepLinkPlugin::handle_args(const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_registered_url(args[1])) return;
  GUri* u = g_uri_parse(args[1].c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!u) return;
  gchar* norm = g_uri_to_string(u);
  std::string url = norm;
  g_free(norm);
  g_uri_unref(u);
  current_ = std::vector<std::string>{url};
  std::string payload = Json::array({url}).dump();
  for (auto& l : listeners_) l(payload);
}

bool DeepLinkPlugin::command(App&, Window&, const std::string& cmd, const Json&, Reply& r) {
  if (cmd != "get_current") return false;
  if (current_) {
    // Answers an array with one link, or null when no link has arrived.
    r.resolve(*current_);
  } else {
    r.resolve(nullptr);
  }
  return true;
}

Status DeepLinkPlugin::register_all(const std::string& product_name, const std::string& exe) {
  if (exe.empty()) return Status::Fail("the program's path is unknown");
  std::string mimes;
  for (const auto& s : schemes_) mimes += "x-scheme-handler/" + s + ";";
  // NoDisplay keeps the handler entry out of menus; %u makes the desktop pass the link as the one
  // argument that handle_args expects.
  std::string text = "[Desktop Entry]\nType=Application\nName=" + product_name +
                     "\nExec=" + desktop_exec_quote(exe) + " %u\nTerminal=false\nNoDisplay=true\n" +
                     "MimeType=" + mimes + "\n";
  std::string path =
      std::string(g_get_user_data_dir()) + "/applications/orvantide-vpn-handler.desktop";
  if (Status st = write_file(path, text); !st.ok()) return st;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (!info) return Status::Fail("the desktop entry " + path + " does not load");
  Status result = Status::Ok();
  // Every scheme is tried even after one fails; the result carries the message of the last
  // failure.
  for (const auto& s : schemes_) {
    GError* err = nullptr;
    std::string type = "x-scheme-handler/" + s;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &err)) {
      result = Status::Fail(err->message);
      g_error_free(err);
    }
  }
  g_object_unref(info);
  return result;
}

// ---- autostart ----

std::string AutostartPlugin::entry_path() const {
  // The file's presence alone is the enabled state that is_enabled reports.
  return config_dir() + "/autostart/orvantide-vpn.desktop";
}

Status AutostartPlugin::enable() {
  std::string exec = desktop_exec_quote(App::executable_path());
  // Each argument is quoted on its own and joined with spaces.
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + product_ +
                     "\nComment=" + product_ + " startup script\nExec=" + exec +
                     "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_file(entry_path(), text);
}

Status AutostartPlugin::disable() {
  std::string p = entry_path();
  // A file that is already missing counts as disabled.
  if (g_unlink(p.c_str()) != 0 && errno != ENOENT) return Status::Fail(g_strerror(errno));
  return Status::Ok();
}

bool AutostartPlugin::is_enabled() const {
  return g_file_test(entry_path().c_str(), G_FILE_TEST_EXISTS);
}

bool AutostartPlugin::command(App&, Window&, const std::string& cmd, const Json&, Reply& r) {
  if (cmd == "enable" || cmd == "disable") {
    Status st = cmd == "enable" ? enable() : disable();
    if (st.ok()) {
      r.resolve(nullptr);
    } else {
      r.reject(st.message());
    }
    return true;
  }
  if (cmd == "is_enabled") {
    r.resolve(is_enabled());
    return true;
  }
  return false;
}

// ---- opener ----

bool opener_may_open(const std::string& url) {
  std::string s = lower_scheme(url);
  return s == "mailto" || s == "tel" ||
         ((s == "http" || s == "https") && url.find("://") == s.size());
}

OpenerPlugin::OpenerPlugin() {
  launcher_ = [](const std::string& url) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string m = err ? err->message : "cannot open " + url;
      if (err) g_error_free(err);
      return Status::Fail(m);
    }
    return Status::Ok();
  };
}

std::string OpenerPlugin::page_script() const { return kOpenerPageScript; }

Status OpenerPlugin::open_url(const std::string& url) { return launcher_(url); }

bool OpenerPlugin::command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) {
  if (cmd != "open_url") return false;
  // The argument's shape is checked before the URL's scheme.
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
    r.reject("invalid args for command open_url: url is required");
    return true;
  }
  std::string url = args["url"].get<std::string>();
  if (!opener_may_open(url)) {
    r.reject("not allowed to open " + url);
    return true;
  }
  Status st = open_url(url);
  if (st.ok()) {
    r.resolve(nullptr);
  } else {
    r.reject(st.message());
  }
  return true;
}

// ---- window state ----

std::string WindowStatePlugin::file_path(const App& app) const {
  return config_dir() + "/" + app.config().identifier + "/.window-state.json";
}

Json WindowStatePlugin::load(const App& app) const {
  gchar* text = nullptr;
  gsize len = 0;
  // A missing or unreadable file gives an empty object, and so does bad JSON, since the parse
  // without exceptions yields a value that is not an object.
  if (!g_file_get_contents(file_path(app).c_str(), &text, &len, nullptr)) return Json::object();
  Json j = Json::parse(std::string(text, len), nullptr, false);
  g_free(text);
  return j.is_object() ? j : Json::object();
}

void WindowStatePlugin::track(Window& w) {
  Saved& s = live_[w.label()];
  s.maximized = w.is_maximized();
  s.fullscreen = w.is_fullscreen();
  s.visible = w.is_visible();
  s.decorated = w.is_decorated();
  // Size is recorded only in the normal state, so a maximized window restores to its earlier
  // normal size; position is recorded only while the window is visible.
  if (!s.maximized && !s.fullscreen && !w.is_minimized()) {
    gtk_window_get_size(w.gtk(), &s.width, &s.height);
    if (w.is_visible()) {
      gtk_window_get_position(w.gtk(), &s.x, &s.y);
      s.have_pos = true;
    }
  }
}

void WindowStatePlugin::on_window_created(App& app, Window& w) {
  // Denied labels are neither restored nor saved.
  if (deny_.count(w.label())) return;
  Json all = load(app);
  if (all.contains(w.label()) && all[w.label()].is_object()) {
    const Json& j = all[w.label()];
    auto num = [&](const char* k) -> std::optional<int> {
      if (j.contains(k) && j[k].is_number_integer()) return j[k].get<int>();
      return std::nullopt;
    };
    auto flag = [&](const char* k) {
      return j.contains(k) && j[k].is_boolean() && j[k].get<bool>();
    };
    // Decoration, size and position are set before maximize or fullscreen and before showing, so
    // the normal geometry is in place first.
    if (j.contains("decorated") && j["decorated"].is_boolean())
      gtk_window_set_decorated(w.gtk(), j["decorated"].get<bool>());
    auto width = num("width"), height = num("height");
    // Size needs both dimensions to be positive, and position needs both coordinates.
    if (width && height && *width > 0 && *height > 0) {
      w.set_size(*width, *height);
    }
    auto x = num("x"), y = num("y");
    if (x && y) w.move(*x, *y);
    if (flag("maximized")) gtk_window_maximize(w.gtk());
    if (flag("fullscreen")) gtk_window_fullscreen(w.gtk());
    // A window saved as visible is shown only when may_show_ is unset or agrees.
    if (flag("visible") && (!may_show_ || may_show_())) w.show();
  }
  // A snapshot is taken even without a saved entry, so the first close has something to write.
  track(w);
  w.on_event([this](Window& win, WindowEvent& ev) {
    if (ev.kind == WindowEventKind::Resized) track(win);
  });
}

void WindowStatePlugin::on_window_closing(App& app, Window& w) {
  if (deny_.count(w.label())) return;
  track(w);
  (void)save(app);
}

// Failures on exit are ignored.
void WindowStatePlugin::on_exit(App& app) { (void)save(app); }

Status WindowStatePlugin::save(App& app) {
  // Starting from the file on disk keeps the entries of labels not open in this run.
  Json all = load(app);
  for (auto& [label, s] : live_) {
    if (deny_.count(label)) continue;
    // Open windows are read again; closed ones keep the snapshot taken when they closed.
    if (Window* w = app.window(label)) track(*w);
    Json j = {{"width", s.width},     {"height", s.height},       {"maximized", s.maximized},
              {"visible", s.visible}, {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    // x and y are written only once a position has been read, so a restore without them leaves
    // placement to the window.
    if (s.have_pos) {
      j["x"] = s.x;
      j["y"] = s.y;
    }
    all[label] = j;
  }
  return write_file(file_path(app), all.dump(2));
}

bool WindowStatePlugin::command(App& app, Window&, const std::string& cmd, const Json&, Reply& r) {
  if (cmd == "filename") {
    // Answers the bare file name, not its full path.
    r.resolve(".window-state.json");
    return true;
  }
  if (cmd == "save_window_state") {
    Status st = save(app);
    if (st.ok()) {
      r.resolve(nullptr);
    } else {
      r.reject(st.message());
    }
    return true;
  }
  return false;
}

}  // namespace orv::fw
