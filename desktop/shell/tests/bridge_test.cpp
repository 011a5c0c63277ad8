/*
 * Drives PluginBridge through a FakeHost whose hooks record what the bridge asks for. Engine
 * requests are answered from the answers map, or their Done is kept in unanswered when the method
 * has no entry. BridgeTest::call expects exactly one answer before bridge.call returns, and
 * error_of and value_of fail the test when the outcome holds the other alternative. The tests
 * cover unknown names, routing to each handler, forwarding to the engine, tray labels, autostart,
 * readiness, launch info, opening links, quitting and events. SetUp resets the shared
 * main_window_active flag, which the fake's show_main_window sets.
 */
#include "src/plugins/bridge.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tests/test_util.h"

namespace orv::shell {
namespace {

using testing::spin_until;

// A host whose engine answers from a table and that records what the bridge asked for.
struct FakeHost {
  BridgeHost host;
  std::vector<std::pair<std::string, Json>> requests;
  // A method with no entry leaves its caller waiting. QuitGivesASilentEngineItsLimitThenExitsOnce
  // answers such a request by hand.
  std::map<std::string, Outcome> answers;  // method -> outcome; absent: never answers
  std::vector<Done> unanswered;
  bool connected = true;
  int shown = 0;
  // nullopt is also allowed, and the hidden-start test expects it to be treated like false.
  std::optional<bool> visible = false;
  std::vector<std::string> opened;
  // When set, open_url reports this error, and the URL is recorded either way.
  std::optional<std::string> open_error;
  std::vector<bool> autostart;
  std::vector<int> exits;
  std::vector<std::pair<TrayLabels, Json>> labels;
  std::vector<Json> events;

