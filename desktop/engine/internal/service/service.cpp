/*
 * Installs, removes, starts and stops the engine as a systemd service by writing a unit file and
 * driving systemctl through runCmd. Install resolves the running executable and stops the unit.
 * Unless the engine's path starts with kPackagedPrefix, it stages a copy under kStagingDir. It
 * then writes the unit for that engine and runs daemon-reload, enable and restart, stopping at the
 * first failure. Files are reached through host.Path below host.root, and systemPath strips that
 * root from the path written into the unit. Uninstall removes the unit and staging directory, then
 * recoverSystem restores DNS and removes the socket file.
 */
#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "ipc/ipc.h"
#include "platform/fileutil.h"

namespace orv::service {
namespace {

// The status is handed back only when out is given. Callers that pass no out let a failure go, as
// Install's first stop and all of Uninstall's calls do.
void systemctl(std::vector<std::string> args, Status* out = nullptr) {
  args.insert(args.begin(), "systemctl");
  Status st = runCmd(args);
  if (out != nullptr) *out = st;
}

// The executable with symbolic links resolved (as given when that fails), made absolute.
Result<std::string> runningExecutable(const Options& o) {
  std::string exe = o.exe;
  if (exe.empty()) {
    char buf[PATH_MAX];
    // readlink does not add a terminating zero, so the string is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return PosixError("readlink /proc/self/exe", errno);
    exe.assign(buf, static_cast<size_t>(n));
  }
  // realpath resolves symbolic links, so a link to the engine is staged as its target. On failure
  // the path is kept unresolved, and the result allocated by realpath is freed after copying.
  if (char* real = realpath(exe.c_str(), nullptr); real != nullptr) {
    exe = real;
    free(real);
  }
  std::error_code ec;
  // absolute followed by lexically_normal turns a relative exe into a full path without . or ..
  // parts.
  auto abs = std::filesystem::absolute(exe, ec);
  if (ec) return Errorf("{}: {}", exe, ec.message());
  return abs.lexically_normal().string();
}

// The path as the system names it: without the root prefix the tests put before it.
std::string systemPath(const platform::Host& host, const std::string& real) {
  // The root is stripped only when a '/' follows it. With root /tmp/r, /tmp/r/usr/lib/x becomes
  // /usr/lib/x, but /tmp/root2/x stays as it is. An empty root, or a path equal to the root, is
  // returned unchanged.
  if (!host.root.empty() && real.size() > host.root.size() &&
      real.compare(0, host.root.size(), host.root) == 0 && real[host.root.size()] == '/') {
    return real.substr(host.root.size());
  }
  return real;
}

// Equal device and inode mean the same file, even when reached by different paths. A failing stat
// on either path counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copies the engine (and the routing data files beside it) into dir; returns the copy.
Result<std::string> stageCopy(const std::string& exe, const std::string& dir) {
  std::string target = dir + "/orvd";
  // Installing from the staged copy itself copies nothing, so that file keeps its inode.
  if (sameFile(exe, target)) return target;
  if (auto st = platform::mkdirAll(dir, 0755); !st.ok()) return st.error();
  // The mode is set again because mkdirAll may have found the directory already present.
  chmod(dir.c_str(), 0755);
  if (auto st = platform::CopyFile(exe, target, 0755); !st.ok()) return st.error();
  std::string src_dir = platform::dirName(exe);
  // Data files missing beside the engine are skipped, but a failed copy ends staging with its
  // error.
  for (const char* name : platform::kGeoFiles) {
    std::string src = src_dir + "/" + name;
    struct stat s {};
    if (stat(src.c_str(), &s) != 0) continue;
    if (auto st = platform::CopyFile(src, dir + "/" + name, 0644); !st.ok()) return st.error();
  }
  return target;
}

}  // namespace

std::string systemdQuote(std::string_view path) {
  // Only paths containing a blank, tab, quote or backslash get quoted. The whole path is then
  // wrapped in double quotes, with a backslash put before each quote and each backslash.
  if (path.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string unitText(std::string_view engine) {
  return "[Unit]\n"
         "Description=Orvantide VPN tunnel engine\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemdQuote(engine) +
         " run\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "# A clean stop tears the tunnel down and gives the system DNS back.\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=20\n"
         "NoNewPrivileges=yes\n"
         "PrivateTmp=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Status runCmd(const std::vector<std::string>& argv) {
  // milliseconds::max as the limit means the command is never cut short.
  auto res = platform::RunCommand(argv, std::chrono::milliseconds::max());
  if (res.status.ok()) return OkStatus();
  // When the command printed something, the joined argv and the trimmed output are put in front of
  // the error, e.g. systemctl enable orvantide-vpn.service: Failed to enable unit: boom. With no
  // output, the bare status such as exit status 1 is returned.
  std::string_view out = TrimSpace(res.output);
  if (out.empty()) return res.status;
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return Error::WrapMsg(fmt::format("{}: {}", text, out), res.status.error());
}

Status requireElevated(const platform::Host& host) {
  if (platform::IsElevated(host)) return OkStatus();
  return Error("this command needs root (sudo) or an elevated Administrator prompt");
}

void recoverSystem(const platform::Host& host) {
  // The guard is built on the data directory below the host root, with a callback that discards
  // its messages.
  platform::DNSGuard guard(host.Path(platform::DataDir()), [](std::string_view) {});
  guard.Recover();
  // The result of unlink is not used, so a missing socket file causes no error.
  unlink(host.Path(ipc::SocketPath()).c_str());
}

Status Install(const Options& o) {
  if (auto st = requireElevated(o.host); !st.ok()) return st;
  auto exe = runningExecutable(o);
  if (!exe.ok()) return exe.error();
  // The stop's result is ignored, so a first install with no unit yet still proceeds.
  systemctl({"stop", kUnitName});
  std::string engine = systemPath(o.host, *exe);
  // rfind with position 0 works as a starts-with test on the system path.
  if (engine.rfind(kPackagedPrefix, 0) != 0) {
    auto staged = stageCopy(*exe, o.host.Path(kStagingDir));
    if (!staged.ok()) {
      return Error::Wrap(fmt::format("copying the engine to {}", kStagingDir), staged.error());
    }
    engine = systemPath(o.host, *staged);
  }
  // The unit is written before systemd is asked, so after a systemctl failure a second Install
  // finds it in place.
  if (auto st = platform::writeInPlace(o.host.Path(kUnitPath), unitText(engine), 0644, false);
      !st.ok()) {
    return st;
  }
  // daemon-reload takes no unit name, while enable and restart get kUnitName. The first failing
  // verb ends Install with its status.
  for (const char* verb : {"daemon-reload", "enable", "restart"}) {
    std::vector<std::string> args = {verb};
    if (std::string_view(verb) != "daemon-reload") args.push_back(kUnitName);
    Status st;
    systemctl(args, &st);
    if (!st.ok()) return st;
  }
  return OkStatus();
}

Status Uninstall(const Options& o) {
  if (auto st = requireElevated(o.host); !st.ok()) return st;
  // Every systemctl result is ignored here, so Uninstall completes when the unit is missing or
  // disable fails.
  systemctl({"disable", "--now", kUnitName});
  // A unit file that is already gone (ENOENT) is not an error.
  if (unlink(o.host.Path(kUnitPath).c_str()) != 0 && errno != ENOENT) {
    return PosixError(fmt::format("remove {}", kUnitPath), errno);
  }
  systemctl({"daemon-reload"});
  systemctl({"reset-failed", kUnitName});
  std::error_code ec;
  // remove_all succeeds on a missing directory; the packaged engine's location is never touched.
  std::filesystem::remove_all(o.host.Path(kStagingDir), ec);
  if (ec) return Errorf("remove {}: {}", kStagingDir, ec.message());
  recoverSystem(o.host);
  return OkStatus();
}

Status Start(const Options& o) {
  if (auto st = requireElevated(o.host); !st.ok()) return st;
  return runCmd({"systemctl", "start", kUnitName});
}

Status Stop(const Options& o) {
  if (auto st = requireElevated(o.host); !st.ok()) return st;
  return runCmd({"systemctl", "stop", kUnitName});
}

// Passes stop straight to body and returns body's status unchanged.
Status Run(const std::function<Status(const Signal&)>& body, const Signal& stop) {
  return body(stop);
}

}  // namespace orv::service
