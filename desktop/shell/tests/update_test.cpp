// The update flow in the real program (under tests/xvfb-run.sh) against a local HTTPS feed
// with a test CA: no newer version, a 404 package, a tampered package, another key, progress
// events with and without a announced size, and a signed package that replaces the running
// AppImage and asks for the restart. Debian packages signed with minisign go through the
// engine's install step (the real orvd behind a stand-in pkexec, with a stand-in dpkg): an
// older release replayed under a newer version, an oversized package, packages swapped
// after the program verified them, and a good one whose install leaves the page's call
// unanswered. A build without a key says so and never asks the feed.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/test_pki.h"
#include "tests/test_signer.h"
#include "tests/window_script.h"

namespace orv::shell {
namespace {

// Local HTTPS server for the update tests: it answers the manifest path with the current manifest
// text and any other path from files, or with 404. The handler gets this Feed as user data, so the
// Feed must stay at its address and outlive the server.
struct Feed {
  SoupServer* server = nullptr;
  int port = 0;
  std::string manifest;
  std::map<std::string, std::string> files;  // path -> body; "-chunked" paths announce no size
  // Counts every request the handler sees, including manifest fetches and 404s, so zero means the
  // feed was never contacted at all.
  int requests = 0;
  // Dropping the last reference to the server stops it listening.
  ~Feed() {
    if (server) g_object_unref(server);
  }
  // Loads the test certificate and key, then listens on a free local port. It returns false if
  // either step fails, and the caller asserts on that.
  bool start(const testing::Pki& pki) {
    GError* err = nullptr;
    GTlsCertificate* cert =
        g_tls_certificate_new_from_files(pki.cert.c_str(), pki.key.c_str(), &err);
    if (!cert) return false;
    server = soup_server_new("tls-certificate", cert, nullptr);
    g_object_unref(cert);
    // A null path registers the handler for every path. The lambda captures nothing and is turned
    // into a plain function pointer with unary plus, because libsoup takes a C callback.
    soup_server_add_handler(
        server, nullptr,
        +[](SoupServer*, SoupServerMessage* m, const char* path, GHashTable*, gpointer self) {
          auto* f = static_cast<Feed*>(self);
          ++f->requests;
          std::string p = path;
          // The manifest path is matched before the files map, so a files entry under this path
          // would never be served.
          if (p == "/app/desktop/latest.json") {
            soup_server_message_set_status(m, 200, nullptr);
            soup_server_message_set_response(m, "application/json", SOUP_MEMORY_COPY,
                                             f->manifest.data(), f->manifest.size());
            return;
          }
          auto it = f->files.find(p);
          if (it == f->files.end()) {
            soup_server_message_set_status(m, 404, nullptr);
            return;
          }
          soup_server_message_set_status(m, 200, nullptr);
          SoupMessageHeaders* h = soup_server_message_get_response_headers(m);
          // A chunked response carries no Content-Length. The client then has no total size, which
          // the progress and oversize checks rely on.
          if (p.find("-chunked") != std::string::npos)
            soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
          soup_message_headers_set_content_type(h, "application/octet-stream", nullptr);
          SoupMessageBody* b = soup_server_message_get_response_body(m);
          // In pieces, so the client sees several chunks.
          const std::string& body = it->second;
          // The 180039-byte test package (181040 tampered) goes out as 50000, 50000, 50000 and
          // 30040 bytes: four appends.
          for (size_t off = 0; off < body.size(); off += 50000)
            soup_message_body_append(b, SOUP_MEMORY_COPY, body.data() + off,
                                     std::min<size_t>(50000, body.size() - off));
          soup_message_body_complete(b);
        },
        this, nullptr);
    // Port 0 lets the system pick a free port. IPv4 only, so the single URI read back below is the
    // listening one.
    if (!soup_server_listen_local(server, 0,
                                  static_cast<SoupServerListenOptions>(
                                      SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                                  &err))
      return false;
    GSList* uris = soup_server_get_uris(server);
    // The port is read from the first listening URI. The list and its URIs are freed right after.
    port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return true;
  }
  // Manifest URLs are built from this, so package links point back at this same server.
  std::string base() const { return "https://localhost:" + std::to_string(port); }
  // Replaces the whole manifest, so each call drops the previous offer. When no notes are given
  // the key is left out, and the program then answers notes as null.
  void offer(const std::string& version, const std::string& path, const std::string& signature,
             std::optional<std::string> notes = std::nullopt) {
    Json j = {
        {"version", version},
        {"pub_date", "2026-12-16T12:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", base() + path}, {"signature", signature}}}}}};
    if (notes) j["notes"] = *notes;
    manifest = j.dump();
  }
};