  FakeHost() {
    host.version = "0.1.2";
    host.engine_request = [this](const std::string& m, Json p, Done d) {
      requests.emplace_back(m, p);
      auto it = answers.find(m);
      if (it == answers.end()) {
        unanswered.push_back(std::move(d));
      } else {
        d(it->second);
      }
    };
    host.engine_connected = [this] { return connected; };
    host.show_main_window = [this] {
      ++shown;
      main_window_active = true;
    };
    host.main_window_visible = [this] { return visible; };
    host.open_url = [this](const std::string& u) {
      opened.push_back(u);
      return open_error;
    };
    host.autostart = [this](bool on) { autostart.push_back(on); };
    host.exit = [this](int c) { exits.push_back(c); };
    host.set_tray_labels = [this](TrayLabels s, Json l) { labels.emplace_back(s, l); };
    host.emit_main = [this](Json e) { events.push_back(e); };
  }
};

struct Answer {
  int count = 0;
  Outcome last;
};

// The Done counts its calls and keeps the last outcome, so a count other than one shows a missing
// or repeated answer. The Answer must outlive every call of the Done.
Done record(Answer& a) {
  return [&a](Outcome o) {
    ++a.count;
    a.last = std::move(o);
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { main_window_active = false; }
  // Expects a synchronous answer; quit with a silent engine is tested through bridge.call directly
  // instead.
  Answer call(const std::string& plugin, const std::string& method, Json options = Json::object()) {
    Answer a;
    bridge.call(plugin, method, options, record(a));
    EXPECT_EQ(a.count, 1) << plugin << "." << method << " answered " << a.count << " times";
    return a;
  }
  static BridgeError error_of(const Answer& a) {
    if (auto* e = std::get_if<BridgeError>(&a.last)) return *e;
    ADD_FAILURE() << "expected an error, got " << std::get<Json>(a.last).dump();
    return {};
  }
  static Json value_of(const Answer& a) {
    if (auto* v = std::get_if<Json>(&a.last)) return *v;
    ADD_FAILURE() << "expected a value, got " << std::get<BridgeError>(a.last).message;
    return {};
  }
  FakeHost fake;
  Shell shell;
  PluginBridge bridge{shell, fake.host};
};

TEST(BridgeErrorTest, JsonFormLeavesOutAMissingCode) {
  // nlohmann's default object keeps its keys sorted, hence "code" before "message"; with no code
  // the key is left out.
  EXPECT_EQ(BridgeError::New("m").to_json().dump(), R"({"message":"m"})");
  EXPECT_EQ(BridgeError::New("m", "c").to_json().dump(), R"({"code":"c","message":"m"})");
  EXPECT_EQ(BridgeError::from_parts("m", std::string_view("c")), BridgeError::New("m", "c"));
  EXPECT_EQ(not_implemented_error("App", "foo").message,
            "\"App.foo()\" is not implemented on desktop");
  EXPECT_EQ(not_implemented_error("App", "foo").code, "UNIMPLEMENTED");
}

TEST_F(BridgeTest, UnknownNamesAnswerUnimplementedWithTheNamesAsSent) {
  struct Case {
    std::string plugin, method;
  } cases[] = {
      {"vpn", "connect"},  // names are case-sensitive
      {"Nope", "x"},
      {"Desktop", "Quit"},
      {"Desktop", "nothing"},
      {"DeviceIdentity", "getidentity"},
      {"", ""},
      {"Desktop\"", "a\nb"},
  };
  // The cases include empty names and names with a quote or newline, and each must come back
  // unchanged inside the error.
  for (const auto& c : cases) {
    Answer a = call(c.plugin, c.method);
    EXPECT_EQ(error_of(a), not_implemented_error(c.plugin, c.method))
        << c.plugin << "." << c.method;
  }
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(BridgeTest, EachPluginReachesItsOwnHandlerWithMethodAndOptions) {
  std::vector<std::string> seen;
  auto handler = [&](const std::string& name) {
    // Each handler records "name:method" followed by the dumped options, such as
    // "updates:checkUpdate{\"a\":1}", and answers {"from": name} at once.
    return [&seen, name](const std::string& m, const Json& o, Done d) {
      seen.push_back(name + ":" + m + o.dump());
      d(Json{{"from", name}});
    };
  };
  fake.host.updates = handler("updates");
  fake.host.identity = handler("identity");
  fake.host.app = handler("app");
  fake.host.links = handler("links");
  fake.host.browser = handler("browser");
  struct Case {
    std::string plugin, method, handler;
  } cases[] = {{"Desktop", "checkUpdate", "updates"},
               {"Desktop", "installUpdate", "updates"},
               {"DeviceIdentity", "getIdentity", "identity"},
               {"App", "getInfo", "app"},
               {"Links", "open", "links"},
               {"InAppBrowser", "openInWebView", "browser"}};
  for (const auto& c : cases) {
    seen.clear();
    EXPECT_EQ(value_of(call(c.plugin, c.method, {{"a", 1}})), Json({{"from", c.handler}}))
        << c.plugin << "." << c.method;
    EXPECT_EQ(seen, std::vector<std::string>{c.handler + ":" + c.method + "{\"a\":1}"});
  }
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(BridgeTest, VpnForwardsEveryMethodAndOptionsUnchanged) {
  fake.answers["connect"] = Json(nullptr);
  fake.answers["fancyNew"] = BridgeError::New("unknown method fancyNew", "unknown_method");
  fake.answers["getStatus"] = Json{{"state", "connected"}};
  Json opts = {{"subscriptionUrl", "https://sub.example/x"}, {"index", 3}, {"mode", "main"}};
  EXPECT_EQ(value_of(call("Vpn", "connect", opts)), Json(nullptr));
  // An unknown method is the engine's to refuse.
  EXPECT_EQ(error_of(call("Vpn", "fancyNew")),
            BridgeError::New("unknown method fancyNew", "unknown_method"));
  EXPECT_EQ(value_of(call("Vpn", "getStatus", nullptr)), Json({{"state", "connected"}}));
  ASSERT_EQ(fake.requests.size(), 3u);
  EXPECT_EQ(fake.requests[0], std::make_pair(std::string("connect"), opts));
  // requests[1] is fancyNew. The null options of getStatus reach the engine as null, not as an
  // empty object.
  EXPECT_EQ(fake.requests[2].second, Json(nullptr));  // null goes as null
}

TEST_F(BridgeTest, SetLabelsHandsLabelsToTheTrayFirstWhenPresent) {
  fake.answers["setLabels"] = BridgeError::New("labels is required", "bad_request");
  // Without a labels key the tray is not called, and the engine's error is the answer.
  EXPECT_EQ(error_of(call("Vpn", "setLabels", Json::object())).message, "labels is required");
  EXPECT_TRUE(fake.labels.empty());
  fake.answers["setLabels"] = Json(nullptr);
  call("Vpn", "setLabels", {{"labels", {{"connected", "On"}}}});
  ASSERT_EQ(fake.labels.size(), 1u);
  EXPECT_EQ(fake.labels[0].first, TrayLabels::Status);
  EXPECT_EQ(fake.labels[0].second, Json({{"connected", "On"}}));
  call("Vpn", "setLabels", {{"labels", nullptr}});  // any value counts as present
  EXPECT_EQ(fake.labels.size(), 2u);
}

TEST_F(BridgeTest, SetSettingsSwitchesAutostartOnlyOnABoolean) {
  struct Case {
    Outcome reply;
    std::vector<bool> autostart;
  } cases[] = {
      {Json::parse(R"({"settings":{"behavior":{"autoConnectOnBoot":true}}})"), {true}},
      {Json::parse(R"({"settings":{"behavior":{"autoConnectOnBoot":false}}})"), {false}},
      {Json::parse(R"({"settings":{"behavior":{}}})"), {}},
      {Json::parse(R"({"settings":{"behavior":{"autoConnectOnBoot":"true"}}})"), {}},
      {Json::parse(R"({"settings":{"behavior":{"autoConnectOnBoot":1}}})"), {}},
      {Json::parse(R"({"settings":{"behavior":{"autoConnectOnBoot":null}}})"), {}},
      {Json::parse(R"({"settings":[true]})"), {}},
      {Json(nullptr), {}},
      {BridgeError::New("bad settings", "bad_request"), {}},
  };
  for (const auto& c : cases) {
    fake.autostart.clear();
    fake.answers["setSettings"] = c.reply;
    // The request's settings are empty, so autostart follows the engine's reply. It switches only
    // when settings.behavior.autoConnectOnBoot there is a JSON boolean; "true", 1, null, an array
    // or an error switch nothing.
    Answer a = call("Vpn", "setSettings", {{"settings", Json::object()}});
    EXPECT_EQ(fake.autostart, c.autostart);
    EXPECT_EQ(a.last.index(), c.reply.index());  // the engine's outcome is the answer
  }
}

TEST_F(BridgeTest, FirstReadyShowsTheWindowOnce) {
  call("Desktop", "ready");
  // A second ready must not show the window again.
  call("Desktop", "ready");
  EXPECT_EQ(fake.shown, 1);
  EXPECT_TRUE(shell.ready_reported);
}

TEST_F(BridgeTest, ReadyInAHiddenStartLeavesTheWindowAndClearsActiveUnlessVisible) {
  shell.started_hidden = true;
  struct Case {
    std::optional<bool> visible;
    bool active_after;
  } cases[] = {{false, false}, {std::nullopt, false}, {true, true}};
  for (const auto& c : cases) {
    shell.ready_reported = false;
    main_window_active = true;
    fake.visible = c.visible;
    EXPECT_EQ(value_of(call("Desktop", "ready")), Json(nullptr));
    EXPECT_EQ(main_window_active.load(), c.active_after);
  }
  EXPECT_EQ(fake.shown, 0);
}

TEST_F(BridgeTest, LaunchInfo) {
  shell.started_hidden = true;
  // The version comes from host.version, and hidden comes from shell.started_hidden.
  EXPECT_EQ(value_of(call("Desktop", "launchInfo")),
            Json({{"hidden", true}, {"platform", "linux"}, {"version", "0.1.2"}}));
}

TEST_F(BridgeTest, OpenExternal) {
  EXPECT_EQ(value_of(call("Desktop", "openExternal", {{"url", "https://example.org/"}})),
            Json(nullptr));
  fake.open_error = "no handler";
  // A missing url still reaches open_url as an empty string, and the host's error becomes an
  // "open_failed" error.
  EXPECT_EQ(error_of(call("Desktop", "openExternal", Json::object())),
            BridgeError::New("no handler", "open_failed"));
  // A non-string url is also passed as empty, as the recorded list below shows.
  EXPECT_EQ(error_of(call("Desktop", "openExternal", {{"url", 5}})).code, "open_failed");
  EXPECT_EQ(fake.opened, (std::vector<std::string>{"https://example.org/", "", ""}));
}

TEST_F(BridgeTest, SetTrayLabelsHandsNullWhenAbsent) {
  call("Desktop", "setTrayLabels", {{"labels", {{"quit", "Выход"}}}});
  // Missing labels and null options both hand the tray null, which tray_label treats as no labels,
  // so every default text applies.
  call("Desktop", "setTrayLabels", Json::object());
  call("Desktop", "setTrayLabels", nullptr);
  ASSERT_EQ(fake.labels.size(), 3u);
  EXPECT_EQ(fake.labels[0].first, TrayLabels::Menu);
  EXPECT_EQ(fake.labels[0].second, Json({{"quit", "Выход"}}));
  EXPECT_EQ(fake.labels[1].second, Json(nullptr));
  EXPECT_EQ(fake.labels[2].second, Json(nullptr));
}

TEST_F(BridgeTest, QuitWithoutEngineExitsAtOnce) {
  fake.connected = false;
  // With the engine gone, quit exits with 0 at once, sets shell.quitting and sends no disconnect.
  EXPECT_EQ(value_of(call("Desktop", "quit")), Json(nullptr));
  EXPECT_EQ(fake.exits, std::vector<int>{0});
  EXPECT_TRUE(shell.quitting);
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(BridgeTest, QuitAsksTheEngineToDisconnectFirst) {
  // A failed disconnect does not stop the exit, and quit still answers null.
  fake.answers["disconnect"] = BridgeError::New("whatever", "failed");
  EXPECT_EQ(value_of(call("Desktop", "quit")), Json(nullptr));
  EXPECT_EQ(fake.exits, std::vector<int>{0});
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0], std::make_pair(std::string("disconnect"), Json::object()));
}

TEST_F(BridgeTest, QuitGivesASilentEngineItsLimitThenExitsOnce) {
  // Quit gives no synchronous answer: the answer and the single exit come only after the 50 ms
  // limit passes.
  fake.host.quit_limit_ms = 50;
  Answer a;
  bridge.call("Desktop", "quit", Json::object(), record(a));
  EXPECT_EQ(a.count, 0);
  EXPECT_TRUE(fake.exits.empty());
  ASSERT_TRUE(spin_until([&] { return a.count == 1; }, 2000));
  EXPECT_EQ(fake.exits, std::vector<int>{0});
  // The engine's late answer changes nothing.
  ASSERT_EQ(fake.unanswered.size(), 1u);
  fake.unanswered[0](Json(nullptr));
  EXPECT_EQ(fake.exits.size(), 1u);
  EXPECT_EQ(a.count, 1);
}

TEST_F(BridgeTest, EmitEventBuildsThePluginEvent) {
  bridge.emit_event("App", "appUrlOpen", {{"url", "orvantide://x"}});
  ASSERT_EQ(fake.events.size(), 1u);
  // The event wraps plugin, event and data into one object for the main window.
  EXPECT_EQ(
      fake.events[0],
      Json({{"plugin", "App"}, {"event", "appUrlOpen"}, {"data", {{"url", "orvantide://x"}}}}));
}

}  // namespace
}  // namespace orv::shell
