// The desktop's colour scheme, read from the desktop portal's settings over the session bus
// and followed through its change signal; it reaches pages as prefers-color-scheme (WebKit
// follows GTK's dark-theme preference). Main loop only; lives as long as the App.
#pragma once

#include <gio/gio.h>

namespace orv::fw {

class Appearance {
 public:
  Appearance() = default;
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;
  ~Appearance();

  // Starts reading and watching on connection; without one nothing changes.
  void start(GDBusConnection* bus);
  // 0 no preference, 1 dark, 2 light (the portal's values); -1 before the first answer.
  int scheme() const { return scheme_; }

 private:
  void apply(GVariant* value);
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer self);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint sub_ = 0;
  int scheme_ = -1;
};

}  // namespace orv::fw
