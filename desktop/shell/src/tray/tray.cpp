/*
 * Keeps one process-wide TrayState behind tray_mu, holding the menu item widgets, the last VPN
 * state, the dead flag, the page's two label sets and the hooks, and redraws the tray from it.
 * create_tray builds the menu and the record, registers the icon "main" and draws once.
 * set_tray_state and set_tray_labels change the record under the lock, release it, then call
 * rebuild_tray, which takes tray_mu itself because std::mutex is not recursive. tray_texts picks
 * the texts and picture, and each menu click reaches on_tray_menu_event through the item's
 * "orv-id" tag.
 */
#include "src/tray/tray.h"

const orv::fw::AssetTable& orv_icon_assets();

namespace orv::shell {

namespace {

constexpr const char* kTitle = "Orvantide VPN";

// Starts as "disconnected", so the first rebuild shows the grey picture and "Connect". The widgets
// belong to the GTK menu, and dead matters only while state is connected or reconnecting.
struct TrayState {
  std::string state = "disconnected";
  bool dead = false;
  Json status_labels, menu_labels;
  GtkWidget *status = nullptr, *toggle = nullptr, *open = nullptr, *quit = nullptr;
  TrayHooks hooks;
};

std::mutex tray_mu;
std::optional<TrayState> tray_state;  // guarded by tray_mu

// Returns the PNG bytes for a picture, or an empty string when the asset is missing or fails to
// unpack. Grey covers every value other than Green and Amber.
std::string picture_png(TrayPicture p) {
  const char* path = p == TrayPicture::Green   ? "/tray-green.png"
                     : p == TrayPicture::Amber ? "/tray-amber.png"
                                               : "/tray-grey.png";
  const fw::AssetTable& t = orv_icon_assets();
  const fw::AssetEntry* e = t.find(path);
  if (!e) return {};
  return t.unpack(*e).value_or(std::string());
}

void set_text(GtkWidget* item, const std::string& text) {
  if (item) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

// The id is stored as "orv-id" data and freed with g_free when the widget goes. Unary + turns the
// captureless lambda into a plain function pointer. An item without the tag reports "", which
// on_tray_menu_event ignores.
GtkWidget* item(GtkMenuShell* menu, const char* id, const char* text, bool enabled) {
  GtkWidget* w = gtk_menu_item_new_with_label(text);
  gtk_widget_set_sensitive(w, enabled);
  g_object_set_data_full(G_OBJECT(w), "orv-id", g_strdup(id), g_free);
  g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                     const char* id =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "orv-id"));
                     on_tray_menu_event(id ? id : "");
                   }),
                   nullptr);
  gtk_menu_shell_append(menu, w);
  return w;
}

}  // namespace

