/*
 * Builds and runs the desktop program: it reads start flags, lets the main window open only local
 * or built-in addresses, and wires the framework application's plugins, the bridge's host hooks,
 * the engine client, updates and identity into one Program. The constructor fills BridgeHost with
 * lambdas over this, then makes the bridge and registers plugin_call, so every page call goes
 * through PluginBridge to these hooks. setup_app runs later, from the framework's set-up callback,
 * and starts the engine, the update check, the hidden main window, the tray and deep links. The
 * run function drives the whole life and can re-exec the program for a restart.
 */
#include "src/lib/program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/http.h"
#include "src/tray/tray.h"

const orv::fw::AssetTable& orv_front_end_assets();

namespace orv::shell {

// The "--hidden" flag counts wherever it appears, while only the first argument with the
// "orvantide:" prefix becomes the launch URL; for example, {"--hidden", "orvantide:a",
// "orvantide:b"} gives hidden true and launch_url "orvantide:a".
StartOptions scan_start_options(const std::vector<std::string>& args) {
  StartOptions o;
  for (const auto& a : args)
    if (a == "--hidden") o.started_hidden = true;
  for (const auto& a : args) {
    if (a.rfind("orvantide:", 0) == 0) {
      o.launch_url = a;
      break;
    }
  }
  return o;
}

namespace {

// Returns an empty text when GLib finds no scheme, so a relative or malformed address matches no
// allowed scheme below.
std::string scheme_of(const std::string& url) {
  const char* s = g_uri_peek_scheme(url.c_str());  // lower-cased, interned
  return s ? s : "";
}

}  // namespace

bool main_navigation_policy(const std::string& url,
                            const std::function<void(const std::string&)>& open_external) {
  std::string scheme = scheme_of(url);
  if (scheme == "ipc" || scheme == "data" || scheme == "blob" || scheme == "asset" ||
      scheme == "about" || scheme == fw::kScheme) {
    return true;
  }
  if (scheme == "http" || scheme == "https") {
    // An http address that GLib cannot parse is treated like a foreign one and falls through to
    // the external opener.
    if (GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
      g_uri_unref(u);
      if (host == "localhost" || host == "127.0.0.1" || host == fw::kIpcHost ||
          host == fw::kSchemeHost)
        return true;
    }
  }
  if (open_external) open_external(url);
  return false;
}

// about: links from a new-window request are dropped silently; any other address is handed to the
// opener.
void open_external_link(const std::string& url,
                        const std::function<void(const std::string&)>& open) {
  if (scheme_of(url) == "about") return;
  if (open) open(url);
}

// Each side is clamped on its own. For example, outer 1280x760 in a 1024x768 area gives (1024,
// 760), because only the width is over.
std::optional<std::pair<int, int>> fit_to_work_area(int outer_w, int outer_h, int area_w,
                                                    int area_h) {
  if (outer_w <= area_w && outer_h <= area_h) return std::nullopt;
  return std::make_pair(std::min(outer_w, area_w), std::min(outer_h, area_h));
}

#ifdef ORV_DEV_BUILD
#define ORV_STR2(x) #x
#define ORV_STR(x) ORV_STR2(x)
// Development builds load the page from the development server, with the bridge and the
// inspector.
std::string dev_origin() { return "http://localhost:" ORV_STR(ORV_DEV_PORT); }
#endif

// Splits the comma-separated build setting and skips empty pieces, so "a,,b," yields {"a", "b"}.
std::vector<std::string> default_http_domains() {
  std::vector<std::string> out;
  gchar** parts = g_strsplit(ORV_MAKER_DOMAINS, ",", -1);
  for (gchar** p = parts; *p; ++p)
    if (**p) out.emplace_back(*p);
  g_strfreev(parts);
  return out;
}

std::string default_update_endpoint() { return ORV_UPDATE_ENDPOINT; }
std::string default_update_pubkey() { return ORV_UPDATE_PUBKEY; }

fw::Capability main_capability() {
  fw::Capability c;
  c.window = "main";
  c.commands = {
      // window: the read-only queries, the maximise toggle and the title bar's buttons
      "window|is_visible", "window|is_maximized", "window|is_minimized", "window|is_fullscreen",
      "window|is_decorated", "window|toggle_maximize", "window|close", "window|minimize",
      "window|set_focus", "window|show", "window|start_dragging",
      // autostart, deep link, opener and window state defaults
      "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
      "plugin:deep-link|get_current", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      "plugin:window-state|filename", "plugin:window-state|restore_state",
      "plugin:window-state|save_window_state",
      // HTTP, each command limited to the scope's URLs
      "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
      "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"};
  return c;
}

// Only members that need no running main loop are built here. The engine client is made in
// setup_app, so host_.engine_request dereferences engine_ and must not be called before set-up.
Program::Program(StartOptions start, ProgramConfig cfg)
    : start_(std::move(start)), cfg_(std::move(cfg)) {
  shell_.launch_url = start_.launch_url;
  shell_.started_hidden = start_.started_hidden;
  // Test configs may leave the engine version empty; it then takes the program's own version.
  if (cfg_.engine.version.empty()) cfg_.engine.version = kVersion;

  fw::AppConfig ac;
  ac.identifier = cfg_.identifier;
  ac.product_name = kProductName;
  ac.version = kVersion;
  // A null asset table means the front end embedded in the binary.
  ac.assets = cfg_.assets ? cfg_.assets : &orv_front_end_assets();
  ac.capabilities = {main_capability()};
#ifdef ORV_DEV_BUILD
  ac.dev_origin = dev_origin();
#endif
  app_ = std::make_unique<fw::App>(ac);

  app_->add_plugin(std::make_unique<fw::SingleInstancePlugin>(
      [this](fw::App&, const std::vector<std::string>& args, const std::string& cwd) {
        on_second_instance(args, cwd);
      }));
  app_->add_plugin(std::make_unique<fw::DeepLinkPlugin>(std::vector<std::string>{kDeepLinkScheme}));
  app_->add_plugin(
      std::make_unique<fw::AutostartPlugin>(kProductName, std::vector<std::string>{"--hidden"}));
  auto& opener = app_->add_plugin(std::make_unique<fw::OpenerPlugin>());
  if (cfg_.opener) opener.set_launcher(cfg_.opener);
  app_->add_plugin(std::make_unique<fw::HttpPlugin>(cfg_.http_domains));
  // The updater plugin takes its place here.
  auto& ws =
      app_->add_plugin(std::make_unique<fw::WindowStatePlugin>(std::set<std::string>{"browser"}));
  // Size, position and maximised come back; showing is left to the start rules (the page's
  // ready report), so the window never maps before the page can paint.
  ws.set_may_show([] { return false; });

  host_.version = kVersion;
  host_.engine_request = [this](const std::string& m, Json p, Done d) {
    engine_->request(m, std::move(p), std::move(d));
  };
  // Answers from the daemon's atomic flag, so quit_app can ask about the connection without
  // touching the engine client.
  host_.engine_connected = [this] { return daemon_.connected.load(); };
  host_.show_main_window = [this] { show_main_window(); };
  host_.main_window_visible = [this]() -> std::optional<bool> {
    fw::Window* w = app_->window("main");
    if (!w) return std::nullopt;
    return w->is_visible();
  };
  host_.open_url = [this](const std::string& url) { return open_url(url); };
  host_.autostart = [this](bool on) {
    // The enable or disable result is discarded, as BridgeHost's autostart hook promises.
    if (auto* a = app_->plugin<fw::AutostartPlugin>()) (void)(on ? a->enable() : a->disable());
  };
  host_.exit = [this](int code) { app_->exit(code); };
  host_.set_tray_labels = [this](TrayLabels set, Json labels) {
    set_tray_labels(*app_, set, labels);
  };
  host_.emit_main = [this](Json ev) { app_->emit_to("main", kPluginEvent, std::move(ev)); };
  IdentityOptions io;
  io.machine_id_paths = cfg_.machine_id_paths;
  io.version = kVersion;
  // The data directory is read once, now, and captured by value, so the identity never calls back
  // into app_ from its worker thread.
  io.data_dir = [dir = app_->data_dir()] { return dir; };
  identity_ = std::make_shared<DeviceIdentity>(io);
  // Reads, hashing and the first write of the secret run off the main loop.
  host_.identity = [this](const std::string&, const Json&, Done done) {
    // The shared_ptr copy keeps the DeviceIdentity alive for the detached thread. The result is
    // posted back with dispatch, so done runs on the main loop as the bridge requires, and a
    // failure becomes a BridgeError with the code "identity".
    std::thread([id = identity_, app = app_.get(), done = std::move(done)]() mutable {
      fw::Result<Json> r = id->get_identity();
      app->dispatch([r = std::move(r), done = std::move(done)] {
        if (r.ok()) {
          done(r.value());
        } else {
          done(BridgeError::New(r.error(), "identity"));
        }
      });
    }).detach();
  };
  AppPluginsHost ah;
  ah.name = kProductName;
  ah.id = cfg_.identifier;
  ah.version = kVersion;
  ah.open_url = [this](const std::string& url) { return open_url(url); };
  // Reads bridge_ when it is called, not when it is made, so it works once bridge_ is built below.
  ah.emit = [this](const std::string& plugin, const std::string& event, Json data) {
    bridge_->emit_event(plugin, event, std::move(data));
  };
  app_plugins_ = std::make_unique<AppPlugins>(*app_, shell_, ah);
  host_.app = [this](const std::string& m, const Json& o, Done d) {
    app_plugins_->app_plugin_call(m, o, std::move(d));
  };
  host_.links = [this](const std::string&, const Json& o, Done d) {
    app_plugins_->links_plugin_call(o, std::move(d));
  };
  host_.browser = [this](const std::string& m, const Json& o, Done d) {
    app_plugins_->browser_plugin_call(m, o, std::move(d));
  };
  UpdatesHost uh;
  uh.config.endpoints = {cfg_.update_endpoint};
  uh.config.pubkey = cfg_.update_pubkey;
  uh.config.current_version = kVersion;
  uh.config.max_package_bytes = cfg_.update_max_bytes;
  // The engine shipped with this program installs a .deb as root, after its own checks.
  if (auto engine = engine_path(cfg_.engine))
    uh.config.privileged_install = {cfg_.engine.pkexec, *engine, "install-update"};
  uh.first_check_ms = cfg_.update_first_check_ms;
  // Without a configured log, each line goes to standard error with the program's prefix.
  uh.log = cfg_.log ? cfg_.log : [](const std::string& line) {
    std::fprintf(stderr, "orvantide-vpn: %s\n", line.c_str());
  };
  uh.emit = ah.emit;
  // Runs work on a detached thread and then delivers its status to then on the main loop through
  // dispatch.
  uh.offload = [this](std::function<fw::Status()> work, std::function<void(fw::Status)> then) {
    std::thread([app = app_.get(), work = std::move(work), then = std::move(then)]() mutable {
      fw::Status st = work();
      app->dispatch([st, then = std::move(then)] { then(st); });
    }).detach();
  };
  uh.restart = [this] { return app_->restart(); };
  updates_ = std::make_unique<Updates>(std::move(uh));
  host_.updates = [this](const std::string& m, const Json& o, Done d) {
    updates_->call(m, o, std::move(d));
  };
  // The bridge holds references to shell_ and host_, so every host_ hook has to be set before this
  // point.
  bridge_ = std::make_unique<PluginBridge>(shell_, host_);

  // Checks the shape before routing. args must be an object with all three keys, and plugin and
  // method must be strings, while options may be any JSON value. For example,
  // {"plugin":"Vpn","method":"x"} is rejected with the message naming the key `options`.
  app_->on_command("plugin_call", [this](fw::App&, fw::Window&, const std::string&,
                                         const Json& args, fw::Reply reply) {
    if (!args.is_object())
      return reply.reject("invalid args for command plugin_call: expected an object");
    for (const char* k : {"plugin", "method", "options"}) {
      if (!args.contains(k)) {
        return reply.reject(
            std::string("invalid args `") + k +
            "` for command `plugin_call`: command plugin_call missing required key " + k);
      }
    }
    if (!args["plugin"].is_string() || !args["method"].is_string()) {
      return reply.reject("invalid args for command plugin_call: plugin and method must be texts");
    }
    bridge_->call(args["plugin"].get<std::string>(), args["method"].get<std::string>(),
                  args["options"], [reply](Outcome o) {
                    // A Json outcome resolves the page's promise; a BridgeError rejects it with
                    // {"message", "code"}.
                    if (auto* v = std::get_if<Json>(&o)) {
                      reply.resolve(std::move(*v));
                    } else {
                      reply.reject(std::get<BridgeError>(o).to_json());
                    }
                  });
  });
  app_->on_setup([this](fw::App& app) { return setup_app(app); });
  app_->on_window_event(
      [this](fw::Window& w, fw::WindowEvent& ev) { on_main_window_event(w, ev); });
}

// Tray state is dropped first, then updates and the engine are released while app_ still exists,
// since their hooks call into it; the other members are then destroyed in reverse order of
// declaration.
Program::~Program() {
  drop_tray_state();
  updates_.reset();
  engine_.reset();
  app_.reset();
}

int Program::run(int argc, char** argv, std::string* error) { return app_->run(argc, argv, error); }

// Returns nullopt on success, or error text: "no opener" when the plugin is missing, or the
// opener's own message.
std::optional<std::string> Program::open_url(const std::string& url) {
  auto* o = app_->plugin<fw::OpenerPlugin>();
  if (!o) return "no opener";
  fw::Status st = o->open_url(url);
  if (st.ok()) return std::nullopt;
  return st.message();
}

void Program::open_url_dropped(const std::string& url) { (void)open_url(url); }

fw::Status Program::setup_app(fw::App& app) {
  // The engine's events go to the page through the bridge, and its tray events go to the tray. The
  // update check is started only after the engine is running.
  engine_ = std::make_unique<EngineClient>(
      daemon_, cfg_.engine,
      EngineHooks{[this](const std::string& plugin, const std::string& event, Json data) {
                    bridge_->emit_event(plugin, event, std::move(data));
                  },
                  [this](const std::string& event, const Json& data) {
                    set_tray_state(*app_, event, data);
                  }});
  engine_->run();
  updates_->start_check_task();

  fw::WindowOptions o;
  o.label = "main";
#ifdef ORV_DEV_BUILD
  o.url = dev_origin() + "/";
#else
  o.url = fw::page_url("/index.html");
#endif
  o.title = kProductName;
  o.width = 1280;
  o.height = 760;
  o.min_width = 960;
  o.min_height = 640;
  // The window is created hidden; the page's ready report, or a tray or second-instance request,
  // shows it later.
  o.visible = false;
  o.paint_before_show = true;
  o.paint_at_once = !start_.started_hidden;  // a start to the tray renders at its first show
  o.decorations = false;
  // Each colour channel is 8/255, an opaque near-black shown until the page paints.
  o.background = GdkRGBA{8 / 255.0, 8 / 255.0, 8 / 255.0, 1.0};
  o.commands = true;
  o.navigation = [this](const std::string& url) {
    return main_navigation_policy(url, [this](const std::string& u) { open_url_dropped(u); });
  };
  o.new_window = [this](const std::string& url) {
    open_external_link(url, [this](const std::string& u) { open_url_dropped(u); });
  };
  std::string err;
  // When the window cannot be created, setup_app returns the framework's error text as a failed
  // status, before fitting, the tray or deep links.
  fw::Window* w = app.create_window(o, &err);
  if (!w) return fw::Status::Fail(err);
  // The 1280x760 default is shrunk and centred when the screen's work area is smaller.
  fit_main_window(*w);
  TrayHooks th;
  th.show_main_window = [this] { show_main_window(); };
  // The tray's quit is posted to the main loop, because the bridge is only used from there.
  th.quit = [this] { app_->dispatch([this] { bridge_->quit_app(); }); };
  th.emit = [this](const std::string& plugin, const std::string& event, Json data) {
    bridge_->emit_event(plugin, event, std::move(data));
  };
  // When the tray fails, set-up fails and deep links are not registered.
  if (fw::Status st = create_tray(app, std::move(th)); !st.ok()) return st;

  if (auto* dl = app.plugin<fw::DeepLinkPlugin>()) {
    dl->listen([this](const std::string& payload) { on_deep_link_url(payload); });
    (void)dl->register_all(kProductName, fw::App::executable_path());
  }
  return fw::Status::Ok();
}

void Program::fit_main_window(fw::Window& w) {
  // Leaves a maximised window alone, and does nothing when the framework reports no work area.
  if (w.is_maximized()) return;
  auto area = w.work_area();
  if (!area) return;
  fw::Rect outer = w.outer_rect();
  auto fit = fit_to_work_area(outer.width, outer.height, area->width, area->height);
  if (!fit) return;
  w.set_size(fit->first, fit->second);
  w.center();
}

void Program::show_main_window() {
  // Everything happens inside dispatch, which is why any thread may call this. The window is
  // marked active even when no main window exists.
  app_->dispatch([this] {
    if (fw::Window* w = app_->window("main")) {
      w->show();
      w->unminimize();
      w->focus();
    }
    main_window_active.store(true, std::memory_order_relaxed);
  });
}

void Program::emit_app_url_open(const std::string& url) {
  bridge_->emit_event("App", "appUrlOpen", Json{{"url", url}});
}

// Brings the running window forward, and forwards only the first "orvantide:" argument of the new
// start as appUrlOpen. The working directory is not used.
void Program::on_second_instance(const std::vector<std::string>& args, const std::string&) {
  show_main_window();
  for (const auto& a : args) {
    if (a.rfind("orvantide:", 0) == 0) {
      emit_app_url_open(a);
      break;
    }
  }
}

// The payload must be a JSON array of strings. A non-array, a non-string entry or an entry GLib
// cannot parse drops the whole payload, so nothing is emitted. Each URL is round-tripped through
// GUri with encoded flags, so percent-escapes stay as they are.
void Program::on_deep_link_url(const std::string& payload) {
  Json arr = Json::parse(payload, nullptr, false);
  if (!arr.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& u : arr) {
    if (!u.is_string()) return;
    GUri* p = g_uri_parse(u.get<std::string>().c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!p) return;
    gchar* s = g_uri_to_string(p);
    urls.emplace_back(s);
    g_free(s);
    g_uri_unref(p);
  }
  for (const auto& u : urls) emit_app_url_open(u);
}

void Program::on_main_window_event(fw::Window& w, fw::WindowEvent& ev) {
  if (w.label() != "main") return;
  switch (ev.kind) {
    // Resize events carry minimising and restoring: a minimised window stops counting as active,
    // and a visible one counts again.
    case fw::WindowEventKind::Resized:
      if (w.is_minimized()) {
        main_window_active.store(false, std::memory_order_relaxed);
      } else if (w.is_visible()) {
        main_window_active.store(true, std::memory_order_relaxed);
      }
      break;
    case fw::WindowEventKind::CloseRequested:
      // Closing only hides the window and marks it inactive, unless quit_app has already set
      // quitting; the real close then goes through.
      if (!shell_.quitting.load()) {
        ev.prevent_close = true;
        w.hide();
        main_window_active.store(false, std::memory_order_relaxed);
      }
      break;
    default:
      break;
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ProgramConfig cfg;
  cfg.engine.version = kVersion;
  // APPIMAGE is taken only when it is valid UTF-8.
  if (const char* a = std::getenv("APPIMAGE"); a && g_utf8_validate(a, -1, nullptr))
    cfg.engine.appimage = a;
  std::string err;
  int rc = 0;
  std::vector<std::string> again;
  {
    // The Program lives in its own scope, so it is fully destroyed before any re-exec or exit.
    Program p(scan_start_options(args), std::move(cfg));
    rc = p.run(argc, argv, &err);
    if (p.app().restart_requested()) again = p.app().restart_command();
  }
  if (!again.empty()) {
    // The bus connection closes on exec, so the new start becomes the first instance.
    std::vector<char*> av;
    for (auto& a : again) av.push_back(a.data());
    av.push_back(nullptr);
    // execv only returns on failure, so what follows reports the error and ends with 1.
    execv(av[0], av.data());
    std::fprintf(stderr, "cannot restart %s: %s\n", av[0], g_strerror(errno));
    return 1;
  }
  // A build or run error ends the process with status 1 rather than returning rc.
  if (!err.empty()) {
    std::fprintf(stderr, "error while building Orvantide VPN: %s\n", err.c_str());
    std::exit(1);
  }
  return rc;
}

}  // namespace orv::shell
