// The real program in a real window (run under tests/xvfb-run.sh: Xvfb and a session bus):
// the page's calls reach the bridge and a fake engine and are answered exactly once,
// engine events reach the page, a second start hands over its deep link, a screenshot
// shows the page, and a hidden start stays hidden.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

#include "src/lib/program.h"
#include "tests/fake_engine.h"
#include "tests/window_script.h"

namespace orv::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;

// Outcome of a second program start; the wait callback fills it in and script steps poll done,
// which is also set at once when the start could not happen.
struct Spawned {
  bool done = false;
  int status = -1;
};

// Starts the binary named by ORV_SHELL_BIN with args as its arguments and returns without waiting.
// A missing variable or a failed spawn fails the test and marks the result done, so a step polling
// done does not wait until the script's deadline.
std::shared_ptr<Spawned> spawn_second(std::vector<std::string> args) {
  const char* bin = getenv("ORV_SHELL_BIN");
  auto s = std::make_shared<Spawned>();
  if (!bin) {
    ADD_FAILURE() << "ORV_SHELL_BIN is not set";
    s->done = true;
    return s;
  }
  // The argument vector is the binary, then each argument, then a terminating null; the pointers
  // point into args, which lives until this function returns.
  std::vector<const char*> argv{bin};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  GSubprocess* sp = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &err);
  if (!sp) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    s->done = true;
    return s;
  }
  // A heap copy of the shared pointer is the callback's user data, so the Spawned stays alive
  // until the child ends even if the caller drops its copy; the callback takes it back into a
  // unique_ptr, which frees it.
  auto* holder = new std::shared_ptr<Spawned>(s);
  g_subprocess_wait_async(
      sp, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::shared_ptr<Spawned>> h(static_cast<std::shared_ptr<Spawned>*>(p));
        // Any wait error is dropped; the exit status is read next either way.
        g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
        (*h)->status = g_subprocess_get_exit_status(G_SUBPROCESS(src));
        (*h)->done = true;
        // Releases the reference that g_subprocess_newv returned, now that the child has been
        // waited for.
        g_object_unref(src);
      },
      holder);
  return s;
}

// Counts "App"/"appUrlOpen" events with url in the page's event log.
std::string url_events_js() {
  // Evaluates to the URLs of the page's appUrlOpen events, in the order the listener pushed them.
  return "window.__t.events.filter(e => e.plugin === 'App' && e.event === 'appUrlOpen').map(e => "
         "e.data.url)";
}

// Measurements of one root-window grab: bright counts sampled pixels with every channel above 200,
// distinct counts the sampled colours, and page_dark records whether the probe pixel inside the
// window is exactly 8,8,8.
struct Shot {
  int width = 0, height = 0, bright = 0, distinct = 0;
  bool page_dark = false;
};

// Grabs the whole root window, saves it when a path is given, and samples every second pixel in
// both directions. For a 1280 by 760 screen that is 640 times 380, or 243200 samples.
Shot screenshot(const std::string& path, fw::Window& w) {
  Shot s;
  GdkWindow* root = gdk_get_default_root_window();
  s.width = gdk_window_get_width(root);
  s.height = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, s.width, s.height);
  if (!pb) return s;
  if (!path.empty()) gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  int rs = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::set<unsigned> colors;
  for (int y = 0; y < s.height; y += 2) {
    for (int x = 0; x < s.width; x += 2) {
      const guchar* p = px + y * rs + x * nc;
      // Packs red, green and blue into one 24-bit key; any alpha channel is skipped because the
      // offset steps by n_channels.
      colors.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++s.bright;
    }
  }
  s.distinct = static_cast<int>(colors.size());
  // Inside the window, below its title bar, the page's own background shows.
  fw::Rect r = w.outer_rect();
  // The probe point is the middle of the window's width, 40 pixels above its bottom edge. The
  // bounds check skips the probe when that point lies off the screen, and page_dark then stays
  // false.
  int x = r.x + r.width / 2, y = r.y + r.height - 40;
  if (x >= 0 && y >= 0 && x < s.width && y < s.height) {
    const guchar* p = px + y * rs + x * nc;
    s.page_dark = p[0] == 8 && p[1] == 8 && p[2] == 8;
  }
  g_object_unref(pb);
  return s;
}

