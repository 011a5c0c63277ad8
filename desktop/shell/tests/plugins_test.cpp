/*
 * Tests the Linux desktop integration. desktop_exec_quote is checked against a table and by a
 * round trip through GLib's key-file parser and shell splitting. AutostartPlugin writes and
 * removes its autostart entry, DeepLinkPlugin filters launch arguments down to announced links,
 * and DeepLinkPlugin also registers a scheme handler. The autostart and registration tests write
 * under the XDG folders that kHome redirects to a scratch folder, and Cleanup removes that folder
 * after every test has run.
 */
#include "framework/plugins.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::fw {
namespace {

namespace fs = std::filesystem;

// GLib reads the XDG folders once, so they are pointed at a scratch folder before main.
const std::string kHome = [] {
  // This runs during static initialisation, before main and before any GLib call. mkdtemp fills in
  // the XXXXXX of tmpl in place.
  char tmpl[] = "/tmp/orv-plugins-test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  return dir;
}();

// The destructor runs at static destruction, after all tests, so every test shares one scratch
// home.
struct Cleanup {
  ~Cleanup() { fs::remove_all(kHome); }
} cleanup;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopExecQuoteTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/orvantide-vpn", "\"/usr/bin/orvantide-vpn\""},
      {"/opt/Orvantide VPN/app", "\"/opt/Orvantide VPN/app\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"100%", "\"100%%\""},
      {"--hidden", "\"--hidden\""},
      {"a\nExec=evil", "\"a Exec=evil\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.in), c.out) << c.in;
}

TEST(DesktopExecQuoteTest, GLibReadsTheQuotedArgumentBack) {
  for (std::string arg : {"/opt/Orvantide VPN/app", "/we\"ird/$HOME/`x`/back\\slash", "/100%/x"}) {
    std::string text =
        "[Desktop Entry]\nType=Application\nName=x\nExec=" + desktop_exec_quote(arg) +
        " --hidden\n";
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    // Undo the field-code doubling the way launchers do, then split like a shell.
    std::string e = exec;
    g_free(exec);
    g_key_file_free(kf);
    // Searching on from p+1 keeps a replaced % from pairing with the next one, so "%%%%" becomes
    // "%%" and not "%".
    for (auto p = e.find("%%"); p != std::string::npos; p = e.find("%%", p + 1))
      e.replace(p, 2, "%");
    gint argc = 0;
    gchar** argv = nullptr;
    // Inside double quotes the shell parser removes the backslash escapes, so the path must come
    // back as exactly one argument, followed by --hidden.
    ASSERT_TRUE(g_shell_parse_argv(e.c_str(), &argc, &argv, nullptr)) << e;
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(argv[0], arg);
    EXPECT_STREQ(argv[1], "--hidden");
    g_strfreev(argv);
  }
}

// In this case a display name with a space maps to a lower-case, hyphenated file name. disable
// with no entry still succeeds, and a second enable succeeds without failing.
TEST(AutostartTest, EnableWritesAnEntryWithTheLaunchArgumentsDisableRemovesIt) {
  AutostartPlugin a("Orvantide VPN", {"--hidden"});
  EXPECT_EQ(a.entry_path(), kHome + "/config/autostart/orvantide-vpn.desktop");
  ASSERT_TRUE(a.disable().ok());  // nothing there yet
  EXPECT_FALSE(a.is_enabled());
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled());
  std::string text = slurp(a.entry_path());
  EXPECT_NE(text.find("Exec=\"" + App::executable_path() + "\" \"--hidden\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Name=Orvantide VPN\n"), std::string::npos);
  ASSERT_TRUE(a.enable().ok());  // again: still one entry
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(a.is_enabled());
}

// A link is announced only when it is the sole argument after the program and its scheme is
// registered, compared without regard to case. A bare scheme name with no colon, two links, a flag
// or another scheme gives no notice. The payload is a JSON array holding the one link.
TEST(DeepLinkTest, OnlyExactlyOneLinkOfARegisteredSchemeIsAnnounced) {
  DeepLinkPlugin d({"orvantide"});
  std::vector<std::string> notices;
  d.listen([&](const std::string& p) { notices.push_back(p); });
  d.handle_args({"prog"});
  d.handle_args({"prog", "orvantide://a", "orvantide://b"});
  d.handle_args({"prog", "https://example.org/"});
  d.handle_args({"prog", "--hidden"});
  d.handle_args({"prog", "orvantide"});
  EXPECT_TRUE(notices.empty());
  d.handle_args({"prog", "orvantide://invite/abc?x=1"});
  d.handle_args({"prog", "ORVANTIDE://Invite"});  // scheme names ignore case
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], R"(["orvantide://invite/abc?x=1"])");
  EXPECT_EQ(Json::parse(notices[1]).size(), 1u);
}

// register_all writes the handler entry under the data folder's applications and records it as the
// default in mimeapps.list. An empty executable path makes it fail.
TEST(DeepLinkTest, RegistrationWritesAHandlerEntryAndMakesItTheDefault) {
  DeepLinkPlugin d({"orvantide"});
  // GIO loads an entry only when its program exists.
  Status st = d.register_all("Orvantide VPN", App::executable_path());
  ASSERT_TRUE(st.ok()) << st.message();
  std::string entry = slurp(kHome + "/data/applications/orvantide-vpn-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/orvantide;"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + App::executable_path() + "\" %u"), std::string::npos) << entry;
  std::string mimeapps = slurp(kHome + "/config/mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/orvantide=orvantide-vpn-handler.desktop"),
            std::string::npos)
      << mimeapps;
  EXPECT_FALSE(d.register_all("Orvantide VPN", "").ok());
}

}  // namespace
}  // namespace orv::fw
