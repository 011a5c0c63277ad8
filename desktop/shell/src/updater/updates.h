// Update checks in the background and on the page's request, the pending update, and its
// install with progress events and a restart. Main loop only; the App and the hooks must
// outlive Updates (its timer is cancelled when it goes).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "framework/updater.h"
#include "src/lib/timer.h"
#include "src/plugins/bridge.h"

namespace orv::shell {

struct UpdatesHost {
  fw::UpdaterConfig config;
  std::function<void(const std::string& plugin, const std::string& event, Json data)> emit;
  // Runs blocking work off the main loop and its completion back on it.
  std::function<void(std::function<fw::Status()> work, std::function<void(fw::Status)> then)>
      offload;
  std::function<fw::Status()> restart;
  std::function<void(const std::string& line)> log;
  unsigned first_check_ms = 20000;
  unsigned period_ms = 21600u * 1000u;
};

class Updates {
 public:
  explicit Updates(UpdatesHost host) : host_(std::move(host)) {}
  void check_update(Done done);
  void install_update(Done done);
  void start_check_task();
  void call(const std::string& method, const Json& options, Done done);

 private:
  Json result_of(const fw::Update& u) const;
  void schedule(unsigned delay_ms);
  void download_and_install(std::shared_ptr<fw::Updater> up, fw::Update u, Done done);

  UpdatesHost host_;
  std::mutex mu_;
  std::optional<fw::Update> pending_;  // guarded by mu_
  Timer timer_;
};

}  // namespace orv::shell
