// The in-app browser window against local pages (run under tests/xvfb-run.sh): a remote page
// there cannot reach the program's own pages, by navigation or in a frame, and no remote
// page elsewhere may frame them; every hop of a script navigation that redirects is
// reported in order; window.open() in either window goes to the system opener.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/window_script.h"

namespace orv::shell {
namespace {

// The remote pages, plain HTTP on loopback.
struct Pages {
  SoupServer* server = nullptr;
  int port = 0;

  ~Pages() {
    if (server) g_object_unref(server);
  }
  static void reply(SoupServerMessage* m, const std::string& body) {
    soup_server_message_set_status(m, 200, nullptr);
    soup_server_message_set_response(m, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
  }
  bool start() {
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        +[](SoupServer*, SoupServerMessage* m, const char* path, GHashTable*, gpointer) {
          std::string p = path;
          if (p == "/hop1") {
            soup_server_message_set_redirect(m, 302, "/hop2");
          } else if (p == "/hop2") {
            soup_server_message_set_redirect(m, 303, "/landed?code=c1");
          } else if (p == "/frames-own") {
            reply(m,
                  "<!doctype html><p id=outer>outer</p>"
                  "<iframe id=own src='orv://localhost/index.html'></iframe>");
          } else {
            reply(m, "<!doctype html><title>page</title><p id=page>" + p + "</p>");
          }
        },
        nullptr, nullptr);
    GError* err = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      g_error_free(err);
      return false;
    }
    GSList* uris = soup_server_get_uris(server);
    port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return port > 0;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// Every resource a web view starts to load (the main resource and those of its frames).
struct Loads {
  std::vector<std::string> uris;
  bool watching = false;
  void watch(WebKitWebView* v) {
    if (watching || !v) return;
    watching = true;
    g_signal_connect(
        v, "resource-load-started",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* r, WebKitURIRequest*, gpointer self) {
          const char* u = webkit_web_resource_get_uri(r);
          static_cast<Loads*>(self)->uris.emplace_back(u ? u : "");
        }),
        this);
  }
  bool any_of_scheme(const std::string& scheme) const {
    return std::any_of(uris.begin(), uris.end(),
                       [&](const std::string& u) { return u.rfind(scheme + ":", 0) == 0; });
  }
  bool any_ending(const std::string& tail) const {
    return std::any_of(uris.begin(), uris.end(),
                       [&](const std::string& u) { return u.ends_with(tail); });
  }
};

const char* kHelpers = R"JS(
window.__r = {}; window.__ev = [];
window.__ORV__.event.listen('orv://plugin-event', e => window.__ev.push(e.payload));
window.__call = (name, plugin, method, options) =>
  window.__ORV__.core.invoke('plugin_call', {plugin, method, options}).then(
    v => window.__r[name] = {ok: v === undefined ? null : v}, e => window.__r[name] = {err: e});
window.__reports = () => window.__ev.filter(e => e.plugin === 'InAppBrowser' &&
  e.event === 'browserPageNavigationCompleted').map(e => e.data.url);
)JS";

auto holds = [](const Json& j) { return j == true; };

// One program with its main page ready and the helpers in place.
struct Session {
  std::string dir = scratch();
  std::vector<std::string> opened;
  Program p;
  Page page, browser;
  Script s;
  explicit Session(int limit_ms)
      : p(StartOptions{false, std::nullopt}, config(dir, &opened)),
        page(p),
        browser(p, "browser"),
        s(p, limit_ms) {
    s.add("the main page is ready", [this] { return p.shell().ready_reported.load(); });
    s.add("helpers", page.run(kHelpers));
  }
  // Opens the browser window on url and waits for its page; its loads are watched from then.
  void open_browser(const std::string& url, Loads* loads) {
    s.add("open the browser on " + url,
          page.run("__call('open', 'InAppBrowser', 'openInWebView', {url: '" + url + "'});"));
    s.add("the browser window", [this, loads] {
      fw::Window* w = p.app().window("browser");
      if (w && loads) loads->watch(w->view());
      return w != nullptr;
    });
    s.add("its page loads", browser.until("document.getElementById('page') && location.href",
                                          [url](const Json& j) { return j == url; }));
  }
  void finish() {
    s.add("quit", page.fire("__call('q', 'Desktop', 'quit', {});"));
    std::string err;
    EXPECT_EQ(s.run_program(false, &err), 0) << err;
  }
};

