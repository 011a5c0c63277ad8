// Host facts and the engine's data files: the data directory, the routing data files beside
// the executable, the device identifier, boot time and small facts about the host. Nothing
// here keeps state; every function may be called from any thread. Facts are read below
// `Host::root` ("" is the real host; tests point it at a directory tree of their own).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logx/logx.h"

namespace orv::platform {

// Where host facts come from. The defaults read the running host.
struct Host {
  // Prefix put before "/proc/...", "/sys/...", "/etc/...", "/var/lib/..." paths.
  std::string root;
  // The kernel's release string (uname); empty when unknown.
  std::function<std::string()> kernel_release;
  // The effective user id.
  std::function<uid_t()> euid;
  // Fills the buffer from the system's secure random source; false on failure.
  std::function<bool(unsigned char* buf, size_t n)> random;

  std::string Path(std::string_view abs) const { return root + std::string(abs); }
};
// The real host.
const Host& RealHost();

// The routing data files, in this order.
inline constexpr const char* kGeoFiles[] = {"geoip.dat", "geosite.dat"};
inline constexpr const char* kDefaultDataDir = "/var/lib/orvantide";

// ORVD_DATA_DIR when set and not empty, otherwise "/var/lib/orvantide".
std::string DataDir();
// The socket path is ipc::SocketPath, beside the socket server.
// Creates the data directory (0700, parents too) and its "logs" (0700), forces the
// directory's mode to 0700. *path gets the directory even when an error is returned.
Status EnsureDataDir(std::string* path);
// Directory of the running executable (symbolic links resolved), "." when unknown.
std::string ExeDir();

// Copies each routing data file from ExeDir() into data_dir when the copy is missing, has
// another size, or is older than the source. Returns the first copy error.
Status SyncGeoFiles(const std::string& data_dir);
// The same from an explicit source directory.
Status SyncGeoFilesFrom(const std::string& src_dir, const std::string& data_dir);
// Both routing data files exist in dir and neither is empty.
bool HaveGeoFiles(const std::string& dir);
// Copies src to dst through dst + ".tmp" and a rename, then sets mode on dst.
Status CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// The device identifier "orvantide-" + 24 hex digits, kept in data_dir/"hwid" (0600).
std::string HWID(const std::string& data_dir, const Host& host = RealHost());
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomToken(size_t n, const Host& host = RealHost());
// Boot time in seconds since 1970 from /proc/stat, 0 when unknown.
int64_t BootTime(const Host& host = RealHost());
// The stored boot time names the current boot (less than 120 s apart; 0 never does).
bool SameBoot(int64_t stored, const Host& host = RealHost());
// VERSION_ID of /etc/os-release, else the kernel release, else "".
std::string OSVersion(const Host& host = RealHost());
// The DMI product name, "PC" when missing or a placeholder.
std::string DeviceModel(const Host& host = RealHost());
// The effective user id is 0.
bool IsElevated(const Host& host = RealHost());
// The kernel has IPv6 and it is not switched off for all interfaces.
bool HasIPv6(const Host& host = RealHost());

// ---- DNS guard -----------------------------------------------------------------------------
// Points the system's DNS at the tunnel and back, through systemd-resolved or by rewriting
// resolv.conf with a backup record ("dns-backup.json") that survives a crash. All methods
// are serialised by one mutex and may be called from any thread.

// Collected output of one external command.
struct CommandResult {
  Status status;       // the start failure, a non-zero exit, a signal or the time limit
  std::string output;  // standard output and error together
};
// Runs argv (argv[0] looked up on PATH when it has no slash) with no shell, stdin from
// /dev/null, output and error collected together; killed after limit (none when limit is
// milliseconds::max()).
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The backup record "dns-backup.json".
struct dnsBackup {
  std::string mode, path, content, written;
  // Set while the engine is writing the file: "written" during the switch, "content" during
  // the restore. Only then may a piece of that text stand in the file (a run killed midway).
  std::string writing;
};

struct DNSGuardOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolved_conf = "/run/systemd/resolve/resolv.conf";
  // The resolvectl program: a name looked up on PATH, or a path.
  std::string resolvectl = "resolvectl";
  std::chrono::milliseconds command_limit = std::chrono::seconds(10);
  // Runs one command; the default is RunCommand with command_limit. When set, resolvectl
  // counts as present (an in-memory double for tests).
  std::function<CommandResult(const std::vector<std::string>& argv)> run;
  // Test hook called at named steps of a switch: "backup-written", "file-truncated",
  // "file-partial", "file-written", "restore-truncated", "restore-partial",
  // "restore-written". Empty in production.
  std::function<void(std::string_view step)> step;
};

