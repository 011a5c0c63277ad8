// The real program against the real engine (run under tests/vpn-e2e.sh inside the namespace
// world): the page is driven through scripts the way a user would, and commands from the
// environment load pages through the tunnel and ask the engine for its state.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "src/lib/program.h"

namespace orv::shell {
namespace {

struct Step {
  enum Kind { kWait, kClick, kRun, kStart, kJoin, kShot } kind;
  std::string arg;  // kWait: a boolean expression; kClick: a selector; kRun/kStart: a command;
                    // kShot: a picture file
  int seconds = 30;
};

void screenshot(const std::string& path) {
  if (path.empty()) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Runs the steps in order on the main loop; each one has its own time limit.
class Script {
 public:
  Script(Program& p, std::vector<Step> steps) : p_(p), steps_(std::move(steps)) {}

  // Returns the name of the step that failed, or "" when all passed.
  std::string run() {
    g_timeout_add(100, &Script::tick, this);
    char arg0[] = "orvantide-vpn";
    char* argv[] = {arg0, nullptr};
    std::string err;
    int status = p_.run(1, argv, &err);
    if (!err.empty()) return "program: " + err;
    if (!failed_.empty()) return failed_;
    if (status != 0) return "exit status " + std::to_string(status);
    return "";
  }

 private:
  static gboolean tick(gpointer self) { return static_cast<Script*>(self)->step(); }

  gboolean step() {
    if (i_ >= steps_.size()) {
      p_.app().exit(0);
      return G_SOURCE_REMOVE;
    }
    const Step& s = steps_[i_];
    gint64 now = g_get_monotonic_time();
    if (started_ == 0) {
      started_ = now;
      done_ = false;
      exit_ = -1;
      if (s.kind == Step::kRun || s.kind == Step::kStart)
        spawn(s.arg, s.kind == Step::kStart ? &bg_exit_ : &exit_);
    }
    bool ok = false;
    switch (s.kind) {
      case Step::kWait:
        ok = eval(s.arg);
        break;
      case Step::kClick:
        ok = eval("(() => { const e = document.querySelector('" + s.arg +
                  "'); if (!e || e.disabled) return false; e.click(); return true; })()");
        break;
      case Step::kRun:
        if (exit_ > 0) return fail(s, "exit " + std::to_string(exit_));
        ok = exit_ == 0;
        break;
      case Step::kStart:
        ok = true;
        break;
      case Step::kShot:
        ok = shot(s.arg);
        break;
      case Step::kJoin:
        if (bg_exit_ > 0) return fail(s, "exit " + std::to_string(bg_exit_));
        ok = bg_exit_ == 0;
        break;
    }
    if (ok) {
      g_print("e2e: done in %.1f s: %s\n", double(now - started_) / G_USEC_PER_SEC, s.arg.c_str());
      ++i_;
      started_ = 0;
      return G_SOURCE_CONTINUE;
    }
    if (now - started_ > gint64(s.seconds) * G_USEC_PER_SEC) return fail(s, "timed out");
    return G_SOURCE_CONTINUE;
  }

  gboolean fail(const Step& s, const std::string& why) {
    failed_ = "step " + std::to_string(i_) + " (" + s.arg + "): " + why;
    screenshot(env("ORV_SHOT_FAIL"));
    p_.app().exit(3);
    return G_SOURCE_REMOVE;
  }

  void spawn(const std::string& cmd, int* status) {
    *status = -1;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    GPid pid = 0;
    GError* e = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                       nullptr, nullptr, &pid, &e)) {
      g_clear_error(&e);
      *status = 127;
      return;
    }
    g_child_watch_add(
        pid,
        [](GPid child, gint st, gpointer out) {
          *static_cast<int*>(out) = g_spawn_check_wait_status(st, nullptr) ? 0 : 1;
          g_spawn_close_pid(child);
        },
        status);
  }

