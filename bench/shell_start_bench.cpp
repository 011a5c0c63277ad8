// Start-up of the desktop program against a bare WebKitGTK window showing the same embedded
// page, in the same Xvfb and the same run: time from process start to the window being
// shown with the page painted, which is when the X server's copy of the window (what a
// user sees) first holds something other than the dark background.
// Run under desktop/shell/tests/xvfb-run.sh: shell_start_bench [runs]
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "src/lib/program.h"

const orv::fw::AssetTable& orv_front_end_assets();

namespace {

gint64 t0() {
  const char* t = getenv("ORV_BENCH_T0");
  return t ? g_ascii_strtoll(t, nullptr, 10) : g_get_monotonic_time();
}

// Lit pixels in a sample of the window as the X server holds it; ORV_BENCH_SHOT=PREFIX saves
// the picture as PREFIX-<name>.png.
int lit_pixels(GtkWidget* w, const char* name = nullptr) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return 0;
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
  // The middle of the window, where both pages put their first screen; a small read keeps
  // the polling from loading the X server.
  int cw = std::min(width, 480), ch = std::min(height, 360);
  if (!name || std::string(name) != "painted") {
    x += (width - cw) / 2;
    y += (height - ch) / 2;
    width = cw;
    height = ch;
  }
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (!pb) return 0;
  if (const char* shot = getenv("ORV_BENCH_SHOT"); shot && name)
    gdk_pixbuf_save(pb, (std::string(shot) + "-" + name + ".png").c_str(), "png", nullptr, nullptr);
  int rs = gdk_pixbuf_get_rowstride(pb), nc = gdk_pixbuf_get_n_channels(pb), lit = 0;
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int j = 0; j < gdk_pixbuf_get_height(pb); j += 4)
    for (int i = 0; i < gdk_pixbuf_get_width(pb); i += 4) {
      const guchar* q = px + j * rs + i * nc;
      if (q[0] > 40 || q[1] > 40 || q[2] > 40) ++lit;
    }
  g_object_unref(pb);
  return lit;
}

// Polls for the window to map and then for its picture to hold the page; prints the times.
struct Probe {
  std::function<GtkWidget*()> window;
  std::function<void()> quit;
  gint64 start = t0(), shown = 0, painted = 0;

  static gboolean tick(gpointer p) {
    auto* pr = static_cast<Probe*>(p);
    GtkWidget* w = pr->window();
    bool first = false;
    if (!pr->shown && w && gtk_widget_get_mapped(w)) {
      pr->shown = g_get_monotonic_time();
      first = true;
    }
    if (pr->shown && lit_pixels(w, first ? "mapped" : nullptr) > 200) {
      lit_pixels(w, "painted");
      pr->painted = g_get_monotonic_time();
      std::printf("%lld %lld\n", static_cast<long long>(pr->shown - pr->start),
                  static_cast<long long>(pr->painted - pr->start));
      std::fflush(stdout);
      pr->quit();
      return G_SOURCE_REMOVE;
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
  GtkWidget* v = webkit_web_view_new_with_context(ctx);
  GdkRGBA bg{8 / 255.0, 8 / 255.0, 8 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(v), &bg);
  gtk_container_add(GTK_CONTAINER(w), v);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v), "orv://localhost/index.html");
  gtk_widget_show_all(w);
  Probe pr;
  pr.window = [w] { return w; };
  pr.quit = [] { gtk_main_quit(); };
  g_timeout_add(5, &Probe::tick, &pr);
  gtk_main();
  return 0;
}

int program() {
  char tmpl[] = "/tmp/orv-bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  orv::shell::ProgramConfig cfg;
  cfg.engine.socket_path = dir + "/none.sock";  // no engine: start-up alone is measured
  cfg.engine.exe_dir = dir;
  cfg.update_first_check_ms = 600000;
  cfg.log = [](const std::string&) {};
  orv::shell::Program p(orv::shell::StartOptions{}, cfg);
  Probe pr;
  pr.window = [&p]() -> GtkWidget* {
    orv::fw::Window* w = p.app().window("main");
    return w ? GTK_WIDGET(w->gtk()) : nullptr;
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
  std::printf("runs: %d (medians), the same embedded page on both sides\n", runs);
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
