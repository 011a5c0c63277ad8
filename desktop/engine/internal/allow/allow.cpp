/*
 * Keeps the list of hosts that URLs may point at and checks URLs against it. New takes a
 * compile-time built-in list, which a second compile-time value may replace whole; NewWithHosts
 * cleans it, adds the entries of a host file in the data directory and cleans the union again. The
 * file is read only when it is a regular file writable by its owner alone and, when running as
 * root, owned by root. Check lets through http and https URLs without user info whose host equals
 * an entry or ends in a dot plus a non-IP entry.
 */
#include "allow/allow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "base/url.h"

#ifndef ORV_ALLOW_BUILTIN
// Empty by default, so splitHosts yields no built-in entries unless the build sets one.
#define ORV_ALLOW_BUILTIN ""
#endif
#ifndef ORV_ALLOW_REPLACE
// An empty or blank replacement leaves the built-in list in place.
#define ORV_ALLOW_REPLACE ""
#endif

namespace orv::allow {
namespace {

// Longest line "allowed-hosts.txt" may hold.
constexpr size_t kMaxLine = 64 * 1024;
// Larger files are no host list.
constexpr off_t kMaxFile = 16 * 1024 * 1024;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Splits on commas, spaces and semicolons but not tabs; running i up to the size flushes the last
// piece, and empty pieces are dropped, so "a,,b c" gives three entries.
std::vector<std::string> splitHosts(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',' || line[i] == ' ' || line[i] == ';') {
      if (i > start) out.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Lower-cases, trims, drops one trailing dot and a leading "*.", so "*.Example.COM." becomes
// "example.com", which Check already matches with its subdomains. Order is kept and a later
// duplicate is skipped. A value with a slash, colon, at sign or inner blank is dropped unless it
// is an IP literal, so "::1" stays while "host:443" goes.
std::vector<std::string> normalize(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string s = AsciiLower(TrimSpace(h));
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s.rfind("*.", 0) == 0) s.erase(0, 2);
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    bool odd = std::any_of(s.begin(), s.end(),
                           [](char c) { return c == '/' || c == ':' || c == '@' || IsBlank(c); });
    if (odd && !IsIP(s)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// A non-blank replacement takes the built-in list's place entirely; it is split on any blank as
// well, unlike splitHosts, and left uncleaned for NewWithHosts.
std::vector<std::string> BuildHosts(const std::vector<std::string>& builtin,
                                    std::string_view replacement) {
  if (TrimSpace(replacement).empty()) return builtin;
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= replacement.size(); ++i) {
    if (i == replacement.size() || replacement[i] == ',' || replacement[i] == ';' ||
        IsBlank(replacement[i])) {
      if (i > start) out.emplace_back(replacement.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// lstat examines a symlink itself, which then fails as not a regular file. The owner is checked
// only when the effective user is root.
Status trusted(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PosixError("lstat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error("writable by group or others");
  if (::geteuid() == 0 && st.st_uid != 0) return Error("not owned by root");
  return OkStatus();
}

Result<std::vector<std::string>> readFile(const std::string& path) {
  if (auto t = trusted(path); !t.ok()) return t.error();
  // The file is tested again through the descriptor, so that a file swapped in after the
  // test above is not read; O_NONBLOCK keeps a FIFO put in its place from blocking.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW fails on a symlink with ELOOP, reported the same way as the lstat check.
    if (errno == ELOOP) return Error("not a regular file");
    return PosixError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PosixError("stat " + path, err);
  }
  Status again = OkStatus();
  // The same rules as trusted(), now on the opened file, plus the size cap.
  if (!S_ISREG(st.st_mode)) {
    again = Error("not a regular file");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    again = Error("writable by group or others");
  } else if (::geteuid() == 0 && st.st_uid != 0) {
    again = Error("not owned by root");
  } else if (st.st_size > kMaxFile) {
    again = Error("file too large");
  }
  if (!again.ok()) {
    ::close(fd);
    return again.error();
  }

  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PosixError("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, since the file may grow after fstat.
    if (data.size() > static_cast<size_t>(kMaxFile)) {
      ::close(fd);
      return Error("file too large");
    }
  }
  ::close(fd);

  std::vector<std::string> entries;
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One overlong line rejects the whole file; a last line without a newline is still read, and
    // '#' starts a comment anywhere in a line.
    if (line.size() > kMaxLine) return Error("line too long");
    line = line.substr(0, line.find('#'));
    for (auto& f : splitHosts(line)) entries.push_back(std::move(f));
  }
  return entries;
}

std::shared_ptr<List> NewWithHosts(std::vector<std::string> base, const std::string& data_dir,
                                   const logx::LogFn& log) {
  std::vector<std::string> hosts = normalize(base);
  if (!data_dir.empty()) {
    std::string path = data_dir + "/" + std::string(kFileName);
    auto extra = readFile(path);
    if (!extra.ok()) {
      const Error& e = extra.error();
      // A missing file is the usual case and stays silent; any other failure is logged and the
      // list goes on without the file.
      bool missing = e.Is("posix") && e.status() == ENOENT;
      if (!missing && log) {
        log(fmt::format("allowlist: {} ignored: {}", kFileName, e.message()));
      }
    } else if (!extra->empty()) {
      hosts.insert(hosts.end(), extra->begin(), extra->end());
      // Cleaning again removes duplicates across the base and the file; the logged count is of raw
      // file entries before that.
      hosts = normalize(hosts);
      if (log) log(fmt::format("allowlist: {} extra host(s) from {}", extra->size(), kFileName));
    }
  }
  return std::make_shared<List>(std::move(hosts));
}

std::shared_ptr<List> New(const std::string& data_dir, const logx::LogFn& log) {
  return NewWithHosts(BuildHosts(splitHosts(ORV_ALLOW_BUILTIN), ORV_ALLOW_REPLACE), data_dir, log);
}

Status List::Check(std::string_view url) const {
  const Error refused(std::string{kNotAllowed});
  std::string_view text = TrimSpace(url);
  // A control character anywhere, the path included, refuses the URL.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return refused;
  }
  // Only scheme and authority decide; the path, query and fragment may hold anything a
  // downloader accepts, so they are cut off before the strict parse.
  std::string_view head = text.substr(0, text.find_first_of("#?"));
  size_t auth = head.find("//");
  if (auth != std::string_view::npos) head = head.substr(0, head.find('/', auth + 2));
  auto parsed = boost::urls::parse_uri_reference(head);
  if (!parsed || !WholeAuthority(*parsed)) return refused;
  const auto& u = *parsed;
  std::string scheme = AsciiLower(u.scheme());
  if (scheme != "https" && scheme != "http") return refused;
  if (u.has_userinfo()) return refused;
  std::string host = AsciiLower(u.host_address());
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return refused;

  // A shared lock lets Checks run side by side while hosts_ is read.
  std::shared_lock lock(mu_);
  for (const auto& entry : hosts_) {
    if (host == entry) return OkStatus();
    // Suffix matching needs a dot before the entry and a name entry: "example.com" admits
    // "a.example.com" but not "badexample.com", and IP entries match only exactly.
    if (!IsIP(entry) && EndsWith(host, entry) && host.size() > entry.size() &&
        host[host.size() - entry.size() - 1] == '.') {
      return OkStatus();
    }
  }
  return refused;
}

std::vector<std::string> List::Hosts() const {
  std::shared_lock lock(mu_);
  // Returns a copy taken under the lock.
  return hosts_;
}

}  // namespace orv::allow