TEST(WindowTest, PageCallsEventsSecondStartAndQuit) {
  std::string dir = scratch();
  FakeEngine engine(dir + "/orvd.sock");
  ASSERT_TRUE(engine.start());
  std::vector<std::string> opened;
  main_window_active = false;
  Program p(StartOptions{false, "orvantide://first"}, config(dir, &opened));
  Page page(p);
  Script s(p, 90000);

  // Polls until the window is shown, the active flag is set, the ready report was seen and the
  // engine link is up.
  s.add("the ready report shows the main window", [&] {
    fw::Window* w = p.app().window("main");
    return w && w->is_visible() && main_window_active && p.shell().ready_reported &&
           p.daemon().connected;
  });
  // The EXPECTs record any mismatch, but the step returns true at once, so the script goes on
  // after a failed check.
  s.add("the main window has its settings", [&] {
    fw::Window* w = p.app().window("main");
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk(), &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 760);
    EXPECT_FALSE(w->is_decorated());
    EXPECT_STREQ(gtk_window_get_title(w->gtk()), "Orvantide VPN");
    EXPECT_STREQ(webkit_web_view_get_uri(w->view()), "orv://localhost/index.html");
    return true;
  });

  // Every kind of page call, fired at once; each must be answered exactly once.
  struct Call {
    std::string cmd;
    Json args;
    Json want;  // {"ok": value} or {"err": error}
  };
  std::vector<Call> calls = {
      {"plugin_call",
       {{"plugin", "Vpn"}, {"method", "echo"}, {"options", {{"a", 1}}}},
       {{"ok", {{"a", 1}}}}},
      {"plugin_call",
       {{"plugin", "Vpn"}, {"method", "fancyNew"}, {"options", Json::object()}},
       {{"err", {{"message", "unknown method fancyNew"}, {"code", "unknown_method"}}}}},
      {"plugin_call",
       {{"plugin", "Desktop"}, {"method", "launchInfo"}, {"options", Json::object()}},
       {{"ok", {{"hidden", false}, {"platform", "linux"}, {"version", "0.1.2"}}}}},
      {"plugin_call",
       {{"plugin", "vpn"}, {"method", "connect"}, {"options", nullptr}},
       {{"err",
         {{"message", "\"vpn.connect()\" is not implemented on desktop"},
          {"code", "UNIMPLEMENTED"}}}}},
      {"plugin_call",
       {{"plugin", "Desktop"}, {"method", "ready"}, {"options", Json::object()}},
       {{"ok", nullptr}}},
      {"plugin_call",
       {{"plugin", "App"}, {"method", "getInfo"}, {"options", Json::object()}},
       {{"ok",
         {{"name", "Orvantide VPN"},
          {"id", "com.orvantide.vpn"},
          {"build", "0.1.2"},
          {"version", "0.1.2"}}}}},
      {"plugin_call",
       {{"plugin", "Desktop"},
        {"method", "openExternal"},
        {"options", {{"url", "https://example.org/x"}}}},
       {{"ok", nullptr}}},
      {"plugin_call",
       {{"plugin", "Desktop"}, {"method", "setTrayLabels"}, {"options", Json::object()}},
       {{"ok", nullptr}}},
      {"plugin_call",
       {{"plugin", "Vpn"}, {"method", "echo"}},
       {{"err",
         "invalid args `options` for command `plugin_call`: command plugin_call missing required "
         "key options"}}},
      {"no_such_command", Json::object(), {{"err", "command no_such_command not found"}}},
      {"window|is_visible", Json::object(), {{"ok", true}}},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       {{"err", "not allowed to open file:///etc/passwd"}}},
      {"plugin:deep-link|get_current", Json::object(), {{"ok", nullptr}}},
  };
  // Twenty echoes carry a number and Cyrillic text with U+2028, which must come back through the
  // bridge unchanged.
  for (int i = 0; i < 20; ++i) {
    calls.push_back({"plugin_call",
                     {{"plugin", "Vpn"},
                      {"method", "echo"},
                      {"options", {{"n", i}, {"text", "Привет \u2028"}}}},
                     {{"ok", {{"n", i}, {"text", "Привет \u2028"}}}}});
  }
  // Each call goes on the wire as a [command, args] pair; its position in calls becomes the key
  // under which the page stores its answers.
  Json wire = Json::array();
  for (auto& c : calls) wire.push_back({c.cmd, c.args});
  // All calls start in the same evaluation without waiting for one another. Each answer is
  // appended to a list under the call's index, so a call answered twice shows up as a list of two.
  s.add("fire the calls",
        page.run(
            "window.__t = {answers: {}, events: []};"
            "window.__ORV__.event.listen('orv://plugin-event', e => "
            "window.__t.events.push(e.payload));"
            "const calls = " +
            wire.dump() +
            ";"
            "calls.forEach((c, i) => {"
            "  const put = r => (window.__t.answers[i] = window.__t.answers[i] || []).push(r);"
            "  const args = c[1];"
            "  window.__ORV__.core.invoke(c[0], args).then(v => put({ok: v}), e => put({err: e}));"
            "});"));
  size_t n = calls.size();
  // Counts calls that have at least one answer; the step ends when that equals the number of
  // calls, 33 with the twenty echoes.
  s.add("every call answered", page.until("Object.keys(window.__t.answers).length",
                                          [n](const Json& j) { return j == n; }));
  Json answers;
  // Copies the page's whole answers object into answers for the checks in the next step; any
  // object ends this step.
  s.add(
      "no call answered twice",
      page.until("(new Promise(r => setTimeout(r, 300)), window.__t.answers)", [&](const Json& j) {
        answers = j;
        return j.is_object();
      }));
  s.add("check the answers", [&] {
    for (size_t i = 0; i < calls.size(); ++i) {
      // The index is looked up as a string because JavaScript object keys come out of JSON as
      // strings.
      const Json& got = answers[std::to_string(i)];
      // Each call must have exactly one answer, and that answer must equal the expected ok or err
      // object.
      EXPECT_EQ(got.size(), 1u) << calls[i].cmd << " " << calls[i].args.dump() << ": "
                                << got.dump();
      if (got.size() >= 1) {
        EXPECT_EQ(got[0], calls[i].want) << calls[i].cmd << " " << calls[i].args.dump();
      }
    }
    // Only openExternal may reach the opener; the file URL sent to open_url is refused and never
    // recorded.
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});
    return true;
  });

  s.add("engine events", [&] {
    // Each message the fake engine sends is expected to reach the page as a Vpn plugin event
    // carrying the same data.
    engine.send(R"({"event":"state","data":{"state":"connected","activeIndex":2}})");
    engine.send(
        R"({"event":"stats","data":{"uplink":10,"downlink":20,"upTotal":1,"downTotal":2}})");
    return true;
  });
  s.add("engine events reach the page",
        page.until(
            "window.__t.events.filter(e => e.plugin === 'Vpn').map(e => [e.event, e.data])",
            [](const Json& j) {
              Json state = Json::array({"state", {{"state", "connected"}, {"activeIndex", 2}}});
              Json stats = Json::array(
                  {"stats", {{"uplink", 10}, {"downlink", 20}, {"upTotal", 1}, {"downTotal", 2}}});
              // Searched for rather than compared whole, since the list can hold other Vpn events.
              return j.is_array() && std::find(j.begin(), j.end(), state) != j.end() &&
                     std::find(j.begin(), j.end(), stats) != j.end();
            }));
  s.add("the page shows the state",
        page.until("document.getElementById('state').textContent",
                   [](const Json& j) { return j == "VPN: connected"; }));
  // shot_start marks the first attempt and shot_last the latest one; attempts are at least a
  // second apart.
  gint64 shot_start = 0, shot_last = 0;
  s.add("screenshot", [&] {
    // The web view paints its first frames a while after the window maps (slowly, under a
    // software renderer and sanitizers); looking leaves the loop free for it in between.
    gint64 now = g_get_monotonic_time();
    if (!shot_start) shot_start = now;
    if (now - shot_last < G_USEC_PER_SEC) return false;
    shot_last = now;
    const char* path = getenv("ORV_SHOT");
    Shot shot = screenshot(path ? path : "", *p.app().window("main"));
    bool good = shot.distinct > 20 && shot.bright > 50 && shot.page_dark;
    // A poor picture is retried for up to 30 seconds from the first attempt; after that the
    // EXPECTs below record why it failed.
    if (!good && now - shot_start < 30 * G_USEC_PER_SEC) return false;
    EXPECT_GT(shot.distinct, 20) << "the screen looks blank";
    EXPECT_GT(shot.bright, 50) << "no text on the screen";
    EXPECT_TRUE(shot.page_dark) << "the page's background does not show";
    return true;
  });
  s.add("a later screenshot shows the page as it is now", [&] {
    gint64 now = g_get_monotonic_time();
    // Waits three seconds after the last attempt and grabs once more to the same path, with no
    // checks.
    if (now - shot_last < 3 * G_USEC_PER_SEC) return false;
    const char* path = getenv("ORV_SHOT");
    screenshot(path ? path : "", *p.app().window("main"));
    return true;
  });

  // Tries both a top-level navigation and a click on a link with target _blank; both URLs should
  // go to the opener while the page stays.
  s.add("navigation away goes to the system opener",
        page.run("location.href = 'https://example.org/away';"
                 "const a = document.createElement('a'); a.href = 'https://example.org/blank'; "
                 "a.target = '_blank';"
                 "document.body.appendChild(a); a.click();"));
  // opened already holds the openExternal URL, so three entries means both new URLs arrived.
  s.add("opened outside", [&] { return opened.size() >= 3; });
  s.add("the page stayed",
        page.until("location.href + ' ' + (window.__t ? 'same' : 'reloaded')", [&](const Json& j) {
          // window.__t survives only if the page was not reloaded, which gives "same".
          EXPECT_EQ(j, "orv://localhost/index.html same");
          // The first entry is the openExternal URL; the other two are sorted because the test
          // does not fix their order.
          std::vector<std::string> rest(opened.begin() + 1, opened.end());
          std::sort(rest.begin(), rest.end());
          EXPECT_EQ(rest, (std::vector<std::string>{"https://example.org/away",
                                                    "https://example.org/blank"}));
          return true;
        }));

  // Another window gets no script API and no command channel, even on our own pages.
  Page other(p, "other");
  // Creates a hidden second window labelled other that loads the program's own index page.
  s.add("another window", [&] {
    fw::WindowOptions o;
    o.label = "other";
    o.url = fw::page_url("/index.html");
    o.visible = false;
    std::string err;
    EXPECT_NE(p.app().create_window(o, &err), nullptr) << err;
    return true;
  });
  // Polls until the page sees neither the script API nor the message handler and shows its text
  // for running outside the app.
  s.add(
      "has no commands",
      other.until(
          "typeof window.__ORV__ + ',' + typeof (window.webkit && window.webkit.messageHandlers && "
          "window.webkit.messageHandlers.orv) + ',' + document.getElementById('state').textContent",
          [](const Json& j) { return j == "undefined,undefined,Not running in the desktop app"; }));
  s.add("close it", [&] {
    // The window must exist here, because the previous step created it.
    p.app().window("other")->destroy();
    return true;
  });

  // The close call is expected to hide the main window; the next step polls for that.
  s.add("the page's close button hides the window", page.run("window.__ORV__.window.close();"));
  s.add("hidden, not closed", [&] {
    fw::Window* w = p.app().window("main");
    return w && !w->is_visible() && !main_window_active;
  });
  // Sent while the window is hidden: the stats event is expected to be held back and the ping
  // delivered.
  s.add("stats are held back while hidden", [&] {
    engine.send(R"({"event":"stats","data":{"uplink":99}})");
    engine.send(R"({"event":"ping","data":{"index":1}})");
    return true;
  });
  // Only ping events and stats with uplink 99 are selected, so the earlier stats with uplink 10 do
  // not count.
  s.add("only the ping arrives",
        page.until("window.__t.events.filter(e => e.event === 'ping' || (e.event === 'stats' && "
                   "e.data.uplink === 99)).map(e => e.event)",
                   [](const Json& j) { return j == Json::array({"ping"}); }));

  std::shared_ptr<Spawned> second;
  s.add("a second start with a deep link", [&] {
    // The new process is expected to hand its link to this running program and end.
    second = spawn_second({"orvantide://invite/abc"});
    return true;
  });
  s.add("the second start ends", [&] { return second->done; });
  // The page must have received the link twice and the window must be shown and active again.
  s.add("shows the window and hands over the link twice",
        page.until(url_events_js(), [&](const Json& j) {
          fw::Window* w = p.app().window("main");
          return j == Json::array({"orvantide://invite/abc", "orvantide://invite/abc"}) &&
                 w->is_visible() && main_window_active;
        }));
  s.add("a second start without arguments", [&] {
    // Checks the previous second start's exit status before its pointer is replaced.
    EXPECT_EQ(second->status, 0);
    second = spawn_second({});
    return true;
  });
  s.add("ends", [&] { return second->done; });
  s.add("two links", [&] {
    second = spawn_second({"orvantide://one", "orvantide://two"});
    return true;
  });
  s.add("ends too", [&] { return second->done; });
  // The start without arguments adds no URL and the two-link start adds only its first link, so
  // one URL is appended.
  s.add("only the first of two links, once", page.until(url_events_js(), [&](const Json& j) {
    return j ==
           Json::array({"orvantide://invite/abc", "orvantide://invite/abc", "orvantide://one"});
  }));

  // fire rather than until, because the program may quit before the evaluation answers.
  s.add("quit through the page", page.fire("window.__ORV__.core.invoke('plugin_call', {plugin: "
                                           "'Desktop', method: 'quit', options: {}});"));

  // All the steps above run inside this call, on the program's own main loop.
  std::string err;
  EXPECT_EQ(s.run_program(false, &err), 0) << err;
  EXPECT_TRUE(err.empty()) << err;

  // Quitting asked the engine to disconnect.
  bool disconnect = false;
  // A request without a method counts as "", so it cannot count as a disconnect.
  for (auto& r : engine.requests()) disconnect |= r.value("method", "") == "disconnect";
  EXPECT_TRUE(disconnect);

  // The window's state was saved, the browser window's never is.
  std::ifstream in(std::string(g_get_user_config_dir()) + "/com.orvantide.vpn/.window-state.json");
  std::stringstream ss;
  ss << in.rdbuf();
  Json st = Json::parse(ss.str(), nullptr, false);
  ASSERT_TRUE(st.is_object()) << ss.str();
  EXPECT_EQ(st["main"]["width"], 1280);
  EXPECT_EQ(st["main"]["decorated"], false);
  EXPECT_FALSE(st.contains("browser"));

  // The deep-link scheme was registered with the desktop.
  std::ifstream mime(std::string(g_get_user_config_dir()) + "/mimeapps.list");
  std::stringstream ms;
  ms << mime.rdbuf();
  EXPECT_NE(ms.str().find("x-scheme-handler/orvantide="), std::string::npos) << ms.str();
}

