// The tray as the desktop's tray host sees it, with no host running: the indicator's
// StatusNotifierItem and its dbusmenu on the session bus (under tests/xvfb-run.sh). For each
// state row the picture, the title and the menu's labels; labels from the page; clicks.
#include "src/tray/tray.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/fake_engine.h"
#include "tests/window_script.h"

namespace orv::shell {
namespace {

using testing::FakeEngine;

// Only the exact lower-case states are known; anything else, "Connected" included, shows "Not
// connected" with the grey picture. A label is taken only when it is a non-empty string. The
// status text and the Disconnect toggle come from the status labels, and the Connect toggle comes
// from the menu labels, as the "error" row shows. Labels given as an array or a plain string are
// ignored.
TEST(TrayTexts, Table) {
  Json none;
  Json status = {{"connected", "Подключено"},
                 {"paused", ""},
                 {"actionDisconnect", "Отключить"},
                 {"disconnected", 5}};
  Json menu = {{"connect", "Подключить"}};
  struct Case {
    std::string state;
    Json status, menu;
    std::string want_status, want_toggle;
    TrayPicture picture;
  };
  const Case cases[] = {
      {"connected", none, none, "Connected", "Disconnect", TrayPicture::Green},
      {"connecting", none, none, "Connecting", "Disconnect", TrayPicture::Amber},
      {"reconnecting", none, none, "Reconnecting", "Disconnect", TrayPicture::Amber},
      {"paused", none, none, "Paused", "Disconnect", TrayPicture::Amber},
      {"disconnected", none, none, "Not connected", "Connect", TrayPicture::Grey},
      {"error", none, none, "Not connected", "Connect", TrayPicture::Grey},
      {"", none, none, "Not connected", "Connect", TrayPicture::Grey},
      {"Connected", none, none, "Not connected", "Connect", TrayPicture::Grey},
      {"connected", status, menu, "Подключено", "Отключить", TrayPicture::Green},
      {"paused", status, menu, "Paused", "Отключить", TrayPicture::Amber},        // empty text
      {"error", status, menu, "Not connected", "Подключить", TrayPicture::Grey},  // a number
      {"connected", Json::array({"connected"}), menu, "Connected", "Disconnect",
       TrayPicture::Green},
      {"disconnected", "text", "text", "Not connected", "Connect", TrayPicture::Grey},
  };
  for (const Case& c : cases) {
    TrayTexts t = tray_texts(c.state, c.status, c.menu);
    EXPECT_EQ(t.status, c.want_status) << c.state << " " << c.status.dump();
    EXPECT_EQ(t.toggle, c.want_toggle) << c.state << " " << c.status.dump();
    EXPECT_EQ(t.picture, c.picture) << c.state;
  }
}

// A tunnel that is up while no server answers is a warning in the tray too; once the tunnel
// is down the warning has no meaning.
TEST(TrayTexts, DeadTunnel) {
  // The fourth argument marks a dead tunnel. Connected and reconnecting then turn amber with the
  // noTraffic text, while paused and disconnected keep their usual text and picture.
  Json none;
  Json menu = {{"noTraffic", "Подключено, но связи нет"}};
  struct Case {
    std::string state;
    Json menu;
    std::string want_status;
    TrayPicture picture;
  };
  const Case cases[] = {
      {"connected", none, "Connected, but no traffic", TrayPicture::Amber},
      {"reconnecting", none, "Connected, but no traffic", TrayPicture::Amber},
      {"connected", menu, "Подключено, но связи нет", TrayPicture::Amber},
      {"paused", menu, "Paused", TrayPicture::Amber},
      {"disconnected", menu, "Not connected", TrayPicture::Grey},
  };
  for (const Case& c : cases) {
    TrayTexts t = tray_texts(c.state, none, c.menu, true);
    EXPECT_EQ(t.status, c.want_status) << c.state;
    EXPECT_EQ(t.picture, c.picture) << c.state;
  }
}

// An asynchronous D-Bus call from a connection of the test's own; the answer lands in out.
struct Bus {
  GDBusConnection* conn = nullptr;
  // This is a connection of the test's own to the session bus, so calls reach the app as they
  // would from a tray host.
  Bus() {
    conn = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Bus() {
    if (conn) g_object_unref(conn);
  }
  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
    ~Answer() {
      if (value) g_variant_unref(value);
    }
  };
  std::shared_ptr<Answer> call(const std::string& dest, const std::string& path, const char* iface,
                               const char* method, GVariant* params) {
    auto a = std::make_shared<Answer>();
    // The heap copy keeps the Answer alive until the callback runs, even if the caller has dropped
    // its pointer.
    auto* hold = new std::shared_ptr<Answer>(a);
    g_dbus_connection_call(
        conn, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          // The unique_ptr takes back ownership of hold and frees it when the callback returns.
          std::unique_ptr<std::shared_ptr<Answer>> h(static_cast<std::shared_ptr<Answer>*>(p));
          GError* err = nullptr;
          (*h)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          // On failure the value stays null and only the error text is set.
          if (err) {
            (*h)->error = err->message;
            g_error_free(err);
          }
          (*h)->done = true;
        },
        hold);
    return a;
  }
};

// The menu's items as {label, enabled, separator}, read from a GetLayout answer; their ids
// go to ids.
Json layout_items(GVariant* answer, std::vector<int>* ids) {
  // A GetLayout answer is (revision, (id, props, children)), and each child is a variant wrapping
  // the same triple. Props that are missing keep their defaults: an empty label, no type, and
  // enabled.
  ids->clear();
  Json out = Json::array();
  GVariant* root = g_variant_get_child_value(answer, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(item, 0, "i", &id);
    ids->push_back(id);
    props = g_variant_get_child_value(item, 1);
    const gchar* label = "";
    const gchar* type = "";
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "enabled", "b", &enabled);
    out.push_back({{"label", label},
                   {"enabled", bool(enabled)},
                   {"separator", std::string(type) == "separator"}});
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// Tray pictures are named "orv-tray-" followed by the first 16 hex characters of the SHA-256 of
// the PNG's bytes, so the expected names are computed from the shipped icons.
std::string picture_name(const char* file) {
  std::ifstream in(std::string(ORV_SHELL_DIR) + "/icons/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string png = ss.str();
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                           reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string name = std::string("orv-tray-") + std::string(sum).substr(0, 16) + ".png";
  g_free(sum);
  return name;
}

// This runs the whole program against a fake engine. Each Script step is polled until it returns
// true, and a step that never does within 90 seconds leaves the script unfinished.
TEST(TrayTest, StatesLabelsAndClicksOverTheBus) {
  std::string dir = scratch();
  FakeEngine engine(dir + "/orvd.sock");
  ASSERT_TRUE(engine.start());
  std::vector<std::string> opened;
  Program p(StartOptions{false, std::nullopt}, config(dir, &opened));
  Page page(p);
  Bus bus;
  ASSERT_TRUE(bus.conn);
  Script s(p, 90000);
  std::string name;
  std::vector<int> ids;  // of the menu's six entries, from the last layout read
  const std::string path = "/org/ayatana/NotificationItem/orvantide_vpn";

  // The app's unique bus name is the destination of every later call, so nothing is asked before
  // the shell is ready.
  s.add("ready and connected", [&] {
    if (!p.shell().ready_reported || !p.daemon().connected) return false;
    name = g_dbus_connection_get_unique_name(
        g_application_get_dbus_connection(G_APPLICATION(p.app().gtk())));
    return true;
  });
  // This records every plugin event the page receives, for the trayToggle check.
  s.add("events", page.run("window.__ev = []; window.__ORV__.event.listen('orv://plugin-event', "
                           "e => window.__ev.push(e.payload));"));

  // Polls the item's title and picture and the menu until they match.
  auto expect = [&](std::string title, std::string icon, Json labels) {
    // The state is shared across polls of one step: the two pending answers, an unused slot and
    // the number of tries.
    auto st =
        std::make_shared<std::tuple<std::shared_ptr<Bus::Answer>, std::shared_ptr<Bus::Answer>,
                                    std::shared_ptr<Bus::Answer>, int>>();
    return [&, st, title, icon, labels]() {
      auto& [props, menu, dummy, tries] = *st;
      // The first poll only sends both requests; later polls wait for both answers.
      if (!props) {
        props = bus.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"));
        menu = bus.call(name, path + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        return false;
      }
      if (!props->done || !menu->done) return false;
      Json got;
      if (props->value && menu->value) {
        GVariant* dict = g_variant_get_child_value(props->value, 0);
        const gchar *t = "", *i = "", *themepath = "";
        g_variant_lookup(dict, "Title", "&s", &t);
        g_variant_lookup(dict, "IconName", "&s", &i);
        g_variant_lookup(dict, "IconThemePath", "&s", &themepath);
        got = {{"title", t},
               {"icon", g_path_get_basename(i)},
               {"items", layout_items(menu->value, &ids)}};
        // When a theme path is given, the named PNG must exist in it.
        if (*themepath && *i) {
          EXPECT_TRUE(
              g_file_test((std::string(themepath) + "/" + i + ".png").c_str(), G_FILE_TEST_EXISTS));
        }
        g_variant_unref(dict);
      } else {
        got = {{"error", props->error + " " + menu->error}};
      }
      Json want = {{"title", title}, {"icon", icon}, {"items", labels}};
      if (got == want) return true;
      // On a mismatch the props answer is dropped, so the next poll asks again. After 100 tries
      // the difference is recorded and the step ends, so the script goes on.
      props.reset();
      if (++tries > 100) {
        EXPECT_EQ(got, want);
        return true;
      }
      return false;
    };
  };
  // The menu's entries in order.
  auto menu = [](std::string status, std::string toggle, std::string open, std::string quit) {
    // There are six entries: a disabled status line, a separator, the toggle, open, a separator
    // and quit. The click indices 0, 2, 3 and 5 follow this order.
    return Json::array({{{"label", status}, {"enabled", false}, {"separator", false}},
                        {{"label", ""}, {"enabled", true}, {"separator", true}},
                        {{"label", toggle}, {"enabled", true}, {"separator", false}},
                        {{"label", open}, {"enabled", true}, {"separator", false}},
                        {{"label", ""}, {"enabled", true}, {"separator", true}},
                        {{"label", quit}, {"enabled", true}, {"separator", false}}});
  };
  const std::string grey = picture_name("tray-grey.png"), amber = picture_name("tray-amber.png"),
                    green = picture_name("tray-green.png");
  s.add("at start: not connected",
        expect("Orvantide VPN: Not connected", grey,
               menu("Not connected", "Connect", "Open Orvantide VPN", "Quit")));
  struct Row {
    std::string state, status, toggle, icon;
  };
  // These rows follow the TrayTexts table; the capitalised "Connected" again counts as an unknown
  // state.
  const Row rows[] = {{"connecting", "Connecting", "Disconnect", amber},
                      {"connected", "Connected", "Disconnect", green},
                      {"reconnecting", "Reconnecting", "Disconnect", amber},
                      {"paused", "Paused", "Disconnect", amber},
                      {"error", "Not connected", "Connect", grey},
                      {"Connected", "Not connected", "Connect", grey},
                      {"disconnected", "Not connected", "Connect", grey}};
  for (const Row& r : rows) {
    // r is copied into the step because the step runs after the loop has ended.
    s.add("state " + r.state, [&engine, r] {
      engine.send(Json{{"event", "state"}, {"data", {{"state", r.state}}}}.dump());
      return true;
    });
    s.add("shows " + r.state, expect("Orvantide VPN: " + r.status, r.icon,
                                     menu(r.status, r.toggle, "Open Orvantide VPN", "Quit")));
  }
  // Events with no state or a non-string state change nothing, so only the final "connected" shows
  // in the next step.
  s.add("a state event without a state changes nothing", [&] {
    engine.send(R"({"event":"state","data":{"activeIndex":1}})");
    engine.send(R"({"event":"state","data":{"state":7}})");
    engine.send(R"({"event":"state","data":{"state":"connected"}})");
    return true;
  });
  s.add("connected again", expect("Orvantide VPN: Connected", green,
                                  menu("Connected", "Disconnect", "Open Orvantide VPN", "Quit")));
  // The engine stays "connected" while no server answers: the tray warns until it recovers.
  for (const char* ev : {"all-dead-wait", "pinned-unreachable"}) {
    // Either health event makes a connected tunnel warn, and "recovered" clears the warning.
    s.add(std::string("health ") + ev, [&engine, ev] {
      engine.send(Json{{"event", "health"}, {"data", {{"event", ev}, {"detail", "0"}}}}.dump());
      return true;
    });
    s.add(std::string("warns after ") + ev,
          expect("Orvantide VPN: Connected, but no traffic", amber,
                 menu("Connected, but no traffic", "Disconnect", "Open Orvantide VPN", "Quit")));
    s.add("recovered", [&engine] {
      engine.send(R"({"event":"health","data":{"event":"recovered","detail":"after 2"}})");
      return true;
    });
    s.add(std::string("green again after ") + ev,
          expect("Orvantide VPN: Connected", green,
                 menu("Connected", "Disconnect", "Open Orvantide VPN", "Quit")));
  }
  // Labels go through the page's plugin_call: Vpn setLabels sets the status labels and Desktop
  // setTrayLabels sets the menu labels.
  s.add("labels from the page",
        page.run("const c = (plugin, method, options) => window.__ORV__.core.invoke('plugin_call', "
                 "{plugin, method, options});"
                 "c('Vpn', 'setLabels', {labels: {connected: 'Подключено', actionDisconnect: "
                 "'Отключить', disconnected: 'Не подключено'}});"
                 "c('Desktop', 'setTrayLabels', {labels: {connect: 'Подключить', open: 'Открыть "
                 "Orvantide VPN', quit: 'Выйти'}});"));
  s.add("translated", expect("Orvantide VPN: Подключено", green,
                             menu("Подключено", "Отключить", "Открыть Orvantide VPN", "Выйти")));
  s.add("disconnected, translated", [&] {
    engine.send(R"({"event":"state","data":{"state":"disconnected"}})");
    return true;
  });
  s.add("shows translated",
        expect("Orvantide VPN: Не подключено", grey,
               menu("Не подключено", "Подключить", "Открыть Orvantide VPN", "Выйти")));
  // Empty options reset only the menu labels; the status labels set through Vpn stay translated,
  // as the next step expects.
  s.add("menu labels reset",
        page.run("window.__ORV__.core.invoke('plugin_call', {plugin: 'Desktop', method: "
                 "'setTrayLabels', options: {}});"));
  s.add("defaults back", expect("Orvantide VPN: Не подключено", grey,
                                menu("Не подключено", "Connect", "Open Orvantide VPN", "Quit")));

  // Clicks, as a tray host sends them.
  auto click = [&](size_t entry) {
    // ids come from the last layout read by an expect step. Without six ids the step records a
    // failure and passes on, so the script does not stall.
    return [&, entry] {
      EXPECT_EQ(ids.size(), 6u);
      if (ids.size() != 6) return true;
      bus.call(name, path + "/Menu", "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", ids[entry], "clicked", g_variant_new_int32(0), 0u));
      return true;
    };
  };
  s.add("click the toggle", click(2));
  // One toggle click must reach the page as exactly one trayToggle event with an empty object as
  // its data.
  s.add("the page hears trayToggle",
        page.until("__ev.filter(e => e.plugin === 'Desktop' && e.event === 'trayToggle').map(e "
                   "=> e.data)",
                   [](const Json& j) { return j == Json::array({Json::object()}); }));
  // Clearing main_window_active here lets the next step prove that the open click both shows and
  // activates the window.
  s.add("hide the window", [&] {
    p.app().window("main")->hide();
    main_window_active = false;
    return true;
  });
  s.add("click open", click(3));
  s.add("the window shows",
        [&] { return p.app().window("main")->is_visible() && main_window_active; });
  s.add("the status item does nothing", click(0));
  // A host's activation (its left click) and secondary activation (its middle click), sent
  // to the item as a status-notifier host sends them.
  struct Activation {
    const char* name;
    const char* method;
    GVariant* (*params)();
  };
  // Captureless lambdas convert to plain function pointers. A fresh GVariant is built for each
  // call because the call consumes the floating reference.
  static const Activation kActivations[] = {
      {"activate", "Activate", [] { return g_variant_new("(ii)", 10, 10); }},
      {"secondary activate", "SecondaryActivate", [] { return g_variant_new("(ii)", 10, 10); }},
      {"ayatana secondary activate", "XAyatanaSecondaryActivate",
       [] { return g_variant_new("(u)", 0u); }},
  };
  for (const Activation& a : kActivations) {
    // The holder is shared by the step that sends the call and the step that waits for its answer.
    auto answer = std::make_shared<std::shared_ptr<Bus::Answer>>();
    s.add(std::string("hide before ") + a.name, [&] {
      p.app().window("main")->hide();
      main_window_active = false;
      return true;
    });
    s.add(a.name, [&, a, answer] {
      *answer = bus.call(name, path, "org.kde.StatusNotifierItem", a.method, a.params());
      return true;
    });
    s.add(std::string(a.name) + " answered and the window shows", [&, a, answer] {
      if (!(*answer)->done) return false;
      EXPECT_EQ((*answer)->error, "") << a.method;
      return p.app().window("main")->is_visible() && main_window_active.load();
    });
  }
  // Quit ends the program, so run_program must return 0.
  s.add("click quit", click(5));

  std::string err;
  EXPECT_EQ(s.run_program(false, &err), 0) << err;
  bool disconnect = false;
  // The engine's recorded requests must include a disconnect sent before the program ended.
  for (auto& r : engine.requests()) disconnect |= r.value("method", "") == "disconnect";
  EXPECT_TRUE(disconnect) << "quit from the tray asks the engine to disconnect";
}

}  // namespace
}  // namespace orv::shell
