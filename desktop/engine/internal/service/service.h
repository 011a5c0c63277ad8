// The engine as a systemd service: writes and enables its unit, stages a copy of the engine
// when it runs from anywhere but the packaged location, and takes it all away again. Called
// from the command line only (one call per process); the four commands need root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "platform/platform.h"

namespace orv::service {

inline constexpr const char* kUnitName = "orvantide-vpn.service";
inline constexpr const char* kUnitPath = "/etc/systemd/system/orvantide-vpn.service";
inline constexpr const char* kStagingDir = "/usr/local/lib/orvantide-vpn";
// An engine whose path starts here belongs to the distribution's package and runs in place.
inline constexpr const char* kPackagedPrefix = "/usr/lib/orvantide-vpn/";

// Where the installer acts. The paths above are read below host.root ("" is the real
// system); host.euid decides the root check.
struct Options {
  platform::Host host = platform::RealHost();
  // The running executable as a path on this machine; empty: the process's own.
  std::string exe;
};

Status Install(const Options& o = {});
Status Uninstall(const Options& o = {});
Status Start(const Options& o = {});
Status Stop(const Options& o = {});
// The daemon under the service manager: runs body until stop fires.
Status Run(const std::function<Status(const Signal&)>& body, const Signal& stop);

// The unit file's text for the engine at path.
std::string unitText(std::string_view engine);
// A path as one word of a systemd command line.
std::string systemdQuote(std::string_view path);
// Runs a command to its end (no time limit) with output and error collected together.
Status runCmd(const std::vector<std::string>& argv);
// Fails with the root message unless the effective user is root.
Status requireElevated(const platform::Host& host);
// Puts back what a killed engine left changed: the system DNS, the socket file.
void recoverSystem(const platform::Host& host);

}  // namespace orv::service
