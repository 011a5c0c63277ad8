// Start-up of the desktop program against a bare WebKitGTK window loading a static page, in
// the same Xvfb and the same run: time from process start to the window being mapped, and to
// the page's first painted frame (two animation frames after the window shows).
// Run under desktop/shell/tests/xvfb-run.sh: shell_start_bench [runs]
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "src/lib/program.h"

namespace {

gint64 t0() {
  const char* t = getenv("ORV_BENCH_T0");
  return t ? g_ascii_strtoll(t, nullptr, 10) : g_get_monotonic_time();
}

// Polls for the window to map, then asks the page for a painted frame; prints both times.
struct Probe {
  std::function<GtkWidget*()> window;
  std::function<WebKitWebView*()> view;
  std::function<void()> quit;
  gint64 start = t0(), shown = 0, painted = 0;
  bool asked = false;

  static gboolean tick(gpointer p) {
    auto* pr = static_cast<Probe*>(p);
    GtkWidget* w = pr->window();
    if (!pr->shown && w && gtk_widget_get_mapped(w)) pr->shown = g_get_monotonic_time();
    if (pr->shown && !pr->asked && pr->view()) {
      pr->asked = true;
      webkit_web_view_evaluate_javascript(
          pr->view(),
          "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))", -1,
          nullptr, nullptr, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer p) {
            auto* pr = static_cast<Probe*>(p);
            JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            if (v) g_object_unref(v);
            pr->painted = g_get_monotonic_time();
            std::printf("%lld %lld\n", static_cast<long long>(pr->shown - pr->start),
                        static_cast<long long>(pr->painted - pr->start));
            std::fflush(stdout);
            pr->quit();
          },
          pr);
    }
    return pr->painted ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
};

int bare() {
  gtk_init(nullptr, nullptr);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 760);
  GtkWidget* v = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), v);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v),
                            "<!doctype html><html><body style='background:#080808;color:#eee'>"
                            "<h1>Orvantide VPN</h1><p>Not connected</p></body></html>",
                            "about:blank");
  gtk_widget_show_all(w);
  Probe pr;
  pr.window = [w] { return w; };
  pr.view = [v] { return WEBKIT_WEB_VIEW(v); };
  pr.quit = [] { gtk_main_quit(); };
  g_timeout_add(1, &Probe::tick, &pr);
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
  orv::shell::Program p(orv::shell::StartOptions{}, cfg);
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
  g_timeout_add(1, &Probe::tick, &pr);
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
  std::printf("runs: %d (medians)\n", runs);
  std::printf("start to window shown:  bare %7.1f ms   orvantide-vpn %7.1f ms   ratio %.2fx\n",
              b1 / 1000.0, p1 / 1000.0, static_cast<double>(p1) / b1);
  std::printf("start to first paint:   bare %7.1f ms   orvantide-vpn %7.1f ms   ratio %.2fx\n",
              b2 / 1000.0, p2 / 1000.0, static_cast<double>(p2) / b2);
  std::printf("goal: each ratio <= 1.50x\n");
  return 0;
}