TEST(WindowTest, AHiddenStartStaysHiddenEvenWhenTheSavedStateWasVisible) {
  std::string dir = scratch();
  std::string state =
      std::string(g_get_user_config_dir()) + "/com.orvantide.vpn/.window-state.json";
  fs::create_directories(fs::path(state).parent_path());
  // The saved state says visible, so only the hidden start option can keep the window hidden.
  std::ofstream(state)
      << R"({"main":{"width":1100,"height":700,"visible":true,"maximized":false,"decorated":false,"fullscreen":false}})";
  std::vector<std::string> opened;
  // Starts as true, so the later check that it is false shows that the hidden start cleared it.
  main_window_active = true;
  // No fake engine is started here, so nothing listens on the socket in dir.
  Program p(StartOptions{true, std::nullopt}, config(dir, &opened));  // and no engine at all
  Page page(p);
  Script s(p, 60000);
  s.add("the page reports ready", [&] { return p.shell().ready_reported.load(); });
  s.add("the window stays hidden", [&] {
    fw::Window* w = p.app().window("main");
    // Checked once rather than polled: the page reported ready in the previous step.
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(main_window_active);
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk(), &width, &height);
    EXPECT_EQ(width, 1100);  // the rest of the saved state is restored
    return true;
  });
  // Polls until the page's launch info is an object with hidden set to true.
  s.add("launch info says hidden", page.until("window.orvLaunchInfo", [](const Json& j) {
    return j.is_object() && j["hidden"] == true;
  }));
  s.add("a Vpn call without an engine fails as unavailable",
        page.run("window.__r = null; window.__ORV__.core.invoke('plugin_call', {plugin: 'Vpn', "
                 "method: 'getStatus', options: {}})"
                 ".then(v => window.__r = {ok: v}, e => window.__r = {err: e});"));
  // Without an engine the call must fail with the service_unavailable code and its message.
  s.add("after the wait", page.until("window.__r", [](const Json& j) {
    return j == Json({{"err",
                       {{"message", "The Orvantide VPN service is not running"},
                        {"code", "service_unavailable"}}}});
  }));
  // fire, because quitting may end the program before the evaluation answers.
  s.add("quit", page.fire("window.__ORV__.core.invoke('plugin_call', {plugin: 'Desktop', method: "
                          "'quit', options: {}});"));
  std::string err;
  EXPECT_EQ(s.run_program(true, &err), 0) << err;
}

