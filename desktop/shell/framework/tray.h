// Tray icons through the desktop's AppIndicator library (StatusNotifierItem and dbusmenu on
// the session bus), loaded at run time. Main loop only; an icon lives until it is destroyed
// or the App ends.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/status.h"

namespace orv::fw {

// Loads the library once; the failure text names every library tried and its error.
Status load_appindicator();

struct TrayOptions {
  std::string id;        // the icon's identifier in the program ("main")
  std::string bus_id;    // the indicator's identifier on the bus
  std::string icon_png;  // the picture, PNG bytes
  std::string tooltip;   // shown as the indicator's title
  GtkMenu* menu = nullptr;
  std::string icon_dir;  // where pictures are written for the indicator to read
  // What the host's activation (a left click where the host sends one) and its secondary
  // activation (a middle click) do; called on the main loop.
  std::function<void()> on_activate;
  GtkWidget* secondary_target = nullptr;  // a menu item; its activation is the middle click
};

class TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(const TrayOptions& o);
  ~TrayIcon();
  const std::string& id() const { return id_; }
  Status set_icon(const std::string& png);
  Status set_tooltip(const std::string& text);

 private:
  TrayIcon() = default;
  void listen_for_activate(const std::string& bus_id, std::function<void()> fn);
  std::string id_, dir_;
  void* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  struct Activation;
  std::shared_ptr<Activation> activation_;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
};

}  // namespace orv::fw
