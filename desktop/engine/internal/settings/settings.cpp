/*
 * Turns the nested settings document into the flat Settings record and back, tells how much of the
 * tunnel a change between two records touches, and stores the document on disk. FromJSON starts
 * from the defaults and lets each group overwrite only values that pass their rule: allowed words,
 * booleans, a rounded and clamped MTU, and lists that are trimmed, deduplicated and, for DNS,
 * filtered by IsResolver or IsIPLiteral. Save and File::Write both go through WriteFileAtomic,
 * which writes a temporary file beside the target and renames it over it. File keeps its last
 * parsed record under a mutex, keyed to the stat stamp of the file it came from, so an unchanged
 * file is not parsed again.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_set>

#include "base/text.h"

namespace orv::settings {
namespace {

// Invalid bytes become U+FFFD, as a JSON decoder of the standard kind would have made
// them; the file writer does the same, so a value reads back as it was written.
std::string ValidUTF8(std::string_view s) {
  // Walks the text rune by rune. DecodeRune gives the length of a valid sequence or 0; on 0 a
  // single byte is replaced and skipped, so two bad bytes in a row give two replacement
  // characters.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four groups of 1 to 3 digits, each below 256.
bool IsDottedQuad(std::string_view s) {
  // Each pass reads at most three digits into v. So "0001.2.3.4" stops after "000" and fails
  // because the next character, '1', is not a dot, while leading zeros such as "01" pass. A fifth
  // group or a trailing dot fails at the separator check, because groups is already 4.
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t st = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - st < 3) v = v * 10 + (s[i++] - '0');
    if (i == st || v > 255) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// One or more of [a-z0-9.-], then ".", then at least two letters, to the end.
bool IsDomainName(std::string_view s) {
  // Only the last dot splits the text. The part after it must be two or more lowercase letters, so
  // "example.c0m" and a one-letter label fail. Uppercase is rejected here, so callers lowercase
  // first.
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view tld = s.substr(dot + 1);
  if (tld.size() < 2) return false;
  for (char c : tld) {
    if (c < 'a' || c > 'z') return false;
  }
  for (char c : s.substr(0, dot)) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return false;
  }
  return true;
}

// The "one of" rule: the scalar text when it is an allowed word, else the default.
void ReadWord(const jsonx::Object& group, std::string_view key,
              std::initializer_list<std::string_view> allowed, std::string* field) {
  // Case and blanks count: "Global" or " global" match no word and leave *field as it was, which
  // from FromJSON is the default.
  std::string v = jsonx::Str(group, key);
  for (auto a : allowed) {
    if (v == a) {
      *field = v;
      return;
    }
  }
}

// The current value is the fallback, so a missing or unusable value leaves the default in place.
void ReadBool(const jsonx::Object& group, std::string_view key, bool* field) {
  *field = jsonx::Bool(group, key, *field);
}

void ReadMtu(const jsonx::Object& group, int* field) {
  // A missing, unparsable or non-finite number leaves *field unchanged. The clamp is done on the
  // double before the cast, so 1e300 becomes 9000 without overflowing int. For example, 1400.5
  // rounds to 1401, and -3.5 rounds to -4 and is raised to 1280.
  auto f = jsonx::Float(group, "mtu");
  if (!f || !std::isfinite(*f)) return;
  double r = std::round(*f);  // half away from zero
  r = std::clamp(r, static_cast<double>(kMinMtu), static_cast<double>(kMaxMtu));
  *field = static_cast<int>(r);
}

// Takes the list by value and moves each kept string into the result in input order.
std::vector<std::string> Filter(std::vector<std::string> in, bool (*keep)(std::string_view)) {
  std::vector<std::string> out;
  for (auto& s : in) {
    if (keep(s)) out.push_back(std::move(s));
  }
  return out;
}

// errs must not be empty, since front() is read. The messages are joined one per line, and the
// first error is the one wrapped.
Error JoinErrors(const std::vector<Error>& errs) {
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error::WrapMsg(text, errs.front());
}

uint64_t RandomNumber() {
  // One generator per thread, seeded once from two random_device draws combined into 64 bits, so
  // threads never share generator state.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  // Keeps the low 32 bits, so the temporary-file suffix is a decimal number below 2^32.
  return rng() % 4294967296u;
}

}  // namespace

Settings Defaults() { return Settings{}; }

// A value that is not an array, or an absent array, gives an empty list. Strings and numbers
// become their scalar text, made valid UTF-8 and trimmed, and empty results are dropped. Later
// repeats of an entry are dropped too, so ["b", "a", "b", "\t a\n"] gives ["b", "a"].
std::vector<std::string> list(const jsonx::Value& v) {
  std::vector<std::string> out;
  const auto* arr = std::get_if<jsonx::Array>(&v.storage());
  if (arr == nullptr || !*arr) return out;
  // Users paste lists of tens of thousands of names: repeats are found by hash, not by scan.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  kept.reserve((*arr)->size());
  for (const auto& item : **arr) {
    if (!item.is_string() && !item.is_number()) continue;
    std::string s(TrimSpace(ValidUTF8(jsonx::scalarText(item))));
    if (!s.empty()) kept.push_back(std::move(s));
  }
  seen.reserve(kept.size());
  std::vector<bool> first(kept.size());
  // The set holds views into kept, so it is filled only once kept is complete and is not used
  // after the moves below begin.
  for (size_t i = 0; i < kept.size(); ++i) first[i] = seen.insert(kept[i]).second;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (first[i]) out.push_back(std::move(kept[i]));
  }
  return out;
}

Settings FromJSON(const jsonx::Object& doc) {
  Settings s = Defaults();
  if (!doc) return s;

  // A group that is absent or not an object leaves all its fields at the defaults; inside a group
  // each key is read on its own.
  if (auto g = jsonx::GetObj(doc, "routing")) {
    ReadWord(g, "profile", {"auto", "global", "custom"}, &s.Profile);
    ReadWord(g, "quic", {"panel", "on", "off"}, &s.Quic);
    ReadBool(g, "bypassLan", &s.BypassLan);
    s.ProxyList = list(jsonx::Get(g, "proxyList"));
    s.DirectList = list(jsonx::Get(g, "directList"));
    s.BlockList = list(jsonx::Get(g, "blockList"));
  }
  if (auto g = jsonx::GetObj(doc, "dns")) {
    ReadWord(g, "mode", {"panel", "custom", "system"}, &s.DnsMode);
    // An empty result still replaces the servers, so a list with only invalid entries leaves no
    // custom servers.
    s.DnsServers = Filter(list(jsonx::Get(g, "servers")), IsResolver);
    auto tunnel = Filter(list(jsonx::Get(g, "tunnelDns")), IsIPLiteral);
    // An empty tunnel list keeps the default pair, so no document can clear the tunnel resolvers.
    if (!tunnel.empty()) s.TunnelDns = std::move(tunnel);
    ReadBool(g, "forceThroughVpn", &s.DnsForceThroughVpn);
  }
  if (auto g = jsonx::GetObj(doc, "apps")) {
    ReadWord(g, "mode", {"off", "allowlist", "blocklist"}, &s.AppsMode);
    s.AppPackages = list(jsonx::Get(g, "packages"));
  }
  if (auto g = jsonx::GetObj(doc, "behavior")) {
    ReadBool(g, "autoConnectOnAppStart", &s.AutoConnectOnAppStart);
    ReadBool(g, "autoConnectOnBoot", &s.AutoConnectOnBoot);
    ReadBool(g, "autoFastestServer", &s.AutoFastestServer);
  }
  if (auto g = jsonx::GetObj(doc, "advanced")) {
    ReadBool(g, "ipv6", &s.Ipv6);
    ReadMtu(g, &s.Mtu);
    ReadBool(g, "sniffing", &s.Sniffing);
    ReadBool(g, "sniffRouteOnly", &s.SniffRouteOnly);
    ReadBool(g, "allowBypass", &s.AllowBypass);
  }
  return s;
}

jsonx::Object Settings::ToJSON() const {
  using jsonx::ObjOf;
  using jsonx::Strings;
  // Every field is written, including empty lists and the version key, so FromJSON of the result
  // gives an equal record.
  return ObjOf({
      {"version", 1},
      {"routing", ObjOf({{"profile", Profile},
                         {"quic", Quic},
                         {"bypassLan", BypassLan},
                         {"proxyList", Strings(ProxyList)},
                         {"directList", Strings(DirectList)},
                         {"blockList", Strings(BlockList)}})},
      {"dns", ObjOf({{"mode", DnsMode},
                     {"servers", Strings(DnsServers)},
                     {"tunnelDns", Strings(TunnelDns)},
                     {"forceThroughVpn", DnsForceThroughVpn}})},
      {"apps", ObjOf({{"mode", AppsMode}, {"packages", Strings(AppPackages)}})},
      {"behavior", ObjOf({{"autoConnectOnAppStart", AutoConnectOnAppStart},
                          {"autoConnectOnBoot", AutoConnectOnBoot},
                          {"autoFastestServer", AutoFastestServer}})},
      {"advanced", ObjOf({{"ipv6", Ipv6},
                          {"mtu", static_cast<int64_t>(Mtu)},
                          {"sniffing", Sniffing},
                          {"sniffRouteOnly", SniffRouteOnly},
                          {"allowBypass", AllowBypass}})},
  });
}

// Clone copies the lists, so clearing them here leaves the caller's record as it was. DNS, MTU and
// every other field carry over.
Settings Settings::ForBackup() const {
  Settings b = Clone();
  b.Profile = "auto";
  b.ProxyList.clear();
  b.DirectList.clear();
  b.BlockList.clear();
  return b;
}

// Tunnel-level fields are compared first, so changing any of them gives "tun" even when core
// fields changed too. Lists compare element by element, so reordering counts as a change. The
// three behavior flags are never compared, so changing only them gives "none".
std::string LevelBetween(const Settings* o, const Settings* n) {
  // A record missing on either side cannot be compared and counts as the largest change.
  if (o == nullptr || n == nullptr) return std::string(kLevelTun);
  if (o->AppsMode != n->AppsMode || o->AppPackages != n->AppPackages || o->Ipv6 != n->Ipv6 ||
      o->Mtu != n->Mtu || o->AllowBypass != n->AllowBypass || o->TunnelDns != n->TunnelDns) {
    return std::string(kLevelTun);
  }
  if (o->Profile != n->Profile || o->Quic != n->Quic || o->BypassLan != n->BypassLan ||
      o->ProxyList != n->ProxyList || o->DirectList != n->DirectList ||
      o->BlockList != n->BlockList || o->DnsMode != n->DnsMode || o->DnsServers != n->DnsServers ||
      o->DnsForceThroughVpn != n->DnsForceThroughVpn || o->Sniffing != n->Sniffing ||
      o->SniffRouteOnly != n->SniffRouteOnly) {
    return std::string(kLevelCore);
  }
  return std::string(kLevelNone);
}

std::string LevelBetween(const Settings& o, const Settings& n) { return LevelBetween(&o, &n); }

// A file that cannot be opened, has a read error, is empty, does not parse as an object or parses
// to a null object gives the defaults, and no error is reported.
Settings Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Defaults();
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Defaults();
  std::string text = buf.str();
  if (text.empty()) return Defaults();
  auto doc = jsonx::ParseObject(text);
  if (!doc.ok() || !*doc) return Defaults();
  return FromJSON(*doc);
}

// The null check comes before any file is touched, so a null record creates no temporary file.
Status Save(const std::string& path, const Settings* s) {
  if (s == nullptr) return Error("nil settings");
  return WriteFileAtomic(path, jsonx::Marshal(s->ToJSON()), 0600);
}

Status Save(const std::string& path, const Settings& s) { return Save(path, &s); }

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       struct stat* written) {
  // The temporary file goes into the same directory as path, so the final rename stays on one file
  // system. With no slash it goes into the current directory.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string tmp;
  int fd = -1;
  // The name ".<base>.tmp<number>" takes a fresh random number on each try. O_EXCL makes a name
  // already in use fail with EEXIST, the only error retried, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir + "." + base + ".tmp" + std::to_string(RandomNumber());
    // The file is created with 0600 and gets the requested mode only later, from fchmod, which the
    // umask does not affect. O_NOFOLLOW makes open fail rather than follow a symlink.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // After 100 collisions, or any other open error such as a missing directory, errno still holds
  // the last open failure.
  if (fd < 0) return PosixError("open " + tmp, errno);

  std::vector<Error> errs;
  size_t off = 0;
  // write may store fewer bytes than asked, so the loop resumes at off. An interrupted call is
  // retried; any other error stops the writing. Empty data skip the loop, yet the empty file is
  // still synced and renamed.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(PosixError("write " + tmp, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // fsync runs even after a write error, and its error is collected too. It completes before the
  // rename, so the data reach the disk before the new name points at them.
  if (::fsync(fd) != 0) errs.push_back(PosixError("sync " + tmp, errno));
  // Set before close so that the mode applies to the file written, not a name.
  if (errs.empty()) (void)::fchmod(fd, mode);  // a failure here is not fatal
  // The status comes from the open descriptor, so it describes the inode that the rename puts at
  // path; File::Write builds its stamp from it.
  if (errs.empty() && written != nullptr && ::fstat(fd, written) != 0) {
    errs.push_back(PosixError("stat " + tmp, errno));
  }
  // close runs on every path, so the descriptor does not leak, and its error also counts as a
  // failure.
  if (::close(fd) != 0) errs.push_back(PosixError("close " + tmp, errno));
  // On any collected error the temporary file is removed and path is left untouched; all messages
  // are returned together.
  if (!errs.empty()) {
    ::unlink(tmp.c_str());
    return JoinErrors(errs);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return PosixError("rename " + tmp + " " + path, err);
  }
  return OkStatus();
}

bool IsIPLiteral(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return false;
  // Text without ":" can only be a dotted quad.
  if (s.find(':') == std::string_view::npos) return IsDottedQuad(s);
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ':' || IsHex(c); });
}

bool IsResolver(std::string_view text) {
  // Only this copy is lowercased, so a server kept by the caller keeps its original case.
  std::string s = AsciiLower(TrimSpace(text));
  if (IsIPLiteral(s)) return true;
  static constexpr std::string_view kSchemes[] = {
      "https://", "tcp://", "quic://", "https+local://", "tcp+local://", "quic+local://"};
  for (auto scheme : kSchemes) {
    if (s.rfind(scheme, 0) != 0) continue;
    std::string_view rest = std::string_view(s).substr(scheme.size());
    std::string host(rest.substr(0, rest.find('/')));
    // Brackets are removed anywhere in the host, so "[2606:4700::1111]" checks as an IPv6 literal.
    host.erase(
        std::remove_if(host.begin(), host.end(), [](char c) { return c == '[' || c == ']'; }),
        host.end());
    return IsIPLiteral(host) || IsDomainName(host);
  }
  return false;
}

// The modification time is folded into nanoseconds: 5 s and 7 ns give 5000000007. Two edits within
// one second still differ where the file system records nanoseconds.
File::Stamp File::StampOf(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const Settings> File::Read() {
  struct stat st {};
  std::optional<Stamp> now;
  // Taken before the reading: a change in between makes the next reading read again.
  bool there = ::stat(path_.c_str(), &st) == 0;
  // now stays empty when the path is missing or is not a regular file, so no stamp can match and
  // nothing is reused on that ground.
  if (there && S_ISREG(st.st_mode)) now = StampOf(st);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A matching stamp returns the cached pointer itself, with no parse.
    if (now && stamp_ == now && last_) return last_;
    // Something that is no file (a directory in its place) says nothing of the settings: the
    // last reading stays what the engine runs and reports, rather than the defaults.
    if (there && !now && last_) return last_;
  }
  // Parsing runs outside the lock, so a long list does not hold up other callers. A missing file
  // gives the defaults and an empty stamp here, so it is loaded again on every call until a file
  // appears.
  auto read = std::make_shared<const Settings>(Load(path_));
  std::lock_guard<std::mutex> lk(mu_);
  stamp_ = now;
  last_ = read;
  return read;
}

Status File::Write(const Settings& s) { return Write(std::make_shared<const Settings>(s)); }

Status File::Write(std::shared_ptr<const Settings> s) {
  if (!s) return Error("nil settings");
  struct stat st {};
  // The file is written before the lock is taken, so readers are not held up by disk I/O.
  Status w = WriteFileAtomic(path_, jsonx::Marshal(s->ToJSON()), 0600, &st);
  std::lock_guard<std::mutex> lk(mu_);
  // The stamp is cleared on every path. After a failure the next Read parses a regular file again,
  // while last_ stays for the case of something that is not a file.
  stamp_.reset();
  // A failed write keeps the last reading: the file was left as it was.
  if (!w.ok()) return w;
  last_ = std::move(s);
  // The stamp comes from the written descriptor, so the next Read of the renamed file matches it
  // and returns s itself without parsing.
  stamp_ = StampOf(st);
  return w;
}

}  // namespace orv::settings