// What the X server shows of the main window at the first frame after it maps.
struct FirstFrame {
  // p is set before the window maps; mapped keeps the first map only; taken keeps the first paint
  // only; lit starts at -1, which means no picture was taken.
  Program* p = nullptr;
  bool mapped = false, taken = false;
  int lit = -1, pixels = 0;
  gulong after_paint = 0;
  GdkFrameClock* clock = nullptr;

  // Runs after each paint of the window's frame clock but measures only once. It grabs the
  // window's outer rectangle from the root window, samples every second pixel and counts those
  // with any channel above 40 as lit.
  static void on_after_paint(GdkFrameClock*, gpointer d) {
    auto* f = static_cast<FirstFrame*>(d);
    // taken is set before the grab, so a failed grab is not retried at the next paint and lit
    // stays at -1.
    if (f->taken) return;
    f->taken = true;
    fw::Rect r = f->p->app().window("main")->outer_rect();
    GdkPixbuf* pb =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
    if (!pb) return;
    if (const char* shot = getenv("ORV_SHOT"))
      gdk_pixbuf_save(pb, (std::string(shot) + ".first.png").c_str(), "png", nullptr, nullptr);
    int rs = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    f->lit = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pb); y += 2) {
      for (int x = 0; x < gdk_pixbuf_get_width(pb); x += 2) {
        const guchar* q = px + y * rs + x * nc;
        ++f->pixels;
        if (q[0] > 40 || q[1] > 40 || q[2] > 40) ++f->lit;
      }
    }
    g_object_unref(pb);
  }
  // On the first map only, connects to the window's frame clock so the paint right after the map
  // is measured; returning FALSE lets other map-event handlers run.
  static gboolean on_map(GtkWidget* win, GdkEvent*, gpointer d) {
    auto* f = static_cast<FirstFrame*>(d);
    if (f->mapped) return FALSE;
    f->mapped = true;
    f->clock = gtk_widget_get_frame_clock(win);
    f->after_paint =
        g_signal_connect(f->clock, "after-paint", G_CALLBACK(&FirstFrame::on_after_paint), f);
    return FALSE;
  }
};