  // The page as it is drawn now (the X server's copy of the window can lag behind by
  // seconds on a busy machine); true once the picture is written.
  bool shot(const std::string& path) {
    if (path.empty() || done_) return true;
    fw::Window* w = p_.app().window("main");
    if (!w || busy_) return false;
    busy_ = true;
    shot_path_ = path;
    webkit_web_view_get_snapshot(
        w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          auto* s = static_cast<Script*>(self);
          cairo_surface_t* pic =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (pic) {
            s->done_ =
                cairo_surface_write_to_png(pic, s->shot_path_.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(pic);
          }
          s->busy_ = false;
        },
        this);
    return false;
  }

  // The last answer of an expression; a new evaluation starts when none is running.
  bool eval(const std::string& js) {
    if (done_) return true;
    fw::Window* w = p_.app().window("main");
    if (!w || busy_) return false;
    busy_ = true;
    webkit_web_view_evaluate_javascript(
        w->view(), js.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          auto* s = static_cast<Script*>(self);
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (v) {
            s->done_ = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
            g_object_unref(v);
          }
          s->busy_ = false;
        },
        this);
    return false;
  }

  Program& p_;
  std::vector<Step> steps_;
  size_t i_ = 0;
  gint64 started_ = 0;
  bool busy_ = false;
  bool done_ = false;
  int exit_ = -1;
  int bg_exit_ = -1;
  std::string failed_;
  std::string shot_path_;
};

const char kFrame[] =
    "!!(document.querySelector('.orv-rail') && sessionStorage.getItem('access_token'))";
const char kOn[] = "!!document.querySelector('.orv-vpn-status.tone-on')";
const char kOff[] = "!!document.querySelector('.orv-vpn-status.tone-off')";
// The dock shows the session's received bytes and a download rate above zero.
const char kTraffic[] =
    "(() => { const v = [...document.querySelectorAll('.orv-dock-value.tabular')]"
    ".map((e) => e.textContent || ''); return v.length >= 3 && /[1-9]/.test(v[0].split('·')[0])"
    " && /[1-9]/.test(v[1]); })()";

const char kSecondPicked[] =
    "!!document.querySelector('li.is-picked .orv-srv-main[data-index=\"1\"]') && "
    "!!document.querySelector('.orv-vpn-status.tone-on')";
const char kSettingsButton[] =
    ".orv-rail-foot > .orv-rail-item:not(.orv-lang-button):not(.orv-update)";
// Chooses QUIC "off" and watches the apply bar come and go.
const char kQuicOff[] =
    "(() => { const e = document.querySelector('[data-testid=\"quic-off\"]'); if (!e) return false;"
    " window.__bar = 0; new MutationObserver(() => {"
    " const on = !!document.querySelector('.orv-apply-bar');"
    " if (on && window.__bar === 0) window.__bar = 1;"
    " if (!on && window.__bar === 1) window.__bar = 2;"
    " }).observe(document.body, { childList: true, subtree: true });"
    " e.click(); return true; })()";
const char kApplyBarCame[] = "window.__bar === 2";

ProgramConfig config() {
  ProgramConfig cfg;  // the engine at its fixed socket path
  cfg.engine.version = kVersion;
  cfg.opener = [](const std::string&) { return fw::Status::Ok(); };
  return cfg;
}

