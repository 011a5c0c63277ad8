/*
 * Loads an AppIndicator library with dlopen on first use and keeps its entry points in one
 * process-wide table. TrayIcon::create builds each indicator from TrayOptions: it writes the
 * picture to a file and passes the file's path to the library. load_appindicator must succeed
 * before any Api pointer is called; create calls it first, and set_icon and set_tooltip rely on
 * create having succeeded. A left-click activation is caught by a D-Bus filter on the session
 * connection. It runs later on the main loop through a shared Activation record, which the
 * destructor disables.
 */
#include "framework/tray.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <mutex>

namespace orv::fw {

namespace {

// The few AppIndicator entry points we use, in the library's C calling form.
struct Api {
  // Each pointer stays null until load_appindicator fills it; all but
  // set_secondary_activate_target must be found for loading to succeed.
  void* (*indicator_new)(const gchar*, const gchar*, int) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_icon_full)(void*, const gchar*, const gchar*) = nullptr;
  void (*set_title)(void*, const gchar*) = nullptr;
  void (*set_icon_theme_path)(void*, const gchar*) = nullptr;
  void (*set_secondary_activate_target)(void*, GtkWidget*) = nullptr;  // optional
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Function-local static, so the table is created on the first call and shared by every TrayIcon.
Api* api() {
  static Api a;
  return &a;
}

// Outcome cache for load_appindicator: loaded after success, load_error after failure, so neither
// path runs dlopen a second time.
bool loaded = false;
std::string load_error;

// Writes the picture once under a name made from its digest; the indicator reads it there.
Result<std::string> icon_file(const std::string& dir, const std::string& png) {
  // The bytes are decoded first so that a broken PNG fails here instead of being written and
  // handed to the indicator.
  GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = l &&
            gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(l, nullptr) && gdk_pixbuf_loader_get_pixbuf(l);
  if (l) g_object_unref(l);
  if (!ok) return Result<std::string>::Fail("the tray picture does not decode");
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                           reinterpret_cast<const guchar*>(png.data()), png.size());
  // The name takes the first 16 hex digits of the SHA-256 digest, so identical bytes always map to
  // the same file and a different picture gets a different name.
  std::string name = std::string("orv-tray-") + std::string(sum).substr(0, 16);
  g_free(sum);
  std::string path = dir + "/" + name + ".png";
  // A file already at that path is reused as it is; only a missing one is written, after creating
  // the folder with owner-only permissions.
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
      return Result<std::string>::Fail("cannot create " + dir);
    GError* err = nullptr;
    if (!g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), &err)) {
      std::string m = err->message;
      g_error_free(err);
      return Result<std::string>::Fail(m);
    }
  }
  return path;
}

}  // namespace

Status load_appindicator() {
  if (loaded) return Status::Ok();
  if (!load_error.empty()) return Status::Fail(load_error);
  // Tried in order, versioned names first; the first that opens wins, and each failure's dlerror
  // text (or the name) is appended on its own line.
  static const char* kNames[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                 "libayatana-appindicator3.so", "libappindicator3.so"};
  std::string errors;
  void* h = nullptr;
  for (const char* n : kNames) {
    h = dlopen(n, RTLD_NOW | RTLD_LOCAL);
    if (h) break;
    const char* e = dlerror();
    errors += std::string("\n") + (e ? e : n);
  }
  // The failure stays in load_error, so later calls return the same text without trying again.
  if (!h) {
    load_error = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library" + errors;
    return Status::Fail(load_error);
  }
  // The handle is never closed, since the stored pointers point into the loaded library.
  Api* a = api();
  a->indicator_new = reinterpret_cast<decltype(a->indicator_new)>(dlsym(h, "app_indicator_new"));
  a->set_status = reinterpret_cast<decltype(a->set_status)>(dlsym(h, "app_indicator_set_status"));
  a->set_menu = reinterpret_cast<decltype(a->set_menu)>(dlsym(h, "app_indicator_set_menu"));
  a->set_icon_full =
      reinterpret_cast<decltype(a->set_icon_full)>(dlsym(h, "app_indicator_set_icon_full"));
  a->set_title = reinterpret_cast<decltype(a->set_title)>(dlsym(h, "app_indicator_set_title"));
  a->set_icon_theme_path = reinterpret_cast<decltype(a->set_icon_theme_path)>(
      dlsym(h, "app_indicator_set_icon_theme_path"));
  a->set_secondary_activate_target = reinterpret_cast<decltype(a->set_secondary_activate_target)>(
      dlsym(h, "app_indicator_set_secondary_activate_target"));
  // The secondary-activate setter is left out of this check; create calls it only when it was
  // found.
  if (!a->indicator_new || !a->set_status || !a->set_menu || !a->set_icon_full || !a->set_title ||
      !a->set_icon_theme_path) {
    load_error = "the AppIndicator library lacks the functions the tray needs";
    return Status::Fail(load_error);
  }
  loaded = true;
  return Status::Ok();
}

