// OAuth sign-in in the real program (run under tests/frontend-run.sh): this device must sign
// in the usual way, so the page shows its full-screen sign-in sheet; choosing the provider
// opens the in-app "browser" window on the provider's page (a loopback HTTP server here,
// named to the fake account service through its settings), whose redirect to the callback
// address completes the sign-in, and the window closes.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <stdlib.h>

#include <string>

#include "framework/tls.h"
#include "tests/fake_engine.h"
#include "tests/window_script.h"

namespace orv::shell {
namespace {

using testing::FakeEngine;

const char* kAccount = "https://cabinet.orvantide.com";

// The provider: its authorize page sends the browser on to the callback address with a
// code and the state it was given.
struct Provider {
  SoupServer* server = nullptr;
  int port = 0;
  int authorize_hits = 0;
  std::string last_state;

  ~Provider() {
    if (server) g_object_unref(server);
  }
  bool start() {
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        +[](SoupServer*, SoupServerMessage* m, const char* path, GHashTable* query, gpointer self) {
          auto* p = static_cast<Provider*>(self);
          std::string at = path;
          if (at == "/google/authorize") {
            const char* st =
                query ? static_cast<const char*>(g_hash_table_lookup(query, "state")) : nullptr;
            p->authorize_hits++;
            p->last_state = st ? st : "";
            gchar* esc = g_uri_escape_string(p->last_state.c_str(), nullptr, FALSE);
            std::string to = "/auth/oauth/callback?code=good-code&state=" + std::string(esc);
            g_free(esc);
            soup_server_message_set_redirect(m, 302, to.c_str());
            return;
          }
          const std::string body = "<!doctype html><title>done</title><p>signed in</p>";
          soup_server_message_set_status(m, 200, nullptr);
          soup_server_message_set_response(m, "text/html", SOUP_MEMORY_COPY, body.data(),
                                           body.size());
        },
        this, nullptr);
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
};

// Sets a switch of the fake account service; true on a 200 answer.
bool control(const std::string& path, const std::string& body) {
  SoupSession* s = soup_session_new_with_options("timeout", 10, nullptr);
  fw::apply_tls_settings(s);
  SoupMessage* m = soup_message_new("POST", (std::string(kAccount) + "/__fake/" + path).c_str());
  GBytes* b = g_bytes_new(body.data(), body.size());
  soup_message_set_request_body_from_bytes(m, "application/json", b);
  g_bytes_unref(b);
  GError* err = nullptr;
  GBytes* answer = soup_session_send_and_read(s, m, nullptr, &err);
  bool ok = answer && soup_message_get_status(m) == 200;
  if (answer) g_bytes_unref(answer);
  if (err) {
    ADD_FAILURE() << "fake service " << path << ": " << err->message;
    g_error_free(err);
  }
  g_object_unref(m);
  g_object_unref(s);
  return ok;
}

void screenshot(const char* path) {
  if (!path) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, path, "png", nullptr, nullptr);
  g_object_unref(pb);
}

// One run of the program: the page reaches the provider button, the browser window does the
// provider's part, and `after` holds the steps that must follow its close.
struct OAuthRun {
  bool link;  // through the profile's "add sign-in" (link mode) instead of the sign-in gate
  std::vector<std::pair<std::string, std::string>> after;  // step name, JS condition
};

void run_oauth(const OAuthRun& r, const char* shot) {
  Provider provider;
  ASSERT_TRUE(provider.start());
  if (!r.link) {
    ASSERT_TRUE(control("scenario", R"({"deviceSession":409})"));
  }
  ASSERT_TRUE(control("account/set", "{\"oauthMerge\":" + std::string(r.link ? "true" : "false") +
                                         ",\"oauthBase\":\"http://127.0.0.1:" +
                                         std::to_string(provider.port) + "\"}"));

  std::string dir = scratch();
  FakeEngine engine(dir + "/orvd.sock");
  ASSERT_TRUE(engine.start());
  std::vector<std::string> opened;
  ProgramConfig cfg = config(dir, &opened);
  main_window_active = false;
  Program p(StartOptions{false, ""}, cfg);
  Page page(p);
  Script script(p, 120'000);
  auto holds = [](const Json& j) { return j == true; };
  bool browser_seen = false;
  gint64 closed_at = 0;

  const std::string button = ".orv-oauth[data-provider=\"google\"]";
  if (r.link) {
    script.add("the frame", page.until("!!document.querySelector('.orv-rail')", holds));
    script.add("the profile page",
               page.run("document.querySelector('.orv-rail li:nth-child(6) button').click()"));
    script.add("add a sign-in way",
               page.until("(function(){const b=document.querySelector('[data-add-signin]');"
                          "if(b)b.click();return !!b;})()",
                          holds));
    script.add("the link sheet with the provider",
               page.until("!!document.querySelector('.orv-signin-sheet [data-signin=\"link\"] " +
                              button + "')",
                          holds));
  } else {
    script.add(
        "the full-screen sign-in sheet with the provider",
        page.until("!!document.querySelector('[data-screen=\"linked\"] " + button + "')", holds));
  }
  script.add("choose the provider", page.run("document.querySelector('" + button + "').click()"));
  script.add("the browser window opens", [&] {
    browser_seen = p.app().window("browser") != nullptr;
    return browser_seen;
  });
  script.add("the provider page is asked for", [&] { return provider.authorize_hits > 0; });
  script.add("the browser window closes", [&] {
    if (p.app().window("browser")) return false;
    closed_at = g_get_monotonic_time();
    return true;
  });
  for (const auto& [name, js] : r.after) script.add(name, page.until(js, holds));
  // Counted from when the last step held too: the X server's copy of the window lags behind
  // the page's own drawing.
  gint64 settled_at = 0;
  script.add("a moment to paint", [&] {
    if (fw::Window* w = p.app().window("main")) gtk_widget_queue_draw(GTK_WIDGET(w->view()));
    const gint64 now = g_get_monotonic_time();
    if (!settled_at) settled_at = now;
    return now - closed_at > 4 * G_USEC_PER_SEC && now - settled_at > 3 * G_USEC_PER_SEC;
  });
  // The picture from the web view's own drawing: the X server's copy of the window can still
  // hold the loading spinner seconds after the page has drawn the VPN screen.
  struct Picture {
    std::string path;
    bool busy = false;
    bool done = false;
  } pic{shot ? shot : "", false, false};
  script.add("the picture", [&] {
    if (pic.path.empty() || pic.done) return true;
    fw::Window* w = p.app().window("main");
    if (!w || pic.busy) return false;
    pic.busy = true;
    webkit_web_view_get_snapshot(
        w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer self) {
          auto* pc = static_cast<Picture*>(self);
          cairo_surface_t* s =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (s) {
            pc->done = cairo_surface_write_to_png(s, pc->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(s);
          }
          pc->busy = false;
        },
        &pic);
    return false;
  });
  script.add("done", [&] {
    p.app().exit(0);
    return true;
  });
  script.start();

  char arg0[] = "orvantide-vpn";
  char* argv[] = {arg0, nullptr};
  std::string err;
  int status = p.run(1, argv, &err);
  if (!script.finished()) screenshot(shot);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(script.finished()) << "stuck at: " << script.stuck_at();
  EXPECT_TRUE(browser_seen);
  EXPECT_EQ(provider.authorize_hits, 1);
  EXPECT_FALSE(provider.last_state.empty());
  EXPECT_EQ(status, 0);
}

// Each case runs in a program of its own (one per process: see the test list).
TEST(SigninWindowTest, OAuthSignInThroughTheBrowserWindow) {
  run_oauth({false,
             {{"signed in with the provider's code",
               "!!(document.querySelector('.orv-rail') && sessionStorage.getItem('access_token') "
               "&& JSON.parse(localStorage.getItem('cabinet-auth')).state.user.email === "
               "'google.user@example.com')"},
              // The VPN page's code loads only once the frame is shown; under the sanitizers
              // that takes seconds, and a picture taken before shows an empty page.
              {"the VPN page", "!!document.querySelector('.orv-vpn-hero')"}}},
            getenv("ORV_SHOT"));
}

TEST(SigninWindowTest, OAuthLinkOfATakenWayMergesTheAccounts) {
  run_oauth({true,
             {{"the merge screen",
               "!!document.querySelector('[data-screen=\"merge\"] [data-merge-submit]')"},
              {"merge", "(document.querySelector('[data-merge-submit]').click(), true)"},
              {"back in the frame after the merge",
               "!!(document.querySelector('.orv-rail') && "
               "!document.querySelector('[data-screen=\"merge\"]') "
               "&& sessionStorage.getItem('access_token'))"}}},
            getenv("ORV_SHOT_LINK"));
}

}  // namespace
}  // namespace orv::shell
