// Switching the system's DNS to the tunnel and back.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "base/text.h"
#include "jsonx/jsonx.h"
#include "platform/fileutil.h"
#include "platform/platform.h"

namespace orv::platform {

std::string lookPath(const std::string& name);

namespace {

constexpr const char* kHeader =
    "# Written by Orvantide VPN while the tunnel is up; the original comes back on disconnect.";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Lines as a line scanner gives them: split at "\n", a trailing "\r" dropped; a line longer
// than 64 KiB ends the scan.
std::vector<std::string_view> scanLines(std::string_view text) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A JSON string as the engine's JSON writer makes it, except that bytes which are not valid
// UTF-8 are kept as they are: the record must give the file back byte for byte.
void writeJSONString(std::string& out, std::string_view s) {
  size_t i = 0;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string q = jsonx::Marshal(jsonx::Value(run));
    out.append(q, 1, q.size() - 2);
    run.clear();
  };
  out.push_back('"');
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool valid = len != 0 && i + len <= s.size();
    if (valid && len > 1) {
      uint32_t cp = c & (0x7f >> len);
      for (size_t k = 1; k < len && valid; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        valid = (cc & 0xc0) == 0x80;
        cp = (cp << 6) | (cc & 0x3f);
      }
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = valid && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!valid) {
      flush();
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    run.append(s.substr(i, len));
    i += len;
  }
  flush();
  out.push_back('"');
}

}  // namespace

// Keys in their fixed order, empty fields left out.
std::string encodeBackup(const dnsBackup& b) {
  std::string out = "{";
  bool first = true;
  auto field = [&](const char* key, const std::string& v, bool always) {
    if (v.empty() && !always) return;
    if (!first) out.push_back(',');
    first = false;
    out += '"';
    out += key;
    out += "\":";
    writeJSONString(out, v);
  };
  field("mode", b.mode, true);
  field("path", b.path, false);
  field("content", b.content, false);
  field("written", b.written, false);
  field("writing", b.writing, false);
  out.push_back('}');
  return out;
}

Result<dnsBackup> decodeBackup(std::string_view text) {
  auto obj = jsonx::ParseObject(text);
  if (!obj.ok()) return obj.error();
  if (!*obj) return Error("dns backup: not an object");
  dnsBackup b;
  for (auto [key, dst] :
       {std::pair{"mode", &b.mode}, std::pair{"path", &b.path}, std::pair{"content", &b.content},
        std::pair{"written", &b.written}, std::pair{"writing", &b.writing}}) {
    jsonx::Value v = jsonx::Get(*obj, key);
    if (v.is_null()) continue;
    if (!v.is_string()) return Errorf("dns backup: {} is not a string", key);
    *dst = *v.as_string();
  }
  return b;
}

namespace {

Result<dnsBackup> readBackup(const std::string& file) {
  auto text = readFile(file);
  if (!text.ok()) return text.error();
  return decodeBackup(*text);
}

bool startsText(std::string_view p, std::string_view s) {
  return p.size() <= s.size() && s.compare(0, p.size(), p) == 0;
}

}  // namespace

std::vector<std::string> nameservers(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : scanLines(text)) {
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") out.emplace_back(f[1]);
  }
  return out;
}

