/*
 * Builds the device identity: a machine id is taken from the first configured path that reads as
 * UTF-8, and a generated "device-id" file stands in when none reads or the text trims to empty.
 * The deviceId is the SHA-256 hex of kPrefix plus that id, so the raw id is never returned, and it
 * is paired with a random "device-secret" kept in the data directory. get_identity holds mu_ so
 * that concurrent calls do not race to create the files.
 */
#include "src/identity/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace orv::shell {

namespace {

constexpr const char* kPrefix = "orvantide-desktop-device:";

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && g_ascii_isspace(s[b])) ++b;
  while (e > b && g_ascii_isspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The file's text when it reads and is UTF-8.
std::optional<std::string> read_text(const std::string& path) {
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return std::nullopt;
  std::string s(text, len);
  g_free(text);
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::nullopt;
  return s;
}

// Two lowercase hex digits per byte, high nibble first: 0xA7 becomes "a7".
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(const std::string& text) {
  gchar* h = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                         reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = h;
  g_free(h);
  return out;
}

fw::Result<std::string> DeviceIdentity::read_or_create_secret(const std::string& file_name) {
  std::string dir = o_.data_dir ? o_.data_dir() : "";
  if (dir.empty())
    return fw::Result<std::string>::Fail("the application data directory is unknown");
  std::string path = dir + "/" + file_name;
  // An existing file is kept only if it reads as UTF-8 and is non-empty after trimming; otherwise
  // a new value replaces it.
  if (auto text = read_text(path)) {
    std::string t = trim(*text);
    if (!t.empty()) return t;
  }
  if (g_mkdir_with_parents(dir.c_str(), 0777) != 0) {
    return fw::Result<std::string>::Fail(g_strerror(errno));
  }
  unsigned char raw[32];
  size_t got = 0;
  // getrandom can return fewer bytes than asked or fail with EINTR, so it is called until all 32
  // bytes arrive; the result is 64 hex characters.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::Result<std::string>::Fail(std::string("random source: ") + g_strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string value = hex(raw, sizeof raw);
  // O_TRUNC overwrites an unreadable or blank file. The 0600 mode applies only when the file is
  // created.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fw::Result<std::string>::Fail(g_strerror(errno));
  size_t off = 0;
  while (off < value.size()) {
    ssize_t n = write(fd, value.data() + off, value.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string m = g_strerror(errno);
      close(fd);
      return fw::Result<std::string>::Fail(m);
    }
    off += static_cast<size_t>(n);
  }
  (void)fchmod(fd, 0600);
  if (close(fd) != 0) return fw::Result<std::string>::Fail(g_strerror(errno));
  return value;
}

fw::Result<nlohmann::json> DeviceIdentity::get_identity() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<std::string> machine;
  for (const auto& p : o_.machine_id_paths) {
    // The first path that reads stops the search, even if its text then trims to empty.
    if ((machine = read_text(p))) break;
  }
  std::string source = machine ? trim(*machine) : "";
  if (source.empty()) {
    auto id = read_or_create_secret("device-id");
    if (!id.ok()) return fw::Result<nlohmann::json>::Fail(id.error());
    source = id.value();
  }
  auto secret = read_or_create_secret("device-secret");
  if (!secret.ok()) return fw::Result<nlohmann::json>::Fail(secret.error());
  return nlohmann::json{{"deviceId", sha256_hex(kPrefix + source)},
                        {"secret", secret.value()},
                        {"platform", "linux"},
                        {"appVersion", o_.version}};
}

}  // namespace orv::shell
