/*
 * Wraps a GTK toplevel holding a WebKit view for the program's pages. It builds both from
 * WindowOptions and routes GTK and WebKit signals into static handlers. Those handlers raise
 * WindowEvents to the window's own handlers and then to the App, and pass script commands on to
 * the App once the page and key pass their checks. With paint_before_show, the view first renders
 * in an offscreen stage: show() polls on a timer until the view has drawn or a deadline passes,
 * then reveal() copies that picture into the X server background, moves the view back and maps the
 * window. Teardown comes either from GTK through on_destroy, which sets destroyed_, or from the
 * destructor.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/framework.h"
#include "framework/plugins.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace orv::fw {

namespace {

// On an 800 by 600 view, x below 6 is the west edge and x of 794 or more is the east edge.
constexpr int kEdge = 6;  // pixels along the border of an undecorated window that resize it
// Set only when top_navigation is given and cleared once the window goes, so on_sent, whose
// handler is tied to the view, finds null after that.
constexpr const char* kWindowKey = "orv-window";  // on a view: its Window, while it lives

// An X server fills a window it maps or exposes with its background (otherwise black)
// before the program paints; GTK 3 offers no other way to set it.
bool has_server_background(GdkWindow* gw) {
#ifdef GDK_WINDOWING_X11
  // Only X11 GDK windows report true; other backends and non-X11 builds get false, which turns
  // hold_picture into a no-op there.
  return GDK_IS_X11_WINDOW(gw);
#else
  (void)gw;
  return false;
#endif
}

void set_server_background(GdkWindow* gw, cairo_pattern_t* p) {
  // The call is deprecated in GTK 3; the macros silence the warning only around it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gw, p);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

Window::Window(App& app, const WindowOptions& o) : app_(app), label_(o.label), opts_(o) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Takes over the floating reference, so the GtkWindow object outlives gtk_widget_destroy until
  // the destructor's unref.
  g_object_ref_sink(window_);
  gtk_application_add_window(app.gtk(), window_);
  gtk_window_set_title(window_, o.title.c_str());
  gtk_window_set_default_size(window_, o.width, o.height);
  // A minimum-size hint is set if either minimum is positive; the other field is then passed as
  // given, zero included.
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry g{};
    g.min_width = o.min_width;
    g.min_height = o.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, o.decorations);
  gtk_window_set_resizable(window_, o.resizable);

  // Made before the view because it is handed to the view at construction, below; this window
  // keeps its own reference and drops it in the destructor.
  content_ = webkit_user_content_manager_new();
  if (o.commands) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "orv",
                                                                           nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::orv",
                     G_CALLBACK(&Window::on_message), this);
    // Every frame sees the message handler; only the top frame gets the key with the API.
    guint8 raw[16];
    // Sixteen random bytes hashed with SHA-256 give a 64-character hex key, which fits in the
    // single-quoted script literal without escaping.
    for (auto& b : raw) b = static_cast<guint8>(g_random_int_range(0, 256));
    gchar* k = g_compute_checksum_for_data(G_CHECKSUM_SHA256, raw, sizeof raw);
    key_ = k;
    g_free(k);
    // The key becomes a local of the wrapping function, seen by the page scripts placed inside it
    // rather than set as a global.
    std::string script =
        "(function(){var __orvKey='" + key_ + "';\n" + app.page_scripts() + "\n})();";
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context(),
                                       "user-content-manager", content_, nullptr));
  if (o.commands) {
    // Copy and share buttons write to the clipboard without a prompt.
    WebKitSettings* ws = webkit_web_view_get_settings(view_);
    g_object_set(ws, "javascript-can-access-clipboard", TRUE, nullptr);
    // The program's pages open links by script after awaiting something, with no click
    // left to count; window.open() only ever goes to the system opener.
    g_object_set(ws, "javascript-can-open-windows-automatically", TRUE, nullptr);
    // Developer tools are turned on only when a development origin is configured.
    if (!app.config().dev_origin.empty())
      g_object_set(ws, "enable-developer-extras", TRUE, nullptr);
  }
  // The colour goes both to the view and, through CSS, to the window. Channels are truncated to
  // 0–255: a red of 0.5 becomes 127.
  if (o.background) {
    webkit_web_view_set_background_color(view_, &*o.background);
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* rule = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%g); }",
                                  static_cast<int>(o.background->red * 255),
                                  static_cast<int>(o.background->green * 255),
                                  static_cast<int>(o.background->blue * 255), o.background->alpha);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (o.paint_before_show) {
    // Software drawing: the picture made offscreen is the one the window shows at once, with
    // no new frame to wait for after the move; the page draws nothing that needs the GPU.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Without these masks the view would not deliver the presses and motions that on_press and
  // on_motion need for border resizing.
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);

  // Every handler gets this window as data; the destructor disconnects them by that data.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Window::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Window::on_state), this);
  g_signal_connect(window_, "draw", G_CALLBACK(&Window::on_draw), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Window::on_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&Window::on_motion), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Window::on_create), this);
  // The policy question comes for every frame and does not say which. The top frame's
  // document is the view's main resource, whose requests name every hop of a navigation in
  // order (the view's address skips the first of a script's navigation that redirects);
  // the address still tells of moves within the page.
  if (o.top_navigation) {
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(&Window::on_resource), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&Window::on_uri), this);
  }
  gtk_widget_show(GTK_WIDGET(view_));
  // Realising here creates the GdkWindow before the first map; hold_picture, request_close and
  // work_area use it, and show() reapplies a pending size because of it.
  gtk_widget_realize(GTK_WIDGET(window_));
  // The page renders offscreen from the start only when asked to paint at once and the window does
  // not start visible; otherwise staging waits for show().
  if (o.paint_before_show && o.paint_at_once && !o.visible) stage();
  // Loaded last, so the first navigation already passes through on_policy and on_resource.
  if (!o.url.empty()) load(o.url);
}

// Moves the view into an offscreen window so it is allocated and draws without the real window
// being mapped; a second call does nothing.
void Window::stage() {
  if (stage_) return;
  int w = opts_.width, h = opts_.height;
  gtk_window_get_size(window_, &w, &h);
  // A size from set_size made before mapping wins over the window's current size.
  if (pending_w_ > 0) w = pending_w_, h = pending_h_;
  stage_ = gtk_offscreen_window_new();
  g_object_ref_sink(stage_);
  gtk_window_set_default_size(GTK_WINDOW(stage_), w, h);
  // The extra reference keeps the view alive between being removed from one container and added to
  // the other.
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(stage_), GTK_WIDGET(view_));
  g_object_unref(view_);
  gtk_widget_show(stage_);
}

// Draws the view at quarter scale, so an 800 by 600 view is checked as 200 by 150 pixels; views
// under 8 pixels on either side count as not painted.
bool Window::view_painted() const {
  // Any pixel of the view's own drawing that is not the background: the page has drawn.
  GtkWidget* v = GTK_WIDGET(view_);
  int w = gtk_widget_get_allocated_width(v), h = gtk_widget_get_allocated_height(v);
  if (w < 8 || h < 8) return false;
  const int sw = w / 4, sh = h / 4;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sw, sh);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 0.25, 0.25);
  gtk_widget_draw(v, cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  // With no background set, the comparison is against white.
  GdkRGBA bg = opts_.background.value_or(GdkRGBA{1, 1, 1, 1});
  const int br = static_cast<int>(bg.red * 255), bgc = static_cast<int>(bg.green * 255),
            bb = static_cast<int>(bg.blue * 255);
  const unsigned char* d = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  bool painted = false;
  for (int y = 0; y < sh && !painted; ++y) {
    for (int x = 0; x < sw; ++x) {
      const unsigned char* px = d + y * stride + x * 4;  // B, G, R, unused
      // A channel that differs by more than 24 counts: against white, a pixel with red 230 differs
      // by 25 and marks the view painted.
      if (std::abs(px[2] - br) > 24 || std::abs(px[1] - bgc) > 24 || std::abs(px[0] - bb) > 24) {
        painted = true;
        break;
      }
    }
  }
  cairo_surface_destroy(s);
  return painted;
}

// Runs every 8 ms from show(). It stops once the stage is gone or hide() has cleared want_show_,
// and keeps polling while the view is unpainted and the deadline has not passed.
gboolean Window::on_stage_tick(gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (!w->stage_ || !w->want_show_) {
    // Zeroed before returning G_SOURCE_REMOVE, so the destructor and on_destroy never remove a
    // source that has already ended.
    w->stage_tick_ = 0;
    return G_SOURCE_REMOVE;
  }
  // A page that draws nothing but its background still shows after a while.
  if (!w->view_painted() && g_get_monotonic_time() < w->reveal_deadline_) return G_SOURCE_CONTINUE;
  w->stage_tick_ = 0;
  w->reveal();
  return G_SOURCE_REMOVE;
}

// Destroying the stage destroys whatever it holds, so the view is moved back first when it must
// survive; the destructor asks for that only if GTK has not already destroyed the window.
void Window::drop_stage(bool view_back) {
  if (!stage_) return;
  if (view_back) {
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(stage_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);
  }
  gtk_widget_destroy(stage_);
  g_object_unref(stage_);
  stage_ = nullptr;
}

// Does nothing off X11, before realisation, or with a view under 8 pixels on a side. The picture
// covers the largest of view, window and pending size: a view of 800 by 600 with 1024 by 768
// pending gives 1024 by 768, filled with the background and then the view drawn at its top left.
void Window::hold_picture() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  GtkWidget* v = GTK_WIDGET(view_);
  int vw = gtk_widget_get_allocated_width(v), vh = gtk_widget_get_allocated_height(v);
  if (!gw || !has_server_background(gw) || vw < 8 || vh < 8) return;
  int w = std::max({vw, gdk_window_get_width(gw), pending_w_});
  int h = std::max({vh, gdk_window_get_height(gw), pending_h_});
  // Made like the window's own surface, so the X server can take it as the window's
  // background as it is.
  cairo_surface_t* s = gdk_window_create_similar_surface(gw, CAIRO_CONTENT_COLOR, w, h);
  cairo_t* cr = cairo_create(s);
  GdkRGBA bg = opts_.background.value_or(GdkRGBA{0, 0, 0, 1});
  cairo_set_source_rgb(cr, bg.red, bg.green, bg.blue);
  cairo_paint(cr);
  gtk_widget_draw(v, cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  // Any earlier picture is dropped before the new one is stored.
  release_picture();
  held_picture_ = cairo_pattern_create_for_surface(s);
  // The pattern holds its own reference to the surface, so this only drops the local one.
  cairo_surface_destroy(s);
  set_server_background(gw, held_picture_);
}

// Once the window is destroyed, only the pattern is freed and nothing is set on the server window.
void Window::release_picture() {
  if (!held_picture_) return;
  cairo_pattern_destroy(held_picture_);
  held_picture_ = nullptr;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw || destroyed_) return;
  // Later exposures get the window's own colour; a stale picture would tile once resized.
  GdkRGBA bg = opts_.background.value_or(GdkRGBA{0, 0, 0, 1});
  cairo_pattern_t* solid = cairo_pattern_create_rgb(bg.red, bg.green, bg.blue);
  set_server_background(gw, solid);
  cairo_pattern_destroy(solid);
}

// The first draw while mapped means GTK paints the window itself, so the held picture is no longer
// needed; FALSE lets normal drawing go on.
gboolean Window::on_draw(GtkWidget* widget, cairo_t*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->held_picture_ && gtk_widget_get_mapped(widget)) w->release_picture();
  return FALSE;
}

// The order matters: the picture is taken while the view still sits allocated in the stage, and
// ever_shown_ is set before show() so show() maps the window instead of staging again.
void Window::reveal() {
  // The X server shows a newly mapped window before its first paint; that frame gets the
  // page as last drawn offscreen instead of the window's black.
  hold_picture();
  drop_stage(true);
  // The wishes are copied before the flags are cleared, so a focus or unminimize asked for during
  // staging still happens after the map.
  bool focus = want_focus_, unminimize = want_unminimize_;
  want_show_ = want_focus_ = want_unminimize_ = false;
  ever_shown_ = true;
  show();
  if (unminimize) gtk_window_deiconify(window_);
  if (focus) gtk_window_present(window_);
}

Window::~Window() {
  // Removing the timer first keeps on_stage_tick from running on a freed Window.
  if (stage_tick_) g_source_remove(stage_tick_);
  if (held_picture_) cairo_pattern_destroy(held_picture_);
  drop_stage(!destroyed_);  // the view goes back, so it ends with the window below
  // The handlers are disconnected before gtk_widget_destroy, so on_destroy does not run to raise
  // Destroyed or call forget from within the destructor.
  if (!destroyed_) {
    g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  // These balance the reference from webkit_user_content_manager_new and the one taken by
  // g_object_ref_sink.
  g_object_unref(content_);
  g_object_unref(window_);
}

// Every handler sees the same event object, so any one of them can set prevent_close for on_delete
// to read.
void Window::raise(WindowEvent& ev) {
  for (auto& h : handlers_) h(*this, ev);
  if (app_.window_events_) app_.window_events_(*this, ev);
}

// TRUE stops GTK from destroying the window; FALSE lets the default destroy go on once plugins
// have been told.
gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WindowEvent ev{WindowEventKind::CloseRequested};
  w->raise(ev);
  if (ev.prevent_close) return TRUE;
  for (auto& p : w->app_.plugins()) p->on_window_closing(w->app_, *w);
  return FALSE;
}

// Guarded so it runs once. The stage, timer and picture go while the Window is still whole, and
// forget is the last use of w.
void Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  g_object_set_data(G_OBJECT(w->view_), kWindowKey, nullptr);
  if (w->stage_tick_) {
    g_source_remove(w->stage_tick_);
    w->stage_tick_ = 0;
  }
  if (w->stage_) {
    gtk_widget_destroy(w->stage_);
    g_object_unref(w->stage_);
    w->stage_ = nullptr;
  }
  if (w->held_picture_) {
    cairo_pattern_destroy(w->held_picture_);
    w->held_picture_ = nullptr;
  }
  g_signal_handlers_disconnect_by_data(w->content_, w);
  WindowEvent ev{WindowEventKind::Destroyed};
  w->raise(ev);
  w->app_.forget(w);
}

// Raises Resized only when the size changes; a move at the same size raises nothing.
gboolean Window::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (e->width != w->last_w_ || e->height != w->last_h_) {
    w->last_w_ = e->width;
    w->last_h_ = e->height;
    WindowEvent ev{WindowEventKind::Resized};
    w->raise(ev);
  }
  return FALSE;
}

// One state event may raise both Resized and Focus.
gboolean Window::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                         GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_WITHDRAWN)) {
    WindowEvent ev{WindowEventKind::Resized};
    w->raise(ev);
  }
  if (e->changed_mask & GDK_WINDOW_STATE_FOCUSED) {
    WindowEvent ev{WindowEventKind::Focus};
    w->raise(ev);
  }
  return FALSE;
}

namespace {

// Only undecorated, unmaximized, non-fullscreen, resizable windows get border zones. Corners are
// tested first: on 800 by 600, the point (2, 598) is both bottom and left and gives SOUTH_WEST.
std::optional<GdkWindowEdge> edge_at(Window& w, double x, double y) {
  if (w.is_decorated() || w.is_maximized() || w.is_fullscreen() ||
      !gtk_window_get_resizable(w.gtk())) {
    return std::nullopt;
  }
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view()));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view()));
  bool l = x < kEdge, r = x >= width - kEdge, t = y < kEdge, b = y >= height - kEdge;
  if (t && l) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (t && r) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (b && l) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (b && r) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (t) return GDK_WINDOW_EDGE_NORTH;
  if (b) return GDK_WINDOW_EDGE_SOUTH;
  if (l) return GDK_WINDOW_EDGE_WEST;
  if (r) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// edge_at yields only the eight edges, so the default serves EAST.
const char* cursor_for(GdkWindowEdge e) {
  switch (e) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    default:
      return "e-resize";
  }
}

}  // namespace

// Only single presses are recorded, for any button, so start_dragging can reuse them; a left press
// in a border zone starts a resize and is kept from the page.
gboolean Window::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  w->last_press_ = *e;
  w->have_press_ = true;
  if (e->button == 1) {
    if (auto edge = edge_at(*w, e->x, e->y)) {
      gtk_window_begin_resize_drag(w->window_, *edge, static_cast<gint>(e->button),
                                   static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                   e->time);
      return TRUE;
    }
  }
  return FALSE;
}

// Inside a border zone the resize cursor is set and the motion is kept from the page; elsewhere
// FALSE leaves the cursor to the page.
gboolean Window::on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  GdkWindow* gw = gtk_widget_get_window(widget);
  auto edge = edge_at(*w, e->x, e->y);
  if (!edge) return FALSE;
  GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_for(*edge));
  gdk_window_set_cursor(gw, c);
  if (c) g_object_unref(c);
  return TRUE;
}

// Other decision types return FALSE for WebKit's default. New-window requests always go to
// new_window, if set, and are ignored here. A navigation is used only if it passes both the
// own-page rule and the navigation callback.
gboolean Window::on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                           gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  std::string url = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (w->opts_.new_window) w->opts_.new_window(url);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // A window without own_pages can never load the program's pages, the only pages on_message
  // accepts commands from.
  if (!w->opts_.own_pages && w->app_.own_page(url)) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (w->opts_.navigation && !w->opts_.navigation(url)) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  webkit_policy_decision_use(d);
  return TRUE;
}

// Returning nullptr means no new view opens; the URL goes to new_window only when opener_may_open
// accepts it.
GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  const char* url = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (url && w->opts_.new_window && opener_may_open(url)) w->opts_.new_window(url);
  return nullptr;  // no window opens
}

// The checks run in order: own page, string value, JSON object carrying this window's key, string
// cmd. args defaults to an empty object. Every path answers through r and returns TRUE.
gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<Window*>(self);
  Reply r = Reply::from_script(reply, jsc_value_get_context(value));
  // Only the program's own pages may command; a remote page loaded here gets nothing.
  const gchar* uri = webkit_web_view_get_uri(w->view_);
  if (!uri || !w->app_.own_page(uri)) {
    r.reject("commands are not allowed for this page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    r.reject("a command must be sent as JSON text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // Parse errors give a discarded value, which is not an object and so is rejected below.
  Json msg = Json::parse(text, nullptr, false);
  g_free(text);
  // A frame without the key is a frame inside the page, perhaps of another origin.
  if (!msg.is_object() || !msg.contains("key") || msg["key"] != w->key_) {
    r.reject("commands are not allowed for this frame");
    return TRUE;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    r.reject("a command needs a name");
    return TRUE;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  w->app_.run_command(*w, msg["cmd"].get<std::string>(), args, r);
  return TRUE;
}

// Consecutive repeats and empty addresses are dropped: after a redirect from a to b is reported
// through sent-request, the later notify::uri with b reports nothing.
void Window::report_top(const char* uri) {
  if (!uri || !*uri || last_top_uri_ == uri) return;
  last_top_uri_ = uri;
  if (opts_.top_navigation) opts_.top_navigation(uri);
}

void Window::on_uri(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->report_top(webkit_web_view_get_uri(w->view_));
}

// Only the main resource is followed. Its first request is reported here and each redirect hop
// through sent-request.
void Window::on_resource(WebKitWebView* v, WebKitWebResource* r, WebKitURIRequest* req,
                         gpointer self) {
  if (r != webkit_web_view_get_main_resource(v)) return;
  static_cast<Window*>(self)->report_top(webkit_uri_request_get_uri(req));
  // Tied to the view, not to this window: the resource may outlive both.
  g_signal_connect_object(r, "sent-request", G_CALLBACK(&Window::on_sent), v,
                          static_cast<GConnectFlags>(0));
}

void Window::on_sent(WebKitWebResource*, WebKitURIRequest* req, SoupMessage*, gpointer view) {
  // Null once the window is gone, since kWindowKey is cleared then.
  auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(view), kWindowKey));
  if (w) w->report_top(webkit_uri_request_get_uri(req));
}

// The staging path applies only before the first show. The 3-second deadline is set only when no
// show is already waiting, so repeated calls do not extend it, and one timer serves them all.
void Window::show() {
  if (opts_.paint_before_show && !ever_shown_) {
    // Until the first show the page renders offscreen; the window maps once it has drawn.
    stage();
    if (stage_) {
      if (!want_show_) reveal_deadline_ = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
      want_show_ = true;
      if (!stage_tick_) stage_tick_ = g_timeout_add(8, &Window::on_stage_tick, this);
      return;
    }
  }
  ever_shown_ = true;
  bool first = !gtk_widget_get_mapped(GTK_WIDGET(window_));
  gtk_widget_show(GTK_WIDGET(window_));
  // A window realised early forgets sizes set before it was first mapped.
  if (first && pending_w_ > 0) gtk_window_resize(window_, pending_w_, pending_h_);
  pending_w_ = pending_h_ = 0;
}
// A pending reveal is cancelled and the timer stops on its next tick; the stage stays, and a later
// show() sets a fresh deadline.
void Window::hide() {
  want_show_ = want_focus_ = want_unminimize_ = false;
  gtk_widget_hide(GTK_WIDGET(window_));
}
void Window::focus() {
  if (want_show_) {  // presenting would map the window before its page has drawn
    want_focus_ = true;
    return;
  }
  gtk_window_present(window_);
}
void Window::minimize() { gtk_window_iconify(window_); }
void Window::unminimize() {
  if (want_show_) {
    want_unminimize_ = true;
    return;
  }
  gtk_window_deiconify(window_);
}
void Window::toggle_maximize() {
  if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}
// Sends a synthetic delete event through GTK's event dispatch, so on_delete and the close handlers
// can still refuse; gdk_event_free releases the window reference taken here.
void Window::request_close() {
  // Goes the way of the desktop's close button, so the close handlers decide.
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw) e->any.window = GDK_WINDOW(g_object_ref(gw));
  e->any.send_event = TRUE;
  gtk_main_do_event(e);
  gdk_event_free(e);
}
// GTK then runs on_destroy; after that this does nothing.
void Window::destroy() {
  if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
}
// Does nothing before any press; otherwise it moves with the button, position and time of the last
// recorded press.
void Window::start_dragging() {
  if (!have_press_) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button),
                             static_cast<gint>(last_press_.x_root),
                             static_cast<gint>(last_press_.y_root), last_press_.time);
}
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
namespace {
// An unrealised window reports no state bits, so minimized and fullscreen read false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}
}  // namespace
bool Window::is_minimized() const { return state_of(window_) & GDK_WINDOW_STATE_ICONIFIED; }
bool Window::is_maximized() const { return gtk_window_is_maximized(window_); }
bool Window::is_fullscreen() const { return state_of(window_) & GDK_WINDOW_STATE_FULLSCREEN; }
bool Window::is_decorated() const { return gtk_window_get_decorated(window_); }

// A visible window reports its frame extents, decorations included; otherwise GTK's own position
// and size.
Rect Window::outer_rect() const {
  Rect r;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    GdkRectangle f;
    gdk_window_get_frame_extents(gw, &f);
    r = {f.x, f.y, f.width, f.height};
  } else {
    gtk_window_get_position(window_, &r.x, &r.y);
    gtk_window_get_size(window_, &r.width, &r.height);
  }
  return r;
}

// Before mapping, the size is also kept as pending for stage, hold_picture and show; the stage is
// resized too so the offscreen picture matches.
void Window::set_size(int width, int height) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    pending_w_ = width;
    pending_h_ = height;
  }
  if (stage_) gtk_window_resize(GTK_WINDOW(stage_), width, height);
  gtk_window_resize(window_, width, height);
}
void Window::move(int x, int y) { gtk_window_move(window_, x, y); }

// A work area at x 0 and 1920 wide with an 800-wide window places it at x 560.
void Window::center() {
  auto wa = work_area();
  if (!wa) return;
  Rect r = outer_rect();
  int w = r.width, h = r.height;
  gtk_window_get_size(window_, &w, &h);
  gtk_window_move(window_, wa->x + (wa->width - w) / 2, wa->y + (wa->height - h) / 2);
}

// Tries the window's monitor, then the primary monitor, then the first one; nullopt when there is
// no display or monitor.
std::optional<Rect> Window::work_area() const {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!d) return std::nullopt;
  GdkMonitor* m = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_)))
    m = gdk_display_get_monitor_at_window(d, gw);
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle a;
  gdk_monitor_get_workarea(m, &a);
  return Rect{a.x, a.y, a.width, a.height};
}

// Invalid UTF-8 is replaced rather than thrown on. emit("tick", {"n":1}) runs
// window.__ORV_IPC__&&window.__ORV_IPC__.event("tick",{"n":1}); and does nothing on a page without
// that object.
void Window::emit(const std::string& event, const Json& payload) {
  std::string script = "window.__ORV_IPC__&&window.__ORV_IPC__.event(" +
                       Json(event).dump(-1, ' ', true, Json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
  eval(script);
}

void Window::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

// Passes no callback, so the script's result and any error are discarded.
void Window::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace orv::fw