// The page reports ready while the window is unmapped; the first frame the X server shows
// after the window maps must already be the page's, not the window's black background.
TEST(WindowTest, TheFirstFrameOnScreenIsThePage) {
  std::string dir = scratch();
  FakeEngine engine(dir + "/orvd.sock");
  ASSERT_TRUE(engine.start());
  std::vector<std::string> opened;
  Program p(StartOptions{false, std::nullopt}, config(dir, &opened));
  Script s(p, 90000);
  FirstFrame first;
  first.p = &p;
  s.add("the window exists", [&] {
    fw::Window* w = p.app().window("main");
    if (!w) return false;
    EXPECT_FALSE(w->is_visible());
    // Connected while the window is still hidden, so its first map is seen.
    g_signal_connect(w->gtk(), "map-event", G_CALLBACK(&FirstFrame::on_map), &first);
    return true;
  });
  s.add("shown", [&] { return first.taken; });
  s.add("quit", [&] {
    // Disconnects from the frame clock before quitting, so on_after_paint does not run after this
    // step.
    if (first.clock && first.after_paint)
      g_signal_handler_disconnect(first.clock, first.after_paint);
    p.app().exit(0);
    return true;
  });
  std::string err;
  EXPECT_EQ(s.run_program(false, &err), 0) << err;
  // The placeholder page's shield and text: well over a thousand lit pixels in the sample.
  EXPECT_GT(first.lit, 1000) << "of " << first.pixels << " sampled pixels";
}

