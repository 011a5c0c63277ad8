// The real front end in the real program (run under tests/frontend-run.sh): the embedded page
// boots from the binary, reports ready, which shows the window, and signs this computer in
// against the fake account service through the program's HTTP client.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>

#include "src/lib/program.h"
#include "tests/fake_engine.h"

namespace orv::shell {
namespace {

using testing::FakeEngine;

// Polls a JavaScript expression in the main window until it gives true.
class PagePoll {
 public:
  // Holds at most one evaluation in flight. Once the expression gives true, the result stays
  // latched.
  PagePoll(Program& p, std::string js) : p_(p), js_(std::move(js)) {}
  bool done() {
    // While an evaluation is pending, this returns the current latched value rather than starting
    // another.
    if (result_ || busy_) return result_;
    fw::Window* w = p_.app().window("main");
    if (!w) return false;
    busy_ = true;
    // The callback writes into this object after the call returns, so the PagePoll must outlive
    // the main loop; both tests keep it on the stack until run() returns.
    webkit_web_view_evaluate_javascript(
        w->view(), js_.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          auto* poll = static_cast<PagePoll*>(self);
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          // A failed evaluation leaves result_ false and frees busy_, so the next done() retries.
          if (v) {
            // Only a real boolean true counts, which is why the polled expressions wrap their
            // values in !!.
            poll->result_ = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
            g_object_unref(v);
          }
          poll->busy_ = false;
        },
        this);
    return false;
  }

 private:
  Program& p_;
  std::string js_;
  bool busy_ = false;
  bool result_ = false;
};

// A null path skips the picture. Otherwise the whole root window is saved as PNG, and failures are
// ignored.
void screenshot(const char* path) {
  if (!path) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, path, "png", nullptr, nullptr);
  g_object_unref(pb);
}

TEST(FrontendWindowTest, BootsReportsReadyAndSignsIn) {
  const char* t = getenv("ORV_TEST_TMP");
  // Falls back to /tmp when ORV_TEST_TMP is unset.
  std::string dir = std::string(t ? t : "/tmp") + "/frontend-test";
  g_mkdir_with_parents(dir.c_str(), 0700);
  // The fake engine listens on the same socket path the config gives the program.
  FakeEngine engine(dir + "/orvd.sock");
  ASSERT_TRUE(engine.start());
  ProgramConfig cfg;
  cfg.engine.socket_path = dir + "/orvd.sock";
  cfg.engine.exe_dir = dir;
  cfg.engine.version = kVersion;
  cfg.opener = [](const std::string&) { return fw::Status::Ok(); };
  main_window_active = false;
  Program p(StartOptions{false, ""}, cfg);

  // Signed in means the rail element is present, an access token is in sessionStorage, and the
  // root element carries the desktop class.
  PagePoll frame(p,
                 "!!(document.querySelector('.orv-rail') && sessionStorage.getItem('access_token') "
                 "&& document.documentElement.classList.contains('orv-desktop'))");
  // The 100 ms timer moves through these steps in order and never goes back.
  enum Step { kReady, kSignedIn, kPainted, kDone };
  Step step = kReady;
  gint64 deadline = g_get_monotonic_time() + 90 * G_USEC_PER_SEC;
  gint64 signed_in_at = 0;
  std::string stuck;
  struct Ctx {
    Program* p;
    PagePoll* frame;
    Step* step;
    gint64 deadline;
    gint64* signed_in_at;
    std::string* stuck;
  } ctx{&p, &frame, &step, deadline, &signed_in_at, &stuck};
  // Every 100 ms the timer checks its step: the visible window plus the ready report, then the
  // sign-in poll, then a 3-second pause before the screenshot and exit 0. After 90 seconds it
  // exits with 3 instead. Both kSignedIn and kPainted are reported as "sign-in".
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        fw::Window* w = c->p->app().window("main");
        switch (*c->step) {
          case kReady:
            if (w && w->is_visible() && c->p->shell().ready_reported) *c->step = kSignedIn;
            break;
          case kSignedIn:
            if (c->frame->done()) {
              *c->step = kPainted;
              *c->signed_in_at = g_get_monotonic_time();
            }
            break;
          case kPainted:
            // Give the web view a moment to paint the frame before the picture.
            if (g_get_monotonic_time() - *c->signed_in_at > 3 * G_USEC_PER_SEC) {
              screenshot(getenv("ORV_SHOT"));
              *c->step = kDone;
              c->p->app().exit(0);
              return G_SOURCE_REMOVE;
            }
            break;
          case kDone:
            return G_SOURCE_REMOVE;
        }
        // Checked after the switch, so a step that finishes on this tick exits before the deadline
        // is looked at.
        if (g_get_monotonic_time() > c->deadline) {
          *c->stuck = *c->step == kReady ? "ready" : "sign-in";
          screenshot(getenv("ORV_SHOT"));
          c->p->app().exit(3);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  // run() takes mutable char pointers, hence the writable array for arg0.
  char arg0[] = "orvantide-vpn";
  char* argv[] = {arg0, nullptr};
  std::string err;
  int status = p.run(1, argv, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(stuck, "") << "timed out waiting for " << stuck;
  EXPECT_EQ(step, kDone);
  EXPECT_EQ(status, 0);
}

// A start with no engine on the socket: once signed in, the VPN page says the service is not
// running and how to start it (not a bad internet connection), with the systemctl command.
TEST(FrontendWindowTest, StartsWithoutTheEngineAndSaysHowToStartIt) {
  const char* t = getenv("ORV_TEST_TMP");
  std::string dir = std::string(t ? t : "/tmp") + "/frontend-test-no-engine";
  g_mkdir_with_parents(dir.c_str(), 0700);
  ProgramConfig cfg;
  cfg.engine.socket_path = dir + "/orvd.sock";  // nobody listens there
  cfg.engine.exe_dir = dir;
  cfg.engine.version = kVersion;
  cfg.engine.pkexec = "true";  // the installer's start does nothing
  cfg.opener = [](const std::string&) { return fw::Status::Ok(); };
  main_window_active = false;
  Program p(StartOptions{false, ""}, cfg);
  // The heading text must match exactly, the message must contain the systemctl command and must
  // not match the internet regex, and a trouble action must be present.
  PagePoll told(p,
                "(() => { const h = document.querySelector('.orv-vpn-status h1'); const m = "
                "document.querySelector('.orv-vpn-message'); return !!h && !!m && h.textContent "
                "=== 'Служба VPN не запущена' && m.textContent.includes('sudo systemctl start "
                "orvantide-vpn') && !/интернет/i.test(m.textContent) && "
                "!!document.querySelector('.orv-trouble-action'); })()");
  struct Ctx {
    Program* p;
    PagePoll* told;
    gint64 deadline;
    bool ok = false;
  } ctx{&p, &told, g_get_monotonic_time() + 90 * G_USEC_PER_SEC};
  g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        bool over = g_get_monotonic_time() > c->deadline;
        // Stops on success or at the deadline. ok records which one, and the exit status follows
        // it.
        if (c->told->done() || over) {
          c->ok = !over;
          std::string shot = getenv("ORV_SHOT") ? getenv("ORV_SHOT") : "";
          // Uses its own file name suffix, so it does not overwrite the first test's picture.
          if (!shot.empty()) screenshot((shot + ".no-engine.png").c_str());
          c->p->app().exit(c->ok ? 0 : 3);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  char arg0[] = "orvantide-vpn";
  char* argv[] = {arg0, nullptr};
  std::string err;
  int status = p.run(1, argv, &err);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(ctx.ok) << "the page never told that the service does not run";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orv::shell
