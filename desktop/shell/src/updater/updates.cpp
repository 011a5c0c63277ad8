/*
 * Answers the page's update calls and runs a repeating background check, each time through an
 * fw::Updater built fresh from host_.config. A check that finds an update stores it in pending_
 * under mu_ and emits Desktop.updateAvailable. Install takes that stored update, or checks again
 * when none is stored. It then downloads with Desktop.updateProgress events, installs off the main
 * loop through host_.offload and restarts. Callbacks capture this, so Updates must outlive any
 * check or download in flight.
 */
#include "src/updater/updates.h"

namespace orv::shell {

namespace {

BridgeError failed(const std::string& m) { return BridgeError::New(m, "update_failed"); }

}  // namespace

Json Updates::result_of(const fw::Update& u) const {
  return Json{{"available", true},
              {"current", host_.config.current_version},
              {"version", u.version},
              {"notes", u.notes ? Json(*u.notes) : Json(nullptr)}};
}

// Only "checkUpdate" is told apart: every other method name goes to install_update, and options
// are unused.
void Updates::call(const std::string& method, const Json&, Done done) {
  if (method == "checkUpdate") return check_update(std::move(done));
  install_update(std::move(done));
}

void Updates::check_update(Done done) {
  auto up = fw::Updater::build(host_.config);
  if (!up.ok()) return done(failed(up.error()));
  up.value()->check([this, done = std::move(done)](fw::Result<std::optional<fw::Update>> r) {
    if (!r.ok()) return done(failed(r.error()));
    if (!r.value())
      return done(Json{{"available", false}, {"current", host_.config.current_version}});
    Json data = result_of(*r.value());
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = *r.value();
    }
    if (host_.emit) host_.emit("Desktop", "updateAvailable", data);
    done(data);
  });
}

void Updates::start_check_task() {
  // A build without a key cannot check anything; it says so once instead of failing quietly
  // every six hours.
  if (host_.config.pubkey.empty()) {
    if (host_.log) host_.log(std::string("updates: ") + fw::kUpdatesNotConfigured);
    return;
  }
  schedule(host_.first_check_ms);
}

void Updates::schedule(unsigned delay_ms) {
  // Each wait counts from the end of the previous check; outcomes are dropped.
  timer_.start(delay_ms, [this] { check_update([this](Outcome) { schedule(host_.period_ms); }); });
}

void Updates::install_update(Done done) {
  std::optional<fw::Update> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap leaves pending_ empty, so a stored update is used at most once, and a later install
    // with nothing stored checks again.
    taken.swap(pending_);
  }
  auto up = fw::Updater::build(host_.config);
  if (!up.ok()) return done(failed(up.error()));
  auto updater = up.value();
  if (taken) return download_and_install(updater, *taken, std::move(done));
  updater->check([this, updater, done = std::move(done)](fw::Result<std::optional<fw::Update>> r) {
    if (!r.ok()) return done(failed(r.error()));
    if (!r.value()) return done(Json{{"installed", false}});
    download_and_install(updater, *r.value(), done);
  });
}

void Updates::download_and_install(std::shared_ptr<fw::Updater> up, fw::Update u, Done done) {
  // Shared so that every copy of the progress callback adds to one total. Chunks of 4096 and then
  // 1000 bytes report 4096, then 5096.
  auto downloaded = std::make_shared<std::uint64_t>(0);
  up->download(
      u,
      [this, downloaded](std::size_t chunk, std::optional<std::uint64_t> total) {
        *downloaded += chunk;
        if (host_.emit)
          host_.emit(
              "Desktop", "updateProgress",
              Json{{"downloaded", *downloaded}, {"total", total ? Json(*total) : Json(nullptr)}});
      },
      [this, up, u, done = std::move(done)](fw::Result<std::string> r) {
        if (!r.ok()) return done(failed(r.error()));
        // Held in a shared_ptr so the work closure carries the package through the pointer rather
        // than holding the string itself.
        auto bytes = std::make_shared<std::string>(std::move(r.value()));
        // Writing and installing the package is slow work: off the main loop.
        host_.offload([up, u, bytes] { return up->install(*bytes, u); },
                      [this, done](fw::Status st) {
                        // An install or restart failure answers with an "update_failed" error.
                        if (!st.ok()) return done(failed(st.message()));
                        if (fw::Status rs = host_.restart(); !rs.ok()) done(failed(rs.message()));
                        // On success the program restarts and the call gets no answer.
                      });
      });
}

}  // namespace orv::shell
