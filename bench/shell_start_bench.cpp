// Start-up of the desktop program against a bare WebKitGTK window showing the same embedded
// page, in the same Xvfb and the same run: time from process start to the window being
// shown with the page's own first screen painted, which is when the X server's copy of the
// window (what a user sees) holds the side rail drawn, not the background colour or the
// loading spinner. The bare view draws in software, as the program's window does. Both sides
// start as a signed-in user's second start does: the page finds the user and a refresh token
// in its storage, and shows its frame at once. Neither side reaches any network: the
// children's proxy is a closed loopback port.
// Run under desktop/shell/tests/xvfb-run.sh: shell_start_bench [runs]
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "src/lib/program.h"

const orv::fw::AssetTable& orv_front_end_assets();

namespace {

// The account service's requests go nowhere: to a closed port on loopback, by way of the
// web view's proxy setting (the page's own fetches) and of the children's environment (the
// program's own HTTP client).
constexpr const char* kNowhere = "http://127.0.0.1:9";

void no_network(WebKitWebView* v) {
  WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(v);
  WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(kNowhere, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
  webkit_network_proxy_settings_free(ps);
}

gint64 t0() {
  const char* t = getenv("ORV_BENCH_T0");
  return t ? g_ascii_strtoll(t, nullptr, 10) : g_get_monotonic_time();
}

// A signed-in user's storage, put in place before the page's own code runs when it is not
// there yet (the same on both sides).
const char* kSignedIn = R"JS(
try {
  if (!localStorage.getItem('refresh_token')) {
    localStorage.setItem('refresh_token', 'bench-refresh');
    localStorage.setItem('cabinet-auth', JSON.stringify({state: {user: {id: 1,
      email: 'bench@example.com', auth_type: 'email'}}, version: 0}));
  }
} catch (e) {}
)JS";

// Where the page has put its side rail (in the view's coordinates), once it has one.
const char* kRailRect = R"JS(
(function () {
  const r = document.querySelector('.orv-rail');
  if (!r) return null;
  const b = r.getBoundingClientRect();
  return b.width > 8 && b.height > 8 ? [b.left, b.top, b.width, b.height] : null;
})()
)JS";

// Distinct colours in a sample of the X server's copy of the rectangle (root coordinates); a
// drawn rail (logo, icons, labels) has many, a background or an empty column one or two.
// ORV_BENCH_SHOT=PREFIX saves the window's picture as PREFIX-<name>.png.
int colours_at(GtkWidget* top, int x, int y, int width, int height, const char* name) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (!pb) return 0;
  if (const char* shot = getenv("ORV_BENCH_SHOT"); shot && name) {
    GdkWindow* gw = gtk_widget_get_window(top);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    GdkPixbuf* all = gdk_pixbuf_get_from_window(
        gdk_get_default_root_window(), ox, oy, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (all) {
      gdk_pixbuf_save(all, (std::string(shot) + "-" + name + ".png").c_str(), "png", nullptr,
                      nullptr);
      g_object_unref(all);
    }
  }
  int rs = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::set<unsigned> seen;
  for (int j = 0; j < gdk_pixbuf_get_height(pb); j += 2)
    for (int i = 0; i < gdk_pixbuf_get_width(pb); i += 2) {
      const guchar* q = px + j * rs + i * nc;
      seen.insert((q[0] << 16) | (q[1] << 8) | q[2]);
    }
  g_object_unref(pb);
  return static_cast<int>(seen.size());
}

// Polls for the window to map, asks the page where its rail is, and then waits for the X
// server's picture of that place to hold the rail; prints the times.
struct Probe {
  std::function<GtkWidget*()> window;
  std::function<WebKitWebView*()> view;
  std::function<void()> quit;
  gint64 start = t0(), shown = 0, painted = 0;
  bool proxied = false;
  std::shared_ptr<bool> asking = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<double>> rail = std::make_shared<std::vector<double>>();