class DNSGuard {
 public:
  DNSGuard(std::string data_dir, logx::LogFn logf, DNSGuardOptions opts = {});
  DNSGuard(const DNSGuard&) = delete;
  DNSGuard& operator=(const DNSGuard&) = delete;

  // Points the system DNS at servers (through device tun in the resolved mode). A second
  // Apply while applied does nothing.
  Status Apply(const std::string& tun, const std::vector<std::string>& servers);
  // The system's usable upstream servers found by the last Apply.
  std::vector<std::string> Upstreams();
  // Undoes Apply. A restore that could not write the file is owed: it is tried again here,
  // by the next Apply and by Recover, until the file is back or someone else changed it.
  void Restore();
  // Restores what a crashed run left behind (the backup record), at start-up, and a restore
  // still owed (at a network change). Does nothing while applied.
  void Recover();
  // A restore is owed.
  bool RestoreOwed();

  // Path of the backup record.
  std::string backupPath() const;

 private:
  Status applyResolved(const std::string& tun, const std::vector<std::string>& servers);
  Status applyFile(const std::vector<std::string>& servers);
  bool resolvedManages();
  // Puts rec.content back when the file still holds the engine's text, then drops the
  // record; false when the write failed (the restore is owed).
  bool restoreFrom(dnsBackup rec);
  // The owed restore, else a record left on disk; false while a restore is still owed.
  bool settleLocked();
  CommandResult run(const std::vector<std::string>& argv);
  void step(std::string_view name);

  // Constant after construction.
  const std::string dataDir;
  const logx::LogFn logf;
  const DNSGuardOptions opts_;

  std::mutex mu;
  // State below is protected by mu.
  std::string mode;
  std::string tun;
  std::vector<std::string> upstreams;
  // The record of the file mode while applied: the restore writes from here, not from disk.
  std::optional<dnsBackup> held;
  // A restore whose write failed.
  std::optional<dnsBackup> owed;
};

std::unique_ptr<DNSGuard> NewDNSGuard(std::string data_dir, logx::LogFn logf);

// Nameservers named in a resolv.conf text, in order.
std::vector<std::string> nameservers(std::string_view text);
// The usable upstreams of such a list: addresses only, zone cut, no duplicates, no
// systemd-resolved stub.
std::vector<std::string> usableUpstreams(const std::vector<std::string>& list);
// Compact JSON with the keys in their fixed order and empty fields left out; bytes that are
// not UTF-8 are kept as they are, so decodeBackup gives every field back byte for byte.
std::string encodeBackup(const dnsBackup& b);
Result<dnsBackup> decodeBackup(std::string_view text);
// The resolv.conf text written while the tunnel is up.
std::string tunnelResolvConf(const std::vector<std::string>& servers, std::string_view previous);

// ---- Resolver override -----------------------------------------------------------------------
// The engine's own lookups bypass the tunnel: the process's resolver (the proxy core's DNS
// client) gets every connection to a DNS server from a dial function that rotates over the
// system's upstream servers and sends its packets out by the physical interface.

// The pre-connect hook for a socket (the proxy core's bound socket control): called with
// the network ("udp" or "tcp"), the address to dial and the socket before connect.
using SocketControl =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;
// Opens one connection to a DNS server over network ("udp" or "tcp"); the caller owns the
// returned connected socket.
using ResolverDial = std::function<Result<int>(std::string_view network)>;

// How the override reaches the process's resolver. A resolver is opaque here (the engine
// passes the proxy core's); nullptr stands for the built-in one.
struct ResolverHooks {
  // A new resolver whose every server connection comes from dial.
  std::function<std::shared_ptr<void>(ResolverDial dial)> make;
  // The process default now.
  std::function<std::shared_ptr<void>()> current;
  // Installs r as the process default and returns the previous default.
  std::function<std::shared_ptr<void>(std::shared_ptr<void> r)> swap;
  // Run on every socket before connect; may be empty.
  SocketControl control;
};

// upstreams followed by "1.1.1.1" and "8.8.8.8", each added only when missing.
std::vector<std::string> overrideServers(const std::vector<std::string>& upstreams);
// "192.0.2.1:53", "[2001:db8::1]:53".
std::string dnsAddress(std::string_view server);
// A dial function that takes the next server of servers for every connection (one shared
// counter), on port 53, with a connect limit, control before connect and TCP keep-alive
// every 30 s.
ResolverDial RotatingDial(std::vector<std::string> servers, SocketControl control,
                          std::chrono::milliseconds connect_limit = std::chrono::seconds(3));
// Installs a resolver over overrideServers(upstreams) as the process default. The returned
// function puts the previous default back, only while this one is still installed; calling
// it twice is harmless. Override and undo are serialised by one process-wide lock.
std::function<void()> OverrideResolver(const std::vector<std::string>& upstreams,
                                       const ResolverHooks& hooks);

}  // namespace orv::platform
