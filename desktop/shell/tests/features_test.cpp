// The real program in a real window (under tests/xvfb-run.sh): the in-app browser window,
// the page's HTTPS client against a local server with a test CA, which commands each window
// and frame may send, routed asset paths, the clipboard, the desktop's colour scheme, and a
// start after a normal quit that stays unmapped until the page is ready.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <filesystem>
#include <fstream>

#include "framework/http.h"
#include "tests/fake_portal.h"
#include "tests/test_pki.h"
#include "tests/window_script.h"

namespace orv::shell {
namespace {

namespace fs = std::filesystem;

// Plain HTTP pages for the browser window and the foreign frame, HTTPS for the page's
// client; both on loopback.
struct Servers {
  // Serves the pages for the in-app browser window and the frame from another origin over plain
  // HTTP. It stays null until start() creates it.
  SoupServer* plain = nullptr;
  SoupServer* tls = nullptr;
  // Both ports stay 0 until start() reads them back from the listening sockets. The test builds
  // every URL it sends from these ports.
  int plain_port = 0, tls_port = 0;

  // Releases only the servers that start() created, so a start that fails partway still frees what
  // it made.
  ~Servers() {
    if (plain) g_object_unref(plain);
    if (tls) g_object_unref(tls);
  }
  // Takes the port of the first URI the server listens on, or 0 when there is none. The list and
  // each URI in it are freed before returning.
  static int port_of(SoupServer* s) {
    GSList* uris = soup_server_get_uris(s);
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return port;
  }
  // The status gets libsoup's default reason phrase, so 201 reads as "Created" in the echo check.
  // The body is copied because the caller's strings are temporaries.
  static void reply(SoupServerMessage* m, int status, const std::string& type,
                    const std::string& body) {
    soup_server_message_set_status(m, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(m, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
  }
  // Returns false at the first failing step and leaves cleanup to the destructor. Both servers
  // listen on port 0, so the system picks a free loopback port each run.
  bool start(const testing::Pki& pki) {
    plain = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        plain, nullptr,
        +[](SoupServer*, SoupServerMessage* m, const char* path, GHashTable*, gpointer) {
          std::string p = path;
          if (p == "/a") {
            // The browser window is opened on /a, so its navigation ends on /b; later steps wait
            // for location.pathname "/b" and for a navigation event with that URL.
            soup_server_message_set_redirect(m, 302, "/b");
          } else if (p == "/b") {
            // The element id=b is what the browser steps look for to know the redirected page has
            // loaded.
            reply(m, 200, "text/html", "<!doctype html><title>b</title><p id=b>page b</p>");
          } else if (p == "/framed") {
            // A frame that loads, then navigates again inside the page.
            reply(m, 200, "text/html",
                  "<!doctype html><p id=f>framed</p><iframe id=i src='/inner'></iframe><script>"
                  "document.getElementById('i').onload = () => { if (!window.__again) { "
                  "window.__again = 1; frames[0].location = '/inner2'; } else { "
                  "window.__inner = 2; } };</script>");
          } else if (p == "/inner" || p == "/inner2") {
            // Both inner paths give the same page, because the test only counts the frame's loads
            // and never reads their content.
            reply(m, 200, "text/html", "<!doctype html><p>inner</p>");
          } else if (p == "/frame") {
            // This page runs inside an iframe of a different origin from the main page. It calls
            // the program's message handler with a guessed key and posts the handler's answer, "no
            // handler" or the thrown error to its parent, where the helpers store it in __r.frame.
            reply(m, 200, "text/html",
                  "<!doctype html><script>"
                  "const h = window.webkit && window.webkit.messageHandlers && "
                  "window.webkit.messageHandlers.orv;"
                  "const say = v => parent.postMessage({frame: v}, '*');"
                  "if (!h) say('no handler'); else h.postMessage(JSON.stringify({cmd: "
                  "'plugin_call', args: {plugin: 'Desktop', method: 'launchInfo', options: {}}, "
                  "key: 'guess'})).then(a => say(JSON.parse(a)), e => say('threw ' + e));"
                  "</script>");
          } else {
            // Any other path is a 404, with a body that the page never looks for.
            reply(m, 404, "text/plain", "nothing here");
          }
        },
        nullptr, nullptr);
    GError* err = nullptr;
    if (!soup_server_listen_local(plain, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) return false;
    plain_port = port_of(plain);

    // Loads the server certificate and key made by make_pki. The program trusts them only through
    // the test CA file named in ORV_TEST_CA_FILE.
    GTlsCertificate* cert =
        g_tls_certificate_new_from_files(pki.cert.c_str(), pki.key.c_str(), &err);
    if (!cert) return false;
    // The server keeps its own reference through the tls-certificate property, so the local
    // reference is dropped right after.
    tls = soup_server_new("tls-certificate", cert, nullptr);
    g_object_unref(cert);
    soup_server_add_handler(
        tls, nullptr,
        +[](SoupServer* server, SoupServerMessage* m, const char* path, GHashTable*, gpointer) {
          std::string p = path;
          // Echoes the method, the X-Test header and the raw body as JSON, with status 201 and an
          // X-Reply header. The "echo" fetch check reads back each of these.
          if (p == "/api/echo") {
            SoupMessageBody* b = soup_server_message_get_request_body(m);
            GBytes* bytes = soup_message_body_flatten(b);
            gsize n = 0;
            // An empty body may give null data, so it is read as "" with length n.
            const char* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
            const char* x =
                soup_message_headers_get_one(soup_server_message_get_request_headers(m), "X-Test");
            Json j = {{"method", soup_server_message_get_method(m)},
                      {"x", x ? x : ""},
                      {"body", std::string(d ? d : "", n)}};
            g_bytes_unref(bytes);
            soup_message_headers_append(soup_server_message_get_response_headers(m), "X-Reply",
                                        "yes");
            reply(m, 201, "application/json", j.dump());
          } else if (p == "/api/out") {
            // Redirects to the same server under 127.0.0.1. Only "localhost:<port>" is configured,
            // so the client must refuse the redirect target even though it is the same socket.
            int port = port_of(server);
            soup_server_message_set_redirect(
                m, 302, ("https://127.0.0.1:" + std::to_string(port) + "/api/echo").c_str());
          } else if (p == "/api/in") {
            // A relative redirect stays on localhost:<port>, inside scope. The fetch follows it
            // and reports /api/echo as its final URL.
            soup_server_message_set_redirect(m, 302, "/api/echo");
          } else if (p == "/api/slow") {
            soup_server_message_pause(m);  // never answered: the client's time limit ends it
          } else {
            reply(m, 404, "text/plain", "no such thing");
          }
        },
        nullptr, nullptr);
    // SOUP_SERVER_LISTEN_HTTPS needs the certificate given at construction above.
    if (!soup_server_listen_local(tls, 0,
                                  static_cast<SoupServerListenOptions>(
                                      SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                                  &err))
      return false;
    tls_port = port_of(tls);
    return true;
  }
};

// A page-side helper: every call's outcome lands in window.__r[name].
const char* kHelpers = R"JS(
window.__r = {}; window.__ev = [];
window.__ORV__.event.listen('orv://plugin-event', e => window.__ev.push(e.payload));
window.__I = (cmd, args) => window.__ORV__.core.invoke(cmd, args);
window.__put = (name, p) => p.then(v => window.__r[name] = {ok: v === undefined ? null : v},
  e => window.__r[name] = {err: e instanceof Error || e instanceof DOMException || e === undefined ? typeof e + ' ' + String(e) : e});
window.__call = (name, plugin, method, options) =>
  window.__put(name, window.__I('plugin_call', {plugin, method, options}));
window.__fetch = (name, url, opts) => window.__put(name, (async () => {
  opts = opts || {};
  const {rid} = await window.__I('plugin:http|fetch', {method: opts.method || 'GET', url,
      headers: opts.headers || [], body: opts.body ? btoa(opts.body) : null,
      timeoutMs: opts.timeoutMs || null});
  const r = await window.__I('plugin:http|fetch_send', {rid});
  const {body} = await window.__I('plugin:http|fetch_read_body', {rid});
  const hdr = {};
  r.headers.forEach(([k, v]) => hdr[k.toLowerCase()] = v);
  return {status: r.status, statusText: r.statusText, url: r.url, reply: hdr['x-reply'] || null,
          body: atob(body)};
})());
window.addEventListener('message', e => { if (e.data && 'frame' in e.data) window.__r.frame = e.data.frame; });
)JS";

// Builds a step that polls window.__r[name] until it holds an object, then copies that object into
// *out. Anything else keeps the step waiting, including the value before the promise settles. *out
// must outlive the step.
Script::Step result(Page& page, const std::string& name, Json* out) {
  return page.until("window.__r && window.__r['" + name + "']", [out](const Json& j) {
    if (!j.is_object()) return false;
    *out = j;
    return true;
  });
}

TEST(FeaturesTest, BrowserHttpCommandsAssetsClipboardSchemeAndStart) {
  // Gathers the files of this run under one scratch folder.
  std::string dir = scratch();
  testing::Pki pki;
  ASSERT_TRUE(testing::make_pki(dir, &pki));
  // Set before the Program is built, so that the page's HTTPS client accepts the local server's
  // certificate.
  setenv("ORV_TEST_CA_FILE", pki.ca.c_str(), 1);
  Servers srv;
  ASSERT_TRUE(srv.start(pki));
  testing::FakePortal portal(1);  // the desktop prefers dark
  ASSERT_TRUE(portal.start());

  // A normal quit left the window saved as visible.
  std::string state =
      std::string(g_get_user_config_dir()) + "/com.orvantide.vpn/.window-state.json";
  // The saved state is written before the Program starts. Its 1000 by 700 size and visible flag
  // are what the "then shown with the saved size" step expects.
  fs::create_directories(fs::path(state).parent_path());
  std::ofstream(state) << R"({"main":{"width":1000,"height":700,"x":40,"y":30,"visible":true,)"
                          R"("maximized":false,"decorated":false,"fullscreen":false}})";

  std::vector<std::string> opened;
  ProgramConfig cfg = config(dir, &opened);
  cfg.opener = [&opened](const std::string& url) {
    opened.push_back(url);
    if (url.rfind("bad://", 0) == 0) return fw::Status::Fail("cannot open " + url);
    return fw::Status::Ok();
  };
  cfg.http_domains = {"localhost:" + std::to_string(srv.tls_port)};
  // getLaunchUrl must return the launch URL given here once and null afterwards.
  Program p(StartOptions{false, "orvantide://first"}, cfg);
  // browser evaluates in the window named "browser", which exists only while the in-app browser is
  // open.
  Page page(p), browser(p, "browser");
  Script s(p, 120000);
  std::string plain = "http://127.0.0.1:" + std::to_string(srv.plain_port);
  std::string api = "https://localhost:" + std::to_string(srv.tls_port);

  // Runs before the page has reported ready. A visible window at that point is the failure this
  // test guards against.
  s.add("not mapped before the page is ready", [&] {
    fw::Window* w = p.app().window("main");
    EXPECT_TRUE(w);
    if (w) {
      EXPECT_FALSE(w->is_visible() && !p.shell().ready_reported) << "mapped before ready";
    }
    return true;
  });
  // Taken while the steps are being built, so the 15-second size grace below counts from before
  // the program starts.
  gint64 shown_at = g_get_monotonic_time();
  s.add("then shown with the saved size", [&] {
    fw::Window* w = p.app().window("main");
    if (!p.shell().ready_reported) {
      EXPECT_FALSE(w->is_visible()) << "mapped before ready";
      return false;
    }
    if (!w->is_visible()) return false;
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk(), &width, &height);
    // The window manager may apply the saved size only after mapping. A width other than 1000
    // keeps polling for up to 15 seconds; after that the expectations report whatever size is
    // there.
    if (width != 1000 && g_get_monotonic_time() - shown_at < 15 * G_USEC_PER_SEC) return false;
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 700);
    return true;
  });
  // Every later __put, __call and __fetch step depends on these helpers being installed.
  s.add("helpers", page.run(kHelpers));