// One picture of the main window as the X server holds it.
struct Picture {
  const char* when = "";  // "map": just after the map, before any paint; "paint": after one
  double ms = 0;          // since the map
  int colours = 0;        // distinct colours in the sample
  unsigned fill = 0;      // the colour, when there is only one
  bool page = false;      // the placeholder page's title bar and shield are there
};

// Every picture the X server shows of the main window from its map on: the one right after
// the map (what the server fills a newly mapped window with, before the program paints) and
// the one after each paint of the window's frame clock. Nothing else draws into the window
// here (no compositor, the view draws in software inside the paint), so these are all.
struct EveryFrame {
  GtkWidget* window = nullptr;
  gint64 mapped_at = 0;
  std::vector<Picture> pictures;
  GdkFrameClock* clock = nullptr;
  gulong paint_id = 0;

  // Grabs the window's own area from the root window at its screen origin and samples every third
  // pixel. It records the distinct colours, the fill when there is only one, and whether both
  // marker colours of the placeholder page are present.
  void take(const char* when) {
    GdkWindow* gw = gtk_widget_get_window(window);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y,
                                               gdk_window_get_width(gw), gdk_window_get_height(gw));
    Picture p;
    p.when = when;
    p.ms = static_cast<double>(g_get_monotonic_time() - mapped_at) / 1000.0;
    if (pb) {
      int rs = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb);
      const guchar* px = gdk_pixbuf_read_pixels(pb);
      std::set<unsigned> seen;
      for (int j = 0; j < gdk_pixbuf_get_height(pb); j += 3) {
        for (int i = 0; i < gdk_pixbuf_get_width(pb); i += 3) {
          const guchar* q = px + j * rs + i * nc;
          seen.insert((q[0] << 16) | (q[1] << 8) | q[2]);
        }
      }
      p.colours = static_cast<int>(seen.size());
      if (p.colours == 1) p.fill = *seen.begin();
      // Both exact colours must appear among the samples; a one-colour fill can never pass.
      p.page = seen.count(0x141416) && seen.count(0x2e7d5b);  // title bar, shield
      // Only pictures that are not the page are saved, each named after its moment.
      if (const char* shot = getenv("ORV_SHOT"); shot && !p.page) {
        std::string name = std::string(shot) + ".plain-" + when + ".png";
        gdk_pixbuf_save(pb, name.c_str(), "png", nullptr, nullptr);
      }
      g_object_unref(pb);
    }
    pictures.push_back(p);
  }
  // Connected after the default map handler; mapped_at set once ignores any later map.
  static void on_map(GtkWidget*, gpointer d) {
    auto* f = static_cast<EveryFrame*>(d);
    if (f->mapped_at) return;
    f->mapped_at = g_get_monotonic_time();
    f->take("map");  // the image request follows the map request on the same connection
    f->clock = gtk_widget_get_frame_clock(f->window);
    f->paint_id = g_signal_connect(f->clock, "after-paint", G_CALLBACK(&EveryFrame::on_paint), f);
  }
  static void on_paint(GdkFrameClock*, gpointer d) {
    auto* f = static_cast<EveryFrame*>(d);
    // Capped at 200 pictures.
    if (f->pictures.size() < 200) f->take("paint");
  }
  // Half a second of frames, the first paint after the map among them.
  bool enough() const {
    // More than one picture means at least one paint was captured besides the one at the map.
    return mapped_at && g_get_monotonic_time() - mapped_at > 500 * 1000 && pictures.size() > 1;
  }
  // Clearing paint_id makes a second stop do nothing.
  void stop() {
    if (clock && paint_id) g_signal_handler_disconnect(clock, paint_id);
    paint_id = 0;
  }
};

