// Host facts and the engine's data files.
#include "platform/platform.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/fileutil.h"

namespace orv::platform {

namespace {

// Returns "" when uname fails, which OSVersion passes on as an unknown kernel release.
std::string unameRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.release;
}

uid_t realEuid() { return geteuid(); }

// getrandom may return fewer bytes than asked, so it loops. EINTR is retried and any other error
// gives false. n = 0 returns true at once.
bool realRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// Gives two lower-case digits per byte, high nibble first: byte 0xa5 becomes "a5".
std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
  }
  return out;
}

// An empty variable counts as unset.
std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

}  // namespace

// Built once on the first call. The empty root makes Host::Path return the real absolute path
// unchanged.
const Host& RealHost() {
  static const Host host{"", unameRelease, realEuid, realRandom};
  return host;
}

std::string DataDir() { return envOr("ORVD_DATA_DIR", kDefaultDataDir); }

// *path is set before any step so callers can name the directory even on failure. The chmod is
// needed because mkdirAll leaves an existing directory's mode alone.
Status EnsureDataDir(std::string* path) {
  std::string dir = DataDir();
  if (path != nullptr) *path = dir;
  if (auto st = mkdirAll(dir, 0700); !st.ok()) return st;
  if (chmod(dir.c_str(), 0700) != 0) return PosixError("chmod " + dir, errno);
  std::string logs = dir + "/logs";
  if (mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) {
    return PosixError("mkdir " + logs, errno);
  }
  return OkStatus();
}

// readlink does not NUL-terminate, so n bounds the string. realpath then resolves any remaining
// links. If realpath fails, the unresolved path is used.
std::string ExeDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  if (char* real = realpath(exe.c_str(), nullptr); real != nullptr) {
    exe = real;
    free(real);
  }
  return dirName(exe);
}

// The mode is set after the rename, so dst briefly has copyFile's 0644 less the umask.
Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  if (auto st = copyFile(src, dst); !st.ok()) return st;
  if (chmod(dst.c_str(), mode) != 0) return PosixError("chmod " + dst, errno);
  return OkStatus();
}

Status SyncGeoFiles(const std::string& data_dir) { return SyncGeoFilesFrom(ExeDir(), data_dir); }

// A missing source is skipped without error. A copy happens when dst is missing, the sizes differ,
// or the source's modification time is newer, compared to the nanosecond. Errors do not stop the
// loop; the first one is returned.
Status SyncGeoFilesFrom(const std::string& src_dir, const std::string& data_dir) {
  Status first;
  for (const char* name : kGeoFiles) {
    std::string src = src_dir + "/" + name;
    std::string dst = data_dir + "/" + name;
    struct stat s {};
    if (stat(src.c_str(), &s) != 0) continue;
    struct stat d {};
    bool copy = stat(dst.c_str(), &d) != 0 || d.st_size != s.st_size ||
                s.st_mtim.tv_sec > d.st_mtim.tv_sec ||
                (s.st_mtim.tv_sec == d.st_mtim.tv_sec && s.st_mtim.tv_nsec > d.st_mtim.tv_nsec);
    if (!copy) continue;
    if (auto st = copyFile(src, dst); !st.ok() && first.ok()) first = st;
  }
  return first;
}

bool HaveGeoFiles(const std::string& dir) {
  for (const char* name : kGeoFiles) {
    struct stat s {};
    std::string p = dir + "/" + name;
    if (stat(p.c_str(), &s) != 0 || s.st_size == 0) return false;
  }
  return true;
}

namespace {

// The first file that can be read and is not blank after trimming wins.
std::string machineID(const Host& host) {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto content = readFile(host.Path(p));
    if (!content.ok()) continue;
    auto id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  return "";
}

}  // namespace

// A non-blank stored file is returned trimmed, whatever it holds. Otherwise the identifier is
// derived by hashing "orvantide-desktop:" plus the machine id and keeping the first 12 digest
// bytes as 24 hex digits, so it is stable per machine. Without a machine id, a random token
// replaces it and differs on each call while the file cannot be written.
std::string HWID(const std::string& data_dir, const Host& host) {
  std::string file = data_dir + "/hwid";
  if (auto content = readFile(file); content.ok()) {
    auto id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  std::string id = machineID(host);
  if (id.empty()) id = RandomToken(16, host);
  std::string seed = "orvantide-desktop:" + id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  std::string hwid = "orvantide-" + hexOf(digest, 12);
  // A failed write is harmless: the same identifier is derived again next time.
  (void)writeInPlace(file, hwid + "\n", 0600, true);
  return hwid;
}

// Falls back when the host has no random source or it fails. The digest has 32 bytes, so n = 40
// yields 64 digits, not 80.
std::string RandomToken(size_t n, const Host& host) {
  std::string buf(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  if (host.random && host.random(p, n)) return hexOf(p, n);
  // No random source: the digest of the current time keeps the token unpredictable enough
  // for a local password and never blocks the start.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string t = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), digest);
  return hexOf(digest, std::min<size_t>(n, SHA256_DIGEST_LENGTH));
}

// Only the first line starting with "btime " counts. Its trimmed value must parse completely as
// base 10. A missing file, missing line, or empty or malformed value gives 0.
int64_t BootTime(const Host& host) {
  std::ifstream in(host.Path("/proc/stat"));
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    std::string v(TrimSpace(std::string_view(line).substr(6)));
    if (v.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' ||
        std::isspace(static_cast<unsigned char>(v[0])))
      return 0;
    return n;
  }
  return 0;
}

// Uses the absolute difference, so 119 s either side matches and 120 s does not.
bool SameBoot(int64_t stored, const Host& host) {
  int64_t now = BootTime(host);
  if (now == 0 || stored == 0) return false;
  int64_t d = now > stored ? now - stored : stored - now;
  return d < 120;
}

// Only the first VERSION_ID line counts. A trailing CR is dropped, and quote characters of both
// kinds are trimmed from each end as a set. So 7 wrapped in single quotes inside double quotes
// gives 7, and a value made only of quotes gives "".
std::string OSVersion(const Host& host) {
  if (auto content = readFile(host.Path("/etc/os-release")); content.ok()) {
    std::istringstream in(*content);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string_view v = std::string_view(line).substr(11);
      size_t b = v.find_first_not_of("\"'");
      if (b == std::string_view::npos) return "";
      size_t e = v.find_last_not_of("\"'");
      return std::string(v.substr(b, e - b + 1));
    }
  }
  return host.kernel_release ? host.kernel_release() : "";
}

// The placeholder check is case-insensitive: the name is lower-cased before searching for "to be
// filled".
std::string DeviceModel(const Host& host) {
  auto content = readFile(host.Path("/sys/class/dmi/id/product_name"));
  if (!content.ok()) return "PC";
  std::string name(TrimSpace(*content));
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || lower.find("to be filled") != std::string::npos) return "PC";
  return name;
}

bool IsElevated(const Host& host) { return host.euid ? host.euid() == 0 : geteuid() == 0; }

// IPv6 counts as absent only when if_inet6 fails with ENOENT; other stat errors count as present.
// An unreadable switch counts as enabled, and only exactly "1" after trimming disables.
bool HasIPv6(const Host& host) {
  struct stat s {};
  if (stat(host.Path("/proc/net/if_inet6").c_str(), &s) != 0 && errno == ENOENT) return false;
  auto content = readFile(host.Path("/proc/sys/net/ipv6/conf/all/disable_ipv6"));
  if (content.ok() && TrimSpace(*content) == "1") return false;
  return true;
}

}  // namespace orv::platform