  // The desktop's colour scheme, then a change of it.
  s.add("dark from the portal", page.until("matchMedia('(prefers-color-scheme: dark)').matches",
                                           [](const Json& j) { return j == true; }));
  // Portal value 2 switches the desktop to light; the next step waits for the media query to flip
  // to false.
  s.add("the portal changes to light", [&] {
    portal.set(2);
    return true;
  });
  s.add("light follows", page.until("matchMedia('(prefers-color-scheme: dark)').matches",
                                    [](const Json& j) { return j == false; }));

  // Routed paths get the index page; a missing file is a 404.
  s.add("asset paths",
        page.run("window.__put('assets', Promise.all(['/login', '/a/b', '/assets/missing.js', "
                 "'/index.html'].map(u => fetch(u).then(async r => r.status + ' ' + "
                 "(await r.text()).includes('id=\"state\"')))));"));
  // Shared by several result steps. Each check runs right after its own result step, so r holds
  // the answer that check expects.
  Json r;
  s.add("asset answers", result(page, "assets", &r));
  s.add("check assets", [&] {
    // Routed paths and /index.html return the index page, which contains id="state". A missing
    // asset is a real 404 that does not fall back to the index.
    EXPECT_EQ(r, Json({{"ok", {"200 true", "200 true", "404 false", "200 true"}}}));
    return true;
  });