std::string read_file(const std::string& path);

// Runs a shell command; its output, or a failed test when it fails.
std::string sh(const std::string& cmd) {
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  const gchar* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  // The command goes through /bin/sh -c, so callers wrap paths in single quotes. A non-zero exit
  // status counts as failure.
  bool ok = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                         nullptr, &out, &err, &status, nullptr) &&
            g_spawn_check_wait_status(status, nullptr);
  // A non-fatal expectation: the test goes on, and whatever was captured on stdout is still
  // returned.
  EXPECT_TRUE(ok) << cmd << ": " << (err ? err : "");
  std::string text = out ? out : "";
  g_free(out);
  g_free(err);
  return text;
}

// Binary read of a whole file. A missing file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Page helpers. __r[name] ends up as {ok: value} or {err: error} for each plugin call. __ev
// collects every plugin event payload. __events(name) keeps the Desktop plugin's events of that
// name and returns their data.
const char* kHelpers = R"JS(
window.__r = {}; window.__ev = [];
window.__ORV__.event.listen('orv://plugin-event', e => window.__ev.push(e.payload));
window.__call = (name, method) => window.__ORV__.core.invoke('plugin_call',
    {plugin: 'Desktop', method, options: {}}).then(v => window.__r[name] = {ok: v},
    e => window.__r[name] = {err: e});
window.__events = event => window.__ev.filter(e => e.plugin === 'Desktop' && e.event === event)
    .map(e => e.data);
)JS";

