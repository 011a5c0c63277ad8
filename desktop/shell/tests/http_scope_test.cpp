// Which URLs the page's HTTP client may reach, and which framework commands each window may
// send.
#include <gtest/gtest.h>

#include "framework/http.h"
#include "src/lib/program.h"

namespace orv::fw {
namespace {

// The table pins the scope rules: https only, any subdomain, host matched without regard to case,
// and an explicit :443 treated like no port. A port in an entry must match exactly, so localhost
// without a port is refused. User info, trailing or leading dots, IDN hosts and malformed or empty
// input are all refused, while percent-escaped ASCII letters are accepted.
TEST(HttpScope, Table) {
  const std::vector<std::string> domains = {"maker.example", "other.test", "localhost:8443"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://maker.example/api/v1/me", true},
      {"https://maker.example", true},
      {"https://MAKER.Example/x", true},
      {"https://api.maker.example/a?b=c#d", true},
      {"https://a.b.maker.example/", true},
      {"https://maker.example:443/", true},
      {"https://other.test/", true},
      {"https://localhost:8443/feed", true},
      {"http://maker.example/", false},
      {"http://api.maker.example/", false},
      {"wss://maker.example/", false},
      {"https://maker.example:8443/", false},
      {"https://localhost/", false},
      {"https://evil.example/", false},
      {"https://evilmaker.example/", false},
      {"https://maker.example.evil.example/", false},
      {"https://maker.example@evil.example/", false},
      {"https://user:pw@maker.example/", false},
      {"https://evil.example/?u=https://maker.example/", false},
      {"https://evil.example#@maker.example", false},
      {"https://evil.example\\@maker.example/", false},
      {"https://maker.example./", false},
      {"https://api.maker.example./", false},
      {"https://.maker.example/", false},
      {"https://xn--mker-uqa.example/", false},     // máker.example
      {"https://m\xc3\xa1ker.example/", false},     // the same in Unicode
      {"https://\xd0\xbc\x61ker.example/", false},  // a Cyrillic em
      {"https://%6d%61ker.example/", true},         // percent-escapes of the same letters
      {"https:maker.example", false},
      {"not a url", false},
      {"", false},
  };
  // The failing URL is printed so a broken row is easy to find.
  for (const Case& c : cases) EXPECT_EQ(http_in_scope(domains, c.url), c.allowed) << c.url;
}

// Checks set membership only. plugin_call, which the page uses for plugins, is absent from the
// main window's set.
TEST(Capability, MainWindowGrants) {
  Capability c = shell::main_capability();
  EXPECT_EQ(c.window, "main");
  for (const char* granted :
       {"window|close", "window|minimize", "window|toggle_maximize", "window|start_dragging",
        "window|is_visible", "plugin:http|fetch", "plugin:http|fetch_send",
        "plugin:http|fetch_read_body", "plugin:http|fetch_cancel", "plugin:opener|open_url",
        "plugin:deep-link|get_current", "plugin:autostart|is_enabled",
        "plugin:window-state|save_window_state"})
    EXPECT_TRUE(c.commands.count(granted)) << granted;
  for (const char* refused : {"window|hide", "window|unminimize", "plugin:updater|check",
                              "plugin:single-instance|anything", "plugin_call"})
    EXPECT_FALSE(c.commands.count(refused)) << refused;
}

}  // namespace
}  // namespace orv::fw