  // writeText resolves with undefined, which __put stores as {ok: null}.
  s.add("clipboard", page.run("window.__put('clip', navigator.clipboard.writeText('orv copy'));"));
  s.add("clipboard answer", result(page, "clip", &r));
  s.add("check clipboard", [&] {
    EXPECT_EQ(r, Json({{"ok", nullptr}}));
    return true;
  });

  // Commands: granted ones pass, others are refused with the framework's text.
  struct Cmd {
    std::string cmd;
    Json args;
    Json want;
  };
  // fetch is granted, yet its URL is still checked against scope: a foreign host and plain http to
  // the in-scope port are both refused. Sending with an unknown rid fails, but cancelling an
  // unknown rid succeeds.
  std::vector<Cmd> cmds = {
      {"window|is_visible", Json::object(), {{"ok", true}}},
      {"window|is_maximized", Json::object(), {{"ok", false}}},
      {"plugin:deep-link|get_current", Json::object(), {{"ok", nullptr}}},
      {"plugin:window-state|filename", Json::object(), {{"ok", ".window-state.json"}}},
      {"window|hide", Json::object(), {{"err", "window|hide not allowed on window \"main\""}}},
      {"window|unminimize",
       Json::object(),
       {{"err", "window|unminimize not allowed on window \"main\""}}},
      {"plugin:updater|check",
       Json::object(),
       {{"err", "plugin:updater|check not allowed on window \"main\""}}},
      {"plugin:single-instance|anything",
       Json::object(),
       {{"err", "plugin:single-instance|anything not allowed on window \"main\""}}},
      {"plugin:http|fetch",
       {{"method", "GET"}, {"url", "https://evil.example/"}, {"headers", Json::array()}},
       {{"err", "url not allowed on the configured scope: https://evil.example/"}}},
      {"plugin:http|fetch",
       {{"method", "GET"}, {"url", "http://localhost:" + std::to_string(srv.tls_port) + "/"}},
       {{"err", "url not allowed on the configured scope: http://localhost:" +
                    std::to_string(srv.tls_port) + "/"}}},
      {"plugin:http|fetch_send", {{"rid", 999}}, {{"err", "resource id is invalid"}}},
      {"plugin:http|fetch_cancel", {{"rid", 999}}, {{"ok", nullptr}}},
  };
  // Each entry becomes an [cmd, args] pair in a JavaScript literal. Index i names the result slot
  // cmd<i>, which is how each answer is matched back to its row.
  Json wire = Json::array();
  for (auto& c : cmds) wire.push_back({c.cmd, c.args});
  s.add("commands", page.run("const c = " + wire.dump() +
                             "; c.forEach((x, i) => window.__put('cmd' + i, window.__I(x[0], "
                             "x[1])));"));
  for (size_t i = 0; i < cmds.size(); ++i) {
    // Each step pair shares its own heap Json, which outlives this loop. The lambdas capture cmds
    // by reference, and cmds lives until run_program returns.
    auto got = std::make_shared<Json>();
    s.add("command answer " + cmds[i].cmd, result(page, "cmd" + std::to_string(i), got.get()));
    s.add("check " + cmds[i].cmd, [&, i, got] {
      EXPECT_EQ(*got, cmds[i].want) << cmds[i].cmd;
      return true;
    });
  }
  s.add("a frame of another origin",
        page.run("const f = document.createElement('iframe'); f.src = '" + plain +
                 "/frame'; document.body.appendChild(f);"));
  // Waits until the frame has reported. The handler answers the foreign frame with ok false and a
  // message instead of running the command.
  s.add("frame answer", page.until("window.__r.frame", [&](const Json& j) {
    if (j.is_null()) return false;
    EXPECT_EQ(j, Json({{"ok", false}, {"error", "commands are not allowed for this frame"}}));
    return true;
  }));

