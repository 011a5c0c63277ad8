/*
 * Table tests for pure helpers that take only strings, numbers and callbacks, with no window. They
 * cover scanning the start arguments, the main window's navigation policy, routing of new-window
 * links, and fitting the window size into the work area.
 */
#include "src/lib/program.h"

#include <gtest/gtest.h>

namespace orv::shell {
namespace {

TEST(StartOptionsTest, ScanTable) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    std::optional<std::string> url;
  } cases[] = {
      {{"/usr/bin/orvantide-vpn"}, false, std::nullopt},
      {{"prog", "--hidden"}, true, std::nullopt},
      {{"prog", "--hidden=1"}, false, std::nullopt},
      {{"prog", "--HIDDEN"}, false, std::nullopt},
      {{"prog", "-hidden"}, false, std::nullopt},
      {{"prog", "orvantide://invite/a b", "orvantide://second"}, false, "orvantide://invite/a b"},
      {{"prog", "Orvantide://x", "orvantide:y"}, false, "orvantide:y"},
      {{"prog", "ORVANTIDE:x"}, false, std::nullopt},
      {{"prog", "x-orvantide:x", "--hidden"}, true, std::nullopt},
      {{"orvantide:prog"}, false, "orvantide:prog"},  // the program path counts too
  };
  for (const auto& c : cases) {
    StartOptions o = scan_start_options(c.args);
    EXPECT_EQ(o.started_hidden, c.hidden) << c.args.back();
    EXPECT_EQ(o.launch_url, c.url) << c.args.back();
  }
}

TEST(NavigationPolicyTest, Table) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"orv://localhost/index.html", true},
      {"ORV://localhost/x", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:orv://localhost/1234", true},
      {"ipc://localhost/x", true},
      {"asset://localhost/x", true},
      {"http://localhost:5174/", true},
      {"https://127.0.0.1/", true},
      {"http://ipc.localhost/cmd", true},
      {"http://orv.localhost/index.html", true},
      {"https://example.org/", false},
      {"http://localhost.example.org/", false},
      {"http://evil.localhost/", false},
      {"http://127.0.0.2/", false},
      {"file:///etc/passwd", false},
      {"mailto:a@example.org", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    bool ok = main_navigation_policy(c.url, [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(ok, c.allowed) << c.url;
    // Everything refused goes to the system opener instead.
    EXPECT_EQ(opened.size(), c.allowed ? 0u : 1u) << c.url;
  }
}

// about: URLs in any case are dropped silently, and every other scheme, tel included, is handed to
// the opener.
TEST(NewWindowTest, AboutOpensNothingOthersGoToTheOpener) {
  std::vector<std::string> opened;
  auto rec = [&](const std::string& u) { opened.push_back(u); };
  open_external_link("about:blank", rec);
  open_external_link("ABOUT:srcdoc", rec);
  open_external_link("https://example.org/a", rec);
  open_external_link("tel:+100", rec);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a", "tel:+100"}));
}

// nullopt means the window already fits. Otherwise each side is clamped separately: 1280x760 in
// 1366x728 keeps the width 1280 and cuts the height to 728.
TEST(FitTest, Table) {
  struct Case {
    int w, h, aw, ah;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {1280, 760, 1920, 1080, std::nullopt},
      {1280, 760, 1280, 760, std::nullopt},
      {1280, 760, 1366, 728, std::make_pair(1280, 728)},
      {1280, 760, 1024, 740, std::make_pair(1024, 740)},
      {1280, 760, 1000, 900, std::make_pair(1000, 760)},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_to_work_area(c.w, c.h, c.aw, c.ah), c.want);
}

}  // namespace
}  // namespace orv::shell