std::vector<std::string> usableUpstreams(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : list) {
    std::string s = std::string(TrimSpace(raw));
    if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) != 1 && inet_pton(AF_INET6, s.c_str(), buf) != 1) {
      continue;
    }
    if (s == "127.0.0.53" || s == "127.0.0.54") continue;
    if (!seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

std::string tunnelResolvConf(const std::vector<std::string>& servers, std::string_view previous) {
  std::string out = kHeader;
  out += "\n";
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  for (auto line : scanLines(previous)) {
    auto f = fields(line);
    if (!f.empty() && (f[0] == "search" || f[0] == "domain")) {
      out.append(line);
      out += "\n";
    }
  }
  return out;
}

DNSGuard::DNSGuard(std::string data_dir, logx::LogFn logf, DNSGuardOptions opts)
    : dataDir(std::move(data_dir)), logf(std::move(logf)), opts_(std::move(opts)) {}

std::unique_ptr<DNSGuard> NewDNSGuard(std::string data_dir, logx::LogFn logf) {
  return std::make_unique<DNSGuard>(std::move(data_dir), std::move(logf));
}

std::string DNSGuard::backupPath() const { return dataDir + "/dns-backup.json"; }

CommandResult DNSGuard::run(const std::vector<std::string>& argv) {
  if (opts_.run) return opts_.run(argv);
  return RunCommand(argv, opts_.command_limit);
}

void DNSGuard::step(std::string_view name) {
  if (opts_.step) opts_.step(name);
}

bool DNSGuard::resolvedManages() {
  if (lookPath(opts_.resolvectl).empty() && !opts_.run) return false;
  if (!run({opts_.resolvectl, "status"}).status.ok()) return false;
  struct stat s {};
  if (lstat(opts_.resolv_conf.c_str(), &s) == 0 && S_ISLNK(s.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(opts_.resolv_conf.c_str(), buf, sizeof(buf));
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("systemd/resolve") !=
                     std::string_view::npos) {
      return true;
    }
  }
  auto content = readFile(opts_.resolv_conf);
  return content.ok() && content->find("127.0.0.53") != std::string::npos;
}

Status DNSGuard::Apply(const std::string& dev, const std::vector<std::string>& servers) {
  std::lock_guard lock(mu);
  if (!mode.empty()) return OkStatus();
  // Whatever the file holds while a restore is owed is the engine's own text: taking it as
  // the original would lose the user's DNS for good.
  if (!settleLocked()) {
    upstreams = usableUpstreams(nameservers(owed->content));
    return Errorf("{} still holds the tunnel's servers: the previous restore did not succeed",
                  owed->path);
  }
  if (!dev.empty() && resolvedManages()) return applyResolved(dev, servers);
  return applyFile(servers);
}

Status DNSGuard::applyResolved(const std::string& dev, const std::vector<std::string>& servers) {
  if (auto conf = readFile(opts_.resolved_conf); conf.ok()) {
    upstreams = usableUpstreams(nameservers(*conf));
  }
  std::vector<std::string> dns{opts_.resolvectl, "dns", dev};
  dns.insert(dns.end(), servers.begin(), servers.end());
  if (auto r = run(dns); !r.status.ok()) {
    if (logf) {
      logf(fmt::format("dns: resolvectl dns failed: {} {}", r.status.error().message(),
                       std::string(TrimSpace(r.output))));
    }
    return Error::Wrap("resolvectl dns", r.status.error());
  }
  if (auto r = run({opts_.resolvectl, "domain", dev, "~."}); !r.status.ok()) {
    (void)run({opts_.resolvectl, "revert", dev});
    return Error::Wrap("resolvectl domain", r.status.error());
  }
  (void)run({opts_.resolvectl, "default-route", dev, "true"});
  (void)run({opts_.resolvectl, "flush-caches"});
  mode = "resolved";
  tun = dev;
  if (logf)
    logf(fmt::format("dns: systemd-resolved points at the tunnel ({})", join(servers, ", ")));
  return OkStatus();
}

Status DNSGuard::applyFile(const std::vector<std::string>& servers) {
  const std::string& path = opts_.resolv_conf;
  std::string previous;
  if (auto r = readFile(path); r.ok()) {
    previous = std::move(*r);
  } else if (r.error().status() != ENOENT) {
    return r.error();
  }
  if (startsText(std::string(kHeader) + "\n", previous)) {
    // Ours, with no record of what it replaced (an older run lost it): the copy leaves the
    // header out, so the text is never taken for ours, nor promises an original, again.
    previous.erase(0, std::string_view(kHeader).size() + 1);
    if (logf) {
      logf(
          fmt::format("dns: {} held the engine's own text without a record of the original", path));
    }
  }
  upstreams = usableUpstreams(nameservers(previous));
  std::string next = tunnelResolvConf(servers, previous);
  dnsBackup rec{"file", path, previous, next, "written"};
  if (auto st = writeFileAtomic(backupPath(), encodeBackup(rec), 0600); !st.ok()) {
    return Error::Wrap("dns backup", st.error());
  }
  step("backup-written");
  std::function<void(int)> midway;
  if (opts_.step)
    midway = [this](int half) { step(half == 0 ? "file-truncated" : "file-partial"); };
  if (auto st = writeInPlace(path, next, 0644, false, midway); !st.ok()) {
    // No later restore may write content that was never replaced.
    unlink(backupPath().c_str());
    return st;
  }
  step("file-written");
  // The write is done: from now on only the exact text counts as ours.
  rec.writing.clear();
  if (auto st = writeFileAtomic(backupPath(), encodeBackup(rec), 0600); !st.ok() && logf) {
    logf(fmt::format("dns: backup record not updated: {}", st.error().message()));
  }
  mode = "file";
  held = rec;
  if (logf) logf(fmt::format("dns: {} points at the tunnel ({})", path, join(servers, ", ")));
  return OkStatus();
}

std::vector<std::string> DNSGuard::Upstreams() {
  std::lock_guard lock(mu);
  return upstreams;
}

void DNSGuard::Restore() {
  std::lock_guard lock(mu);
  if (mode == "file") {
    if (held) (void)restoreFrom(*held);
  } else if (mode == "resolved") {
    (void)run({opts_.resolvectl, "revert", tun});
    (void)run({opts_.resolvectl, "flush-caches"});
  } else if (owed) {
    (void)restoreFrom(*owed);
  }
  mode.clear();
  tun.clear();
  upstreams.clear();
  held.reset();
}

void DNSGuard::Recover() {
  std::lock_guard lock(mu);
  if (mode.empty()) (void)settleLocked();
}

bool DNSGuard::RestoreOwed() {
  std::lock_guard lock(mu);
  return owed.has_value();
}

bool DNSGuard::settleLocked() {
  if (owed) return restoreFrom(*owed);
  const std::string file = backupPath();
  auto rec = readBackup(file);
  if (!rec.ok() || rec->mode.empty()) return true;
  if (rec->mode != "file" || rec->path.empty()) {
    unlink(file.c_str());
    return true;
  }
  return restoreFrom(std::move(*rec));
}

bool DNSGuard::restoreFrom(dnsBackup rec) {
  const std::string file = backupPath();
  auto read = readFile(rec.path);
  std::string current = read.value_or("");
  // Ours when it is what we wrote. A piece of a text counts only while the record says that
  // text was being written (a run killed midway rewrites from the start); otherwise an empty
  // or shortened file is someone else's. A switch killed before it truncated left the
  // previous content in place.
  bool ours = current == rec.written;
  if (!ours && read.ok() && rec.writing == "written") {
    ours = startsText(current, rec.written) || current == rec.content;
  } else if (!ours && read.ok() && rec.writing == "content") {
    ours = startsText(current, rec.content);
  }
  if (ours) {
    if (rec.writing != "content") {
      rec.writing = "content";
      // Marks the write for a run killed midway. On a full or read-only disk it fails: the
      // file is put back all the same, from the text held here.
      if (auto st = writeFileAtomic(file, encodeBackup(rec), 0600); !st.ok() && logf) {
        logf(fmt::format("dns: backup record not updated: {}", st.error().message()));
      }
    }
    std::function<void(int)> midway;
    if (opts_.step) {
      midway = [this](int half) { step(half == 0 ? "restore-truncated" : "restore-partial"); };
    }
    if (auto st = writeInPlace(rec.path, rec.content, 0644, false, midway); !st.ok()) {
      if (logf) logf(fmt::format("dns: {} not restored: {}", rec.path, st.error().message()));
      owed = std::move(rec);
      return false;
    }
    step("restore-written");
    if (logf) logf(fmt::format("dns: {} restored", rec.path));
  }
  owed.reset();
  // A record that cannot be removed (a read-only disk) names a file that is no longer ours,
  // so a later start leaves the file alone and removes the record then.
  unlink(file.c_str());
  return true;
}

}  // namespace orv::platform