  // The page's HTTPS client.
  s.add("fetches",
        page.run("__fetch('echo', '" + api +
                 "/api/echo', {method: 'POST', body: 'hello', headers: [['X-Test', 'yes'], "
                 "['Content-Type', 'text/plain']]});"
                 "__fetch('in', '" +
                 api +
                 "/api/in');"
                 "__fetch('out', '" +
                 api +
                 "/api/out');"
                 "__fetch('missing', '" +
                 api +
                 "/api/nothing');"
                 "__fetch('slow', '" +
                 api + "/api/slow', {timeoutMs: 300});"));
  for (const char* n : {"echo", "in", "out", "missing", "slow"}) {
    auto got = std::make_shared<Json>();
    s.add(std::string("fetch ") + n, result(page, n, got.get()));
    s.add(std::string("check fetch ") + n, [&, n, got] {
      std::string name = n;
      Json g = *got;
      // The echoed JSON proves that the method, the custom header and the body all reached the
      // server.
      if (name == "echo") {
        EXPECT_EQ(g["ok"]["status"], 201) << g.dump();
        EXPECT_EQ(g["ok"]["statusText"], "Created");
        EXPECT_EQ(g["ok"]["reply"], "yes");
        EXPECT_EQ(Json::parse(g["ok"].value("body", "{}")),
                  Json({{"method", "POST"}, {"x", "yes"}, {"body", "hello"}}));
      } else if (name == "in") {
        EXPECT_EQ(g["ok"]["url"], api + "/api/echo") << g.dump();
        EXPECT_EQ(g["ok"]["status"], 201);
      } else if (name == "out") {
        // The out-of-scope redirect target rejects the whole fetch; no status is returned.
        EXPECT_EQ(g, Json({{"err", "url not allowed on the configured scope: https://127.0.0.1:" +
                                       std::to_string(srv.tls_port) + "/api/echo"}}));
      } else if (name == "missing") {
        EXPECT_EQ(g["ok"]["status"], 404) << g.dump();
        EXPECT_EQ(g["ok"]["body"], "no such thing");
      } else {
        // /api/slow is never answered, so the 300 ms timeoutMs ends it.
        EXPECT_EQ(g, Json({{"err", "request timed out"}}));
      }
      return true;
    });
  }