TEST(VpnE2eTest, ConnectsCarriesTrafficAndDisconnects) {
  main_window_active = false;
  Program p(StartOptions{false, ""}, config());
  // The plan cell fills once the account answered; the link comes with it.
  std::vector<Step> steps = {
      {Step::kWait, kFrame, 60},
      {Step::kWait, "document.querySelector('.orv-dock-plan')?.textContent.includes('Стандарт')",
       30},
      {Step::kRun, "sleep 1.5", 5},
      {Step::kClick, ".orv-power.tone-off", 10},
      {Step::kWait, kOn, 40},
      {Step::kStart, env("ORV_E2E_FETCH"), 1},
      {Step::kWait, kTraffic, 20},
      {Step::kRun, "sleep 1.5", 5},
      {Step::kShot, env("ORV_SHOT"), 10},
      {Step::kJoin, "the page through the tunnel", 40},
      {Step::kRun, env("ORV_E2E_STATUS") + " main", 20},
      // The second server of the list, picked on the page while connected: the engine
      // switches to it and the traffic takes it.
      {Step::kClick, ".orv-srv-main[data-index=\"1\"]", 20},
      {Step::kWait, kSecondPicked, 20},
      {Step::kRun, env("ORV_E2E_STATUS") + " main 1", 20},
      {Step::kRun, env("ORV_E2E_VIA") + " 1081", 30},
      // A routing change (restarts the proxy core) while connected: the apply bar shows
      // until the engine's notice, and the tunnel comes back on the same server.
      {Step::kClick, kSettingsButton, 10},
      {Step::kClick, "[data-testid=\"row-routing\"]", 15},
      {Step::kWait, kQuicOff, 15},
      {Step::kWait, kApplyBarCame, 20},
      {Step::kRun, env("ORV_E2E_SETTINGS"), 20},
      {Step::kRun, env("ORV_E2E_STATUS") + " main 1", 20},
      {Step::kRun, env("ORV_E2E_VIA") + " 1081", 30},
      {Step::kClick, "[data-testid=\"settings-back\"]", 10},
      {Step::kClick, "[data-testid=\"row-diagnostics\"]", 10},
      {Step::kWait, "!!document.querySelector('.orv-event[data-event=\"settings-applied\"]')", 10},
      {Step::kShot, env("ORV_SHOT_SETTINGS"), 10},
      {Step::kClick, ".orv-power.tone-on", 10},
      {Step::kWait, kOff, 30},
      {Step::kRun, env("ORV_E2E_DOWN"), 20},
  };
  Script s(p, steps);
  EXPECT_EQ(s.run(), "");
}

TEST(VpnE2eTest, OffersAndConnectsTheBackupWhenTheSubscriptionIsDown) {
  main_window_active = false;
  Program p(StartOptions{false, ""}, config());
  std::vector<Step> steps = {
      {Step::kWait, kFrame, 60},
      {Step::kClick, ".orv-trouble-action", 45},
      {Step::kWait, kOn, 40},
      {Step::kShot, env("ORV_SHOT_BACKUP"), 10},
      {Step::kRun, env("ORV_E2E_STATUS") + " backup", 20},
      {Step::kRun, env("ORV_E2E_PAGE"), 20},
      // The switch is the one control that disconnects the backup VPN.
      {Step::kClick, ".orv-power.tone-on", 10},
      // Down again, and with no own subscription the page offers the backup once more.
      {Step::kWait, "!!document.querySelector('.orv-trouble-action')", 30},
      {Step::kRun, env("ORV_E2E_DOWN"), 20},
  };
  Script s(p, steps);
  EXPECT_EQ(s.run(), "");
}

TEST(VpnE2eTest, ExplainsAFailedListAndItsRetryBringsTheServers) {
  main_window_active = false;
  Program p(StartOptions{false, ""}, config());
  std::vector<Step> steps = {
      {Step::kWait, kFrame, 60},
      {Step::kWait,
       "!!document.querySelector('.orv-vpn-page[data-trouble=\"serversFailed\"] "
       ".orv-trouble-action') && !document.querySelector('.orv-power')",
       90},
      {Step::kWait,
       "document.querySelector('.orv-vpn-status h1')?.textContent === 'Не удалось получить "
       "серверы'",
       10},
      {Step::kShot, env("ORV_SHOT_LIST"), 10},
      {Step::kRun, env("ORV_E2E_LIST_BACK"), 10},
      {Step::kClick, ".orv-trouble-action", 10},
      {Step::kWait, "!!document.querySelector('.orv-srv-main[data-index=\"1\"]')", 90},
      {Step::kWait, "!!document.querySelector('.orv-power.tone-off')", 10},
  };
  Script s(p, steps);
  EXPECT_EQ(s.run(), "");
}

}  // namespace
}  // namespace orv::shell