// Example: labels {"quit":"Выход"} gives "Выход" for "quit" and the fallback for "open". Null, an
// array, a number or an empty text also give the fallback, so null labels restore every default.
std::string tray_label(const Json& labels, const std::string& key, const std::string& fallback) {
  if (!labels.is_object()) return fallback;
  auto it = labels.find(key);
  if (it == labels.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fallback;
  return it->get<std::string>();
}

namespace {
bool tunnel_up(const std::string& state) { return state == "connected" || state == "reconnecting"; }
}  // namespace

TrayTexts tray_texts(const std::string& state, const Json& status_labels, const Json& menu_labels,
                     bool dead) {
  // Checked before the table, so state "connected" with dead true gives the "noTraffic" text and
  // Amber instead of Green, while the toggle still disconnects.
  if (dead && tunnel_up(state)) {
    return {tray_label(menu_labels, "noTraffic", "Connected, but no traffic"),
            tray_label(status_labels, "actionDisconnect", "Disconnect"), TrayPicture::Amber};
  }
  struct Row {
    const char* state;
    const char* fallback;
    TrayPicture picture;
  };
  static const Row kRows[] = {{"paused", "Paused", TrayPicture::Amber},
                              {"connecting", "Connecting", TrayPicture::Amber},
                              {"connected", "Connected", TrayPicture::Green},
                              {"reconnecting", "Reconnecting", TrayPicture::Amber}};
  for (const Row& r : kRows) {
    if (state == r.state) {
      return {tray_label(status_labels, r.state, r.fallback),
              tray_label(status_labels, "actionDisconnect", "Disconnect"), r.picture};
    }
  }
  // Any state not in kRows, including "disconnected" or an unknown one, falls through to the grey
  // picture and the connect action.
  return {tray_label(status_labels, "disconnected", "Not connected"),
          tray_label(menu_labels, "connect", "Connect"), TrayPicture::Grey};
}

fw::Status create_tray(fw::App& app, TrayHooks hooks) {
  GtkWidget* menu = gtk_menu_new();
  GtkMenuShell* shell = GTK_MENU_SHELL(menu);
  TrayState st;
  st.hooks = std::move(hooks);
  st.status = item(shell, "status", kTitle, false);
  gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
  st.toggle = item(shell, "toggle", "Connect", true);
  st.open = item(shell, "open", "Open Orvantide VPN", true);
  gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
  st.quit = item(shell, "quit", "Quit", true);
  GtkWidget* open = st.open;
  {
    std::lock_guard<std::mutex> lock(tray_mu);
    // Stored before the icon is made, so the failure path can drop it and the final rebuild_tray
    // finds it.
    tray_state = std::move(st);
  }
  fw::TrayOptions o;
  o.id = "main";
  o.bus_id = "orvantide-vpn";
  o.icon_png = picture_png(TrayPicture::Grey);
  o.tooltip = kTitle;
  o.menu = GTK_MENU(menu);
  o.icon_dir = app.runtime_dir() + "/tray";
  // A host's activation (its left click) and secondary activation (middle click) open the
  // window, as the open item does.
  o.on_activate = [] { on_tray_menu_event("open"); };
  o.secondary_target = open;
  auto icon = fw::TrayIcon::create(o);
  if (!icon.ok()) {
    // gtk_menu_new returns a floating reference, and sinking it first lets the unref destroy the
    // menu. Dropping the state then leaves no pointers to the destroyed items.
    if (g_object_is_floating(menu)) g_object_ref_sink(menu);
    g_object_unref(menu);
    drop_tray_state();
    return fw::Status::Fail(icon.error());
  }
  app.add_tray(std::move(icon.value()));
  // Replaces the placeholder item texts and the grey start icon with ones drawn from the current
  // state and labels.
  rebuild_tray(app);
  return fw::Status::Ok();
}

void rebuild_tray(fw::App& app) {
  std::lock_guard<std::mutex> lock(tray_mu);
  if (!tray_state) return;
  TrayState& st = *tray_state;
  TrayTexts t = tray_texts(st.state, st.status_labels, st.menu_labels, st.dead);
  set_text(st.status, t.status);
  set_text(st.toggle, t.toggle);
  set_text(st.open, tray_label(st.menu_labels, "open", "Open Orvantide VPN"));
  set_text(st.quit, tray_label(st.menu_labels, "quit", "Quit"));
  // Runs while tray_mu is held, in the header's order: the tray mutex first, then the framework's
  // registry. Icon and tooltip failures are ignored. Tooltip example: "Orvantide VPN: Connected".
  app.with_tray("main", [&](fw::TrayIcon& icon) {
    std::string png = picture_png(t.picture);
    (void)icon.set_icon(png);
    (void)icon.set_tooltip(std::string(kTitle) + ": " + t.status);
  });
}

void set_tray_state(fw::App& app, const std::string& event, const Json& data) {
  if (!data.is_object()) return;
  // A "state" event carries the tunnel state in data.state, and a "health" event carries its
  // notice in data.event. Any other event, non-object data or a non-string value changes nothing.
  const char* key = event == "state" ? "state" : event == "health" ? "event" : nullptr;
  if (!key) return;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return;
  const std::string& v = it->get_ref<const std::string&>();
  {
    std::lock_guard<std::mutex> lock(tray_mu);
    if (!tray_state) return;
    TrayState& st = *tray_state;
    if (event == "state") {
      st.state = v;
      // Leaving connected or reconnecting clears dead, so a later connection starts without the
      // warning.
      if (!tunnel_up(v)) st.dead = false;
    } else if (v == "all-dead-wait" || v == "pinned-unreachable") {
      // The engine keeps "connected" while no server answers; the page shows a warning.
      if (tunnel_up(st.state)) st.dead = true;
    } else if (v == "recovered" || v == "server-switch") {
      st.dead = false;
    } else {
      return;
    }
  }
  // Called after the lock is released, since rebuild_tray takes tray_mu itself.
  rebuild_tray(app);
}

void set_tray_labels(fw::App& app, TrayLabels set, const Json& labels) {
  {
    std::lock_guard<std::mutex> lock(tray_mu);
    // Before create_tray or after drop_tray_state the labels are discarded, and rebuild_tray then
    // returns at once.
    if (tray_state)
      (set == TrayLabels::Status ? tray_state->status_labels : tray_state->menu_labels) = labels;
  }
  rebuild_tray(app);
}

void on_tray_menu_event(const std::string& id) {
  TrayHooks hooks;
  {
    std::lock_guard<std::mutex> lock(tray_mu);
    if (!tray_state) return;
    // The hooks are copied and called outside the lock, so a hook that comes back into a function
    // here that takes tray_mu cannot deadlock.
    hooks = tray_state->hooks;
  }
  if (id == "open") {
    if (hooks.show_main_window) hooks.show_main_window();
  } else if (id == "quit") {
    if (hooks.quit) hooks.quit();
  } else if (id == "toggle") {
    // Connecting and disconnecting are left to the page: the toggle only emits Desktop.trayToggle
    // with an empty object.
    if (hooks.emit) hooks.emit("Desktop", "trayToggle", Json::object());
  }
}

void drop_tray_state() {
  std::lock_guard<std::mutex> lock(tray_mu);
  tray_state.reset();
}

}  // namespace orv::shell