  // App and Links.
  struct Call {
    std::string plugin, method;
    Json options, want;
  };
  std::vector<Call> calls = {
      {"App", "getLaunchUrl", Json::object(), {{"ok", {{"url", "orvantide://first"}}}}},
      {"App", "getLaunchUrl", Json::object(), {{"ok", {{"url", nullptr}}}}},
      {"App", "getState", Json::object(), {{"ok", {{"isActive", true}}}}},
      {"App", "exitApp", Json::object(), {{"ok", nullptr}}},
      {"App",
       "nope",
       Json::object(),
       {{"err",
         {{"message", "\"App.nope()\" is not implemented on desktop"},
          {"code", "UNIMPLEMENTED"}}}}},
      {"Links",
       "open",
       {{"url", ""}, {"fallback", "https://x.example/"}},
       {{"err", {{"message", "url is required"}, {"code", "bad_request"}}}}},
      {"Links", "open", {{"url", "https://ok.example/"}}, {{"ok", nullptr}}},
      {"Links",
       "open",
       {{"url", "bad://one"}},
       {{"err", {{"message", "could not open the link"}, {"code", "open_failed"}}}}},
      {"Links",
       "open",
       {{"url", "bad://one"}, {"fallback", "bad://two"}},
       {{"err", {{"message", "cannot open bad://two"}, {"code", "open_failed"}}}}},
      {"Links",
       "open",
       {{"url", "bad://one"}, {"fallback", "https://fallback.example/"}},
       {{"ok", nullptr}}},
      {"InAppBrowser",
       "openInWebView",
       {{"url", "HTTPS://x.example/"}},
       {{"err", {{"message", "an http(s) url is required"}, {"code", "bad_request"}}}}},
      {"InAppBrowser",
       "openInWebView",
       {{"url", "ftp://x.example/"}},
       {{"err", {{"message", "an http(s) url is required"}, {"code", "bad_request"}}}}},
      {"InAppBrowser",
       "openInWebView",
       {{"url", "http://"}},
       {{"err", {{"message", "bad url"}, {"code", "bad_request"}}}}},
      {"InAppBrowser", "openInSystemBrowser", {{"url", "https://sys.example/"}}, {{"ok", nullptr}}},
      {"InAppBrowser",
       "openInExternalBrowser",
       {{"url", "mailto:x"}},
       {{"err", {{"message", "an http(s) url is required"}, {"code", "bad_request"}}}}},
      {"InAppBrowser",
       "addListener",
       Json::object(),
       {{"err",
         {{"message", "\"InAppBrowser.addListener()\" is not implemented on desktop"},
          {"code", "UNIMPLEMENTED"}}}}},
      {"InAppBrowser", "removeAllListeners", Json::object(), {{"ok", nullptr}}},
  };
  // Each call is run, awaited and checked before the next one starts. That order is what the
  // getLaunchUrl pair and the opener list depend on.
  for (size_t i = 0; i < calls.size(); ++i) {
    auto got = std::make_shared<Json>();
    std::string name = "call" + std::to_string(i);
    s.add("call " + calls[i].plugin + "." + calls[i].method,
          page.run("__call('" + name + "', '" + calls[i].plugin + "', '" + calls[i].method + "', " +
                   calls[i].options.dump() + ");"));
    s.add("answer " + name, result(page, name, got.get()));
    s.add("check " + name, [&, i, got] {
      EXPECT_EQ(*got, calls[i].want)
          << calls[i].plugin << "." << calls[i].method << " " << calls[i].options.dump();
      return true;
    });
  }