  void ask_rail() {
    WebKitWebView* v = view();
    if (v && !proxied) {
      no_network(v);
      proxied = true;
    }
    // Asked of the loaded page only: a question put to a view still starting its page waits.
    if (!v || *asking || !rail->empty() || webkit_web_view_is_loading(v)) return;
    const char* uri = webkit_web_view_get_uri(v);
    if (!uri || !g_str_has_prefix(uri, "orv:")) return;
    *asking = true;
    auto* hold =
        new std::pair<std::shared_ptr<bool>, std::shared_ptr<std::vector<double>>>(asking, rail);
    webkit_web_view_evaluate_javascript(
        v, kRailRect, -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::pair<std::shared_ptr<bool>, std::shared_ptr<std::vector<double>>>> h(
              static_cast<std::pair<std::shared_ptr<bool>, std::shared_ptr<std::vector<double>>>*>(
                  p));
          *h->first = false;
          JSCValue* r =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (!r) return;
          if (jsc_value_is_array(r)) {
            std::vector<double> out;
            for (int k = 0; k < 4; ++k) {
              JSCValue* e = jsc_value_object_get_property_at_index(r, static_cast<guint>(k));
              out.push_back(jsc_value_to_double(e));
              g_object_unref(e);
            }
            *h->second = out;
          }
          g_object_unref(r);
        },
        hold);
  }

  static gboolean tick(gpointer p) {
    auto* pr = static_cast<Probe*>(p);
    GtkWidget* w = pr->window();
    if (!pr->shown && w && gtk_widget_get_mapped(w)) pr->shown = g_get_monotonic_time();
    pr->ask_rail();
    if (pr->shown && !pr->rail->empty()) {
      GtkWidget* v = GTK_WIDGET(pr->view());
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(v), &x, &y);
      const auto& r = *pr->rail;
      int rx = x + static_cast<int>(r[0]), ry = y + static_cast<int>(r[1]);
      int rw = static_cast<int>(r[2]), rh = std::min(static_cast<int>(r[3]), 400);
      if (colours_at(w, rx, ry, rw, rh, nullptr) >= 12) {
        colours_at(w, rx, ry, rw, rh, "painted");
        pr->painted = g_get_monotonic_time();
        std::printf("%lld %lld\n", static_cast<long long>(pr->shown - pr->start),
                    static_cast<long long>(pr->painted - pr->start));
        std::fflush(stdout);
        pr->quit();
        return G_SOURCE_REMOVE;
      }
    }
    if (g_get_monotonic_time() - pr->start > 60 * G_USEC_PER_SEC) {
      pr->quit();  // reports nothing: the run fails
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

void serve_assets(WebKitURISchemeRequest* req, gpointer) {
  const orv::fw::AssetTable& t = orv_front_end_assets();
  std::string path = webkit_uri_scheme_request_get_path(req);
  const orv::fw::AssetEntry* e = t.find(path);
  if (!e) e = t.find("/index.html");
  auto* body = new std::string(t.unpack(*e).value_or(""));
  GBytes* b = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* in = g_memory_input_stream_new_from_bytes(b);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(g_bytes_get_size(b)), e->mime);
  g_object_unref(in);
  g_bytes_unref(b);
}

int bare() {
  gtk_init(nullptr, nullptr);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 760);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "orv", &serve_assets, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* us =
      webkit_user_script_new(kSignedIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  GtkWidget* v = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GdkRGBA bg{8 / 255.0, 8 / 255.0, 8 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(v), &bg);
  // Drawn as the program's main window draws (software, no compositing on the GPU): with
  // WebKit's default the first frame waits on GL under Xvfb, seconds longer than the page,
  // and the baseline would measure that instead of the page.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(w), v);
  no_network(WEBKIT_WEB_VIEW(v));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v), "orv://localhost/index.html");
  gtk_widget_show_all(w);
  Probe pr;
  pr.window = [w] { return w; };
  pr.view = [v] { return WEBKIT_WEB_VIEW(v); };
  pr.quit = [] { gtk_main_quit(); };
  g_timeout_add(5, &Probe::tick, &pr);
  gtk_main();
  return 0;
}

