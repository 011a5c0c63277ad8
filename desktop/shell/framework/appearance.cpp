/*
 * Follows the desktop's light or dark preference through the freedesktop Settings portal and
 * applies it to GTK's prefer-dark setting. start() subscribes to SettingChanged, then reads the
 * current value with ReadOne, and falls back to the older Read when that fails. Both the signal
 * and the replies pass through apply(), which stores the scheme, and the destructor cancels
 * pending calls and drops the subscription.
 */
#include "framework/appearance.h"

#include <gtk/gtk.h>

namespace orv::fw {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Portal values arrive wrapped in one or two variants, depending on the method.
GVariant* unwrap(GVariant* v) {
  // Returns a new reference that the caller must unref; a value that is not a variant comes back
  // with just one added reference.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  return cur;
}

}  // namespace

Appearance::~Appearance() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (sub_) g_dbus_connection_signal_unsubscribe(bus_, sub_);
    g_object_unref(bus_);
  }
}

void Appearance::apply(GVariant* value) {
  GVariant* v = unwrap(value);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    // In the portal's values 1 means prefer dark, so 0 or 2 turns the dark preference off; types
    // other than uint32 are ignored.
    scheme_ = static_cast<int>(g_variant_get_uint32(v));
    if (GtkSettings* s = gtk_settings_get_default())
      g_object_set(s, "gtk-application-prefer-dark-theme", scheme_ == 1, nullptr);
  }
  g_variant_unref(v);
}

void Appearance::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer self) {
  const gchar *ns = nullptr, *key = nullptr;
  GVariant* value = nullptr;
  // The subscription filters only by sender, interface, member and path, so the namespace and key
  // are checked here.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0)
    static_cast<Appearance*>(self)->apply(value);
  g_variant_unref(value);
}

void Appearance::start(GDBusConnection* bus) {
  // Only the first call with a bus takes effect.
  if (!bus || bus_) return;
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  cancel_ = g_cancellable_new();
  // The subscription is made before the read, so a change arriving in between is not lost.
  sub_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPath,
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                            &Appearance::on_changed, this, nullptr);
  g_dbus_connection_call(
      bus_, kPortal, kPath, kSettings, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, cancel_,
      +[](GObject* src, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (!r) {
          // Older portals only have Read; no portal at all leaves GTK's own setting.
          bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(err);
          // On cancellation the Appearance may already be destroyed, so self is not touched.
          if (cancelled) return;
          auto* a = static_cast<Appearance*>(self);
          g_dbus_connection_call(
              a->bus_, kPortal, kPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, a->cancel_,
              +[](GObject* src, GAsyncResult* res, gpointer self) {
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                if (!r) return;
                // Read nests the value one variant deeper than ReadOne does; unwrap() in apply()
                // strips both.
                GVariant* v = g_variant_get_child_value(r, 0);
                static_cast<Appearance*>(self)->apply(v);
                g_variant_unref(v);
                g_variant_unref(r);
              },
              self);
          return;
        }
        GVariant* v = g_variant_get_child_value(r, 0);
        static_cast<Appearance*>(self)->apply(v);
        g_variant_unref(v);
        g_variant_unref(r);
      },
      this);
}

}  // namespace orv::fw
