// The tray: one icon whose picture and title show the VPN state, and a menu with the state
// in words, connect or disconnect (carried out by the page), open and quit.
// TrayState is one process-wide record behind its mutex, taken before the framework's tray
// registry. Everything here runs on the main loop; the App must outlive the tray.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/framework.h"
#include "src/plugins/bridge.h"

namespace orv::shell {

enum class TrayPicture { Grey, Amber, Green };

// The member of labels named by key when it is a non-empty text, else fallback.
std::string tray_label(const Json& labels, const std::string& key, const std::string& fallback);

struct TrayTexts {
  std::string status, toggle;
  TrayPicture picture;
};
// dead: the tunnel is up but a health notice said nothing gets through (until it recovers).
TrayTexts tray_texts(const std::string& state, const Json& status_labels, const Json& menu_labels,
                     bool dead = false);

struct TrayHooks {
  std::function<void()> show_main_window;
  std::function<void()> quit;  // starts quit_app and returns at once
  std::function<void(const std::string& plugin, const std::string& event, Json data)> emit;
};

// Creates the menu, TrayState and the icon "main"; an error fails set-up.
fw::Status create_tray(fw::App& app, TrayHooks hooks);
void rebuild_tray(fw::App& app);
void set_tray_state(fw::App& app, const std::string& event, const Json& data);
void set_tray_labels(fw::App& app, TrayLabels set, const Json& labels);
void on_tray_menu_event(const std::string& item);
// Forgets TrayState (the program's end, and between tests).
void drop_tray_state();

}  // namespace orv::shell