// A remote page in the browser window that goes for the program's own pages finds them
// refused: the window stays on the remote page and never starts to load them.
TEST(BrowserWindowTest, TheProgramsOwnPagesAreRefusedInTheBrowserWindow) {
  Pages pages;
  ASSERT_TRUE(pages.start());
  Session r(120000);
  Loads loads;
  r.open_browser(pages.url("/start"), &loads);

  // Each attempt is followed by a navigation of the page's own; once that has landed, the
  // attempt before it has been decided.
  struct Attempt {
    std::string name, js, then;
  };
  std::vector<Attempt> attempts = {
      {"location to the program's page", "location = 'orv://localhost/';", "/after-location"},
      {"location to a routed path", "location.href = 'orv://localhost/login';", "/after-href"},
      {"a frame of the program's page",
       "const f = document.createElement('iframe'); f.src = 'orv://localhost/index.html'; "
       "document.body.appendChild(f);",
       "/after-frame"},
      {"a frame moved onto the program's page",
       "const g = document.createElement('iframe'); g.src = '/inner'; g.onload = () => { "
       "g.onload = null; g.contentWindow.location = 'orv://localhost/'; }; "
       "document.body.appendChild(g);",
       "/after-inner"},
      {"a link to it",
       "const a = document.createElement('a'); a.href = 'orv://localhost/'; "
       "document.body.appendChild(a); a.click();",
       "/after-link"},
  };
  for (const auto& a : attempts) {
    const std::string then = pages.url(a.then);
    r.s.add(a.name,
            r.browser.run(a.js + " setTimeout(() => { location = '" + then + "'; }, 400);"));
    r.s.add("then " + a.then, r.browser.until("document.getElementById('page') && location.href",
                                              [then](const Json& j) { return j == then; }));
  }
  r.s.add("nothing of the program's was loaded there", [&] {
    EXPECT_FALSE(loads.any_of_scheme("orv")) << testing::PrintToString(loads.uris);
    EXPECT_TRUE(loads.any_ending("/after-link"));
    return true;
  });
  r.s.add("and the browser still has no page API",
          r.browser.until("typeof window.__ORV__ + typeof window.__ORV_IPC__",
                          [](const Json& j) { return j == "undefinedundefined"; }));
  r.finish();
}

// The program's pages say that only the program itself may frame them: a remote page in
// any window cannot show them in a frame, while the program's own page still can.
TEST(BrowserWindowTest, OnlyTheProgramMayFrameItsOwnPages) {
  Pages pages;
  ASSERT_TRUE(pages.start());
  Session r(120000);
  r.s.add("the headers of the program's page",
          r.page.run("fetch('/index.html').then(x => window.__r.headers = "
                     "[x.headers.get('content-security-policy'), "
                     "x.headers.get('x-frame-options')]);"));
  r.s.add("forbid framing by others", r.page.until("window.__r.headers", [](const Json& j) {
    if (!j.is_array()) return false;
    EXPECT_EQ(j, Json::array({"frame-ancestors 'self'", "SAMEORIGIN"}));
    return true;
  }));
  r.s.add("the program frames its own page",
          r.page.run("const f = document.createElement('iframe'); f.id = 'ownframe'; "
                     "f.src = '/index.html?framed'; document.body.appendChild(f);"));
  r.s.add("and it shows", r.page.until("(function(){const d = document.getElementById('ownframe')"
                                       ".contentDocument; return !!(d && d.getElementById('state')"
                                       " && d.readyState === 'complete');})()",
                                       holds));

  // A window without any navigation rules of its own, so only the header stands in the way.
  Loads loads;
  Page other(r.p, "other");
  r.s.add("a remote page framing the program's page", [&] {
    fw::WindowOptions o;
    o.label = "other";
    o.url = pages.url("/frames-own");
    std::string err;
    fw::Window* w = r.p.app().create_window(o, &err);
    EXPECT_NE(w, nullptr) << err;
    if (w) loads.watch(w->view());
    return true;
  });
  r.s.add("has loaded", other.until("document.readyState === 'complete' && "
                                    "!!document.getElementById('outer')",
                                    holds));
  r.s.add("the frame's page never ran", [&] {
    EXPECT_TRUE(loads.any_ending("/frames-own")) << testing::PrintToString(loads.uris);
    EXPECT_FALSE(loads.any_ending("/placeholder.js")) << testing::PrintToString(loads.uris);
    r.p.app().window("other")->destroy();
    return true;
  });
  r.finish();
}