// From the moment the window maps, every picture on screen is the page: no frame of a plain
// fill (the window's black) between the map and the page's first paint, in any of many
// starts. The page is painted offscreen before the window maps.
TEST(WindowTest, EveryFrameFromTheMapOnIsThePage) {
  // Each of the 20 starts gets its own scratch directory, fake engine and program.
  constexpr int kStarts = 20;
  std::vector<std::string> failures;
  for (int start = 0; start < kStarts; ++start) {
    std::string dir = scratch();
    FakeEngine engine(dir + "/orvd.sock");
    ASSERT_TRUE(engine.start());
    std::vector<std::string> opened;
    Program p(StartOptions{false, std::nullopt}, config(dir, &opened));
    Script s(p, 60000);
    EveryFrame frames;
    s.add("the window exists", [&] {
      fw::Window* w = p.app().window("main");
      if (!w) return false;
      EXPECT_FALSE(w->is_visible());
      frames.window = GTK_WIDGET(w->gtk());
      g_signal_connect_after(frames.window, "map", G_CALLBACK(&EveryFrame::on_map), &frames);
      return true;
    });
    s.add("half a second of frames after the map", [&] { return frames.enough(); });
    s.add("quit", [&] {
      frames.stop();
      // Removes the map handler from the window before the program ends.
      g_signal_handlers_disconnect_by_data(frames.window, &frames);
      p.app().exit(0);
      return true;
    });
    std::string err;
    // ASSERT_EQ ends the whole test at the first start that exits with a non-zero code.
    ASSERT_EQ(s.run_program(false, &err), 0) << err;
    std::ostringstream line;
    line << "start " << start + 1 << ":";
    bool bad = false;
    for (const Picture& pic : frames.pictures) {
      line << " " << pic.when << "@" << pic.ms << "ms/" << pic.colours;
      if (pic.colours == 1)
        line << "#" << std::hex << std::setw(6) << std::setfill('0') << pic.fill << std::dec;
      if (!pic.page) line << "!";
      bad |= !pic.page;
    }
    std::printf("%s\n", line.str().c_str());
    if (bad) failures.push_back(line.str());
  }
  std::string all;
  for (auto& f : failures) all += f + "\n";
  // Fails once with every bad start listed, rather than once per start.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kStarts
                                << " starts showed a picture that is not the page (marked !):\n"
                                << all;
}

}  // namespace
}  // namespace orv::shell