// Loads the library, writes the picture, then creates and configures the indicator; the status is
// set active last, after the menu and activation handling are in place.
Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayOptions& o) {
  using R = Result<std::unique_ptr<TrayIcon>>;
  if (Status st = load_appindicator(); !st.ok()) return R::Fail(st.message());
  auto file = icon_file(o.icon_dir, o.icon_png);
  if (!file.ok()) return R::Fail(file.error());
  std::unique_ptr<TrayIcon> t(new TrayIcon());
  t->id_ = o.id;
  t->dir_ = o.icon_dir;
  Api* a = api();
  t->indicator_ =
      a->indicator_new(o.bus_id.c_str(), file.value().c_str(), kCategoryApplicationStatus);
  // On this failure the unique_ptr frees the partly built icon, and its destructor skips every
  // member that is still null.
  if (!t->indicator_) return R::Fail("the tray icon could not be created");
  // Pictures go by full path: the library's theme-path handling misbehaves in its fallback.
  a->set_icon_full(t->indicator_, file.value().c_str(), o.tooltip.c_str());
  a->set_title(t->indicator_, o.tooltip.c_str());
  if (o.menu) {
    // g_object_ref_sink takes over a floating menu reference (or adds one), which the destructor
    // releases.
    t->menu_ = GTK_MENU(g_object_ref_sink(o.menu));
    gtk_widget_show_all(GTK_WIDGET(t->menu_));
    a->set_menu(t->indicator_, t->menu_);
  }
  if (o.secondary_target && a->set_secondary_activate_target)
    a->set_secondary_activate_target(t->indicator_, o.secondary_target);
  if (o.on_activate) t->listen_for_activate(o.bus_id, o.on_activate);
  a->set_status(t->indicator_, kStatusActive);
  return R(std::move(t));
}

// The library's item answers the host's secondary activation but not its activation
// ("Activate", what hosts send for a left click); that call is taken off the item's bus
// connection before the library sees it, answered, and handed to the main loop.
struct TrayIcon::Activation {
  std::mutex mu;
  bool alive = true;  // guarded by mu
  std::string path;
  std::function<void()> fn;
};

void TrayIcon::listen_for_activate(const std::string& bus_id, std::function<void()> fn) {
  // Without a session bus, left-click activation is not handled, but the icon is still shown.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  auto act = std::make_shared<Activation>();
  // The library's object path: its prefix and the identifier with other characters as "_".
  std::string id = bus_id;
  // Example: a bus_id of "orv.tray-1" gives the path "/org/ayatana/NotificationItem/orv_tray_1".
  for (char& c : id)
    if (!g_ascii_isalnum(c)) c = '_';
  act->path = "/org/ayatana/NotificationItem/" + id;
  act->fn = std::move(fn);
  // The record is shared by the icon, by the filter's heap-held shared_ptr and by one heap-held
  // copy per queued idle call, so it lives until the last of these is freed.
  activation_ = act;
  filter_ = g_dbus_connection_add_filter(
      bus_,
      +[](GDBusConnection* conn, GDBusMessage* msg, gboolean incoming,
          gpointer p) -> GDBusMessage* {
        // GDBus runs filter functions on its worker thread, so this only matches the message and
        // defers fn to the main loop.
        auto* a = static_cast<std::shared_ptr<Activation>*>(p);
        // Every message except an incoming Activate method call on the StatusNotifierItem
        // interface at this icon's path passes through unchanged.
        if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_member(msg), "Activate") != 0 ||
            g_strcmp0(g_dbus_message_get_interface(msg), "org.kde.StatusNotifierItem") != 0 ||
            (*a)->path != (g_dbus_message_get_path(msg) ? g_dbus_message_get_path(msg) : ""))
          return msg;
        // An empty reply is sent here because the library never sees this call and so cannot
        // answer it.
        GDBusMessage* reply = g_dbus_message_new_method_reply(msg);
        g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        // Each idle call gets its own shared_ptr copy, which the destroy notify frees after the
        // call has run.
        auto* hold = new std::shared_ptr<Activation>(*a);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer q) -> gboolean {
              auto* h = static_cast<std::shared_ptr<Activation>*>(q);
              std::function<void()> f;
              {
                std::lock_guard<std::mutex> lock((*h)->mu);
                // fn is copied under the lock and called outside it; once the destructor has
                // cleared alive, a call still queued does nothing.
                if ((*h)->alive) f = (*h)->fn;
              }
              if (f) f();
              return G_SOURCE_REMOVE;
            },
            hold, +[](gpointer q) { delete static_cast<std::shared_ptr<Activation>*>(q); });
        // Returning null drops the call, and a filter that drops a message must release the
        // reference it was given.
        g_object_unref(msg);
        return nullptr;
      },
      new std::shared_ptr<Activation>(act),
      +[](gpointer p) { delete static_cast<std::shared_ptr<Activation>*>(p); });
}

// alive is cleared before the filter is removed, so any activation already queued on the main loop
// is ignored once the icon is gone.
TrayIcon::~TrayIcon() {
  if (activation_) {
    std::lock_guard<std::mutex> lock(activation_->mu);
    activation_->alive = false;
  }
  if (bus_) {
    if (filter_) g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

Status TrayIcon::set_icon(const std::string& png) {
  auto file = icon_file(dir_, png);
  if (!file.ok()) return Status::Fail(file.error());
  // A null description is passed; only create sets one, from the tooltip.
  api()->set_icon_full(indicator_, file.value().c_str(), nullptr);
  return Status::Ok();
}

Status TrayIcon::set_tooltip(const std::string& text) {
  // AppIndicator has no tooltip; its title is what hosts show in its place.
  api()->set_title(indicator_, text.c_str());
  return Status::Ok();
}

}  // namespace orv::fw
