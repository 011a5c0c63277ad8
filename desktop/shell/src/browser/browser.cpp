/*
 * Serves the App, Links and InAppBrowser bridge plugins: each call method checks the method name
 * in turn and answers through done exactly once, with JSON, null or a BridgeError. App calls read
 * host facts, the "main" window and the shared launch link. Links and the external-browser methods
 * hand URLs to host_.open_url, which returns an error text only on failure. openInWebView replaces
 * any window labelled "browser" with a new one, and that window's navigation and close are
 * reported back through host_.emit.
 */
#include "src/browser/browser.h"

#include "framework/plugins.h"

namespace orv::shell {

namespace {

// Returns a pointer into options, or null when options is not an object or has no such key.
const Json* member(const Json& options, const char* key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

BridgeError browser_unimplemented(const std::string& method) {
  return BridgeError::New("\"InAppBrowser." + method + "()\" is not implemented on desktop",
                          "UNIMPLEMENTED");
}

}  // namespace

std::variant<std::string, BridgeError> browser_url_option(const Json& options) {
  const Json* u = member(options, "url");
  if (u && u->is_string()) {
    const std::string& s = u->get_ref<const std::string&>();
    if (s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0) return s;
  }
  return BridgeError::New("an http(s) url is required", "bad_request");
}

void AppPlugins::app_plugin_call(const std::string& method, const Json&, Done done) {
  if (method == "getInfo") {
    return done(Json{{"name", host_.name},
                     {"id", host_.id},
                     {"build", host_.version},
                     {"version", host_.version}});
  }
  // These methods are answered with null and do nothing else.
  if (method == "exitApp" || method == "toggleBackButtonHandler") return done(Json(nullptr));
  if (method == "getState") {
    fw::Window* w = app_.window("main");
    // A missing main window reads as inactive rather than as an error.
    return done(Json{{"isActive", w ? w->is_visible() : false}});
  }
  if (method == "minimizeApp") {
    if (fw::Window* w = app_.window("main")) w->minimize();
    return done(Json(nullptr));
  }
  if (method == "getLaunchUrl") {
    std::optional<std::string> url;
    {
      std::lock_guard<std::mutex> lock(shell_.launch_mu);
      // Swapping hands the stored link out and leaves the slot empty, so a second call returns a
      // null url until another link is stored under launch_mu.
      url.swap(shell_.launch_url);
    }
    return done(Json{{"url", url ? Json(*url) : Json(nullptr)}});
  }
  done(not_implemented_error("App", method));
}

// The fallback is opened only when the first URL fails. If it also fails, its own error text is
// returned and the first error is dropped.
void AppPlugins::links_plugin_call(const Json& options, Done done) {
  const Json* u = member(options, "url");
  if (!u || !u->is_string() || u->get_ref<const std::string&>().empty())
    return done(BridgeError::New("url is required", "bad_request"));
  std::optional<std::string> fallback;
  if (const Json* f = member(options, "fallback"); f && f->is_string())
    fallback = f->get<std::string>();
  // open_url returns nullopt on success, so an empty optional here means the link opened.
  if (!host_.open_url(u->get<std::string>())) return done(Json(nullptr));
  if (!fallback) return done(BridgeError::New("could not open the link", "open_failed"));
  if (auto err = host_.open_url(*fallback)) return done(BridgeError::New(*err, "open_failed"));
  done(Json(nullptr));
}

void AppPlugins::browser_plugin_call(const std::string& method, const Json& options, Done done) {
  if (method == "close") {
    // Destroying the window fires its Destroyed event, which sends browserClosed through the
    // handler set up in open_in_web_view.
    if (fw::Window* w = app_.window("browser")) w->destroy();
    return done(Json(nullptr));
  }
  if (method == "removeAllListeners") return done(Json(nullptr));
  if (method == "openInWebView") return open_in_web_view(options, std::move(done));
  if (method == "openInSystemBrowser" || method == "openInExternalBrowser") {
    auto url = browser_url_option(options);
    if (auto* e = std::get_if<BridgeError>(&url)) return done(*e);
    if (auto err = host_.open_url(std::get<std::string>(url)))
      return done(BridgeError::New(*err, "open_failed"));
    return done(Json(nullptr));
  }
  done(browser_unimplemented(method));
}

void AppPlugins::open_in_web_view(const Json& options, Done done) {
  auto url = browser_url_option(options);
  if (auto* e = std::get_if<BridgeError>(&url)) return done(*e);
  // The old window reports its close as it goes; the new one takes its label at once.
  if (fw::Window* old = app_.window("browser")) old->destroy();
  GUri* parsed = g_uri_parse(std::get<std::string>(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  // An unparsable URL, or one with no or an empty host, is rejected with bad_request.
  if (!parsed || !host || !*host) {
    if (parsed) g_uri_unref(parsed);
    return done(BridgeError::New("bad url", "bad_request"));
  }
  // The window gets GLib's re-serialised form of the URL, not the caller's text.
  gchar* text = g_uri_to_string(parsed);
  std::string normalised = text;
  g_free(text);
  g_uri_unref(parsed);

  fw::WindowOptions o;
  o.label = "browser";
  o.url = normalised;
  o.title = host_.name;
  o.width = 520;
  o.height = 720;
  o.commands = false;
  o.own_pages = false;  // a remote page there must not start the front end, nor frame it
  // emit and open_url are copied into the callbacks, so they keep working without reaching back
  // into this object.
  auto emit = host_.emit;
  // Every navigation is allowed; only the top frame's are reported, so a frame inside a
  // sign-in page is never taken for the page's own redirect.
  o.top_navigation = [emit](const std::string& u) {
    if (emit) emit("InAppBrowser", "browserPageNavigationCompleted", Json{{"url", u}});
  };
  // A link for another window, or window.open(), goes to the system browser like the
  // program's own external links.
  o.new_window = [open = host_.open_url](const std::string& u) {
    if (open && fw::opener_may_open(u)) (void)open(u);
  };
  std::string err;
  fw::Window* w = app_.create_window(o, &err);
  if (!w) return done(BridgeError::New(err, "open_failed"));
  // The handler is attached only after creation succeeds, so a failed create emits no
  // browserClosed.
  w->on_event([emit](fw::Window&, fw::WindowEvent& ev) {
    if (ev.kind == fw::WindowEventKind::Destroyed && emit)
      emit("InAppBrowser", "browserClosed", Json(nullptr));
  });
  done(Json(nullptr));
}

}  // namespace orv::shell