// A sign-in page that goes on by script to an address that redirects twice: the first
// address, each hop and the landing are reported, in that order.
TEST(BrowserWindowTest, EveryHopOfAScriptNavigationIsReportedInOrder) {
  Pages pages;
  ASSERT_TRUE(pages.start());
  Session r(120000);
  r.open_browser(pages.url("/start"), nullptr);
  r.s.add("reports so far", r.page.run("window.__ev = [];"));
  struct Case {
    std::string name, js;
  };
  std::vector<Case> cases = {
      {"location", "location = '/hop1';"},
      {"location.assign", "location.assign('" + pages.url("/hop1") + "');"},
      {"a link clicked by the page",
       "const a = document.createElement('a'); a.href = '/hop1'; "
       "document.body.appendChild(a); a.click();"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string start = pages.url("/start?" + std::to_string(i));
    r.s.add("back to the start for " + c.name, r.browser.run("location = '" + start + "';"));
    r.s.add("at the start", r.browser.until("document.getElementById('page') && location.href",
                                            [start](const Json& j) { return j == start; }));
    r.s.add("clear", r.page.run("window.__ev = [];"));
    r.s.add("by " + c.name, r.browser.run(c.js));
    const std::string landed = pages.url("/landed?code=c1");
    r.s.add("every hop of " + c.name + " reported",
            r.page.until("__reports()", [landed, &pages, name = c.name](const Json& j) {
              if (!j.is_array() || j.empty() || j.back() != landed) return false;
              EXPECT_EQ(j, Json::array({pages.url("/hop1"), pages.url("/hop2"), landed})) << name;
              return true;
            }));
  }
  r.finish();
}

// window.open() of the program's page, with or without a click, and of a page in the
// browser window, opens the address outside, once; what the page's links could not open is
// not opened either, and no window is made for it.
TEST(BrowserWindowTest, WindowOpenGoesToTheSystemOpener) {
  Pages pages;
  ASSERT_TRUE(pages.start());
  Session r(120000);
  // The last call of each side is a marker: once it is opened, the calls before it are done.
  r.s.add("the program's page opens windows",
          r.page.run("window.open('https://example.org/direct');"
                     "setTimeout(() => { window.open('file:///etc/passwd'); "
                     "window.open('about:blank'); window.open('https://example.org/later', "
                     "'_blank', 'noopener'); }, 50);"));
  r.s.add("the page's marker", [&] {
    return std::find(r.opened.begin(), r.opened.end(), "https://example.org/later") !=
           r.opened.end();
  });
  r.s.add("the page stayed", r.page.until("location.href", [](const Json& j) {
    return j == "orv://localhost/index.html";
  }));
  r.open_browser(pages.url("/start"), nullptr);
  r.s.add("the browser's page opens windows",
          r.browser.run("window.open('https://example.org/from-browser');"
                        "window.open('orv://localhost/'); window.open('" +
                        pages.url("/popup") + "');"));
  r.s.add("the browser's marker", [&] {
    return std::find(r.opened.begin(), r.opened.end(), pages.url("/popup")) != r.opened.end();
  });
  r.s.add("opened once each, nothing else, no new window", [&] {
    EXPECT_EQ(r.opened,
              (std::vector<std::string>{"https://example.org/direct", "https://example.org/later",
                                        "https://example.org/from-browser", pages.url("/popup")}));
    int windows = 0;
    for (GList* l = gtk_application_get_windows(r.p.app().gtk()); l; l = l->next) ++windows;
    EXPECT_EQ(windows, 2);  // the main window and the browser window
    return true;
  });
  r.s.add("the browser stayed", r.browser.until("location.href", [&](const Json& j) {
    return j == pages.url("/start");
  }));
  r.finish();
}

}  // namespace
}  // namespace orv::shell