  // The in-app browser window.
  s.add("open the browser", page.run("__call('open', 'InAppBrowser', 'openInWebView', {url: '" +
                                     plain + "/a', toolbarColor: '#fff'});"));
  s.add("opened", result(page, "open", &r));
  // Keeps polling until the browser window exists, then expects the fixed 520 by 720 decorated
  // window with the app title.
  s.add("the browser window", [&] {
    EXPECT_EQ(r, Json({{"ok", nullptr}}));
    fw::Window* w = p.app().window("browser");
    if (!w) return false;
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk(), &width, &height);
    EXPECT_EQ(width, 520);
    EXPECT_EQ(height, 720);
    EXPECT_STREQ(gtk_window_get_title(w->gtk()), "Orvantide VPN");
    EXPECT_TRUE(w->is_visible());
    EXPECT_TRUE(w->is_decorated());
    return true;
  });
  s.add("its page loads", browser.until("document.getElementById('b') && location.pathname",
                                        [](const Json& j) { return j == "/b"; }));
  // Neither the bridge object nor the message handler may exist in the browser window.
  s.add("and cannot reach the program",
        browser.until("typeof window.__ORV__ + ',' + typeof (window.webkit && "
                      "window.webkit.messageHandlers && window.webkit.messageHandlers.orv)",
                      [](const Json& j) { return j == "undefined,undefined"; }));
  // The main page gets a browserPageNavigationCompleted event carrying the redirected URL /b.
  s.add("navigations reach the main page",
        page.until("__ev.filter(e => e.event === 'browserPageNavigationCompleted').map(e => "
                   "e.data.url)",
                   [&](const Json& j) {
                     return j.is_array() &&
                            std::find(j.begin(), j.end(), Json(plain + "/b")) != j.end();
                   }));
  // __ev is cleared so the next check sees only events from this open onward. The framed page's
  // iframe loads twice, /inner then /inner2, and then sets window.__inner = 2.
  s.add("a page with a frame",
        page.run("window.__ev = []; __call('framed', 'InAppBrowser', 'openInWebView', {url: '" +
                 plain + "/framed'});"));
  s.add("its frame loaded twice", browser.until("window.__inner === 2 && location.pathname",
                                                [](const Json& j) { return j == "/framed"; }));
  s.add("then the top page moves", browser.run("location.href = '/b';"));
  s.add("moved", browser.until("document.getElementById('b') && location.pathname",
                               [](const Json& j) { return j == "/b"; }));
  s.add("only the top frame's navigations were reported",
        page.until("__ev.filter(e => e.event === 'browserPageNavigationCompleted').map(e => "
                   "e.data.url)",
                   [&](const Json& j) {
                     // Waits for /b to be the last event, then requires exactly the framed page
                     // and /b, so the iframe's two loads must not have raised events.
                     if (!j.is_array() || j.empty() || j.back() != plain + "/b") return false;
                     EXPECT_EQ(j, Json::array({plain + "/framed", plain + "/b"}));
                     return true;
                   }));
  // A close requested from the page must emit exactly one browserClosed event and remove the
  // window.
  s.add("close through the page",
        page.run("window.__ev = []; __call('close', 'InAppBrowser', 'close', {});"));
  s.add("closed", page.until("__ev.filter(e => e.event === 'browserClosed').length",
                             [&](const Json& j) { return j == 1 && !p.app().window("browser"); }));
  // The second open is chained after the first resolves. Replacing the open window closes it, so
  // the closed count goes from 1 to 2 while a browser window still exists.
  s.add("open twice", page.run("__call('o1', 'InAppBrowser', 'openInWebView', {url: '" + plain +
                               "/b'}).then(() => __call('o2', 'InAppBrowser', 'openInWebView', "
                               "{url: '" +
                               plain + "/b?second'}));"));
  s.add("the second replaces the first",
        page.until("[window.__r.o2, __ev.filter(e => e.event === 'browserClosed').length]",
                   [&](const Json& j) {
                     return j == Json::array({{{"ok", nullptr}}, 2}) && p.app().window("browser");
                   }));
  // Closes as the user would. The previous step guaranteed the window exists, so the pointer is
  // not null here.
  s.add("the user closes it", [&] {
    p.app().window("browser")->request_close();
    return true;
  });
  // The user's close raises the count to 3 because __ev was not cleared after the replace.
  s.add("closed by the user", page.until("__ev.filter(e => e.event === 'browserClosed').length",
                                         [&](const Json& j) { return j == 3; }));
  s.add("opener calls", [&] {
    // In the order of the calls table. The empty url and the non-http URLs rejected by
    // InAppBrowser never reach the opener; openInSystemBrowser does.
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "https://ok.example/", "bad://one", "bad://one", "bad://two", "bad://one",
                          "https://fallback.example/", "https://sys.example/"}));
    return true;
  });
  // Desktop.quit ends the program. run_program then returns its exit status, which must be 0.
  s.add("quit", page.fire("__call('q', 'Desktop', 'quit', {});"));

  std::string err;
  EXPECT_EQ(s.run_program(false, &err), 0) << err;
  // The web view keeps its storage under the identifier's folder.
  EXPECT_TRUE(fs::exists(std::string(g_get_user_data_dir()) + "/com.orvantide.vpn/webview"));
}

}  // namespace
}  // namespace orv::shell