TEST(UpdateTest, FeedChecksProgressSignaturesInstallAndRestart) {
  std::string dir = scratch();
  testing::Pki pki;
  ASSERT_TRUE(testing::make_pki(dir, &pki));
  // Set before the Program is built, since every step below reaches the feed over HTTPS with a
  // certificate from this test CA.
  setenv("ORV_TEST_CA_FILE", pki.ca.c_str(), 1);
  // An executable script posing as the running AppImage. A successful update must overwrite it and
  // keep its mode.
  std::string appimage = dir + "/Orvantide_VPN.AppImage";
  const std::string old_program = "#!/bin/sh\necho old \"$@\"\n";
  std::ofstream(appimage) << old_program;
  chmod(appimage.c_str(), 0755);
  setenv("APPIMAGE", appimage.c_str(), 1);

  testing::Signer key, other;
  // The padding makes the body span several 50000-byte pieces. The trailing line is a shell
  // comment, so the padding is harmless when the new file runs.
  std::string package =
      "#!/bin/sh\necho restarted \"$@\"\nexit 0\n#" + std::string(180000, 'a') + "\n";
  Feed feed;
  ASSERT_TRUE(feed.start(pki));
  feed.files["/pkg"] = package;
  // One extra byte while the signature still covers the original bytes: the signature check must
  // fail.
  feed.files["/tampered"] = package + "x";
  feed.files["/tampered-chunked"] = package + "x";
  // The offered version equals the current one, so the first check finds nothing newer.
  feed.offer("0.1.2", "/pkg", key.sign(package));

  std::vector<std::string> opened;
  ProgramConfig cfg = config(dir, &opened);
  cfg.update_endpoint = feed.base() + "/app/desktop/latest.json";
  cfg.update_pubkey = key.pubkey();
  // Ten minutes keeps the program's own scheduled check from touching the feed. Only page calls
  // do.
  cfg.update_first_check_ms = 600000;
  Program p(StartOptions{false, std::nullopt}, cfg);
  Page page(p);
  Script s(p, 120000);
  // Waits until the call's result is an object, then compares it once. Returning true even on a
  // mismatch turns a wrong answer into a failed expectation instead of a timeout.
  auto answer = [&](const std::string& name, Json want) {
    return page.until("window.__r['" + name + "']", [name, want](const Json& j) {
      if (!j.is_object()) return false;
      EXPECT_EQ(j, want) << name;
      return true;
    });
  };
  // Every update error in these tests reaches the page with the code update_failed and a message.
  auto failed = [](const std::string& m) {
    return Json({{"err", {{"message", m}, {"code", "update_failed"}}}});
  };

  s.add("ready", [&] { return p.shell().ready_reported.load(); });
  s.add("helpers", page.run(kHelpers));
  s.add("no newer version", page.run("__call('c1', 'checkUpdate')"));
  s.add("c1", answer("c1", {{"ok", {{"available", false}, {"current", "0.1.2"}}}}));
  s.add("nothing to install", page.run("__call('i1', 'installUpdate')"));
  // With nothing pending, installUpdate answers installed:false rather than an error.
  s.add("i1", answer("i1", {{"ok", {{"installed", false}}}}));

  s.add("a newer version whose package is missing", [&] {
    feed.offer("0.1.3", "/missing", key.sign(package));
    return true;
  });
  s.add("check finds it", page.run("__call('c2', 'checkUpdate')"));
  // notes is null here because this offer gave no notes.
  Json available = {
      {"available", true}, {"current", "0.1.2"}, {"version", "0.1.3"}, {"notes", nullptr}};
  s.add("c2", answer("c2", {{"ok", available}}));
  // The event carries the same payload as the check's answer, exactly once so far.
  s.add("the page heard updateAvailable",
        page.until("__events('updateAvailable')",
                   [&](const Json& j) { return j == Json::array({available}); }));
  s.add("install the pending one", page.run("__call('i2', 'installUpdate')"));
  // The download's HTTP failure is passed through in the message.
  s.add("i2", answer("i2", failed("`Download request failed with status: 404 Not Found`")));

  s.add("a tampered package", [&] {
    feed.offer("0.1.3", "/tampered", key.sign(package), "Fixes");
    return true;
  });
  // No check comes first, so the install fetches the manifest itself and picks up the tampered
  // offer.
  s.add("install without a check", page.run("__call('i3', 'installUpdate')"));
  s.add("i3", answer("i3", failed("the package's signature does not match its content")));
  s.add("progress with the announced size",
        page.until("__events('updateProgress')", [&](const Json& j) {
          // The tampered body is one byte longer, so the wait ends only once the last event
          // reports all 180040 bytes.
          size_t size = package.size() + 1;
          if (!j.is_array() || j.empty() || j.back()["downloaded"] != size) return false;
          // The body went out in four pieces, so a single event would mean progress is reported
          // only at the end.
          EXPECT_GE(j.size(), 2u) << "one event per chunk";
          uint64_t last = 0;
          for (const auto& e : j) {
            EXPECT_EQ(e["total"], size);
            // Every event carries the announced total, and downloaded grows strictly from event to
            // event.
            EXPECT_GT(e["downloaded"].get<uint64_t>(), last);
            last = e["downloaded"];
          }
          return true;
        }));
  // The count stays at 1: an install that fetches the feed itself does not raise updateAvailable.
  s.add("no updateAvailable without a check",
        page.until("__events('updateAvailable').length", [](const Json& j) { return j == 1; }));
  // The -chunked path makes the server send no length, so every progress event must have a null
  // total.
  s.add("without a size", [&] {
    feed.offer("0.1.4", "/tampered-chunked", key.sign(package));
    return true;
  });
  // Clears the earlier run's progress events so they don't pass the next wait.
  s.add("clear events", page.run("window.__ev = [];"));
  s.add("install", page.run("__call('i4', 'installUpdate')"));
  s.add("i4", answer("i4", failed("the package's signature does not match its content")));
  s.add("progress without a size", page.until("__events('updateProgress')", [&](const Json& j) {
    if (!j.is_array() || j.empty()) return false;
    for (const auto& e : j) EXPECT_TRUE(e["total"].is_null()) << e.dump();
    EXPECT_EQ(j.back()["downloaded"], package.size() + 1);
    return true;
  }));
  // A valid signature, but from a key the program was not configured with.
  s.add("another key", [&] {
    feed.offer("0.1.4", "/pkg", other.sign(package));
    return true;
  });
  s.add("install", page.run("__call('i5', 'installUpdate')"));
  s.add("i5",
        answer("i5", failed("the package was signed with another key than the configured one")));
  // None of the three failed installs may have written to the running file.
  s.add("the running program is untouched", [&] {
    EXPECT_EQ(read_file(appimage), old_program);
    return true;
  });
  s.add("a signed package", [&] {
    // The version in the trusted comment matches the offered 0.1.4.
    feed.offer("0.1.4", "/pkg", key.sign(package, false, "timestamp:1 version:0.1.4"));  // legacy
    return true;
  });
  // Checks first so the install works on the offer the check found.
  s.add("check and install", page.run("__call('c6', 'checkUpdate').then(() => __call('i6', "
                                      "'installUpdate'))"));
  std::string err;
  EXPECT_EQ(s.run_program(true, &err), 0) << err;
  EXPECT_TRUE(p.app().restart_requested());
  // The running file now holds the package bytes and still has mode 0755.
  EXPECT_EQ(read_file(appimage), package);
  struct stat st {};
  stat(appimage.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The restart starts the new file with the same arguments.
  std::vector<std::string> cmd = p.app().restart_command();
  ASSERT_EQ(cmd, (std::vector<std::string>{appimage, "--hidden"}));
  std::vector<char*> av;
  for (auto& a : cmd) av.push_back(a.data());
  av.push_back(nullptr);
  gchar* out = nullptr;
  gint status = -1;
  // Running the restart command proves the file on disk is now the package's script.
  ASSERT_TRUE(g_spawn_sync(nullptr, av.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                           nullptr, &status, nullptr));
  EXPECT_STREQ(out, "restarted --hidden\n");
  g_free(out);
  // Keeps the AppImage path from leaking into later tests.
  unsetenv("APPIMAGE");
}

// A minimal Debian package of the program at a version, with padding bytes of its own.
std::string make_deb(const std::string& dir, const std::string& version, size_t padding = 0) {
  // Version and padding both go into the directory name, so deb-0.1.5-0 and deb-0.1.5-200000 don't
  // overwrite each other.
  std::string root = dir + "/deb-" + version + "-" + std::to_string(padding);
  sh("mkdir -p '" + root + "/DEBIAN' '" + root + "/usr/share/orvantide-vpn'");
  std::ofstream(root + "/DEBIAN/control")
      << "Package: orvantide-vpn\nVersion: " << version
      << "\nArchitecture: amd64\nMaintainer: Orvantide <packages@orvantide.com>\n"
         "Description: test package\n";
  // Random bytes barely compress under gzip, so 200000 of them keep the package above the
  // 100000-byte limit set below.
  if (padding)
    sh("head -c " + std::to_string(padding) + " /dev/urandom > '" + root +
       "/usr/share/orvantide-vpn/padding'");
  std::string deb = root + ".deb";
  // --root-owner-group records root ownership in the package without building as root.
  sh("dpkg-deb --root-owner-group -Zgzip --build '" + root + "' '" + deb + "' >/dev/null");
  return read_file(deb);
}

// A minisign key made by the minisign tool; signatures in the feed's form (base64 of the
// signature file), with the trusted comment naming the version.
struct Minisign {
  std::string dir;
  explicit Minisign(std::string d) : dir(std::move(d)) {
    sh("minisign -G -W -f -p '" + dir + "/key.pub' -s '" + dir + "/key.sec' >/dev/null");
  }
  // The public key is the whole key file, base64-encoded.
  std::string pubkey() const { return testing::b64(read_file(dir + "/key.pub")); }
  // Reuses one to-sign file, so each call overwrites the previous data and signature. The trusted
  // comment carries the version the program compares against the manifest.
  std::string sign(const std::string& data, const std::string& version) const {
    std::string f = dir + "/to-sign";
    std::ofstream(f, std::ios::binary) << data;
    sh("minisign -S -s '" + dir + "/key.sec' -m '" + f + "' -x '" + f +
       ".minisig' -t 'version:" + version + " file:orvantide-vpn.deb' >/dev/null");
    return testing::b64(read_file(f + ".minisig"));
  }
};

TEST(UpdateTest, DebianPackagesThroughTheEnginesInstallStep) {
  // The test drives the real engine program and cannot run without it.
  const char* orvd = getenv("ORV_ENGINE");
  ASSERT_TRUE(orvd && *orvd) << "ORV_ENGINE names the engine program";
  // With no AppImage path, the program takes the Debian package route.
  unsetenv("APPIMAGE");
  std::string dir = scratch();
  testing::Pki pki;
  ASSERT_TRUE(testing::make_pki(dir, &pki));
  setenv("ORV_TEST_CA_FILE", pki.ca.c_str(), 1);
  Minisign key(dir);

  // The engine beside the program; a stand-in pkexec that runs it as it is (this test runs
  // as root), first swapping the files it was given when told to; a stand-in dpkg that notes
  // what it was asked to install.
  sh("mkdir -p '" + dir + "/exe/engine' '" + dir + "/bin' '" + dir + "/fakebin' '" + dir +
     "/root' && chmod 700 '" + dir + "/root' && ln -s '" + orvd + "' '" + dir +
     "/exe/engine/orvd'");
  // The scripted pkexec ignores every call whose second argument isn't install-update. For
  // install-update it logs the call, copies any swap files over the package and signature paths in
  // its third and fourth arguments, then runs the engine. PATH puts fakebin first so the engine
  // finds the scripted dpkg.
  std::ofstream(dir + "/bin/pkexec")
      << "#!/bin/sh\n[ \"$2\" = install-update ] || exit 0\n"
      << "echo \"$@\" >> '" << dir << "/pkexec.log'\n"
      << "if [ -f '" << dir << "/swap.deb' ]; then cp '" << dir << "/swap.deb' \"$3\"; cp '" << dir
      << "/swap.minisig' \"$4\"; fi\n"
      << "exec env ORVD_DATA_DIR='" << dir << "/root' ORVD_TEST_UPDATE_PUBKEY='" << key.pubkey()
      << "' PATH='" << dir << "/fakebin':\"$PATH\" \"$@\"\n";
  // Logs dpkg's arguments, the SHA-256 of the file given as its second argument, and the owner uid
  // and mode of that file's directory.
  std::ofstream(dir + "/fakebin/dpkg")
      << "#!/bin/sh\necho \"$@\" >> '" << dir << "/dpkg.log'\nsha256sum < \"$2\" >> '" << dir
      << "/dpkg.log'\nstat -c '%u %a' \"$(dirname \"$2\")\" >> '" << dir << "/dpkg.log'\n";
  sh("chmod 755 '" + dir + "/bin/pkexec' '" + dir + "/fakebin/dpkg'");

  // mislabelled carries version 0.1.4 in its own control file; it is later signed as 0.1.5.
  const std::string good = make_deb(dir, "0.1.5"), old = make_deb(dir, "0.1.1"),
                    big = make_deb(dir, "0.1.5", 200000), mislabelled = make_deb(dir, "0.1.4");
  const std::string good_sig = key.sign(good, "0.1.5"), old_sig = key.sign(old, "0.1.1");
  Feed feed;
  ASSERT_TRUE(feed.start(pki));
  feed.files["/good"] = good;
  feed.files["/old"] = old;
  feed.files["/big"] = big;
  feed.files["/big-chunked"] = big;
  feed.files["/mislabelled"] = mislabelled;

  std::vector<std::string> opened;
  ProgramConfig cfg = config(dir, &opened);
  cfg.engine.exe_dir = dir + "/exe";
  cfg.engine.pkexec = dir + "/bin/pkexec";
  cfg.update_endpoint = feed.base() + "/app/desktop/latest.json";
  cfg.update_pubkey = key.pubkey();
  cfg.update_first_check_ms = 600000;
  // 100000 bytes lets good through and stops big.
  cfg.update_max_bytes = 100000;
  Program p(StartOptions{false, std::nullopt}, cfg);
  Page page(p);
  Script s(p, 150000);
  auto answer = [&](const std::string& name, Json want) {
    return page.until("window.__r['" + name + "']", [name, want](const Json& j) {
      if (!j.is_object()) return false;
      EXPECT_EQ(j, want) << name;
      return true;
    });
  };
  auto failed = [](const std::string& m) {
    return Json({{"err", {{"message", m}, {"code", "update_failed"}}}});
  };
  // Builds a step that swaps the manifest. Version, path and signature are copied in, since the
  // step runs after this call returns.
  auto offer = [&](const std::string& version, const std::string& path, const std::string& sig) {
    return [&feed, version, path, sig] {
      feed.offer(version, path, sig);
      return true;
    };
  };
  s.add("ready", [&] { return p.shell().ready_reported.load(); });
  s.add("helpers", page.run(kHelpers));
  // 0.1.1 is below the current 0.1.2, so the check reports nothing available.
  s.add("an older release under its own version", offer("0.1.1", "/old", old_sig));
  s.add("check", page.run("__call('c1', 'checkUpdate')"));
  s.add("c1", answer("c1", {{"ok", {{"available", false}, {"current", "0.1.2"}}}}));
  // Same package and signature, but the manifest claims 0.1.5 while the signed comment says 0.1.1.
  s.add("an older release replayed as a newer version", offer("0.1.5", "/old", old_sig));
  s.add("install", page.run("__call('i1', 'installUpdate')"));
  s.add("i1", answer("i1", failed("the signed version 0.1.1 is not the announced version 0.1.5")));
  // Rejected both when the size is announced and when it is only found while downloading.
  s.add("an oversized package", offer("0.1.5", "/big", key.sign(big, "0.1.5")));
  s.add("install", page.run("__call('i2', 'installUpdate')"));
  s.add("i2", answer("i2", failed("the package is larger than the limit of 100000 bytes")));
  s.add("an oversized package without a size",
        offer("0.1.5", "/big-chunked", key.sign(big, "0.1.5")));
  s.add("install", page.run("__call('i3', 'installUpdate')"));
  s.add("i3", answer("i3", failed("the package is larger than the limit of 100000 bytes")));
  // No pkexec log means every rejection so far happened in the program, before the engine.
  s.add("nothing reached the engine", [&] {
    EXPECT_FALSE(g_file_test((dir + "/pkexec.log").c_str(), G_FILE_TEST_EXISTS));
    return true;
  });

  // pkexec will put good plus one byte, with good's real signature, in place of the files the
  // program verified. The signature is stored decoded, as a .minisig file.
  s.add("a package swapped for a tampered one after the check", [&] {
    std::ofstream(dir + "/swap.deb", std::ios::binary) << good << "x";
    std::string sig_text;
    {
      gsize n = 0;
      guchar* raw = g_base64_decode(good_sig.c_str(), &n);
      sig_text.assign(reinterpret_cast<char*>(raw), n);
      g_free(raw);
    }
    std::ofstream(dir + "/swap.minisig", std::ios::binary) << sig_text;
    feed.offer("0.1.5", "/good", good_sig);
    return true;
  });
  s.add("install", page.run("__call('i4', 'installUpdate')"));
  s.add("i4", answer("i4", failed("the update was not installed: orvd: the package's signature "
                                  "does not match its content")));
  // A genuinely signed older release replaces the verified files; the manifest still announces
  // 0.1.5.
  s.add("a package swapped for an older signed release", [&] {
    std::ofstream(dir + "/swap.deb", std::ios::binary) << old;
    gsize n = 0;
    guchar* raw = g_base64_decode(old_sig.c_str(), &n);
    std::ofstream(dir + "/swap.minisig", std::ios::binary)
        << std::string(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    return true;
  });
  s.add("install", page.run("__call('i5', 'installUpdate')"));
  s.add("i5", answer("i5", failed("the update was not installed: orvd: the signed version 0.1.1 "
                                  "is not the announced version 0.1.5")));
  // Without the swap files, pkexec passes on the files the program fetched. The engine must read
  // the version out of the package itself.
  s.add("a signed version its package does not carry", [&] {
    unlink((dir + "/swap.deb").c_str());
    unlink((dir + "/swap.minisig").c_str());
    feed.offer("0.1.5", "/mislabelled", key.sign(mislabelled, "0.1.5"));
    return true;
  });
  s.add("install", page.run("__call('i6', 'installUpdate')"));
  s.add("i6", answer("i6", failed("the update was not installed: orvd: the package's own version "
                                  "0.1.4 is not the signed version 0.1.5")));
  // Every rejection by the engine came before dpkg was invoked.
  s.add("dpkg was never run", [&] {
    EXPECT_FALSE(g_file_test((dir + "/dpkg.log").c_str(), G_FILE_TEST_EXISTS));
    return true;
  });
  s.add("a good package", offer("0.1.5", "/good", good_sig));
  s.add("install", page.run("__call('i7', 'installUpdate')"));
  std::string err;
  EXPECT_EQ(s.run_program(false, &err), 0) << err;
  EXPECT_TRUE(p.app().restart_requested());

  // dpkg got the root-only copy, byte for byte the good package.
  std::string log = read_file(dir + "/dpkg.log");
  std::string sum = sh("sha256sum < '" + dir + "/deb-0.1.5-0.deb'");
  EXPECT_NE(log.find("-i " + dir + "/root/updates/install-"), std::string::npos) << log;
  // sha256sum on stdin prints the same line in both places, so finding it proves dpkg got the
  // exact good bytes.
  EXPECT_NE(log.find(sum), std::string::npos) << log;
  // uid 0 and mode 700 of the directory holding the copy dpkg was given.
  EXPECT_NE(log.find("\n0 700\n"), std::string::npos) << log;
  // The page's call stays unanswered while the program goes for its restart.
  bool have = false;
  Json result;
  page.eval("JSON.stringify(window.__r['i7'] || null)", [&](Json j) {
    have = true;
    result = std::move(j);
  });
  // Pumps the main loop for five seconds so the eval callback can run. The null result shows the
  // call got no answer in that time.
  gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(have);
  EXPECT_EQ(result, "null");
}

TEST(UpdateTest, ABuildWithoutAKeySaysSoAndNeverAsksTheFeed) {
  std::string dir = scratch();
  testing::Pki pki;
  ASSERT_TRUE(testing::make_pki(dir, &pki));
  setenv("ORV_TEST_CA_FILE", pki.ca.c_str(), 1);
  Feed feed;
  ASSERT_TRUE(feed.start(pki));
  // The empty signature is never used, since no request should reach the feed.
  feed.offer("0.1.5", "/pkg", "");
  std::vector<std::string> opened, log;
  ProgramConfig cfg = config(dir, &opened);
  cfg.update_endpoint = feed.base() + "/app/desktop/latest.json";
  cfg.update_pubkey = "";
  // A short first-check delay brings the program's own check due during the run. Even so, the feed
  // must see no request.
  cfg.update_first_check_ms = 10;
  cfg.log = [&log](const std::string& line) { log.push_back(line); };
  Program p(StartOptions{false, std::nullopt}, cfg);
  Page page(p);
  Script s(p, 60000);
  Json failed = {{"err",
                  {{"message",
                    "updates are not configured for this build: it carries no "
                    "update-signing key"},
                   {"code", "update_failed"}}}};
  s.add("ready", [&] { return p.shell().ready_reported.load(); });
  s.add("helpers", page.run(kHelpers));
  s.add("check", page.run("__call('c', 'checkUpdate')"));
  s.add("answered", page.until("window.__r['c']", [&](const Json& j) {
    if (!j.is_object()) return false;
    EXPECT_EQ(j, failed);
    return true;
  }));
  s.add("install", page.run("__call('i', 'installUpdate')"));
  s.add("answered", page.until("window.__r['i']", [&](const Json& j) {
    if (!j.is_object()) return false;
    EXPECT_EQ(j, failed);
    return true;
  }));
  s.add("quit", [&] {
    p.app().exit(0);
    return true;
  });
  std::string err;
  EXPECT_EQ(s.run_program(false, &err), 0) << err;
  EXPECT_EQ(log, (std::vector<std::string>{"updates: updates are not configured for this build: "
                                           "it carries no update-signing key"}));
  // requests counts every path, so zero shows neither the manifest nor any package was fetched.
  EXPECT_EQ(feed.requests, 0);
}

}  // namespace
}  // namespace orv::shell
