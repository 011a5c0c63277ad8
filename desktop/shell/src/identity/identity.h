// The device identity the page signs the computer in with: an identifier derived from the
// system's machine id (a stored random one where none is readable) and a per-user secret.
// get_identity blocks on file reads and writes: call it off the main loop. Calls are
// serialised inside, so overlapping first calls agree on one secret.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/status.h"

namespace orv::shell {

struct IdentityOptions {
  // Read in this order; the first readable file decides (an empty one falls back to the
  // stored "device-id", without trying the next file).
  std::vector<std::string> machine_id_paths = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
  // The application data directory; an empty text is a failure to find it.
  std::function<std::string()> data_dir;
  std::string version;
};

class DeviceIdentity {
 public:
  explicit DeviceIdentity(IdentityOptions o) : o_(std::move(o)) {}
  // {"deviceId", "secret", "platform", "appVersion"}, or the failure's text.
  fw::Result<nlohmann::json> get_identity();
  fw::Result<std::string> read_or_create_secret(const std::string& file_name);

 private:
  IdentityOptions o_;
  std::mutex mu_;
};

// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& text);

}  // namespace orv::shell