// Puts the signed-in storage in place in the program's page, as the bare side's script does.
class SignedIn : public orv::fw::Plugin {
 public:
  std::string name() const override { return "bench-signed-in"; }
  std::string page_script() const override { return kSignedIn; }
};

int program() {
  char tmpl[] = "/tmp/orv-bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  orv::shell::ProgramConfig cfg;
  cfg.engine.socket_path = dir + "/none.sock";  // no engine: start-up alone is measured
  cfg.engine.exe_dir = dir;
  cfg.update_first_check_ms = 600000;
  cfg.log = [](const std::string&) {};
  orv::shell::Program p(orv::shell::StartOptions{}, cfg);
  p.app().add_plugin(std::make_unique<SignedIn>());
  Probe pr;
  pr.window = [&p]() -> GtkWidget* {
    orv::fw::Window* w = p.app().window("main");
    return w ? GTK_WIDGET(w->gtk()) : nullptr;
  };
  pr.view = [&p]() -> WebKitWebView* {
    orv::fw::Window* w = p.app().window("main");
    return w ? w->view() : nullptr;
  };
  pr.quit = [&p] { p.app().exit(0); };
  g_timeout_add(5, &Probe::tick, &pr);
  char arg0[] = "orvantide-vpn";
  char* argv[] = {arg0, nullptr};
  std::string err;
  p.run(1, argv, &err);
  return 0;
}

bool run_child(const char* self, const char* mode, long long* shown, long long* painted) {
  std::string t = std::to_string(g_get_monotonic_time());
  g_setenv("ORV_BENCH_T0", t.c_str(), TRUE);
  for (const char* k : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
    g_setenv(k, kNowhere, TRUE);
  g_unsetenv("no_proxy");
  g_unsetenv("NO_PROXY");
  const gchar* argv[] = {self, mode, nullptr};
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                    nullptr, nullptr, &out, nullptr, &status, nullptr))
    return false;
  bool ok = out && std::sscanf(out, "%lld %lld", shown, painted) == 2;
  g_free(out);
  return ok && *shown > 0 && *painted > 0;
}

long long median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "bare") return bare();
  if (argc > 1 && std::string(argv[1]) == "program") return program();
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<long long> bs, bp, ps, pp;
  for (int i = 0; i < runs; ++i) {
    long long s = 0, p = 0;
    // Alternating, so both sides meet the same machine load.
    if (!run_child(argv[0], "bare", &s, &p)) {
      std::fprintf(stderr, "FAIL: the bare WebKitGTK window reported nothing\n");
      return 1;
    }
    bs.push_back(s);
    bp.push_back(p);
    if (!run_child(argv[0], "program", &s, &p)) {
      std::fprintf(stderr, "FAIL: orvantide-vpn reported nothing\n");
      return 1;
    }
    ps.push_back(s);
    pp.push_back(p);
  }
  long long b1 = median(bs), b2 = median(bp), p1 = median(ps), p2 = median(pp);
  std::printf(
      "runs: %d (medians), the same embedded page on both sides, painted = its rail drawn\n", runs);
  std::printf("start to window mapped:       bare %7.1f ms   orvantide-vpn %7.1f ms\n", b1 / 1000.0,
              p1 / 1000.0);
  std::printf(
      "start to shown and painted:   bare %7.1f ms   orvantide-vpn %7.1f ms   ratio %.2fx\n",
      b2 / 1000.0, p2 / 1000.0, static_cast<double>(p2) / b2);
  std::printf("mapped to painted:            bare %7.1f ms   orvantide-vpn %7.1f ms\n",
              (b2 - b1) / 1000.0, (p2 - p1) / 1000.0);
  std::printf("goal: shown and painted <= 1.50x of the bare window: %s\n",
              static_cast<double>(p2) / b2 <= 1.5 ? "met" : "NOT met");
  return 0;
}
