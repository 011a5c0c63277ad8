// The updater: reads the update feed, downloads a package with progress (bounded in size),
// checks its minisign signature (prehashed and legacy forms, verified with libsodium) and the
// version its trusted comment names, installs it in the way the program was installed
// (AppImage: a file beside the running one, then a rename; otherwise a .deb handed to the
// engine's privileged install step, which checks it again where only root can write), and
// restarts the program.
// Main loop only; installation runs on a worker thread and reports back on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace orv::fw {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the feed's URLs, tried in order
  std::string pubkey;                  // base64 of the minisign public key file
  std::string current_version;
  std::string target = "linux-x86_64";
  std::uint64_t max_package_bytes = 256ull << 20;
  // The privileged install step, run with the package, its signature and its version
  // appended (e.g. {"pkexec", "/usr/lib/orvantide-vpn/engine/orvd", "install-update"});
  // empty: no engine was found to install with.
  std::vector<std::string> privileged_install;
};

// The answer of every check in a build that carries no update-signing key.
inline constexpr const char* kUpdatesNotConfigured =
    "updates are not configured for this build: it carries no update-signing key";

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Checks data against a signature made by the key; an error text when it does not hold.
// The signed trusted comment goes to trusted_comment when given.
Status verify_minisign(const std::string& pubkey_b64, const std::string& signature_b64,
                       const std::string& data, std::string* trusted_comment = nullptr);

// The version a trusted comment names: its word "version:<v>"; empty when there is none.
std::string signed_version(const std::string& trusted_comment);

// Whether version a is newer than b (semantic versions, "v" prefix allowed); nullopt when
// either does not parse.
std::optional<bool> version_newer(const std::string& a, const std::string& b);

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
  static Result<std::shared_ptr<Updater>> build(const UpdaterConfig& c);
  ~Updater();

  void check(std::function<void(Result<std::optional<Update>>)> done);
  // The verified package bytes: signed by the key, for the feed's version, newer than ours.
  void download(const Update& u, Progress progress, std::function<void(Result<std::string>)> done);
  // Blocks: run off the main loop.
  Status install(const std::string& package, const Update& u);
  const UpdaterConfig& config() const { return cfg_; }

 private:
  Updater() = default;
  Result<std::optional<Update>> parse_feed(unsigned status, const std::string& body) const;
  UpdaterConfig cfg_;
  void* session_ = nullptr;  // SoupSession
};

}  // namespace orv::fw
