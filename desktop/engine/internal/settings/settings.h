// The user's VPN settings: the flat record the configuration builders read, and its nested
// JSON document (getSettings, setSettings, "settings.json"). Everything here is pure apart
// from the file operations; any thread may call any function. A Settings is a plain value.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/jsonx.h"

namespace orv::settings {

// Change levels of LevelBetween.
inline constexpr std::string_view kLevelTun = "tun";
inline constexpr std::string_view kLevelCore = "core";
inline constexpr std::string_view kLevelNone = "none";

// MTU bounds and default of the tunnel device.
inline constexpr int kMinMtu = 1280;
inline constexpr int kMaxMtu = 9000;
inline constexpr int kDefaultMtu = 8500;

// Counts the records alive, so tests can tell that no superseded settings (and their long
// lists) are kept; it takes no part in comparisons.
class LiveCount {
 public:
  LiveCount() { n_.fetch_add(1, std::memory_order_relaxed); }
  LiveCount(const LiveCount&) : LiveCount() {}
  LiveCount& operator=(const LiveCount&) { return *this; }
  ~LiveCount() { n_.fetch_sub(1, std::memory_order_relaxed); }
  bool operator==(const LiveCount&) const { return true; }
  static int64_t Now() { return n_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int64_t> n_{0};
};

struct Settings {
  std::string Profile = "auto";  // "auto", "global", "custom"
  std::string Quic = "panel";    // "panel", "on", "off"
  bool BypassLan = true;
  std::vector<std::string> ProxyList;
  std::vector<std::string> DirectList;
  std::vector<std::string> BlockList;
  std::string DnsMode = "panel";  // "panel", "custom", "system"
  std::vector<std::string> DnsServers;
  std::vector<std::string> TunnelDns = {"1.1.1.1", "8.8.8.8"};
  bool DnsForceThroughVpn = true;
  std::string AppsMode = "off";  // "off", "allowlist", "blocklist"
  std::vector<std::string> AppPackages;
  bool AutoConnectOnAppStart = false;
  bool AutoConnectOnBoot = false;
  bool AutoFastestServer = false;
  bool Ipv6 = true;
  int Mtu = kDefaultMtu;
  bool Sniffing = true;
  bool SniffRouteOnly = false;
  bool AllowBypass = false;
  LiveCount live;

  bool operator==(const Settings&) const = default;
  // How many records are alive in the process.
  static int64_t Alive() { return LiveCount::Now(); }

  // The nested document (version 1, every key present).
  jsonx::Object ToJSON() const;
  // A copy with its own lists.
  Settings Clone() const { return *this; }
  // The settings of the backup-subscription tunnel: profile "auto", no custom lists.
  Settings ForBackup() const;
};

Settings Defaults();

// Reads a document (nullptr: none) starting from the defaults; never fails, every unusable
// value keeps its default and unknown keys are ignored.
Settings FromJSON(const jsonx::Object& doc);

// "tun", "core" or "none"; either record may be absent (nullptr), which gives "tun".
std::string LevelBetween(const Settings* old_settings, const Settings* new_settings);
std::string LevelBetween(const Settings& old_settings, const Settings& new_settings);

// The file's settings, or the defaults when it is missing, empty, unreadable or not an
// object. Never fails.
Settings Load(const std::string& path);
// Writes the document atomically with mode 0600. nullptr gives the error "nil settings".
Status Save(const std::string& path, const Settings* s);
Status Save(const std::string& path, const Settings& s);

// Writes a temporary file beside path, fsyncs it, sets the mode and renames it over path.
// On failure the previous file is untouched and no temporary file is left. written, when
// given, gets the new file's status as it was renamed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       struct stat* written = nullptr);

// One settings file read and written through here: it is parsed again only when it is another
// file or was modified since the last reading or writing (device, inode, size, modification
// time), so that a connect does not parse a long user list that has not changed.
class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // As Load; the last reading is shared while the file stays the same, and kept while the
  // path holds something other than a file.
  std::shared_ptr<const Settings> Read();
  // As Save; what was written is the next reading while nobody else changes the file. A
  // failed write changes no reading.
  Status Write(const Settings& s);
  // The same, keeping s itself as the next reading: the engine's own settings and the file's
  // reading are then one object, so long user lists are held once.
  Status Write(std::shared_ptr<const Settings> s);
  const std::string& Path() const { return path_; }

 private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const struct stat& st);

  const std::string path_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;  // of last_'s file; none: read again
  std::shared_ptr<const Settings> last_;
};

// A dotted IPv4 address or an IPv6 address of hex digits and colons only (blanks trimmed).
bool IsIPLiteral(std::string_view text);
// An IP literal, or an https/tcp/quic (optionally "+local") URL on an IP or a domain host.
bool IsResolver(std::string_view text);

// The list rule: strings and numbers of an array, trimmed, without empties and repeats.
std::vector<std::string> list(const jsonx::Value& v);

}  // namespace orv::settings
